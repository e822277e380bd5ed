#pragma once
// "Spanhist": the insert sizes of read pairs by pair orientation.
//
//     olvex -i in.bam -r ref.fa --algo Spanhist metrics.txt
//
// Every pair is counted once, through its second read (paired, both ends
// mapped, primary, not a duplicate, insert size not 0), at the absolute
// insert size, under FR, TANDEM or RF. An orientation holding more than 5 %
// of the pairs gets a row of statistics (median, median absolute deviation,
// widths around the median, then mean and standard deviation over the sizes
// left after those above median + 10 deviations are cut) and a column of the
// histogram table.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

enum PairOrientation { PAIR_FR = 0, PAIR_TANDEM = 1, PAIR_RF = 2 };

struct PairSpanStats {
    int64_t readPairs = 0;
    int32_t maxInsertSize = 0;
    int32_t minInsertSize = 0;
    double medianInsertSize = 0;
    double medianAbsoluteDeviation = 0;
    double meanInsertSize = 0;
    double standardDeviation = 0;
    // WIDTH_OF_10_PERCENT .. WIDTH_OF_90_PERCENT, then WIDTH_OF_99_PERCENT.
    std::array<int64_t, 10> widths{};
};

class SpanhistMetricBuilder : public ReadMetricsFactory {
public:
    std::unique_ptr<ReadMetrics> create() const override;
};

class SpanhistMetric : public ReadMetrics {
public:
    using Histogram = std::map<int64_t, int64_t>;  // absolute insert size -> pairs

    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Counts per orientation and in total; the statistics of each
    // orientation above the threshold (its histogram is trimmed).
    void finalize() override;
    int tableCount() const override { return 2; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return total; }
    // Fills `stats` from `hist` (the pairs of `orientation`), then removes
    // the sizes above median + deviations x median absolute deviation.
    void computeStats(PairOrientation orientation, Histogram& hist, PairSpanStats& stats) const;
    // Pairs above this many are needed for an orientation to be reported.
    int64_t threshold() const { return static_cast<int64_t>(static_cast<double>(total) * minimumFraction); }

    std::array<Histogram, 3> histograms;
    std::array<int64_t, 3> counts{};
    int64_t total = 0;
    std::array<PairSpanStats, 3> stats;
    double deviations = 10.0;
    double minimumFraction = 0.05;
};

class Spanhist : public ReadMetricsAlgo {
public:
    // Parses the segment (no options; one output). In help mode only prints
    // the usage.
    Spanhist(AlgoContext* ctx, int argc, char** argv);
};
