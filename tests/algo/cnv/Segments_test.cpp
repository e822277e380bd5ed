#include "algo/cnv/Segments.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <boost/math/distributions/hypergeometric.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "MatrixOracle.h"
#include "algo/cnv/MTRandom.h"
#include "algo/cnv/OrderStatistics.h"
#include "base/coop/thread_coop.h"
#include "support/TestSupport.h"

namespace Segments_test {

using namespace olvex::test;

namespace {

// Targets of consecutive 100-base intervals on the named contigs, and the
// pointers a `Segments` takes.
struct TargetSet {
    std::vector<Target> records;
    std::vector<const Target*> pointers;

    explicit TargetSet(const std::vector<std::string>& contigs) {
        records.reserve(contigs.size());
        for (size_t i = 0; i < contigs.size(); ++i)
            records.push_back(
                Target{contigs[i], static_cast<uint32_t>(100 * i), static_cast<uint32_t>(100 * i + 100), ""});
        for (const Target& t : records) pointers.push_back(&t);
    }
    TargetSet(const std::string& contig, int n) : TargetSet(std::vector<std::string>(n, contig)) {}
};

std::vector<std::vector<double>> segmentOracle(const std::string& cases) {
    return cnvOracle("segment_oracle.py", cases);
}

// The draws taken from the process-wide generator since `probe` was its copy.
int drawsSince(MTRandom probe) {
    for (int k = 0; k <= 100000; ++k) {
        if (probe.position() == segmentsRandom.position() && probe.state() == segmentsRandom.state()) return k;
        probe.nextWord();
    }
    return -1;
}

// The strongest arc whose length and complement are at least mw, or the
// first candidate (the arc between the global extremes of the partial sums).
double exhaustiveMaxArc(const std::vector<double>& x, int mw) {
    const int n = static_cast<int>(x.size());
    std::vector<double> s(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) s[i] = sum += x[i];
    double lo = 0, hi = 0;
    int loAt = n - 1, hiAt = n - 1;
    for (int i = 0; i < n; ++i) {
        if (s[i] < lo) lo = s[i], loAt = i;
        if (s[i] > hi) hi = s[i], hiAt = i;
    }
    auto strength = [n](double d, int length) { return d * d * n / (static_cast<double>(length) * (n - length)); };
    double best = hi - lo > 0 ? strength(hi - lo, std::abs(hiAt - loAt)) : 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = i + mw; j < n && j - i <= n - mw; ++j)
            best = std::max(best, strength(std::fabs(s[j] - s[i]), j - i));
    return best;
}

// The strongest arc whose length or complement's length lies in [mw, K].
double exhaustiveShortArc(const std::vector<double>& x, int mw, int K) {
    const int n = static_cast<int>(x.size());
    std::vector<double> s(n);
    double sum = 0;
    for (int i = 0; i < n; ++i) s[i] = sum += x[i];
    double best = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            const int length = j - i;
            if ((length >= mw && length <= K) || (n - length >= mw && n - length <= K))
                best = std::max(best, std::fabs(s[j] - s[i]) * std::fabs(s[j] - s[i]) * n /
                                          (static_cast<double>(length) * (n - length)));
        }
    return best;
}

double statisticOf(double best, double tss, int n) {
    return tss <= best + 0.0001 ? (n - 2) * best : best / ((tss - best) / (n - 2));
}

// Random values of the kinds that stress the arc searches: noise, planted
// steps, single spikes, ties (few distinct values), constant runs and a
// constant vector.
std::vector<double> randomValues(std::mt19937_64& gen, int n, int kind) {
    std::normal_distribution<double> noise(0.0, 1.0);
    std::uniform_int_distribution<int> at(0, n - 1);
    std::vector<double> x(n);
    switch (kind) {
        case 0:
            for (double& v : x) v = noise(gen);
            break;
        case 1: {
            for (double& v : x) v = 0.3 * noise(gen);
            const int from = at(gen), to = at(gen);
            for (int i = std::min(from, to); i <= std::max(from, to); ++i) x[i] += 1.5;
            break;
        }
        case 2:
            for (double& v : x) v = 0.2 * noise(gen);
            for (int k = 0; k < 3; ++k) x[at(gen)] += k % 2 ? 4.0 : -4.0;
            break;
        case 3:
            for (double& v : x) v = static_cast<double>(at(gen) % 3) - 1.0;
            break;
        case 4: {
            double level = 0;
            for (int i = 0; i < n; ++i) {
                if (at(gen) < 3 || i == 0) level = static_cast<double>(at(gen) % 5);
                x[i] = level;
            }
            break;
        }
        default:
            std::fill(x.begin(), x.end(), 0.7);
    }
    return x;
}

// A sample over several contigs: per contig its name and its levels as
// (first target, log2 level) steps, with normal noise of sd `noise`.
struct Sample {
    std::vector<std::string> contigs;  // per target
    std::vector<double> values;
    std::vector<int> steps;  // absolute indexes where a planted level starts (not a contig's first)
};

Sample plantedSample(std::mt19937_64& gen,
                     const std::vector<std::pair<std::string, std::vector<std::pair<int, double>>>>& layout,
                     const std::vector<int>& lengths, double noise) {
    Sample sample;
    std::normal_distribution<double> normal(0.0, noise);
    for (size_t c = 0; c < layout.size(); ++c) {
        const int first = static_cast<int>(sample.values.size());
        const auto& levels = layout[c].second;
        for (int i = 0; i < lengths[c]; ++i) {
            double level = 0;
            for (const auto& [at, value] : levels)
                if (i >= at) level = value;
            sample.contigs.push_back(layout[c].first);
            sample.values.push_back(level + normal(gen));
        }
        for (const auto& [at, value] : levels)
            if (at > 0) sample.steps.push_back(first + at);
    }
    return sample;
}

// The segment boundaries inside contigs (the starts of all but each contig's
// first segment).
std::vector<int> cuts(const Segments& s) {
    std::vector<int> out;
    for (size_t i = 1; i < s.segments.size(); ++i)
        if (s.segments[i]->contig == s.segments[i - 1]->contig) out.push_back(s.segments[i]->start);
    return out;
}

std::string describe(const Segments& s) {
    std::ostringstream text;
    for (const auto& piece : s.segments) {
        char mean[32];
        std::snprintf(mean, sizeof mean, "%.17g", piece->mean);
        text << piece->contig << ' ' << piece->start << ' ' << piece->end << ' ' << mean << '\n';
    }
    return text.str();
}

}  // namespace

// Built with input, the object holds its own copy; without, nothing until
// its creator stores values. Every default is in place; setParameters stores
// the ten values, truncating undo_SD, and leaves the method and the
// smoothing alone.
TEST(SegmentsRecords, ConstructionAndParameters) {
    TargetSet targets("chr1", 3);
    double input[] = {1.0, 2.0, 3.0};
    Segments withInput(targets.pointers, input);
    input[1] = 99.0;
    EXPECT_EQ(withInput.n, 3);
    EXPECT_EQ(withInput.values, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_EQ(withInput.input, input);
    Segments without(targets.pointers, nullptr);
    EXPECT_TRUE(without.values.empty());
    EXPECT_EQ(without.n, 3);

    EXPECT_EQ(without.name, "CNV");
    EXPECT_TRUE(without.segments.empty() && without.contigRuns.empty());
    // Every parameter, in one tuple: the ten of setParameters, the method
    // and the three of the smoothing.
    auto parameters = [](const Segments& s) {
        return std::make_tuple(s.min_target_per_segment, s.nperm, s.kmax, s.nmin, s.undo_splits, s.alpha,
                               s.boundary_error_rate, s.trim, s.undo_prune, s.undo_SD, s.pvalue_method,
                               s.outlier_sd_multiple, s.smoothing_sd_multiple, s.smoothing_half_window);
    };
    EXPECT_EQ(parameters(without), std::make_tuple(2, 10000, 25, 200, std::string(), 0.01, 0.05, 0.025, 0.05, 3,
                                                   std::string("hybrid"), 4, 2, 10));
    struct Case {
        double undoSD;
        int want;
    };
    for (Case c : std::vector<Case>{{2.9, 2}, {3.0, 3}, {0.5, 0}}) {
        without.setParameters(3, 500, 10, 60, "sdundo", 0.02, 0.1, 0.05, 0.1, c.undoSD);
        EXPECT_EQ(parameters(without), std::make_tuple(3, 500, 10, 60, std::string("sdundo"), 0.02, 0.1, 0.05, 0.1,
                                                       c.want, std::string("hybrid"), 4, 2, 10))
            << "undo_SD " << c.undoSD;
    }
}

// A new segment has statistic -1 and call 0 and carries its owner's
// parameters. setRange keeps the (centred) array for the same start and an
// end not beyond the old one, and otherwise copies the owner's values.
TEST(SegmentsRecords, SegmentRanges) {
    TargetSet targets("chr1", 6);
    const double input[] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    Segments owner(targets.pointers, input);
    owner.setParameters(3, 100, 7, 30, "", 0.02, 0.05, 0.025, 0.05, 3);

    Segment fresh("chr1", 1, 5, &owner);
    EXPECT_EQ(fresh.statistic, -1.0);
    EXPECT_EQ(fresh.call, 0);
    EXPECT_EQ(fresh.count, 4);
    EXPECT_EQ(fresh.min_target_per_segment, 3);
    EXPECT_EQ(fresh.kmax, 7);
    EXPECT_EQ(fresh.values, (std::vector<double>{2.0, 3.0, 4.0, 5.0}));
    EXPECT_EQ(fresh.tail_grid_points, 100);
    EXPECT_EQ(fresh.tail_tolerance, 1e-6);

    Segment adopted("chr1", 0, 2, &owner, {7.0, 8.0});
    EXPECT_EQ(adopted.values, (std::vector<double>{7.0, 8.0}));
    Segment over(adopted, 3, 6);
    EXPECT_EQ(over.values, (std::vector<double>{4.0, 5.0, 6.0}));
    EXPECT_EQ(over.contig, "chr1");

    struct Case {
        const char* name;
        int a, b;
        bool kept;
    };
    for (Case c : std::vector<Case>{{"same start, shorter", 1, 3, true},
                                    {"same range", 1, 5, true},
                                    {"other start", 2, 5, false},
                                    {"longer", 1, 6, false},
                                    {"empty", 1, 1, true}}) {
        Segment s("chr1", 1, 5, &owner);
        s.center();  // values -1.5 -0.5 0.5 1.5, owner's stay 2 3 4 5
        s.setRange(c.a, c.b);
        EXPECT_EQ(s.count, c.b - c.a) << c.name;
        ASSERT_GE(s.values.size(), static_cast<size_t>(s.count)) << c.name;
        for (int i = 0; i < s.count; ++i)
            EXPECT_EQ(s.values[i], c.kept ? -1.5 + i : input[c.a + i]) << c.name << " value " << i;
    }

    Segment copy(fresh);
    copy.values[0] = 42;
    EXPECT_EQ(fresh.values[0], 2.0);
}

// Centring leaves values of mean 0 and their sum of squares; the hybrid
// p-value needs more than nmin values and the "hybrid" method.
TEST(SegmentsRecords, Center) {
    TargetSet targets("chr1", 202);
    std::vector<double> input(202);
    for (int i = 0; i < 202; ++i) input[i] = i % 2 ? 1.0 : 3.0;
    Segments owner(targets.pointers, input.data());
    struct Case {
        int count;
        const char* method;
        bool hybrid;
    };
    for (Case c : std::vector<Case>{{200, "hybrid", false}, {201, "hybrid", true}, {202, "perm", false}}) {
        owner.pvalue_method = c.method;
        Segment s("chr1", 0, c.count, &owner);
        s.center();
        EXPECT_EQ(s.hybrid, c.hybrid) << c.count << ' ' << c.method;
        if (c.hybrid) {
            EXPECT_EQ(s.hybrid_delta, 26.0 / 201);
        }
        double sum = 0, squares = 0;
        for (int i = 0; i < c.count; ++i) sum += s.values[i], squares += s.values[i] * s.values[i];
        EXPECT_NEAR(sum, 0.0, 1e-12);
        EXPECT_DOUBLE_EQ(s.tss, squares);
        EXPECT_NEAR(s.tss, c.count % 2 ? c.count - 1.0 / c.count : c.count, 1e-9);
    }
}

// The preparation steps, one case each: the logarithm drops what is not
// above 0 (targets with their values) and never touches the input; runs
// follow the target order; a lone outlier is pulled to its window's median
// plus or minus 2 s; a contig of one target loses 2 s; the trimmed standard
// deviation of two values keeps one difference. The inflation factor and
// the trimmed deviations are scipy's (norm.ppf, norm.pdf).
TEST(SegmentsPrepare, Steps) {
    ASSERT_TRUE(requirePython("scipy"));
    {
        TargetSet targets({"chr1", "chr1", "chr2"});
        const double input[] = {2.0, 0.0, 8.0};
        Segments s(targets.pointers, input);
        s.toLog2();
        EXPECT_EQ(s.n, 2);
        EXPECT_EQ(s.values, (std::vector<double>{1.0, 3.0}));
        EXPECT_EQ(s.targets, (std::vector<const Target*>{targets.pointers[0], targets.pointers[2]}));
        EXPECT_EQ(input[1], 0.0);
        const double positive[] = {0.5, 4.0, 1.0};
        Segments all(targets.pointers, positive);
        all.toLog2();
        EXPECT_EQ(all.n, 3);
        EXPECT_EQ(all.values, (std::vector<double>{-1.0, 2.0, 0.0}));
    }
    {
        TargetSet targets({"chr1", "chr1", "chr2", "chr10", "chr10", "chr1"});
        const std::vector<double> input(6, 1.0);
        Segments s(targets.pointers, input.data());
        s.prepare(false, false);
        EXPECT_EQ(s.contigRuns,
                  (std::vector<std::pair<std::string, int>>{{"chr1", 2}, {"chr2", 1}, {"chr10", 2}, {"chr1", 1}}));
    }

    // 41 values alternating 0 and d with 5.0 in the middle, then one target
    // of another contig at d: every difference but the outlier's two is d,
    // which makes s = sqrt(factor / 2) d, and d is chosen for s = 0.1.
    auto rows = segmentOracle("trimsd 0.025 2 0 1\n");
    ASSERT_EQ(rows.size(), 1u);
    const double factor = rows[0][0];
    const double d = 0.1 * std::sqrt(2.0 / factor);
    TargetSet targets([] {
        std::vector<std::string> c(41, "chrA");
        c.push_back("chrB");
        return c;
    }());
    std::vector<double> input(42);
    for (int i = 0; i < 41; ++i) input[i] = i % 2 ? d : 0.0;
    input[20] = 5.0;
    input[41] = d;
    Segments s(targets.pointers, input.data());
    const double sd = s.trimmedSD(0.025);
    EXPECT_NEAR(sd, 0.1, 1e-15);
    s.prepare(true, false);
    EXPECT_NEAR(s.values[20], d + 2 * sd, 1e-15) << "window 10..30 holds 10 zeros, 10 d and 5.0: median d";
    EXPECT_NEAR(s.values[41], d - 2 * sd, 1e-15) << "a lone target is below its only window value";
    for (int i = 0; i < 41; ++i)
        if (i != 20) {
            EXPECT_EQ(s.values[i], input[i]) << i;
        }

    // Trimmed standard deviations against scipy's factor: two values (keep
    // = round(0.95) = 1), and larger sets at other trimmed fractions.
    std::mt19937_64 gen(7);
    std::normal_distribution<double> noise(0.0, 0.3);
    struct Case {
        double trim;
        std::vector<double> values;
    };
    std::vector<Case> cases = {{0.025, {0.4, -0.6}},
                               {0.025, std::vector<double>(200)},
                               {0.1, std::vector<double>(57)},
                               {0.3, std::vector<double>(9)}};
    std::ostringstream text;
    for (size_t k = 1; k < cases.size(); ++k)
        for (double& v : cases[k].values) v = noise(gen);
    for (const Case& c : cases) {
        text << "trimsd " << c.trim << ' ' << c.values.size();
        putValues(text, c.values.data(), c.values.size());
        text << '\n';
    }
    rows = segmentOracle(text.str());
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        TargetSet t("chr1", static_cast<int>(cases[k].values.size()));
        Segments one(t.pointers, cases[k].values.data());
        one.trim = cases[k].trim;
        EXPECT_NEAR(one.trimmedSD(-1), rows[k][1], 1e-12 * rows[k][1]) << "trim " << cases[k].trim;
        if (k == 0) {
            EXPECT_NEAR(one.trimmedSD(-1), std::sqrt(rows[k][0]) * 1.0 / std::sqrt(2.0), 1e-15);
        }
    }
}

// An object without values prepares to nothing, without error: no targets,
// or every value dropped by the logarithm. Targets without stored values
// are a programming error.
TEST(SegmentsPrepare, NothingToSegment) {
    TargetSet none(std::vector<std::string>{});
    Segments empty(none.pointers, nullptr);
    empty.prepare(true, true);
    EXPECT_EQ(empty.n, 0);
    EXPECT_TRUE(empty.contigRuns.empty());
    EXPECT_EQ(empty.trimmed_sd, 0.0);

    TargetSet two("chr1", 2);
    const double nonPositive[] = {0.0, -1.0};
    Segments dropped(two.pointers, nonPositive);
    dropped.prepare(true, true);
    EXPECT_EQ(dropped.n, 0);
    EXPECT_TRUE(dropped.targets.empty() && dropped.contigRuns.empty());

    Segments unset(two.pointers, nullptr);
    EXPECT_THROW(unset.prepare(true, false), std::logic_error);
}

// The distribution function that the boundary bisects, against Boost's
// (prime factorisation above 1754 items), inside and outside the support.
TEST(StopBoundary, HypergeometricCdf) {
    struct Case {
        int x, marked, drawn, total;
    };
    const std::vector<Case> cases = {{0, 2, 5000, 10000},    {1, 2, 9999, 10000},    {3, 101, 50, 10000},
                                     {50, 101, 5000, 10000}, {99, 101, 9990, 10000}, {0, 1, 1, 10},
                                     {4, 10, 30, 100},       {20, 60, 40, 100},      {7, 101, 9500, 10000}};
    for (const Case& c : cases) {
        boost::math::hypergeometric_distribution<double> dist(c.marked, c.drawn, c.total);
        const double want = boost::math::cdf(dist, static_cast<unsigned>(c.x));
        EXPECT_NEAR(hypergeometricCdf(c.x, c.marked, c.drawn, c.total), want, 1e-13 + 1e-11 * want)
            << c.x << ' ' << c.marked << ' ' << c.drawn << ' ' << c.total;
    }
    EXPECT_EQ(hypergeometricCdf(0, 101, 9950, 10000), 0.0) << "below the support";
    EXPECT_EQ(hypergeometricCdf(5, 5, 100, 10000), 1.0) << "at the top of the support";
}

// Under the defaults the table has 101 rows (5151 entries), row 1 is
// [9500], every row increases within (1, nperm], and every entry is the
// oracle's; single rows and their error probabilities match too.
TEST(StopBoundary, Defaults) {
    ASSERT_TRUE(requirePython("scipy"));
    stopBoundary.clear();
    TargetSet targets("chr1", 4);
    const double input[] = {0.1, 0.2, -0.1, 0.0};
    Segments s(targets.pointers, input);
    s.prepare(false, false);
    ASSERT_EQ(stopBoundary.size(), 5151u);
    EXPECT_EQ(stopBoundaryRows(), 101);
    EXPECT_EQ(stopBoundary[0], 9500);
    for (int i = 1; i <= 101; ++i) {
        const int32_t* row = stopBoundary.data() + i * (i - 1) / 2;
        EXPECT_GT(row[0], 1) << "row " << i;
        EXPECT_LE(row[i - 1], 10000) << "row " << i;
        for (int k = 1; k < i; ++k) EXPECT_LT(row[k - 1], row[k]) << "row " << i;
    }
    auto rows = segmentOracle(
        "boundary 10000 0.01 0.05\nrow 10000 7 0.04\nrow 2000 21 0.1\nrow 50 3 0.3\nboundary 100 0.05 0.2\n");
    ASSERT_EQ(rows.size(), 5u);
    ASSERT_EQ(rows[0].size(), 5151u);
    int differ = 0;
    for (size_t k = 0; k < 5151; ++k)
        if (stopBoundary[k] != rows[0][k]) {
            ++differ;
            ADD_FAILURE() << "entry " << k << ": " << stopBoundary[k] << ", oracle " << rows[0][k];
        }
    EXPECT_EQ(differ, 0) << "entries that differ from the oracle's";

    struct Case {
        int nperm, ones;
        double eta;
    };
    const std::vector<Case> singles = {{10000, 7, 0.04}, {2000, 21, 0.1}, {50, 3, 0.3}};
    for (size_t k = 0; k < singles.size(); ++k) {
        std::vector<int32_t> row(singles[k].ones);
        const double p = boundaryExceedance(singles[k].nperm, singles[k].ones, row.data(), singles[k].eta);
        ASSERT_EQ(rows[k + 1].size(), row.size() + 1);
        for (int i = 0; i < singles[k].ones; ++i) EXPECT_EQ(row[i], rows[k + 1][i]) << "row " << k << " entry " << i;
        EXPECT_NEAR(p, rows[k + 1].back(), 1e-10 * rows[k + 1].back()) << "row " << k;
    }
    // 100 permutations at an error rate of 0.2: the low end of a row's
    // search sits within rounding of the rate and creeps; the search ends
    // after its step limit instead of hanging, with the oracle's rows.
    stopBoundary.clear();
    Segments creeping(targets.pointers, input);
    creeping.setParameters(2, 100, 25, 200, "", 0.05, 0.2, 0.025, 0.05, 3);
    creeping.computeStopBoundary();
    EXPECT_EQ(std::vector<double>(stopBoundary.begin(), stopBoundary.end()), rows[4]);
    stopBoundary.clear();

    // The bisection: (lo, hi] collapses to hi below two apart.
    EXPECT_EQ(boundarySearch(9999, 10000, 5, 10000, 0, 0.05), 10000);
}

// The table is kept for objects that need no more rows, whatever their
// parameters, and rebuilt from the parameters of one that needs more.
TEST(StopBoundary, ReusedUnlessTooShort) {
    stopBoundary.clear();
    TargetSet targets("chr1", 4);
    const double input[] = {0.1, 0.2, -0.1, 0.0};
    auto prepared = [&](int nperm, double alpha, double eta) {
        Segments s(targets.pointers, input);
        s.setParameters(2, nperm, 25, 200, "", alpha, eta, 0.025, 0.05, 3);
        s.prepare(false, false);
        return stopBoundary;
    };
    const std::vector<int32_t> first = prepared(500, 0.01, 0.05);  // 6 rows
    EXPECT_EQ(first.size(), 21u);
    EXPECT_EQ(first[0], 475);
    EXPECT_EQ(prepared(1000, 0.002, 0.2), first) << "3 rows needed: kept";
    const std::vector<int32_t> longer = prepared(1000, 0.01, 0.05);  // 11 rows
    EXPECT_EQ(longer.size(), 66u);
    EXPECT_EQ(longer[0], 950);
    Segments direct(targets.pointers, input);
    direct.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    stopBoundary.clear();
    direct.computeStopBoundary();
    EXPECT_EQ(stopBoundary, longer);
    stopBoundary.clear();
}

// findMaxArc on 500 random vectors of 4 to 2,000 values equals the oracle's
// transcription of the block search (B*, arc, T). An exhaustive search over
// the first candidate and every arc of at least mw values on both sides never
// finds less; it finds more only where a retained block pair had a
// representative arc, or complement, shorter than mw (its scans skipped).
TEST(ArcStatistics, MaxArc) {
    ASSERT_TRUE(requirePython("scipy"));
    EXPECT_EQ(Segment::maxArcBlockCount(49), 1);
    EXPECT_EQ(Segment::maxArcBlockCount(50), 7);
    EXPECT_EQ(Segment::maxArcBlockCount(2000), 45);

    std::mt19937_64 gen(2026);
    std::uniform_real_distribution<double> logSize(std::log(4.0), std::log(2000.0));
    struct Run {
        std::unique_ptr<TargetSet> targets;
        std::unique_ptr<Segments> owner;
        std::unique_ptr<Segment> segment;
    };
    std::vector<Run> runs;
    std::ostringstream text;
    for (int k = 0; k < 500; ++k) {
        const int n = k < 12 ? 4 + k : static_cast<int>(std::exp(logSize(gen)));
        const int mw = std::min(1 + k % 4, n / 2);
        Run r;
        r.targets = std::make_unique<TargetSet>("chr1", n);
        const std::vector<double> x = randomValues(gen, n, k % 6);
        r.owner = std::make_unique<Segments>(r.targets->pointers, x.data());
        r.owner->min_target_per_segment = mw;
        r.segment = std::make_unique<Segment>("chr1", 0, n, r.owner.get());
        r.segment->center();
        text << "maxarc " << mw << ' ';
        putValues(text, &r.segment->tss, 1);
        text << ' ' << n;
        putValues(text, r.segment->values.data(), n);
        text << '\n';
        runs.push_back(std::move(r));
    }
    const auto rows = segmentOracle(text.str());
    ASSERT_EQ(rows.size(), runs.size());
    int skippedAndLess = 0, flagged = 0;
    for (size_t k = 0; k < runs.size(); ++k) {
        Segment& s = *runs[k].segment;
        const std::vector<double> centred(s.values.begin(), s.values.begin() + s.count);
        int from = -1, to = -1;
        const double t = s.maxArcStatistic(&from, &to);
        const std::vector<double>& want = rows[k];
        const double best = want[0];
        EXPECT_EQ(t, want[3]) << "vector " << k << " n " << s.count;
        EXPECT_EQ(from, want[1]) << "vector " << k;
        EXPECT_EQ(to, want[2]) << "vector " << k;
        EXPECT_EQ(t, statisticOf(best, s.tss, s.count)) << "vector " << k;
        const double exhaustive = exhaustiveMaxArc(centred, s.min_target_per_segment);
        EXPECT_GE(exhaustive, best) << "vector " << k;
        flagged += want[4] != 0;
        if (exhaustive != best) {
            EXPECT_EQ(want[4], 1.0) << "vector " << k << ": the exhaustive search finds " << exhaustive << " over "
                                    << best << " without a skipped pair";
            ++skippedAndLess;
        }
    }
    std::printf(
        "findMaxArc: %d of %zu vectors had a retained pair with a short representative arc; in %d the "
        "exhaustive search found a stronger arc\n",
        flagged, runs.size(), skippedAndLess);

    // The returned segment: absolute range, this segment's centred values,
    // the statistic; and three edge cases.
    TargetSet targets("chr1", 12);
    const double input[] = {9, 9, 0, 0, 0, 0, 4, 4, 4, 0, 0, 0};
    Segments owner(targets.pointers, input);
    Segment s("chr1", 2, 12, &owner);
    s.center();
    const std::unique_ptr<Segment> arc = s.findMaxArc();
    EXPECT_EQ(arc->start, 6);
    EXPECT_EQ(arc->end, 9);
    EXPECT_EQ(arc->count, 3);
    EXPECT_EQ(arc->owner, &owner);
    EXPECT_EQ(arc->values, std::vector<double>(s.values.begin() + 4, s.values.begin() + 7));
    EXPECT_DOUBLE_EQ(arc->statistic, (10 - 2) * s.tss) << "a clean step explains the whole sum of squares: (n - 2) B*";
    EXPECT_EQ(arc->call, 0);

    struct Edge {
        const char* name;
        std::vector<double> x;
        int from, to;
        double t;  // < 0: not checked
    };
    for (const Edge& e :
         std::vector<Edge>{{"all equal", std::vector<double>(30, 0.0), 29, 29, 0.0},
                           {"partial sums never below 0: the arc ends at the end", {3, -1, -1, -1}, 0, 3, -1},
                           {"adjacent extremes: an arc of one value stands", {1, 1, 1, -6, 1, 1, 1}, 2, 3, 5 * 42.0}}) {
        TargetSet t("chr1", static_cast<int>(e.x.size()));
        Segments o(t.pointers, e.x.data());
        Segment seg("chr1", 0, static_cast<int>(e.x.size()), &o);
        seg.center();
        int from = -1, to = -1;
        const double stat = seg.maxArcStatistic(&from, &to);
        EXPECT_EQ(from, e.from) << e.name;
        EXPECT_EQ(to, e.to) << e.name;
        if (e.t >= 0) {
            EXPECT_DOUBLE_EQ(stat, e.t) << e.name;
        }
    }
}

// shortArcStatistic equals an exhaustive search over the arcs, and
// complements, of mw to K values, on noise, steps, spikes and ties.
TEST(ArcStatistics, ShortArc) {
    std::mt19937_64 gen(157);
    struct Case {
        int n, mw, K;
    };
    std::vector<Case> cases;
    for (int k = 0; k < 60; ++k) {
        const int K = std::vector<int>{3, 5, 10, 25}[k % 4];
        const int mw = 1 + k % 3;
        cases.push_back({4 * K + 1 + static_cast<int>(gen() % 1500), mw, K});
    }
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        TargetSet targets("chr1", c.n);
        const std::vector<double> x = randomValues(gen, c.n, static_cast<int>(k % 5));
        Segments owner(targets.pointers, x.data());
        owner.min_target_per_segment = c.mw;
        Segment s("chr1", 0, c.n, &owner);
        s.center();
        const std::vector<double> centred(s.values.begin(), s.values.end());
        const double best = exhaustiveShortArc(centred, c.mw, c.K);
        EXPECT_EQ(s.shortArcStatistic(c.K), statisticOf(best, s.tss, c.n))
            << "case " << k << " n " << c.n << " mw " << c.mw << " K " << c.K;
    }
}

// shuffle takes one draw per value and permutes; permutationPValue takes no
// draw for a group of one or an overwhelming difference, m per permutation
// otherwise, and its p-values under the null are uniform (scipy's kstest).
TEST(ArcStatistics, ShuffleAndPermutationPValue) {
    ASSERT_TRUE(requirePython("scipy"));
    TargetSet targets("chr1", 40);
    std::vector<double> input(40);
    for (int i = 0; i < 40; ++i) input[i] = i < 20 ? 0.01 * i : 10.0 + 0.01 * i;
    Segments owner(targets.pointers, input.data());
    owner.nperm = 50;
    for (int count : {3, 1, 40}) {
        Segment s("chr1", 0, count, &owner);
        const MTRandom before = segmentsRandom;
        s.shuffle(input.data());
        EXPECT_EQ(drawsSince(before), count) << count << " values";
        std::vector<double> sorted(s.values.begin(), s.values.begin() + count);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, std::vector<double>(input.begin(), input.begin() + count));
    }

    struct Case {
        const char* name;
        int offset, left, right;
        double want;  // < 0: not checked
        int draws;
    };
    Segment s("chr1", 0, 40, &owner);
    for (const Case& c : std::vector<Case>{{"left group of one", 0, 1, 39, 1.0, 0},
                                           {"right group of one", 0, 39, 1, 1.0, 0},
                                           {"t > 25, m = 20", 0, 20, 20, 0.0, 0},
                                           {"t > 25 but m = 9: permuted", 11, 9, 11, 0.0, 50 * 9},
                                           {"smaller right group", 3, 25, 7, -1, 50 * 7}}) {
        const MTRandom before = segmentsRandom;
        const double p = s.permutationPValue(c.left, c.right, input.data() + c.offset);
        if (c.want >= 0) {
            EXPECT_EQ(p, c.want) << c.name;
        }
        EXPECT_EQ(drawsSince(before), c.draws) << c.name;
    }

    // Under the null (one normal sample) the p-values are uniform up to the
    // 1/nperm grid.
    std::mt19937_64 gen(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    owner.nperm = 1000;
    std::vector<double> x(30), pvalues;
    for (int k = 0; k < 300; ++k) {
        for (double& v : x) v = noise(gen);
        pvalues.push_back(s.permutationPValue(12, 18, x.data()));
    }
    std::ostringstream text;
    text << "uniform " << pvalues.size();
    putValues(text, pvalues.data(), pvalues.size());
    const auto rows = segmentOracle(text.str() + "\n");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_GT(rows[0][1], 0.01) << "KS statistic " << rows[0][0];
}

// Planted steps of 0.5 to 1.0 (log2) at noise sd 0.2, segments of at least
// 20 targets, on contigs of up to 600 targets (full and hybrid tests): every
// step is found within two targets, contigs are listed in target order, and
// each segment's mean is 2 to the mean log2 value over it.
TEST(SegmentsSearch, PlantedSteps) {
    resetSegmentationForTests();
    std::mt19937_64 gen(2024);
    const Sample sample = plantedSample(gen,
                                        {{"chr2", {{0, 0.0}, {40, 0.8}, {90, 0.0}}},
                                         {"chr10", {{0, 0.0}, {150, -0.5}, {260, 0.5}, {330, -1.0}, {400, 0.0}}},
                                         {"chr1", {{0, 0.6}, {25, 0.0}}},
                                         {"chrX", {{0, 0.0}, {300, -0.7}}}},
                                        {150, 600, 80, 520}, 0.2);
    TargetSet targets(sample.contigs);
    Segments s(targets.pointers, sample.values.data());
    s.prepare(true, false);
    s.segment();
    std::vector<std::string> listed;
    for (const auto& piece : s.segments)
        if (listed.empty() || listed.back() != piece->contig) listed.push_back(piece->contig);
    EXPECT_EQ(listed, (std::vector<std::string>{"chr2", "chr10", "chr1", "chrX"}));
    const std::vector<int> found = cuts(s);
    for (int step : sample.steps) {
        const bool near = std::any_of(found.begin(), found.end(), [step](int f) { return std::abs(f - step) <= 2; });
        EXPECT_TRUE(near) << "planted step at " << step << " not found; found: " << ::testing::PrintToString(found);
    }
    EXPECT_LE(found.size(), sample.steps.size() + 2) << ::testing::PrintToString(found);
    for (const auto& piece : s.segments) {
        double sum = 0;
        for (int i = piece->start; i < piece->end; ++i) sum += s.values[i];
        EXPECT_DOUBLE_EQ(piece->mean, std::pow(2.0, sum / piece->count));
    }
}

// Planted-step contigs, written as a .cnr for CNVkit's
// "segment -m cbs" at the same significance: at every planted step the two
// breakpoints lie within two targets of each other; every breakpoint one
// finds and the other does not is printed.
TEST(SegmentsSearch, AgreesWithCnvkit) {
    ASSERT_TRUE(requireProgram("cnvkit"));
    TempDir dir;
    int disagreements = 0;
    // Three copies of one layout under other contig names, in one file: one
    // CNVkit start-up (two seconds of imports) for all.
    std::vector<std::pair<std::string, std::vector<std::pair<int, double>>>> layout;
    std::vector<int> lengths;
    for (const char* copy : {"a", "b", "c"}) {
        layout.push_back({std::string(copy) + "chr1", {{0, 0.0}, {60, 0.7}, {110, 0.0}, {200, -0.5}}});
        layout.push_back({std::string(copy) + "chr2", {{0, 0.0}, {150, 1.0}, {175, 0.0}}});
        layout.push_back({std::string(copy) + "chr3", {{0, -0.6}, {40, 0.0}, {260, 0.5}}});
        lengths.insert(lengths.end(), {260, 240, 320});
    }
    {
        const uint64_t seed = 11;
        resetSegmentationForTests();
        std::mt19937_64 gen(seed);
        const Sample sample = plantedSample(gen, layout, lengths, 0.2);
        TargetSet targets(sample.contigs);
        Segments s(targets.pointers, sample.values.data());
        s.prepare(true, false);
        s.segment();
        const std::vector<int> ours = cuts(s);

        std::string cnr = "chromosome\tstart\tend\tgene\tlog2\tdepth\tweight\n";
        for (size_t i = 0; i < sample.values.size(); ++i) {
            char row[160];
            std::snprintf(row, sizeof row, "%s\t%u\t%u\t-\t%.17g\t100\t1\n", sample.contigs[i].c_str(),
                          targets.records[i].start, targets.records[i].stop, sample.values[i]);
            cnr += row;
        }
        const std::string in = dir.file("s" + std::to_string(seed) + ".cnr");
        const std::string out = dir.file("s" + std::to_string(seed) + ".cns");
        writeFile(in, cnr);
        const CommandResult r = run({"cnvkit", "segment", "-m", "cbs", "-t", "0.01", in, "-o", out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<int> theirs;
        std::string previous;
        for (const std::string& line : splitLines(readFile(out))) {
            std::istringstream fields(line);
            std::string contig;
            uint32_t start = 0;
            if (!(fields >> contig >> start) || contig == "chromosome") continue;
            if (contig == previous) theirs.push_back(static_cast<int>(start / 100));
            previous = contig;
        }
        auto near = [](const std::vector<int>& list, int at) {
            return std::any_of(list.begin(), list.end(), [at](int v) { return std::abs(v - at) <= 2; });
        };
        // At each planted step: the nearest breakpoint of each (within 5
        // targets of the step), at most two targets apart.
        auto nearest = [](const std::vector<int>& list, int at) {
            int best = -1;
            for (int v : list)
                if (std::abs(v - at) <= 5 && (best < 0 || std::abs(v - at) < std::abs(best - at))) best = v;
            return best;
        };
        for (int step : sample.steps) {
            const int a = nearest(ours, step), b = nearest(theirs, step);
            EXPECT_TRUE(a >= 0 && b >= 0 && std::abs(a - b) <= 2)
                << "seed " << seed << ", step at " << step << ": ours " << a << ", CNVkit's " << b;
        }
        for (int at : ours)
            if (!near(theirs, at)) {
                std::printf("seed %llu: our breakpoint at %d, none within 2 in CNVkit's\n",
                            static_cast<unsigned long long>(seed), at);
                ++disagreements;
            }
        for (int at : theirs)
            if (!near(ours, at)) {
                std::printf("seed %llu: CNVkit's breakpoint at %d, none within 2 in ours\n",
                            static_cast<unsigned long long>(seed), at);
                ++disagreements;
            }
    }
    std::printf("breakpoints without a counterpart: %d\n", disagreements);
}

// Of 200 pure-noise contigs about an alpha share (1 %) get a cut; a contig
// shorter than 2 mw stays whole without a draw; an all-zero contig is one
// segment of mean 1.
TEST(SegmentsSearch, NullAndEdges) {
    resetSegmentationForTests();
    std::mt19937_64 gen(99);
    std::vector<std::pair<std::string, std::vector<std::pair<int, double>>>> layout;
    for (int c = 0; c < 200; ++c) layout.push_back({"n" + std::to_string(1000 + c), {{0, 0.0}}});
    const Sample sample = plantedSample(gen, layout, std::vector<int>(200, 60), 0.2);
    TargetSet targets(sample.contigs);
    Segments s(targets.pointers, sample.values.data());
    s.prepare(true, false);
    s.segment();
    std::vector<std::string> cut;
    for (size_t i = 1; i < s.segments.size(); ++i)
        if (s.segments[i]->contig == s.segments[i - 1]->contig && (cut.empty() || cut.back() != s.segments[i]->contig))
            cut.push_back(s.segments[i]->contig);
    std::printf("pure noise: %zu of 200 contigs cut\n", cut.size());
    EXPECT_LE(cut.size(), 6u) << ::testing::PrintToString(cut);

    TargetSet small({"a", "a", "a", "b", "b", "b", "b", "b"});
    const double values[] = {0.5, -0.5, 0.9, 0, 0, 0, 0, 0};
    Segments edges(small.pointers, values);
    edges.setParameters(2, 1000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
    edges.prepare(false, false);
    segmentsRandom.reseed(-1);  // as segment() starts: the draws are counted from there
    const MTRandom before = segmentsRandom;
    edges.segment();
    EXPECT_EQ(drawsSince(before), 0);
    ASSERT_EQ(edges.segments.size(), 2u);
    EXPECT_EQ(edges.segments[0]->count, 3);
    EXPECT_DOUBLE_EQ(edges.segments[0]->mean, std::pow(2.0, 0.9 / 3));
    EXPECT_EQ(edges.segments[1]->count, 5);
    EXPECT_EQ(edges.segments[1]->mean, 1.0);
}

// Contigs are searched in byte order of their names: listing the same two
// contigs in either order draws the same numbers and finds the same
// segments; both are listed in target order.
TEST(SegmentsSearch, ContigOrder) {
    std::mt19937_64 gen(5);
    const Sample one = plantedSample(gen, {{"chr2", {{0, 0.0}, {30, 0.35}}}}, {70}, 0.25);
    const Sample ten = plantedSample(gen, {{"chr10", {{0, 0.0}, {35, -0.35}}}}, {70}, 0.25);
    auto run = [](const Sample& first, const Sample& second, MTRandom& after) {
        Sample both = first;
        both.contigs.insert(both.contigs.end(), second.contigs.begin(), second.contigs.end());
        both.values.insert(both.values.end(), second.values.begin(), second.values.end());
        TargetSet targets(both.contigs);
        Segments s(targets.pointers, both.values.data());
        s.setParameters(2, 2000, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
        resetSegmentationForTests();
        s.prepare(false, false);
        s.segment();
        after = segmentsRandom;
        std::vector<std::string> rows;
        for (const auto& piece : s.segments) {
            const int offset =
                piece->start >= static_cast<int>(first.values.size()) ? static_cast<int>(first.values.size()) : 0;
            rows.push_back(piece->contig + ' ' + std::to_string(piece->start - offset) + ' ' +
                           std::to_string(piece->end - offset));
        }
        return rows;
    };
    MTRandom afterForward(1), afterBackward(1);
    const auto forward = run(one, ten, afterForward);
    const auto backward = run(ten, one, afterBackward);
    EXPECT_EQ(forward.front().substr(0, 5), "chr2 ");
    EXPECT_EQ(backward.front().substr(0, 6), "chr10 ");
    EXPECT_EQ(std::multiset<std::string>(forward.begin(), forward.end()),
              std::multiset<std::string>(backward.begin(), backward.end()));
    EXPECT_TRUE(afterForward.state() == afterBackward.state() && afterForward.position() == afterBackward.position())
        << "the two listings drew differently";
    EXPECT_NE(afterForward.position(), MTRandom::kStateWords) << "no draw taken";
}

// The undo rules on hand-made pieces. prune joins the pieces whose join
// costs least when a larger join would raise the residual beyond 1 + c
// (and, as the rule has it, joins nothing when no join ever does); sdundo
// joins the closest medians first while they differ by less than undo_SD x
// trimmed_sd.
TEST(SegmentsSearch, UndoRules) {
    struct Case {
        const char* name;
        std::string rule;
        std::vector<double> values;
        std::vector<int> cutsAt;    // piece starts after the first
        std::vector<int> wantCuts;  // after the rule
    };
    const std::vector<Case> cases = {
        {"prune: near-equal neighbours joined",
         "prune",
         {0, 0.02, -0.02, 0, 0.005, 0.025, -0.015, 0.005, 1, 1.02, 0.98, 1},
         {4, 8},
         {8}},
        {"prune: a clear step stays", "prune", {0, 0.02, -0.02, 0, 1, 1.02, 0.98, 1}, {4}, {4}},
        {"prune: no join ever exceeds the tolerance: nothing joined",
         "prune",
         {0, 0.02, -0.02, 0, 0.001, 0.021, -0.019, 0.001},
         {4},
         {4}},
        {"sdundo: medians 0, 0.25, 0.45, 1.0: the closest (0.2 apart) joined first, then none below 0.3",
         "sdundo",
         {0, 0, 0, 0.25, 0.25, 0.25, 0.45, 0.45, 0.45, 1.0, 1.0, 1.0},
         {3, 6, 9},
         {3, 9}},
        {"sdundo: medians 0, 0.1, 0.2: joined down to one piece", "sdundo", {0, 0, 0.1, 0.1, 0.2, 0.2}, {2, 4}, {}},
        {"sdundo: 0.35 apart stays", "sdundo", {0, 0, 0, 0.35, 0.35, 0.35}, {3}, {3}},
    };
    for (const Case& c : cases) {
        TargetSet targets("chr1", static_cast<int>(c.values.size()));
        Segments s(targets.pointers, c.values.data());
        s.undo_prune = 0.05;
        s.undo_SD = 3;
        s.trimmed_sd = 0.1;
        std::vector<std::unique_ptr<Segment>> pieces;
        int from = 0;
        for (int at : c.cutsAt) {
            pieces.push_back(std::make_unique<Segment>("chr1", from, at, &s));
            from = at;
        }
        pieces.push_back(std::make_unique<Segment>("chr1", from, static_cast<int>(c.values.size()), &s));
        if (c.rule == "prune")
            s.pruneSplits(pieces);
        else
            s.undoSplitsBySD(pieces);
        std::vector<int> got;
        for (size_t i = 1; i < pieces.size(); ++i) got.push_back(pieces[i]->start);
        EXPECT_EQ(got, c.wantCuts) << c.name;
        EXPECT_EQ(pieces.back()->end, static_cast<int>(c.values.size())) << c.name;
        for (size_t i = 1; i < pieces.size(); ++i) EXPECT_EQ(pieces[i]->start, pieces[i - 1]->end) << c.name;
    }
}

// The tail probability of the hybrid test against a scipy transcription.
TEST(SegmentsSearch, HybridTail) {
    ASSERT_TRUE(requirePython("scipy"));
    struct Case {
        double t;
        int n;
    };
    const std::vector<Case> cases = {{2.0, 201}, {3.5, 500}, {4.2, 1000}, {6.0, 20000}, {1.2, 300}};
    std::ostringstream text;
    for (const Case& c : cases) {
        const double delta = 26.0 / c.n;
        text << "tail " << c.t << ' ' << c.n;
        putValues(text, &delta, 1);
        text << " 100 1e-6\n";
    }
    const auto rows = segmentOracle(text.str());
    ASSERT_EQ(rows.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k)
        EXPECT_NEAR(hybridTailProbability(cases[k].t, cases[k].n, 26.0 / cases[k].n, 100, 1e-6), rows[k][0],
                    1e-12 + 1e-10 * rows[k][0])
            << "t " << cases[k].t << " n " << cases[k].n;
}

// With the pool, the tail's grid terms and the permuted statistics of the
// tests run on the workers: the segments, their means and the generator's
// state afterwards (so every later segmentation's draws) are those of the
// serial search, bit for bit, whatever the number of workers; the tail
// probability too, for series long and short.
TEST(SegmentsSearch, PoolGivesTheSerialResult) {
    std::mt19937_64 gen(77);
    // Weak steps, so that tests run and stop at every kind of point in a
    // batch; two contigs, so that the second's draws follow the first's.
    const Sample sample = plantedSample(
        gen, {{"chr2", {{0, 0.0}, {300, 0.35}, {420, 0.0}, {700, -0.3}}}, {"chr1", {{0, 0.0}, {250, 0.3}, {520, 0.0}}}},
        {900, 640}, 0.3);
    TargetSet targets(sample.contigs);
    auto segmentWith = [&](thread_coop* pool, std::string& text, MTRandom& after) {
        resetSegmentationForTests();
        Segments s(targets.pointers, sample.values.data());
        s.coop = pool;
        s.pooledPermutationValues = 40;
        s.prepare(true, false);
        s.segment();
        text = describe(s);
        after = segmentsRandom;
    };
    std::string serial;
    MTRandom serialAfter(0);
    segmentWith(nullptr, serial, serialAfter);
    EXPECT_GE(std::count(serial.begin(), serial.end(), '\n'), 4) << serial;

    struct Tail {
        double t;
        int n;
    };
    // The pool takes a grid below b = t / sqrt(n) = 0.25 only.
    const std::vector<Tail> tails = {{2.0, 201}, {4.2, 1000}, {1.2, 300}, {8.0, 400}};
    std::vector<double> serialTails;
    for (const Tail& c : tails) serialTails.push_back(hybridTailProbability(c.t, c.n, 26.0 / c.n, 100, 1e-6));

    for (int workers : {1, 3, 7}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        thread_coop pool;
        for (int w = 0; w < workers; ++w) pool.startWorker([] {});
        std::string pooled;
        MTRandom pooledAfter(0);
        segmentWith(&pool, pooled, pooledAfter);
        EXPECT_EQ(pooled, serial);
        EXPECT_EQ(pooledAfter.position(), serialAfter.position());
        EXPECT_TRUE(pooledAfter.state() == serialAfter.state());
        for (size_t k = 0; k < tails.size(); ++k)
            EXPECT_EQ(hybridTailProbability(tails[k].t, tails[k].n, 26.0 / tails[k].n, 100, 1e-6, &pool),
                      serialTails[k])
                << "t " << tails[k].t << " n " << tails[k].n;
        pool.stopWorkers();
    }
    resetSegmentationForTests();
}

// A fixed sample segmented in a fresh process, printed; two processes print
// the same segments.
TEST(SegmentsSearch, DISABLED_PrintSegments) {
    std::mt19937_64 gen(31);
    const Sample sample = plantedSample(
        gen, {{"chr3", {{0, 0.0}, {40, 0.3}, {80, 0.0}}}, {"chr1", {{0, 0.0}, {250, 0.25}}}}, {120, 400}, 0.25);
    TargetSet targets(sample.contigs);
    Segments s(targets.pointers, sample.values.data());
    s.prepare(true, false);
    s.segment();
    std::fputs(describe(s).c_str(), stdout);
}

TEST(SegmentsSearch, TwoProcessesAgree) {
    const std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=SegmentsSearch.DISABLED_PrintSegments",
                                           "--gtest_also_run_disabled_tests"};
    const CommandResult first = run(argv), second = run(argv);
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    auto segmentLines = [](const std::string& out) {
        std::string kept;
        for (const std::string& line : splitLines(out))
            if (line.rfind("chr", 0) == 0) kept += line + '\n';
        return kept;
    };
    EXPECT_NE(segmentLines(first.out).find("chr1 "), std::string::npos);
    EXPECT_EQ(segmentLines(first.out), segmentLines(second.out));
}

// Calls against the neutral spread: the pool takes the input values of the
// segments below 0.1 in log2 (mean 0.25 in, 1.2 out), here -1, 0, 1 with
// θ = 1; l equal to θ is neutral.
TEST(SegmentCalls, CallsAndNeutralMerge) {
    TargetSet targets({"chr1", "chr1", "chr1", "chr1", "chr1", "chr1", "chr1", "chr2", "chr2"});
    const double input[] = {-1, 0, 1, 7, 7, 9, 9, 3, 3};
    Segments s(targets.pointers, input);
    struct Piece {
        int start, end;
        double mean;
        int want;
    };
    const std::vector<Piece> layout = {
        {0, 3, 0.25, -1}, {3, 5, 1.2, 0}, {5, 7, 2.0, 0}, {7, 8, 4.0, 1}, {8, 9, 1.0, 0}};
    for (const Piece& p : layout) {
        s.segments.push_back(std::make_unique<Segment>(targets.records[p.start].contig, p.start, p.end, &s));
        s.segments.back()->mean = p.mean;
    }
    s.callSegments(0.1, 2.0);
    for (size_t i = 0; i < layout.size(); ++i)
        EXPECT_EQ(s.segments[i]->call, layout[i].want) << "segment " << i << " mean " << layout[i].mean;

    // Merging: neighbours both neutral on one contig join (first one's mean),
    // a gain stays apart, and so do neutral segments across contigs.
    struct Merge {
        const char* contig;
        int start, end, call;
        double mean;
    };
    const std::vector<Merge> before = {{"chr1", 0, 2, 0, 1.1}, {"chr1", 2, 3, 0, 0.9}, {"chr1", 3, 5, 0, 1.0},
                                       {"chr1", 5, 6, 1, 2.0}, {"chr1", 6, 7, 0, 1.0}, {"chr2", 7, 8, 0, 1.0},
                                       {"chr2", 8, 9, 0, 1.05}};
    Segments m(targets.pointers, input);
    for (const Merge& b : before) {
        m.segments.push_back(std::make_unique<Segment>(b.contig, b.start, b.end, &m));
        m.segments.back()->call = b.call;
        m.segments.back()->mean = b.mean;
    }
    m.mergeNeutralSegments();
    std::vector<std::string> got;
    for (const auto& piece : m.segments)
        got.push_back(piece->contig + ' ' + std::to_string(piece->start) + '-' + std::to_string(piece->end) + ' ' +
                      std::to_string(piece->count) + ' ' + std::to_string(piece->call));
    EXPECT_EQ(got, (std::vector<std::string>{"chr1 0-5 5 0", "chr1 5-6 1 1", "chr1 6-7 1 0", "chr2 7-9 2 0"}));
    EXPECT_EQ(m.segments[0]->mean, 1.1);
    EXPECT_EQ(m.segments[0]->values, (std::vector<double>{-1, 0, 1, 7, 7}));
    Segments none(targets.pointers, input);
    none.mergeNeutralSegments();
    EXPECT_TRUE(none.segments.empty());
}

// The golden row, the contig order of the rows, the round trip, and every
// error of the reader.
TEST(SegmentCalls, SegmentFile) {
    TempDir dir;
    TargetSet targets({"chr1", "chr1", "chr1", "chr2", "chr3"});
    targets.records[0].start = 100, targets.records[0].stop = 200;
    targets.records[1].start = 300, targets.records[1].stop = 400;
    targets.records[2].start = 500, targets.records[2].stop = 600;
    const double values[] = {0.5, 0.6, 0.7, -1.0, 0.0};
    Segments s(targets.pointers, values);
    auto add = [&](int a, int b, double mean, int call) {
        s.segments.push_back(std::make_unique<Segment>(targets.records[a].contig, a, b, &s));
        s.segments.back()->mean = mean;
        s.segments.back()->call = call;
    };
    add(0, 3, 1.5, 1);
    add(3, 4, 0.5, -1);
    add(4, 5, 1.0, 0);
    const std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    const std::string path = dir.file("S1.seg");
    s.writeSegmentFile(path.c_str(), "S1", {"chr1"});
    EXPECT_EQ(readFile(path), header + "S1\tchr1\t101\t600\t3\t1.500000\t+\n");
    s.writeSegmentFile(path.c_str(), "S1", {"chr3", "chrM", "chr1", "chr2"});
    const std::string all = header + "S1\tchr3\t401\t500\t1\t1.000000\t0\n" + "S1\tchr1\t101\t600\t3\t1.500000\t+\n" +
                            "S1\tchr2\t301\t400\t1\t0.500000\t-\n";
    EXPECT_EQ(readFile(path), all);

    s.writeSegmentFile(path.c_str(), "S1", {"chr1", "chr2", "chr3"});
    const auto back = Segments::readSegmentFile("S1", path.c_str(), targets.pointers, values);
    ASSERT_EQ(back->segments.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back->segments[i]->start, s.segments[i]->start);
        EXPECT_EQ(back->segments[i]->end, s.segments[i]->end);
        EXPECT_EQ(back->segments[i]->mean, s.segments[i]->mean);
        EXPECT_EQ(back->segments[i]->call, s.segments[i]->call);
    }

    // Leading zeros are decimal: 0101 is 101.
    writeFile(path, header + "# comment\nS1\tchr1\t0101\t600\t3\t1.500000\t+\n");
    const auto one = Segments::readSegmentFile("S1", path.c_str(), targets.pointers, values);
    ASSERT_EQ(one->segments.size(), 1u);
    EXPECT_EQ(one->segments[0]->start, 0);
    EXPECT_EQ(one->segments[0]->end, 3);
    EXPECT_EQ(one->segments[0]->mean, 1.5);
    EXPECT_EQ(one->segments[0]->call, 1);
    EXPECT_EQ(one->segments[0]->values, (std::vector<double>{0.5, 0.6, 0.7}));
    EXPECT_EQ(one->segments[0]->owner, one.get());

    // Blank lines are skipped wherever they lie: an editor's empty last
    // line, a line of blanks, one between the rows.
    for (const std::string& rows :
         {std::string("S1\tchr1\t101\t600\t3\t1.5\t+\n\n"), std::string("S1\tchr1\t101\t600\t3\t1.5\t+\n\n\n"),
          std::string("S1\tchr1\t101\t600\t3\t1.5\t+\n  \t\r\n"),
          std::string("\nS1\tchr1\t101\t600\t3\t1.5\t+\r\n\n")}) {
        writeFile(path, header + rows);
        const auto blank = Segments::readSegmentFile("S1", path.c_str(), targets.pointers, values);
        ASSERT_EQ(blank->segments.size(), 1u) << rows;
        EXPECT_EQ(blank->segments[0]->end, 3) << rows;
    }

    struct Bad {
        const char* name;
        std::string rows;
        std::string message;
    };
    // Each message names the file and the line of the row.
    const std::string at = "Error: " + path + " line ";
    const std::string locus = "Interval list contig/start/end locus does not match those in the CNV result file.\n";
    for (const Bad& b : std::vector<Bad>{
             {"six fields", "S1\tchr1\t101\t600\t3\t1.5\n",
              at + "2: the CNV result file is ill-formed: 6 fields where a row has 7.\n"},
             {"a line of one field", "S1\n", at + "2: the CNV result file is ill-formed: 1 field where a row has 7.\n"},
             {"blank lines only", "\n \n\t\r\n", "Error: " + path + ": the CNV result file has no segment\n"},
             {"another sample", "S2\tchr1\t101\t600\t3\t1.5\t+\n",
              at + "2: Sample name of the CNV result file does not match.\n"},
             {"start off by one", "S1\tchr1\t100\t600\t3\t1.5\t+\n", at + "2: " + locus},
             {"other contig", "S1\tchr2\t101\t600\t3\t1.5\t+\n", at + "2: " + locus},
             {"probes past the targets", "S1\tchr1\t101\t600\t3\t1.5\t+\nS1\tchr2\t301\t500\t3\t1.5\t0\n",
              at + "3: " + locus},
             {"a signed start", "S1\tchr1\t+101\t600\t3\t1.5\t+\n",
              at + "2: Start \"+101\" is not a whole number from 1 to 4294967295\n"},
             {"a hexadecimal end", "S1\tchr1\t101\t0x258\t3\t1.5\t+\n",
              at + "2: End \"0x258\" is not a whole number from 1 to 4294967295\n"},
             {"a start of 0", "S1\tchr1\t0\t600\t3\t1.5\t+\n",
              at + "2: Start \"0\" is not a whole number from 1 to 4294967295\n"},
             {"a negative probe count", "S1\tchr1\t101\t600\t-3\t1.5\t+\n",
              at + "2: Num_Probes \"-3\" is not a whole number from 0 to 2147483647\n"},
             {"a probe count with a letter behind", "S1\tchr1\t101\t600\t3x\t1.5\t+\n",
              at + "2: Num_Probes \"3x\" is not a whole number from 0 to 2147483647\n"},
             {"a mean that is no number", "S1\tchr1\t101\t600\t3\tnan\t+\n",
              at + "2: Segment_Mean \"nan\" is not a finite decimal number\n"},
             {"a negative ratio", "S1\tchr1\t101\t600\t3\t-1.5\t+\n", at + "2: Segment_Mean -1.5 is below 0\n"},
             {"a call that is none", "S1\tchr1\t101\t600\t3\t1.5\tgain\n",
              at + "2: Segment_Call \"gain\" is none of +, - and 0\n"},
             {"no row", "", "Error: " + path + ": the CNV result file has no segment\n"}}) {
        writeFile(path, header + b.rows);
        try {
            Segments::readSegmentFile("S1", path.c_str(), targets.pointers, values);
            ADD_FAILURE() << b.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), b.message) << b.name;
        }
    }
    EXPECT_THROW(Segments::readSegmentFile("S1", dir.file("missing.seg").c_str(), targets.pointers, values),
                 std::invalid_argument);
    try {
        s.writeSegmentFile(dir.file("no/such/dir.seg").c_str(), "S1", {"chr1"});
        ADD_FAILURE() << "no error for an unwritable path";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("CNV: Failed to open file "), std::string::npos) << e.what();
    }
    // A write that fails (a full device) is reported at the close, never
    // passed over.
    if (access("/dev/full", W_OK) == 0) {
        try {
            s.writeSegmentFile("/dev/full", "S1", {"chr1"});
            ADD_FAILURE() << "no error for a full device";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("CNV: Failed to close file /dev/full: "), std::string::npos)
                << e.what();
        }
    }
}

// Joint segments: construction counts the sites and targets inside
// [start, end); merge joins ranges (or takes the one present) and refuses two
// contigs; updateBounds narrows to the targets and widens to the sites;
// rebuildFromJointSegments lists one segment per joint segment over its
// sites.
TEST(SegmentCalls, JointSegments) {
    TargetSet cnvTargets({"chr1", "chr1", "chr1", "chr1"});
    const uint32_t cnvBounds[][2] = {{100, 200}, {300, 400}, {500, 600}, {700, 800}};
    for (int i = 0; i < 4; ++i)
        cnvTargets.records[i].start = cnvBounds[i][0], cnvTargets.records[i].stop = cnvBounds[i][1];
    TargetSet sites({"chr1", "chr1", "chr1", "chr1", "chr1"});
    const uint32_t positions[] = {150, 250, 350, 650, 900};
    for (int i = 0; i < 5; ++i) sites.records[i].start = positions[i], sites.records[i].stop = positions[i] + 1;
    const double cnvValues[] = {0, 0, 0, 0};
    const double siteValues[] = {0.1, 0.2, 0.3, 0.4, 0.5};
    Segments cnv(cnvTargets.pointers, cnvValues);
    Segments snp(sites.pointers, siteValues);
    Segment cnvAll("chr1", 0, 4, &cnv), snpAll("chr1", 0, 5, &snp);

    struct Case {
        const char* name;
        unsigned start, end;
        bool withCnv, withSnp;
        int cnvBegin, cnvEnd, snpBegin, snpEnd;
        unsigned boundStart, boundEnd;  // after updateBounds
    };
    for (const Case& c : std::vector<Case>{{"both", 120, 660, true, true, 0, 3, 0, 4, 120, 651},
                                           {"targets only", 120, 660, true, false, 0, 3, -1, -1, 120, 600},
                                           {"sites only", 200, 700, false, true, -1, -1, 1, 4, 250, 651},
                                           {"neither inside", 410, 490, true, true, -1, -1, -1, -1, 410, 490},
                                           {"no segments", 0, 1000, false, false, -1, -1, -1, -1, 0, 1000}}) {
        JointSegment j("chr1", c.start, c.end, c.withCnv ? &cnvAll : nullptr, c.withSnp ? &snpAll : nullptr);
        EXPECT_EQ(j.length, static_cast<int>(c.end - c.start)) << c.name;
        EXPECT_EQ(j.cnvSegments, c.withCnv ? &cnv : nullptr) << c.name;
        EXPECT_EQ(j.snpSegments, c.withSnp ? &snp : nullptr) << c.name;
        EXPECT_EQ(std::vector<int>({j.cnvBegin, j.cnvEnd, j.cnvCount, j.snpBegin, j.snpEnd, j.snpCount}),
                  std::vector<int>({c.cnvBegin, c.cnvEnd, c.cnvBegin < 0 ? 0 : c.cnvEnd - c.cnvBegin, c.snpBegin,
                                    c.snpEnd, c.snpBegin < 0 ? 0 : c.snpEnd - c.snpBegin}))
            << c.name;
        j.updateBounds();
        EXPECT_EQ(j.start, c.boundStart) << c.name;
        EXPECT_EQ(j.end, c.boundEnd) << c.name;
    }

    const JointSegment left("chr1", 100, 320, &cnvAll, &snpAll);    // targets 0-1, sites 0-1
    const JointSegment middle("chr1", 320, 480, nullptr, &snpAll);  // site 2
    const JointSegment right("chr1", 480, 1000, &cnvAll, &snpAll);  // targets 2-3, sites 3-4
    JointSegment both = JointSegment::merge(left, right);
    EXPECT_EQ(std::vector<int>({static_cast<int>(both.start), static_cast<int>(both.end), both.length, both.cnvBegin,
                                both.cnvEnd, both.cnvCount, both.snpBegin, both.snpEnd, both.snpCount}),
              std::vector<int>({100, 1000, 900, 0, 4, 4, 0, 5, 5}));
    JointSegment onlyLeft = JointSegment::merge(left, middle);
    EXPECT_EQ(std::vector<int>({onlyLeft.cnvBegin, onlyLeft.cnvEnd, onlyLeft.cnvCount, onlyLeft.snpBegin,
                                onlyLeft.snpEnd, onlyLeft.snpCount}),
              std::vector<int>({0, 2, 2, 0, 3, 3}));
    EXPECT_EQ(onlyLeft.cnvSegments, &cnv);
    const JointSegment empty("chr1", 410, 490, nullptr, nullptr);
    JointSegment neither = JointSegment::merge(empty, empty);
    EXPECT_EQ(std::vector<int>({neither.cnvBegin, neither.cnvCount, neither.snpBegin, neither.snpCount}),
              std::vector<int>({-1, 0, -1, 0}));
    JointSegment other = left;
    other.contig = "chr2";
    try {
        JointSegment::merge(left, other);
        ADD_FAILURE() << "merged across contigs";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot merge two segements on two contigs.");
    }

    snp.rebuildFromJointSegments({empty});
    ASSERT_EQ(snp.segments.size(), 1u);
    EXPECT_EQ(snp.segments[0]->count, 0) << "a joint segment without sites gives an empty piece";
    EXPECT_TRUE(snp.segments[0]->values.empty());
    snp.rebuildFromJointSegments({left, middle, right});
    ASSERT_EQ(snp.segments.size(), 3u);
    const int ranges[][2] = {{0, 2}, {2, 3}, {3, 5}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(snp.segments[i]->start, ranges[i][0]);
        EXPECT_EQ(snp.segments[i]->end, ranges[i][1]);
        EXPECT_EQ(snp.segments[i]->values, std::vector<double>(siteValues + ranges[i][0], siteValues + ranges[i][1]));
    }
}

}  // namespace Segments_test
