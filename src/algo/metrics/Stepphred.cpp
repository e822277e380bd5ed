/*
 * Sums base qualities and counts bases per sequencing cycle, apart for second-of-pair reads, and
 * prints the mean of each cycle. grow() keeps the four lists at one length and runs before
 * handleRead() or merge() writes to them. The builder's settings steer every metric it creates
 * through a kept reference, so the builder must outlive its metrics. With originalQualities set, a
 * metric counts reads and leaves its lists empty.
 */
#include "algo/metrics/Stepphred.h"

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "readdata/read/Read.h"

namespace {}  // namespace

std::unique_ptr<ReadMetrics> StepphredMetricBuilder::create() const { return std::make_unique<StepphredMetric>(*this); }

void StepphredMetric::grow(size_t n) {
    // The first list's size speaks for all four, which is why reset() clears them together.
    if (n <= firstSums_.size()) return;
    firstSums_.resize(n, 0.0);
    secondSums_.resize(n, 0.0);
    firstCounts_.resize(n, 0);
    secondCounts_.resize(n, 0);
}

void StepphredMetric::handleRead(const BAMRead& read, std::string_view, Locus) {
    const uint16_t flag = read.flag;
    if (settings_.pfReadsOnly && (flag & BAM_FQCFAIL)) return;
    if (settings_.alignedReadsOnly && (flag & BAM_FUNMAP)) return;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    ++readCount_;
    if (settings_.originalQualities) return;

    const size_t len = read.len > 0 ? static_cast<size_t>(read.len) : 0;
    // Runs before the quality check, so a read without qualities still lengthens the cycle range
    // and can shift the numbers of the second reads' cycles.
    grow(len);
    if (len == 0) return;
    const uint8_t* qual = read.getQual();
    if (!qual || qual[0] == kNoQualities) return;

    const bool second = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2);
    double* sums = second ? secondSums_.data() : firstSums_.data();
    int64_t* counts = second ? secondCounts_.data() : firstCounts_.data();
    if (flag & BAM_FREVERSE) {
        for (size_t i = 0; i < len; ++i) {
            // Stored base 0 of a reverse read was sequenced last: with len = 100 it belongs at
            // index 99.
            sums[len - 1 - i] += qual[i];
            ++counts[len - 1 - i];
        }
    } else {
        for (size_t i = 0; i < len; ++i) {
            sums[i] += qual[i];
            ++counts[i];
        }
    }
}

void StepphredMetric::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const StepphredMetric&>(other);
    // Makes room for the other metric's cycles; any longer tail of this one stays as it is.
    grow(o.firstSums_.size());
    for (size_t i = 0; i < o.firstSums_.size(); ++i) {
        firstSums_[i] += o.firstSums_[i];
        secondSums_[i] += o.secondSums_[i];
        firstCounts_[i] += o.firstCounts_[i];
        secondCounts_[i] += o.secondCounts_[i];
    }
    readCount_ += o.readCount_;
}

void StepphredMetric::reset() {
    firstSums_.clear();
    secondSums_.clear();
    firstCounts_.clear();
    secondCounts_.clear();
    readCount_ = 0;
}

void StepphredMetric::titles(std::vector<std::string>& out) const {
    out.assign(1, settings_.originalQualities ? "" : "CYCLE\tMEAN_QUALITY\t");
}

void StepphredMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {});
    if (settings_.originalQualities) return;
    std::vector<std::string>& table = out[0];
    const size_t n = firstSums_.size();
    for (size_t j = 0; j < n; ++j)
        table.push_back(formatLine("%d\t%lf\t", static_cast<int>(j + 1),
                                   printableMetric(firstSums_[j] / static_cast<double>(firstCounts_[j]))));
    bool anySecond = false;
    for (int64_t c : secondCounts_) anySecond |= c > 0;
    if (!anySecond) return;
    // Numbering goes on after the n cycles above: with n = 100 the first row here is cycle 101.
    for (size_t k = 0; k < n; ++k)
        table.push_back(formatLine("%d\t%lf\t", static_cast<int>(n + 1 + k),
                                   printableMetric(secondSums_[k] / static_cast<double>(secondCounts_[k]))));
}

Stepphred::Stepphred(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    AlgoOptions options;
    if (!parseSegment(options, argc, argv)) return;
    // Both builders drop reads that fail the vendor check and keep unmapped ones; they differ in
    // originalQualities alone.
    addFactory(std::make_unique<StepphredMetricBuilder>(false, true, false));
    addFactory(std::make_unique<StepphredMetricBuilder>(false, true, true));
}

namespace {
TemplateAlgoBuilder<Stepphred> stepphredBuilder("Stepphred", "Metrics");
}  // namespace
