#pragma once
// "Phredhist": how many bases carry each base quality.
//
//     olvex -i in.bam -r ref.fa --algo Phredhist metrics.txt
//
// The file holds the table "QUALITY\tCOUNT_OF_Q\t" of the quality
// accumulator, then the empty table of the original-quality accumulator.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

class PhredhistMetricBuilder : public ReadMetricsFactory {
public:
    PhredhistMetricBuilder(bool alignedReadsOnly, bool pfReadsOnly, bool includeNoCalls, bool originalQualities)
        : alignedReadsOnly(alignedReadsOnly),
          pfReadsOnly(pfReadsOnly),
          includeNoCalls(includeNoCalls),
          originalQualities(originalQualities) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool alignedReadsOnly;
    bool pfReadsOnly;
    bool includeNoCalls;     // also count bases called 'N', 'n' or '.'
    bool originalQualities;  // counts nothing and prints an empty table
};

// Bases per quality value 0 to 127.
class PhredhistMetric : public ReadMetrics {
public:
    explicit PhredhistMetric(const PhredhistMetricBuilder& settings) : settings_(settings) {}

    // Skips secondary and supplementary alignments, reads failing the vendor
    // check or unmapped as the settings say; qualities of 128 and above (a
    // read stored without qualities has 255) are not counted.
    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    // "%lu\t%ld\t" per quality value that occurs, in increasing order.
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return readCount_; }

private:
    const PhredhistMetricBuilder& settings_;
    std::array<int64_t, 128> histogram_{};
    int64_t readCount_ = 0;
};

class Phredhist : public ReadMetricsAlgo {
public:
    // Parses the segment (no options; one output). In help mode only prints
    // the usage.
    Phredhist(AlgoContext* ctx, int argc, char** argv);
};
