#include "algo/cnv/SliceSampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "support/TestSupport.h"

namespace SliceSampler_test {

using namespace olvex::test;

namespace {

constexpr double kSeed42State = 0x5DEECE647;

JavaUtil::Random seeded42() {
    JavaUtil::Random random(42);
    EXPECT_EQ(random.state(), kSeed42State);
    return random;
}

}  // namespace

// The partial sums of ln2^i / i!: 16 of them, from ln 2 up to exactly 1.
TEST(SliceSampler, ExponentialTable) {
    const std::vector<double>& q = exponentialTable();
    ASSERT_EQ(q.size(), 16u);
    EXPECT_EQ(q.front(), 0.6931471805599453);
    EXPECT_EQ(q.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(q.begin(), q.end()));
    EXPECT_LT(q[14], 1.0);
}

// From the seed-42 state the first uniforms are 0.7275636800328681,
// 0.6832234717598454 and 0.30871945533265976: the first two are returned as
// 2u - 1, the third is doubled once and returns ln 2 + 2(2u) - 1. Then
// 10^5 draws of mean 1 and 2 10^4 of mean 40 pass a Kolmogorov-Smirnov test
// against scipy's exponential of that mean (p > 0.01); they also reach the
// branch that takes the minimum of several uniforms.
TEST(SliceSampler, ExponentialDraws) {
    ASSERT_TRUE(requirePython("scipy"));
    JavaUtil::Random random = seeded42();
    EXPECT_EQ(sampleExponential(2.0, random), 2.0 * (2 * 0.7275636800328681 - 1));
    EXPECT_EQ(sampleExponential(2.0, random), 2.0 * (2 * 0.6832234717598454 - 1));
    EXPECT_EQ(sampleExponential(1.0, random), 0.6931471805599453 + (2 * (2 * 0.30871945533265976) - 1));

    std::ostringstream cases;
    const std::vector<std::pair<double, int>> means = {{1.0, 100000}, {40.0, 20000}};
    for (auto [mean, count] : means) {
        cases << "kstest " << mean << ' ' << count;
        std::vector<double> v(count);
        for (double& x : v) x = sampleExponential(mean, random);
        EXPECT_GT(*std::min_element(v.begin(), v.end()), 0.0);
        putValues(cases, v.data(), v.size());
        cases << '\n';
    }
    for (const auto& row : cnvOracle("numeric_oracle.py", cases.str())) {
        EXPECT_GT(row.at(1), 0.01) << "statistic " << row.at(0);
    }
}

// Thinned chains on a normal and a beta log-density keep their target's
// mean, standard deviation and quartiles (scipy.stats) within a few per cent
// of the standard deviation; the density is never evaluated outside the
// bounds.
TEST(SliceSampler, ChainsMatchTheirTargets) {
    ASSERT_TRUE(requirePython("scipy"));
    struct Case {
        const char* name;
        std::string target;
        LogDensity f;
        double lower, upper, start;
    };
    const double mu = 1.5, sigma = 0.7, a = 2, b = 5;
    const std::vector<Case> table = {
        {"normal", "target norm 1.5 0.7", [&](double x) { return -0.5 * std::pow((x - mu) / sigma, 2); }, -20, 20, 9},
        // The mode sits close to the lower bound of 0.
        {"beta", "target beta 2 5", [&](double x) { return (a - 1) * std::log(x) + (b - 1) * std::log1p(-x); }, 0, 1,
         0.9},
    };
    std::ostringstream cases;
    for (const Case& c : table) cases << c.target << '\n';
    auto targets = cnvOracle("numeric_oracle.py", cases.str());
    ASSERT_EQ(targets.size(), table.size());

    constexpr int kBurnIn = 200, kKept = 20000, kThin = 3;
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        bool outside = false;
        LogDensity f = [&](double x) {
            if (!(x > c.lower && x < c.upper)) outside = true;
            return c.f(x);
        };
        JavaUtil::Random random = seeded42();
        double x = c.start;
        std::vector<double> chain;
        for (int step = 0; step < kBurnIn + kKept * kThin; ++step) {
            x = sliceSample(random, f, c.lower, c.upper, x, estimateSliceWidth(f, x));
            if (step >= kBurnIn && step % kThin == 0) chain.push_back(x);
        }
        EXPECT_FALSE(outside) << c.name;
        double sum = 0, squares = 0;
        for (double v : chain) sum += v;
        const double mean = sum / chain.size();
        for (double v : chain) squares += (v - mean) * (v - mean);
        std::sort(chain.begin(), chain.end());
        auto quantile = [&](double p) { return chain[static_cast<size_t>(p * (chain.size() - 1))]; };
        const std::vector<double>& t = targets[i];
        const double sd = t.at(1);
        EXPECT_NEAR(mean, t.at(0), 0.03 * sd) << c.name;
        EXPECT_NEAR(std::sqrt(squares / (chain.size() - 1)), sd, 0.03 * sd) << c.name;
        EXPECT_NEAR(quantile(0.25), t.at(2), 0.04 * sd) << c.name;
        EXPECT_NEAR(quantile(0.5), t.at(3), 0.04 * sd) << c.name;
        EXPECT_NEAR(quantile(0.75), t.at(4), 0.04 * sd) << c.name;
    }
}

// Chains of updates, bit for bit, and their count of density evaluations
// against a step-by-step Python transcription of the sampler (its own
// java.util.Random and exponential sampler): step-outs on both sides up to
// the cap of 16, shrinkage, the proposal taken unchecked after 100
// rejections, bounds never evaluated.
TEST(SliceSampler, ChainsMatchTranscription) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Case {
        const char* name;
        const char* density;  // "norm MU SIGMA" or "beta A B"
        double p1, p2, lower, upper, start, width;
    };
    const std::vector<Case> table = {
        {"normal", "norm", 1.5, 0.7, -20, 20, 9, 0.5},
        {"normal, narrow bracket", "norm", 1.5, 0.7, -20, 20, 1.5, 1e-6},
        {"normal, start far outside", "norm", -3, 2, -5, 5, 1e6, 3},
        {"normal, bracket beyond the bounds", "norm", 1.5, 0.7, -20, 20, 9, 1e300},
        {"beta", "beta", 2, 5, 0, 1, 0.9, 0.3},
        {"beta, start below", "beta", 0.5, 0.5, 0, 1, -1, 2},
    };
    constexpr int kUpdates = 300;
    std::ostringstream cases;
    for (const Case& c : table) {
        cases << "slice " << c.density;
        const double numbers[] = {c.p1, c.p2, c.lower, c.upper, c.start, c.width};
        putValues(cases, numbers, 6);
        cases << ' ' << kUpdates << '\n';
    }
    auto rows = cnvOracle("numeric_oracle.py", cases.str());
    ASSERT_EQ(rows.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        long evaluations = 0;
        const bool normal = std::string(c.density) == "norm";
        const LogDensity f = [&](double x) {
            ++evaluations;
            if (normal) {
                const double z = (x - c.p1) / c.p2;
                return -0.5 * z * z;
            }
            return (c.p1 - 1) * std::log(x) + (c.p2 - 1) * std::log1p(-x);
        };
        JavaUtil::Random random = seeded42();
        std::vector<double> chain;
        double x = c.start;
        for (int k = 0; k < kUpdates; ++k) chain.push_back(x = sliceSample(random, f, c.lower, c.upper, x, c.width));
        chain.push_back(static_cast<double>(evaluations));
        EXPECT_EQ(chain, rows[i]) << c.name;
    }
}

// With width 0 neither the step-out nor the shrinkage can move the start, so
// the update returns the start clamped 1e-10 inside the bounds; the same
// clamp holds whatever the width when the start lies outside.
TEST(SliceSampler, ClampsTheStart) {
    const LogDensity flat = [](double) { return 0.0; };
    struct Case {
        double start, lower, upper, expected;
    };
    const std::vector<Case> table = {
        {0.3, 0, 1, 0.3}, {-5, 0, 1, 1e-10},    {7, 0, 1, 1 - 1e-10},
        {0, 0, 1, 1e-10}, {1, 0, 1, 1 - 1e-10}, {-3, -2, 5, -2 + 1e-10},
    };
    for (const Case& c : table) {
        JavaUtil::Random random = seeded42();
        EXPECT_EQ(sliceSample(random, flat, c.lower, c.upper, c.start, 0), c.expected) << c.start;
    }
    // A start outside is clamped before the density sees it.
    std::vector<double> seen;
    const LogDensity record = [&](double x) {
        seen.push_back(x);
        return -x;
    };
    JavaUtil::Random random = seeded42();
    const double x = sliceSample(random, record, 0, 1, 3, 0.5);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), 1 - 1e-10);
    EXPECT_GT(x, 0);
    EXPECT_LT(x, 1);
}

// The width from the curvature: 1/sqrt(-f'') where f is concave, else |x|/10;
// at 0 the step is 0 and the curvature NaN, so the width is 0.
TEST(SliceSampler, EstimateSliceWidth) {
    struct Case {
        const char* name;
        LogDensity f;
        double x, expected, tolerance;
    };
    const std::vector<Case> table = {
        {"normal sd 2", [](double x) { return -x * x / 8; }, 1.5, 2, 1e-3},
        {"normal sd 0.01", [](double x) { return -x * x / 2e-4; }, 3, 0.01, 1e-4},
        {"at zero", [](double x) { return -x * x / 8; }, 0, 0, 0},
        {"linear", [](double x) { return 3 * x + 1; }, -4, 0.4, 0},
        {"convex", [](double x) { return x * x; }, 2.5, 0.25, 0},
        {"NaN curvature", [](double) { return std::numeric_limits<double>::quiet_NaN(); }, -6, 0.6, 0},
    };
    for (const Case& c : table) {
        const double width = estimateSliceWidth(c.f, c.x);
        if (c.tolerance == 0)
            EXPECT_EQ(width, c.expected) << c.name;
        else
            EXPECT_NEAR(width, c.expected, c.tolerance) << c.name;
    }
}

}  // namespace SliceSampler_test
