// Somassem2's locus pass: per window, the tumor and normal evidence of every
// reference position, the test that makes a position active, and the
// activity and depth the region loop cuts regions from. Also the engine's
// region fetch and its debug lines of reads.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/onco/pair/TumorNormalRegionSteps.h"
#include "algo/onco/somassem/Somassem2.h"
#include "base/ErrorMessage.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// preFilter drops reads below either limit, so a read of mapping quality 20 and length 30 is kept.
constexpr int kMinReadMapq = 20;
constexpr int kMinReadLength = 30;
// Base qualities above this count as evidence.
constexpr int kEvidenceQual = 6;
// The weight of a high-quality base beside a soft clip.
constexpr int kClipWeight = 30;
// A normal sample rules a position out only when both limits are exceeded: the share of alternate
// reads and their summed weight.
constexpr int kNormalQualSumLimit = 100;
constexpr double kNormalAltShare = 0.3;

// Puts indels on the scale of summed base qualities: one base weighs 30, three bases weigh 50.
int indelWeight(int length) { return 10 * length + 20; }

// The length of the deletion that covers reference position `loc`, 0
// without one.
int deletionLengthAt(const Read& read, uint32_t loc) {
    // Walks the cigar along the reference. With pos 100 and 10M5D10M, the match moves r to 110,
    // the deletion covers 110 to 114, and loc 112 gives 5.
    uint32_t r = uint32_t(read.pos);
    for (int i = 0; i < read.nCigar; ++i) {
        const uint32_t e = read.cigarAt(i), op = bam_cigar_op(e), len = bam_cigar_oplen(e);
        if (!bam_cigar_consumes_ref(op)) continue;
        if (op == BAM_CDEL && loc >= r && loc < r + len) return int(len);
        r += len;
    }
    return 0;
}

}  // namespace

namespace {

// The first value of INFO key AF, 0 without one.
double germlineAf(const VCFCache& cache, const VCFCache::Event& ev) {
    // Walks the semicolon-separated items and compares only at an item's start, so a key that
    // merely ends in AF does not match. For "DP=9;AF=0.01,0.2" the value passed on is "0.01"; a
    // lone "." counts as 0.
    const char* info = ev.column(VCFCache::Event::INFO);
    for (const char* p = info; *p;) {
        const char* itemEnd = p + strcspn(p, ";");
        if (strncmp(p, "AF=", 3) == 0) {
            const char* v = p + 3;
            const size_t length = strcspn(v, ",;");
            if (length == 1 && *v == '.') return 0;
            return germlineAfValue(DataPlace(cache, ev), v, length);
        }
        // At the last item p stays on the closing NUL, which ends the loop instead of stepping
        // past the string.
        p = *itemEnd ? itemEnd + 1 : itemEnd;
    }
    return 0;
}

}  // namespace

double germlineAfValue(const DataPlace& at, const char* text, size_t length) {
    // The text runs on into the rest of the INFO column, so the length has to bound the value.
    return at.probability("INFO AF", std::string_view(text, length));
}

int Somassem2::Engine::debugLevel(uint32_t begin, uint32_t end) const {
    const DebugLocations& d = Somassem2::debugLocations();
    // Without debug regions the answer is 0 at once, which keeps the calls made for every window
    // and piece cheap.
    if (d.regions.empty()) return 0;
    return d.levelFor(DebugRegion{ctx->shard.contig, int(begin), int(end)});
}

void Somassem2::Engine::preFilter(ReadList& reads) {
    reads.remove_if([](const Read* r) { return r->mapq < kMinReadMapq || r->len < kMinReadLength; });
}

// Replaces the engine's current reference window. refStart and refEnd change only on success, and
// refEnd follows the bases really fetched: asking for 1000 to 1300 on a contig of 1250 bases gives
// 250 bases and refEnd 1250. An empty range or no bases gives false, a read error throws.
bool Somassem2::Engine::fetchReference(uint32_t begin, uint32_t end) {
    OLVEX_PROFILE_SCOPE("fetch_ref");
    // One byte more: the window's bases end in a NUL, as the reference
    // haplotype's debug text reads them.
    refBases.assign(end > begin ? end - begin + 1 : 1, 0);
    const int got = end > begin ? ctx->reference->fetch(ctx->shard.contig, begin, end, refBases.data()) : 0;
    // A read error must not pass for the end of the contig.
    if (got < 0)
        throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algo->name.c_str(),
                                              ctx->shard.contig, (long long)begin + 1, (long long)end));
    if (got == 0) return false;
    refStart = begin;
    refEnd = begin + uint32_t(got);
    refBases[size_t(got)] = 0;
    return true;
}

// Appends to `reads` and keeps what the caller already has there. Reads are fetched for the window
// as shortened by fetchReference, and filtered before the splice so that only the new ones are
// tested. Without a cache it adds none and still returns true.
bool Somassem2::Engine::fetchRegion(uint32_t begin, uint32_t end, ReadList& reads) {
    if (!fetchReference(begin, end)) return false;
    OLVEX_PROFILE_SCOPE("fetch_region");
    ReadList fetched;
    if (ctx->cache) ctx->cache->getReads(refStart, refEnd, read_flag_mask, fetched);
    preFilter(fetched);
    reads.splice(reads.end(), fetched);
    return true;
}

void Somassem2::Engine::findActiveLoci(uint32_t begin, uint32_t end) {
    if (end <= begin || !fetchReference(begin, end)) return;
    ReadList reads;
    const uint32_t wend = refEnd;
    const size_t n = wend - begin;
    {
        OLVEX_PROFILE_SCOPE("fetch");
        if (ctx->cache) ctx->cache->getReads(begin, wend, read_flag_mask, reads);
        preFilter(reads);
    }
    // needFrom is set by processRegions to lie before the last cutting point, so the caches are
    // advanced from there and not from this window's start.
    if (germline) germline->advance(needFrom, wend);
    for (const std::unique_ptr<VCFCache>& c : pon) c->advance(needFrom, wend);
    tumorCounts.assign(n, LocusCounts());
    normalCounts.assign(n, LocusCounts());
    locusFlags.assign(n, 0);
    int64_t dumpAt = -1;
    // The whole window is asked first, so the lookup per position runs only when some debug region
    // wants lines (0x40) or a pileup (0x80). Only the first position with 0x80 is dumped.
    if (debugLevel(begin, wend) & 0xc0) {
        for (size_t i = 0; i < n; ++i) {
            const int level = debugLevel(begin + uint32_t(i), begin + uint32_t(i) + 1);
            if (level & 0x40) locusFlags[i] |= LOCUS_DEBUG_LINES;
            if (level & 0x80) {
                locusFlags[i] |= LOCUS_DUMP_PILEUP;
                if (dumpAt < 0) dumpAt = int64_t(i);
            }
        }
    }
    activity.assign(n, 0.0);
    widths.assign(n, 0);
    depths.assign(n, 0);
    // A window without reads still reports zero activity and depth, so the tracker and the depth
    // window get an entry for each of its positions.
    if (reads.empty()) {
        OLVEX_PROFILE_SCOPE("tracker");
        tracker.add(int(begin), wend, activity.data(), widths.data());
        depthWindow.assign(begin, wend, depths.data());
        return;
    }
    if (dumpAt >= 0) {
        const uint32_t at = begin + uint32_t(dumpAt);
        printMessageText("S Tumor pileup :\n");
        for (const Read* r : reads)
            if (readSampleId(*r) == algo->tumorSampleId) dumpPileupForRead(messageFile(), begin, wend, *r, at);
        printMessageText("S Normal pileup :\n");
        for (const Read* r : reads)
            if (readSampleId(*r) != algo->tumorSampleId) dumpPileupForRead(messageFile(), begin, wend, *r, at);
    }
    {
        OLVEX_PROFILE_SCOPE("calc");
        lociCalcSingleRead1(begin, wend, reads);
        testActiveLoci(begin);
    }
    // Only positions of the run's work intervals may become active: the
    // shard's interval and the earlier ones of its contig that reach into
    // the window.
    forWorkIntervalPositions(begin, wend, [this, begin](uint32_t p) {
        // Any flag in the low byte keeps the position at 0.0; higher bits do not matter. Positions
        // outside the work intervals keep the 0.0 they were assigned above.
        activity[p - begin] = (locusFlags[p - begin] & 0xff) == 0 ? 1.0 : 0.0;
    });
    for (size_t i = 0; i < n; ++i) depths[i] = tumorCounts[i].depth + normalCounts[i].depth;
    OLVEX_PROFILE_SCOPE("tracker");
    tracker.add(int(begin), wend, activity.data(), widths.data());
    depthWindow.assign(begin, wend, depths.data());
}

// Adds each read's evidence to the tumor or normal counts; a read of any sample but the tumor
// counts as normal. Soft clips are not walked themselves and show up only as the neighbour kind of
// an aligned stretch.
void Somassem2::Engine::lociCalcSingleRead1(uint32_t begin, uint32_t end, const ReadList& reads) {
    for (const Read* read : reads) {
        LocusCounts* counts = readSampleId(*read) == algo->tumorSampleId ? tumorCounts.data() : normalCounts.data();
        int32_t lo = 0, hi = 0;
        fragmentSpan(*read, lo, hi);
        lo = std::max(lo, int32_t(begin));
        hi = std::min(hi, int32_t(end));
        if (lo >= hi || read->nCigar == 0) continue;
        const char* seq = read->getSeq();
        const uint8_t* qual = read->getQual();
        CigarCursor c;
        CigarCursor::init(*read, c, Locus(lo), Locus(hi), CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
        while (CigarCursor::next(*read, c)) {
            // afterAligned requires c.sloc > lo, and lo is at least begin, so t is then at least 1
            // and t - 1 stays inside the window.
            const int64_t t = int64_t(c.sloc) - int64_t(begin);
            // The base before an indel counts when it lies in the fragment
            // and in this window; an indel at the walk's start has it
            // before both, in the previous window when there is one.
            const bool afterAligned = c.prevKind == CIGAR_KIND_MATCH && c.sloc > uint32_t(lo);
            if (c.kind == CIGAR_KIND_DEL) {
                // A deletion cut at the window's end leaves the cursor past
                // the cigar's last element.
                const bool cut = c.nextKind == CIGAR_KIND_DEL && c.index == read->nCigar;
                // The weight uses the deletion's full length even when the window cuts it: a
                // 5-base deletion with two bases in the window still weighs 70. In the normal case
                // the cursor's index is one past the deletion's element.
                const int w = indelWeight(cut ? deletionLengthAt(*read, c.sloc) : int(read->cigarAt(c.index - 1) >> 4));
                if (afterAligned) {
                    // Only the alternate side is raised here, because the aligned stretch has
                    // already added this base to the depth.
                    ++counts[t - 1].altCount;
                    counts[t - 1].altQualSum += w;
                }
                // Every deleted position in the window counts as a covering alternate read with
                // the full weight, so a 3-base deletion adds 50 at each of its positions.
                for (uint32_t p = c.sloc; p < c.eloc && p < end; ++p) {
                    LocusCounts& at = counts[p - begin];
                    ++at.depth;
                    ++at.altCount;
                    at.altQualSum += w;
                }
                continue;
            }
            if (c.kind == CIGAR_KIND_INS) {
                // An insertion takes up no reference position, so its evidence goes to the base
                // before it alone; two inserted bases add 40.
                if (afterAligned) {
                    ++counts[t - 1].altCount;
                    counts[t - 1].altQualSum += indelWeight(c.eoff - c.soff);
                }
                continue;
            }
            const bool toIndel = c.nextKind & (CIGAR_KIND_INS | CIGAR_KIND_DEL);
            const bool toClip = c.nextKind == CIGAR_KIND_SOFT_CLIP;
            const bool fromClip = c.prevKind == CIGAR_KIND_SOFT_CLIP;
            // A deletion at the walk's end (the window's or the fragment's)
            // is never produced, yet its base before is here, and the window
            // that holds the deletion's start does not count it.
            if (c.eloc == uint32_t(hi) && c.nextKind == CIGAR_KIND_DEL) {
                // The cursor still stands at the aligned stretch, so c.index, not c.index - 1, is
                // the deletion's element here.
                LocusCounts& before = counts[c.eloc - 1 - begin];
                ++before.altCount;
                before.altQualSum += indelWeight(int(read->cigarAt(c.index) >> 4));
            }
            for (uint32_t p = c.sloc; p < c.eloc; ++p) {
                // Aligned bases advance read and reference together: with soff 5 and sloc 1000,
                // position 1003 is read offset 8.
                const int32_t q = c.soff + int32_t(p - c.sloc);
                LocusCounts& at = counts[p - begin];
                ++at.depth;
                const int bq = qual[q];
                // The indel itself supplies this base's alternate count. Testing it for a mismatch
                // too would count one read twice at a position, and testActiveLoci needs altCount
                // to stay within depth for its factorials.
                if (p + 1 == c.eloc && toIndel) continue;
                // A base beside a soft clip is evidence even if it equals the reference, provided
                // it and the first clipped base are both above the quality limit. Otherwise it
                // falls through to the plain mismatch test.
                if (p + 1 == c.eloc && toClip && bq > kEvidenceQual && qual[q + 1] > kEvidenceQual) {
                    ++at.altCount;
                    at.altQualSum += kClipWeight;
                    continue;
                }
                if (p == c.sloc && fromClip && bq > kEvidenceQual && qual[q - 1] > kEvidenceQual) {
                    ++at.altCount;
                    at.altQualSum += kClipWeight;
                    continue;
                }
                // A low-quality mismatch has already raised the depth, so in the score it counts
                // on the reference side.
                if (bq > kEvidenceQual && seq[q] != refBases[p - refStart]) {
                    ++at.altCount;
                    at.altQualSum += bq;
                }
            }
        }
    }
}

// Sets a reject flag on each position that fails, trying the tests in order and stopping at the
// first failure. A position that passes them all gets no reject flag. Printed positions are
// 1-based, while the cache queries use the 0-based P - 1.
void Somassem2::Engine::testActiveLoci(uint32_t begin) {
    const size_t n = locusFlags.size();
    const bool withNormal = algo->normalSampleId != -1;
    for (size_t i = 0; i < n; ++i) {
        uint32_t& flags = locusFlags[i];
        const bool lines = flags & LOCUS_DEBUG_LINES;
        const int P = int(begin + i + 1);
        const LocusCounts& t = tumorCounts[i];
        if (t.depth == 0) {
            flags |= LOCUS_NO_TUMOR_READ;
            continue;
        }
        // The factorials are log10 of a!r!/(n+1)!, the integral of f^a(1-f)^r over all allele
        // fractions f. Two alternate reads of ten with quality sum 60 give 6 - 2.69 = 3.31; ten
        // reads without any alternate give -1.04.
        const double lod = t.altQualSum / 10.0 + log10Factorial(t.altCount) + log10Factorial(t.depth - t.altCount) -
                           log10Factorial(t.depth + 1);
        if (lines)
            printMessage("At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n", P, t.altCount,
                         t.depth - t.altCount, t.altQualSum, lod);
        if (lod < min_init_tumor_lod) {
            flags |= LOCUS_LOW_TUMOR_LOD;
            if (lines)
                printMessage("Locus %d is not active due to tumorLod(%.6f) < %.6f\n", P, lod,
                             double(min_init_tumor_lod));
            continue;
        }
        // The germline resource is consulted only when there is no normal sample; with one, the
        // normal's own counts decide. At normal depth 20 it takes at least 7 alternate reads and a
        // sum above 100 to reject.
        if (withNormal) {
            const LocusCounts& nc = normalCounts[i];
            if (lines) printMessage("At locus %d normalAltCount=%d normalQualSum=%d\n", P, nc.altCount, nc.altQualSum);
            if (nc.altCount > kNormalAltShare * nc.depth && nc.altQualSum > kNormalQualSumLimit) {
                flags |= LOCUS_IN_NORMAL;
                if (lines)
                    printMessage("Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                                 P, nc.altCount, kNormalAltShare * nc.depth, nc.altQualSum, kNormalQualSumLimit);
                continue;
            }
        } else if (germline) {
            // query appends: records of an earlier position must not
            // flag this one.
            events.clear();
            germline->query(Locus(P - 1), Locus(P), events);
            bool common = false;
            for (const VCFCache::Event* ev : events) {
                // Only records that cover this very position count, whatever else the query
                // returned.
                if (ev->start > P - 1 || ev->end <= P - 1) continue;
                const double af = germlineAf(*germline, *ev);
                if (af > algo->max_germline_af) {
                    flags |= LOCUS_GERMLINE;
                    if (lines)
                        printMessage("Locus %d is not active due to germline af %.6f > %.6f \n", P, af,
                                     algo->max_germline_af);
                    common = true;
                    break;
                }
            }
            // The break above leaves only the loop over events, so this skips the remaining tests
            // for the position.
            if (common) continue;
        }
        if (!algo->call_pon_sites) {
            for (const std::unique_ptr<VCFCache>& c : pon) {
                events.clear();
                c->query(Locus(P - 1), Locus(P), events);
                // Any record returned is enough here, in contrast to the germline test: neither
                // its frequency nor its span is looked at.
                if (events.empty()) continue;
                flags |= LOCUS_IN_PON;
                if (lines) printMessage("Locus %d is not active due to pon\n", P);
                break;
            }
            if (flags & LOCUS_IN_PON) continue;
        }
        if (lines) printMessage("Locus %d is active\n", P);
    }
}

// Prints at most one line for a read at `position`, using the same fragment span, window limits
// and cigar walk as lociCalcSingleRead1, so the listing follows the counting.
void Somassem2::Engine::dumpPileupForRead(FILE* out, uint32_t begin, uint32_t end, const Read& read,
                                          uint32_t position) const {
    int32_t lo = 0, hi = 0;
    fragmentSpan(read, lo, hi);
    lo = std::max(lo, int32_t(begin));
    hi = std::min(hi, int32_t(end));
    if (lo >= hi || read.nCigar == 0) return;
    const char* seq = read.getSeq();
    const uint8_t* qual = read.getQual();
    auto line = [&](char base, int q, char mark) {
        fprintf(out, "%s %d %c %d %c\n", read.name, read.mapq, base, q, mark);
    };
    CigarCursor c;
    CigarCursor::init(read, c, Locus(lo), Locus(hi), CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    while (CigarCursor::next(read, c)) {
        const bool afterAligned = c.prevKind == CIGAR_KIND_MATCH && c.sloc > begin;
        if (c.kind != CIGAR_KIND_MATCH) {
            // The last aligned base before an indel is printed from the indel's step and marked
            // 'N', as the indel makes it alternate evidence.
            if (afterAligned && position + 1 == c.sloc) line(seq[c.soff - 1], qual[c.soff - 1], 'N');
            // A deleted position has no base or quality in the read, so fixed values fill those
            // columns.
            if (c.kind == CIGAR_KIND_DEL && position >= c.sloc && position < c.eloc) line('D', 16, 'N');
            continue;
        }
        if (position < c.sloc || position >= c.eloc) continue;
        const int32_t q = c.soff + int32_t(position - c.sloc);
        // Left to the indel's own step, which would otherwise print the same base a second time.
        if (position + 1 == c.eloc && (c.nextKind & (CIGAR_KIND_INS | CIGAR_KIND_DEL))) continue;
        const bool toClip = position + 1 == c.eloc && c.nextKind == CIGAR_KIND_SOFT_CLIP && qual[q] > kEvidenceQual &&
                            qual[q + 1] > kEvidenceQual;
        const bool fromClip = position == c.sloc && c.prevKind == CIGAR_KIND_SOFT_CLIP && qual[q] > kEvidenceQual &&
                              qual[q - 1] > kEvidenceQual;
        const bool same = seq[q] == refBases[position - refStart];
        line(seq[q], qual[q], toClip || fromClip || !same ? 'N' : 'R');
    }
}

// `first` and `last` are read offsets, and `qualities` must be indexed from the read's start as
// well, not from the clip's.
void Somassem2::Engine::dumpRead(FILE* out, int index, const Read& read, uint32_t refPos, int first, int last,
                                 const uint8_t* qualities) const {
    printReadClipLine(out, index, read, refPos, first, last, qualities, algo->normalSampleId);
}

void Somassem2::Engine::dumpReadClips(FILE* out, const std::vector<ReadClip>& clips) const {
    printClips(out, clips, algo->normalSampleId);
}

void Somassem2::Engine::dumpReads(FILE* out, const ReadList& reads) const {
    printReadLines(out, reads, algo->normalSampleId);
}
