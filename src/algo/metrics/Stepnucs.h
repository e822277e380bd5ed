#pragma once
// "Stepnucs": the percentage of A, C, G, T and other bases at every
// sequencing cycle, apart for the second reads of pairs, whose cycles are
// numbered after the others'.
//
//     olvex -i in.bam -r ref.fa --algo Stepnucs [--aligned_reads_only true]
//         [--pf_reads_only true] metrics.txt
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"

class StepnucsMetricsBuilder : public ReadMetricsFactory {
public:
    StepnucsMetricsBuilder(bool alignedReadsOnly, bool pfReadsOnly)
        : alignedReadsOnly(alignedReadsOnly), pfReadsOnly(pfReadsOnly) {}
    std::unique_ptr<ReadMetrics> create() const override;

    bool alignedReadsOnly;
    bool pfReadsOnly;
};

// Bases by cycle of end-1 reads (all but second-of-pair reads) and of end-2
// reads. A reverse-strand read's bases are counted from the last stored one,
// as stored, without complementing.
class StepnucsMetrics : public ReadMetrics {
public:
    explicit StepnucsMetrics(const StepnucsMetricsBuilder& settings) : settings_(settings) {}

    void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    void finalize() override {}
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    // "%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf\t" per cycle of end 1 up to the longest
    // read, then, when end-2 reads were seen, per cycle of end 2; a cycle that
    // no read of its end reached prints "nan".
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64_t readCount() const override { return readCount_; }

private:
    struct End {
        std::array<std::vector<double>, 5> bases;  // A, C, G, T, other; at cycle - 1
        std::vector<int64_t> reads;                // reads reaching the cycle
    };
    void grow(size_t n);
    static void printEnd(const End& end, int readEnd, size_t firstCycle, std::vector<std::string>& out);

    const StepnucsMetricsBuilder& settings_;
    End ends_[2];
    int64_t readCount_ = 0;
};

class Stepnucs : public ReadMetricsAlgo {
public:
    // Parses the segment: the two filters ("true" or "false"), one output.
    Stepnucs(AlgoContext* ctx, int argc, char** argv);

    bool aligned_reads_only = false;
    bool pf_reads_only = false;
};
