/*
 * Sorts read pairs into three histograms of absolute insert size, one per orientation, and turns
 * them into a statistics table and a count table. handleRead() and merge() change only the
 * histograms. finalize() then derives the counts, the total and the statistics, and trims the
 * histograms it reports. titles() and lines() must come after it, since both choose their
 * orientations by comparing those counts with threshold(). The Spanhist constructor adds the
 * builder whose create() makes the accumulators.
 */
#include "algo/metrics/Spanhist.h"

#include <cmath>
#include <cstdlib>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "readdata/read/Read.h"

namespace {

// Indexed by PairOrientation, as are histograms, counts and stats, so the order must follow the
// enum.
const char* const kOrientationNames[3] = {"FR", "TANDEM", "RF"};
// Each name starts with a tab because titles() appends it straight after "insert_size".
const char* const kCountColumns[3] = {"\tAll_Reads.fr_count", "\tAll_Reads.tandem_count", "\tAll_Reads.rf_count"};

// The median of a histogram: the mean of its two middle values (the one
// middle value for an odd count), each passed through `middle` first.
template <class Key, class Middle>
double histogramMedian(const std::map<Key, int64_t>& hist, Middle middle) {
    int64_t n = 0;
    for (const auto& [key, count] : hist) n += count;
    if (n == 0) return 0;
    if (n == 1) return static_cast<double>(hist.begin()->first);
    // Ranks are 1-based: four entries use ranks 2 and 3, five use rank 3 twice. {100: 2, 200: 2}
    // reaches rank 2 at key 100 and rank 3 at key 200, giving 150.
    const int64_t lower = (n % 2 == 0) ? n / 2 : (n + 1) / 2;
    const int64_t upper = (n % 2 == 0) ? n / 2 + 1 : (n + 1) / 2;
    int64_t sum = 0;
    bool haveLower = false;
    Key k1{}, k2{};
    for (const auto& [key, count] : hist) {
        sum += count;
        // One key can hold both ranks, so this test and the next both run for the same entry.
        if (!haveLower && sum >= lower) {
            k1 = key;
            haveLower = true;
        }
        if (sum >= upper) {
            k2 = key;
            break;
        }
    }
    return static_cast<double>(middle(k1) + middle(k2)) * 0.5;
}

}  // namespace

std::unique_ptr<ReadMetrics> SpanhistMetricBuilder::create() const { return std::make_unique<SpanhistMetric>(); }

void SpanhistMetric::handleRead(const BAMRead& read, std::string_view, Locus) {
    const uint16_t flag = read.flag;
    if (!(flag & BAM_FPAIRED)) return;
    if (flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD1 | BAM_FSECONDARY | BAM_FDUP | BAM_FSUPPLEMENTARY)) return;
    if (read.isize == 0) return;
    PairOrientation o;
    // Mates on the same strand are tandem. Otherwise a reverse read is judged by where its mate
    // starts: with this read ending at 500, a mate at 300 makes the pair FR and a mate at 600
    // makes it RF.
    if (((flag & BAM_FREVERSE) != 0) == ((flag & BAM_FMREVERSE) != 0))
        o = PAIR_TANDEM;
    else if (flag & BAM_FREVERSE)
        o = read.mpos < read.end ? PAIR_FR : PAIR_RF;
    else
        // By the sign of the insert size, so that no sum with the position
        // can wrap.
        o = read.isize > 0 ? PAIR_FR : PAIR_RF;
    // Both signs share a cell: sizes -300 and 300 count under 300.
    ++histograms[o][std::llabs(static_cast<long long>(read.isize))];
}

void SpanhistMetric::merge(const ReadMetrics& other) {
    // A metric of another type makes the cast throw std::bad_cast. Only histograms are added,
    // because counts and total are rebuilt from them in finalize().
    const auto& o = dynamic_cast<const SpanhistMetric&>(other);
    for (int k = 0; k < 3; ++k)
        for (const auto& [size, count] : o.histograms[k]) histograms[k][size] += count;
}

void SpanhistMetric::reset() {
    for (Histogram& h : histograms) h.clear();
}

void SpanhistMetric::finalize() {
    total = 0;
    for (int k = 0; k < 3; ++k) {
        counts[k] = 0;
        for (const auto& [size, count] : histograms[k]) counts[k] += count;
        total += counts[k];
    }
    // threshold() reads total, so it can only be asked once the loop above is done. With 1000
    // pairs the limit is 50: an orientation with 50 pairs is left out, one with 51 is reported.
    // The counts were taken before computeStats() trims, so they include the sizes it cuts.
    const int64_t limit = threshold();
    for (int k = 0; k < 3; ++k)
        if (counts[k] > limit) computeStats(static_cast<PairOrientation>(k), histograms[k], stats[k]);
}

void SpanhistMetric::computeStats(PairOrientation orientation, Histogram& hist, PairSpanStats& s) const {
    s.readPairs = counts[orientation];
    if (hist.empty()) return;
    // Taken before the trimming below, so the extremes cover sizes that the mean and the histogram
    // table leave out.
    s.maxInsertSize = static_cast<int32_t>(hist.rbegin()->first);
    s.minInsertSize = static_cast<int32_t>(hist.begin()->first);

    const double median = histogramMedian(hist, [](int64_t k) { return k; });
    s.medianInsertSize = median;

    // The keys are doubles because a median can end in .5. The two middle distances are truncated
    // before they are averaged: 0.5 and 1.5 give (0 + 1) / 2 = 0.5.
    std::map<double, int64_t> spread;  // |size - median| -> pairs
    for (const auto& [size, count] : hist) spread[std::fabs(static_cast<double>(size) - median)] += count;
    s.medianAbsoluteDeviation = histogramMedian(spread, [](double d) { return static_cast<int64_t>(d); });

    // Windows centred on the median, one size wider on each side per step.
    const int64_t centre = static_cast<int64_t>(median);
    int64_t low = centre, high = centre, width = 1, sum = 0;
    // Goes on until the window has passed both extremes, as one side may run out long before the
    // other.
    while (low >= s.minInsertSize || high <= s.maxInsertSize) {
        auto at = hist.find(low);
        if (at != hist.end()) sum += at->second;
        // In the first window low equals high, and its size must be added once only.
        if (high != low && (at = hist.find(high)) != hist.end()) sum += at->second;
        const double f = static_cast<double>(sum) / static_cast<double>(s.readPairs);
        // A width of 0 means not yet set, so the first window that reaches a share keeps it. With
        // {100: 1, 101: 2, 102: 1} the median is 101: width 1 holds half the pairs and fills 10 to
        // 50 percent, width 3 holds all and fills the rest.
        for (int x = 0; x < 9; ++x)
            if (s.widths[x] == 0 && f >= static_cast<double>((x + 1) * 10) / 100.0) s.widths[x] = width;
        if (f >= 0.99 && s.widths[9] == 0) {
            s.widths[9] = width;
            break;
        }
        --low;
        ++high;
        width += 2;
    }

    // The limit is truncated to a whole size and is itself kept: median 101 and deviation 0.5 cut
    // from 107 upwards. It never falls below the smallest size, so at least one pair remains for
    // the mean.
    const int64_t limit = static_cast<int32_t>(median + deviations * s.medianAbsoluteDeviation);
    hist.erase(hist.upper_bound(limit), hist.end());

    int64_t m = 0, weighted = 0;
    for (const auto& [size, count] : hist) {
        m += count;
        weighted += size * count;
    }
    s.meanInsertSize = static_cast<double>(weighted) / static_cast<double>(m);
    double squares = 0;
    for (const auto& [size, count] : hist) {
        const double d = static_cast<double>(size) - s.meanInsertSize;
        squares += static_cast<double>(count) * d * d;
    }
    s.standardDeviation = std::sqrt(squares / static_cast<double>(m - 1));
}

void SpanhistMetric::titles(std::vector<std::string>& out) const {
    out.assign(2, {});
    out[0] =
        "MEDIAN_INSERT_SIZE\tMEDIAN_ABSOLUTE_DEVIATION\tMIN_INSERT_SIZE\tMAX_INSERT_SIZE\tMEAN_INSERT_SIZE\t"
        "STANDARD_DEVIATION\tREAD_PAIRS\tPAIR_ORIENTATION\tWIDTH_OF_10_PERCENT\tWIDTH_OF_20_PERCENT\t"
        "WIDTH_OF_30_PERCENT\tWIDTH_OF_40_PERCENT\tWIDTH_OF_50_PERCENT\tWIDTH_OF_60_PERCENT\tWIDTH_OF_70_PERCENT\t"
        "WIDTH_OF_80_PERCENT\tWIDTH_OF_90_PERCENT\tWIDTH_OF_99_PERCENT";
    out[1] = "insert_size";
    // The same test as in lines(), so the columns named here match the counts printed there.
    const int64_t limit = threshold();
    for (int k = 0; k < 3; ++k)
        if (counts[k] > limit) out[1] += kCountColumns[k];
}

void SpanhistMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(2, {});
    const int64_t limit = threshold();
    std::vector<int> included;
    for (int k = 0; k < 3; ++k)
        if (counts[k] > limit) included.push_back(k);

    for (int k : included) {
        const PairSpanStats& s = stats[k];
        const auto& w = s.widths;
        out[0].push_back(formatLine(
            "%lf\t%lf\t%d\t%d\t%lf\t%lf\t%ld\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld",
            printableMetric(s.medianInsertSize), printableMetric(s.medianAbsoluteDeviation), s.minInsertSize,
            s.maxInsertSize, printableMetric(s.meanInsertSize), printableMetric(s.standardDeviation),
            static_cast<long>(s.readPairs), kOrientationNames[k], static_cast<long>(w[0]), static_cast<long>(w[1]),
            static_cast<long>(w[2]), static_cast<long>(w[3]), static_cast<long>(w[4]), static_cast<long>(w[5]),
            static_cast<long>(w[6]), static_cast<long>(w[7]), static_cast<long>(w[8]), static_cast<long>(w[9])));
    }

    // One row per size of any included histogram, in increasing size.
    std::vector<Histogram::const_iterator> at, ends;
    for (int k : included) {
        at.push_back(histograms[k].begin());
        ends.push_back(histograms[k].end());
    }
    // Merges the sorted histograms: take the smallest size under any iterator, print it, and
    // advance just the iterators standing on it. {100: 3, 102: 1} and {100: 1, 101: 2} give the
    // rows 100 3 1, 101 0 2 and 102 1 0.
    for (;;) {
        bool any = false;
        int64_t size = 0;
        for (size_t j = 0; j < at.size(); ++j)
            if (at[j] != ends[j] && (!any || at[j]->first < size)) {
                size = at[j]->first;
                any = true;
            }
        if (!any) break;
        std::string row = formatLine("%ld", static_cast<long>(size));
        for (size_t j = 0; j < at.size(); ++j) {
            long count = 0;
            if (at[j] != ends[j] && at[j]->first == size) count = static_cast<long>((at[j]++)->second);
            row += formatLine("\t%ld", count);
        }
        out[1].push_back(std::move(row));
    }
}

Spanhist::Spanhist(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    AlgoOptions options;
    if (!parseSegment(options, argc, argv)) return;
    addFactory(std::make_unique<SpanhistMetricBuilder>());
}

namespace {
TemplateAlgoBuilder<Spanhist> spanhistBuilder("Spanhist", "Metrics");
}  // namespace
