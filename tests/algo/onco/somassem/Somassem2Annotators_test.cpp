// The four annotations Somassem2 computes itself, on hand-built sites: the
// informative-read rule behind AD, F1R2, F2R1 and the strand artifact, DP,
// the strand-artifact posteriors and MAP fractions against a numpy/scipy
// evaluation of the same integrals, and the Gauss-Legendre rules against
// numpy's leggauss. The builders serve Somassem2 and no other algo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/pair/BestTwoAlleles.h"
#include "algo/onco/somassem/GaussLegendre.h"
#include "algo/onco/somassem/Somassem2.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/HelpModeAlgo.h"
#include "support/TestSupport.h"

namespace Somassem2Annotators_test {

using namespace olvex::test;

namespace {

const Algo& somassem2() {
    static std::unique_ptr<Algo> a = helpModeAlgo("Somassem2");
    return *a;
}

// Flags of the reads a site holds.
constexpr int kPaired = 0x1, kReverse = 0x10, kFirst = 0x40, kSecond = 0x80;

// A site of the tumor (input sample 0, column "T") and the normal (input
// sample 1, column "N", the first column), its reads with their rows of
// log10 likelihoods (reference first, one per alternate).
struct Site {
    explicit Site(std::vector<std::string> altTexts) : altTexts(std::move(altTexts)) {
        groups[0].sampleIndex = 0;
        groups[1].sampleIndex = 1;
        for (const std::string& a : this->altTexts) alts.push_back(Allele{a.c_str(), int(a.size()), 0});
    }
    void add(int sample, int mapq, int flag, std::vector<double> row) {
        Read& r = reads.emplace_back();
        r.readGroup = &groups[sample];
        r.mapq = uint8_t(mapq);
        r.flag = uint16_t(flag);
        ReadClip c;
        c.read = &r;
        clips.push_back(c);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    // Reads of one sample and strand: `alt` for alternate `allele` (1 on),
    // `ref` for the reference.
    void addStrand(int sample, bool reverse, int alt, int ref, int allele = 1) {
        const int flag = kPaired | kFirst | (reverse ? kReverse : 0);
        for (int i = 0; i < alt + ref; ++i) {
            std::vector<double> row(alts.size() + 1, -4.0);
            row[size_t(i < alt ? allele : 0)] = -0.1;
            add(sample, 60, flag, row);
        }
    }
    VCFRecord annotate(const std::vector<std::string>& keys, const std::string& tlod = "") {
        AnnotationContextSomassem2 ctx;
        ctx.pos = 100;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.clips = &clips;
        ctx.readLikelihoods = rows.data();
        ctx.samples = &samples;
        ctx.sampleIds = &sampleIds;
        ctx.sampleIndex = &sampleIndex;
        ctx.tumorSampleId = 0;
        ctx.normalSampleId = 1;
        VCFRecord rec;
        // One value per kept alternate, as the caller appends them.
        std::istringstream values(tlod);
        for (std::string v; std::getline(values, v, ',');) rec.addInfoString("TLOD", v);
        for (const std::string& key : keys) {
            const bool info = key == "DP";
            AnnotatorBuilder* b =
                selectAnnotatorBuilder(info ? infoAnnotatorRegistry() : formatAnnotatorRegistry(), key, &somassem2());
            EXPECT_NE(b, nullptr) << key;
            if (!b) continue;
            std::unique_ptr<Annotator> a(b->newAnnotator(false));
            (info ? a->infoNames : a->formatNames).insert(key);
            a->annotate(rec, ctx);
        }
        return rec;
    }

    std::vector<std::string> altTexts;
    std::string refText = "A";
    Allele ref{refText.c_str(), 1, 0};
    std::vector<Allele> alts;
    ReadGroup groups[2];
    std::deque<Read> reads;  // clips point into it
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    std::vector<std::string> samples = {"N", "T"};
    std::vector<int32_t> sampleIds = {1, 0};
    std::vector<int32_t> sampleIndex = {1, 0};
};

std::string joined(const VCFRecord::Values& values) {
    std::string s;
    for (const std::string& v : values) s += (s.empty() ? "" : ",") + v;
    return s;
}

std::string formatOf(const VCFRecord& rec, const std::string& sample, const std::string& key) {
    auto s = rec.format.find(sample);
    if (s == rec.format.end()) return "(none)";
    auto k = s->second.find(key);
    return k == s->second.end() ? "(none)" : joined(k->second);
}

// ---------------------------------------------------------------- builders

TEST(Somassem2Annotators, BuildersServeSomassem2Only) {
    std::unique_ptr<Algo> other = helpModeAlgo("Somapile");
    struct Key {
        const char* key;
        bool info;
    } keys[] = {{"DP", true},    {"AD", false},        {"F1R2", false},
                {"F2R1", false}, {"SA_MAP_AF", false}, {"SA_POST_PROB", false}};
    for (const Key& k : keys) {
        SCOPED_TRACE(k.key);
        const AnnotatorRegistry& registry = k.info ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
        AnnotatorBuilder* ours = selectAnnotatorBuilder(registry, k.key, &somassem2());
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(ours->priority(&somassem2()), 10);
        EXPECT_EQ(ours->priority(other.get()), 0);
        EXPECT_EQ(ours->priority(nullptr), 0);
        EXPECT_NE(selectAnnotatorBuilder(registry, k.key, other.get()), ours);
    }
}

// ---------------------------------------------------------------- read counts

// One site with two kept alternates and a dropped one between them: which
// reads are informative (margin above 0.2 among the kept alleles, mapping
// quality 1 to 254, counted at the site), and where each lands by pair
// orientation.
TEST(Somassem2Annotators, InformativeReadsInAlleleAndOrientationCounts) {
    Site site({"C", "", "T"});
    const double nan = std::nan("");
    // Tumor reads.
    site.add(0, 60, kPaired | kFirst, {0, -5, 0.1, -5});             // ref; the dropped allele's 0.1 is no rival
    site.add(0, 60, kPaired | kFirst | kReverse, {-5, 0, -9, -5});   // C, F2R1
    site.add(0, 60, kPaired | kSecond | kReverse, {-5, -5, -9, 0});  // T, F1R2
    site.add(0, 60, 0, {-5, 0, -9, -5});                             // C, unpaired forward: F2R1
    site.add(0, 60, kReverse, {-0.25, 0, -9, -3});                   // C by 0.25, unpaired reverse: F1R2
    site.add(0, 60, kPaired | kFirst, {0, -0.2, -9, -3});            // a margin of 0.2: nowhere
    site.add(0, 60, kPaired | kFirst, {0, 0.00005, -9, -3});         // C within the tolerance: nowhere
    site.add(0, 0, kPaired | kFirst, {-9, 0, -9, -9});               // mapping quality 0: out
    site.add(0, 255, kPaired | kFirst, {-9, 0, -9, -9});             // 255: out
    site.add(0, 60, kPaired | kFirst, {nan, 0, -9, -9});             // not counted at the site
    site.add(1, 0, kPaired | kFirst, {-9, 0, -9, -9});               // the normal's only read: out
    const VCFRecord rec = site.annotate({"DP", "AD", "F1R2", "F2R1"});
    EXPECT_EQ(joined(rec.info.at("DP")), "10");
    struct Expect {
        const char* sample;
        const char* key;
        const char* values;
    } expected[] = {
        {"T", "AD", "1,3,1"}, {"T", "F1R2", "1,1,1"}, {"T", "F2R1", "0,2,0"},
        {"N", "AD", "0,0,0"}, {"N", "F1R2", "0,0,0"}, {"N", "F2R1", "0,0,0"},
    };
    for (const Expect& e : expected) EXPECT_EQ(formatOf(rec, e.sample, e.key), e.values) << e.sample << " " << e.key;
}

// The best-two scan as both callers use it: a later entry wins only beyond
// the tolerance, dropped alternates are passed over, NaN never wins.
TEST(Somassem2Annotators, BestTwoScan) {
    const double nan = std::nan("");
    struct Case {
        std::vector<double> row;
        double tolerance;
        bool skipSecond;  // alternate 2 (entry 2) dropped
        int best, second;
    } cases[] = {
        {{0, -1, -2}, 1e-4, false, 0, 1},
        {{-1, 0, 0.00009}, 1e-4, false, 1, 2},
        {{-1, 0, 0.00011}, 1e-4, false, 2, 1},
        {{-1, 0, 0.0000011}, 1e-6, false, 2, 1},
        {{-1, 0, 5}, 1e-4, true, 1, 0},
        {{0, nan, -3}, 1e-6, false, 0, 1},
        {{-2}, 1e-4, false, 0, -1},
    };
    for (const Case& c : cases) {
        std::vector<Allele> alts(c.row.size() - 1, Allele{"A", 1, 0});
        if (c.skipSecond) alts[1].length = 0;
        int best, second;
        bestTwoIndices(c.row.data(), int(c.row.size()), c.tolerance, best, second, &alts);
        EXPECT_EQ(best, c.best) << c.row.size() << " " << c.tolerance;
        EXPECT_EQ(second, c.second);
    }
}

// ---------------------------------------------------------------- strand artifact

// Ten forward reads of the alternate beside ten reference reads split
// between the strands point at a forward artifact; the mirror image at a
// reverse one.
TEST(Somassem2Annotators, OneStrandedSupportFavoursItsArtifact) {
    for (bool reverse : {false, true}) {
        SCOPED_TRACE(reverse ? "reverse" : "forward");
        Site site({"G"});
        site.addStrand(0, reverse, 10, 5);
        site.addStrand(0, !reverse, 0, 5);
        const VCFRecord rec = site.annotate({"SA_POST_PROB", "SA_MAP_AF"}, "12.5");
        const VCFRecord::Values& post = rec.format.at("T").at("SA_POST_PROB");
        ASSERT_EQ(post.size(), 3u);
        const double forward = std::stod(post[0]), rev = std::stod(post[1]);
        EXPECT_GT(reverse ? rev : forward, reverse ? forward : rev);
        EXPECT_EQ(rec.format.at("T").at("SA_MAP_AF")[2], "0.500");
        EXPECT_EQ(rec.format.count("N"), 0u);
    }
}

// SA_POST_PROB and SA_MAP_AF over read counts of several sizes (quadrature
// orders up to 100) against numpy's Gauss-Legendre nodes and scipy's
// binomial coefficients: the posteriors to their printed precision, the MAP
// fractions exactly. The target allele follows the largest TLOD.
TEST(Somassem2Annotators, StrandArtifactEqualsNumpyEvaluation) {
    ASSERT_TRUE(requireProgram("python3"));
    struct Case {
        int nF, xF, nR, xR;
        std::vector<std::string> alts;
        std::string tlod;
        int allele;  // supported by the x reads
    } cases[] = {
        {0, 0, 0, 0, {"G"}, "", 1},
        {12, 9, 10, 1, {"G"}, "8.1", 1},
        {6, 0, 7, 7, {"G", "T"}, "2.0,7.5", 2},
        {30, 30, 0, 0, {"G"}, "-3.0", 1},
        {25, 3, 25, 2, {"G", "", "T"}, "-2,-1.5", 1},
        {120, 40, 95, 2, {"G"}, "40.0", 1},
    };
    std::string script =
        "import math\n"
        "import numpy as np\n"
        "from functools import lru_cache\n"
        "from scipy.special import comb, gamma\n"
        "@lru_cache(maxsize=None)\n"
        "def C(n, x):\n"
        "    return math.log10(comb(n, x, exact=True))\n"
        "def B(n, x, f):\n"
        "    v = C(n, x)\n"
        "    if x: v += x * math.log10(f) if f > 0 else -math.inf\n"
        "    if n - x: v += (n - x) * math.log10(1 - f) if f < 1 else -math.inf\n"
        "    return v\n"
        "def case(nF, xF, nR, xR):\n"
        "    N = nF + nR\n"
        "    K, J = min((N + 5) // 2 + 1, 100), min(N // 2 + 1, 100)\n"
        "    ak, wk = np.polynomial.legendre.leggauss(K)\n"
        "    aj, wj = np.polynomial.legendre.leggauss(J)\n"
        "    e = 0.5 * ak + 0.5\n"
        "    beta = 5 * np.log10(1 - e) - math.log10(gamma(1) * gamma(6) / gamma(7))\n"
        "    Z = Fw = Rv = 0.0\n"
        "    for j in range(J):\n"
        "        f = 0.5 * aj[j] + 0.5\n"
        "        Z += 0.5 * wj[j] * 10 ** (B(nF, xF, f) + B(nR, xR, f))\n"
        "        for k in range(K):\n"
        "            v = 0.25 * wj[j] * wk[k]\n"
        "            g = f + (1 - f) * e[k]\n"
        "            Fw += v * 10 ** (B(nF, xF, g) + B(nR, xR, f) + beta[k])\n"
        "            Rv += v * 10 ** (B(nF, xF, f) + B(nR, xR, g) + beta[k])\n"
        "    w = [Fw * 0.025, Rv * 0.025, Z * 0.95]\n"
        "    T = sum(w)\n"
        "    fwd, rev = [], []\n"
        "    for i in range(1001):\n"
        "        f = i / 1000\n"
        "        fwd.append(sum(0.5 * wk[k] * 10 ** (B(nF, xF, f + (1 - f) * e[k]) + B(nR, xR, f) + beta[k])"
        " for k in range(K)))\n"
        "        rev.append(sum(0.5 * wk[k] * 10 ** (B(nF, xF, f) + B(nR, xR, f + (1 - f) * e[k]) + beta[k])"
        " for k in range(K)))\n"
        "    print(' '.join(repr(x / T) for x in w), int(np.argmax(fwd)), int(np.argmax(rev)))\n";
    for (const Case& c : cases)
        script += "case(" + std::to_string(c.nF) + ", " + std::to_string(c.xF) + ", " + std::to_string(c.nR) + ", " +
                  std::to_string(c.xR) + ")\n";
    std::istringstream oracle(runOk({python3(), "-c", script}));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nF) + " " + std::to_string(c.xF) + " " + std::to_string(c.nR) + " " +
                     std::to_string(c.xR));
        double post[3];
        int mapF = -1, mapR = -1;
        ASSERT_TRUE(oracle >> post[0] >> post[1] >> post[2] >> mapF >> mapR);
        Site site(c.alts);
        site.addStrand(0, false, c.xF, c.nF - c.xF, c.allele);
        site.addStrand(0, true, c.xR, c.nR - c.xR, c.allele);
        // Normal reads never enter the tumor's figures.
        site.addStrand(1, false, 7, 0, c.allele);
        const VCFRecord rec = site.annotate({"SA_POST_PROB", "SA_MAP_AF"}, c.tlod);
        const VCFRecord::Values& got = rec.format.at("T").at("SA_POST_PROB");
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(std::stod(got[size_t(i)]), post[i], 0.0005 + 1e-9) << i;
        const int n = c.nF + c.nR;
        const std::string map = formatOf(rec, "T", "SA_MAP_AF");
        if (n == 0) {
            // No informative read: no observed fraction.
            EXPECT_EQ(map, "0.000,0.000,.");
            continue;
        }
        char expected[64];
        snprintf(expected, sizeof expected, "%.3f,%.3f,%.3f", mapF / 1000.0, mapR / 1000.0, double(c.xF + c.xR) / n);
        EXPECT_EQ(map, expected);
    }
}

// ---------------------------------------------------------------- Gauss-Legendre

TEST(GaussLegendreRules, EqualNumpyLeggauss) {
    ASSERT_TRUE(requireProgram("python3"));
    const std::string text = runOk({python3(), "-c",
                                    "import numpy as np\n"
                                    "for n in range(1, 101):\n"
                                    "    x, w = np.polynomial.legendre.leggauss(n)\n"
                                    "    print(n, ' '.join(repr(v) for v in x), ' '.join(repr(v) for v in w))\n"});
    std::istringstream in(text);
    GaussLegendre& rules = GaussLegendre::table();
    int lines = 0;
    for (int n; in >> n; ++lines) {
        const std::vector<double>& x = rules.get_abscissa(n);
        const std::vector<double>& w = rules.get_weight(n);
        ASSERT_EQ(int(x.size()), n);
        ASSERT_EQ(int(w.size()), n);
        for (int i = 0; i < n; ++i) {
            double v;
            in >> v;
            EXPECT_NEAR(x[size_t(i)], v, 1e-13) << n << " " << i;
        }
        for (int i = 0; i < n; ++i) {
            double v;
            in >> v;
            EXPECT_NEAR(w[size_t(i)], v, 1e-13) << n << " " << i;
        }
    }
    EXPECT_EQ(lines, 100);
    const std::vector<double> four = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(rules.get_abscissa(4)[size_t(i)], four[size_t(i)], 1e-16);
    EXPECT_NEAR(rules.get_weight(4)[0], 0.347854845137454, 1e-15);
    EXPECT_NEAR(rules.get_weight(4)[1], 0.652145154862546, 1e-15);
    EXPECT_EQ(rules.get_abscissa(1)[0], 0.0);
    EXPECT_EQ(rules.get_weight(1)[0], 2.0);
}

// Threads asking for a rule not yet made all receive it whole.
TEST(GaussLegendreRules, FilledOnceForConcurrentReaders) {
    GaussLegendre& rules = GaussLegendre::table();
    std::vector<std::thread> threads;
    std::vector<double> sums(8);
    for (size_t t = 0; t < sums.size(); ++t)
        threads.emplace_back([&, t] {
            const int n = 61 + int(t % 2) * 2;
            double s = 0;
            for (double w : rules.get_weight(n)) s += w;
            sums[t] = s;
        });
    for (std::thread& t : threads) t.join();
    for (double s : sums) EXPECT_NEAR(s, 2.0, 1e-13);
}

}  // namespace

}  // namespace Somassem2Annotators_test
