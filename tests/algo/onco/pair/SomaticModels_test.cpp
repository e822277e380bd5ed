// The detection models against an independent computation of their formulas
// (tests/algo/onco/somatic_power_oracle.py, scipy.stats.binom for every
// binomial term), and the genotype models' cache against the model itself.
#include "algo/onco/pair/SomaticModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/onco/pair/SomaticTables.h"
#include "support/TestSupport.h"

namespace SomaticModels_test {

namespace {

using olvex::test::python3;
using olvex::test::requirePython;
using olvex::test::run;

// The error rate, thresholds and fractions as the pileup caller holds them:
// floats widened to double.
const double kError = double(0.001f);

std::vector<std::vector<std::string>> oracleLines() {
    auto r = run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/somatic_power_oracle.py"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string>& fields = lines.emplace_back();
        for (std::string w; words >> w;) fields.push_back(w);
    }
    return lines;
}

double num(const std::string& text) { return std::stod(text); }

// Relative to the value, with a floor for values near 0: the log10
// factorials behind each binomial term carry a few ulps of their own.
void expectClose(double got, double want, const std::string& what) {
    EXPECT_NEAR(got, want, 1e-12 + 1e-9 * std::fabs(want)) << what;
}

uint64_t bitsOf(double v) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    return b;
}

TEST(SomaticPower, AgreesWithScipy) {
    ASSERT_TRUE(requirePython("scipy"));
    const auto lines = oracleLines();
    ASSERT_GT(lines.size(), 100u);
    int counts = 0, powers = 0, normals = 0, tails = 0, medians = 0;
    std::map<std::string, PowerCalculator> calculators;
    std::map<std::string, TumorPowerTable> tables;
    std::map<std::string, NormalPowerTable> normalTables;
    for (const auto& f : lines) {
        std::string what;
        for (const std::string& w : f) what += w + " ";
        const std::string& kind = f[0];
        if (kind == "count") {
            int k = 7;
            double w = -1;
            findLodThresholdCount(std::stoull(f[1]), num(f[2]), num(f[3]), num(f[4]), k, w);
            EXPECT_EQ(k, std::stoi(f[5])) << what;
            if (k >= 0) {
                expectClose(w, num(f[6]), what);
            } else {
                EXPECT_EQ(w, -1) << what << ": the weight is written only with a count";
            }
            ++counts;
        } else if (kind == "power") {
            const uint64_t depth = std::stoull(f[1]);
            const double r = num(f[3]), t = num(f[4]), x = num(f[5]), fraction = num(f[6]), want = num(f[7]);
            // One calculator and table per parameter set, as a caller holds them.
            const std::string key = f[2] + " " + f[3] + " " + f[4] + " " + f[5] + " " + f[6];
            if (!calculators.count(key)) {
                calculators[key].init(1024, num(f[2]), r, t, x);
                tables[key].init(1024, num(f[2]), r, t, fraction, x != 0);
            }
            expectClose(calculators[key].power(depth, fraction), want, what);
            expectClose(tables[key].power(depth), want, what + "(table)");
            ++powers;
        } else if (kind == "normal") {
            const uint64_t depth = std::stoull(f[1]);
            NormalPowerTable& table = normalTables[f[2] + " " + f[3]];
            if (table.powers.empty()) table.init(1024, num(f[2]), num(f[3]));
            expectClose(table.power(depth), num(f[4]), what);
            expectClose(normalPower(depth, num(f[2]), num(f[3])), num(f[4]), what);
            ++normals;
        } else if (kind == "tail0") {
            // k = 0 sums the whole distribution and adds no weighted term.
            const double got = binomialTailPower(std::stoull(f[1]), 0, num(f[2]), num(f[3]), 0.75, num(f[4]));
            expectClose(got, num(f[5]), what);
            ++tails;
        } else if (kind == "medmad") {
            std::vector<uint64_t> values;
            if (f[1] != "-") {
                std::istringstream items(f[1]);
                for (std::string v; std::getline(items, v, ',');) values.push_back(std::stoull(v));
            }
            const auto [median, mad] = calcMedianMad(values);
            EXPECT_EQ(median, num(f[2])) << what;
            EXPECT_EQ(mad, num(f[3])) << what;
            EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << what << ": sorted in place";
            ++medians;
        } else {
            ADD_FAILURE() << "unexpected oracle line: " << what;
        }
    }
    EXPECT_GT(counts, 50);
    EXPECT_GT(powers, 30);
    EXPECT_GT(normals, 15);
    EXPECT_GT(tails, 10);
    EXPECT_EQ(medians, 6);
}

// The edge values callers rely on, without the oracle: depth 0 has no power
// and no count; a null fraction of 0 needs one alternate read whatever the
// depth; depths from the cache's end on are computed, not cached.
TEST(SomaticPower, EdgeRows) {
    PowerCalculator strand;
    strand.init(1024, kError, 0, double(2.0f), 1);
    TumorPowerTable tumor;
    tumor.init(1024, kError, double(0.02f), double(6.3f), double(0.3f), true);
    NormalPowerTable normal;
    normal.init(1024, kError, double(2.2f));
    EXPECT_EQ(strand.power(0, 0.3), 0);
    EXPECT_EQ(tumor.power(0), 0);
    EXPECT_EQ(normal.power(0), 0);
    EXPECT_EQ(strand.minAltCount.size(), 1024u);
    EXPECT_EQ(strand.minAltCount[0], -1);
    for (int d = 1; d < 1024; ++d) ASSERT_GE(strand.minAltCount[d], 1) << d;
    EXPECT_EQ(tumor.powers.size(), 1024u);
    for (uint64_t d : {1023u, 1024u, 1025u, 3000u}) {
        PowerCalculator fresh;
        fresh.init(0, kError, 0, double(2.0f), 1);
        EXPECT_EQ(bitsOf(strand.power(d, 0.3)), bitsOf(fresh.power(d, 0.3))) << d;
    }
    EXPECT_EQ(strand.minAltCount.size(), 1024u) << "a lookup past the cache never grows it";
}

// The base tables: refOnlyLog is baseLikelihood at fraction 0, so a base
// that is neither allele adds nothing to a tumor LOD term.
TEST(SomaticTables, RefOnlyLogIsTheLikelihoodAtFractionZero) {
    const SomaticTables& t = somaticTables();
    EXPECT_EQ(std::string(t.genotypeBases, 20), "AAACCCAGCGGGATCTGTTT");
    const std::string letters = "ACGTNacgt-";
    const int indexes[] = {0, 1, 2, 3, 4, 4, 4, 4, 4, 4};
    for (size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(t.baseIndex[uint8_t(letters[i])], indexes[i]) << letters[i];
    for (int q : {1, 2, 13, 20, 30, 60, 255, 256}) {
        EXPECT_EQ(t.errorProb[q], std::pow(10.0, -q / 10.0)) << q;
        EXPECT_EQ(t.isQ20[q], q >= 20) << q;
        EXPECT_DOUBLE_EQ(t.otherBaseLog[q], std::log10(2 * t.errorProb[q] / 3)) << q;
        for (int r = 0; r < 4; ++r)
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    EXPECT_DOUBLE_EQ(t.refOnlyLog[r][a][b][q], baseLikelihood(r, a, b, q, 0))
                        << r << a << b << " q" << q;
                    if (b != r && b != a) {
                        EXPECT_EQ(baseLikelihood(r, a, b, q, 0.3) - t.refOnlyLog[r][a][b][q], 0);
                    }
                }
    }
}

// The cache holds exactly what the model adds, for every reference base,
// observed base and quality; a quality-0 base changes no likelihood; and
// the model's values are the plain mixture of the genotype's two alleles.
TEST(GenotypeModels, CacheEqualsModelAndQualityZeroAddsNothing) {
    const SomaticTables& t = somaticTables();
    for (double fraction : {0.5, double(0.02f), 0.3}) {
        SCOPED_TRACE(fraction);
        VarAlleleDiploidModel model(fraction, 0);
        VarAlleleDiploidModelWithCache cached;
        cached.init(fraction, 0);
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q < 256; ++q) {
                    double plain[10], fromCache[10];
                    for (int g = 0; g < 10; ++g) plain[g] = fromCache[g] = -1.25 * g - 0.5;
                    model.add(r, b, uint8_t(q), plain);
                    cached.add(r, b, uint8_t(q), fromCache);
                    for (int g = 0; g < 10; ++g) {
                        ASSERT_EQ(bitsOf(plain[g]), bitsOf(fromCache[g])) << r << b << " q" << q << " g" << g;
                        if (q == 0) {
                            ASSERT_EQ(plain[g], -1.25 * g - 0.5) << r << b << " g" << g;
                        }
                    }
                }
        // A heterozygote holding the reference shows the other allele in
        // `fraction` of its reads; a genotype without it, each allele half.
        const int q = 30;
        const double e = t.errorProb[q];
        auto p = [e](int truth, int base) { return truth == base ? 1 - e : e / 3; };
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 4; ++b) {
                double gl[10] = {};
                model.add(r, b, q, gl);
                for (int g = 0; g < 10; ++g) {
                    const int a1 = t.baseIndex[uint8_t(t.genotypeBases[2 * g])];
                    const int a2 = t.baseIndex[uint8_t(t.genotypeBases[2 * g + 1])];
                    double w1 = 0.5, w2 = 0.5;
                    if (a1 != a2 && r == a1) w1 = 1 - fraction, w2 = fraction;
                    if (a1 != a2 && r == a2) w1 = fraction, w2 = 1 - fraction;
                    EXPECT_NEAR(gl[g], std::log10(w1 * p(a1, b) + w2 * p(a2, b)), 1e-13) << r << b << " g" << g;
                }
            }
    }
}

// The rank-sum z against tests/algo/onco/rank_sum_oracle.py: the exact mid-p
// enumeration up to 9 values per list, the tie-corrected normal form with
// each direction's continuity correction above, NaN for an empty list, 0
// when every value is tied, -0.0 and 0.0 one tie group.
TEST(RankSumTest, AgreesWithEnumerationAndNormalForm) {
    ASSERT_TRUE(requirePython("scipy"));
    auto r = run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/onco/rank_sum_oracle.py"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto list = [](const std::string& text) {
        std::vector<double> values;
        if (text == "-") return values;
        std::istringstream in(text);
        for (std::string v; std::getline(in, v, ',');) values.push_back(num(v));
        return values;
    };
    int cases = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line); ++cases) {
        std::istringstream words(line);
        std::string tag, x, y, z;
        int direction = 0;
        words >> tag >> direction >> x >> y >> z;
        ASSERT_EQ(tag, "case") << line;
        const double got = rankSumTest(direction, list(x), list(y));
        if (z == "nan")
            EXPECT_TRUE(std::isnan(got)) << line << " got " << got;
        else
            EXPECT_NEAR(got, num(z), 1e-12 + 1e-9 * std::fabs(num(z))) << line;
    }
    EXPECT_EQ(cases, 30);
}

}  // namespace

}  // namespace SomaticModels_test
