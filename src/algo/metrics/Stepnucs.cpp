/*
 * Counts bases per sequencing cycle in two sets of lists, one for second-of-pair reads and one for
 * the rest, and prints them as percentages. handleRead() and merge() both call grow() before
 * writing, which keeps every list of both sets at one common length, that of the longest read
 * seen. There is nothing to finalize: printEnd() does the division when lines() runs.
 */
#include "algo/metrics/Stepnucs.h"

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "readdata/read/Read.h"

namespace {

// Index of a base letter in the count lists: A, C, G, T, anything else.
struct BaseIndex {
    uint8_t of[256];
    // Everything starts as 4, so N and any other symbol fall in the last list.
    constexpr BaseIndex() : of() {
        for (int c = 0; c < 256; ++c) of[c] = 4;
        of['A'] = of['a'] = 0;
        of['C'] = of['c'] = 1;
        of['G'] = of['g'] = 2;
        of['T'] = of['t'] = 3;
    }
};
constexpr BaseIndex kBaseIndex;

}  // namespace

// The metric keeps a reference to this builder, which must therefore outlive it.
std::unique_ptr<ReadMetrics> StepnucsMetricsBuilder::create() const { return std::make_unique<StepnucsMetrics>(*this); }

void StepnucsMetrics::grow(size_t n) {
    // One list's size stands for all of them, so they must be resized and cleared together.
    if (n <= ends_[0].reads.size()) return;
    for (End& end : ends_) {
        for (std::vector<double>& b : end.bases) b.resize(n, 0.0);
        end.reads.resize(n, 0);
    }
}

void StepnucsMetrics::handleRead(const BAMRead& read, std::string_view, Locus) {
    const uint16_t flag = read.flag;
    if (settings_.pfReadsOnly && (flag & BAM_FQCFAIL)) return;
    if (settings_.alignedReadsOnly && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    ++readCount_;
    const size_t n = read.len > 0 ? static_cast<size_t>(read.len) : 0;
    grow(n);
    if (n == 0) return;
    // Needs both flags: a read marked as second but not as paired counts with end 1.
    End& end = ends_[(flag & (BAM_FPAIRED | BAM_FREAD2)) == (BAM_FPAIRED | BAM_FREAD2) ? 1 : 0];
    const char* seq = read.getSeq();
    const bool reverse = flag & BAM_FREVERSE;
    for (size_t i = 0; i < n; ++i) {
        // Cycle 0 of a reverse read is its last stored base: with n = 4, i = 0 goes to cycle 3.
        const size_t cycle = reverse ? n - 1 - i : i;
        end.bases[kBaseIndex.of[static_cast<unsigned char>(seq[i])]][cycle] += 1;
        ++end.reads[cycle];
    }
}

void StepnucsMetrics::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const StepnucsMetrics&>(other);
    readCount_ += o.readCount_;
    // Afterwards these lists are at least as long as the other's, so the loops below stay in
    // range.
    grow(o.ends_[0].reads.size());
    for (int e = 0; e < 2; ++e) {
        const End& from = o.ends_[e];
        End& to = ends_[e];
        for (size_t b = 0; b < to.bases.size(); ++b)
            for (size_t i = 0; i < from.bases[b].size(); ++i) to.bases[b][i] += from.bases[b][i];
        for (size_t i = 0; i < from.reads.size(); ++i) to.reads[i] += from.reads[i];
    }
}

void StepnucsMetrics::reset() {
    for (End& end : ends_) {
        for (std::vector<double>& b : end.bases) b.clear();
        end.reads.clear();
    }
    readCount_ = 0;
}

void StepnucsMetrics::titles(std::vector<std::string>& out) const {
    out.assign(1, "READ_END\tCYCLE\tPCT_A\tPCT_C\tPCT_G\tPCT_T\tPCT_N");
}

void StepnucsMetrics::printEnd(const End& end, int readEnd, size_t firstCycle, std::vector<std::string>& out) {
    for (size_t k = 0; k < end.reads.size(); ++k) {
        const double reads = static_cast<double>(end.reads[k]);
        double pct[5];
        // With 4 reads at a cycle, 1 A, 2 C and 1 G print as 25, 50, 25, 0 and 0.
        for (int b = 0; b < 5; ++b) pct[b] = printableMetric(100 * end.bases[b][k] / reads);
        out.push_back(formatLine("%d\t%d\t%lf\t%lf\t%lf\t%lf\t%lf\t", readEnd, static_cast<int>(firstCycle + k), pct[0],
                                 pct[1], pct[2], pct[3], pct[4]));
    }
}

void StepnucsMetrics::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {});
    const size_t length = ends_[0].reads.size();
    printEnd(ends_[0], 1, 1, out[0]);
    bool anySecond = false;
    for (int64_t c : ends_[1].reads) anySecond |= c > 0;
    // Both ends share one length: if the longest read has 150 bases, end 2 starts at cycle 151.
    if (anySecond) printEnd(ends_[1], 2, length + 1, out[0]);
}

Stepnucs::Stepnucs(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    AlgoOptions options;
    booleanOption(options, *this, "aligned_reads_only", aligned_reads_only,
                  "Calculate the base distribution over aligned reads only\n(default: false)");
    booleanOption(options, *this, "pf_reads_only", pf_reads_only,
                  "Calculate the base distribution over PF reads only\n(default: false)");
    // The synopsis shows the output alone.
    if (!parseSegment(options, argc, argv, "", metricsUsage(false))) return;
    // The builder copies the two filters, so they must be parsed first.
    addFactory(std::make_unique<StepnucsMetricsBuilder>(aligned_reads_only, pf_reads_only));
}

namespace {
TemplateAlgoBuilder<Stepnucs> stepnucsBuilder("Stepnucs", "Metrics");
}  // namespace
