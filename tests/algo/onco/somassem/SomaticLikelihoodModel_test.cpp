// The Dirichlet allele-fraction model against scipy and an independent
// numpy implementation of the same model.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/somassem/SomaticLikelihoodModel.h"
#include "support/TestSupport.h"

namespace SomaticLikelihoodModel_test {

namespace {

namespace M = SomaticLikelihoodModel;

std::vector<double> oracle(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {olvex::test::python3(),
                                     std::string(OLVEX_TEST_SRC) + "/algo/onco/somassem2_model_oracle.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = olvex::test::run(argv, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<double> out;
    std::istringstream in(r.out);
    for (double v; in >> v;) out.push_back(v);
    return out;
}

}  // namespace

TEST(SomaticLikelihoodModel, Digamma) {
    ASSERT_TRUE(olvex::test::requirePython("scipy"));
    EXPECT_NEAR(M::digamma(1), -0.5772156649015329, 1e-15);
    // The small-argument branch.
    EXPECT_DOUBLE_EQ(M::digamma(0.00001), -0.5772156649015329 - 100000.0);
    EXPECT_NEAR(M::digamma(0.00001), -100000.5772156649, 1e-9);
    const std::vector<double> xs = {0.00002, 0.3, 1, 2.5, 17.25, 48.999, 49, 50, 1234.5};
    std::vector<std::string> args = {"digamma"};
    for (double x : xs) args.push_back(std::to_string(x));
    const std::vector<double> want = oracle(args);
    ASSERT_EQ(want.size(), xs.size());
    for (size_t i = 0; i < xs.size(); ++i)
        EXPECT_NEAR(M::digamma(std::stod(args[i + 1])), want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << xs[i];
}

// Random matrices of 0 to 40 reads and 2 to 4 alleles, some reads clearly
// for one allele: evidence, per-allele LODs and the posterior rounds they
// take as numpy computes them.
TEST(SomaticLikelihoodModel, EvidenceAndLods) {
    ASSERT_TRUE(olvex::test::requirePython("numpy"));
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> value(-8.0, 0.0);
    struct Matrix {
        int reads, alleles;
        std::vector<double> L;
    };
    std::vector<Matrix> matrices;
    std::ostringstream input;
    input.precision(17);
    for (int m = 0; m < 16; ++m) {
        Matrix x{m == 0 ? 0 : 3 * m, 2 + m % 3, {}};
        for (int r = 0; r < x.reads; ++r) {
            const int favoured = r % (m % 4 + 1) == 0 ? 0 : 1 + r % (x.alleles - 1);
            for (int a = 0; a < x.alleles; ++a) x.L.push_back(a == favoured ? -0.02 * (r % 5) : value(rng));
        }
        input << x.reads << ' ' << x.alleles;
        for (double v : x.L) input << ' ' << v;
        input << '\n';
        matrices.push_back(std::move(x));
    }
    const std::vector<double> want = oracle({"lods"}, input.str());
    // One workspace for every matrix, as the caller reuses it site after
    // site: nothing of an earlier, larger matrix may leak into a later one.
    M::Workspace ws;
    size_t at = 0;
    for (const Matrix& x : matrices) {
        SCOPED_TRACE(testing::Message() << x.reads << " reads, " << x.alleles << " alleles");
        ASSERT_LT(at + size_t(x.alleles), want.size());
        const double evidence =
            M::log10Evidence(x.reads, x.alleles, x.L, std::vector<double>(size_t(x.alleles), 1.0), ws);
        EXPECT_NEAR(evidence, want[at], 1e-9 * std::max(1.0, std::fabs(want[at])));
        std::vector<double> lods;
        const int rounds = M::perAlleleLods(x.reads, x.alleles, x.L, lods, ws);
        ASSERT_EQ(lods.size(), size_t(x.alleles - 1));
        for (size_t j = 0; j < lods.size(); ++j) EXPECT_NEAR(lods[j], want[at + 1 + j], 1e-9) << "alternate " << j;
        EXPECT_EQ(rounds, int(want[at + size_t(x.alleles)])) << "posterior rounds";
        at += size_t(x.alleles) + 1;
    }
    EXPECT_EQ(at, want.size());
}

// What the caller relies on: reads all for the reference give every
// alternate a LOD at or below 0; a clear minority allele a large one.
TEST(SomaticLikelihoodModel, LodsOfClearSites) {
    std::vector<double> refOnly, minority;
    for (int r = 0; r < 30; ++r) {
        refOnly.insert(refOnly.end(), {0.0, -4.0, -5.0});
        const bool alt = r % 5 == 0;
        minority.insert(minority.end(), {alt ? -4.0 : 0.0, alt ? 0.0 : -4.0, -6.0});
    }
    std::vector<double> lods;
    M::Workspace ws;
    M::perAlleleLods(30, 3, refOnly, lods, ws);
    EXPECT_LE(lods[0], 0.0);
    EXPECT_LE(lods[1], 0.0);
    M::perAlleleLods(30, 3, minority, lods, ws);
    EXPECT_GT(lods[0], 10.0);
    EXPECT_LE(lods[1], 0.0);
    std::vector<double> alpha;
    M::getAlleleFractionsPosterior(30, 3, minority, {1, 1, 1}, alpha, ws);
    EXPECT_NEAR(alpha[0], 25.0, 0.05);
    EXPECT_NEAR(alpha[1], 7.0, 0.05);
}

}  // namespace SomaticLikelihoodModel_test
