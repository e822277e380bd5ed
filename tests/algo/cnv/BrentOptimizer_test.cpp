#include "algo/cnv/BrentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "support/TestSupport.h"

namespace BrentOptimizer_test {

using namespace olvex::test;

namespace {

// The oracle's functions (numeric_oracle.py), with the same arithmetic:
// "quad C S", "binom K N", "xlogx", "cosine".
std::function<double(double)> named(const std::string& spec) {
    std::istringstream words(spec);
    std::string name;
    double p = 0, q = 0;
    words >> name >> p >> q;
    if (name == "quad") return [=](double x) { return q * ((x - p) * (x - p)) + 1; };
    if (name == "binom") return [=](double x) { return p * std::log(x) + (q - p) * std::log(1 - x); };
    if (name == "xlogx") return [](double x) { return x * std::log(x); };
    return [](double x) { return std::cos(x); };
}

std::string numbers(std::initializer_list<double> values) {
    std::string text;
    char word[32];
    for (double v : values) {
        std::snprintf(word, sizeof word, " %.17g", v);
        text += word;
    }
    return text;
}

// The oracle's words for a function: its name, then the goal and the
// numbers, then its parameters.
std::string oracleCase(const std::string& kind, const std::string& spec, int goal, const std::string& middle) {
    std::istringstream words(spec);
    std::string name, params;
    words >> name;
    std::getline(words, params);
    return kind + ' ' + name + ' ' + std::to_string(goal) + middle + params + '\n';
}

}  // namespace

// Smooth functions, maximised and minimised, against
// scipy.optimize.minimize_scalar(method="bounded"): the point lies within the
// optimiser's own tolerance of scipy's, and the value returned is the
// function's own value there (never negated). Bounds given high to low are
// swapped; an optimum on a bound is approached to within the tolerance.
TEST(BrentOptimizer, MatchesScipyBounded) {
    ASSERT_TRUE(requirePython("scipy"));
    struct Case {
        const char* name;
        std::string function;
        int goal;
        double lower, upper, start, relative, absolute;
    };
    const std::vector<Case> table = {
        {"quadratic", "quad 0.3 4", 1, -2, 5, 1.5, 1e-8, 1e-10},
        {"quadratic from a bound", "quad -7 0.5", 1, -10, 10, 10, 1e-6, 1e-8},
        {"quadratic, bounds swapped", "quad 2.5 1", 1, 6, -1, 0, 1e-8, 1e-10},
        {"binomial log-likelihood", "binom 7 50", 0, 1e-6, 1 - 1e-6, 0.5, 1e-8, 1e-10},
        {"binomial, coarse thresholds", "binom 31 40", 0, 0.01, 0.99, 0.2, 0.01, 0.001},
        {"x ln x", "xlogx", 1, 0.05, 3, 2, 1e-8, 1e-10},
        {"cosine maximum on a bound", "cosine", 0, 0.5, 3, 2, 1e-8, 1e-10},
    };
    std::ostringstream cases;
    for (const Case& c : table) cases << oracleCase("brent", c.function, c.goal, numbers({c.lower, c.upper}));
    auto rows = cnvOracle("numeric_oracle.py", cases.str());
    ASSERT_EQ(rows.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        const auto f = named(c.function);
        BrentOptimizer optimizer(100, c.relative, c.absolute);
        auto [point, value] = optimizer.optimize(f, c.goal, c.lower, c.upper, c.start);
        const double expected = rows[i].at(0);
        const double tolerance = 2 * (c.relative * std::abs(expected) + c.absolute) + 1e-9;
        EXPECT_NEAR(point, expected, tolerance) << c.name;
        EXPECT_EQ(value, f(point)) << c.name;
        // A tight search reaches scipy's optimum value; a coarse one only
        // its point's tolerance.
        if (c.relative > 1e-6) continue;
        if (c.goal == 0)
            EXPECT_GE(value, rows[i].at(1) - 1e-9 * std::abs(rows[i].at(1))) << c.name;
        else
            EXPECT_LE(value, rows[i].at(1) + 1e-9 * std::abs(rows[i].at(1))) << c.name;
    }
}

// Every point evaluated, in order, and the pair returned, bit for bit against
// a step-by-step Python transcription of the search: parabolic and golden
// steps, the tolerance step beside a bound, the iteration cap.
TEST(BrentOptimizer, StepsMatchTranscription) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Case {
        const char* name;
        std::string function;
        int goal;
        double lower, upper, start;
        int maxIterations;
        double relative, absolute;
    };
    const std::vector<Case> table = {
        {"quadratic", "quad 0.3 4", 1, -2, 5, 1.5, 100, 1e-8, 1e-10},
        {"binomial, coarse", "binom 31 40", 0, 0.01, 0.99, 0.2, 100, 0.01, 0.001},
        {"x ln x", "xlogx", 1, 0.05, 3, 2, 100, 1e-8, 1e-10},
        {"cosine on a bound", "cosine", 0, 0.5, 3, 2, 100, 1e-8, 1e-10},
        {"cosine, two minima", "cosine", 1, -1, 10, 0.4, 100, 1e-6, 0},
        {"cap of 5", "binom 7 50", 0, 1e-6, 1 - 1e-6, 0.9, 5, 1e-12, 1e-14},
    };
    std::ostringstream cases;
    for (const Case& c : table)
        cases << oracleCase("brenttrace", c.function, c.goal,
                            numbers({c.lower, c.upper, c.start}) + ' ' + std::to_string(c.maxIterations) +
                                numbers({c.relative, c.absolute}));
    auto rows = cnvOracle("numeric_oracle.py", cases.str());
    ASSERT_EQ(rows.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const Case& c = table[i];
        const auto f = named(c.function);
        std::vector<double> ours;
        BrentOptimizer optimizer(c.maxIterations, c.relative, c.absolute);
        auto [point, value] = optimizer.optimize(
            [&](double x) {
                ours.push_back(x);
                return f(x);
            },
            c.goal, c.lower, c.upper, c.start);
        ours.push_back(point);
        ours.push_back(value);
        EXPECT_EQ(ours, rows[i]) << c.name;
        EXPECT_LE(ours.size(), static_cast<size_t>(c.maxIterations) + 3) << c.name;
    }
}

// The iteration cap ends the search without an error and returns the best
// pair evaluated; equal values keep the pair found first; an interval that is
// already within tolerance returns the start after one evaluation.
TEST(BrentOptimizer, CapsTiesAndEmptyIntervals) {
    struct Case {
        const char* name;
        std::function<double(double)> f;
        int goal;
        double lower, upper, start;
        int maxIterations;
        int evaluations;  // expected count; -1: any
        double point;     // expected point; NaN: the best evaluated
    };
    const double kAny = std::nan("");
    const std::vector<Case> table = {
        {"cap of 3", [](double x) { return std::abs(x - 0.123); }, 1, 0, 100, 90, 3, 4, kAny},
        {"cap of 0", [](double x) { return x * x; }, 1, -1, 1, 0.5, 0, 1, 0.5},
        {"constant, minimised", [](double) { return 2.0; }, 1, -3, 3, 1, 100, -1, 1},
        {"constant, maximised", [](double) { return 2.0; }, 0, -3, 3, -2, 100, -1, -2},
        {"single point", [](double x) { return x; }, 0, 4, 4, 4, 100, 1, 4},
        {"single point at 0", [](double x) { return x; }, 1, 0, 0, 0, 100, 1, 0},
    };
    for (const Case& c : table) {
        std::vector<std::pair<double, double>> seen;
        auto counted = [&](double x) {
            seen.emplace_back(x, c.f(x));
            return seen.back().second;
        };
        BrentOptimizer optimizer(c.maxIterations, 1e-10, 1e-12);
        auto [point, value] = optimizer.optimize(counted, c.goal, c.lower, c.upper, c.start);
        if (c.evaluations >= 0) {
            EXPECT_EQ(static_cast<int>(seen.size()), c.evaluations) << c.name;
        }
        EXPECT_LE(static_cast<int>(seen.size()), c.maxIterations + 1) << c.name;
        if (std::isnan(c.point)) {
            auto best = seen.front();
            for (auto pair : seen)
                if (pair.second < best.second) best = pair;
            EXPECT_EQ(point, best.first) << c.name;
        } else {
            EXPECT_EQ(point, c.point) << c.name;
        }
        EXPECT_EQ(value, c.f(point)) << c.name;
    }
}

}  // namespace BrentOptimizer_test
