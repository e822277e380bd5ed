#pragma once
// "Stepphred": the mean base quality at every sequencing cycle, the cycles of
// second-of-pair reads numbered after those of the other reads.
//
//     olvex -i in.bam -r ref.fa --algo Stepphred metrics.txt
//
// The file holds the table "CYCLE\tMEAN_QUALITY\t" of the quality
// accumulator, then the empty table of the original-quality accumulator.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

class StepphredMetricBuilder : public ReadMetricsFactory {
public:
    StepphredMetricBuilder(bool alignedReadsOnly, bool pfReadsOnly, bool originalQualities)
        : alignedReadsOnly(alignedReadsOnly), pfReadsOnly(pfReadsOnly), originalQualities(originalQualities) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool alignedReadsOnly;
    bool pfReadsOnly;
    bool originalQualities;  // counts reads only and prints an empty table
};

// Quality sums and base counts per cycle, apart for second reads (paired and
// 0x80) and all others. Cycles run from the first sequenced base: a
// reverse-strand read's stored bases are counted from the last.
class StepphredMetric : public ReadMetrics {
public:
    explicit StepphredMetric(const StepphredMetricBuilder& settings) : settings_(settings) {}

    // Skips secondary and supplementary alignments, reads failing the vendor
    // check or unmapped as the settings say. A read stored without qualities
    // counts as a read and adds no base.
    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    // "%d\t%lf\t" per cycle of the other reads, then, when second reads had
    // bases, per cycle of second reads numbered after the longest read; a
    // cycle without bases prints "nan".
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return readCount_; }

private:
    void grow(size_t n);

    const StepphredMetricBuilder& settings_;
    std::vector<double> firstSums_, secondSums_;
    std::vector<int64_t> firstCounts_, secondCounts_;
    int64_t readCount_ = 0;
};

class Stepphred : public ReadMetricsAlgo {
public:
    // Parses the segment (no options; one output). In help mode only prints
    // the usage.
    Stepphred(AlgoContext* ctx, int argc, char** argv);
};
