#pragma once
// The alignment summary of one read category: read counts, pass-filter and
// alignment rates, mismatch, error and indel rates, high-quality base counts,
// pairing, strand balance, chimeras, adapter reads and bad cycles. Mapsummary
// keeps one per category (MultiCategroyReadMetric.h).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

// The settings every accumulator of one factory shares, read through a
// reference to the factory.
class AlignmentSummaryMetricBuilder : public ReadMetricsFactory {
public:
    static constexpr int kMaxInsertSize = 100000;

    AlignmentSummaryMetricBuilder(std::vector<std::string> adapterKmers, bool referencePresent)
        : adapterKmers(std::move(adapterKmers)), referencePresent(referencePresent) {}
    std::unique_ptr<ReadMetrics> create() const override;

    std::vector<std::string> adapterKmers;  // each exactly 16 bases
    bool referencePresent;
    int maxInsertSize = kMaxInsertSize;
};

// The 16-base windows of `adapters` with fewer than two 'N's and their
// reverse complements (anything but A, C, G, T becomes N), each once, in
// text order. Adapters shorter than 16 bases give none.
std::vector<std::string> adapterKmersOf(const std::vector<std::string>& adapters);

class AlignmentSummaryMetric : public ReadMetrics {
public:
    explicit AlignmentSummaryMetric(const AlignmentSummaryMetricBuilder& settings) : settings_(settings) {}

    // Secondary and supplementary alignments are ignored; reads failing the
    // vendor check and unmapped reads add their no-calls to the bad cycles
    // only (unmapped pass-filter reads are also tested for adapters); mapped
    // pass-filter reads are compared base by base with the reference.
    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    // Adds the counters and the per-cycle and per-read tallies, not the
    // derived values. Allocates only when `other` holds longer tallies.
    void merge(const ReadMetrics& other) override;
    // Zeroes everything, keeping the tallies' storage.
    void reset() override;
    void finalize() override;
    int tableCount() const override { return 1; }
    // The 21 column names, each followed by a tab.
    void titles(std::vector<std::string>& out) const override;
    // The 21 values, each followed by a tab.
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return totalReads_; }

private:
    void countNoCalls(const BAMRead& read);
    void addBadBase(int cycle);
    void alignedBases(const BAMRead& read, std::string_view ref, Locus refStart, bool highQuality);
    bool isAdapter(const char* seq) const;
    bool isChimera(const BAMRead& read) const;

    const AlignmentSummaryMetricBuilder& settings_;

    int64_t totalReads_ = 0, pfReads_ = 0, pfNoiseReads_ = 0, pfReadsAligned_ = 0, pfAlignedBases_ = 0,
            pfHqAlignedReads_ = 0, pfHqAlignedBases_ = 0, pfHqAlignedQ20Bases_ = 0, readsAlignedInPairs_ = 0,
            totalBases_ = 0, adapterReads_ = 0, forwardAlignedReads_ = 0, chimeraCandidates_ = 0, chimeras_ = 0,
            mismatches_ = 0, comparedBases_ = 0, hqComparedBases_ = 0, indels_ = 0;
    // Bad bases at cycle c (1-based) at index c - 1; reads with k high-quality
    // mismatches at index k. Both only grow, so a warm accumulator adds
    // without allocating.
    std::vector<int64_t> badBasesByCycle_;
    std::vector<int64_t> hqMismatchReads_;

    double pctPfReads_ = 0, pctPfReadsAligned_ = 0, pfHqMedianMismatches_ = 0, pfMismatchRate_ = 0, pfHqErrorRate_ = 0,
           pfIndelRate_ = 0, meanReadLength_ = 0, pctReadsAlignedInPairs_ = 0, strandBalance_ = 0, pctChimeras_ = 0,
           pctAdapter_ = 0;
    int64_t badCycles_ = 0;
};
