/*
 * Holds log10-space sums, Phred tables, factorials, binomials, inverse error functions and the
 * rank-sum z to independent references. Most references are direct formulas worked out on the
 * spot; the inverse error functions and the rank sum also use rows printed by a Python script,
 * which runOracle starts and parses anew for each test that needs it. Exact equality is asked
 * where a value must come through untouched, and a tolerance fitted to double or float elsewhere.
 * The log10 tables are shared by the whole process, so the growth tests leave them larger for
 * whatever runs next.
 */
#include "base/Log10Math.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/StringUtils.h"
#include "support/TestSupport.h"

namespace Log10Math_test {

using namespace olvex::test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Taking out the larger argument m keeps one power at 10^0 = 1, so the sum cannot underflow: for
// -400 and -401 it is -400 + log10(1 + 0.1), although 10^-400 itself is 0 in a double.
double exactLog10Add(double a, double b) {
    double m = std::max(a, b);
    // Both arguments are -inf here, and a - m would be -inf minus -inf, which is NaN.
    if (m == -kInf) return m;
    return m + std::log10(std::pow(10.0, a - m) + std::pow(10.0, b - m));
}

}  // namespace

TEST(Log10Math, AddApproxStaysWithinTableTolerance) {
    // A dense sweep of differences (including the cut-off at 8) at several
    // offsets, both argument orders: within the stated 1e-4, and within the
    // 2.5e-5 that half a table step at the steepest slope allows.
    double worst = 0, worstFloat = 0;
    for (double high : {0.0, -3.7, -12.25, 5.5}) {
        // The last difference is 100000 * 0.0000937 = 9.37, so the sweep runs well past the
        // cut-off.
        for (int i = 0; i <= 100000; ++i) {
            double low = high - i * 0.0000937;
            double exact = exactLog10Add(high, low);
            double a = log10AddApprox(high, low), b = log10AddApprox(low, high);
            ASSERT_EQ(a, b);
            worst = std::max(worst, std::fabs(a - exact));
            float f = log10AddApproxFloat(static_cast<float>(high), static_cast<float>(low));
            worstFloat = std::max(worstFloat, std::fabs(static_cast<double>(f) - exact));
        }
    }
    // The slope of log10(1 + 10^-d) is steepest at d = 0, where it is 1/2, so an error of 2.5e-5
    // corresponds to half a step of 5e-5, a table step of 1e-4.
    EXPECT_LT(worst, 2.51e-5);
    // The float bound is wider because the arguments are rounded before the call while exact comes
    // from the doubles; near -20 neighbouring floats are about 1.9e-6 apart.
    EXPECT_LT(worstFloat, 1e-4);
    EXPECT_GT(worst, 1e-6);  // it is a table, not the exact formula
}

TEST(Log10Math, AddApproxEdgeRows) {
    EXPECT_EQ(log10AddApprox(-kInf, -3.0), -3.0);
    EXPECT_EQ(log10AddApprox(-3.0, -kInf), -3.0);
    EXPECT_EQ(log10AddApprox(-kInf, -kInf), -kInf);
    // The true sum is about 4.3e-9 above 0, yet the larger argument must come back unchanged: the
    // cut-off includes a difference of exactly 8.
    EXPECT_EQ(log10AddApprox(0.0, -8.0), 0.0);
    EXPECT_EQ(log10AddApprox(0.0, 0.0), std::log10(2.0));
    // Each two-argument step is approximate, so grouping matters; exact equality pins the
    // three-argument form to adding the last two first.
    EXPECT_EQ(log10AddApprox(-1.0, -2.0, -3.0), log10AddApprox(-1.0, log10AddApprox(-2.0, -3.0)));
    EXPECT_NEAR(log10AddApprox(-1.0, -1.0, -1.0), -1.0 + std::log10(3.0), 1e-4);
    EXPECT_EQ(log10AddApproxFloat(-INFINITY, -3.0f), -3.0f);
    EXPECT_EQ(log10AddApproxFloat(0.0f, -8.0f), 0.0f);
    EXPECT_EQ(log10AddApproxFloat(0.0f, 0.0f), static_cast<float>(std::log10(2.0)));
    EXPECT_NEAR(log10AddApproxFloat(-1.0f, -1.0f, -1.0f), -1.0 + std::log10(3.0), 1e-4);
    // NaN is outside the contract, but must not index outside the table.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // In these rows the second argument is what comes back, so a NaN in first place vanishes
    // without trace. Callers cannot count on NaN being passed on.
    EXPECT_EQ(log10AddApprox(nan, -2.0), -2.0);
    EXPECT_TRUE(std::isnan(log10AddApprox(-2.0, nan)));
    EXPECT_EQ(log10AddApproxFloat(NAN, -2.0f), -2.0f);
}

TEST(Log10Math, PhredTablesMatchDirectFormulas) {
    for (int q = 0; q < kQualToErrorProbSize; ++q) {
        // This is 10^(-q/10) written with exp, so q = 20 gives 0.01. The tolerance is relative
        // because the entries span many orders of magnitude.
        double direct = std::exp(-q / 10.0 * std::log(10.0));
        EXPECT_NEAR(qualToErrorProb[q], direct, 1e-14 * direct) << q;
        EXPECT_EQ(qualToErrorProbFloat[q], powf(10.0f, -q / 10.0f)) << q;
    }
    // The table is triangular and is indexed here with the larger quality first; the highest pair
    // must land on the last slot.
    EXPECT_EQ(matchToMatchIndex(kMatchToMatchMaxQual, kMatchToMatchMaxQual), kMatchToMatchProbSize - 1);
    for (int h = 0; h <= kMatchToMatchMaxQual; ++h) {
        for (int l = 0; l <= h; ++l) {
            double ph = std::exp(-h / 10.0 * std::log(10.0)), pl = std::exp(-l / 10.0 * std::log(10.0));
            double direct = std::max(0.0, 1.0 - ph - pl);
            double entry = matchToMatchProb[matchToMatchIndex(h, l)];
            // beyond a difference of 80 the higher quality's term (< 1e-8 of
            // the other) is left out
            double tol = h - l > 80 ? ph + 1e-15 : 1e-15;
            ASSERT_NEAR(entry, direct, tol) << h << " " << l;
            ASSERT_NEAR(matchToMatchProbFloat[matchToMatchIndex(h, l)], entry, 1e-7) << h << " " << l;
        }
    }
    // Unclamped this would be 1 - 1 - 1 = -1; the table must hold 0 instead of a negative
    // probability.
    EXPECT_EQ(matchToMatchProb[matchToMatchIndex(0, 0)], 0.0);
    EXPECT_EQ(matchToMatchProb[matchToMatchIndex(3, 3)], 0.0);  // 2 * 0.501 > 1
    EXPECT_EQ(matchToMatchProb[matchToMatchIndex(200, 0)], 0.0);
    EXPECT_DOUBLE_EQ(matchToMatchProb[matchToMatchIndex(30, 20)], 1 - 1e-3 - 1e-2);
}

TEST(Log10Math, SumPowAndNormalize) {
    std::vector<double> infs{-kInf, -kInf};
    EXPECT_EQ(log10SumPow(infs), -kInf);
    std::vector<double> zeros{0, 0};
    EXPECT_DOUBLE_EQ(log10SumPow(zeros), std::log10(2.0));
    // An empty range sums to zero, whose log10 is -inf.
    EXPECT_EQ(log10SumPow(zeros.data(), zeros.data()), -kInf);
    std::vector<double> v{-400, -1, -2, -kInf, -3};
    // 10^-400 is far below what a double can add to 0.1, and -inf adds nothing, so only three
    // terms count.
    EXPECT_NEAR(log10SumPow(v), std::log10(0.1 + 0.01 + 0.001), 1e-15);
    // A single index is the start and the sum runs to the end; with two, the second is exclusive.
    // So (v, 1, 3) below takes -1 and -2 and gives log10(0.11).
    EXPECT_NEAR(log10SumPow(v, 2), std::log10(0.01 + 0.001), 1e-15);
    EXPECT_NEAR(log10SumPow(v, 1, 3), std::log10(0.1 + 0.01), 1e-15);
    EXPECT_EQ(log10SumPow(v, 3, 4), -kInf);
    std::vector<float> vf{-1, -2, -3};
    EXPECT_NEAR(log10SumPowFloat(vf), std::log10(0.111), 1e-6);
    EXPECT_NEAR(log10SumPowFloat(vf, 1, 2), -2.0, 1e-6);
    std::vector<float> inff{-INFINITY};
    EXPECT_EQ(log10SumPowFloat(inff), -INFINITY);

    std::vector<double> p{0, 0};
    // With the default flags the result is linear: each entry becomes 10^0 / 2 = 0.5.
    normalizeLog10(p);
    EXPECT_EQ(p, (std::vector<double>{0.5, 0.5}));
    std::vector<double> l{-1, -2, -kInf};
    // With the first flag true the result stays in log10: -1 and -2 sum to 0.11, so both shift up
    // by the same amount and keep their difference of 1.
    normalizeLog10(l, true, false);
    EXPECT_NEAR(std::pow(10.0, l[0]) + std::pow(10.0, l[1]), 1.0, 1e-15);
    EXPECT_NEAR(l[0] - l[1], 1.0, 1e-15);
    EXPECT_EQ(l[2], -kInf);
    std::vector<double> m{-5, -2, -7};
    // With the last flag true only the maximum is subtracted, so -5, -2, -7 become -3, 0, -5. The
    // values stay in log10 although the first flag is false.
    normalizeLog10(m.data(), m.data() + m.size(), false, true);
    EXPECT_EQ(m, (std::vector<double>{-3, 0, -5}));
    std::vector<double> lin{std::log10(0.2), std::log10(0.6)};
    // The inputs sum to 0.8, not 1, so 0.2 becomes 0.2 / 0.8 = 0.25.
    normalizeLog10(lin, false, false);
    EXPECT_NEAR(lin[0], 0.25, 1e-15);
    EXPECT_NEAR(lin[1], 0.75, 1e-15);
    std::vector<double> none;
    normalizeLog10(none);
    EXPECT_TRUE(none.empty());
    std::vector<float> pf{-3, -3, -3, -3};
    normalizeLog10Float(pf);
    for (float x : pf) EXPECT_NEAR(x, 0.25f, 1e-7);
}

TEST(Log10Math, IntegerLogsFactorialsAndBinomials) {
    EXPECT_EQ(log10Cached(0), -kInf);
    EXPECT_TRUE(std::isnan(log10Cached(-1)));
    EXPECT_TRUE(std::isnan(log10Factorial(-1)));
    EXPECT_EQ(log10Factorial(0), 0.0);
    // Takes every n up to 210, then every 37th.
    for (int n = 1; n <= 1000; n += (n < 210 ? 1 : 37)) {
        // Scaling by log10(n + 1) leaves some room at n = 1, where the expected log is 0.
        EXPECT_NEAR(log10Cached(n), std::log10(static_cast<double>(n)), 1e-15 * std::log10(n + 1.0)) << n;
        // lgamma(n + 1) is ln(n!), and dividing by ln 10 turns it into log10.
        double direct = std::lgamma(n + 1.0) / std::log(10.0);
        EXPECT_NEAR(log10Factorial(n), direct, 1e-13 * direct + 1e-15) << n;
        EXPECT_NEAR(log10FactorialFloat(n), direct, 1e-6 * direct + 1e-7) << n;
        EXPECT_NEAR(log10CachedFloat(n), std::log10(static_cast<double>(n)), 1e-6) << n;
    }
    EXPECT_DOUBLE_EQ(log10Factorial(300), std::lgamma(301.0) / std::log(10.0));

    EXPECT_NEAR(log10Choose(5, 2), 1.0, 1e-15);
    EXPECT_TRUE(std::isnan(log10Choose(2, 5)));
    EXPECT_TRUE(std::isnan(log10Choose(-1, 0)));
    EXPECT_TRUE(std::isnan(log10Choose(3, -1)));
    EXPECT_EQ(log10Choose(7, 0), 0.0);
    EXPECT_NEAR(log10Choose(1000, 500), (std::lgamma(1001.0) - 2 * std::lgamma(501.0)) / std::log(10.0), 1e-10);
    EXPECT_NEAR(log10ChooseFloat(5, 2), 1.0f, 1e-6);
    EXPECT_TRUE(std::isnan(log10ChooseFloat(2, 5)));

    // Binomial probability: rows callers rely on, and agreement with the
    // linear formula.
    EXPECT_NEAR(log10BinomialProb(1, 1, std::log10(0.5)), std::log10(0.5), 1e-15);
    // The third argument is log10 of the probability, so 0.01 means a probability above 1.
    EXPECT_TRUE(std::isnan(log10BinomialProb(1, 1, 0.01)));
    EXPECT_TRUE(std::isnan(log10BinomialProb(4, 4, 0.0)));    // 0 * -inf
    EXPECT_EQ(log10BinomialProb(4, 3, 0.0), -kInf);           // a failure of a certainty
    EXPECT_NEAR(log10BinomialProb(4, 4, 5e-19), 0.0, 1e-17);  // just above 0: no failure term
    // The slack for round-off above 0 ends somewhere between 5e-19 and 2e-18.
    EXPECT_TRUE(std::isnan(log10BinomialProb(4, 4, 2e-18)));
    EXPECT_TRUE(std::isnan(log10BinomialProb(2, 3, -0.3)));
    for (int n : {1, 7, 40}) {
        for (int k = 0; k <= n; ++k) {
            double p = 0.3;
            // With n at most 40 the tgamma values stay finite; a double overflows past 170!.
            double direct = std::log10(std::tgamma(n + 1.0) / (std::tgamma(k + 1.0) * std::tgamma(n - k + 1.0)) *
                                       std::pow(p, k) * std::pow(1 - p, n - k));
            EXPECT_NEAR(log10BinomialProb(n, k, std::log10(p)), direct, 1e-12) << n << " " << k;
            EXPECT_NEAR(log10BinomialProbFloat(n, k, log10f(0.3f)), direct, 1e-4) << n << " " << k;
        }
    }
    EXPECT_TRUE(std::isnan(log10BinomialProbFloat(4, 4, 0.0f)));
    EXPECT_EQ(log10BinomialProbFloat(4, 3, 0.0f), -INFINITY);
}

TEST(Log10Math, GrowingTablesKeepsValues) {
    double before = log10Factorial(150);
    // The double and float tables grow through separate calls, so both are needed before the
    // checks on each kind.
    growLog10Tables(5000);
    growLog10TablesFloat(5000);
    growLog10Tables(10);  // never shrinks
    EXPECT_EQ(log10Factorial(150), before);
    EXPECT_EQ(log10Cached(4999), std::log10(4999.0));
    // log10(4999!) is roughly 16000, so the factor turns 1e-12 into a relative tolerance.
    EXPECT_NEAR(log10Factorial(4999), std::lgamma(5000.0) / std::log(10.0), 1e-12 * 16000);
    EXPECT_NEAR(log10FactorialFloat(4999), std::lgamma(5000.0) / std::log(10.0), 1e-6 * 16000);
    EXPECT_NEAR(log10Choose(4000, 2), std::log10(4000.0 * 3999 / 2), 1e-9);
}

// The opens of several algos grow the tables at once; the lock keeps every
// growth whole (without it the vectors move under each other's feet).
TEST(Log10Math, ConcurrentGrowthIsSerialised) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([t] {
            // The offset t gives each thread its own series of sizes, so growths of different
            // extent interleave.
            for (int size = 6000 + t; size < 12000; size += 211) {
                growLog10Tables(size);
                growLog10TablesFloat(size);
                // The read needs the lock as well, since another thread may be moving the table
                // while this one looks up its entry.
                std::lock_guard<std::mutex> lock(log10TablesMutex());
                EXPECT_NEAR(log10Factorial(size - 1), std::lgamma(double(size)) / std::log(10.0), 1e-12 * 50000);
            }
        });
    for (std::thread& t : threads) t.join();
    // The largest size requested above is 6005 + 28 * 211 = 11913, so this index lies beyond every
    // request and must still be answered.
    EXPECT_EQ(log10Cached(11999), std::log10(11999.0));
    EXPECT_NEAR(log10FactorialFloat(11999), std::lgamma(12000.0) / std::log(10.0), 1e-6 * 50000);
}

namespace {

// Parsed oracle rows: argument and expected value for the inverse functions. In a rank-sum group
// the pair counts the values from sample 1 and sample 2 that tie, with groups in ascending order
// of value.
struct OracleCases {
    std::vector<std::pair<double, double>> erfinv, erfcinv;
    struct RankSum {
        int direction, size1, size2;
        std::vector<std::pair<int, int>> groups;
        double z;
        std::string line;
    };
    std::vector<RankSum> rankSum;
};

// Runs the scipy oracle and reads its reference values. scipy is a test
// dependency: its absence is a failure, not a skip.
OracleCases runOracle() {
    OracleCases c;
    auto r = run({python3(), std::string(OLVEX_TEST_SRC) + "/base/log10math_oracle.py"});
    // A function that returns a value cannot use ASSERT, so a failed run only records a failure
    // and returns what was parsed; the size checks in the callers then stop the test.
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "erfinv" || kind == "erfcinv") {
            std::string x, v;
            ls >> x >> v;
            double xd = 0, vd = 0;
            EXPECT_EQ(readDecimalReal(x.c_str(), xd), 0) << line;
            // the oracle prints inf for the ends of erfcinv's domain
            readDecimalReal(v.c_str(), vd);
            if (v == "inf") vd = kInf;
            if (v == "-inf") vd = -kInf;
            (kind == "erfinv" ? c.erfinv : c.erfcinv).emplace_back(xd, vd);
        } else if (kind == "ranksum") {
            OracleCases::RankSum rs;
            std::string groups, z;
            ls >> rs.direction >> rs.size1 >> rs.size2 >> groups >> z;
            EXPECT_EQ(readDecimalReal(z.c_str(), rs.z), 0) << line;
            std::vector<std::string> items;
            // Groups are written as count pairs: "1:0,0:2" becomes (1, 0) and (0, 2).
            splitString(groups.c_str(), ",", items);
            for (const auto& item : items) {
                std::string a, b;
                splitFirst(item.c_str(), ":", a, b);
                rs.groups.emplace_back(std::atoi(a.c_str()), std::atoi(b.c_str()));
            }
            rs.line = line.substr(0, 120);
            c.rankSum.push_back(std::move(rs));
        } else {
            ADD_FAILURE() << "unexpected oracle line: " << line;
        }
    }
    return c;
}

}  // namespace

TEST(Log10Math, InverseErrorFunctionsAgreeWithScipy) {
    OracleCases c = runOracle();
    ASSERT_GT(c.erfinv.size(), 80u);
    ASSERT_GT(c.erfcinv.size(), 100u);
    for (auto [x, want] : c.erfinv) {
        double got = erfinv(x);
        // The tolerance is purely relative, so an expected 0 must be met exactly.
        EXPECT_NEAR(got, want, 4e-15 * std::fabs(want)) << "erfinv(" << x << ")";
    }
    for (auto [x, want] : c.erfcinv) {
        double got = erfcinv(x);
        // erfcinv crosses 0 at x = 1, where a relative tolerance alone would leave no room.
        EXPECT_NEAR(got, want, 4e-15 * std::fabs(want) + 1e-16) << "erfcinv(" << x << ")";
    }
}

TEST(Log10Math, InverseErrorFunctionRows) {
    EXPECT_NEAR(erfinv(0.5), 0.4769362762044699, 1e-16);
    EXPECT_NEAR(erfcinv(0.5), 0.4769362762044699, 1e-16);
    EXPECT_NEAR(erfinv(-0.5), -0.4769362762044699, 1e-16);
    EXPECT_EQ(erfinv(0.0), 0.0);
    EXPECT_EQ(erfinv(1.0), 0.0);  // callers rely on 0 at the ends, not infinity
    EXPECT_EQ(erfinv(-1.0), 0.0);
    EXPECT_EQ(erfinv(3.0), 0.0);
    EXPECT_EQ(erfcinv(1.0), 0.0);
    EXPECT_EQ(erfcinv(0.0), kInf);
    EXPECT_EQ(erfcinv(2.0), -kInf);
    EXPECT_TRUE(std::isnan(erfcinv(-0.5)));
    // erfcinv(x) is -erfcinv(2 - x), and erfinv(x) = erfcinv(1 - x)
    for (double x : {1e-3, 0.1, 0.3, 0.7, 0.95}) {
        // 2 - x and 1 - x are themselves rounded, hence a wider tolerance than against scipy.
        EXPECT_NEAR(erfcinv(x), -erfcinv(2 - x), 1e-14 * std::fabs(erfcinv(x)));
        EXPECT_NEAR(erfinv(x), erfcinv(1 - x), 1e-14 * std::fabs(erfinv(x)));
    }
    // 1e-20 lies on the fourth series (the value is scipy.special.erfcinv(1e-20))
    EXPECT_NEAR(erfcinv(1e-20), 6.601580622355143, 4e-15 * 6.601580622355143);
    // each series' constant term (its mean value) identifies it
    const double lead[] = {0.99288537661894083, 0.91215880341755373, 0.95667970902049249, 0.98857506406618934};
    for (int s = 0; s < 4; ++s) {
        // the mean of c0 + sum c_k T_k over Chebyshev nodes is c0
        double mean = 0;
        const int nodes = 64;
        // T_k(cos t) is cos(k t), which sums to 0 over these 64 midpoints for k from 1 to 127,
        // leaving only c0.
        for (int j = 0; j < nodes; ++j) mean += erfinvSeries(s, std::cos(M_PI * (j + 0.5) / nodes));
        EXPECT_NEAR(mean / nodes, lead[s], 1e-15) << s;
    }
}

TEST(Log10Math, RankSumZAgreesWithScipy) {
    OracleCases c = runOracle();
    ASSERT_GT(c.rankSum.size(), 60u);
    int exact = 0;
    for (const auto& rs : c.rankSum) {
        // Counts cases small enough for the exact path, so the check after the loop proves that
        // the oracle rows exercise it and not only the normal approximation.
        if (rs.size1 <= 9 && rs.size2 <= 9) ++exact;
        double got = rankSumZ(rs.direction, rs.size1, rs.size2, rs.groups);
        EXPECT_NEAR(got, rs.z, 1e-9 + 1e-12 * std::fabs(rs.z)) << rs.line;
    }
    EXPECT_GT(exact, 20);
}

TEST(Log10Math, RankSumZRows) {
    using Groups = std::vector<std::pair<int, int>>;
    EXPECT_TRUE(std::isnan(rankSumZ(0, 0, 5, Groups{{0, 5}})));
    EXPECT_TRUE(std::isnan(rankSumZ(1, 5, 0, Groups{{5, 0}})));
    // With all values tied the variance is 0, so z must be set to 0 rather than come out as 0 / 0.
    EXPECT_EQ(rankSumZ(0, 20, 30, Groups{{20, 30}}), 0.0);  // every value tied
    EXPECT_EQ(rankSumZ(0, 4, 3, Groups{{4, 3}}), 0.0);
    // Sizes 9 and 10 take the normal approximation: U = 90 (every sample-1
    // value above), sd^2 = 9*10*20/12, continuity 1/2.
    Groups apart;
    for (int i = 0; i < 10; ++i) apart.emplace_back(0, 1);
    for (int i = 0; i < 9; ++i) apart.emplace_back(1, 0);
    // The mean of U is 9 * 10 / 2 = 45 and the variance 150. Direction 0 moves U half a unit
    // towards the mean, giving about 3.633; direction -1 adds the half, giving about 3.715.
    EXPECT_NEAR(rankSumZ(0, 9, 10, apart), (90 - 45 - 0.5) / std::sqrt(150.0), 1e-14);
    EXPECT_NEAR(rankSumZ(-1, 9, 10, apart), (90 - 45 + 0.5) / std::sqrt(150.0), 1e-14);
    // Exact path ignores the direction.
    Groups small{{1, 0}, {0, 2}, {2, 1}};
    EXPECT_EQ(rankSumZ(-1, 3, 3, small), rankSumZ(1, 3, 3, small));
    // Groups that do not add up to the sample sizes cannot be ranked exactly.
    EXPECT_TRUE(std::isnan(rankSumZ(0, 3, 3, Groups{{9, 9}})));
    // Too few counts are refused just like too many.
    EXPECT_TRUE(std::isnan(rankSumZ(0, 3, 3, Groups{{1, 1}})));
}

}  // namespace Log10Math_test
