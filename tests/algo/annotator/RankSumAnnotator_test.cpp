// Rank sums: rankSumOfInts against a python3 computation (scipy's average
// ranks, an enumeration of every arrangement for small lists), the lists the
// annotator gathers in clip and pileup mode from small SAM fixtures that
// samtools turns into BAM, its raw histograms, and the round trip of the
// raw keys of both strand bias and rank sums through the joint-genotyping
// combiners.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/AnnotatedSite.h"
#include "algo/annotator/RankSumAnnotator.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/SamReads.h"
#include "readdata/vcf/VCFHeader.h"
#include "support/TestSupport.h"

namespace RankSumAnnotator_test {

using namespace olvex::test;

namespace {

std::string fixed3(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// Per input line "first values | second values": the z of the first list
// against the second, or nan. Average ranks from scipy; lists of at most
// nine values each take the mid-p of the exact distribution of the doubled
// rank sum over every arrangement, others the tie-corrected normal
// approximation with a continuity correction of -1.
const char* const kPythonRankSum = R"(
import itertools, math, sys
from collections import Counter
from scipy.stats import norm, rankdata
for line in sys.stdin:
    left, right = line.rstrip("\n").split("|")
    a = [int(v) for v in left.split()]
    b = [int(v) for v in right.split()]
    m, k = len(a), len(b)
    if m == 0 or k == 0:
        print("nan")
        continue
    n = m + k
    doubled = [int(round(2 * r)) for r in rankdata(a + b)]
    if m <= 9 and k <= 9:
        observed = sum(doubled[:m])
        below = equal = total = 0
        for chosen in itertools.combinations(range(n), m):
            s = sum(doubled[i] for i in chosen)
            total += 1
            below += s < observed
            equal += s == observed
        print(repr(float(norm.ppf((below + equal / 2) / total))))
        continue
    ties = sum(f ** 3 - f for f in Counter(a + b).values())
    if ties == n ** 3 - n:
        print(0.0)
        continue
    u2 = sum(doubled[:m]) - m * (m + 1)
    print(repr((u2 - m * k + 1) / math.sqrt(m * k * (n + 1) * (1 - ties / (n ** 3 - n)) / 3)))
)";

TEST(RankSumOfInts, AgreesWithPython) {
    ASSERT_TRUE(requirePython("scipy"));
    std::vector<std::pair<std::vector<int32_t>, std::vector<int32_t>>> cases = {
        {{}, {1, 2}},
        {{3}, {}},
        {{20, 25, 30}, {30, 30, 40}},
        {{5, 5}, {5, 5, 5}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {5, 6, 7, 8, 9, 10, 11, 12, 13}},
        {{-7, 0, 2000000000, -2000000000, 3}, {1, 1, 1, 900000000}},
        {{60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60, 60}, {60, 60, 60, 60, 60, 60, 60, 60, 60, 60}},
    };
    std::mt19937 rng(41);
    for (int i = 0; i < 24; ++i) {
        // Small value ranges give many ties; some lists cross the exact
        // path's size limit on one side only.
        const size_t m = 1 + rng() % (i < 12 ? 9 : 40), k = 1 + rng() % (i % 3 ? 9 : 60);
        const int32_t spread = i % 4 == 0 ? 2000000000 : int32_t(3 + rng() % 40);
        std::vector<int32_t> a, b;
        for (size_t j = 0; j < m; ++j) a.push_back(int32_t(rng() % uint32_t(spread)) - (i % 4 == 0 ? 1000000000 : 0));
        for (size_t j = 0; j < k; ++j)
            b.push_back(int32_t(rng() % uint32_t(spread)) + int32_t(i % 5) - (i % 4 == 0 ? 1000000000 : 0));
        cases.emplace_back(a, b);
    }
    std::string input;
    std::vector<double> ours;
    for (const auto& [a, b] : cases) {
        for (int32_t v : a) input += std::to_string(v) + " ";
        input += "|";
        for (int32_t v : b) input += " " + std::to_string(v);
        input += "\n";
        ours.push_back(rankSumOfInts(-1, a, b));
    }
    CommandResult r = run({python3(), "-c", kPythonRankSum}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(splitLines(input)[i]);
        if (lines[i] == "nan") {
            EXPECT_TRUE(std::isnan(ours[i])) << ours[i];
            continue;
        }
        const double want = std::stod(lines[i]);
        EXPECT_NEAR(ours[i], want, 1e-9 + 1e-9 * std::fabs(want));
    }
}

// ---------------------------------------------------------------------------
// The annotator

// A read of ten bases starting at SAM position start1, so that the site
// (SAM position 101) is at offset 101 - start1; there it shows base b with
// quality character q.
std::string at(const std::string& name, int start1, char b, int mapq = 60, char q = 'I', const char* rg = "rg1",
               int flag = 0) {
    std::string seq = "GGGGGGGGGG", quals = "IIIIIIIIII";
    seq[size_t(101 - start1)] = b;
    quals[size_t(101 - start1)] = q;
    return siteSam(name, flag, start1, mapq, "10M", seq, rg, quals);
}

const std::vector<double> kRef = {0, -1}, kAlt = {-1, 0}, kFlat = {0, -0.1};
const std::vector<std::string> kSiteKeys = {"BaseQRankSum",   "ClippingRankSum", "MQRankSum",
                                            "ReadPosRankSum", "ReadPosEndDist",  "NBQ"};
const std::vector<std::string> kASKeys = {"AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum"};

std::vector<std::string> allKeys() {
    std::vector<std::string> keys = kSiteKeys;
    keys.insert(keys.end(), kASKeys.begin(), kASKeys.end());
    return keys;
}

std::string infoColumn(const std::string& columns) { return columns.substr(0, columns.find('\t')); }

// Reads of a fixture with their likelihood rows (clip mode) and the bases
// left out of the end of their clips.
struct Fixture {
    std::string sam;
    std::vector<double> row = {};
    int32_t trimmed = 0;
};

// The fixtures in coordinate order (a BAM must be sorted), with the rows
// and trims in the same order.
struct Sorted {
    std::string text;
    std::vector<std::vector<double>> rows;
    std::vector<int32_t> trimmed;
};

Sorted sortByStart(std::vector<Fixture> reads) {
    auto startOf = [](const Fixture& f) {
        std::istringstream in(f.sam);
        std::string name, flag, contig;
        int start = 0;
        in >> name >> flag >> contig >> start;
        return start;
    };
    std::stable_sort(reads.begin(), reads.end(),
                     [&](const Fixture& a, const Fixture& b) { return startOf(a) < startOf(b); });
    Sorted out;
    for (const Fixture& f : reads) {
        out.text += f.sam;
        out.rows.push_back(f.row);
        out.trimmed.push_back(f.trimmed);
    }
    return out;
}

std::vector<Fixture> operator+(std::vector<Fixture> a, const std::vector<Fixture>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The reads of both mode tests (quality characters: I 40, ? 30, 5 20, + 10,
// & 5): references r1 (offset 5, distance 4), r2 (offset 4), r3 (offset 2),
// alternates r4 (offset 9, distance 0), r5 (offset 6, distance 3).
const std::vector<Fixture> kModeReads = {
    {at("r1", 96, 'A'), kRef},
    {at("r2", 97, 'A', 50, '5'), kRef, 3},
    {at("r3", 99, 'A', 60, '?'), kRef, 1},
    {at("r4", 92, 'C', 40, '+'), kAlt, 2},
    {at("r5", 95, 'C', 60, '5'), kAlt},
};

TEST(RankSumAnnotator, ClipModeGathersEveryMeasure) {
    // Beyond the five reads: mapping quality 0 and 255, an uninformative
    // row, and a read whose deletion spans the site (offset 4, the base
    // after the deletion).
    const Sorted reads = sortByStart(kModeReads + std::vector<Fixture>{
                                                      {at("r6", 96, 'C', 0), kAlt},
                                                      {at("r7", 96, 'A', 255), kRef},
                                                      {at("r8", 96, 'A'), kFlat},
                                                      {siteSam("r9", 0, 97, 60, "4M2D6M", "GGGGGGGGGG"), kRef},
                                                  });
    SamReads sam(kSiteSamHeader + reads.text);
    AnnotatedSite site("A", {"C"}, {diploidSite({-3, 0, -3})});
    site.attach(sam, false, reads.rows, reads.trimmed);
    const std::string info = infoColumn(site.annotate(allKeys()));

    const std::vector<int32_t> baseQRef = {40, 20, 30, 40}, baseQAlt = {10, 20};
    const std::vector<int32_t> mapQRef = {60, 50, 60, 60}, mapQAlt = {40, 60};
    const std::vector<int32_t> posRef = {4, 4, 2, 4}, posAlt = {0, 3};
    const std::vector<int32_t> clipRef = {0, 3, 1, 0}, clipAlt = {2, 0};
    const std::string bq = fixed3(rankSumOfInts(-1, baseQAlt, baseQRef));
    const std::string mq = fixed3(rankSumOfInts(-1, mapQAlt, mapQRef));
    const std::string rp = fixed3(rankSumOfInts(-1, posAlt, posRef));
    // NBQ: r4's offsets 4-9 (five 40s and its 10), r5's 1-9 (eight 40s and
    // its 20): 550 / 15.
    EXPECT_EQ(info, "AS_BaseQRankSum=" + bq + ";AS_MQRankSum=" + mq + ";AS_ReadPosRankSum=" + rp +
                        ";BaseQRankSum=" + bq + ";ClippingRankSum=" + fixed3(rankSumOfInts(-1, clipAlt, clipRef)) +
                        ";MQRankSum=" + mq + ";NBQ=36.667;ReadPosEndDist=2.833;ReadPosRankSum=" + rp);
    EXPECT_NE(bq, "nan");
}

// Two overlapping mates that disagree at the site: inside the overlap their
// qualities are the mate-adjusted ones (0 where they disagree, at most 20
// elsewhere), looked up by read offset in a clip that starts at offset 1.
TEST(RankSumAnnotator, ClipModeTakesMateAdjustedQualities) {
    SamReads sam(kSiteSamHeader + siteSam("m", 0, 96, 60, "10M", "GGGGGCGGGG") +
                 siteSam("m", 16, 98, 60, "10M", "GGGAGGGGGG"));
    AnnotatedSite site("A", {"C"}, {diploidSite({-3, 0, -3})});
    site.attach(sam, false, {kAlt, kRef});
    site.clips[0].soff = 1;
    site.clips[0].sloc = Locus(96);
    ASSERT_TRUE(site.clips[0].linkMate(site.clips[1]));
    // Alternate read: offsets 0 and 1 keep 40, 2-9 become 20 but the site's
    // 0: NBQ 220 / 10; the one base outside its clip is a clipping of 1.
    EXPECT_EQ(infoColumn(site.annotate(kSiteKeys)),
              "BaseQRankSum=0.000;ClippingRankSum=0.674;MQRankSum=0.000;NBQ=22.000;ReadPosEndDist=3.500;"
              "ReadPosRankSum=0.674");
}

TEST(RankSumAnnotator, PileupModeGathersBasesAndQualities) {
    // Beyond the five reads: base quality 5, a third base, mapping quality
    // 0 and 255: all left out.
    const Sorted reads = sortByStart(kModeReads + std::vector<Fixture>{
                                                      {at("r6", 96, 'C', 60, '&')},
                                                      {at("r7", 96, 'T')},
                                                      {at("r8", 96, 'C', 0)},
                                                      {at("r9", 96, 'A', 255)},
                                                  });
    SamReads sam(kSiteSamHeader + reads.text);
    AnnotatedSite site("A", {"C"}, {diploidSite({-3, 0, -3})});
    site.attach(sam, true);
    const std::string info = infoColumn(site.annotate(allKeys()));
    const std::string bq = fixed3(rankSumOfInts(-1, {10, 20}, {40, 20, 30}));
    const std::string mq = fixed3(rankSumOfInts(-1, {40, 60}, {60, 50, 60}));
    const std::string rp = fixed3(rankSumOfInts(-1, {0, 3}, {4, 4, 2}));
    EXPECT_EQ(info,
              "BaseQRankSum=" + bq + ";MQRankSum=" + mq + ";NBQ=36.667;ReadPosEndDist=2.600;ReadPosRankSum=" + rp);
}

TEST(RankSumAnnotator, EdgeSites) {
    std::string twelveRefThreeAlt;
    std::vector<std::vector<double>> twelveThreeRows;
    for (int i = 0; i < 15; ++i) {
        twelveRefThreeAlt += at("q" + std::to_string(i), 96, i < 12 ? 'A' : 'C');
        twelveThreeRows.push_back(i < 12 ? kRef : kAlt);
    }
    struct Case {
        const char* name;
        std::string reads;
        std::string refAllele;
        std::vector<std::string> alts;
        std::vector<std::vector<double>> rows;  // clip mode; pileup mode when empty
        std::vector<std::string> keys;
        bool gvcf;
        const char* expected;  // INFO column
    } cases[] = {
        {"alternate reads only: no rank sums, but the read-end distance and NBQ",
         at("r4", 92, 'C', 40, '+') + at("r5", 95, 'C', 60, '5'),
         "A",
         {"C"},
         {kAlt, kAlt},
         kSiteKeys,
         false,
         "NBQ=36.667;ReadPosEndDist=1.500"},
        {"GVCF: per-allele mapping-quality histograms and no AS_MQRankSum",
         twelveRefThreeAlt,
         "A",
         {"C"},
         twelveThreeRows,
         {"AS_MQRankSum"},
         true,
         "AS_RAW_MQRankSum=60,12|60,3"},
        {"a dropped allele leaves an empty trailing group",
         at("r1", 96, 'A') + at("r2", 96, 'A') + at("r3", 96, 'C'),
         "A",
         {"", "C"},
         {{0, -1, -1}, {0, -1, -1}, {-1, -1, 0}},
         {"AS_MQRankSum", "AS_BaseQRankSum"},
         true,
         "AS_RAW_BaseQRankSum=40,2|40,1|;AS_RAW_MQRankSum=60,2|60,1|"},
        {"VCF: one z per alternate allele, nan for an allele without reads",
         at("r1", 96, 'A', 50) + at("r2", 96, 'A') + at("r3", 96, 'C', 40),
         "A",
         {"C", "G"},
         {{0, -1, -1}, {0, -1, -1}, {-1, 0, -1}},
         {"AS_MQRankSum"},
         false,
         "AS_MQRankSum=-0.967,nan"},
        {"pileup: an insertion allele receives no read",
         at("r1", 96, 'A') + siteSam("r3", 0, 96, 60, "6M2I2M", "GGGGGATTGG") + at("r2", 97, 'A', 60, '5'),
         "A",
         {"AT"},
         {},
         kSiteKeys,
         false,
         "ReadPosEndDist=4.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamReads sam(kSiteSamHeader + c.reads);
        std::vector<double> gl =
            c.alts.size() == 1 ? std::vector<double>{-3, 0, -3} : std::vector<double>{-3, 0, -3, -9, -9, -9};
        AnnotatedSite site(c.refAllele, c.alts, {diploidSite(gl)});
        site.attach(sam, c.rows.empty(), c.rows);
        EXPECT_EQ(infoColumn(site.annotate(c.keys, {}, c.gvcf)), c.expected);
    }
}

TEST(RankSumAnnotator, SitesWithoutAnAlternateAllele) {
    const std::vector<std::string> keys = allKeys();
    // Merged values of a site without alternate allele are dropped...
    AnnotatedSite merged("A", {}, {diploidSite({0})}, 0);
    for (const char* key : {"BaseQRankSum", "MQRankSum", "AS_RAW_MQRankSum", "NBQ", "ReadPosEndDist"})
        merged.rec.addInfoString(key, "1.5");
    merged.rec.addInfoString("DP", "7");
    EXPECT_EQ(infoColumn(merged.annotate(keys)), "DP=7");
    // ...and a site with reads gets none.
    SamReads sam(kSiteSamHeader + sortByStart(kModeReads).text);
    AnnotatedSite withReads("A", {}, {diploidSite({0})}, 0);
    withReads.attach(sam, true);
    EXPECT_EQ(infoColumn(withReads.annotate(keys)), ".");
}

// Two samples' reads: S0 four references and two alternates, S1 three of
// each, with their strands; rg names the sample.
std::vector<Fixture> sampleReads(int sample, const char* rg) {
    if (sample == 0)
        return {{at("a1", 96, 'A', 60, 'I', rg), kRef},     {at("a2", 97, 'A', 50, '5', rg, 16), kRef},
                {at("a3", 99, 'A', 60, '?', rg), kRef},     {at("a4", 94, 'A', 45, '?', rg, 16), kRef},
                {at("a5", 92, 'C', 40, '+', rg, 16), kAlt}, {at("a6", 95, 'C', 60, '5', rg), kAlt}};
    return {{at("b1", 93, 'A', 60, '5', rg), kRef},     {at("b2", 96, 'A', 30, 'I', rg), kRef},
            {at("b3", 98, 'A', 60, 'I', rg, 16), kRef}, {at("b4", 97, 'C', 60, '?', rg, 16), kAlt},
            {at("b5", 99, 'C', 20, '+', rg, 16), kAlt}, {at("b6", 94, 'C', 60, '5', rg), kAlt}};
}

TEST(RankSumAnnotator, RawKeysRoundTripThroughTheCombiners) {
    const std::vector<std::string> keys = {
        "FS", "SOR", "AS_FS", "AS_SOR", "AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum"};
    const std::vector<std::string> rawKeys = {"AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum",
                                              "AS_SB_TABLE"};
    // Each sample alone, written as a GVCF record.
    std::vector<std::unique_ptr<AnnotatedSite>> single;
    std::vector<std::unique_ptr<SamReads>> singleReads;
    for (size_t s = 0; s < 2; ++s) {
        const Sorted reads = sortByStart(sampleReads(int(s), "rg1"));
        singleReads.push_back(std::make_unique<SamReads>(kSiteSamHeader + reads.text));
        single.push_back(std::make_unique<AnnotatedSite>("A", std::vector<std::string>{"C"},
                                                         std::vector<GenotypeLikelihoods>{diploidSite({-3, 0, -3})}));
        single[s]->attach(*singleReads[s], false, reads.rows);
        single[s]->annotate(keys, {}, true);
        for (const std::string& key : rawKeys) EXPECT_NE(single[s]->info(key), "") << key;
        EXPECT_EQ(single[s]->info("FS"), "");
    }
    // Joint genotyping: the raw texts merged by the registries' combiners,
    // the SB of each sample kept under its column.
    AnnotatedSite joint("A", {"C"}, {diploidSite({-3, 0, -3}), diploidSite({-3, 0, -3})});
    for (const std::string& key : rawKeys) {
        std::unique_ptr<Annotator::RawData> raw(
            selectAnnotatorBuilder(infoAnnotatorRegistry(), key, nullptr)->newRawData(key));
        ASSERT_NE(raw, nullptr) << key;
        for (size_t s = 0; s < 2; ++s) {
            const std::string text = single[s]->info(key);
            ASSERT_TRUE(raw->accumulate({0, 1}, text.data(), text.size())) << key << "=" << text;
        }
        std::string outKey, value;
        ASSERT_TRUE(raw->format(outKey, value));
        joint.rec.addInfoString(outKey, value);
    }
    for (size_t s = 0; s < 2; ++s) joint.rec.setFormatString(joint.names[s], "SB", single[s]->format("S0", "SB"));
    const std::string merged = joint.annotate(keys);

    // Both samples' reads at one site.
    const Sorted both = sortByStart(sampleReads(0, "rg1") + sampleReads(1, "rg2"));
    SamReads sam(kSiteSamHeader + both.text);
    AnnotatedSite direct("A", {"C"}, {diploidSite({-3, 0, -3}), diploidSite({-3, 0, -3})});
    direct.attach(sam, false, both.rows);
    const std::string expected = infoColumn(direct.annotate(keys));

    EXPECT_EQ(infoColumn(merged), expected);
    for (const char* key : {"AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum", "AS_FS", "AS_SOR", "FS", "SOR"})
        EXPECT_NE(expected.find(std::string(key) + "="), std::string::npos) << key;
    EXPECT_EQ(merged.find("RAW"), std::string::npos) << merged;
    EXPECT_EQ(merged.find("SB"), std::string::npos) << merged;
}

TEST(RankSumAnnotator, HeaderNamesAndCombiners) {
    struct Case {
        bool gvcf;
        std::vector<std::string> info;
        const char* names;
    } cases[] = {
        {true, {"AS_MQRankSum", "AS_ReadPosRankSum", "MQRankSum"}, "AS_RAW_MQRankSum,AS_RAW_ReadPosRankSum,MQRankSum"},
        {false, {"AS_RAW_BaseQRankSum", "NBQ"}, "AS_BaseQRankSum,NBQ"},
        {true, {"AS_RAW_BaseQRankSum"}, "AS_RAW_BaseQRankSum"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Annotator> a(
            selectAnnotatorBuilder(infoAnnotatorRegistry(), "MQRankSum", nullptr)->newAnnotator(c.gvcf));
        a->infoNames.insert(c.info.begin(), c.info.end());
        VCFHeader header;
        a->setupHeader(header);
        std::string names;
        for (const std::string& n : a->infoNames) names += (names.empty() ? "" : ",") + n;
        EXPECT_EQ(names, c.names);
    }
    AnnotatorBuilder* builder = selectAnnotatorBuilder(infoAnnotatorRegistry(), "NBQ", nullptr);
    for (const char* key : {"AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum"}) {
        std::unique_ptr<Annotator::RawData> raw(builder->newRawData(key));
        using Histograms = ASKVRawData<int, int>;
        EXPECT_NE(dynamic_cast<Histograms*>(raw.get()), nullptr) << key;
    }
    std::unique_ptr<Annotator::RawData> median(builder->newRawData("MQRankSum"));
    EXPECT_NE(dynamic_cast<MedianRawData*>(median.get()), nullptr);
}

}  // namespace

}  // namespace RankSumAnnotator_test
