#include "algo/cnv/PosteriorSummary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "support/TestSupport.h"

namespace PosteriorSummary_test {

using namespace olvex::test;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<double> summaryValues(const PosteriorSummary& s) {
    std::vector<double> v = {s.center, s.lower, s.upper};
    v.insert(v.end(), s.deciles.begin(), s.deciles.end());
    return v;
}

std::vector<double> oneToTwenty() {
    std::vector<double> v(20);
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}

}  // namespace

// Summaries of known entries: (center, lower, upper) then the nine deciles
// where given. A spread-out set's center is only held inside the data's
// range here (the oracle test below checks it); NaN entries must be NaN.
TEST(PosteriorSummary, KnownSummaries) {
    struct Case {
        const char* name;
        std::vector<double> samples;
        double alpha;
        bool centerKnown;
        std::vector<double> expected;
    };
    const std::vector<Case> table = {
        {"one sample", {3.25}, 0.05, true, std::vector<double>(12, 3.25)},
        {"one sample 0", {0.0}, 0.05, true, std::vector<double>(12, 0.0)},
        {"equal samples", std::vector<double>(50, -1.5), 0.05, true, std::vector<double>(12, -1.5)},
        // k = 19: the only window is the whole range; the 10th percentile
        // lies at position 2.1.
        {"1..20", oneToTwenty(), 0.05, false, {0, 1, 20, 2.1, 4.2, 6.3, 8.4, 10.5, 12.6, 14.7, 16.8, 18.9}},
        // k = 2 of the sorted 0 1 2 10 30: windows [0, 2], [1, 10], [2, 30].
        {"narrowest window", {2, 0, 10, 1, 30}, 0.5, false, {0, 0, 2}},
        // k = 1: windows [0, 1] and [1, 2] tie at width 1; the leftmost is
        // kept.
        {"leftmost of tied windows", {1, 0, 2}, 0.5, false, {0, 0, 1}},
        {"narrowest window inside", {0, 5, 5.5, 6, 6.2, 20, 40}, 0.5, false, {0, 5, 6.2}},
        {"all NaN", std::vector<double>(10, kNaN), 0.05, true, std::vector<double>(12, kNaN)},
        {"one NaN among numbers", {1, 2, kNaN, 4}, 0.05, true, {kNaN, kNaN, kNaN}},
    };
    for (const Case& c : table) {
        const std::vector<double> before = c.samples;
        const std::vector<double> got = summaryValues(summarizePosterior(c.samples, c.alpha));
        EXPECT_EQ(std::memcmp(before.data(), c.samples.data(), before.size() * sizeof(double)), 0) << c.name;
        for (size_t i = c.centerKnown ? 0 : 1; i < c.expected.size(); ++i) {
            if (std::isnan(c.expected[i]))
                EXPECT_TRUE(std::isnan(got[i])) << c.name << " entry " << i << " is " << got[i];
            else
                EXPECT_DOUBLE_EQ(got[i], c.expected[i]) << c.name << " entry " << i;
        }
        if (!c.centerKnown) {
            EXPECT_GE(got[0], *std::min_element(c.samples.begin(), c.samples.end())) << c.name;
            EXPECT_LE(got[0], *std::max_element(c.samples.begin(), c.samples.end())) << c.name;
        }
    }
}

// The argument errors and their texts.
TEST(PosteriorSummary, ArgumentErrors) {
    struct Case {
        std::vector<double> samples;
        double alpha;
        const char* message;
    };
    const std::vector<Case> table = {
        {{}, 0.05, "Cannot get posterior for zero-length dataset."},
        {{}, 0, "Cannot get posterior for zero-length dataset."},
        {{1, 2}, 0, "Alpha should be within 0 and 1."},
        {{1, 2}, 1, "Alpha should be within 0 and 1."},
        {{1, 2}, -0.5, "Alpha should be within 0 and 1."},
        {{1, 2}, kNaN, "Alpha should be within 0 and 1."},
    };
    for (const Case& c : table) {
        try {
            summarizePosterior(c.samples, c.alpha);
            ADD_FAILURE() << "no error for alpha " << c.alpha;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    PosteriorSummary summary{};
    try {
        computeDeciles(std::vector<double>{}, summary);
        ADD_FAILURE() << "no error for empty deciles";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot get percentile for zero-length dataset.");
    }
    EXPECT_THROW(computeDeciles(nullptr, 0, summary), std::invalid_argument);
}

// Random sample sets against numpy: the mode equals the maximum of the same
// kernel density on a fine grid within the optimiser's tolerance, the
// interval is the leftmost narrowest window, and the deciles are numpy's
// "weibull" percentiles. Both forms of computeDeciles agree.
TEST(PosteriorSummary, MatchesNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    std::mt19937_64 gen(11);
    std::vector<std::vector<double>> sets;
    std::vector<double> alphas;
    for (int n : {2, 3, 7, 50, 100, 100, 100}) {
        std::gamma_distribution<double> gamma(n % 2 ? 2.0 : 9.0, 0.3);
        std::vector<double> v(n);
        for (double& x : v) x = gamma(gen);
        sets.push_back(v);
        alphas.push_back(sets.size() % 2 ? 0.05 : 0.32);
    }
    std::ostringstream cases;
    for (size_t i = 0; i < sets.size(); ++i) {
        cases << "summary " << alphas[i] << ' ' << sets[i].size();
        putValues(cases, sets[i].data(), sets[i].size());
        cases << '\n';
    }
    auto rows = cnvOracle("numeric_oracle.py", cases.str());
    ASSERT_EQ(rows.size(), sets.size());
    for (size_t i = 0; i < sets.size(); ++i) {
        const std::vector<double>& v = sets[i];
        const std::vector<double> got = summaryValues(summarizePosterior(v, alphas[i]));
        const double range = *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
        EXPECT_NEAR(got[0], rows[i].at(0), 2 * (0.01 * std::abs(rows[i][0]) + 0.01 * range) + range / 20000)
            << "set " << i;
        for (size_t j = 1; j < 12; ++j) EXPECT_DOUBLE_EQ(got[j], rows[i].at(j)) << "set " << i << " entry " << j;

        PosteriorSummary fromVector{}, fromArray{};
        computeDeciles(v, fromVector);
        std::vector<double> copy = v;
        computeDeciles(copy.data(), static_cast<int>(copy.size()), fromArray);
        EXPECT_EQ(fromVector.deciles, fromArray.deciles);
        for (size_t j = 0; j < 9; ++j) EXPECT_DOUBLE_EQ(fromVector.deciles[j], rows[i][3 + j]);
    }
}

// The kernel density: the normal density at one sample, the mean over
// several, and 0 with none.
TEST(PosteriorSummary, GaussianKernelDensity) {
    struct Case {
        double point;
        std::vector<double> samples;
        double bandwidth, expected;
    };
    const double phi0 = 0.3989422804014327;  // 1 / sqrt(2 pi)
    const std::vector<Case> table = {
        {0, {0}, 1, phi0},
        {3, {1}, 2, phi0 * std::exp(-0.5) / 2},
        {0, {-1, 1}, 1, phi0 * std::exp(-0.5)},
        {0, {0, 0, 0, 10}, 0.5, 0.75 * 2 * phi0},
        {5, {}, 1, 0},
    };
    for (const Case& c : table)
        EXPECT_NEAR(gaussianKernelDensity(c.point, c.samples, c.bandwidth), c.expected, 1e-15) << c.point;
}

}  // namespace PosteriorSummary_test
