/*
 * Tallies base qualities into a 128-slot histogram and prints the slots that are not zero. Reads
 * reach an accumulator through handleRead, shard totals are added slot by slot in merge, and lines
 * turns the sums into text. Each accumulator refers to its builder's settings and does not copy
 * them, so the builder must outlive it.
 */
#include "algo/metrics/Phredhist.h"

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "readdata/read/Read.h"

namespace {

bool isNoCall(char base) { return base == 'N' || base == 'n' || base == '.'; }

}  // namespace

std::unique_ptr<ReadMetrics> PhredhistMetricBuilder::create() const { return std::make_unique<PhredhistMetric>(*this); }

void PhredhistMetric::handleRead(const BAMRead& read, std::string_view, Locus) {
    const uint16_t flag = read.flag;
    if (settings_.pfReadsOnly && (flag & BAM_FQCFAIL)) return;
    if (settings_.alignedReadsOnly && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    if (settings_.originalQualities) return;
    // Counted before the length and quality checks, so a read with no bases or no qualities raises
    // readCount_ but no slot.
    ++readCount_;
    if (read.len <= 0) return;

    const uint8_t* qual = read.getQual();
    if (!qual) return;
    const int len = read.len;
    if (settings_.includeNoCalls) {
        for (int i = 0; i < len; ++i)
            if (qual[i] < histogram_.size()) ++histogram_[qual[i]];
        return;
    }
    const char* seq = read.getSeq();
    // Bases A, N, C with qualities 30, 30, 12 add one to slot 30 and one to slot 12. The size test
    // comes first because the quality is used as an index.
    for (int i = 0; i < len; ++i)
        if (qual[i] < histogram_.size() && !isNoCall(seq[i])) ++histogram_[qual[i]];
}

void PhredhistMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const PhredhistMetric&>(other);
    for (size_t q = 0; q < histogram_.size(); ++q) histogram_[q] += o.histogram_[q];
    readCount_ += o.readCount_;
}

void PhredhistMetric::reset() {
    histogram_.fill(0);
    readCount_ = 0;
}

void PhredhistMetric::titles(std::vector<std::string>& out) const {
    out.assign(1, settings_.originalQualities ? "" : "QUALITY\tCOUNT_OF_Q\t");
}

void PhredhistMetric::lines(std::vector<std::vector<std::string>>& out) const {
    // One list must exist even without rows, since close compares the list count with tableCount.
    out.assign(1, {});
    if (settings_.originalQualities) return;
    for (size_t q = 0; q < histogram_.size(); ++q)
        if (histogram_[q] != 0)
            out[0].push_back(formatLine("%lu\t%ld\t", static_cast<unsigned long>(q), static_cast<long>(histogram_[q])));
}

Phredhist::Phredhist(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    AlgoOptions options;
    if (!parseSegment(options, argc, argv)) return;
    // Unmapped reads count; reads failing the vendor check and no-calls do not.
    addFactory(std::make_unique<PhredhistMetricBuilder>(false, true, false, false));
    addFactory(std::make_unique<PhredhistMetricBuilder>(false, true, false, true));
}

namespace {
TemplateAlgoBuilder<Phredhist> phredhistBuilder("Phredhist", "Metrics");
}  // namespace
