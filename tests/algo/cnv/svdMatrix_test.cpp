#include "algo/cnv/svdMatrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "support/TestSupport.h"

namespace svdMatrix_test {

using namespace olvex::test;

namespace {

// An m by n column-major matrix of standard normal values.
std::vector<double> randomMatrix(int m, int n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal(0, 1);
    std::vector<double> a(static_cast<size_t>(m) * n);
    for (double& x : a) x = normal(gen);
    return a;
}

// A column-major matrix with the given singular values on its diagonal.
std::vector<double> diagonal(int m, int n, const std::vector<double>& s) {
    std::vector<double> a(static_cast<size_t>(m) * n, 0.0);
    for (size_t i = 0; i < s.size(); ++i) a[i + i * m] = s[i];
    return a;
}

double maxAbs(const double* v, size_t n) {
    double m = 0;
    for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(v[i]));
    return m;
}

// got and want agree within rel times the largest magnitude of want.
::testing::AssertionResult close(const double* got, const double* want, size_t n, double rel, const char* what) {
    const double scale = rel * std::max(1e-300, maxAbs(want, n));
    for (size_t i = 0; i < n; ++i) {
        if (!(std::fabs(got[i] - want[i]) <= scale))
            return ::testing::AssertionFailure() << what << "[" << i << "]: got " << got[i] << " want " << want[i];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

// Decomposition, pseudo-inverse and rank reduction of tall and wide random
// matrices against numpy.linalg.svd and pinv; singular vectors are compared
// up to the sign of each pair.
TEST(svdMatrix, MatchesNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Shape {
        int m, n;
    };
    const Shape shapes[] = {{300, 40}, {40, 300}, {1, 1}, {1, 7}, {6, 1}};
    std::ostringstream cases;
    std::vector<std::vector<double>> inputs;
    for (const Shape& s : shapes) {
        inputs.push_back(randomMatrix(s.m, s.n, 1000 + s.m * 7 + s.n));
        cases << "svd " << s.m << ' ' << s.n;
        putValues(cases, inputs.back().data(), inputs.back().size());
        cases << '\n';
    }
    auto want = matrixOracle(cases.str());
    ASSERT_EQ(want.size(), std::size(shapes));
    for (size_t c = 0; c < std::size(shapes); ++c) {
        const int m = shapes[c].m, n = shapes[c].n, k = std::min(m, n);
        SCOPED_TRACE(std::to_string(m) + " x " + std::to_string(n));
        const std::vector<double>& w = want[c];
        ASSERT_EQ(w.size(),
                  1 + k + static_cast<size_t>(m) * k + static_cast<size_t>(k) * n + static_cast<size_t>(n) * m + 1);
        const double* ws = w.data() + 1;
        const double* wu = ws + k;
        const double* wvt = wu + static_cast<size_t>(m) * k;
        const double* wpinv = wvt + static_cast<size_t>(k) * n;
        const int wantRank = static_cast<int>(w.back());

        std::vector<double> a = inputs[c];
        svdMatrix d(m, n);
        ASSERT_TRUE(d.svd(a.data(), 'S', 'S', true));
        EXPECT_EQ(a, inputs[c]) << "copyInput left the input changed";
        EXPECT_TRUE(close(d.S, ws, k, 1e-10, "S"));
        // Each singular pair may come with the opposite sign.
        std::vector<double> flip(k, 1.0);
        for (int l = 0; l < k; ++l) {
            double dot = 0;
            for (int i = 0; i < m; ++i) dot += d.U[i + l * m] * wu[i + l * m];
            if (dot < 0) flip[l] = -1.0;
        }
        std::vector<double> u(static_cast<size_t>(m) * k), vt(static_cast<size_t>(k) * n);
        for (int l = 0; l < k; ++l) {
            for (int i = 0; i < m; ++i) u[i + l * m] = flip[l] * d.U[i + l * m];
            for (int j = 0; j < n; ++j) vt[l + j * k] = flip[l] * d.VT[l + j * k];
        }
        EXPECT_TRUE(close(u.data(), wu, u.size(), 1e-10, "U"));
        EXPECT_TRUE(close(vt.data(), wvt, vt.size(), 1e-10, "VT"));

        ASSERT_TRUE(d.pseudoInverse());
        EXPECT_TRUE(close(d.pinv, wpinv, static_cast<size_t>(n) * m, 1e-10, "pinv"));
        // Each element is the sum in the order l = 0, 1, ..., bit for bit.
        int differ = 0;
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < n; ++j) {
                double sum = 0.0;
                for (int l = 0; l < k; ++l) sum += d.VT[l + j * k] / d.S[l] * d.U[i + l * m];
                differ += d.pinv[j + i * n] != sum;
            }
        }
        EXPECT_EQ(differ, 0) << "elements summed in another order";

        for (int numEigen : {0, 3}) {
            ASSERT_TRUE(d.reduceRank(numEigen));
            const int rank = numEigen > 0 ? std::min(numEigen, k) : wantRank;
            ASSERT_EQ(d.rank, rank) << "numEigen " << numEigen;
            std::vector<double> reduced(static_cast<size_t>(m) * rank), reducedWant(reduced.size());
            for (int l = 0; l < rank; ++l) {
                for (int i = 0; i < m; ++i) {
                    reduced[i + l * m] = flip[l] * d.reduced[i + l * m];
                    reducedWant[i + l * m] = wu[i + l * m] * ws[l];
                }
            }
            EXPECT_TRUE(close(reduced.data(), reducedWant.data(), reduced.size(), 1e-10, "reduced"));
        }

        // Without copying, LAPACK works on (and overwrites) the caller's array;
        // the result is the same.
        svdMatrix e(m, n);
        ASSERT_TRUE(e.svd(a.data(), 'N', 'N', false));
        EXPECT_TRUE(close(e.S, ws, k, 1e-10, "S without vectors"));
        EXPECT_EQ(e.U, nullptr);
        EXPECT_EQ(e.VT, nullptr);
        if (m > 1 && n > 1) {
            EXPECT_NE(a, inputs[c]) << "the input was not handed to LAPACK";
        }
        EXPECT_FALSE(e.pseudoInverse());
        EXPECT_FALSE(e.reduceRank(0));
    }
}

// On a rank-deficient matrix only the singular values are defined well
// enough to compare: within 1e-10 of the largest. (`pseudoInverse` inverts
// the tiny ones, where numpy's pinv drops them.)
TEST(svdMatrix, RankDeficientSingularValues) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Shape {
        int m, n, rank;
    };
    const Shape shapes[] = {{60, 30, 10}, {30, 60, 10}, {20, 20, 1}, {25, 15, 0}};
    std::ostringstream cases;
    std::vector<std::vector<double>> inputs;
    for (const Shape& s : shapes) {
        // A = B C with B m by r and C r by n.
        auto b = randomMatrix(s.m, s.rank, 7 + s.m);
        auto c = randomMatrix(s.rank, s.n, 9 + s.n);
        std::vector<double> a(static_cast<size_t>(s.m) * s.n, 0.0);
        for (int j = 0; j < s.n; ++j)
            for (int l = 0; l < s.rank; ++l)
                for (int i = 0; i < s.m; ++i) a[i + j * s.m] += b[i + l * s.m] * c[l + j * s.rank];
        inputs.push_back(a);
        cases << "sv " << s.m << ' ' << s.n;
        putValues(cases, a.data(), a.size());
        cases << '\n';
    }
    auto want = matrixOracle(cases.str());
    ASSERT_EQ(want.size(), std::size(shapes));
    for (size_t c = 0; c < std::size(shapes); ++c) {
        const Shape& s = shapes[c];
        svdMatrix d(s.m, s.n);
        ASSERT_TRUE(d.svd(inputs[c].data(), 'S', 'S', false));
        const double scale = std::max(want[c][0], 1.0);
        for (int l = 0; l < d.k; ++l)
            EXPECT_NEAR(d.S[l], want[c][l], 1e-10 * scale) << s.m << " x " << s.n << " rank " << s.rank << " l " << l;
    }
}

// The rank that `reduceRank` keeps, and its columns: U's times the singular
// values.
TEST(svdMatrix, ReduceRankCases) {
    struct Case {
        int m, n;
        std::vector<double> singular;
        int numEigen;
        int rank;
    };
    const Case cases[] = {
        {4, 4, {10, 5, 1, 0.5}, 0, 2},                            // mean 4.125: 5 > 2.8875 > 1
        {4, 4, {10, 5, 1, 0.5}, -1, 2},                           // any count not above 0 asks for the rule
        {4, 4, {10, 5, 1, 0.5}, 3, 3},  {5, 3, {3, 3, 3}, 0, 3},  // threshold 2.1
        {3, 6, {3, 2, 1}, 7, 3},                                  // at most k
        {3, 6, {3, 2, 1}, 1, 1},        {6, 3, {4, 0, 0}, 0, 1},  // zero singular values never count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("singular values " + std::to_string(c.singular[0]) + ".. numEigen " + std::to_string(c.numEigen));
        auto a = diagonal(c.m, c.n, c.singular);
        svdMatrix d(c.m, c.n);
        ASSERT_TRUE(d.svd(a.data(), 'S', 'S', true));
        for (int l = 0; l < d.k; ++l) ASSERT_EQ(d.S[l], c.singular[l]);
        ASSERT_TRUE(d.reduceRank(c.numEigen));
        EXPECT_EQ(d.rank, c.rank);
        for (int l = 0; l < d.rank; ++l)
            for (int i = 0; i < c.m; ++i) EXPECT_EQ(d.reduced[i + l * c.m], d.U[i + l * c.m] * d.S[l]);
    }
    // An empty matrix: LAPACK is not asked (it would refuse the leading
    // dimension 0), the rank is 0 and the reduced matrix an empty array.
    for (int numEigen : {0, 2}) {
        svdMatrix empty(0, 3);
        EXPECT_FALSE(empty.svd(nullptr, 'S', 'S', true));
        ASSERT_TRUE(empty.reduceRank(numEigen));
        EXPECT_EQ(empty.rank, 0);
        EXPECT_NE(empty.reduced, nullptr);
        EXPECT_TRUE(empty.pseudoInverse());
    }
}

// A job letter other than 'S' or 'N', and a value that is not finite, fail
// before LAPACK sees the input (it would return NaN singular values as a
// success); a decomposition without U or VT has no pseudo-inverse.
TEST(svdMatrix, RefusedInputs) {
    const auto input = randomMatrix(5, 4, 2);
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        char jobu, jobvt;
        double planted;  // written at element 7 when not 0
        bool ok;
    };
    const Case cases[] = {
        {'S', 'S', 0, true},    {'S', 'N', 0, true},     {'N', 'S', 0, true},
        {'N', 'N', 0, true},    {'A', 'S', 0, false},    {'S', 'A', 0, false},
        {'s', 'S', 0, false},   {'S', 'O', 0, false},    {'S', 'S', std::nan(""), false},
        {'N', 'N', inf, false}, {'S', 'S', -inf, false}, {'S', 'S', 1e300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("jobu ") + c.jobu + " jobvt " + c.jobvt + " planted " + std::to_string(c.planted));
        auto a = input;
        if (c.planted != 0) a[7] = c.planted;
        const auto before = a;
        svdMatrix d(5, 4);
        ASSERT_EQ(d.svd(a.data(), c.jobu, c.jobvt, false), c.ok);
        if (!c.ok) {
            EXPECT_EQ(std::memcmp(a.data(), before.data(), sizeof(double) * a.size()), 0) << "LAPACK was called";
            continue;
        }
        EXPECT_EQ(d.pseudoInverse(), c.jobu == 'S' && c.jobvt == 'S');
        EXPECT_EQ(d.reduceRank(2), c.jobu == 'S');
    }
}

// Arrays whose release flag is clear go to their new owner and are never
// freed here, not even when a second decomposition replaces them; the rest
// are freed exactly once, by `releaseArrays` or the destructor (the
// AddressSanitizer build reports a double free or a leak).
TEST(svdMatrix, ReleaseFlags) {
    auto a = randomMatrix(8, 5, 4);
    std::vector<std::unique_ptr<double[]>> taken;
    {
        // The panel's first decomposition: only VT is released here.
        svdMatrix d(8, 5);
        d.releaseS = d.releaseU = d.releasePinv = d.releaseReduced = false;
        ASSERT_TRUE(d.svd(a.data(), 'S', 'S', true));
        ASSERT_TRUE(d.pseudoInverse());
        double* pinv = d.pinv;
        ASSERT_TRUE(d.pseudoInverse());
        EXPECT_EQ(d.pinv, pinv) << "an existing pseudo-inverse is reused";
        d.releaseArrays();
        EXPECT_EQ(d.VT, nullptr);
        ASSERT_NE(d.S, nullptr);
        ASSERT_NE(d.U, nullptr);
        ASSERT_TRUE(d.reduceRank(2));
        double* firstS = d.S;
        taken.emplace_back(d.S);
        taken.emplace_back(d.pinv);
        taken.emplace_back(d.reduced);
        taken.emplace_back(d.U);
        // A second decomposition replaces S and U without freeing the taken
        // ones; the new arrays are taken too.
        ASSERT_TRUE(d.svd(a.data(), 'S', 'N', true));
        EXPECT_NE(d.S, firstS);
        EXPECT_EQ(firstS[0], d.S[0]) << "a taken array was overwritten";
        taken.emplace_back(d.S);
        taken.emplace_back(d.U);
    }
    {
        // The panel's second decomposition: everything but pinv released.
        svdMatrix d(8, 5);
        d.releasePinv = false;
        ASSERT_TRUE(d.svd(a.data(), 'S', 'S', true));
        ASSERT_TRUE(d.pseudoInverse());
        ASSERT_TRUE(d.reduceRank(0));
        ASSERT_TRUE(d.reduceRank(1));  // the first reduced array is freed
        taken.emplace_back(d.pinv);
        d.releaseArrays();
        EXPECT_EQ(d.S, nullptr);
        EXPECT_EQ(d.U, nullptr);
        EXPECT_EQ(d.VT, nullptr);
        EXPECT_EQ(d.reduced, nullptr);
        EXPECT_NE(d.pinv, nullptr);
        d.releaseArrays();  // twice changes nothing
    }
    {
        // Everything owned and freed by the destructor alone.
        svdMatrix d(8, 5);
        ASSERT_TRUE(d.svd(a.data(), 'S', 'S', true));
        ASSERT_TRUE(d.pseudoInverse());
        ASSERT_TRUE(d.reduceRank(0));
        ASSERT_TRUE(d.svd(a.data(), 'S', 'S', true));
    }
    // The taken arrays are still whole.
    for (auto& t : taken) EXPECT_TRUE(std::isfinite(t[0]));
}

}  // namespace svdMatrix_test
