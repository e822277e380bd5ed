// Strand bias: the Fisher exact test against scipy.stats.fisher_exact on
// random tables, its one-walk mode and the scaling of large tables on
// hand-computed tables, the odds ratio of deep tables, and the annotator's
// three read situations (pileup, scored clips, merged GVCF values) on small
// SAM fixtures that samtools turns into BAM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/annotator/AnnotatedSite.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/SamReads.h"
#include "algo/annotator/StrandBiasAnnotator.h"
#include "readdata/vcf/VCFHeader.h"
#include "support/TestSupport.h"

namespace StrandBiasAnnotator_test {

using namespace olvex::test;

namespace {

std::string fixed3(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// The cells run reference forward, reference reverse, alternate forward, alternate reverse, so two
// forward reference reads and one reverse alternate read make 2,0,0,1.
ContingencyTable table(int32_t a, int32_t b, int32_t c, int32_t d) { return ContingencyTable{{a, b, c, d}}; }

std::string cells(const ContingencyTable& t) {
    return std::to_string(t.cell[0]) + "," + std::to_string(t.cell[1]) + "," + std::to_string(t.cell[2]) + "," +
           std::to_string(t.cell[3]);
}

// Two-sided p-values of scipy for the tables of the input lines "a b c d".
const char* const kScipyFisher = R"(
import sys
from scipy.stats import fisher_exact
for line in sys.stdin:
    a, b, c, d = map(int, line.split())
    print(repr(fisher_exact([[a, b], [c, d]], alternative="two-sided")[1]))
)";

// All tables go to one Python process as lines of its standard input, and line i of the output
// belongs to table i. The fixed tables cover the empty table, single-row ones and totals of
// exactly 400, the highest that stays unscaled.
TEST(StrandBiasStatistics, FisherAgreesWithScipy) {
    ASSERT_TRUE(requirePython("scipy"));
    std::vector<ContingencyTable> tables = {table(10, 10, 10, 10), table(0, 0, 0, 0),       table(400, 0, 0, 0),
                                            table(0, 200, 200, 0), table(200, 100, 50, 50), table(3, 1, 0, 0),
                                            table(1, 0, 0, 1),     table(7, 0, 0, 7)};
    std::mt19937 rng(29);
    for (int i = 0; i < 150; ++i) {
        const int total = int(rng() % 401);
        int32_t c[4] = {0, 0, 0, 0};
        // Lopsided tables too: each cell's share is drawn, not uniform.
        double w[4], sum = 0;
        // Draws run from 0.001 to 1 and the cube spreads them: 1.0 stays 1 while 0.5 falls to
        // 0.125. The added 1 keeps each weight above zero, so the later division by the sum is
        // defined.
        for (double& x : w) sum += x = std::pow(double(rng() % 1000 + 1) / 1000.0, 3);
        int left = total;
        for (int k = 0; k < 3; ++k) {
            // Rounded shares can add up to more than the total: with total 3 and two shares of one
            // half, 1.5 rounds to 2 twice. Capping by what is left makes the second one 1, so no
            // cell goes negative.
            c[k] = std::min(left, int32_t(std::lround(total * w[k] / sum)));
            left -= c[k];
        }
        c[3] = left;
        tables.push_back(table(c[0], c[1], c[2], c[3]));
    }
    std::string input;
    std::vector<double> ours;
    for (const ContingencyTable& t : tables) {
        ASSERT_LE(t.total(), 400);
        input += std::to_string(t.cell[0]) + " " + std::to_string(t.cell[1]) + " " + std::to_string(t.cell[2]) + " " +
                 std::to_string(t.cell[3]) + "\n";
        ContingencyTable copy = t;
        ours.push_back(fisherExactTest(200, copy, false));
        EXPECT_EQ(cells(copy), cells(t)) << "a table of total 400 or less is not scaled";
    }
    CommandResult r = run({python3(), "-c", kScipyFisher}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
        const double want = std::min(1.0, std::stod(lines[i]));
        // The tolerance is relative with 1e-12 as a floor: for p = 0.5 it is about 5e-9, while for
        // p = 1e-20 the floor decides.
        EXPECT_NEAR(ours[i], want, 1e-12 + 1e-8 * want) << cells(tables[i]);
    }
    EXPECT_EQ(fixed3(phredStrandBias(ours[0])), "0.000");
}

// Tables of margins 7/3 by 6/4, whose probabilities are 35, 105, 63 and 7
// in 210 for a reference-forward count of 3 to 6; one walk lowers that
// count, the other raises it.
TEST(StrandBiasStatistics, FisherOneWalkModeTakesTheSideWithoutAMoreLikelyTable) {
    // In the first case the table has probability 63, so both walks together add the tables no
    // more likely than that, 35 + 63 + 7 = 105. The lowering walk meets 105 at count 4, which
    // leaves the raising walk's tail, 63 + 7 = 70.
    struct Case {
        const char* name;
        ContingencyTable t;
        // In the last case both tails include the table itself: lowering gives 105 + 35 = 140,
        // raising gives 105 + 63 + 7 = 175, and the smaller is taken. Counted once each, the four
        // tables make 210, hence 1.0.
        double bothWalks, oneWalk;
    } cases[] = {
        {"the lowering walk meets a more likely table: the raising walk's tail only", table(5, 2, 1, 2), 105.0 / 210,
         70.0 / 210},
        {"only the raising walk meets one: the lowering walk's (empty) tail", table(3, 4, 3, 0), 42.0 / 210,
         35.0 / 210},
        {"neither does (the most likely table): the smaller tail", table(4, 3, 2, 1), 1.0, 140.0 / 210},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContingencyTable a = c.t, b = c.t;
        EXPECT_NEAR(fisherExactTest(200, a, false), c.bothWalks, 1e-12);
        EXPECT_NEAR(fisherExactTest(200, b, true), c.oneWalk, 1e-12);
        EXPECT_NEAR(c.t.probability(),
                    c.t.cell[0] == 5   ? 63.0 / 210
                    : c.t.cell[0] == 3 ? 35.0 / 210
                                       : 105.0 / 210,
                    1e-12);
    }
}

TEST(StrandBiasStatistics, LargeTablesAreScaledAndRatiosStayExact) {
    // Total 401 > 2 x 200: every cell times 200/401, truncated.
    ContingencyTable big = table(200, 100, 50, 51);
    // 200 x 200 / 401 is 99.75 and becomes 99, not 100. The scaled cells are written back into the
    // caller's table, which the next check reads.
    const double p = fisherExactTest(200, big, false);
    EXPECT_EQ(cells(big), "99,49,24,25");
    EXPECT_NEAR(p, 0.028021005109761514, 1e-12);  // scipy on 99,49,24,25
    // A total of exactly 400 is still within the limit, so the condition for scaling has to stay
    // strictly greater.
    ContingencyTable edge = table(200, 100, 50, 50);
    EXPECT_NEAR(fisherExactTest(200, edge, false), 0.004064820306066004, 1e-13);  // scipy, unscaled
    EXPECT_EQ(cells(edge), "200,100,50,50");

    struct Case {
        ContingencyTable t;
        // With 1 added to each cell, 1,0,0,1 becomes 2,1,1,2: the odds ratio R is 4, R + 1/R is
        // 4.25 and its logarithm 1.4469, as the strand ratios of the two rows, both 1/2, cancel.
        // An even or empty table has R = 1, which gives log 2 = 0.6931.
        double sor;  // natural log, from python's math on the same cells
    } cases[] = {
        {table(10, 10, 10, 10), 0.6931471805599453},
        {table(0, 0, 0, 0), 0.6931471805599453},
        {table(1, 0, 0, 1), 1.4469189829363254},
        {table(2, 0, 0, 2), 2.209494669928034},
        // a x d and b x c pass 2^31 here: 32-bit products would wrap.
        {table(60000, 50000, 55000, 65000), 0.7377072080941334},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(cells(c.t));
        ContingencyTable t = c.t;
        EXPECT_NEAR(strandOddsRatio(t), c.sor, 1e-12);
        EXPECT_EQ(t.cell[0], c.t.cell[0] + 1) << "the ratio adds 1 to every cell of its table";
    }
    ContingencyTable negative = table(3, -1, 2, 2);
    EXPECT_TRUE(std::isnan(fisherExactTest(200, negative, false)));
}

// ---------------------------------------------------------------------------
// The annotator

// A read of ten bases over the site at offset 5 (SAM position 96): base b
// there with quality character q.
std::string over(const std::string& name, int flag, char b, const char* rg = "rg1", int mapq = 60, char q = 'I') {
    std::string seq = "GGGGGAGGGG", quals = "IIIIIIIIII";
    seq[5] = b;
    quals[5] = q;
    return siteSam(name, flag, 96, mapq, "10M", seq, rg, quals);
}

std::string fsSor(const AnnotatedSite& site) { return site.info("FS") + " " + site.info("SOR"); }

// The FS limit applies to each sample apart, while SOR pools the samples: two samples of two reads
// each give SOR the table 2,0,0,2 and FS an empty one, whose p of 1 prints as 0.000. For 2,0,0,1 p
// is 1/3, and -10 log10(1/3) is 4.771.
TEST(StrandBiasAnnotator, PileupSnpSites) {
    struct Case {
        const char* name;
        std::string reads;
        int samples;
        const char* expected;  // FS and SOR
    } cases[] = {
        {"two supporting reads count for SOR, not for FS", over("r1", 0, 'A') + over("r2", 16, 'C'), 1, "0.000 1.447"},
        {"three do: (2,0,0,1) has p 1/3", over("r1", 0, 'A') + over("r2", 0, 'A') + over("r3", 16, 'C'), 1,
         "4.771 1.414"},
        {"mapping quality 10: no high-quality table, whose empty test gives p 1",
         over("r1", 0, 'A', "rg1", 10) + over("r2", 0, 'A', "rg1", 10) + over("r3", 16, 'C', "rg1", 10), 1,
         "0.000 1.414"},
        {"mapping quality 0 and 255 reads are seen but add nothing",
         over("r1", 0, 'A', "rg1", 0) + over("r2", 16, 'C', "rg1", 255), 1, "0.000 0.693"},
        {"base quality 5 and a third base are left out",
         over("r1", 0, 'A') + over("r2", 16, 'C', "rg1", 60, '&') + over("r3", 0, 'T'), 1, "0.000 0.223"},
        {"two samples of two reads each: both in SOR, neither in FS",
         over("r1", 0, 'A') + over("r2", 0, 'A') + over("r3", 16, 'C', "rg2") + over("r4", 16, 'C', "rg2"), 2,
         "0.000 2.209"},
        {"no read over the site: nothing", siteSam("r1", 0, 50, 60, "10M", "GGGGGGGGGG"), 1, " "},
        {"a read of no sample is not seen", over("r1", 0, 'A', "rg2"), 1, " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamReads reads(kSiteSamHeader + c.reads);
        std::vector<GenotypeLikelihoods> samples(size_t(c.samples), diploidSite({-3, 0, -3}));
        AnnotatedSite site("A", {"C"}, samples);
        site.attach(reads, true);
        site.annotate({"FS", "SOR"});
        EXPECT_EQ(fsSor(site), c.expected);
    }
}

// Likelihood rows of a biallelic site: reference, alternate, neither.
const std::vector<double> kRef = {0, -1}, kAlt = {-1, 0}, kFlat = {0, -0.1};

// The likelihood rows decide which allele a read supports, not its base: r5 shows A, yet its two
// values differ by just 0.1 and it is counted nowhere. The other four reads give 2,1,0,1, with p =
// 1 and SOR log(4.444) = 1.492.
TEST(StrandBiasAnnotator, ScoredClipSites) {
    const std::string fourReads =
        over("r1", 0, 'A') + over("r2", 0, 'A') + over("r3", 16, 'A') + over("r4", 16, 'C') + over("r5", 0, 'A');
    const std::vector<std::vector<double>> fourRows = {kRef, kRef, kRef, kAlt, kFlat};
    struct Case {
        const char* name;
        std::string reads;
        // An empty name stands for an allele that is dropped from the output but still takes a
        // column in the likelihood rows.
        std::vector<std::string> alts;
        std::vector<std::vector<double>> rows;
        bool gvcf;
        const char* expected;  // INFO and FORMAT columns
    } cases[] = {
        {"VCF output: FS, SOR and the allele-specific values of the same table; SB gives way to FS and SOR",
         fourReads,
         {"C"},
         fourRows,
         false,
         "AS_FS=0.000;AS_SOR=1.492;FS=0.000;SOR=1.492\tGT:AD:DP:GQ:PL:SAC\t0/1:3,1:4:30:30,0,30:2,1,0,1"},
        {"GVCF output: SB and AS_SB_TABLE, no FS or SOR",
         fourReads,
         {"C"},
         fourRows,
         true,
         "AS_SB_TABLE=2,1|0,1\tGT:AD:DP:GQ:PL:SAC:SB\t0/1:3,1:4:30:30,0,30:2,1,0,1:2,1,0,1"},
        {"two supporting reads: in SB, not in the allele table",
         over("r1", 0, 'A') + over("r2", 16, 'C'),
         {"C"},
         {kRef, kAlt},
         true,
         "AS_SB_TABLE=0,0|0,0\tGT:AD:DP:GQ:PL:SAC:SB\t0/1:1,1:2:30:30,0,30:1,0,0,1:1,0,0,1"},
        {"a dropped allele: skipped in SAC and AS_SB_TABLE; a read preferring it counts nowhere",
         fourReads + over("r6", 16, 'T'),
         {"", "C"},
         {{0, -1, -1}, {0, -1, -1}, {0, -1, -1}, {-1, -1, 0}, {0, -1, -0.1}, {-1, 0, -1}},
         true,
         "AS_SB_TABLE=2,1|0,1\tGT:AD:DP:GQ:PL:SAC:SB\t0/1:3,1:4:30:30,0,30:2,1,0,1:2,1,0,1"},
        {"no clip of any sample: the zero tables only",
         over("r1", 0, 'A', "rg2"),
         {"C"},
         {kRef},
         true,
         "\tGT:AD:DP:GQ:PL:SAC:SB\t0/1:0,0:0:30:30,0,30:0,0,0,0:0,0,0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamReads reads(kSiteSamHeader + c.reads);
        // Three alleles have six genotypes, in VCF order 00, 01, 11, 02, 12, 22. The best is 02,
        // and without the dropped allele the values left are -3, 0, -3 again, so the expected GT
        // and PL match the biallelic cases.
        std::vector<double> gl =
            c.alts.size() == 1 ? std::vector<double>{-3, 0, -3} : std::vector<double>{-3, -9, -9, 0, -9, -3};
        AnnotatedSite site("A", c.alts, {diploidSite(gl)});
        site.attach(reads, false, c.rows);
        std::string got = site.annotate({"FS", "SOR", "AS_FS", "AS_SOR"}, {"SB", "SAC"}, c.gvcf);
        // An INFO column without values is written as a dot; it is cut off here so that the
        // expected text can begin with the tab.
        EXPECT_EQ(got.substr(got.find('\t') == 1 && got[0] == '.' ? 1 : 0), c.expected);
    }
}

// The SB strings are added cell by cell over the called samples: 2,0,0,1 and 0,0,0,1 give 2,0,0,2.
// Its two extreme tables have probability 1/6 each, so FS is -10 log10(1/3) = 4.771.
TEST(StrandBiasAnnotator, MergedGvcfValuesBecomeTheFinalKeys) {
    struct Case {
        const char* name;
        const char* table;            // INFO AS_SB_TABLE, "" none
        std::vector<std::string> sb;  // FORMAT SB per sample, "" none
        std::vector<bool> called;     // per sample
        const char* expected;         // INFO column
    } cases[] = {
        {"two samples: SB summed, AS_SB_TABLE turned into AS_FS and AS_SOR",
         "2,1|0,1",
         {"2,0,0,1", "0,0,0,1"},
         {true, true},
         "AS_FS=0.000;AS_SOR=1.492;FS=4.771;SOR=2.209"},
        {"a sample not called and an unreadable table leave nothing of theirs",
         "2,1|x",
         {"2,0,0,1", "50,0,0,50"},
         {true, false},
         "FS=4.771;SOR=1.414"},
        {"a negative count: the sample is left out; no sample left, the merged FS stays",
         "",
         {"2,-1,0,1"},
         {true},
         "FS=9.900;SOR=9.900"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GenotypeLikelihoods> samples;
        // Empty likelihoods mark a sample as not called; had its 50,0,0,50 been added, both values
        // would come out far larger.
        for (bool called : c.called) samples.push_back(called ? diploidSite({-3, 0, -3}) : GenotypeLikelihoods{2, {}});
        AnnotatedSite site("A", {"C"}, samples);
        // 9.900 matches none of the computed results, which tells an overwritten value from one
        // left in place.
        site.rec.addInfoString("FS", "9.900");
        site.rec.addInfoString("SOR", "9.900");
        if (*c.table) site.rec.addInfoString("AS_SB_TABLE", c.table);
        for (size_t s = 0; s < c.sb.size(); ++s)
            if (!c.sb[s].empty()) site.rec.setFormatString(site.names[s], "SB", c.sb[s]);
        site.annotate({"FS", "SOR", "AS_FS", "AS_SOR"});
        std::string got = site.columns();
        EXPECT_EQ(got.substr(0, got.find('\t')), c.expected);
        // The search for SB also hits AS_SB_TABLE, so one check covers both raw keys.
        EXPECT_EQ(got.find("SB"), std::string::npos) << "the raw keys are removed: " << got;
    }
}

// GVCF output asks for the raw counts in place of the final keys, and the other output the
// reverse: FS and SOR stand against SB, AS_FS and AS_SOR against AS_SB_TABLE. SAC stays in both.
// setupHeader rewrites the name sets, so they are filled before the call.
TEST(StrandBiasAnnotator, HeaderNamesFollowTheOutput) {
    struct Case {
        bool gvcf;
        std::vector<std::string> info, format;
        const char* names;  // INFO names | FORMAT names after setupHeader
    } cases[] = {
        {true, {"FS", "AS_SOR"}, {}, "AS_SB_TABLE|SB"},
        {true, {"SOR"}, {"SAC"}, "|SAC,SB"},
        {false, {"AS_SB_TABLE"}, {"SB", "SAC"}, "AS_FS,AS_SOR,FS,SOR|SAC"},
        {false, {"FS"}, {}, "FS|"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Annotator> a(
            selectAnnotatorBuilder(infoAnnotatorRegistry(), "FS", nullptr)->newAnnotator(c.gvcf));
        a->infoNames.insert(c.info.begin(), c.info.end());
        a->formatNames.insert(c.format.begin(), c.format.end());
        VCFHeader header;
        a->setupHeader(header);
        std::string names;
        for (const std::string& n : a->infoNames) names += (names.empty() ? "" : ",") + n;
        names += "|";
        // The text already holds the INFO names and the bar, so its being empty cannot single out
        // the first FORMAT name as it did above.
        bool first = true;
        for (const std::string& n : a->formatNames) {
            names += (first ? "" : ",") + n;
            first = false;
        }
        EXPECT_EQ(names, c.names);
    }
    AnnotatorBuilder* builder = selectAnnotatorBuilder(infoAnnotatorRegistry(), "AS_SB_TABLE", nullptr);
    std::unique_ptr<Annotator::RawData> table(builder->newRawData("AS_SB_TABLE"));
    // The cast yields null for another type, and ASSERT stops the test before the next line
    // dereferences it.
    ASSERT_NE(dynamic_cast<ASSumRawData<int32_t>*>(table.get()), nullptr);
    EXPECT_EQ(dynamic_cast<ASSumRawData<int32_t>*>(table.get())->dim, 2);
    std::unique_ptr<Annotator::RawData> fs(builder->newRawData("FS"));
    EXPECT_NE(dynamic_cast<MedianRawData*>(fs.get()), nullptr);
}

}  // namespace

}  // namespace StrandBiasAnnotator_test
