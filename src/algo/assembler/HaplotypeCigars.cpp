/*
 * Turns assembled haplotype records into haplotypes that carry a cigar and a location against the
 * reference of their region, and adds the accepted ones to the result set. computeCigar collects
 * records that reach both reference ends, completes the dangling ones with reference flanks, and
 * hands both groups to alignCandidatesToRef, which aligns them one by one or sorted in a shared
 * workspace. computeCigarIterative works in rounds instead: the best-scoring open record is
 * aligned to the reference or to a haplotype added earlier, its cigar is projected back to the
 * reference, and the new haplotype becomes the next target. There normalizeHapCigar rewrites the
 * cigar from the bases before the haplotype is added.
 */
#include "algo/assembler/HaplotypeCigars.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "algo/assembler/CigarOps.h"
#include "base/Printer.h"

using SMITHWATERMAN::AlignResult;
using SMITHWATERMAN::DEFAULT_ALIGN_SCORES;

const SMITHWATERMAN::AlignScores DANGLING_ALIGN_SCORES = {1, -4, -6, -1};

namespace {

[[noreturn]] void cigarAssertFailed(const char* text) {
    printMessage("Assertion failed: %s\n", text);
    abort();
}
// Does not depend on NDEBUG, so the checks also stop the program in release builds.
#define HAPCIGAR_ASSERT(cond) ((cond) ? (void)0 : cigarAssertFailed(#cond))

// Least number of reference bases a cigar must cover. alignCandidatesToRef also demands the full
// reference length, so with a reference of 25 bases even a 25M result is rejected there.
constexpr int kMinAlignedSpan = 30;
// Subtracted from a dangling record's score in computeCigarIterative so that full records are
// chosen first: a dangling score of 300 becomes -999700 and loses to a full record with score 5.
constexpr int kDanglingPenalty = 1000000;

bool debugOn(int debugFlags) { return (debugFlags & 4) != 0; }

// The two aligners of this step: the local one that places dangling
// haplotypes and the one that realigns a middle against a known range.
struct Aligners {
    SMITHWATERMAN::SWPairwiseAlignment dangling{true, SMITHWATERMAN::LOCAL};
    SMITHWATERMAN::SWPairwiseAlignment realign{false, SMITHWATERMAN::LASTCOLUMN};

    // Leaves the reset result (offset -1, score 0) when either text is
    // empty: nothing can be placed.
    static void run(SMITHWATERMAN::SWPairwiseAlignment& aligner, AlignResult& result, Cigar& cigar, const char* target,
                    int32_t targetLength, const char* query, int32_t queryLength,
                    const SMITHWATERMAN::AlignScores& scores) {
        cigar.clear();
        result = AlignResult{};
        // The result only points to the caller's cigar, so the cigar must live as long as the
        // result is used, and a copied result still points to the first cigar.
        result.cigar = &cigar;
        if (targetLength <= 0 || queryLength <= 0) return;
        aligner.align(&result, target, targetLength, query, queryLength, &scores, nullptr, 0);
    }
};

bool inSet(const AssemblyResultSet& set, const Haplotype* h) {
    return set.haplotypes.count(const_cast<Haplotype*>(h)) != 0;
}

// The lengths of a first and of a last S element (0 when there is none),
// and the cigar without them.
struct Clips {
    uint32_t leading = 0, trailing = 0;
};
// Removes the clips from the cigar itself: 3S40M2S returns 3 and 2 and leaves 40M. A cigar that is
// one single S counts as leading, because nothing is left when the back is examined.
Clips takeClips(Cigar& cigar) {
    Clips c;
    if (!cigar.empty() && Cigar::op(cigar.front()) == kCigarSoftClip) {
        c.leading = Cigar::length(cigar.front());
        cigar.erase(cigar.begin());
    }
    if (!cigar.empty() && Cigar::op(cigar.back()) == kCigarSoftClip) {
        c.trailing = Cigar::length(cigar.back());
        cigar.pop_back();
    }
    return c;
}

// Lets callers pass flanks and clips that may be zero long without putting empty elements into the
// cigar.
void appendNonEmpty(Cigar& cigar, uint32_t length, uint32_t op) {
    if (length > 0) appendCigarElement(cigar, length, op);
}

void appendAll(Cigar& cigar, const Cigar& elements) {
    for (uint32_t e : elements) appendNonEmpty(cigar, Cigar::length(e), Cigar::op(e));
}

// Sets only bases and location; the caller still has to fill in cigar and score.
std::unique_ptr<Haplotype> owningHaplotype(const std::string& bases, const GenomeLoc& loc) {
    auto h = std::make_unique<Haplotype>();
    h->setBases(bases.data(), bases.size());
    h->genomeLoc = loc;
    return h;
}

size_t commonPrefix(const Haplotype& a, const Haplotype& b) {
    const size_t n = std::min(a.len, b.len);
    size_t p = 0;
    while (p < n && a.bases[p] == b.bases[p]) ++p;
    return p;
}

// The limit must not exceed the shorter length, otherwise the unsigned index would run below the
// first base.
size_t commonSuffix(const Haplotype& a, const Haplotype& b, size_t limit) {
    size_t s = 0;
    while (s < limit && a.bases[a.len - 1 - s] == b.bases[b.len - 1 - s]) ++s;
    return s;
}

bool hasSkip(const Cigar& cigar) {
    return std::any_of(cigar.begin(), cigar.end(), [](uint32_t e) { return Cigar::op(e) == kCigarSkip; });
}

}  // namespace

// Full records go first, so that a dangling record whose completed bases equal one of them is
// dropped. The bases of dangling input records may be trimmed in place, so the caller gets the
// vector back changed.
void computeCigar(std::vector<HaplotypeInfo>& haplotypes, AssemblyResultSet& assemblyResultSet, const GenomeLoc& refLoc,
                  const char* refBases, int refLength, const Haplotype& refHaplotype, int batchAlignThreshold,
                  AlignWorkspace& workspace, int kmerSize, Logger& logger, bool trimDanglingClips, int debugFlags) {
    (void)refHaplotype;
    const bool debug = debugOn(debugFlags);
    const int n = refLength;
    std::vector<std::unique_ptr<Haplotype>> made;
    std::set<Haplotype*, HaplotypeLess> madeFull;  // step 1's haplotypes, by bases
    std::vector<Haplotype*> toAlign;
    // Sizes the batch workspace, so it has to grow with each haplotype put into toAlign; the
    // workspace aligner throws for a longer one.
    int32_t longest = 0;
    std::vector<size_t> dangling;

    // Full and reference records.
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const HaplotypeInfo& rec = haplotypes[i];
        if (!rec.fromRefSource || !rec.toRefSink) {
            dangling.push_back(i);
            continue;
        }
        auto h = std::make_unique<Haplotype>(rec.bases.c_str(), rec.bases.size(), refLoc);
        h->isRef = rec.isRef;
        // Both lookups are needed: haplotypes waiting in toAlign are not in the result set yet,
        // and only madeFull knows them.
        if (inSet(assemblyResultSet, h.get()) || madeFull.count(h.get())) continue;
        h->score = rec.score;
        // A reference record of another length than the reference cannot
        // take its cigar; it is aligned like any other.
        if (rec.isRef && int64_t(h->len) == int64_t(n)) {
            h->cigar.clear();
            appendNonEmpty(h->cigar, uint32_t(n), kCigarMatch);
            assemblyResultSet.add(h.get());
        } else {
            toAlign.push_back(h.get());
            longest = std::max(longest, int32_t(h->len));
        }
        // The raw pointer is stored before the move below, which leaves h null. The haplotype
        // itself stays where it is, owned by `made`.
        madeFull.insert(h.get());
        made.push_back(std::move(h));
    }

    // Dangling records: placed by a local alignment, completed with the
    // reference bases they lack, or realigned when a clip is misplaced.
    Aligners aligners;
    for (size_t i : dangling) {
        HaplotypeInfo& d = haplotypes[i];
        Cigar cigar;
        AlignResult placed;
        Aligners::run(aligners.dangling, placed, cigar, refBases, n, d.bases.data(), int32_t(d.bases.size()),
                      DANGLING_ALIGN_SCORES);
        if (debug)
            printMessage("DanglingHap %s align to ref at %d, cigar %s, matching score (%d)\n", d.bases.c_str(),
                         placed.offset, cigar.toString().c_str(), placed.score);
        // A negative offset is also what the reset result holds, so records without bases end
        // here.
        if (placed.offset < 0) {
            if (debug)
                printMessage("DanglingHap %s failed to aligned to ref has negtive start (%d)\n", d.bases.c_str(),
                             placed.offset);
            continue;
        }
        // Offsets into the reference, with stop exclusive: the placement covers refBases[start,
        // stop).
        const int start = placed.offset, span = cigar.getReferenceLength(), stop = start + span;
        // The flank copies below take n - stop bases; a stop beyond n would turn into a huge
        // unsigned length.
        if (stop > n) cigarAssertFailed("stop <= reflen");

        bool misplaced = false;
        for (size_t k = 0; k < cigar.size(); ++k) {
            if (Cigar::op(cigar[k]) != kCigarSoftClip) continue;
            // A clip is in order only where the haplotype hangs over an end of the reference. With
            // n = 100, 5S60M at offset 0 passes, while the same cigar at offset 20 is misplaced,
            // since reference bases lie beside the clipped ones.
            const bool ok = (k == 0 && start == 0) || (k + 1 == cigar.size() && stop == n);
            if (!ok) misplaced = true;
        }
        if (misplaced) {
            // The flag decides whether such a record is dropped or realigned. When it is
            // realigned, the clipped bases stay in the haplotype as S elements.
            if (!trimDanglingClips) {
                if (debug)
                    printMessage("DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                                 d.bases.c_str(), start, stop, start, stop);
                continue;
            }
            const Clips clips = takeClips(cigar);
            const int32_t a = int32_t(clips.leading), b = int32_t(clips.trailing);
            const int32_t middle = int32_t(d.bases.size()) - a - b;
            Cigar again;
            AlignResult redone;
            // Only the unclipped middle is aligned again, against exactly the range the local
            // placement found. An empty middle gives offset -1 and is dropped by the check below.
            Aligners::run(aligners.realign, redone, again, refBases + start, span, d.bases.data() + a, middle,
                          DEFAULT_ALIGN_SCORES);
            const int newSpan = again.getReferenceLength();
            // The new cigar is joined to flanks cut at start and stop, so it must begin at 0 and
            // cover the same span, or the pieces would overlap or leave a gap.
            if (redone.offset != 0 || newSpan != span) {
                if (debug)
                    printMessage("DanglingHap %s failed to re-align to ref expected range(%d,%d), got range (%d,%d)\n",
                                 d.bases.c_str(), start, stop, start + redone.offset, start + redone.offset + newSpan);
                continue;
            }
            if (debug)
                printMessage("DanglingHap %s realign to ref at range (%d, %d) and got %s\n", d.bases.c_str(), start,
                             stop, again.toString().c_str());
            std::string bases;
            // Reference bases are borrowed only on a side without a clip; on a clipped side the
            // haplotype and its location end at the placement. With n = 100 and 5S60M at 20, stop
            // is 80: the bases are the 65 of the record plus reference bases 80 to 99, the
            // location starts 20 after refLoc.start, and the cigar is 5S, the realigned middle,
            // then 20M.
            if (a == 0) bases.append(refBases, size_t(start));
            bases += d.bases;
            if (b == 0) bases.append(refBases + stop, size_t(n - stop));
            GenomeLoc loc = refLoc;
            loc.start = a == 0 ? refLoc.start : refLoc.start + start;
            loc.stop = b == 0 ? refLoc.stop : refLoc.start + stop;
            auto h = owningHaplotype(bases, loc);
            if (a == 0)
                appendNonEmpty(h->cigar, uint32_t(start), kCigarMatch);
            else
                appendNonEmpty(h->cigar, uint32_t(a), kCigarSoftClip);
            appendAll(h->cigar, again);
            if (b == 0)
                appendNonEmpty(h->cigar, uint32_t(n - stop), kCigarMatch);
            else
                appendNonEmpty(h->cigar, uint32_t(b), kCigarSoftClip);
            h->score = d.score;
            // Added directly instead of through toAlign: its cigar is already complete, and the
            // alignment step would demand that it span the whole reference.
            if (!inSet(assemblyResultSet, h.get()) && !madeFull.count(h.get())) assemblyResultSet.add(h.get());
            continue;
        }

        // The clips lie at the reference's ends: drop the clipped bases and
        // borrow the reference flanks the haplotype lacks.
        const Clips clips = takeClips(cigar);
        d.bases.erase(0, std::min<size_t>(clips.leading, d.bases.size()));
        d.bases.resize(d.bases.size() - std::min<size_t>(clips.trailing, d.bases.size()));
        // The completed haplotype runs from the first to the last reference base, so it takes
        // refLoc and is aligned like a full record; the local cigar served only to find the
        // flanks. With n = 100 and 3S50M at 0, it is the 50 unclipped bases followed by reference
        // bases 50 to 99.
        std::string bases(refBases, size_t(start));
        bases += d.bases;
        bases.append(refBases + stop, size_t(n - stop));
        auto h = owningHaplotype(bases, refLoc);
        if (inSet(assemblyResultSet, h.get()) || madeFull.count(h.get())) continue;
        h->score = d.score;
        toAlign.push_back(h.get());
        longest = std::max(longest, int32_t(h->len));
        made.push_back(std::move(h));
    }

    alignCandidatesToRef(toAlign, longest, assemblyResultSet, refBases, n, batchAlignThreshold, workspace,
                         logAddedHaplotype(logger, debug, kmerSize));
}

// `longest` must be at least the length of each candidate. The batch path reorders toAlign.
// Rejected candidates are left out of the result set without a message, and `added` may be empty.
void alignCandidatesToRef(std::vector<Haplotype*>& toAlign, int32_t longest, AssemblyResultSet& assemblyResultSet,
                          const char* refBases, int refLength, int batchAlignThreshold, AlignWorkspace& workspace,
                          const std::function<void(const Haplotype&)>& added) {
    const int n = refLength;
    // Only a cigar over the whole reference is accepted.
    auto accept = [&](Haplotype& h, bool aligned) {
        if (!aligned || h.cigar.empty() || hasSkip(h.cigar)) return false;
        const int span = h.cigar.getReferenceLength();
        if (span < kMinAlignedSpan || span != n) return false;
        assemblyResultSet.add(&h);
        if (added) added(h);
        return true;
    };
    const int m = int(toAlign.size());
    // Few candidates are aligned independently and leave the workspace untouched; above the
    // threshold the setup and the sorting are shared by the whole batch.
    if (m <= batchAlignThreshold) {
        for (Haplotype* h : toAlign) accept(*h, alignHaplotypeToRef(refBases, n, h->bases, int32_t(h->len), h->cigar));
        return;
    }
    prepareAlignWorkspace(workspace, n, longest);
    // Sorting puts haplotypes with long common prefixes next to each other. The resume values
    // below relate only direct neighbours, so the order must not change once the loop has begun.
    std::sort(toAlign.begin(), toAlign.end(), haplotypeSequenceLess);
    const int32_t P = int32_t(SMITHWATERMAN::ALIGN_PADDING.size());
    int32_t previousPrefixRows = 0, previousSuffixRows = 1;
    bool previousReusable = false;
    for (int j = 0; j < m; ++j) {
        Haplotype& h = *toAlign[size_t(j)];
        const int32_t len = int32_t(h.len);
        int32_t prefixRows = 0, suffixRows = 0;
        if (j + 1 < m) {
            const Haplotype& next = *toAlign[size_t(j) + 1];
            // Rows are counted in the padded text, and the leading padding is common to both
            // haplotypes.
            prefixRows = int32_t(commonPrefix(h, next)) + P;
            // Keeps the shared suffix from running into the shared prefix. With lengths 100 and
            // 102, a common prefix of 40 and a padding of 10, prefixRows is 50 and room is 99 - 50
            // = 49, so at most 49 suffix bases count. A negative room is raised to 0 before the
            // unsigned conversion.
            const int64_t room = std::min<int64_t>(int64_t(h.len) - 1, int64_t(next.len) - 1) - prefixRows;
            suffixRows = int32_t(commonSuffix(h, next, size_t(std::max<int64_t>(0, room)))) + P;
        }
        // Starts from the full padded height and takes off the rows shared with the next
        // haplotype: with a length of 100, a padding of 10 and suffixRows of 59, 120 becomes 61.
        // The last haplotype has no successor, so its suffixRows is 0 and the full height stays.
        int32_t rows = 2 * P + len;
        if (suffixRows > 2) rows -= suffixRows;
        // After a rejected or empty haplotype, and for the first one, nothing is resumed: the
        // values are 0 and 1.
        const int32_t reused = previousReusable ? previousPrefixRows : 0;
        const int32_t startValue = previousReusable ? previousSuffixRows : 1;
        const bool aligned =
            alignHaplotypeToRefInWorkspace(refBases, n, h.bases, len, reused, rows, startValue,
                                           suffixRows > 2 ? suffixRows : 0, longest, h.cigar, workspace);
        // An empty haplotype is answered without the workspace: the next
        // one finds no rows of it to reuse.
        previousReusable = accept(h, aligned) && len > 0;
        previousPrefixRows = prefixRows;
        previousSuffixRows = suffixRows;
    }
}

void normalizeHapCigar(const Haplotype& ref, Haplotype& hap) {
    int64_t refPos = int64_t(hap.genomeLoc.start) - ref.genomeLoc.start;
    int64_t hapPos = 0;
    int64_t ref_diff_off = -1, hap_diff_off = -1;  // the open run of differences; -1 when none
    int64_t matches = 0;
    int64_t newStart = hap.genomeLoc.start;
    Cigar out;
    auto append = [&](int64_t length, uint32_t op) {
        if (length > 0) appendCigarElement(out, uint32_t(length), op);
    };
    // Bytes outside either sequence never match.
    auto same = [&](int64_t r, int64_t h) {
        return r >= 0 && r < int64_t(ref.len) && h >= 0 && h < int64_t(hap.len) && ref.bases[r] == hap.bases[h];
    };
    auto open = [&] {
        if (ref_diff_off >= 0) return;
        ref_diff_off = refPos;
        hap_diff_off = hapPos;
    };
    for (uint32_t element : hap.cigar) {
        const uint32_t op = Cigar::op(element);
        const int64_t l = Cigar::length(element);
        switch (op) {
            case kCigarMatch:
            case kCigarEqual:
            case kCigarDiff:
                for (int64_t j = 0; j < l; ++j, ++refPos, ++hapPos) {
                    if (same(refPos, hapPos)) {
                        if (ref_diff_off < 0) {
                            ++matches;
                            continue;
                        }
                        // Covers leading clips too: 5S followed by a mismatch and then a match
                        // becomes 6S, with the start one base further on. A leading deletion only
                        // moves the start, as no haplotype bases are clipped.
                        if (hap_diff_off == 0) {
                            // Differences from the haplotype's first base:
                            // clipped, and the start moves to this base.
                            newStart = int64_t(ref.genomeLoc.start) + refPos;
                            append(hapPos, kCigarSoftClip);
                        } else {
                            // Lengths of the run on the reference and on the haplotype; the
                            // current matching base is not part of it.
                            const int64_t dr = refPos - ref_diff_off, dh = hapPos - hap_diff_off;
                            if (dr == dh) {
                                append(dr, kCigarMatch);
                            } else if (dh < dr) {
                                append(dh, kCigarMatch);
                                append(dr - dh, kCigarDel);
                            } else {
                                append(dr, kCigarMatch);
                                append(dh - dr, kCigarIns);
                            }
                        }
                        ref_diff_off = hap_diff_off = -1;
                        // The base that closed the run is the first of the new stretch of matches.
                        matches = 1;
                    } else if (ref_diff_off < 0) {
                        append(matches, kCigarMatch);
                        matches = 0;
                        open();
                    }
                }
                // Matches are written out at the end of each element, because a following indel
                // opens a run without looking at the count.
                if (matches > 0) {
                    HAPCIGAR_ASSERT(ref_diff_off == -1);
                    append(matches, kCigarMatch);
                    matches = 0;
                }
                break;
            case kCigarIns:
            case kCigarSoftClip:
                // Inserted and clipped bases are treated alike and not compared; whether they end
                // up as I, M or S depends on where the run closes.
                open();
                hapPos += l;
                break;
            case kCigarDel:
                open();
                refPos += l;
                break;
            default:
                printMessage("invalid orgCigar op %d in haplotype\n", int(op));
                cigarAssertFailed("invalid orgCigar op");
        }
    }
    // No match followed the last run, so its haplotype bases are clipped and its reference bases
    // fall out of the location. A run of deletions alone adds nothing.
    if (ref_diff_off >= 0) append(hapPos - hap_diff_off, kCigarSoftClip);
    hap.cigar = std::move(out);
    hap.genomeLoc.start = int32_t(newStart);
    // The stop is exclusive and has to be recomputed, since both ends may have been clipped.
    hap.genomeLoc.stop = int32_t(newStart + hap.cigar.getReferenceLength());
}

// The result set must hold just the reference on entry. Each round aligns the open records to the
// newest target only, while each record keeps its best result from earlier rounds, so older
// targets need not be aligned again. Each round that chooses a record also marks it done, which
// bounds the number of rounds.
void computeCigarIterative(std::vector<HaplotypeInfo>& haplotypes, AssemblyResultSet& assemblyResultSet,
                           const GenomeLoc& refLoc, const Haplotype& refHaplotype, Logger& logger, int debugFlags) {
    (void)logger;
    HAPCIGAR_ASSERT(assemblyResultSet.getHaplotypeCount() == 1);
    const Haplotype* reference = assemblyResultSet.refHaplotype;
    if (!reference) throw std::runtime_error("computeCigarIterative: the result set holds no reference haplotype");
    const bool debug = debugOn(debugFlags);
    const size_t n = haplotypes.size();
    std::vector<CoalignRecord> records(n);
    // Reference records are finished from the start, as the reference is already in the set.
    for (size_t i = 0; i < n; ++i) records[i].done = haplotypes[i].isRef;
    // Keeps the haplotypes alive for the records' target pointers; growth of the vector moves the
    // owners, not the haplotypes.
    std::vector<std::unique_ptr<Haplotype>> made;
    const Haplotype* target = reference;
    Aligners aligners;

    for (;;) {
        if (debug) {
            printMessageText("Align to hap :");
            Haplotype::printEvents(messageFile(), *target, *reference, true);
            printMessageText("\n");
        }
        long chosen = -1;
        for (size_t i = 0; i < n; ++i) {
            CoalignRecord& rec = records[i];
            if (rec.done) continue;
            const HaplotypeInfo& info = haplotypes[i];
            const bool full = info.fromRefSource && info.toRefSink;
            Cigar cigar;
            AlignResult result;
            Aligners::run(full ? aligners.realign : aligners.dangling, result, cigar, target->bases,
                          int32_t(target->len), info.bases.data(), int32_t(info.bases.size()),
                          full ? DEFAULT_ALIGN_SCORES : DANGLING_ALIGN_SCORES);
            if (debug)
                printMessage("%s %lu %s align at %d, cigar %s, matching score (%d)\n", full ? "Hap" : "Dangling Hap",
                             (unsigned long)i, info.bases.c_str(), result.offset, cigar.toString().c_str(),
                             result.score);
            // The score is tested before the dangling penalty is applied, which would otherwise
            // make it negative.
            if (result.offset < 0 || result.score < 0) {
                if (debug)
                    printMessage("Hap_%lu %s failed to aligned due to negtive start (%d) or bad matching score(%d)\n",
                                 (unsigned long)i, info.bases.c_str(), result.offset, result.score);
                continue;
            }
            const int span = cigar.empty() ? 0 : cigar.getReferenceLength();
            if (cigar.empty() || span < kMinAlignedSpan) {
                if (debug)
                    printMessage("Hap_%lu %s failed to align ue to cigar %s has too small aligned region %d\n",
                                 (unsigned long)i, info.bases.c_str(), cigar.toString().c_str(), span);
                continue;
            }
            if (!full) result.score -= kDanglingPenalty;
            // On equal scores the earlier target stays.
            if (!rec.target || rec.result.score < result.score) {
                rec.target = target;
                rec.cigar = cigar;
                rec.result = result;
                // The copied result still points to the local cigar, which ends with this
                // iteration.
                rec.result.cigar = &rec.cigar;
            }
            // Only records that passed the checks against this round's target get here, but they
            // compete with their best score over all targets so far. Ties go to the lower index.
            if (chosen < 0 || records[size_t(chosen)].result.score < rec.result.score) chosen = long(i);
        }
        if (chosen < 0) break;

        const size_t b = size_t(chosen);
        CoalignRecord& rec = records[b];
        HaplotypeInfo& info = haplotypes[b];
        const Haplotype& T = *rec.target;
        const bool full = info.fromRefSource && info.toRefSink;
        const int32_t o = rec.result.offset, span = rec.cigar.getReferenceLength();
        const int32_t targetLength = int32_t(T.len);
        std::string bases;
        Cigar cigar;
        bool borrowedPrefix;
        int32_t alignScore;
        if (full) {
            // A full record may cover only part of its target, so the rest is filled from the
            // target. With a target of 100 bases, offset 10 and span 80, the cigar becomes 10M,
            // the aligned part, 10M.
            borrowedPrefix = o > 0;
            if (o > 0) {
                bases.append(T.bases, size_t(o));
                appendNonEmpty(cigar, uint32_t(o), kCigarMatch);
            }
            bases += info.bases;
            appendAll(cigar, rec.cigar);
            const int32_t e = o + span;
            if (e < targetLength) {
                bases.append(T.bases + e, size_t(targetLength - e));
                appendNonEmpty(cigar, uint32_t(targetLength - e), kCigarMatch);
            }
            alignScore = rec.result.score;
        } else {
            Cigar clipped = rec.cigar;
            const Clips clips = takeClips(clipped);
            const int32_t a = int32_t(clips.leading), z = int32_t(clips.trailing);
            Cigar again;
            AlignResult redone;
            // As in computeCigar, the unclipped middle must cover the placed range exactly, here
            // on the chosen target instead of the reference.
            Aligners::run(aligners.realign, redone, again, T.bases + o, span, info.bases.data() + a,
                          int32_t(info.bases.size()) - a - z, DEFAULT_ALIGN_SCORES);
            const int32_t newSpan = again.getReferenceLength();
            if (redone.offset != 0 || newSpan != span) {
                if (debug)
                    printMessage(
                        "DanglingHap %d %s failed to realign to hap %s:%d-%d %s expected range(%d,%d), got range "
                        "(%d,%d)\n",
                        int(b), info.bases.c_str(), T.genomeLoc.contig, T.genomeLoc.start, T.genomeLoc.stop,
                        T.cigar.toString().c_str(), o, o + span, o + redone.offset, o + redone.offset + newSpan);
                // Nothing else changed in this pass: without this the same
                // record would be chosen again forever.
                rec.done = true;
                continue;
            }
            if (debug)
                printMessage(
                    "DanglingHap %d %s realign to hap %s:%d-%d %s at range (%d, %d) and got %s, sc_s=%d sc_e=%d\n",
                    int(b), info.bases.c_str(), T.genomeLoc.contig, T.genomeLoc.start, T.genomeLoc.stop,
                    T.cigar.toString().c_str(), o, o + span, again.toString().c_str(), a, z);
            borrowedPrefix = a == 0;
            if (a == 0) {
                bases.append(T.bases, size_t(o));
                appendNonEmpty(cigar, uint32_t(o), kCigarMatch);
            } else {
                appendNonEmpty(cigar, uint32_t(a), kCigarSoftClip);
            }
            bases += info.bases;
            appendAll(cigar, again);
            const int32_t rest = targetLength - o - span;
            if (z == 0) {
                if (rest > 0) bases.append(T.bases + o + span, size_t(rest));
                appendNonEmpty(cigar, uint32_t(std::max(rest, 0)), kCigarMatch);
            } else {
                appendNonEmpty(cigar, uint32_t(z), kCigarSoftClip);
            }
            alignScore = redone.score;
        }

        // Position in the target where the assembled cigar begins: its first base when the prefix
        // was borrowed, otherwise the placement.
        const int32_t from = borrowedPrefix ? 0 : o;
        int32_t start;
        if (&T == reference) {
            start = refLoc.start + from;
        } else {
            Cigar projected;
            // Positions in an earlier haplotype are not reference positions: with a target cigar
            // of 50M2I48M, position 60 lies 58 reference bases after its start. The cigar is
            // therefore carried through the target's own one.
            const int32_t relative = projectReadCigarToRef(cigar, T.cigar, projected, from);
            start = T.genomeLoc.start + relative;
            cigar = std::move(projected);
        }
        GenomeLoc loc = refLoc;
        loc.start = start;
        loc.stop = start + cigar.getReferenceLength();
        auto h = owningHaplotype(bases, loc);
        h->cigar = std::move(cigar);
        h->isRef = false;
        // The penalty never reaches this score: a full record has none, and a dangling one uses
        // the score of its realignment. A score of 250 gives 0.25.
        h->score = 0.001 * alignScore;
        // Must run before the haplotype becomes a target, because later projections go through its
        // cigar and start.
        normalizeHapCigar(refHaplotype, *h);
        assemblyResultSet.add(h.get());
        rec.done = true;
        if (debug) {
            printMessage("Add haplotype %d : ", int(b));
            Haplotype::printEvents(messageFile(), *h, refHaplotype, false);
            printMessageText("\n");
        }
        target = h.get();
        made.push_back(std::move(h));
    }
}

// The returned function holds the logger by reference, so it must not be called after the logger
// is gone; the other two values are copied.
std::function<void(const Haplotype&)> logAddedHaplotype(Logger& logger, bool debug, int kmerSize) {
    return [&logger, debug, kmerSize](const Haplotype& h) {
        if (!debug || !logger.enabled(kLogInfo)) return;
        char text[2048];
        // snprintf cuts a very long cigar to fit, so the message may be incomplete but never
        // overruns the buffer.
        snprintf(text, sizeof text, "Adding haplotype %s from graph with kmer %d", h.cigar.toString().c_str(),
                 kmerSize);
        logger.engine->log(kLogInfo, text, logger.tag);
    };
}
