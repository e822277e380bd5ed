/*
 * Turns one region's haplotypes and read clips into evidence per locus. Haplotype events are
 * collected by position, reads are scored against the haplotypes and may be realigned to their
 * best one, and at a locus the scores shrink to one cell per clip and allele, which then settles
 * which overlapping mates keep their vote. Matrix columns, hapAlleles and the hapIndex of entries
 * share one numbering, so the haplotype order must not change between steps. Status bits and a NaN
 * in a row's first cell carry a clip's rejection along. The locus alleles must be computed before
 * mates are removed, because that step reads their matrix.
 */
#include "algo/onco/pair/TumorNormalRegion.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/CigarOps.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/LikelihoodTasks.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/IntervalList.h"
#include "readdata/read/Read.h"

namespace {

// A later haplotype must win by more than this: with cells -5.0 and -4.99995 the gain is 0.00005,
// so haplotype 0 stays best.
constexpr double kBestHaplotypeTie = 1e-4;

// The best haplotype of a row, or -1 when the rules find none.
int bestHaplotype(const TumorNormalRules& rules, const double* row, size_t H) {
    // Starting from haplotype 0, a row of minus infinities yields 0 rather than -1, since no cell
    // is greater than another.
    if (rules.bestFromFirst) {
        int best = 0;
        for (size_t h = 1; h < H; ++h)
            if (row[h] > row[best] + kBestHaplotypeTie) best = int(h);
        return best;
    }
    // Any finite cell beats the starting minus infinity, while minus infinity less the tie margin
    // is not greater than itself, so a row without a finite cell leaves -1.
    int best = -1;
    double top = -INFINITY;
    for (size_t h = 0; h < H; ++h)
        if (row[h] - kBestHaplotypeTie > top) {
            best = int(h);
            top = row[h];
        }
    return best;
}

// Counts cigar elements, not bases: 10M2D5M gives 1 and 5M1I3M1D4M gives 2.
int indelElements(const Cigar& cigar) {
    int n = 0;
    for (uint32_t e : cigar)
        if (Cigar::op(e) == kCigarIns || Cigar::op(e) == kCigarDel) ++n;
    return n;
}

// Lower-case letters and N fail; a length of zero passes.
bool isAcgt(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

// The best column of a read-allele row: column 0 unless a later one beats
// the current best by more than the tolerance.
int bestAllele(const double* row, size_t columns, double tolerance) {
    if (columns < 2) return 0;
    int best = 0;
    for (size_t c = 1; c < columns; ++c)
        if (row[c] > row[best] + tolerance) best = int(c);
    return best;
}

}  // namespace

void scoreRegionReads(const PairHMM* hmm, thread_coop* pool, int chunkSize, const Interval& region,
                      const std::vector<Allele>& hapAlleles, const std::vector<ReadClip>& clips, int debug,
                      std::vector<int>& status, std::vector<double>& likelihoods, const std::function<void()>& select,
                      const char* keptHeader, const std::function<void(size_t)>& listKept) {
    const size_t R = clips.size(), H = hapAlleles.size();
    status.resize(R, 0);
    likelihoods.resize(R * H, 0.0);
    // Must follow the resize, since it marks cells that have to exist, and precede the listing,
    // which goes by those marks, and the filling of the rows.
    select();
    // Without haplotypes a row has no cell 0 to test, so nothing can be listed.
    if ((debug & 0x10) && H > 0) {
        printMessageText(keptHeader);
        for (size_t i = 0; i < R; ++i) {
            // The NaN and the status bit record the same decision. A marked row whose clip still
            // carries the bit means that `select` let the two drift apart.
            if (std::isnan(likelihoods[i * H])) {
                if (status[i] & CLIP_PASS_BASE_FILTER)
                    throw std::logic_error("!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            listKept(i);
        }
    }
    int dump = 0;
    if (debug & 0x8) {
        printMessage("+%s:%u-%u R%luxH%lu\n", region.contig, region.start, region.end, (unsigned long)R,
                     (unsigned long)H);
        dump = -1;
    }
    const size_t tasks = computeReadLikelihoods(hmm, clips, hapAlleles, likelihoods, chunkSize, pool, dump);
    if ((debug & 0x8) && tasks > 0)
        printMessage("CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start, region.end,
                     (unsigned long)R, (unsigned long)H, (unsigned long)tasks);
}

void realignClips(const TumorNormalRules& rules, const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                  const std::vector<Allele>& hapAlleles, const std::vector<double>& matrix, int debug,
                  std::vector<const Haplotype*>& outHaps, std::vector<ReadClip>& clips,
                  std::vector<std::unique_ptr<RealignedRead>>& owned) {
    // The best column found below indexes outHaps directly, so outHaps must be empty on entry and
    // haps must be in matrix column order.
    outHaps.insert(outHaps.end(), haps.begin(), haps.end());
    // Slot i belongs to clip i. A slot added here stays null when its clip is skipped below, so
    // users of `owned` must expect gaps.
    owned.resize(clips.size());
    const size_t H = hapAlleles.size();
    if (H == 0) return;
    SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
    Cigar swCigar, cigar1, cigar2;
    for (size_t i = 0; i < clips.size(); ++i) {
        const double* row = matrix.data() + i * H;
        // Comparisons with NaN are false, so under bestFromFirst such a row would pick haplotype 0
        // and realign a rejected clip.
        if (std::isnan(row[0])) continue;
        const int best = bestHaplotype(rules, row, H);
        if (best < 0) continue;
        // Held by reference because building the realigned read redirects this very clip; `owned`
        // must therefore outlive the use of the clips.
        ReadClip& clip = clips[i];
        const Haplotype& hap = *outHaps[size_t(best)];
        const int len = clip.eoff - clip.soff;
        // Nothing to align: as a failed alignment (the aligner refuses it).
        if (len <= 0) continue;
        const char* bases = clip.read->getSeq() + clip.soff;
        swCigar.clear();
        SMITHWATERMAN::AlignResult result;
        result.cigar = &swCigar;
        // Most reads are their haplotype's own bases: those need no matrix.
        if (!aligner.alignUniqueExact(&result, hap.bases, int32_t(hap.len), bases, len,
                                      SMITHWATERMAN::DEFAULT_ALIGN_SCORES))
            aligner.align(&result, hap.bases, int32_t(hap.len), bases, len, &SMITHWATERMAN::DEFAULT_ALIGN_SCORES,
                          nullptr, 0);
        if (result.offset < 0) continue;
        cigar1.clear();
        // The projected offset counts from the haplotype's start, so adding that start gives a
        // genome position. With a haplotype starting at 1000 and an offset of 25 the read lies at
        // 1025; if the reference haplotype starts at 900, left alignment works from offset 125 in
        // its bases.
        const int32_t position = projectReadCigarToRef(swCigar, hap.cigar, cigar1, result.offset) + hap.genomeLoc.start;
        // One flag does two jobs: it restricts left alignment to cigars with exactly one indel,
        // and it is handed on to limit how that indel may move.
        const bool singleIndel = rules.leftAlignSingleIndel;
        if (!singleIndel || indelElements(cigar1) == 1)
            leftAlignCigarSequentially(cigar1, ref.bases, int32_t(ref.len), bases, len, position - ref.genomeLoc.start,
                                       0, cigar2, singleIndel);
        else
            cigar2 = cigar1;
        // Checking the three cigars separately tells whether alignment, projection or left
        // alignment lost or gained read bases.
        if (debug & 0x10) {
            if (swCigar.getReadLength() != len) throw std::logic_error("swCigar.getReadLength() == len");
            if (cigar1.getReadLength() != len) throw std::logic_error("cigar1.getReadLength() == len");
            if (cigar2.getReadLength() != len) throw std::logic_error("cigar2.getReadLength() == len");
        }
        // A leading deletion is left out by moving the read's start past it
        // (the constructor does), so its bases keep their reference places.
        owned[i] = std::make_unique<RealignedRead>(clip, position, cigar2, best, false);
    }
}

void buildVariants(const Haplotype& ref, const std::vector<const Haplotype*>& haps, TumorNormalVarMap& varMap,
                   std::vector<Allele>& hapAlleles, bool givenMode) {
    std::vector<Event> events;
    for (const Haplotype* hap : haps) {
        // The allele is appended at the end of this pass, so the current size is the index it will
        // get, even when hapAlleles was not empty on entry.
        const int hapIndex = int(hapAlleles.size());
        events.clear();
        hap->getEvents(ref, events);
        // Reset per haplotype, so that events of different haplotypes at one start stay separate
        // entries.
        int64_t previousStart = -1;
        for (const Event& ev : events) {
            // Uses find because operator[] would create the position and so admit the event. The
            // caller must have filled the map with the given positions beforehand.
            if (givenMode && varMap.find(ev.loc.start) == varMap.end()) continue;
            const int64_t refOff = int64_t(ev.loc.start) - ref.genomeLoc.start;
            const int refLen = ev.loc.stop - ev.loc.start;
            // Keeps the reference pointer and length inside the haplotype's bases. With a
            // reference start of 1000 and 200 bases, an event over 1195-1203 has refOff 195 and
            // refLen 8; 203 exceeds 200, so it is skipped.
            if (refOff < 0 || refOff + refLen > int64_t(ref.len)) continue;
            const char* refBases = ref.bases + refOff;
            const char* alt = hap->bases + ev.offset;
            // Tested before the map is indexed, so a skipped event leaves no empty position
            // behind.
            if (!isAcgt(refBases, refLen) || !isAcgt(alt, ev.length)) continue;
            std::vector<TumorNormalVarEntry>& list = varMap[ev.loc.start];
            // Joins events only when they follow each other at the same start, and keeps the first
            // event's pointers and word. A 1-to-1 substitution followed by a 1-to-3 insertion
            // becomes one entry with refLen 1 and altLen 3.
            if (previousStart == ev.loc.start && !list.empty()) {
                TumorNormalVarEntry& last = list.back();
                last.refLen = std::max(last.refLen, refLen);
                last.altLen = std::max(last.altLen, ev.length);
            } else {
                // The entry points into the bases of the reference and of this haplotype without
                // copying them, so both must outlive the map.
                list.push_back(TumorNormalVarEntry{hapIndex, refBases, refLen, 0, alt, ev.length,
                                                   ev.type == INSERTION || ev.type == DELETION ? kIndelEntry : 0});
            }
            previousStart = ev.loc.start;
        }
        // Added even for a haplotype without events, so that allele indexes stay in step with the
        // haplotypes.
        hapAlleles.push_back(Allele{hap->bases, int32_t(hap->len), hap->isRef ? 1 : 0});
    }
}

size_t countPaddedAlleleBytes(const Interval& region, const TumorNormalVarMap& varMap) {
    size_t total = 0;
    // Map keys are int while region bounds are unsigned; the clamp keeps a large start from
    // turning into a negative key.
    for (auto it = varMap.lower_bound(int(std::min<uint32_t>(region.start, INT32_MAX))); it != varMap.end(); ++it) {
        if (uint32_t(it->first) >= region.end) break;
        // Mirrors the rewrite condition in calcLocusAlleles; change both together. Take a deletion
        // (refLen 4, altLen 1) and a substitution (1, 1): longest is 4, the deletion adds 1 byte
        // for its fresh copy, the substitution adds 1 + 3, and the total is 5. An entry with
        // altLen 0 adds no bytes but can still raise longest.
        int longest = 0;
        for (const TumorNormalVarEntry& e : it->second) longest = std::max(longest, e.refLen);
        for (const TumorNormalVarEntry& e : it->second)
            if (e.altLen != 0 && (e.refLen < longest || e.word != 0))
                total += size_t(e.altLen) + size_t(longest - e.refLen);
    }
    return total;
}

bool isTumorClip(const ReadClip& clip, const TumorNormalSamples& samples) {
    return readSampleId(*clip.read) == samples.tumorIndex;
}

void printReadClipLine(FILE* out, int index, const Read& read, uint32_t refPos, int first, int last,
                       const uint8_t* qualities, int normalSampleId) {
    fprintf(out, "R%d\t%c\t%s\t%u\t%d\t%d\t", index, readSampleId(read) == normalSampleId ? 'N' : 'T', read.name,
            refPos + 1, int(read.mapq), int(read.status) << 16 | int(read.flag));
    // The clamp matters because a negative length would become a huge size_t.
    fwrite(read.getSeq() + first, 1, size_t(std::max(last - first, 0)), out);
    if (qualities) {
        fputc('\t', out);
        // Qualities are indexed by read position, like the bases, not from the start of the clip.
        // A quality of 30 prints as '?' (63).
        for (int i = first; i < last; ++i) fputc(char(qualities[i] + 33), out);
    }
    fputc('\n', out);
}

void printClipLine(FILE* out, const TumorNormalRules& rules, int index, const ReadClip& clip,
                   const TumorNormalSamples& samples, const double* row, size_t columns) {
    const Read& read = *clip.read;
    fprintf(out, "R%d %s\t%u\t%d\t%s\t%c\n", index, read.name ? read.name : "", unsigned(clip.sloc + 1),
            clip.eoff - clip.soff, read.cigarString().c_str(), readSampleId(read) == samples.normalIndex ? 'N' : 'T');
    if (!row) return;
    for (size_t c = 0; c < columns; ++c) fprintf(out, rules.likelihoodFormat, row[c]);
    fputc('\n', out);
}

bool calcLocusAlleles(const TumorNormalRules& rules, int pos, const std::vector<ReadClip>& clips,
                      const std::vector<Allele>& hapAlleles, std::vector<TumorNormalVarEntry>& entries, int debug,
                      char*& writePos, const std::vector<double>& hapMatrix, std::vector<int>& status,
                      const TumorNormalSamples& samples, LocusAlleles& locus, const char* givenRef) {
    const size_t H = hapAlleles.size();
    int L = 0;
    const TumorNormalVarEntry* refEntry = nullptr;
    // Of several entries with the longest span the first is kept. It is kept as a pointer, so a
    // later change to the entry's ref is seen when refBases is taken.
    for (const TumorNormalVarEntry& e : entries)
        if (!refEntry || e.refLen > L) {
            L = e.refLen;
            refEntry = &e;
        }
    locus.alts.clear();
    locus.refEntries.clear();
    locus.hapLists.assign(1, {});
    locus.hapMarks.resize(H, false);
    locus.refLen = L;

    for (TumorNormalVarEntry& e : entries) {
        // Such an entry has counted towards L above but yields no alternate.
        if (e.altLen == 0) continue;
        // Must precede the copying below, which reads from ref up to base L, so givenRef has to
        // offer that many bases when padding is needed.
        if (e.hapIndex < 0 && givenRef) e.ref = givenRef;
        // Marked before matching, so with given alleles a haplotype whose event is dropped ends up
        // in no list at all and does not pass for reference support.
        if (e.hapIndex >= 0 && size_t(e.hapIndex) < H) locus.hapMarks[size_t(e.hapIndex)] = true;
        const bool indel = (e.word & kIndelEntry) != 0;
        // Pads the alternate with the reference bases its own span lacks. Beside a deletion ACGT
        // to A, a substitution A to G has refLen 1 and L is 4, so its text becomes GCGT and its
        // word 3. An indel of full span is copied too, because its first base is taken from the
        // reference. The refLen stays as it was, so running an entry through here twice would pad
        // it twice.
        if (e.refLen < L || indel) {
            char* text = writePos;
            text[0] = indel ? e.ref[0] : e.alt[0];
            std::copy(e.alt + 1, e.alt + e.altLen, text + 1);
            const int appended = L - e.refLen;
            std::copy(e.ref + e.refLen, e.ref + L, text + e.altLen);
            e.word = uint32_t(appended);
            e.altLen += appended;
            e.alt = text;
            // The alternates of the locus point into this buffer, so it needs room for every
            // padded text and must stay in place while the locus is in use.
            writePos += e.altLen;
        }
        // After padding, alternates stand against the same reference span, so equal text means the
        // same allele. Only alternates found so far are searched, so given alleles must come
        // before haplotype events in the entry list.
        size_t a = 0;
        while (a < locus.alts.size() &&
               !(locus.alts[a].length == e.altLen && std::equal(e.alt, e.alt + e.altLen, locus.alts[a].bases)))
            ++a;
        if (a < locus.alts.size()) {
            if (e.hapIndex >= 0) locus.hapLists[a + 1].push_back(e.hapIndex);
        } else if (!givenRef || e.hapIndex < 0) {
            locus.alts.push_back(Allele{e.alt, e.altLen, int(e.word & ~kIndelEntry)});
            locus.refEntries.emplace_back(e.ref, e.refLen);
            locus.hapLists.emplace_back();
            if (e.hapIndex >= 0) locus.hapLists.back().push_back(e.hapIndex);
        }
    }
    // Read after the given alleles took the reference window's bases.
    locus.refBases = refEntry ? refEntry->ref : nullptr;
    // A haplotype without an event here supports the reference. Clearing the marks in the same
    // pass restores the all-clear state the next locus relies on.
    for (size_t h = 0; h < H; ++h) {
        if (!locus.hapMarks[h]) locus.hapLists[0].push_back(int(h));
        locus.hapMarks[h] = false;
    }

    locus.texts.clear();
    locus.texts.emplace_back(std::string(locus.refBases ? locus.refBases : "", size_t(L)), 0);
    for (size_t a = 0; a < locus.alts.size(); ++a)
        locus.texts.emplace_back(std::string(locus.alts[a].bases, size_t(locus.alts[a].length)), int(a) + 1);
    // Sorting starts behind the reference. Each text carries its column number, so the order of
    // the matrix columns is unaffected.
    std::sort(locus.texts.begin() + 1, locus.texts.end());

    if (debug & 0x100) {
        printMessage("Events at loc %d\n", pos + 1);
        printMessage("[%s*", locus.texts[0].first.c_str());
        for (const Allele& a : locus.alts) printMessage(", %.*s", int(a.length), a.bases);
        printMessage("]\n");
        for (const std::vector<int>& list : locus.hapLists) {
            for (size_t k = 0; k < list.size(); ++k) printMessage(k == 0 ? "%d" : " %d", list[k]);
            printMessageText("\n");
        }
    }

    bool reached = false;
    for (size_t k = 0; k < clips.size(); ++k) {
        const ReadClip& c = clips[k];
        // Drops what the previous locus left behind while keeping the two bits that hold for the
        // whole region.
        status[k] &= CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED;
        // Extends the clip to the whole read, as if the trimmed bases were aligned without gaps,
        // in signed 64 bits so the start may fall below zero. With sloc 100, soff 5, eloc 150,
        // read length 60 and eoff 55 the reach is 95 to 155; for L = 1 the test then accepts pos
        // 93 to 156.
        const int64_t from = int64_t(c.sloc) - c.soff, to = int64_t(c.eloc) + (c.read->len - c.eoff);
        if (from < int64_t(pos) + L + 2 && int64_t(pos) < to + 2) {
            status[k] |= CLIP_OVERLAPS_LOCUS;
            reached = true;
        }
    }

    const size_t columns = locus.alts.size() + 1;
    locus.readAlleles.resize(clips.size() * columns);
    constexpr int kUsable = CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED | CLIP_OVERLAPS_LOCUS;
    for (size_t c = 0; c < columns; ++c) {
        const std::vector<int>& list = locus.hapLists[c];
        for (size_t k = 0; k < clips.size(); ++k) {
            double v = std::nan("");
            // A rejected row never has the three bits; the test keeps a
            // broken invariant from passing for a likelihood.
            if ((status[k] & kUsable) == kUsable && (H == 0 || !std::isnan(hapMatrix[k * H]))) {
                // For a row of -7, -3, -5 with haplotype 0 in the reference list and 1 and 2 in
                // the alternate's, the cells become -7 and -3. With no haplotypes the lists are
                // empty, so the matrix is not read.
                v = -INFINITY;
                for (int h : list) v = std::max(v, hapMatrix[k * H + size_t(h)]);
            }
            locus.readAlleles[k * columns + c] = v;
        }
    }
    if (debug & 0x100) {
        printMessageText("org read likelihoods per allele\n");
        listClipsBySample(messageFile(), rules, clips, samples, locus.readAlleles.data(), columns,
                          [&status](size_t k) { return (status[k] & kUsable) == kUsable; });
    }
    return reached;
}

void call_region_removeOverlap(const TumorNormalRules& rules, int pos, const std::vector<ReadClip>& clips, int debug,
                               std::vector<int>& mateIndex, std::vector<int>& status,
                               const std::vector<double>& readAlleles, size_t columns,
                               const TumorNormalSamples& samples) {
    const int n = int(clips.size());
    // Leaves a pair linked only from its later clip to its earlier one. For clips 3 and 7, entry 3
    // becomes -1 and entry 7 stays 3, so the loop below compares the pair once, at clip 7.
    for (int k = 0; k < n; ++k)
        if (mateIndex[size_t(k)] >= k) mateIndex[size_t(k)] = -1;
    const double tolerance = rules.overlapTolerance;
    // Stricter than CLIP_OVERLAPS_LOCUS, which allows for trimmed bases and a margin: here the
    // clip's own half-open range must contain pos.
    auto covers = [pos](const ReadClip& c) { return int64_t(c.sloc) <= pos && pos < int64_t(c.eloc); };
    for (int e = 0; e < n; ++e) {
        if (!(status[size_t(e)] & CLIP_PASS_DOWNSAMPLE)) continue;
        const double* re = readAlleles.data() + size_t(e) * columns;
        if (std::isnan(*re)) throw std::logic_error("!std::isnan(*t)");
        // Granted before the mate is looked at. The earlier mate has had its turn by then, so a
        // bit cleared below is not set again.
        status[size_t(e)] |= CLIP_PASS_OVERLAP;
        const int m = mateIndex[size_t(e)];
        if (m == -1) {
            // Pointing at itself marks a clip as having taken part, which its later mate can tell
            // from -1.
            mateIndex[size_t(e)] = e;
            continue;
        }
        // The earlier mate was passed over by the downsample test, so this clip has no rival and
        // keeps its bit.
        if (mateIndex[size_t(m)] == -1) {
            mateIndex[size_t(m)] = e;
            continue;
        }
        if (!(status[size_t(m)] & CLIP_PASS_DOWNSAMPLE) || !covers(clips[size_t(m)]) || !covers(clips[size_t(e)]))
            continue;
        const double* rm = readAlleles.data() + size_t(m) * columns;
        const int be = bestAllele(re, columns, tolerance), bm = bestAllele(rm, columns, tolerance);
        int& se = status[size_t(e)];
        int& sm = status[size_t(m)];
        // With the same best allele the lower likelihood loses: at -4 for m and -6 for e, clip e
        // is dropped. On equal values the earlier clip m is dropped.
        if (be == bm) {
            (rm[bm] > re[be] ? se : sm) &= ~CLIP_PASS_OVERLAP;
        } else if (rules.overlapDropsBoth || isTumorClip(clips[size_t(e)], samples)) {
            // Only clip e is asked for its sample, so this relies on both mates coming from the
            // same one.
            se &= ~CLIP_PASS_OVERLAP;
            sm &= ~CLIP_PASS_OVERLAP;
        } else {
            (bm != 0 ? se : sm) &= ~CLIP_PASS_OVERLAP;
        }
    }
    // Rebuilds the links from the later clip. In the pair 3 and 7, entry 3 may point at itself by
    // now, but k = 7 comes after and sets it back to 7. A clip without a mate that took part is
    // left pointing at itself.
    for (int k = 0; k < n; ++k)
        if (mateIndex[size_t(k)] != -1) mateIndex[size_t(mateIndex[size_t(k)])] = k;
    if (debug & 0x100) {
        // Requires the downsample bit so that clips which never entered the comparison are not
        // listed as lost to a mate.
        auto lost = [&status](size_t k) {
            return (status[k] & CLIP_PASS_DOWNSAMPLE) && !(status[k] & CLIP_PASS_OVERLAP);
        };
        printMessageText("tumor read filtered by overlapping reads\n");
        for (size_t k = 0; k < clips.size(); ++k)
            if (isTumorClip(clips[k], samples) && lost(k))
                printClipLine(messageFile(), rules, int(k), clips[k], samples, nullptr, 0);
        printMessageText("normal read filtered by overlapping reads\n");
        for (size_t k = 0; k < clips.size(); ++k)
            if (!isTumorClip(clips[k], samples) && lost(k))
                printClipLine(messageFile(), rules, int(k), clips[k], samples, nullptr, 0);
    }
}
