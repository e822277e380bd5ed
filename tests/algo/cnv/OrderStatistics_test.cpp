#include "algo/cnv/OrderStatistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "support/TestSupport.h"

namespace OrderStatistics_test {

using namespace olvex::test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Random arrays in which most values repeat: small integers, a few
// continuous values, and runs of one value, of every length from 1 to 60 and
// a few longer ones.
std::vector<std::vector<double>> tiedArrays(uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> small(0, 4);
    std::uniform_real_distribution<double> real(-50, 50);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 60; ++n) lengths.push_back(n);
    for (size_t n : {127, 128, 1000, 1001}) lengths.push_back(n);
    std::vector<std::vector<double>> arrays;
    for (size_t n : lengths) {
        std::vector<double> v(n);
        for (double& x : v) x = gen() % 4 == 0 ? real(gen) : small(gen);
        if (n > 5 && gen() % 3 == 0) std::fill(v.begin() + n / 3, v.begin() + 2 * n / 3, v[0]);
        arrays.push_back(std::move(v));
    }
    arrays.push_back(std::vector<double>(40, 7.0));
    return arrays;
}

}  // namespace

// The small cases: medians of one to four values and the percentiles of
// {1, 2, 3, 4}, in both in-place modes.
TEST(OrderStatistics, SmallCases) {
    struct Case {
        std::vector<double> values;
        double p;  // NaN for the median
        double want;
    };
    const Case cases[] = {
        {{5}, kNaN, 5},          {{1, 4}, kNaN, 2.5},    {{3, 1, 2}, kNaN, 2},  {{4, 1, 3, 2}, kNaN, 2.5},
        {{1, 2, 3, 4}, 0, 1},    {{1, 2, 3, 4}, 10, 1},  // position 0.5 floors to 0: the minimum
        {{1, 2, 3, 4}, 50, 2.5}, {{1, 2, 3, 4}, 100, 4}, {{1, 2, 3, 4}, -3, 1}, {{1, 2, 3, 4}, 250, 4},
        {{4, 3, 2, 1}, 90, 4},  // position 4.5: past the last rank
        {{4, 3, 2, 1}, 30, 1.5},
    };
    for (const Case& c : cases) {
        for (bool inPlace : {false, true}) {
            std::vector<double> v = c.values;
            double got = std::isnan(c.p) ? median(v.data(), static_cast<int>(v.size()), inPlace)
                                         : percentile(v.data(), static_cast<int>(v.size()), inPlace, c.p);
            EXPECT_EQ(got, c.want) << "p " << c.p << " inPlace " << inPlace << " of " << c.values.size() << " values";
            if (!inPlace) {
                EXPECT_EQ(v, c.values) << "the caller's array changed";
            }
            std::sort(v.begin(), v.end());
            std::vector<double> sorted = c.values;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(v, sorted) << "the values are not a permutation of the input";
        }
    }
    std::vector<double> one = {2.5};
    EXPECT_EQ(medianInPlace(one.data(), 1), 2.5);
    EXPECT_EQ(medianOfCopy(one.data(), 1), 2.5);
}

// Selection over no values, or at a rank outside the range, fails with the
// partition message; so does a pivot outside the range.
TEST(OrderStatistics, EmptyRangesThrow) {
    std::vector<double> v = {1, 2, 3};
    const std::function<void()> calls[] = {
        [&] { median(v.data(), 0, true); },         [&] { median(nullptr, 0, false); },
        [&] { medianOfCopy(v.data(), 0); },         [&] { medianInPlace(v.data(), 0); },
        [&] { percentile(v.data(), 0, true, 50); }, [&] { percentile(nullptr, 0, false, 0); },
        [&] { quickSelect(v.data(), 0, 3, 3); },    [&] { quickSelect(v.data(), 1, 3, 0); },
        [&] { partitionArray(v.data(), 0, 2, 3); }, [&] { partitionArray(v.data(), 1, 2, 0); },
    };
    for (const auto& call : calls) EXPECT_EQ(failureOf(call), "Failed to perform array partition.");
    EXPECT_THROW(median(v.data(), 0, true), std::invalid_argument);
}

// `quickSelect` gives the k-th value of the sorted range for every k, also
// over an inner range, whose outside it leaves alone.
TEST(OrderStatistics, QuickSelectEveryRank) {
    std::srand(7);
    for (const auto& values : tiedArrays(11)) {
        const int n = static_cast<int>(values.size());
        if (n > 200) continue;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < n; ++k) {
            std::vector<double> v = values;
            ASSERT_EQ(quickSelect(v.data(), 0, n, k), sorted[k]) << "rank " << k << " of " << n;
        }
        if (n < 4) continue;
        const int lo = n / 4, end = n - n / 4;
        std::vector<double> inner(values.begin() + lo, values.begin() + end);
        std::sort(inner.begin(), inner.end());
        for (int k = lo; k < end; ++k) {
            std::vector<double> v = values;
            ASSERT_EQ(quickSelect(v.data(), lo, end, k), inner[k - lo]) << "rank " << k << " in [" << lo << ", " << end;
            ASSERT_TRUE(std::equal(v.begin(), v.begin() + lo, values.begin()));
            ASSERT_TRUE(std::equal(v.begin() + end, v.end(), values.begin() + end));
        }
    }
}

// One partition: the pivot value lands at the returned index with nothing
// greater on its left and nothing smaller on its right; a NaN pivot and a
// range of one value move nothing; a NaN elsewhere ends it.
TEST(OrderStatistics, PartitionOrdersAroundThePivot) {
    for (const auto& values : tiedArrays(5)) {
        const int n = static_cast<int>(values.size());
        for (int pivot : {0, n / 2, n - 1}) {
            std::vector<double> v = values;
            const double pv = v[pivot];
            int j = partitionArray(v.data(), 0, n - 1, pivot);
            ASSERT_GE(j, 0);
            ASSERT_LT(j, n);
            ASSERT_EQ(v[j], pv) << n << " values, pivot " << pivot;
            for (int i = 0; i < j; ++i) ASSERT_LE(v[i], pv);
            for (int i = j + 1; i < n; ++i) ASSERT_GE(v[i], pv);
            std::vector<double> a = v, b = values;
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            ASSERT_EQ(a, b);
        }
    }
    std::vector<double> v = {3, kNaN, 1, 2};
    EXPECT_EQ(partitionArray(v.data(), 0, 3, 1), 1);
    EXPECT_EQ(v[0], 3);
    EXPECT_EQ(v[2], 1);
    EXPECT_EQ(partitionArray(v.data(), 2, 2, 2), 2);
    // Another NaN of the range ends the partition at its index.
    for (int pivot : {0, 2, 3}) {
        std::vector<double> w = {2, kNaN, 3, 1};
        EXPECT_TRUE(std::isnan(w[partitionArray(w.data(), 0, 3, pivot)])) << "pivot " << pivot;
    }
}

// `median` equals numpy.median and `percentile` numpy's "weibull" method on
// arrays with many equal values; neither changes the caller's array unless
// asked to.
TEST(OrderStatistics, MedianAndPercentileMatchNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    const double ps[] = {0, 0.1, 1, 2.5, 10, 25, 33.3, 50, 66.7, 75, 90, 97.5, 99.9, 100};
    auto arrays = tiedArrays(23);
    std::ostringstream cases;
    for (const auto& v : arrays) {
        cases << "median " << v.size();
        putValues(cases, v.data(), v.size());
        cases << '\n';
        for (double p : ps) {
            cases << "percentile " << v.size() << ' ' << p;
            putValues(cases, v.data(), v.size());
            cases << '\n';
        }
    }
    auto want = matrixOracle(cases.str());
    ASSERT_EQ(want.size(), arrays.size() * (1 + std::size(ps)));
    size_t row = 0;
    std::srand(99);
    for (const auto& values : arrays) {
        const int n = static_cast<int>(values.size());
        std::vector<double> v = values;
        EXPECT_EQ(median(v.data(), n, false), want[row++][0]) << n << " values";
        EXPECT_EQ(v, values) << "median with inPlace false reordered the array";
        for (double p : ps) {
            const double w = want[row++][0];
            EXPECT_NEAR(percentile(v.data(), n, false, p), w, 1e-12 * std::max(1.0, std::fabs(w)))
                << "p " << p << " of " << n << " values";
            EXPECT_EQ(v, values);
            std::vector<double> scratch = values;
            EXPECT_NEAR(percentile(scratch.data(), n, true, p), w, 1e-12 * std::max(1.0, std::fabs(w)));
        }
        EXPECT_EQ(medianInPlace(v.data(), n), want[row - 1 - std::size(ps)][0]);
    }
}

// A NaN among the values makes the selected value NaN wherever it stands,
// and the selection ends (the scan cannot order it).
TEST(OrderStatistics, NaNValuesGiveNaN) {
    const std::vector<std::vector<double>> arrays = {
        {kNaN},
        {kNaN, 1},
        {1, kNaN},
        {kNaN, kNaN},
        {1, kNaN, 3},
        {2, 2, kNaN, 2, 2},
        {kNaN, 5, 4, 3, 2, 1, kNaN},
        {1, 2, 3, 4, 5, 6, 7, 8, kNaN},
    };
    std::srand(3);
    for (const auto& values : arrays) {
        const int n = static_cast<int>(values.size());
        for (int round = 0; round < 20; ++round) {
            std::vector<double> v = values;
            EXPECT_TRUE(std::isnan(median(v.data(), n, true))) << n << " values";
            v = values;
            EXPECT_TRUE(std::isnan(percentile(v.data(), n, true, 50)));
            for (int k = 0; k < n; ++k) {
                v = values;
                EXPECT_TRUE(std::isnan(quickSelect(v.data(), 0, n, k))) << "rank " << k << " of " << n;
            }
        }
    }
    std::vector<double> v = {1, 2, 3};
    EXPECT_TRUE(std::isnan(percentile(v.data(), 3, true, kNaN)));
}

// The sample standard deviation against numpy (ddof 1).
TEST(OrderStatistics, StandardDeviationMatchesNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    std::mt19937 gen(5);
    std::normal_distribution<double> normal(100, 3);
    std::vector<std::vector<double>> arrays = {{1, 2}, {5, 5, 5}, {1e9 + 1, 1e9 + 2, 1e9 + 3}};
    for (int n : {2, 3, 10, 1000}) {
        std::vector<double> v(n);
        for (double& x : v) x = normal(gen);
        arrays.push_back(v);
    }
    std::ostringstream cases;
    for (const auto& v : arrays) {
        cases << "std " << v.size();
        putValues(cases, v.data(), v.size());
        cases << '\n';
    }
    auto want = matrixOracle(cases.str());
    ASSERT_EQ(want.size(), arrays.size());
    for (size_t i = 0; i < arrays.size(); ++i)
        EXPECT_NEAR(standardDeviation(arrays[i].data(), static_cast<int>(arrays[i].size())), want[i][0],
                    1e-12 * std::max(1.0, want[i][0]))
            << arrays[i].size() << " values";
    std::vector<double> one = {4};
    EXPECT_TRUE(std::isnan(standardDeviation(one.data(), 1)));
}

}  // namespace OrderStatistics_test
