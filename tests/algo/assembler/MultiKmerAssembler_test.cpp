// The multi-k-mer assembler: its parameters (configure and
// estimateParameter as tables, cross-checked with scipy's binomial, Poisson
// and normal distributions; values whose searches would never end are
// refused), the growth schedule of assemble (statuses, the final k-mer size
// per graph shape), the warnings, errors and standard-error diagnostics, the
// debug graph files of a contig name with '/', and the true haplotypes of
// the dwgsim simulation with coalignHaplotypes off and on.
#include "algo/assembler/MultiKmerAssembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "AssemblerLogCapture.h"
#include "SamFixture.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/ReadClipDownsample.h"
#include "base/Logger.h"
#include "support/TestSupport.h"

namespace MultiKmerAssembler_test {

using olvex::test::CaptureAssemblerLog;
using olvex::test::CapturingEngine;
using olvex::test::dataPath;
using olvex::test::python3;
using olvex::test::readFile;
using olvex::test::requirePython;
using olvex::test::runOk;
using olvex::test::SamFixture;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

// Python lines "name value ..." keyed by their first word.
std::map<std::string, std::vector<std::string>> runOracle(const std::string& script, const std::string& input) {
    // Script and input go into a temporary directory that lives until the function returns, so the
    // Python process has finished before its files go. A line holding a key and no values leaves
    // no entry in the map, and oracle.at() in the callers then throws instead of comparing against
    // nothing.
    TempDir dir;
    writeFile(dir.file("oracle.py"), script);
    writeFile(dir.file("in.txt"), input);
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string& line :
         olvex::test::splitLines(runOk({python3(), dir.file("oracle.py"), dir.file("in.txt")}))) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        // Values stay text, so a caller can compare an integer as printed or pass a repr() through
        // stod and get the same double back. A key that comes twice appends to its first list.
        for (std::string w; words >> w;) out[key].push_back(w);
    }
    return out;
}

// Each row is checked twice: against depths and step counts written in the table, and against a
// scipy search with the same start and step. The first pins the results, the second shows that
// they follow from the distributions.
TEST(MultiKmerParam, ConfigureSearchesDepthAndZScore) {
    ASSERT_TRUE(requirePython("scipy"));
    struct Case {
        int k, p;
        double f, m, L;
        int32_t depth;
        int zSteps;  // zScore is 3.0 plus this many additions of 0.2
    };
    // Worked for the first row: the cover probability is 0.25 * (80 - 10) / 80 = 0.21875. The
    // chance that at most one of the reads covers is about 1.8e-9 at depth 95 and 5.5e-10 at depth
    // 100, so with a missing rate of 1e-9 the search in steps of 5 ends at 100.
    const std::vector<Case> cases = {
        {10, 2, 0.25, 1e-9, 80, 100, 15},  // the germline defaults at ploidy 2
        {10, 2, 0.5, 1e-9, 80, 45, 15},    // haploid
        {25, 2, 0.25, 1e-9, 80, 130, 15},
        {10, 3, 0.25, 1e-6, 80, 80, 9},
        {10, 1, 0.25, 1e-9, 80, 85, 15},  // the term of 0 successes alone
        {10, 2, 0.125, 1e-9, 80, 210, 15},
        {79, 2, 0.5, 1e-9, 80, 3820, 15},  // one base of room: a long search that ends
        {10, 2, 0.25, 0.5, 80, 10, 0},
    };
    std::ostringstream input;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // The stream prints doubles with its default six significant digits. The values of the
        // table fit in that; one with more digits would reach Python rounded, and the two sides
        // would then search with different inputs.
        input << i << ' ' << c.k << ' ' << c.p << ' ' << c.f << ' ' << c.m << ' ' << c.L << '\n';
    }
    // The depth search starts at 10 and adds 5 until the binomial tail of at most p - 1 covering
    // reads drops below the missing rate. logcdf is a natural logarithm, hence the division by
    // log(10). The z search starts at 3.0 and adds 0.2 until the normal distribution function
    // exceeds 1 - m.
    const auto oracle = runOracle(R"PY(
import math, sys
from scipy.stats import binom, norm
for line in open(sys.argv[1]):
    i, k, p, f, m, L = line.split()
    k, p, f, m, L = int(k), int(p), float(f), float(m), float(L)
    c = f * (L - k) / L
    d = 10
    while not math.log10(m) > binom.logcdf(max(p - 1, 0), d, c) / math.log(10):
        d += 5
    z = 3.0
    while not norm.cdf(z) > 1 - m:
        z += 0.2
    print(i, d, repr(z))
)PY",
                                  input.str());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "k " << c.k << " p " << c.p << " f " << c.f << " m " << c.m);
        MultiKmerParam r;
        MultiKmerParam::configure(c.k, c.p, r, c.f, c.m, c.L);
        // The expected score is built by repeated addition, since 3.0 + 0.2 * n can differ from it
        // in the last bits and the comparison below is exact.
        double z = 3.0;
        for (int s = 0; s < c.zSteps; ++s) z += 0.2;
        EXPECT_EQ(r.depthThreshold, c.depth);
        EXPECT_EQ(r.zScore, z);  // the rounding of the repeated additions included
        EXPECT_EQ(r.alleleFraction, c.f);
        EXPECT_EQ(r.missingRate, c.m);
        EXPECT_EQ(r.log10MissingRate, std::log10(c.m));
        const auto& want = oracle.at(std::to_string(i));
        EXPECT_EQ(std::to_string(r.depthThreshold), want.at(0));
        EXPECT_EQ(r.zScore, std::stod(want.at(1)));
    }
    // The default score equals the start of the search: 15 steps of 0.2 lead from it to 6.0. The
    // product rounds differently from repeated additions, so this check has a tolerance.
    EXPECT_NEAR(MultiKmerParam().zScore + 0.2 * 15, 6.0, 1e-12);
}

TEST(MultiKmerParam, EndlessSearchesAreRefusedOrEnded) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        int k;
        double f, m, L;
    };
    // The first two rows make the cover probability 0.25 * (80 - 80) / 80 = 0 and 0.25 * (80 - 90)
    // / 80, which is negative, so no depth could bring the chance of a miss down. An allele
    // fraction of 1.5 gives 1.5 * 70 / 80 = 1.3125, which is no probability.
    const std::vector<Case> refused = {
        {"k-mer as long as the reads: cover probability 0", 80, 0.25, 1e-9, 80},
        {"k-mer longer than the reads: negative cover probability", 90, 0.25, 1e-9, 80},
        {"missing rate 0", 10, 0.25, 0, 80},
        {"missing rate 1", 10, 0.25, 1, 80},
        {"negative missing rate", 10, 0.25, -1e-9, 80},
        {"missing rate NaN", 10, 0.25, nan, 80},
        {"allele fraction 0", 10, 0, 1e-9, 80},
        {"allele fraction above 1", 10, 1.5, 1e-9, 80},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        MultiKmerParam r;
        // A marker value that configure has to leave in place. Together with the default allele
        // fraction of 0.2 checked after the throw, it shows that a refused call has not half
        // filled the parameters.
        r.depthThreshold = 77;
        EXPECT_THROW(MultiKmerParam::configure(c.k, 2, r, c.f, c.m, c.L), std::invalid_argument);
        EXPECT_EQ(r.depthThreshold, 77);
        EXPECT_EQ(r.alleleFraction, 0.2);
    }
    // 1 - 1e-20 is 1 in doubles: the z search ends where the distribution
    // function reaches 1.
    MultiKmerParam r;
    MultiKmerParam::configure(10, 2, r, 0.25, 1e-20, 80);
    EXPECT_EQ(r.depthThreshold, 205);
    // 0.5 * erfc(-z / sqrt(2)) is the normal distribution function. It is exactly 1.0 at the score
    // found and still below 1.0 one step earlier, so the search stopped at the first step that
    // reaches 1 and did not run on.
    EXPECT_EQ(0.5 * std::erfc(-r.zScore / 1.4142135623730951), 1.0);
    EXPECT_LT(0.5 * std::erfc(-(r.zScore - 0.2) / 1.4142135623730951), 1.0);
}

TEST(MultiKmerParam, CoverTermsAgreeWithScipy) {
    ASSERT_TRUE(requirePython("scipy"));
    struct Fewer {
        int depth;
        double cover;
        int count;
    };
    // Each row asks for the log10 probability that fewer than count of depth reads cover, that is,
    // the binomial distribution function at count - 1. Count 1 is the single term of no covering
    // read, with no addition; count 15 sums the most terms.
    const std::vector<Fewer> fewer = {{100, 0.21875, 2}, {45, 0.4375, 2},  {200, 0.1, 2},   {1000, 0.1, 2},
                                      {80, 0.2, 3},      {85, 0.21875, 1}, {500, 0.05, 15}, {30, 0.5, 12}};
    struct Count {
        double depth, cover;
        int32_t want;  // Poisson below lambda 100, normal from 100 on
    };
    // The two first rows lie on either side of the switch. At lambda 100 the normal form gives 100
    // - 6 * sqrt(0.9 * 100) = 43.08, truncated to 43, while the Poisson quantile just below gives
    // 46. At lambda 10 no covering read at all has probability 4.5e-5, already above 1e-9, so the
    // count is 0.
    const std::vector<Count> counts = {
        {999, 0.1, 46},   // lambda 99.9: the Poisson sum
        {1000, 0.1, 43},  // lambda 100: 100 - 6 sqrt(90)
        {100, 0.1, 0},   {500, 0.1, 14}, {4000, 0.1, 286}, {300, 0.5, 98},
    };
    std::ostringstream input;
    for (size_t i = 0; i < fewer.size(); ++i)
        input << "f" << i << ' ' << fewer[i].depth << ' ' << fewer[i].cover << ' ' << fewer[i].count << '\n';
    for (size_t i = 0; i < counts.size(); ++i)
        input << "c" << i << ' ' << counts[i].depth << ' ' << counts[i].cover << '\n';
    // The first letter of the key selects the formula, so both tables share one Python run. The
    // int() around the count drops the ".0" of scipy's float result, which would spoil the text
    // comparison with std::to_string.
    const auto oracle = runOracle(R"PY(
import math, sys
from scipy.stats import binom, poisson
for line in open(sys.argv[1]):
    w = line.split()
    if w[0][0] == 'f':
        d, c, n = int(w[1]), float(w[2]), int(w[3])
        print(w[0], repr(binom.logcdf(max(n - 1, 0), d, c) / math.log(10)))
    else:
        d, c = float(w[1]), float(w[2])
        lam = d * c
        g = poisson.ppf(1e-9, lam) if lam < 100 else math.trunc(lam - 6.0 * math.sqrt((1 - c) * lam))
        print(w[0], int(g))
)PY",
                                  input.str());
    for (size_t i = 0; i < fewer.size(); ++i) {
        const Fewer& f = fewer[i];
        SCOPED_TRACE(testing::Message() << "depth " << f.depth << " cover " << f.cover << " count " << f.count);
        const double want = std::stod(oracle.at("f" + std::to_string(i)).at(0));
        // log10AddApprox is within 2.5e-5 of the exact sum per addition.
        EXPECT_NEAR(log10FewerCovering(f.depth, std::log10(f.cover), f.count), want, 3e-5 * f.count);
    }
    for (size_t i = 0; i < counts.size(); ++i) {
        const Count& c = counts[i];
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << " cover " << c.cover);
        const int32_t got = expectedCoverCount(c.depth, c.cover, 1e-9, 6.0);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(std::to_string(got), oracle.at("c" + std::to_string(i)).at(0));
    }
    // Certain misses: more reads needed than there are, and a cover
    // probability of 0 (a NaN sum before).
    EXPECT_EQ(log10FewerCovering(10, std::log10(0.3), 12), 0.0);
    EXPECT_EQ(log10FewerCovering(10, -std::numeric_limits<double>::infinity(), 2), 0.0);
    // A missing rate of 1 or more cannot be reached by the Poisson sum.
    EXPECT_GE(expectedCoverCount(500, 0.1, 2.0, 6.0), 0);
}

TEST(MultiKmerAssembler, EstimateParameter) {
    struct Case {
        const char* name;
        int readLength;
        int32_t minDepth, minKmerSize, pruneFactor, maxPruneFactor;
        int32_t wantKmerSize, wantPruneFactor;
    };
    // Worked for the first row: 0.6 * 150 bases allows a k-mer of 90, which leaves a cover
    // probability of 0.25 * 60 / 150 = 0.1 and lambda 1000 * 0.1 = 100. The expected count is 43,
    // which maxPruneFactor 15 caps in the first row and 100 lets through in the third.
    const std::vector<Case> cases = {
        {"depth 1000: raised to 90, lambda 100 takes the normal case, g 43 capped at 15", 150, 1000, 10, 2, 15, 90, 15},
        {"depth 200: the step to 85 would be missed too often; the prune factor stays", 150, 200, 10, 2, 15, 80, 2},
        {"uncapped: g 43", 150, 1000, 10, 2, 100, 90, 43},
        {"lambda 99.9: the Poisson count 46, not the normal 43", 150, 999, 90, 2, 100, 90, 46},
        {"g never lowers the prune factor", 150, 1000, 10, 20, 100, 90, 43},
        {"g below the prune factor, which also stops the raise at 85", 150, 1000, 10, 50, 100, 85, 50},
        {"read length at or below minKmerSize / 0.6: the loop does not run", 100, 1000, 60, 2, 15, 60, 15},
        {"a 10-base k-mer on 10-base reads is never covered: no raise", 10, 1000, 5, 2, 15, 5, 2},
        {"fewer reads than the prune factor: no raise", 150, 10, 10, 12, 15, 10, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiKmerParam p;
        p.alleleFraction = 0.25;
        p.missingRate = 1e-9;
        // Set by hand because configure is bypassed here: it has to stay the log10 of missingRate,
        // as both forms of the rate are among the parameters.
        p.log10MissingRate = -9.0;
        p.zScore = 6.0;
        MultiKmerAssembler a;
        // minKmerSize, pruneFactor and maxPruneFactor are inputs read from the object, and
        // estimateParameter writes the first two back, so each row needs a new assembler to start
        // from its own values.
        a.setParam(p, c.minDepth);
        a.minKmerSize = c.minKmerSize;
        a.pruneFactor = c.pruneFactor;
        a.maxPruneFactor = c.maxPruneFactor;
        a.estimateParameter(c.readLength);
        EXPECT_EQ(a.minKmerSize, c.wantKmerSize);
        EXPECT_EQ(a.pruneFactor, c.wantPruneFactor);
    }
}

// The generator is passed by reference and advances by one draw per base, so the texts of a test
// depend on its seed and on the order of the calls. A new call placed before existing ones changes
// the sequences, and with them the expected graph shapes.
std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s;
    while (s.size() < n) s += "ACGT"[rng() % 4];
    return s;
}

std::string withBase(std::string s, size_t at) {
    // The new base differs from the old one whatever it was: A becomes C, and C, G and T become A.
    // The string is taken by value, so the caller's text stays as it was.
    s[at] = s[at] == 'A' ? 'C' : 'A';
    return s;
}

// A region's list as addReads leaves it: the reference entry, then the
// reads (whole texts, weight 1) with their statistics.
struct Region {
    std::string contigName = "chrT";
    std::string ref;
    std::vector<std::string> reads;

    // The length statistics and the read count cover the reads and leave the reference out, so a
    // region without reads keeps the values of an empty list. The entries are built from raw
    // pointers into ref and reads; the tests keep the Region unchanged for as long as the list is
    // in use.
    GRAPH::ReadSequenceList list() const {
        GRAPH::ReadSequenceList l;
        l.appendEntry("ref", GRAPH::kUnnamedSample, bytes(ref), 0, int32_t(ref.size()), 1, true);
        for (const std::string& r : reads) {
            l.appendEntry("read", "s", bytes(r), 0, int32_t(r.size()), 1, false);
            l.maxLength = std::max(l.maxLength, int32_t(r.size()));
            l.totalLength += int64_t(r.size());
            ++l.readSequenceCount;
        }
        return l;
    }
    // The location spans as many bases as the reference text, starting at 1000. c_str() is valid
    // while this Region lives and its contigName is not changed.
    GenomeLoc loc() const { return GenomeLoc{1000, 1000 + int32_t(ref.size()), contigName.c_str()}; }
    static const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
};

// Reads of `length` every `step` bases along each text.
std::vector<std::string> tile(const std::vector<std::string>& texts, size_t length, size_t step, int copies) {
    std::vector<std::string> reads;
    // For a text of 100 bases, length 50 and step 5 the starts are 0, 5, ... 50, which makes 11
    // places and 33 reads with 3 copies. A text shorter than length gives no reads, and step must
    // not be 0 or the loop would not advance.
    for (const std::string& t : texts)
        for (size_t at = 0; at + length <= t.size(); at += step)
            for (int i = 0; i < copies; ++i) reads.push_back(t.substr(at, length));
    return reads;
}

// A region's reads assembled alone (the result) and through
// runLocalAssembly into `set`, whose reads are not longer than the
// reference in these tests.
std::unique_ptr<AssembleResult> assembleBothWays(const GRAPH::ReadSequenceList& list, const Haplotype& ref,
                                                 int32_t minKmerSize, int32_t maxKmerSize, AssemblyResultSet& set) {
    // Two separate assemblers are used because a run can change the object's own fields, as
    // estimateParameter does with minKmerSize. The second run thus starts from the sizes given and
    // not from what the first left.
    MultiKmerAssembler a;
    a.minKmerSize = minKmerSize;
    a.maxKmerSize = maxKmerSize;
    std::unique_ptr<AssembleResult> r = a.assemble(list, ref);
    MultiKmerAssembler b;
    b.minKmerSize = minKmerSize;
    b.maxKmerSize = maxKmerSize;
    b.runLocalAssembly(list, &ref, set);
    return r;
}

TEST(MultiKmerAssembler, AssembleStatusAndFinalKmerSize) {
    std::mt19937 rng(150);
    const std::string plain = randomBases(rng, 100);
    std::string unit = randomBases(rng, 5), repeat;
    // Six copies of a 5-base unit make 30 bases of repeat. A word of up to 25 bases inside it
    // occurs again 5 bases later, so a maxKmerSize of 12 is too small to resolve the repeat.
    for (int i = 0; i < 6; ++i) repeat += unit;
    const std::string tandem = randomBases(rng, 40) + repeat + randomBases(rng, 40);
    const std::string snp = withBase(plain, 50);
    // The two substitutions are 15 bases apart, and 15 is the k-mer size at which the growth is
    // expected to end for this pair.
    const std::string twoSnps = withBase(withBase(plain, 40), 55);
    struct Case {
        const char* name;
        std::string ref;
        std::vector<std::string> reads;
        int32_t minKmerSize, maxKmerSize;
        int32_t status, finalK;  // finalK -1: above maxKmerSize
        std::string variant;     // the haplotype the set holds beside the reference
    };
    // Status 2 comes with a graph and isolated haplotypes, status 0 with neither. The first two
    // rows fix the length limit: a reference of 40 bases passes with maxKmerSize 40 and one of 39
    // does not. For status 0 the finalK column is not looked at.
    const std::vector<Case> cases = {
        {"a reference exactly maxKmerSize long", plain.substr(0, 40), {}, 10, 40, 2, 11, ""},
        {"one base shorter", plain.substr(0, 39), {}, 10, 40, 0, 0, ""},
        {"maxKmerSize below minKmerSize", plain, {}, 30, 20, 0, 0, ""},
        {"one bubble, no loop, no long indel: its next change is at maxKmerSize, one step", plain,
         tile({snp}, 50, 5, 3), 10, 40, 2, 11, snp},
        {"minKmerSize equal to maxKmerSize still grows once", plain, tile({snp}, 50, 5, 3), 20, 20, 2, 21, snp},
        {"two bubbles 15 bases apart change shape before maxKmerSize: more steps", plain, tile({twoSnps}, 50, 5, 3), 10,
         40, 2, 15, twoSnps},
        {"a tandem repeat keeps a cycle: forced steps past maxKmerSize", tandem, {}, 10, 12, 2, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region region{"chrT", c.ref, c.reads};
        const GRAPH::ReadSequenceList list = region.list();
        const Haplotype ref = Haplotype::reference(region.ref.c_str(), region.ref.size(), region.loc());
        AssemblyResultSet set;
        const std::unique_ptr<AssembleResult> r = assembleBothWays(list, ref, c.minKmerSize, c.maxKmerSize, set);
        // A wrong status ends the test here, before the k-mer size is read through the graph
        // pointer, which is expected to be empty for status 0.
        ASSERT_EQ(r->status, c.status);
        EXPECT_EQ(bool(r->graph), c.status == 2);
        EXPECT_EQ(bool(r->isolatedHaplotypes), c.status == 2);
        if (c.status == 2) {
            if (c.finalK < 0)
                EXPECT_GT(r->graph->k, c.maxKmerSize);
            else
                EXPECT_EQ(r->graph->k, c.finalK);
        }

        // Through runLocalAssembly: the reference, and the variant haplotype.
        ASSERT_EQ(set.getHaplotypeCount(), c.variant.empty() ? 1 : 2);
        EXPECT_EQ(set.haplotypeList.front().get(), set.refHaplotype);
        if (!c.variant.empty()) {
            EXPECT_EQ(std::string(set.haplotypeList[1]->bases), c.variant);
        }
    }
}

// Regions that are all short tandem repeat: the reference itself keeps a
// cycle up to about its own length, and reads as long as the region (with a
// substitution, or carrying the repeat in the other phase) keep one at
// every size it has. Growth stops where the reference would have fewer than
// two k-mers: a cycle left there gives status 0 and the reference alone,
// an acyclic graph ends the growth as it is.
TEST(MultiKmerAssembler, TandemRepeatRegionsEndTheGrowth) {
    // The text is made at least one unit longer than asked for, so that substr with a start inside
    // the first unit still yields the full length. This is how the reads in another phase of the
    // repeat are cut.
    auto repeat = [](const std::string& unit, size_t length) {
        std::string s;
        while (s.size() < length + unit.size()) s += unit;
        return s;
    };
    struct Case {
        const char* name;
        std::string ref;
        std::vector<std::string> reads;
        int32_t maxKmerSize;
        int32_t status;
    };
    const std::string ca = repeat("CA", 120), agc = repeat("AGC", 120);
    // In the first row a word of up to 98 bases of the 100-base CA repeat recurs 2 bases later. At
    // 99 the reference has two k-mers, one starting with C and one with A, so the cycle is gone
    // just before growth has to stop.
    const std::vector<Case> cases = {
        {"dinucleotide, no reads", ca.substr(0, 100), {}, 100, 2},
        {"dinucleotide, reads of the region's length with a substitution",
         ca.substr(0, 100),
         {withBase(ca.substr(0, 100), 50), withBase(ca.substr(0, 100), 50), ca.substr(1, 100)},
         100,
         0},
        {"trinucleotide, reads in every phase",
         agc.substr(0, 90),
         {agc.substr(1, 90), agc.substr(2, 90), withBase(agc.substr(0, 90), 40)},
         90,
         0},
        {"trinucleotide behind a few unique bases", "ACGTACG" + agc.substr(0, 56), {agc.substr(0, 18)}, 18, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region region{"chrT", c.ref, c.reads};
        const GRAPH::ReadSequenceList list = region.list();
        const Haplotype ref = Haplotype::reference(region.ref.c_str(), region.ref.size(), region.loc());
        AssemblyResultSet set;
        const std::unique_ptr<AssembleResult> r = assembleBothWays(list, ref, 10, c.maxKmerSize, set);
        EXPECT_EQ(r->status, c.status);
        if (r->status == 2) {
            // A reference of n bases has n - k + 1 k-mers, so having at least two of them means a
            // k below n.
            EXPECT_LT(r->graph->k, int32_t(c.ref.size()));
        }
        ASSERT_GE(set.getHaplotypeCount(), 1);
        EXPECT_EQ(set.haplotypeList.front().get(), set.refHaplotype);
    }
}

TEST(MultiKmerAssembler, BranchingLimitAndCaughtErrors) {
    std::mt19937 rng(151);
    const Region region{"chrT", randomBases(rng, 60), {}};
    const GRAPH::ReadSequenceList list = region.list();
    const Haplotype ref = Haplotype::reference(region.ref.c_str(), region.ref.size(), region.loc());
    struct Case {
        const char* name;
        int32_t maxNonPathVertices, minKmerSize, debugFlags;
        int32_t status;  // of assemble; -1 when it throws
        std::vector<std::string> log;
    };
    // The rows vary one cause at a time: the limit on branching vertices, then a minKmerSize of 0
    // that makes the assembly throw, without and with a debug flag. The limit is inclusive, as 2
    // vertices pass against 2 and fail against 1.
    const std::vector<Case> cases = {
        {"two branching vertices (the reference ends) against a limit of 1",
         1,
         10,
         0,
         0,
         {"HCAssembler WARN :failed to assemble chrT:1000-1060 due to big non_path_vertex_num 2\n"}},
        {"at the limit", 2, 10, 0, 2, {}},
        {"an error of the assembly, not logged without debug flags", 100000, 0, 0, -1, {}},
        {"logged at ERROR with any debug flag", 100000, 0, 1, -1, {"HCAssembler ERROR:bad minkKmerSize"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MultiKmerAssembler a;
        a.minKmerSize = c.minKmerSize;
        a.maxKmerSize = 20;
        a.maxNonPathVertices = c.maxNonPathVertices;
        a.debugFlags = c.debugFlags;
        if (c.status >= 0) {
            // This capture is confined to the direct call. Its warning would otherwise mix with
            // the lines of runLocalAssembly, which the later capture compares as a whole.
            CaptureAssemblerLog log;
            EXPECT_EQ(a.assemble(list, ref)->status, c.status);
        } else {
            EXPECT_THROW(a.assemble(list, ref), std::exception);
        }
        CaptureAssemblerLog log;
        AssemblyResultSet set;
        // Unlike assemble, this call must not let the error out. Whether the assembly gave up or
        // threw, the set ends up with the reference alone, aligned to itself over its 60 bases.
        a.runLocalAssembly(list, &ref, set);
        EXPECT_EQ(log.engine.lines, c.log);
        ASSERT_EQ(set.getHaplotypeCount(), 1);
        EXPECT_EQ(set.refHaplotype->cigar.toString(), "60M");
    }
}

// Every line of `want` appears in `text`, in this order.
void expectLinesInOrder(const std::string& text, const std::vector<std::string>& want) {
    size_t at = 0;
    for (const std::string& w : want) {
        const size_t found = text.find(w, at);
        ASSERT_NE(found, std::string::npos) << "missing after offset " << at << ": " << w << "\n" << text;
        // The next search starts behind this match, so a text listed twice has to occur twice.
        // That is how the tandem repeat case demands two separate "Graph has loop" lines. Other
        // output between the matches is allowed.
        at = found + w.size();
    }
}

TEST(MultiKmerAssembler, DiagnosticsOfDebugFlagFour) {
    std::mt19937 rng(152);
    const std::string plain = randomBases(rng, 100);
    std::string unit = randomBases(rng, 4), repeat;
    for (int i = 0; i < 5; ++i) repeat += unit;
    const std::string tandem = plain.substr(0, 40) + repeat + plain.substr(40, 40);
    struct Case {
        const char* name;
        Region region;
        MultiKmerParam param;
        int32_t minDepth;
        std::vector<std::string> lines;
    };
    MultiKmerParam deep;
    deep.depthThreshold = 10;
    // The depth comes from setParam and not from the reads: the second row reports 1000 although
    // tile yields six reads. There the k-mer size stops at 0.6 * 50 = 30. maxKmerSize is not set
    // by the test either; 50 is expected with 50-base reads and 10 without reads.
    const std::vector<Case> cases = {
        {"a bubble, below the depth threshold",
         {"chrT", plain, tile({withBase(plain, 50)}, 50, 5, 3)},
         MultiKmerParam(),
         10,
         {"MultiKmerAssembler::runLocalAssembly_ minDp=10 af=0.200000 avgReadLen=50 minKmerSize=10 maxKmerSize=50 "
          "pruneFactor=2\n",
          "chrT:1000-1100-sequenceGraph.10.0.0.raw_readthreading_graph.dot\ndigraph assemblyGraphs {\n",
          "chrT:1000-1100-sequenceGraph.10.0.0.pruneLowWeightChains_2_4.dot\ndigraph assemblyGraphs {\n", "Converted ",
          "next_kmersize_top_change is 50\n"}},
        {"estimated from depth 1000 and reads of 50 bases",
         {"chrT", plain, tile({plain}, 50, 10, 1)},
         deep,
         1000,
         {"MultiKmerAssembler::runLocalAssembly_ minDp=1000 af=0.200000 avgReadLen=50 minKmerSize=30 maxKmerSize=50 "
          "pruneFactor=15\n"}},
        {"depth 199 at a threshold of 10: raised to 20, where the next raise would miss too often",
         {"chrT", plain, tile({plain}, 50, 10, 1)},
         deep,
         199,
         {"MultiKmerAssembler::runLocalAssembly_ minDp=199 af=0.200000 avgReadLen=50 minKmerSize=20 maxKmerSize=50 "
          "pruneFactor=2\n"}},
        {"depth 199 below the default threshold of 200: nothing estimated",
         {"chrT", plain, tile({plain}, 50, 10, 1)},
         MultiKmerParam(),
         199,
         {"MultiKmerAssembler::runLocalAssembly_ minDp=199 af=0.200000 avgReadLen=50 minKmerSize=10 maxKmerSize=50 "
          "pruneFactor=2\n"}},
        {"a cycle: forced steps",
         {"chrT", tandem, {}},
         MultiKmerParam(),
         10,
         {"MultiKmerAssembler::runLocalAssembly_ minDp=10 af=0.200000 avgReadLen=0 minKmerSize=10 maxKmerSize=10 "
          "pruneFactor=2\n",
          "Graph has loop\n", "Graph has loop\n", "next_kmersize_top_change is"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GRAPH::ReadSequenceList list = c.region.list();
        const Haplotype ref = Haplotype::reference(c.region.ref.c_str(), c.region.ref.size(), c.region.loc());
        TempDir dir;
        const std::filesystem::path here = std::filesystem::current_path();
        // The run takes place inside an empty directory, so a graph file written under a relative
        // name would land there and fail the check at the end. The old directory is restored
        // before the temporary one is removed.
        std::filesystem::current_path(dir.path());
        MultiKmerAssembler a;
        a.setParam(c.param, c.minDepth);
        a.debugFlags = 4;
        AssemblyResultSet set;
        testing::internal::CaptureStderr();
        a.runLocalAssembly(list, &ref, set);
        const std::string err = testing::internal::GetCapturedStderr();
        std::filesystem::current_path(here);
        // The parameter line must be the very first output, which the ordered search below would
        // not notice. With no newline in the output, find gives npos, npos + 1 wraps to 0, and the
        // empty string fails the comparison.
        EXPECT_EQ(err.substr(0, err.find('\n') + 1), c.lines.front());
        expectLinesInOrder(err, c.lines);
        // The graphs go to standard error only: debug is off.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(MultiKmerAssembler, DebugGraphFilesStayInTheWorkingDirectory) {
    std::mt19937 rng(153);
    // The contig name holds a parent directory and a slash. Used as it stands in a file name, it
    // would point outside the working directory; the expected names have each slash replaced by an
    // underscore.
    Region region{"../up/chrT", randomBases(rng, 60), {}};
    const GRAPH::ReadSequenceList list = region.list();
    const Haplotype ref = Haplotype::reference(region.ref.c_str(), region.ref.size(), region.loc());
    TempDir dir;
    // The working directory lies two levels down, so a file that climbed one level would still be
    // inside the temporary directory, where the recursive scan finds it.
    const std::filesystem::path work = std::filesystem::path(dir.path()) / "a" / "b";
    std::filesystem::create_directories(work);
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(work);
    MultiKmerAssembler a;
    a.debug = true;
    AssemblyResultSet set;
    testing::internal::CaptureStderr();  // the growth steps' dumps
    a.runLocalAssembly(list, &ref, set);
    testing::internal::GetCapturedStderr();
    std::filesystem::current_path(here);
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) files.insert(std::filesystem::relative(e.path(), dir.path()).string());
    const std::set<std::string> want = {"a/b/.._up_chrT:1000-1060-sequenceGraph.10.0.0.raw_readthreading_graph.dot",
                                        "a/b/.._up_chrT:1000-1060-sequenceGraph.10.0.0.pruneLowWeightChains_2_2.dot"};
    EXPECT_EQ(files, want);
    // rfind with start 0 can match at the beginning only, so this tests that the file starts with
    // the graph header.
    for (const std::string& f : want) EXPECT_EQ(readFile(dir.file(f)).rfind("digraph assemblyGraphs {\n", 0), 0u) << f;

    // A name already taken, by a link planted there among others, is left
    // alone: the file it points at keeps its bytes, the other graph is
    // written, and the skipped one is reported.
    TempDir again;
    const std::filesystem::path work2 = std::filesystem::path(again.path()) / "w";
    std::filesystem::create_directories(work2);
    writeFile(again.file("victim"), "keep\n");
    // The set is sorted, so its first name is the pruneLowWeightChains file and the next the raw
    // graph. substr(4) cuts off the leading "a/b/", leaving the bare file name for the new
    // directory.
    const std::string taken = want.begin()->substr(4), other = std::next(want.begin())->substr(4);
    std::filesystem::create_symlink(again.file("victim"), work2 / taken);
    std::filesystem::current_path(work2);
    {
        MultiKmerAssembler b;
        b.debug = true;
        AssemblyResultSet set2;
        CaptureAssemblerLog log;
        testing::internal::CaptureStderr();
        b.runLocalAssembly(list, &ref, set2);
        testing::internal::GetCapturedStderr();
        // The working directory is restored before the assertion that follows, because a failing
        // ASSERT leaves the test at once and later tests would run in the wrong place.
        std::filesystem::current_path(here);
        ASSERT_EQ(log.engine.lines.size(), 1u);
        EXPECT_EQ(log.engine.lines[0], "HCAssembler WARN :cannot create debug graph file " + taken + ": File exists");
    }
    EXPECT_EQ(readFile(again.file("victim")), "keep\n");
    // The link itself must survive too: deleting it and writing a new file under its name would
    // also keep the victim's bytes.
    EXPECT_TRUE(std::filesystem::is_symlink(work2 / taken));
    EXPECT_EQ(readFile((work2 / other).string()).rfind("digraph assemblyGraphs {\n", 0), 0u);
}

std::string fastaSequence(const std::string& path) {
    // The sequence lines are joined and header lines dropped without separating records, so this
    // fits a file with a single sequence.
    std::istringstream in(readFile(path));
    std::string seq;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '>') seq += line;
    return seq;
}

// The two true haplotypes of [beg, end) of the dwgsim truth.
std::vector<std::string> trueHaplotypes(const std::string& contig, int32_t beg, int32_t end) {
    struct Variant {
        long pos;
        std::string ref, alt;
        int phase;
    };
    std::vector<Variant> truth;
    std::istringstream in(readFile(dataPath("assembler/dwgsim/sim.mutations.vcf")));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string c; std::getline(fields, c, '\t');) f.push_back(c);
        // The phase is the one digit behind "pl=" in the INFO column. 1 and 2 name one of the two
        // haplotypes, and 3 stands for both, as the filter below applies it.
        truth.push_back({std::stol(f[1]), f[3], f[4], std::stoi(f[7].substr(f[7].find("pl=") + 3, 1))});
    }
    std::vector<std::string> haps;
    for (int phase : {1, 2}) {
        std::string hap;
        long at = beg;
        for (const Variant& v : truth) {
            // VCF positions are 1-based, while the contig string and the interval are 0-based.
            // Take beg 100 and a variant at position 151 from AC to A: p is 150, so bases 100 to
            // 149 are copied, then A, and copying resumes at 152. This needs the variants in order
            // of position and not overlapping.
            const long p = v.pos - 1;
            if (p < beg || p >= end || !(v.phase == phase || v.phase == 3)) continue;
            hap += contig.substr(size_t(at), size_t(p - at));
            hap += v.alt;
            at = p + long(v.ref.size());
        }
        hap += contig.substr(size_t(at), size_t(end - at));
        haps.push_back(hap);
    }
    return haps;
}

// The bases of `h` aligned to reference offsets [from, to) of its region
// (by its cigar; an insertion goes with the reference base before it).
std::string innerBases(const Haplotype& h, int32_t from, int32_t to) {
    std::string out;
    // r counts reference bases from the start of the region and q bases of the haplotype. A match
    // advances both, an insertion q and a deletion r.
    int32_t r = 0;
    size_t q = 0;
    for (uint32_t e : h.cigar) {
        const uint32_t n = Cigar::length(e);
        switch (Cigar::op(e)) {
            case kCigarMatch:
                for (uint32_t i = 0; i < n; ++i, ++r, ++q)
                    if (r >= from && r < to) out += h.bases[q];
                break;
            case kCigarIns:
                // At an insertion r has already passed the base before it, so the bounds are
                // shifted by one against those of a match. With 10M2I10M the insertion is met at r
                // = 10 and belongs to base 9: it is part of [0, 10) but not of [10, 20).
                if (r > from && r <= to) out.append(h.bases + q, n);
                q += n;
                break;
            case kCigarDel:
                r += int32_t(n);
                break;
            default:
                ADD_FAILURE() << "unexpected cigar " << h.cigar.toString();
        }
    }
    return out;
}

// The true variants of [beg, end) as (0-based start, reference length).
std::vector<std::pair<int32_t, int32_t>> trueVariants(int32_t beg, int32_t end) {
    std::vector<std::pair<int32_t, int32_t>> out;
    std::istringstream in(readFile(dataPath("assembler/dwgsim/sim.mutations.vcf")));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string c; std::getline(fields, c, '\t');) f.push_back(c);
        // Turned into a 0-based start, as in trueHaplotypes, so that both agree on which variants
        // belong to an interval.
        const int32_t p = std::stoi(f[1]) - 1;
        if (p >= beg && p < end) out.emplace_back(p, int32_t(f[3].size()));
    }
    return out;
}

// The regions of the read-threading assembler's test, assembled as the
// callers do: padded by 100 bases on each side, the list from addReads of
// the clips after downsampling, germline settings. The true haplotypes of
// each variant's neighbourhood (20 bases each side) are always among the
// assembled ones. Whole true haplotypes are too, except in two regions
// where two variants lie about a read length apart: joining the paths at
// such a junction takes a read spanning the joining k-mer and a base on
// each side, longer than the 101-base reads, so the haplotypes end there
// and are completed with reference bases.
TEST(MultiKmerAssembler, SimulatedRegionsGiveTheTrueHaplotypes) {
    ASSERT_TRUE(olvex::test::requireProgram("samtools"));
    const std::string contig = fastaSequence(dataPath("assembler/dwgsim/ref.fa"));
    struct Region {
        int32_t beg, end;
        bool whole;  // the whole true haplotypes are assembled
    };
    const std::vector<Region> regions = {{250, 700, false},   {820, 1280, true},  {1340, 1700, true},
                                         {2080, 2480, false}, {2650, 3200, true}, {3600, 3950, true},
                                         {4380, 4680, true},  {5000, 5400, true}};
    constexpr int32_t kPadding = 100, kAround = 20;
    // With these settings the depth threshold is 100, as the first row of the configure test
    // shows. The depth of 30 given to setParam stays below it, so the assembler is expected to
    // keep its k-mer size and prune factor.
    MultiKmerParam germline;
    MultiKmerParam::configure(10, 2, germline, 0.25, 1e-9, 80.0);
    size_t checked = 0;
    for (const auto& [beg, end, whole] : regions) {
        SCOPED_TRACE("chrS:" + std::to_string(beg) + "-" + std::to_string(end));
        const int32_t pbeg = beg - kPadding, pend = end + kPadding;
        // samtools takes 1-based regions with both ends included, so [pbeg, pend) becomes pbeg + 1
        // to pend: the first region, padded to 150 and 800, is asked for as chrS:151-800.
        const SamFixture sam =
            SamFixture::fromText(runOk({"samtools", "view", "-h", "--no-PG", dataPath("assembler/dwgsim/sim.bam"),
                                        "chrS:" + std::to_string(pbeg + 1) + "-" + std::to_string(pend)}));
        const std::vector<ReadClip> clips = sam.clips({""}, Locus(pbeg), Locus(pend));
        const GenomeLoc loc{pbeg, pend, "chrS"};
        const Haplotype ref = Haplotype::reference(contig.c_str() + pbeg, size_t(pend - pbeg), loc);
        std::vector<ReadClip> kept;
        downsampleReadClips(clips, kept, pend - pbeg, 1000);
        ASSERT_EQ(kept.size(), clips.size());  // 30x stays below the target depth
        for (bool coalign : {false, true}) {
            SCOPED_TRACE(coalign ? "coalignHaplotypes on" : "coalignHaplotypes off");
            MultiKmerAssembler a;
            a.minKmerSize = a.maxKmerSize = 10;
            a.coalignHaplotypes = coalign;
            a.setParam(germline, 30);
            const std::vector<double> activity(size_t(pend - pbeg), 0.0);
            auto list = a.addReads(kept, &ref, {}, nullptr, a.minKmerSize, activity);
            a.pruneFactor = 2;
            AssemblyResultSet set;
            a.runLocalAssembly(*list, &ref, set);
            ASSERT_EQ(set.haplotypeList.front().get(), set.refHaplotype);
            for (const auto& h : set.haplotypeList) {
                // Each haplotype has to span the padded region by its cigar, and the cigar has to
                // account for exactly its bases. innerBases relies on both when it walks the cigar
                // and indexes the bases.
                EXPECT_EQ(h->cigar.getReferenceLength(), pend - pbeg) << h->toString(false);
                EXPECT_EQ(h->cigar.getReadLength(), int(h->len)) << h->toString(false);
            }
            auto assembled = [&](int32_t from, int32_t to) {
                std::set<std::string> found;
                // Positions on the contig become offsets in the padded region here. Haplotypes
                // that differ only outside the window give the same text, which the set merges.
                for (const auto& h : set.haplotypeList) found.insert(innerBases(*h, from - pbeg, to - pbeg));
                return found;
            };
            const auto variants = trueVariants(beg, end);
            checked += variants.size();
            for (const auto& [p, length] : variants) {
                // The window reaches at most 20 bases beyond the variant, and the padding of 100
                // keeps it inside the assembled region even for a variant at the border. Other
                // variants in the window are part of the expected text too, because trueHaplotypes
                // applies all those of the phase.
                const std::set<std::string> found = assembled(p - kAround, p + length + kAround);
                for (const std::string& truth : trueHaplotypes(contig, p - kAround, p + length + kAround))
                    EXPECT_TRUE(found.count(truth)) << "around " << p << ": " << truth;
            }
            if (!whole) continue;
            const std::set<std::string> found = assembled(beg, end);
            for (const std::string& truth : trueHaplotypes(contig, beg, end))
                EXPECT_TRUE(found.count(truth)) << "true haplotype missing: " << truth;
        }
    }
    // Variants are counted once with coalignHaplotypes off and once with it on, hence the factor
    // 2. Without this minimum, a truth file that yielded no variants would leave the loops over
    // them empty and the test would pass without having compared them.
    EXPECT_GE(checked, 2 * 20u);  // the last region has none
}

}  // namespace

}  // namespace MultiKmerAssembler_test
