#pragma once
// "Phredcount": reads and bases of the input, and how many bases reach
// quality 20 and 30, overall and for reads passing the vendor check, with
// the Q20-equivalent yield (the sum of all base qualities divided by 20).
//
//     olvex -i in.bam -r ref.fa --algo Phredcount [--include_secondary true]
//         [--include_supplementary true] metrics.txt
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

class PhredcountMetricsBuilder : public ReadMetricsFactory {
public:
    PhredcountMetricsBuilder(bool includeSecondary, bool includeSupplementary)
        : includeSecondary(includeSecondary), includeSupplementary(includeSupplementary) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool includeSecondary;
    bool includeSupplementary;
};

class PhredcountMetrics : public ReadMetrics {
public:
    explicit PhredcountMetrics(const PhredcountMetricsBuilder& settings) : settings_(settings) {}

    // Every read but the secondary and supplementary alignments the settings
    // leave out. A read stored without qualities adds its bases but no
    // quality.
    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // READ_LENGTH = TOTAL_BASES / TOTAL_READS and the yields = quality sums /
    // 20, in integer division.
    void finalize() override;
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    // The eleven counters, each followed by a tab.
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return totalReads_; }

private:
    const PhredcountMetricsBuilder& settings_;
    int64_t totalReads_ = 0, pfReads_ = 0, readLength_ = 0, totalBases_ = 0, pfBases_ = 0, q20Bases_ = 0,
            pfQ20Bases_ = 0, q30Bases_ = 0, pfQ30Bases_ = 0, q20EquivalentYield_ = 0, pfQ20EquivalentYield_ = 0;
};

class Phredcount : public ReadMetricsAlgo {
public:
    // Parses the segment: the two inclusions ("true" or "false"), one output.
    Phredcount(AlgoContext* ctx, int argc, char** argv);

    bool include_secondary = false;
    bool include_supplementary = false;
};
