// The allele-count models: the genotype order of GenotypeIndex, the exact
// recursions against a brute-force enumeration (allele_count_oracle.py), the
// edge rows of the recursions, and the reduction of sites with several
// alternate alleles on hand-computed cases.
#include "algo/vcalgo/AlleleCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Log10Math.h"
#include "base/StringUtils.h"
#include "support/TestSupport.h"

namespace AlleleCount_test {

using namespace olvex::test;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// log10AddApprox is within 2.5e-5 of the exact sum; a recursion adds at most
// four such sums per sample to a count's likelihood.
constexpr double kAddTolerance = 1e-4;

long long binomial(long long n, long long k) {
    if (k < 0 || k > n) return 0;
    long long c = 1;
    for (long long i = 1; i <= k; ++i) c = c * (n - k + i) / i;
    return c;
}

// The position of a genotype straight from its definition: the sorted allele
// indexes a1 <= ... <= aP give the sum over m of choose(am + m - 1, m).
long long positionOf(const std::vector<int>& counts) {
    long long pos = 0;
    int m = 1;
    for (size_t a = 0; a < counts.size(); ++a)
        for (int c = 0; c < counts[a]; ++c, ++m) pos += binomial(static_cast<long long>(a) + m - 1, m);
    return pos;
}

// The genotype as allele indexes from the last copy to the first, the key
// the genotype order sorts by.
std::vector<int> orderKey(const std::vector<int>& counts) {
    std::vector<int> key;
    for (size_t a = counts.size(); a-- > 0;)
        for (int c = 0; c < counts[a]; ++c) key.push_back(static_cast<int>(a));
    return key;
}

std::string text(const std::vector<int>& v) {
    std::ostringstream s;
    for (size_t i = 0; i < v.size(); ++i) s << (i ? "," : "(") << v[i];
    s << ")";
    return s.str();
}

// The six doubles in field order.
std::vector<double> doubles(const AlleleCountResult& r) {
    return {r.log10LikelihoodAC0,  r.log10LikelihoodACNonZero, r.log10PriorAC0,
            r.log10PriorACNonZero, r.log10PosteriorAC0,        r.log10PosteriorACNonZero};
}

const char* const kFieldNames[] = {"log10LikelihoodAC0",  "log10LikelihoodACNonZero", "log10PriorAC0",
                                   "log10PriorACNonZero", "log10PosteriorAC0",        "log10PosteriorACNonZero"};

void expectClose(double want, double got, double tol, const std::string& what) {
    if (std::isnan(want) || std::isinf(want) || std::fabs(want) >= 1e5) {
        // -infinity, NaN and the -1e6 stand-in come out exactly (the stand-in
        // up to the normalisation's rounding).
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(got)) << what << ": " << got;
        else if (std::isinf(want))
            EXPECT_EQ(want, got) << what;
        else
            EXPECT_NEAR(want, got, 1e-6) << what;
        return;
    }
    EXPECT_NEAR(want, got, tol) << what;
}

void expectSameResult(const AlleleCountResult& want, const AlleleCountResult& got, double tol) {
    std::vector<double> w = doubles(want), g = doubles(got);
    for (size_t i = 0; i < w.size(); ++i) expectClose(w[i], g[i], tol, kFieldNames[i]);
    EXPECT_EQ(want.mleCounts, got.mleCounts);
    ASSERT_EQ(want.log10AbsentByAllele.size(), got.log10AbsentByAllele.size());
    for (size_t i = 0; i < want.log10AbsentByAllele.size(); ++i)
        expectClose(want.log10AbsentByAllele[i], got.log10AbsentByAllele[i], tol, "log10AbsentByAllele");
}

// Bit-for-bit the same result (NaN equal to NaN).
void expectIdentical(const AlleleCountResult& a, const AlleleCountResult& b) {
    std::vector<double> x = doubles(a), y = doubles(b);
    for (size_t i = 0; i < x.size(); ++i)
        EXPECT_TRUE(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])))
            << kFieldNames[i] << " " << x[i] << " " << y[i];
    EXPECT_EQ(a.mleCounts, b.mleCounts);
    EXPECT_EQ(a.log10AbsentByAllele, b.log10AbsentByAllele);
}

// ---------------------------------------------------------------------------
// Oracle cases

struct OracleCase {
    int alts = 1;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<double> priors;
    AlleleCountResult want;
};

// A number the oracle printed, "-inf" included; anything else fails the test.
double oracleNumber(const std::string& tok) {
    double v = 0;
    EXPECT_NE(readDecimalReal(tok.c_str(), v), EINVAL) << tok;
    return v;
}

std::vector<OracleCase> oracleCases(int seed, int count, const std::string& mode) {
    CommandResult res = run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/vcalgo/allele_count_oracle.py",
                             std::to_string(seed), std::to_string(count), mode});
    EXPECT_EQ(res.status, 0) << res.err;
    std::vector<OracleCase> cases;
    std::istringstream in(res.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word, tok;
        ls >> word;
        if (word == "case") {
            cases.emplace_back();
        } else if (word == "priors") {
            int k = 0;
            ls >> k;
            for (int i = 0; i < k && ls >> tok; ++i) cases.back().priors.push_back(oracleNumber(tok));
        } else if (word == "alts") {
            ls >> cases.back().alts;
        } else if (word == "sample") {
            GenotypeLikelihoods g;
            int m = 0;
            ls >> g.ploidy >> m;
            for (int i = 0; i < m && ls >> tok; ++i) g.gl.push_back(oracleNumber(tok));
            cases.back().gls.push_back(g);
        } else if (word == "expect") {
            AlleleCountResult& r = cases.back().want;
            double* fields[] = {&r.log10LikelihoodAC0,  &r.log10LikelihoodACNonZero, &r.log10PriorAC0,
                                &r.log10PriorACNonZero, &r.log10PosteriorAC0,        &r.log10PosteriorACNonZero};
            for (double* f : fields) {
                ls >> tok;
                *f = oracleNumber(tok);
            }
            const int alts = cases.back().alts;
            r.mleCounts.assign(static_cast<size_t>(alts), 0);
            for (int& mle : r.mleCounts) ls >> mle;
            for (int a = 0; a < alts && ls >> tok; ++a) r.log10AbsentByAllele.push_back(oracleNumber(tok));
        }
    }
    EXPECT_EQ(static_cast<int>(cases.size()), count) << res.err;
    return cases;
}

struct RecursionMode {
    const char* mode;
    // The recursion under test on one case.
    void (*solve)(const OracleCase&, AlleleCountResult&);
    // The public model with one alternate allele, which must run the same
    // recursion on the likelihoods as given; null when no model does.
    void (*model)(const OracleCase&, AlleleCountResult&);
};

const RecursionMode kRecursionModes[] = {
    {"diploid-skip",
     [](const OracleCase& c, AlleleCountResult& r) { biallelic_diploid_compute(c.gls, c.priors, r, true); },
     [](const OracleCase& c, AlleleCountResult& r) { BiAllelicDiploidACModel::compute(1, c.gls, c.priors, r); }},
    {"diploid-keep",
     [](const OracleCase& c, AlleleCountResult& r) { biallelic_diploid_compute(c.gls, c.priors, r, false); }, nullptr},
    {"omniploid",
     [](const OracleCase& c, AlleleCountResult& r) { biallelic_omniploid_compute(c.gls, c.priors, r, false); },
     [](const OracleCase& c, AlleleCountResult& r) { BiAllelicACModel::compute(1, c.gls, c.priors, r); }},
};

}  // namespace

// ---------------------------------------------------------------------------
// GenotypeIndex

TEST(GenotypeIndex, WalksGenotypeOrderAndRecalcAgrees) {
    for (int ploidy = 0; ploidy <= 4; ++ploidy) {
        for (size_t alts = 1; alts <= 5; ++alts) {
            SCOPED_TRACE(testing::Message() << "ploidy " << ploidy << " alts " << alts);
            GenotypeIndex idx(alts, ploidy);
            ASSERT_EQ(idx.counts.size(), alts + 1);
            EXPECT_EQ(idx.ploidy, ploidy);
            long long steps = 0;
            std::vector<int> previousKey;
            for (; idx.index >= 0; idx.next(), ++steps) {
                ASSERT_EQ(idx.index, steps) << text(idx.counts);
                EXPECT_EQ(idx.index, positionOf(idx.counts)) << text(idx.counts);
                int sum = 0;
                for (int c : idx.counts) sum += c;
                EXPECT_EQ(sum, ploidy) << text(idx.counts);
                std::vector<int> key = orderKey(idx.counts);
                if (steps > 0) {
                    EXPECT_LT(previousKey, key) << text(idx.counts);
                }
                previousKey = key;
                // The same counts set one by one on another index.
                GenotypeIndex other(alts, 7);
                for (size_t a = 0; a <= alts; ++a) other.set(a, idx.counts[a]);
                EXPECT_EQ(other.index, -1);
                other.recalc();
                EXPECT_EQ(other.index, idx.index) << text(idx.counts);
                EXPECT_EQ(other.ploidy, ploidy);
            }
            long long total = ploidy == 0 ? 0 : binomial(ploidy + static_cast<long long>(alts), alts);
            EXPECT_EQ(steps, total);
            EXPECT_EQ(GenotypeIndex::numGenotypes(ploidy, alts), binomial(ploidy + static_cast<long long>(alts), alts));
            // Past the end it stays over; reset starts the walk again.
            idx.next();
            EXPECT_EQ(idx.index, -1);
            idx.reset(ploidy);
            EXPECT_EQ(idx.index, ploidy == 0 ? -1 : 0);
            EXPECT_EQ(idx.counts[0], ploidy);
        }
    }
}

TEST(GenotypeIndex, KnownOrdersAndPositions) {
    struct WalkRow {
        size_t alts;
        int ploidy;
        std::vector<std::vector<int>> visits;
    };
    const WalkRow walks[] = {
        {2, 2, {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}}},
        // 0/0/0, 0/0/1, 0/1/1, 1/1/1, 0/0/2, 0/1/2, 1/1/2, 0/2/2, 1/2/2, 2/2/2
        {2,
         3,
         {{3, 0, 0},
          {2, 1, 0},
          {1, 2, 0},
          {0, 3, 0},
          {2, 0, 1},
          {1, 1, 1},
          {0, 2, 1},
          {1, 0, 2},
          {0, 1, 2},
          {0, 0, 3}}},
        {1, 1, {{1, 0}, {0, 1}}},
        {3, 1, {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}},
        {2, 0, {}},
    };
    for (const WalkRow& row : walks) {
        SCOPED_TRACE(testing::Message() << "ploidy " << row.ploidy << " alts " << row.alts);
        GenotypeIndex idx(row.alts, row.ploidy);
        for (size_t i = 0; i < row.visits.size(); ++i, idx.next()) {
            EXPECT_EQ(idx.index, static_cast<int>(i));
            EXPECT_EQ(idx.counts, row.visits[i]);
        }
        EXPECT_EQ(idx.index, -1);
    }

    struct RecalcRow {
        std::vector<int> counts;
        int index;
        int ploidy;
    };
    const RecalcRow recalcs[] = {
        {{1, 0, 1}, 3, 2},    {{0, 0, 3}, 9, 3},  {{0, 1, 1}, 4, 2},  // 1/2 = k(k+1)/2 + j
        {{0, 0, 0, 2}, 9, 2}, {{0, 0, 0}, -1, 0}, {{}, -1, 0},
    };
    for (const RecalcRow& row : recalcs) {
        GenotypeIndex idx(row.counts.empty() ? 0 : row.counts.size() - 1, 2);
        if (row.counts.empty()) idx.counts.clear();
        for (size_t a = 0; a < row.counts.size(); ++a) idx.set(a, row.counts[a]);
        idx.recalc();
        EXPECT_EQ(idx.index, row.index) << text(row.counts);
        EXPECT_EQ(idx.ploidy, row.ploidy) << text(row.counts);
    }
}

// ---------------------------------------------------------------------------
// The recursions against the brute-force enumeration

TEST(AlleleCountRecursion, AgreesWithBruteForceEnumeration) {
    ASSERT_TRUE(requireProgram("python3"));
    int seed = 11;
    for (const RecursionMode& m : kRecursionModes) {
        const std::vector<OracleCase> cases = oracleCases(seed++, 250, m.mode);
        for (size_t i = 0; i < cases.size(); ++i) {
            const OracleCase& c = cases[i];
            SCOPED_TRACE(testing::Message() << m.mode << " case " << i << " of " << c.gls.size() << " samples");
            const double tol = kAddTolerance * static_cast<double>(c.gls.size() + 1);
            // Stale values from an earlier, larger result must not survive.
            AlleleCountResult got;
            got.mleCounts = {7, 7};
            got.log10AbsentByAllele = {1.0, 2.0, 3.0};
            m.solve(c, got);
            expectSameResult(c.want, got, tol);
            if (m.model) {
                AlleleCountResult viaModel;
                m.model(c, viaModel);
                expectIdentical(got, viaModel);
            }
        }
    }
}

TEST(AlleleCountRecursion, ThreadsComputeIndependently) {
    ASSERT_TRUE(requireProgram("python3"));
    const std::vector<OracleCase> cases = oracleCases(99, 120, "omniploid");
    std::vector<AlleleCountResult> serial(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) BiAllelicACModel::compute(1, cases[i].gls, cases[i].priors, serial[i]);
    // Four threads over the cases in different orders, so the per-thread
    // buffers see sites of changing sizes at the same time.
    std::vector<std::vector<AlleleCountResult>> parallel(4, std::vector<AlleleCountResult>(cases.size()));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < parallel.size(); ++t) {
        threads.emplace_back([&, t] {
            for (size_t k = 0; k < cases.size(); ++k) {
                const size_t step = (k + 31 * t) % cases.size();
                const size_t i = t % 2 ? cases.size() - 1 - step : step;
                BiAllelicACModel::compute(1, cases[i].gls, cases[i].priors, parallel[t][i]);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (size_t t = 0; t < parallel.size(); ++t)
        for (size_t i = 0; i < cases.size(); ++i) expectIdentical(serial[i], parallel[t][i]);
}

// The edge rows, each run through the recursions it names with literal
// expectations.
TEST(AlleleCountRecursion, EdgeRows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double hPriors[] = {std::log10(1 - 0.001 - 0.0005), std::log10(0.001), std::log10(0.0005)};
    const std::vector<double> diploidPriors(std::begin(hPriors), std::end(hPriors));
    auto exactAdd = [](double a, double b) {
        return std::max(a, b) + std::log10(1 + std::pow(10.0, -std::fabs(a - b)));
    };
    auto norm = [&](double a, double b) {
        double t = exactAdd(a, b);
        return std::vector<double>{a - t, b - t};
    };

    struct Row {
        const char* name;
        std::vector<GenotypeLikelihoods> gls;
        std::vector<double> priors;
        // Expected likelihood pair (normalised), MLE and absence.
        std::vector<double> likelihoods;
        int mle;
        double absent;
    };
    const std::vector<Row> rows = {
        {"no sample", {}, {std::log10(0.999)}, {0.0, -1000000.0}, 0, 0.0},
        {"only empty and flat samples",
         {{2, {}}, {2, {-0.05, 0.0, -0.05}}, {2, {}}},
         {std::log10(0.999)},
         {0.0, -1000000.0},
         0,
         0.0},
        // L(1,0) = g0, L(1,1) = g1, L(1,2) = g2.
        {"one sample",
         {{2, {-2.0, 0.0, -3.0}}},
         {std::log10(0.5), std::log10(0.25), std::log10(0.25)},
         norm(-2.0, exactAdd(0.0, -3.0)),
         1,
         -1000000.0},
        {"equal likelihoods: the smaller count",
         {{2, {-1.0, -1.0, -3.0}}},
         {std::log10(0.5), std::log10(0.25), std::log10(0.25)},
         norm(-1.0, exactAdd(-1.0, -3.0)),
         0,
         0.0},
        {"equal likelihoods at 1 and 2",
         {{2, {-3.0, -1.0, -1.0}}},
         {std::log10(0.2), std::log10(0.4), std::log10(0.4)},
         norm(-3.0, exactAdd(-1.0, -1.0)),
         1,
         -1000000.0},
        {"nothing above -infinity", {{2, {-kInf, -kInf, -kInf}}}, diploidPriors, {nan, nan}, -1, 0.0},
        // 6.5 below the best stops after count 1, which still counts.
        {"stop below the best", {{2, {0.0, -6.5, 0.0}}}, diploidPriors, norm(0.0, -6.5), 0, 0.0},
        {"exactly 6 below goes on", {{2, {0.0, -6.0, 0.0}}}, diploidPriors, norm(0.0, exactAdd(-6.0, 0.0)), 0, 0.0},
        {"longer prior vector",
         {{2, {0.0, -1.0, -2.0}}},
         {-0.5, -1.0, -1.5, -2.0, -0.7},
         norm(0.0, exactAdd(-1.0, -2.0)),
         0,
         0.0},
    };
    for (const Row& row : rows) {
        for (int which = 0; which < 3; ++which) {
            SCOPED_TRACE(testing::Message() << row.name << ", recursion " << which);
            AlleleCountResult r;
            if (which == 0) biallelic_diploid_compute(row.gls, row.priors, r, true);
            if (which == 1) biallelic_omniploid_compute(row.gls, row.priors, r, true);
            if (which == 2) BiAllelicACModel::compute(1, row.gls, row.priors, r);
            expectClose(row.likelihoods[0], r.log10LikelihoodAC0, kAddTolerance, "log10LikelihoodAC0");
            expectClose(row.likelihoods[1], r.log10LikelihoodACNonZero, kAddTolerance, "log10LikelihoodACNonZero");
            EXPECT_EQ(r.log10PriorAC0, row.priors[0]);
            EXPECT_EQ(r.log10PriorACNonZero, log10SumPow(row.priors, 1));
            // The posterior pair is the likelihood pair plus the priors,
            // normalised.
            if (!std::isnan(row.likelihoods[0])) {
                std::vector<double> post =
                    norm(row.likelihoods[0] + row.priors[0], row.likelihoods[1] + log10SumPow(row.priors, 1));
                expectClose(post[0], r.log10PosteriorAC0, kAddTolerance, "log10PosteriorAC0");
                expectClose(post[1], r.log10PosteriorACNonZero, kAddTolerance, "log10PosteriorACNonZero");
            }
            EXPECT_EQ(r.mleCounts, std::vector<int>{row.mle});
            EXPECT_EQ(r.log10AbsentByAllele, std::vector<double>{row.absent});
        }
    }
}

TEST(AlleleCountRecursion, DiploidFlagDecidesOnFlatSamples) {
    // A flat sample changes nothing but the number of chromosomes the counts
    // are spread over: with it, the single informative sample's het call is
    // one of four chromosomes instead of two.
    const std::vector<GenotypeLikelihoods> gls = {{2, {-4.0, 0.0, -4.0}}, {2, {0.0, 0.0, 0.0}}};
    const std::vector<double> priors = {-0.01, -2.0, -2.3, -2.5, -2.6};
    AlleleCountResult skip, keep, omni;
    biallelic_diploid_compute(gls, priors, skip, true);
    biallelic_diploid_compute(gls, priors, keep, false);
    biallelic_omniploid_compute(gls, priors, omni, false);
    expectIdentical(skip, omni);
    EXPECT_EQ(skip.mleCounts, std::vector<int>{1});
    // With the flat sample the best count is 2: one copy each is likelier
    // than the het alone. L(2, n) sums, over g1 + g2 = n, the samples'
    // likelihoods times C(2, g1) C(2, g2) / C(4, n).
    EXPECT_EQ(keep.mleCounts, std::vector<int>{2});
    const double l0 = -4.0, l1 = std::log10((2 + 2e-4) / 4), l2 = std::log10((4 + 2e-4) / 6),
                 l3 = std::log10((2 + 2e-4) / 4), l4 = -4.0;
    const double lnz = std::log10(std::pow(10.0, l1) + std::pow(10.0, l2) + std::pow(10.0, l3) + std::pow(10.0, l4));
    const double t = std::log10(std::pow(10.0, l0) + std::pow(10.0, lnz));
    EXPECT_NEAR(keep.log10LikelihoodAC0, l0 - t, kAddTolerance);
    EXPECT_NEAR(keep.log10LikelihoodACNonZero, lnz - t, kAddTolerance);
    EXPECT_GT(std::fabs(keep.log10LikelihoodAC0 - skip.log10LikelihoodAC0), 0.1);
}

// ---------------------------------------------------------------------------
// Several alternate alleles

namespace {

struct MultiRow {
    const char* name;
    bool diploid;
    int alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<double> priors;
    // Hand-computed quantised vectors of each per-allele problem and of the
    // combined one, per sample ({} for a sample left out), in tenths below
    // the sample's best value (kInf for -infinity).
    std::vector<std::vector<std::vector<double>>> perAllele;
    std::vector<std::vector<double>> combined;
    // Allele numbers (1-based) by rank: the highest posterior of a non-zero
    // count first.
    std::vector<int> ranks;
};

std::vector<double> hetPriors(int numChr, double h) {
    std::vector<double> p(static_cast<size_t>(numChr) + 1);
    double rest = 0;
    for (int k = 1; k <= numChr; ++k) {
        p[static_cast<size_t>(k)] = std::log10(h / k);
        rest += h / k;
    }
    p[0] = std::log10(1 - rest);
    return p;
}

// The samples with the likelihoods given in tenths: k tenths below the best
// is -0.1 * k, the value the quantisation produces.
std::vector<GenotypeLikelihoods> withVectors(const std::vector<GenotypeLikelihoods>& gls,
                                             const std::vector<std::vector<double>>& tenths, bool diploid) {
    std::vector<GenotypeLikelihoods> out;
    for (size_t i = 0; i < gls.size(); ++i) {
        GenotypeLikelihoods g{diploid ? 2 : gls[i].ploidy, {}};
        for (double t : tenths[i]) g.gl.push_back(t == kInf ? -kInf : -0.1 * t);
        out.push_back(g);
    }
    return out;
}

}  // namespace

TEST(AlleleCountMultiAllelic, HandComputedSites) {
    const double ninf = -kInf;  // a likelihood of 0
    const std::vector<MultiRow> rows = {
        // Genotypes 0/0 0/1 1/1 0/2 1/2 2/2. Allele 1: no copy {-5, 0, -4}
        // sums to 0.00005, one copy {-1, -1} to -0.699 (quantised -0.7), 1/1
        // -6. Allele 2: {-5, -1, -6} -> -0.99995, {0, -1} -> 0.0414 (the
        // maximum), 2/2 -4: 10.41 and 40.41 tenths round to -1.0 and -4.0.
        // Combined: 0/0 -5, one reference copy {-1, 0} -> 0.0414, none
        // {-6, -1, -4} -> -0.99956. The nearly flat sample (sum -0.06) is
        // left out of both per-allele problems and flat in the combined one;
        // the sample without data is left out everywhere.
        {"diploid, two ALTs, a flat and an empty sample",
         true,
         2,
         {{2, {-5, -1, -6, 0, -1, -4}}, {2, {-0.01, -0.02, 0, -0.01, -0.02, 0}}, {2, {}}},
         hetPriors(4, 0.001),
         {{{0, 7, 60}, {}, {}}, {{10, 0, 40}, {}, {}}},
         {{50, 0, 10}, {0, 0, 0}, {}},
         {2, 1}},
        // Halves round away from zero: 0.25 below the maximum is 2.5 tenths,
        // quantised to -0.3 (not -0.2).
        {"haploid, two ALTs, halves away from zero",
         false,
         2,
         {{1, {ninf, 0.0, -0.25}}, {1, {0.0, -1.25, -0.75}}},
         hetPriors(2, 0.01),
         // Second sample, allele 1: no copy add(0, -0.75) = 0.0711, so -1.25
         // is 13.21 tenths below; allele 2: add(0, -1.25) = 0.0238, -0.75
         // is 7.74 tenths below.
         {{{3, 0}, {0, 13}}, {{0, 3}, {0, 8}}},
         // Combined: add(0, -0.25) = 0.1938 against -inf; add(-1.25, -0.75)
         // = -0.6307 against 0.
         {{kInf, 0}, {0, 6}},
         {1, 2}},
        // Equal keys keep allele order: alleles 1 and 2 are the same problem
        // and rank behind allele 3. Allele 1: no copy add(-inf, -0.5, 0) =
        // 0.1193, one copy -0.5: 6.19 tenths -> -0.6; allele 3: no copy
        // add(-0.5, -0.5) = -0.199 against 0: -0.2.
        {"haploid, three ALTs, equal keys",
         false,
         3,
         {{1, {ninf, -0.5, -0.5, 0.0}}},
         hetPriors(1, 0.01),
         {{{0, 6}}, {{0, 6}}, {{2, 0}}},
         {{kInf, 0}},
         {3, 1, 2}},
        // Quantisation can flatten a problem: allele 3's (0.051, 0) becomes
        // (0, -0.1), which sums to -0.1, so its problem has no sample, its
        // key is the largest and it ranks last. Alleles 1 and 2: no copy
        // add(-inf, -0.25, 0) = 0.1938, one copy -0.25: 4.44 tenths -> -0.4.
        {"haploid, three ALTs, a problem flattened",
         false,
         3,
         {{1, {ninf, -0.25, -0.25, 0.0}}},
         hetPriors(1, 0.01),
         {{{0, 4}}, {{0, 4}}, {{0, 1}}},
         {{kInf, 0}},
         {1, 2, 3}},
        // Mixed ploidy. Triploid genotypes 0/0/0 0/0/1 0/1/1 1/1/1 0/0/2
        // 0/1/2 1/1/2 0/2/2 1/2/2 2/2/2 with likelihoods only at 0/0/0 (-2),
        // 0/1/1 (0), 0/0/2 (-1) and 2/2/2 (-3). Allele 1: copies 0 {-2, -1,
        // -3} -> -0.9547 (9.55 tenths: -1.0), 2 copies 0; allele 2: copies 0
        // {-2, 0} -> 0.0043, 1 copy -1 (10.04: -1.0), 3 copies -3 (30.04:
        // -3.0). Combined: 0, 1, 2, 3 non-reference copies -2, -1, 0, -3.
        // The haploid (0, -2, -1): allele 1 add(0, -1) = 0.0414 against -2
        // (20.41: -2.0); allele 2 add(0, -2) against -1 (10.04: -1.0);
        // combined 0 against add(-2, -1) = -0.9586 (9.59: -1.0). A sample of
        // ploidy 0 has one genotype and comes out flat.
        {"triploid and haploid, two ALTs",
         false,
         2,
         {{3, {-2, ninf, 0, ninf, -1, ninf, ninf, ninf, ninf, -3}}, {1, {0, -2, -1}}, {3, {}}, {0, {-1.0}}},
         hetPriors(4, 0.01),
         {{{10, kInf, 0, kInf}, {0, 20}, {}, {0}}, {{0, 10, kInf, 30}, {0, 10}, {}, {0}}},
         {{20, 10, 0, 30}, {0, 10}, {}, {0}},
         {1, 2}},
    };

    for (const MultiRow& row : rows) {
        SCOPED_TRACE(row.name);
        AlleleCountResult got;
        if (row.diploid)
            BiAllelicDiploidACModel::compute(row.alts, row.gls, row.priors, got);
        else
            BiAllelicACModel::compute(row.alts, row.gls, row.priors, got);
        auto solve = [&](const std::vector<std::vector<double>>& vectors) {
            AlleleCountResult r;
            std::vector<GenotypeLikelihoods> gls = withVectors(row.gls, vectors, row.diploid);
            if (row.diploid)
                biallelic_diploid_compute(gls, row.priors, r, false);
            else
                biallelic_omniploid_compute(gls, row.priors, r, false);
            return r;
        };

        // Each allele's problem on the hand-computed vectors gives its MLE
        // count and, with the prior of its rank, its absence probability.
        ASSERT_EQ(got.mleCounts.size(), static_cast<size_t>(row.alts));
        ASSERT_EQ(got.log10AbsentByAllele.size(), static_cast<size_t>(row.alts));
        const double nonZero = log10SumPow(row.priors, 1);
        for (int a = 1; a <= row.alts; ++a) {
            SCOPED_TRACE(testing::Message() << "allele " << a);
            AlleleCountResult own = solve(row.perAllele[static_cast<size_t>(a - 1)]);
            EXPECT_EQ(got.mleCounts[static_cast<size_t>(a - 1)], own.mleCounts[0]);
            const int rank = static_cast<int>(std::find(row.ranks.begin(), row.ranks.end(), a) - row.ranks.begin()) + 1;
            const double rE = rank * nonZero;
            const double p0 = std::log10(1 - std::pow(10.0, rE));
            const double q0 = own.log10LikelihoodAC0 + p0, q1 = own.log10LikelihoodACNonZero + rE;
            const double q0n = q0 - std::log10(std::pow(10.0, q0) + std::pow(10.0, q1));
            // The prior pair is normalised first; it sums to 1 already.
            EXPECT_NEAR(got.log10AbsentByAllele[static_cast<size_t>(a - 1)], q0n, 1e-12);
        }
        // The six doubles come from the combined problem.
        AlleleCountResult combined = solve(row.combined);
        std::vector<double> want = doubles(combined), have = doubles(got);
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(want[i], have[i]) << kFieldNames[i];
    }
}

TEST(AlleleCountMultiAllelic, AgreesWithBruteForceReduction) {
    // Random sites of two and three alternate alleles, diploid and of
    // ploidy 1..4, against the enumeration solving the same per-allele,
    // ranked and combined problems.
    ASSERT_TRUE(requireProgram("python3"));
    for (bool diploid : {true, false}) {
        const std::vector<OracleCase> cases =
            oracleCases(diploid ? 21 : 22, 150, diploid ? "multi-diploid" : "multi-omniploid");
        for (size_t i = 0; i < cases.size(); ++i) {
            const OracleCase& c = cases[i];
            SCOPED_TRACE(testing::Message() << (diploid ? "diploid" : "any ploidy") << " case " << i << ", " << c.alts
                                            << " ALTs, " << c.gls.size() << " samples");
            AlleleCountResult got;
            if (diploid)
                BiAllelicDiploidACModel::compute(c.alts, c.gls, c.priors, got);
            else
                BiAllelicACModel::compute(c.alts, c.gls, c.priors, got);
            expectSameResult(c.want, got, kAddTolerance * static_cast<double>(c.gls.size() + 1));
        }
    }
}

TEST(AlleleCountMultiAllelic, RanksDecideTheAbsenceProbability) {
    // The same two alleles listed in either order: each allele keeps its own
    // absence probability, which depends on its rank, not its position.
    const std::vector<double> priors = hetPriors(2, 0.01);
    const std::vector<GenotypeLikelihoods> strongSecond = {{2, {-6, -6, -9, -2, -5, 0}}};
    const std::vector<GenotypeLikelihoods> strongFirst = {{2, {-6, -2, 0, -6, -5, -9}}};
    AlleleCountResult a, b;
    BiAllelicDiploidACModel::compute(2, strongSecond, priors, a);
    BiAllelicDiploidACModel::compute(2, strongFirst, priors, b);
    ASSERT_EQ(a.log10AbsentByAllele.size(), 2u);
    EXPECT_EQ(a.log10AbsentByAllele[0], b.log10AbsentByAllele[1]);
    EXPECT_EQ(a.log10AbsentByAllele[1], b.log10AbsentByAllele[0]);
    EXPECT_EQ(a.mleCounts, (std::vector<int>{0, 2}));
    EXPECT_EQ(b.mleCounts, (std::vector<int>{2, 0}));
    // The strong allele is certainly present; the weak one is likely absent.
    EXPECT_LT(a.log10AbsentByAllele[1], -3.0);
    EXPECT_GT(a.log10AbsentByAllele[0], -0.01);
}

TEST(AlleleCountMultiAllelic, OneAltUsesLikelihoodsUnquantised) {
    // 0.04 apart is nothing at Phred precision but moves the result when
    // the likelihoods are used as given.
    const std::vector<double> priors = hetPriors(2, 0.001);
    const std::vector<GenotypeLikelihoods> raw = {{2, {-1.04, 0.0, -5.0}}};
    const std::vector<GenotypeLikelihoods> rounded = {{2, {-1.0, 0.0, -5.0}}};
    AlleleCountResult viaModel, direct, ofRounded;
    BiAllelicDiploidACModel::compute(1, raw, priors, viaModel);
    biallelic_diploid_compute(raw, priors, direct, true);
    biallelic_diploid_compute(rounded, priors, ofRounded, true);
    expectIdentical(direct, viaModel);
    EXPECT_GT(std::fabs(viaModel.log10LikelihoodAC0 - ofRounded.log10LikelihoodAC0), 0.03);
    BiAllelicACModel::compute(1, raw, priors, viaModel);
    biallelic_omniploid_compute(raw, priors, direct, false);
    expectIdentical(direct, viaModel);
}

// ---------------------------------------------------------------------------
// Preconditions

TEST(AlleleCountDeathTest, PreconditionsStopWithTheirText) {
    const std::vector<GenotypeLikelihoods> diploid = {{2, {0.0, -1.0, -2.0}}};
    const std::vector<double> shortPriors = {-0.1, -1.0};
    const std::vector<double> priors = hetPriors(2, 0.001);
    AlleleCountResult r;
    EXPECT_DEATH(BiAllelicDiploidACModel::compute(0, diploid, priors, r), "Assertion \"alts == 1\" failed");
    EXPECT_DEATH(BiAllelicACModel::compute(0, diploid, priors, r), "Assertion \"alts == 1\" failed");
    EXPECT_DEATH(biallelic_diploid_compute(diploid, shortPriors, r, true),
                 "\"\\(int\\)log10Priors.size\\(\\) >= numChr\\+1\"");
    EXPECT_DEATH(biallelic_omniploid_compute(diploid, shortPriors, r, true),
                 "\"\\(int\\)log10Priors.size\\(\\) >= numChr\\+1\"");
    EXPECT_DEATH(biallelic_omniploid_compute({{3, {0.0, -1.0, -2.0}}}, hetPriors(3, 0.001), r, true),
                 "\"\\(int\\)gl.size\\(\\) == ploidy\\+1\"");
    // Vectors too short for the genotypes the models would read.
    EXPECT_DEATH(biallelic_diploid_compute({{2, {0.0, -1.0}}}, priors, r, true), "\"gl.size\\(\\) == 3\"");
    EXPECT_DEATH(BiAllelicDiploidACModel::compute(2, diploid, priors, r), "\"gl.size\\(\\) == number of genotypes\"");
    EXPECT_DEATH(BiAllelicACModel::compute(2, {{3, {0.0, -1.0, -2.0, -3.0}}}, hetPriors(3, 0.001), r),
                 "\"gl.size\\(\\) == number of genotypes\"");
    GenotypeIndex idx(2, 2);
    EXPECT_DEATH(idx.set(1, -1), "Assertion \"c >= 0\" failed");
    EXPECT_DEATH(idx.set(3, 1), "\"allele < counts.size\\(\\)\"");
}

}  // namespace AlleleCount_test
