// Target coverage accounting of Baitgauge: what one read adds, merging,
// the derived statistics and the two tables.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "algo/metrics/Baitgauge.h"
#include "base/Printer.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

constexpr int16_t kMaxDepth = 32767;
// Every value a stored base quality can take.
constexpr size_t kQualityCells = 256;

// Stops at the largest int16_t instead of overflowing. Depths therefore stay non-negative, which
// computeTargetCoverage() relies on when it uses them as indices.
inline void addSaturating(int16_t& depth) {
    if (depth < kMaxDepth) ++depth;
}

// The depth list of `target` in `map`, made with one zero per base when it
// is missing.
std::vector<int16_t>& depthListOf(TargetMetric::DepthMap& map, const IntervalEntry* target) {
    auto it = map.find(target);
    if (it == map.end()) {
        // An empty or reversed interval gets an empty list; the plain unsigned difference would
        // wrap to a huge length.
        const uint32_t len =
            target->interval.end > target->interval.start ? target->interval.end - target->interval.start : 0;
        it = map.emplace(target, std::vector<int16_t>(len, 0)).first;
    }
    return it->second;
}

// The maps are keyed by pointers to targets, so both metrics must have been built on the same
// target lists for their depths to meet.
void mergeDepths(TargetMetric::DepthMap& to, const TargetMetric::DepthMap& from) {
    for (const auto& [target, depths] : from) {
        std::vector<int16_t>& mine = to[target];
        mine.resize(depths.size(), 0);
        if (mine.size() != depths.size()) throw std::runtime_error("depth_ref.size() != size");
        // Added in 32 bits and then capped: 30000 + 5000 is stored as 32767.
        for (size_t i = 0; i < depths.size(); ++i)
            mine[i] = static_cast<int16_t>(std::min<int32_t>(int32_t(mine[i]) + depths[i], kMaxDepth));
    }
}

std::string formatDouble(double v) { return formatLine("%g", printableMetric(v)); }

}  // namespace

// Collects the intervals that share at least one base with [s, e), each first narrowed by pad at
// both ends, or widened when pad is negative. The list must be sorted and calls must come with
// rising s, because cursor only moves forward. With pad -250 the interval [1000, 1200) acts as
// [750, 1450), so a read at [1400, 1500) finds it. The results point into the list, which must
// stay in place while they are used.
void findOverlappingIntervals(int32_t s, int32_t e, const std::vector<IntervalEntry>& list, int32_t& cursor,
                              int32_t pad, std::vector<const IntervalEntry*>& out) {
    out.clear();
    const int64_t n = static_cast<int64_t>(list.size());
    int64_t i = cursor;
    // Once the cursor has run off the end, later calls for this list return nothing.
    if (i < 0 || i >= n) return;
    // 64-bit sums: a whole-contig end plus a padding does not wrap.
    while (int64_t(s) > int64_t(list[i].interval.end) - pad) {
        ++i;
        cursor = static_cast<int32_t>(i);
        if (i >= n) return;
    }
    for (int64_t j = i; j < n; ++j) {
        const int64_t start = int64_t(list[j].interval.start) + pad;
        const int64_t a = std::max<int64_t>(start, s);
        const int64_t z = std::min<int64_t>(int64_t(list[j].interval.end) - pad, e);
        // Intervals that merely touch give z == a and are left out, but the scan goes on until one
        // starts beyond e.
        if (z > a)
            out.push_back(&list[j]);
        else if (start > e)
            break;
    }
}

// Counts the reference positions of the read from its mate's start onwards. Only one read of a
// pair gets a non-zero result: the one that starts first or, at equal starts, the first of the
// pair. handleRead() can then shorten that read without also shortening its mate. A read matched
// over [100, 200) with its mate at 150 gives 50.
int32_t countMateOverlap(const Read& read) {
    const uint32_t flag = read.flag;
    if ((flag & BAM_FMUNMAP) || !(flag & BAM_FPAIRED)) return 0;
    // A mate on another contig shares no base with the read, whatever its
    // position says.
    if (read.mtid != read.tid) return 0;
    if (read.pos > read.mpos || (read.pos == read.mpos && !(flag & BAM_FREAD1))) return 0;
    const int64_t matePos = read.mpos;
    int64_t sum = 0;
    CigarCursor c;
    CigarCursor::init(read, c, Locus(read.pos), Locus(read.end), CIGAR_KIND_MATCH | CIGAR_KIND_INS | CIGAR_KIND_DEL);
    while (CigarCursor::next(read, c)) {
        if (int64_t(c.eloc) < matePos) continue;
        if (c.kind == CIGAR_KIND_MATCH)
            sum += int64_t(c.eloc) - std::max<int64_t>(c.sloc, matePos);
        else if (c.kind == CIGAR_KIND_DEL)
            sum += int64_t(c.eloc) - int64_t(c.sloc);
    }
    if (sum < 0) printMessageText("Error in counting overlapping bases!\n");
    return static_cast<int32_t>(sum);
}

// Finds the library size by bisection. Without duplicates, or without pairs, there is nothing to
// estimate from and the result is 0. For 1000 pairs of which 800 are unique the result is about
// 2154.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs) {
    const double n = double(pairs), c = double(uniquePairs);
    if (pairs - uniquePairs <= 0 || pairs <= 0) return 0;
    // The library size x gives c distinct among n drawn: c / x = 1 - e^(-n/x).
    auto f = [n, c](double x) { return c / x - 1.0 + std::exp(-n / x); };
    if (f(c) < 0) {
        char buf[1024];
        snprintf(buf, sizeof buf, "Invalid values for pairs and unique pairs: %ld, %ld", long(pairs),
                 long(uniquePairs));
        throw std::runtime_error(buf);
    }
    // Both bounds are multiples of c. f is positive at a size that is too small and negative at
    // one that is too large, so M grows tenfold until f changes sign between the two. The fewer
    // the duplicates, the larger M has to become.
    double m = 1.0, M = 100.0;
    while (f(M * c) >= 0) M *= 10.0;
    // Forty halvings shrink the first gap of 99 to about 1e-10 of c, well below one pair.
    for (int k = 0; k < 40; ++k) {
        const double r = (m + M) / 2.0;
        const double u = f(r * c);
        if (u == 0) break;
        if (u > 0) m = r;
        if (u < 0) M = r;
    }
    return static_cast<int64_t>(c * (m + M) / 2.0);
}

// Stores the pointers as they are, so the parameters, bait set and interval maps must outlive the
// metric. The histogram has one cell for each depth from 0 to the cap; a negative cap still leaves
// cell 0.
TargetMetric::TargetMetric(const Baitgauge::Param* params, const BaitSetInfo* baitSet, const IntervalEntryMap* targets,
                           int64_t targetCount, const IntervalEntryMap* baits, int64_t baitCount)
    : params(params),
      baitSet(baitSet),
      targets(targets),
      targetCount(targetCount),
      baits(baits),
      baitCount(baitCount),
      baseQualityCounts(kQualityCells, 0),
      coverageHistogram(size_t(std::max<int>(params->coverage_cap, 0)) + 1, 0) {}

// Takes a read through ever stricter stages: read totals, bait distances, duplicate and mapping
// quality checks, and finally the single bases over targets. Each stage counts before the next may
// return, so the order of the blocks decides what each counter includes. Reads of one contig must
// come in position order, because the two cursors never go back. The PCT_EXC_ fields hold plain
// base counts until finalize() divides them.
void TargetMetric::handleRead(const BAMRead& read, std::string_view, Locus) {
    const uint32_t mask = read.maskWord();
    if (mask & BAM_FSECONDARY) return;
    const bool supplementary = mask & BAM_FSUPPLEMENTARY;
    const bool duplicate = mask & BAM_FDUP;
    // A supplementary alignment is not one more read, so it is kept out of the read totals, but
    // its aligned bases are counted further down.
    if (!supplementary) {
        ++TOTAL_READS;
        if (!(mask & BAM_FQCFAIL)) {
            ++PF_READS;
            pfBases += read.len > 0 ? read.len : 0;
            if (!duplicate) ++PF_UNIQUE_READS;
        }
    }
    if (mask & (BAM_FQCFAIL | BAM_FUNMAP)) return;

    // The cursors index into one contig's lists: a read of another contig
    // looks its lists up and starts them over.
    if (read.tid != cursorTid_) {
        cursorTid_ = read.tid;
        targetCursor = baitCursor = 0;
        contigTargets_ = contigBaits_ = nullptr;
        // Without a contig name, or without intervals on the contig, the lists stay null and the
        // read counts as off bait and off target.
        if (const char* contig = read.contigName()) {
            auto t = targets->find(contig);
            if (t != targets->end()) contigTargets_ = &t->second;
            auto b = baits->find(contig);
            if (b != baits->end()) contigBaits_ = &b->second;
        }
    }
    const int32_t pos = read.pos, end = read.end;
    overlapTargets_.clear();
    nearBaits_.clear();
    if (contigTargets_) findOverlappingIntervals(pos, end, *contigTargets_, targetCursor, 0, overlapTargets_);
    // The negative pad widens each bait by near_distance on both sides, while targets are matched
    // exactly.
    if (contigBaits_) findOverlappingIntervals(pos, end, *contigBaits_, baitCursor, -params->near_distance, nearBaits_);

    // 0x4d covers paired, unmapped, mate unmapped and first of pair. Equality therefore asks for a
    // first read with both ends mapped, so a pair is counted once.
    if (!supplementary && (mask & 0x4d) == (BAM_FPAIRED | BAM_FREAD1) && !nearBaits_.empty()) {
        ++selectedPairs;
        if (!duplicate) ++selectedUniquePairs;
    }

    // Keeps only the matched pieces, each with its reference range and its offset in the read. The
    // bait and base loops below both work on this list.
    segments_.clear();
    int64_t aligned = 0;
    if (end > pos) {
        CigarCursor c;
        CigarCursor::init(read, c, Locus(pos), Locus(end), CIGAR_KIND_MATCH);
        while (CigarCursor::next(read, c)) {
            if (c.eloc <= c.sloc) continue;
            segments_.push_back(Segment{c.sloc, c.eloc, c.soff});
            aligned += c.eloc - c.sloc;
        }
    }
    // Duplicates are included here because this is the total that finalize() divides the excluded
    // bases by.
    PF_BASES_ALIGNED += aligned;
    if (duplicate)
        PCT_EXC_DUPE += double(aligned);
    else
        PF_UQ_BASES_ALIGNED += aligned;

    if (nearBaits_.empty()) {
        OFF_BAIT_BASES += aligned;
    } else {
        // Matched bases inside a bait are on bait and the rest of the read is near bait. A read
        // matched over [100, 200) with a bait at [150, 300) gives 50 and 50. The subtraction
        // relies on baits that do not overlap, since a shared base would be added once per bait.
        int64_t onBait = 0;
        for (const IntervalEntry* bait : nearBaits_) {
            const Interval& iv = bait->interval;
            // The widened search also returns baits that the read itself does not touch. Those
            // before it are skipped, and the first one starting at or after its end stops the
            // loop.
            if (int64_t(iv.end) <= pos) continue;
            if (int64_t(iv.start) >= end) break;
            for (const Segment& s : segments_) {
                const int64_t a = std::max<int64_t>(s.start, iv.start), z = std::min<int64_t>(s.end, iv.end);
                if (z > a) onBait += z - a;
            }
        }
        ON_BAIT_BASES += onBait;
        NEAR_BAIT_BASES += aligned - onBait;
    }
    // Placed after the bait counts, which thus include duplicates, and before everything that
    // feeds the target depths.
    if (duplicate) return;
    if (!supplementary) ++PF_UQ_READS_ALIGNED;
    if (read.mapq < params->min_map_qual) {
        PCT_EXC_MAPQ += double(aligned);
        return;
    }

    int64_t countEnd = end;
    if (params->clip_overlapping_reads) {
        const int32_t overlap = countMateOverlap(read);
        PCT_EXC_OVERLAP += overlap;
        // Mates at one position: the first of the pair has the overlap and
        // loses it here, as the mate that starts earlier does; kept, its
        // bases would count on target and as excluded at once.
        if (overlap > 0 && read.mpos >= pos) countEnd = int64_t(end) - overlap;
    }
    if (countEnd <= pos) return;

    // Each target's depth lists are looked up once for the read.
    depthLists_.clear();
    // Makes missing lists too, so a target can own a list of zeros if no base passes the checks
    // below. The raw pointers hold because no list is resized while the read is handled.
    for (const IntervalEntry* t : overlapTargets_)
        depthLists_.emplace_back(depthListOf(targetDepth, t).data(), depthListOf(unfilteredDepth, t).data());

    const uint8_t* qual = read.getQual();
    const bool noQualities = !qual || (read.len > 0 && qual[0] == kNoQualities);
    const bool pairedWithMate = (mask & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED;
    const int32_t minBaseQual = params->min_base_qual;
    for (const Segment& s : segments_) {
        const int64_t stop = std::min<int64_t>(s.end, countEnd);
        // The offset inside the piece is the same on the reference and in the read: for a piece
        // starting at 150 with queryStart 20, position 155 reads qual[25].
        for (int64_t p = s.start; p < stop; ++p) {
            // A read stored without qualities has no base above quality 2.
            const int q = noQualities ? 0 : qual[s.queryStart + (p - s.start)];
            if (q <= 2) {
                PCT_EXC_BASEQ += 1;
                continue;
            }
            if (overlapTargets_.empty()) {
                PCT_EXC_OFF_TARGET += 1;
                continue;
            }
            bool onTarget = false;
            // Targets may overlap, and then the base is counted in each one that holds it.
            for (size_t k = 0; k < overlapTargets_.size(); ++k) {
                const Interval& iv = overlapTargets_[k]->interval;
                if (!(uint32_t(p) >= iv.start && uint32_t(p) < iv.end)) continue;
                const size_t at = uint32_t(p) - iv.start;
                if (q < minBaseQual) {
                    PCT_EXC_BASEQ += 1;
                } else {
                    ++ON_TARGET_BASES;
                    if (pairedWithMate) ++onTargetFromPairBases;
                    addSaturating(depthLists_[k].first[at]);
                    onTarget = true;
                }
                // Outside the min_base_qual test on purpose of the second list: it and the quality
                // counts take every base above quality 2 that lies in a target, while targetDepth
                // takes just those reaching the minimum.
                addSaturating(depthLists_[k].second[at]);
                ++baseQualityCounts[q];
            }
            if (!onTarget) PCT_EXC_OFF_TARGET += 1;
        }
    }
}

// Must run before finalize() on either side: until then the PCT_EXC_ fields are base counts that
// can be added, afterwards they are fractions. The ratios and coverageHistogram are not merged,
// since finalize() derives them from the sums and depths.
void TargetMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const TargetMetric&>(other);
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    pfBases += o.pfBases;
    PF_UNIQUE_READS += o.PF_UNIQUE_READS;
    selectedPairs += o.selectedPairs;
    selectedUniquePairs += o.selectedUniquePairs;
    PF_UQ_READS_ALIGNED += o.PF_UQ_READS_ALIGNED;
    PF_UQ_BASES_ALIGNED += o.PF_UQ_BASES_ALIGNED;
    ON_BAIT_BASES += o.ON_BAIT_BASES;
    NEAR_BAIT_BASES += o.NEAR_BAIT_BASES;
    OFF_BAIT_BASES += o.OFF_BAIT_BASES;
    ON_TARGET_BASES += o.ON_TARGET_BASES;
    onTargetFromPairBases += o.onTargetFromPairBases;
    mergeDepths(targetDepth, o.targetDepth);
    mergeDepths(unfilteredDepth, o.unfilteredDepth);
    for (size_t i = 0; i < baseQualityCounts.size() && i < o.baseQualityCounts.size(); ++i)
        baseQualityCounts[i] += o.baseQualityCounts[i];
    PF_BASES_ALIGNED += o.PF_BASES_ALIGNED;
    PCT_EXC_DUPE += o.PCT_EXC_DUPE;
    PCT_EXC_MAPQ += o.PCT_EXC_MAPQ;
    PCT_EXC_BASEQ += o.PCT_EXC_BASEQ;
    PCT_EXC_OVERLAP += o.PCT_EXC_OVERLAP;
    PCT_EXC_OFF_TARGET += o.PCT_EXC_OFF_TARGET;
}

void TargetMetric::reset() {
    TOTAL_READS = PF_READS = pfBases = PF_UNIQUE_READS = selectedPairs = selectedUniquePairs = PF_UQ_READS_ALIGNED =
        PF_UQ_BASES_ALIGNED = ON_BAIT_BASES = NEAR_BAIT_BASES = OFF_BAIT_BASES = ON_TARGET_BASES =
            onTargetFromPairBases = PF_BASES_ALIGNED = 0;
    PCT_PF_READS = PCT_PF_UQ_READS = PCT_PF_UQ_READS_ALIGNED = PCT_SELECTED_BASES = PCT_OFF_BAIT = ON_BAIT_VS_SELECTED =
        MEAN_BAIT_COVERAGE = FOLD_ENRICHMENT = MEAN_TARGET_COVERAGE = ZERO_CVG_TARGETS_PCT = 0;
    PCT_EXC_DUPE = PCT_EXC_MAPQ = PCT_EXC_BASEQ = PCT_EXC_OVERLAP = PCT_EXC_OFF_TARGET = 0;
    FOLD_80_BASE_PENALTY = PCT_TARGET_BASES_1X = PCT_TARGET_BASES_2X = PCT_TARGET_BASES_10X = PCT_TARGET_BASES_20X =
        PCT_TARGET_BASES_30X = PCT_TARGET_BASES_40X = PCT_TARGET_BASES_50X = PCT_TARGET_BASES_100X = AT_DROPOUT =
            GC_DROPOUT = 0;
    targetDepth.clear();
    unfilteredDepth.clear();
    // Emptied and made again, so reads accounted after a reset have their
    // cells.
    baseQualityCounts.assign(kQualityCells, 0);
    std::fill(coverageHistogram.begin(), coverageHistogram.end(), 0);
    targetCursor = baitCursor = 0;
    // No contig is current any more, so the next mapped read looks its interval lists up again,
    // even on the contig used last.
    cursorTid_ = -1;
    contigTargets_ = contigBaits_ = nullptr;
}

// Turns the sums into ratios, and is meant to run once per accumulation: the PCT_EXC_ fields are
// divided in place and the dropouts are added to. Without reads every value keeps its initial
// zero.
void TargetMetric::finalize() {
    if (TOTAL_READS == 0) return;
    const double total = double(TOTAL_READS);
    PCT_PF_READS = double(PF_READS) / total;
    PCT_PF_UQ_READS = double(PF_UNIQUE_READS) / total;
    if (PF_UNIQUE_READS > 0) PCT_PF_UQ_READS_ALIGNED = double(PF_UQ_READS_ALIGNED) / double(PF_UNIQUE_READS);
    const int64_t selected = ON_BAIT_BASES + NEAR_BAIT_BASES, all = selected + OFF_BAIT_BASES;
    if (all > 0) {
        PCT_SELECTED_BASES = double(selected) / double(all);
        PCT_OFF_BAIT = double(OFF_BAIT_BASES) / double(all);
    }
    if (selected > 0) ON_BAIT_VS_SELECTED = double(ON_BAIT_BASES) / double(selected);
    if (baitSet->baitTerritory > 0) {
        MEAN_BAIT_COVERAGE = double(ON_BAIT_BASES) / double(baitSet->baitTerritory);
        if (baitSet->genomeSize > 0 && all > 0)
            FOLD_ENRICHMENT =
                (double(ON_BAIT_BASES) / double(all)) / (double(baitSet->baitTerritory) / double(baitSet->genomeSize));
    }
    // When the environment variable debugDump is set, prints each target that has depth, with a
    // 1-based start. Depths 1, 2 and 3 on [100, 103) of chr1 print as chr1:101-103:6:1, 2, 3.
    if (getenv("debugDump")) {
        for (const auto& [contig, list] : *targets)
            for (const IntervalEntry& t : list) {
                auto it = targetDepth.find(&t);
                if (it == targetDepth.end() || it->second.empty()) continue;
                int64_t sum = 0;
                for (int16_t d : it->second) sum += d;
                if (sum <= 0) continue;
                std::string line = contig + ":" + std::to_string(int64_t(t.interval.start) + 1) + "-" +
                                   std::to_string(t.interval.end) + ":" + std::to_string(sum) + ":";
                for (size_t i = 0; i < it->second.size(); ++i) {
                    if (i) line += ", ";
                    line += std::to_string(it->second[i]);
                }
                line += '\n';
                printMessageText(line);
            }
    }
    if (PF_BASES_ALIGNED > 0) {
        const double aligned = double(PF_BASES_ALIGNED);
        PCT_EXC_DUPE /= aligned;
        PCT_EXC_MAPQ /= aligned;
        PCT_EXC_BASEQ /= aligned;
        PCT_EXC_OVERLAP /= aligned;
        PCT_EXC_OFF_TARGET /= aligned;
    }
    computeTargetCoverage(*targets, targetCount, *baitSet, *params);
    computeGcDropout(*targets, baitSet->gc);
}

// Gathers every target's depths into two histograms: H keeps exact depths for the percentile
// below, and coverageHistogram lumps everything from the cap upwards into its last cell for the
// printed table. Depths come from targetDepth, so they leave out bases under the minimum quality.
void TargetMetric::computeTargetCoverage(const IntervalEntryMap& targetMap, int64_t count, const BaitSetInfo& info,
                                         const Baitgauge::Param& param) {
    std::vector<int64_t> H(1024, 0);
    const int cap = std::max<int>(param.coverage_cap, 0);
    coverageHistogram.assign(size_t(cap) + 1, 0);
    int64_t targetsSeen = 0, totalTargetBases = 0, zeroTargets = 0, coveredBases = 0, depthSum = 0;
    int64_t at[8] = {0};
    static const int kThresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};
    for (const auto& [contig, list] : targetMap)
        for (const IntervalEntry& t : list) {
            const int64_t length = int64_t(t.interval.end) - int64_t(t.interval.start);
            ++targetsSeen;
            totalTargetBases += length;
            auto it = targetDepth.find(&t);
            // Having a list is not enough, because handleRead() makes one for every target a read
            // overlaps, even if no base counts.
            const bool reached = it != targetDepth.end() &&
                                 std::any_of(it->second.begin(), it->second.end(), [](int16_t d) { return d > 0; });
            if (!reached) {
                ++zeroTargets;
                coverageHistogram[0] += length;
                // Its bases are target bases at depth 0 for the percentile too.
                if (length > 0) H[0] += length;
                continue;
            }
            coveredBases += int64_t(it->second.size());
            for (int16_t d : it->second) {
                depthSum += d;
                // Depths can exceed the 1024 cells H starts with, so it grows on demand.
                if (size_t(d) >= H.size()) H.resize(size_t(d) + 1, 0);
                ++H[d];
                ++coverageHistogram[std::min<int>(d, cap)];
                // Adds 1 to every threshold the depth reaches: a depth of 25 raises the counts for
                // 1, 2, 10 and 20.
                for (int k = 0; k < 8; ++k) at[k] += d >= kThresholds[k];
            }
        }
    // Divided by the whole target territory and not by coveredBases, so unreached targets lower
    // the mean.
    if (coveredBases > 0) MEAN_TARGET_COVERAGE = double(depthSum) / double(info.targetTerritory);
    int64_t sumH = 0;
    for (int64_t h : H) sumH += h;
    // Looks for the depth that 80 percent of the target bases reach, by summing H from below until
    // a fifth is covered. With 10 bases at depth 0, 15 at 20 and 75 at 40, the limit is 20 and the
    // sum passes it at depth 20. The mean of 33 then gives a penalty of 33 / 20 = 1.65.
    const int64_t limit = std::max<int64_t>(int64_t(std::floor(double(sumH) * 0.2)), 0);
    // If a fifth or more of the bases has depth 0, the percentile is 0 and the division is
    // skipped.
    if (H[0] < limit) {
        int64_t cumulative = H[0];
        size_t i = 1;
        for (; i < H.size(); ++i) {
            cumulative += H[i];
            if (cumulative >= limit) break;
        }
        FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / double(i);
    }
    if (count > 0) ZERO_CVG_TARGETS_PCT = double(zeroTargets) / double(targetsSeen);
    if (totalTargetBases != 0) {
        const double tb = double(totalTargetBases);
        // The indices follow kThresholds, so a change to that list must be repeated here.
        PCT_TARGET_BASES_1X = double(at[0]) / tb;
        PCT_TARGET_BASES_2X = double(at[1]) / tb;
        PCT_TARGET_BASES_10X = double(at[2]) / tb;
        PCT_TARGET_BASES_20X = double(at[3]) / tb;
        PCT_TARGET_BASES_30X = double(at[4]) / tb;
        PCT_TARGET_BASES_40X = double(at[5]) / tb;
        PCT_TARGET_BASES_50X = double(at[6]) / tb;
        PCT_TARGET_BASES_100X = double(at[7]) / tb;
    }
}

// Groups targets by GC percentage and compares each group's share of the depth with its share of
// the bases. The GC list of a contig runs parallel to its target list: entry i belongs to target
// i.
void TargetMetric::computeGcDropout(const IntervalEntryMap& targetMap,
                                    const std::map<std::string, std::vector<double>>& gc) {
    std::vector<int64_t> bases(101, 0), depth(101, 0);
    for (const auto& [contig, list] : targetMap) {
        auto g = gc.find(contig);
        if (g == gc.end()) continue;
        for (size_t i = 0; i < list.size() && i < g->second.size(); ++i) {
            const IntervalEntry& t = list[i];
            // Turns a fraction into a bin from 0 to 100: 0.416 goes to bin 42.
            const int bin = std::clamp(int(std::lround(g->second[i] * 100.0)), 0, 100);
            bases[bin] += std::max<int64_t>(int64_t(t.interval.end) - int64_t(t.interval.start), 0);
            auto it = targetDepth.find(&t);
            if (it == targetDepth.end()) continue;
            for (int16_t d : it->second) depth[bin] += d;
        }
    }
    double B = 0, D = 0;
    for (int j = 0; j <= 100; ++j) {
        B += double(bases[j]);
        D += double(depth[j]);
    }
    for (int j = 0; j <= 100; ++j) {
        // The difference is in percentage points, and only shortfalls are summed: a bin at 30 with
        // 10 percent of the bases but 6 percent of the depth adds 4 to AT_DROPOUT. Bin 50 adds to
        // both sums. Without any depth the quotient is 0 / 0, and the NaN test skips it.
        const double a = (double(depth[j]) / D - double(bases[j]) / B) * 100.0;
        if (std::isnan(a) || !(a < 0)) continue;
        if (j <= 50) AT_DROPOUT += -a;
        if (j >= 50) GC_DROPOUT += -a;
    }
}

void BaitgaugeMetric::finalize() {
    // Must come first, because selectionPenalty() reads the FOLD_80_BASE_PENALTY computed there.
    // The library size is likewise needed before the penalties.
    TargetMetric::finalize();
    if (baitSet->baitTerritory > 0)
        BAIT_DESIGN_EFFICIENCY = double(baitSet->targetTerritory) / double(baitSet->baitTerritory);
    if (pfBases > 0) {
        PCT_USABLE_BASES_ON_BAIT = double(ON_BAIT_BASES) / double(pfBases);
        PCT_USABLE_BASES_ON_TARGET = double(ON_TARGET_BASES) / double(pfBases);
    }
    HS_LIBRARY_SIZE = estimateLibrarySize(selectedPairs, selectedUniquePairs);
    HS_PENALTY_10X = selectionPenalty(HS_LIBRARY_SIZE, 10);
    HS_PENALTY_20X = selectionPenalty(HS_LIBRARY_SIZE, 20);
    HS_PENALTY_30X = selectionPenalty(HS_LIBRARY_SIZE, 30);
    HS_PENALTY_40X = selectionPenalty(HS_LIBRARY_SIZE, 40);
    HS_PENALTY_50X = selectionPenalty(HS_LIBRARY_SIZE, 50);
    HS_PENALTY_100X = selectionPenalty(HS_LIBRARY_SIZE, 100);
}

// Estimates how much sequencing per target base it takes to reach the given coverage. It searches
// for the factor x by which the sequenced pairs must grow so that the unique pairs grow by g. The
// result is 0 without a library size, and -1 when no usable factor is found.
double BaitgaugeMetric::selectionPenalty(int64_t librarySize, int32_t coverage) const {
    if (librarySize <= 0) return 0;
    const double L = double(librarySize);
    const double m =
        baitSet->targetTerritory > 0 ? double(onTargetFromPairBases) / double(baitSet->targetTerritory) : 0.0;
    const double f = PF_UQ_BASES_ALIGNED > 0 ? double(ON_TARGET_BASES) / double(PF_UQ_BASES_ALIGNED) : 0.0;
    const double F = FOLD_80_BASE_PENALTY;
    const double P = double(selectedPairs), U = double(selectedUniquePairs);
    double g, x;
    bool up;
    if (m > 0) {
        // The growth still needed in unique coverage, raised by F for uneven depth: 30 wanted at a
        // mean of 15 with F = 1.5 gives g = 3.
        g = double(coverage) / m * F;
        x = g;
        up = g >= 1;
    } else {
        // With no paired coverage on target the goal is 0, the search ends at x = 0, and the
        // function returns -1.
        g = 0;
        x = baitSet->targetTerritory <= 0 && PF_UQ_BASES_ALIGNED <= 0 ? 0 : 1;
        up = false;
    }
    double step = 1;
    bool converged = false;
    for (int k = 0; k < 10000; ++k) {
        // The unique pairs expected from P * x sequenced ones, relative to U. It levels off at L /
        // U, so a goal clearly above that never converges: with L / U = 3, g = 5 uses up all the
        // steps and gives -1.
        const double y = L * (1.0 - std::exp(-(P * x) / L)) / U;
        if (std::fabs(y - g) <= 0.001 * g) {
            converged = true;
            break;
        }
        if (y > g) {
            // The step is halved whenever the direction turns. With P = 1000, U = 800, L = 2154
            // and g = 2, y is 1.63 at x = 2 and 2.02 at x = 3, so x goes back by 0.5 to 2.5 and
            // then up by 0.25 to 2.75.
            if (up) {
                step /= 2;
                up = false;
            }
            x -= step;
        } else if (y < g) {
            if (!up) {
                step /= 2;
                up = true;
            }
            x += step;
        } else {
            x += up ? step : -step;
        }
    }
    if (!converged || x == -1) return -1;
    const double A = P * x;
    if (A > 0) {
        // z is the share of the P * x pairs that are unique; dividing by it and by f makes up for
        // duplicates and for bases off target.
        const double z = g * U / A;
        if (z > 0 && f > 0) return (1.0 / z) * F * (1.0 / f);
    }
    return -1;
}

// The column order is tied to lines() by position alone, so a column must be added or moved in
// both places. The first title ends in a tab because every value there is followed by one.
void BaitgaugeMetric::titles(std::vector<std::string>& out) const {
    out.assign(2, std::string());
    out[0] =
        "BAIT_SET\tGENOME_SIZE\tBAIT_TERRITORY\tTARGET_TERRITORY\tBAIT_DESIGN_EFFICIENCY\tTOTAL_READS\tPF_READS\t"
        "PF_UNIQUE_READS\tPCT_PF_READS\tPCT_PF_UQ_READS\tPF_UQ_READS_ALIGNED\tPCT_PF_UQ_READS_ALIGNED\t"
        "PF_BASES_ALIGNED\tPF_UQ_BASES_ALIGNED\tON_BAIT_BASES\tNEAR_BAIT_BASES\tOFF_BAIT_BASES\tON_TARGET_BASES\t"
        "PCT_SELECTED_BASES\tPCT_OFF_BAIT\tON_BAIT_VS_SELECTED\tMEAN_BAIT_COVERAGE\tMEAN_TARGET_COVERAGE\t"
        "PCT_USABLE_BASES_ON_BAIT\tPCT_USABLE_BASES_ON_TARGET\tFOLD_ENRICHMENT\tZERO_CVG_TARGETS_PCT\tPCT_EXC_DUPE\t"
        "PCT_EXC_MAPQ\tPCT_EXC_BASEQ\tPCT_EXC_OVERLAP\tPCT_EXC_OFF_TARGET\tFOLD_80_BASE_PENALTY\t"
        "PCT_TARGET_BASES_1X\tPCT_TARGET_BASES_2X\tPCT_TARGET_BASES_10X\tPCT_TARGET_BASES_20X\t"
        "PCT_TARGET_BASES_30X\tPCT_TARGET_BASES_40X\tPCT_TARGET_BASES_50X\tPCT_TARGET_BASES_100X\t"
        "HS_LIBRARY_SIZE\tHS_PENALTY_10X\tHS_PENALTY_20X\tHS_PENALTY_30X\tHS_PENALTY_40X\tHS_PENALTY_50X\t"
        "HS_PENALTY_100X\tAT_DROPOUT\tGC_DROPOUT\t";
    out[1] = "coverage\tcount\tbaseq_count";
}

void BaitgaugeMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(2, {});
    std::string line = baitSet->name + "\t";
    auto integer = [&line](int64_t v) { line += std::to_string(v) + "\t"; };
    auto real = [&line](double v) { line += formatDouble(v) + "\t"; };
    integer(baitSet->genomeSize);
    integer(baitSet->baitTerritory);
    integer(baitSet->targetTerritory);
    real(BAIT_DESIGN_EFFICIENCY);
    integer(TOTAL_READS);
    integer(PF_READS);
    integer(PF_UNIQUE_READS);
    real(PCT_PF_READS);
    real(PCT_PF_UQ_READS);
    integer(PF_UQ_READS_ALIGNED);
    real(PCT_PF_UQ_READS_ALIGNED);
    integer(PF_BASES_ALIGNED);
    integer(PF_UQ_BASES_ALIGNED);
    integer(ON_BAIT_BASES);
    integer(NEAR_BAIT_BASES);
    integer(OFF_BAIT_BASES);
    integer(ON_TARGET_BASES);
    for (double v : {PCT_SELECTED_BASES,
                     PCT_OFF_BAIT,
                     ON_BAIT_VS_SELECTED,
                     MEAN_BAIT_COVERAGE,
                     MEAN_TARGET_COVERAGE,
                     PCT_USABLE_BASES_ON_BAIT,
                     PCT_USABLE_BASES_ON_TARGET,
                     FOLD_ENRICHMENT,
                     ZERO_CVG_TARGETS_PCT,
                     PCT_EXC_DUPE,
                     PCT_EXC_MAPQ,
                     PCT_EXC_BASEQ,
                     PCT_EXC_OVERLAP,
                     PCT_EXC_OFF_TARGET,
                     FOLD_80_BASE_PENALTY,
                     PCT_TARGET_BASES_1X,
                     PCT_TARGET_BASES_2X,
                     PCT_TARGET_BASES_10X,
                     PCT_TARGET_BASES_20X,
                     PCT_TARGET_BASES_30X,
                     PCT_TARGET_BASES_40X,
                     PCT_TARGET_BASES_50X,
                     PCT_TARGET_BASES_100X})
        real(v);
    integer(HS_LIBRARY_SIZE);
    for (double v : {HS_PENALTY_10X, HS_PENALTY_20X, HS_PENALTY_30X, HS_PENALTY_40X, HS_PENALTY_50X, HS_PENALTY_100X,
                     AT_DROPOUT, GC_DROPOUT})
        real(v);
    out[0].push_back(std::move(line));
    // One row for each depth from 0 to the cap: a cap of 200 gives 201 rows, the last holding all
    // depths of 200 or more. The third column uses the same index as a base quality, so row 30
    // shows the bases at depth 30 beside the bases of quality 30, two unrelated counts.
    const size_t rows = std::min(coverageHistogram.size(), size_t(std::max<int>(params->coverage_cap, 0)) + 1);
    for (size_t i = 0; i < rows; ++i)
        out[1].push_back(std::to_string(i) + "\t" + std::to_string(coverageHistogram[i]) + "\t" +
                         std::to_string(i < baseQualityCounts.size() ? baseQualityCounts[i] : 0));
}
