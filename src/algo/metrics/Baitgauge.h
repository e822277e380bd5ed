#pragma once
// "Baitgauge": how a capture experiment covered its targets and baits.
//
//     olvex -i in.bam -r ref.fa --algo Baitgauge --targets_list t.interval_list
//         --baits_list b.interval_list [--coverage_cap 200] metrics.txt
//
// Every mapped read that is not secondary and passes the vendor check has
// its aligned bases split into bases on a bait, near one (within
// near_distance of it) and off bait; the aligned bases that survive the
// duplicate, mapping-quality, mate-overlap and base-quality filters and lie
// inside a target add to that target's per-base depth. At close the
// accumulator derives the hybrid-selection summary (one line of 50 columns)
// and a histogram of target depth and on-target base quality.
//
// Ownership: the factory owns the settings, both interval lists and the bait
// set description; every accumulator of the run points at them, and at the
// same interval entries, which it keys its depth lists by.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/IntervalList.h"

class Baitgauge : public ReadMetricsAlgo {
public:
    struct Param {
        int32_t near_distance = 250;         // near a bait: overlapping it widened by this many bases each side
        int32_t min_map_qual = 20;           // lower mapping qualities add no coverage
        int32_t min_base_qual = 20;          // lower base qualities add no high-quality coverage
        bool clip_overlapping_reads = true;  // the part of a read its mate also covers adds no coverage
        int16_t coverage_cap = 200;          // the histogram's last row (0..32767)
    };

    // Parses the segment, loads and checks both lists, computes the bait set
    // description with every target's GC fraction, and makes the factory.
    Baitgauge(AlgoContext* ctx, int argc, char** argv);
};

// What the run knows of its interval sets; built once, then only read.
struct BaitSetInfo {
    std::string name;  // the bait list's file name without its last extension
    int64_t baitTerritory = 0;
    int64_t targetTerritory = 0;
    int64_t genomeSize = 0;  // the contigs of the bait list's header
    // Contig -> GC fraction of each of its targets, in the target map's order.
    std::map<std::string, std::vector<double>> gc;
};

using IntervalEntryMap = std::map<std::string, std::vector<IntervalEntry>>;

// The intervals of a contig's sorted `list` that overlap [s, e) once widened
// by -pad bases on each side (pad 0: sharing a base; pad -near_distance: the
// near ones) into `out`. `cursor` only moves past intervals that no read
// starting at s or later can reach, so reads in coordinate order cost the
// intervals they meet plus the ones passed once.
void findOverlappingIntervals(int32_t s, int32_t e, const std::vector<IntervalEntry>& list, int32_t& cursor,
                              int32_t pad, std::vector<const IntervalEntry*>& out);
// Reference bases of a paired read at or after its mate's start (the part
// both reads of the pair cover), 0 when the mate is unmapped, on another
// contig, or begins before the read (or with it, for the second read).
int32_t countMateOverlap(const Read& read);
// The number of distinct pairs in a library from `pairs` read pairs of which
// `uniquePairs` are no duplicates; 0 when there are no duplicates.
// std::runtime_error when the counts admit no library size.
int64_t estimateLibrarySize(int64_t pairs, int64_t uniquePairs);

// The accounting shared by the target-based metrics: read and base counts,
// per-target depths, and the coverage statistics derived from them.
class TargetMetric : public ReadMetrics {
public:
    TargetMetric(const Baitgauge::Param* params, const BaitSetInfo* baitSet, const IntervalEntryMap* targets,
                 int64_t targetCount, const IntervalEntryMap* baits, int64_t baitCount);

    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    // Clears every count and depth; the base-quality counts stay as many.
    void reset() override;
    // The fractions, the coverage statistics and the GC dropout (nothing
    // without reads).
    void finalize() override;
    int64_t readCount() const override { return TOTAL_READS; }

    void computeTargetCoverage(const IntervalEntryMap& targets, int64_t targetCount, const BaitSetInfo& baitSet,
                               const Baitgauge::Param& params);
    void computeGcDropout(const IntervalEntryMap& targets, const std::map<std::string, std::vector<double>>& gc);

    using DepthMap = std::map<const IntervalEntry*, std::vector<int16_t>>;

    const Baitgauge::Param* params;
    const BaitSetInfo* baitSet;
    const IntervalEntryMap* targets;
    int64_t targetCount;
    const IntervalEntryMap* baits;
    int64_t baitCount;

    int64_t TOTAL_READS = 0, PF_READS = 0, pfBases = 0, PF_UNIQUE_READS = 0, selectedPairs = 0, selectedUniquePairs = 0,
            PF_UQ_READS_ALIGNED = 0, PF_UQ_BASES_ALIGNED = 0, ON_BAIT_BASES = 0, NEAR_BAIT_BASES = 0,
            OFF_BAIT_BASES = 0, ON_TARGET_BASES = 0, onTargetFromPairBases = 0;

    DepthMap targetDepth;      // high-quality depth per target base
    DepthMap unfilteredDepth;  // depth of every counted base of quality 3 or more
    // Indexed by base quality: every quality has a cell, whatever the cap;
    // the histogram prints rows 0..coverage_cap of it.
    std::vector<int64_t> baseQualityCounts;
    std::vector<int64_t> coverageHistogram;  // coverage_cap + 1 rows, filled by finalize

    double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0, PCT_SELECTED_BASES = 0, PCT_OFF_BAIT = 0,
           ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0, FOLD_ENRICHMENT = 0, MEAN_TARGET_COVERAGE = 0,
           ZERO_CVG_TARGETS_PCT = 0;
    int64_t PF_BASES_ALIGNED = 0;
    // Aligned bases excluded; turned into fractions of PF_BASES_ALIGNED.
    double PCT_EXC_DUPE = 0, PCT_EXC_MAPQ = 0, PCT_EXC_BASEQ = 0, PCT_EXC_OVERLAP = 0, PCT_EXC_OFF_TARGET = 0;
    double FOLD_80_BASE_PENALTY = 0, PCT_TARGET_BASES_1X = 0, PCT_TARGET_BASES_2X = 0, PCT_TARGET_BASES_10X = 0,
           PCT_TARGET_BASES_20X = 0, PCT_TARGET_BASES_30X = 0, PCT_TARGET_BASES_40X = 0, PCT_TARGET_BASES_50X = 0,
           PCT_TARGET_BASES_100X = 0, AT_DROPOUT = 0, GC_DROPOUT = 0;

    int32_t targetCursor = 0, baitCursor = 0;

private:
    struct Segment {
        uint32_t start, end;  // reference span
        int32_t queryStart;
    };
    std::vector<Segment> segments_;  // the current read's match segments
    std::vector<const IntervalEntry*> overlapTargets_, nearBaits_;
    // Depth lists of the current read's targets, found once per read.
    std::vector<std::pair<int16_t*, int16_t*>> depthLists_;
    int32_t cursorTid_ = -1;                                     // the contig the cursors index into
    const std::vector<IntervalEntry>* contigTargets_ = nullptr;  // its lists; null when it has none
    const std::vector<IntervalEntry>* contigBaits_ = nullptr;
};

class BaitgaugeMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;

    // The target statistics, then the design efficiency, usable fractions,
    // library size and selection penalties.
    void finalize() override;
    int tableCount() const override { return 2; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;

    // The fold of extra sequencing (of this library, at these selection
    // rates) that brings 80 % of the target bases to `coverage`: 0 without a
    // library size, -1 when no such fold is found.
    double selectionPenalty(int64_t librarySize, int32_t coverage) const;

    double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
    int64_t HS_LIBRARY_SIZE = 0;
    double HS_PENALTY_10X = 0, HS_PENALTY_20X = 0, HS_PENALTY_30X = 0, HS_PENALTY_40X = 0, HS_PENALTY_50X = 0,
           HS_PENALTY_100X = 0;
};

class BaitgaugeMetricBuilder : public ReadMetricsFactory {
public:
    BaitgaugeMetricBuilder(std::unique_ptr<Baitgauge::Param> params, std::unique_ptr<IntervalList> targetList,
                           std::unique_ptr<IntervalList> baitList, std::unique_ptr<BaitSetInfo> baitSet);
    std::unique_ptr<ReadMetrics> create() const override;

    std::unique_ptr<Baitgauge::Param> params;
    std::unique_ptr<IntervalList> targetList;
    std::unique_ptr<IntervalList> baitList;
    std::unique_ptr<BaitSetInfo> baitSet;

private:
    // Built once here, before any engine runs.
    const IntervalEntryMap* targets_;
    const IntervalEntryMap* baits_;
};
