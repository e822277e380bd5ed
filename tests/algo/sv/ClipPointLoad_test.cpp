// Loading data records into clip points (windows, the mapping-quality
// test, records that cannot be placed), the support level, duplicate
// grouping in syn mode and seeding, on small hand-made inputs.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestSupport.h"

namespace ClipPointLoad_test {

using namespace olvex::test;

namespace {

const std::string kHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=100000>\n##contig=<ID=chrB,length=100000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

// A data line as the first stage writes it; `ref` is the REF column, which
// sets how far the record reaches.
std::string dataLine(const std::string& contig, unsigned pos, unsigned rct, const std::string& tmapq,
                     const std::string& refColumn = "*", const std::string& type = "type=L;") {
    return contig + "\t" + std::to_string(pos) + "\t*\t" + refColumn + "\t*\t*\t*\tend=" + std::to_string(pos + 1) +
           ";rct=" + std::to_string(rct) + ";" + type + "ref=ACGTACGTACGT;alt=TTTTGGGGCCCC;tmapq=" + tmapq +
           ";rd=" + std::to_string(rct + 7) + "\n";
}

std::string describe(const PointTable& points) {
    std::string out;
    for (const auto& [contig, list] : points)
        for (const PointMtStruct& p : list)
            out += contig + ":" + std::to_string(p.pos) + "/" + std::to_string(p.support) + " ";
    return out;
}

// The k packed bases of `text` from `from`, first base lowest.
uint64_t kmerOf(const std::string& text, size_t from, unsigned k) {
    uint64_t v = 0;
    for (unsigned i = 0; i < k; ++i) v |= uint64_t(std::string("ACGT").find(text[from + i])) << (2 * i);
    return v;
}

}  // namespace

// One region of 2500 bases from 10000: windows at 10000, 11000 and 12000.
// A five-base record starting at 10999 reaches into the second window and is
// taken once. The last window runs its whole 1000 bases, past the region's
// end; records before the region or past that window are not taken. Without syn mode a
// record is loaded when tmapq / rct is above 6.0 (60/10 is not, 61/10 is; a
// zero count makes an infinite average unless tmapq is 0 too); syn mode
// loads every record taken.
TEST(ClipPointLoad, WindowsAndMappingQualityTest) {
    TempDir dir;
    const std::string text = kHeader + dataLine("chrA", 9000, 20, "600") + dataLine("chrA", 10001, 10, "60") +
                             dataLine("chrA", 11000, 10, "61", "ACGTA") + dataLine("chrA", 11500, 0, "5") +
                             dataLine("chrA", 12000, 0, "0") + dataLine("chrA", 12200, 3, "0") +
                             dataLine("chrA", 12500, 5, "500") + dataLine("chrA", 12999, 5, "500") +
                             dataLine("chrA", 13001, 5, "500") + dataLine("chrB", 10500, 9, "90");
    const std::string path = writeIndexedVcf(dir, "d", text);
    const std::vector<LoadRegion> regions = {{"chrA", 10000, 12500}, {"chrB", 10000, 12500}};
    struct Case {
        bool syn;
        std::string loaded;
    };
    const Case cases[] = {
        {false, "chrA:11000/10 chrA:11500/0 chrA:12500/5 chrA:12999/5 chrB:10500/9 "},
        {true,
         "chrA:10001/10 chrA:11000/10 chrA:11500/0 chrA:12000/0 chrA:12200/3 chrA:12500/5 chrA:12999/5 chrB:10500/9 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.syn ? "syn mode" : "threshold 6.0");
        VCFCache cache(path.c_str());
        SeqPool pool;
        PointTable points;
        const LoadCounts counts = loadClipPoints(cache, regions, 6.0f, c.syn, points, pool);
        EXPECT_EQ(counts.taken, 8u);
        EXPECT_EQ(describe(points), c.loaded);
        EXPECT_EQ(counts.loaded, countPoints(points));
        const PointMtStruct& p = points.at("chrA")[0];
        EXPECT_EQ(clipText(p), "TTTTGGGGCCCC");
        EXPECT_EQ(anchorText(p), "ACGTACGTACGT");
        EXPECT_EQ(p.side, 'L');
        EXPECT_EQ(p.active, 1);
        EXPECT_EQ(p.group, -1);
        EXPECT_EQ(p.depth, p.support + 7);
    }
    // The five-base record ends five bases on; a data record one base on.
    VCFCache cache(path.c_str());
    SeqPool pool;
    PointTable points;
    loadClipPoints(cache, regions, 6.0f, true, points, pool);
    EXPECT_EQ(points.at("chrA")[1].end, 11005);
    EXPECT_EQ(points.at("chrA")[0].end, 10002);
}

// A record whose side or texts are missing, or whose count is no number,
// cannot be trusted, whether or
// not it would be loaded: the run ends naming the record.
TEST(ClipPointLoad, RecordWithoutSideOrTextEndsTheRun) {
    struct Case {
        const char* what;
        std::string line;
        const char* why = "";  // after the record
    };
    const Case cases[] = {
        {"no type", "chrA\t500\t*\t*\t*\t*\t*\tend=501;rct=9;ref=ACGT;alt=ACGT;tmapq=540;rd=10\n"},
        {"type X", "chrA\t500\t*\t*\t*\t*\t*\tend=501;rct=9;type=X;ref=ACGT;alt=ACGT;tmapq=540;rd=10\n"},
        {"no alt", "chrA\t500\t*\t*\t*\t*\t*\tend=501;rct=9;type=R;ref=ACGT;tmapq=540;rd=10\n"},
        {"no ref, average below the threshold",
         "chrA\t500\t*\t*\t*\t*\t*\tend=501;rct=9;type=L;alt=ACGT;tmapq=0;rd=9\n"},
        // Counts read whole, never as 0 or wrapped.
        {"tmapq x", "chrA\t500\t*\t*\t*\t*\t*\tend=501;rct=9;type=L;ref=ACGT;alt=ACGT;tmapq=x;rd=10\n",
         " has INFO tmapq \"x\", which is not a whole number from 0 to 4294967295"},
        {"rct -1", "chrA\t500\t*\t*\t*\t*\t*\tend=501;rct=-1;type=L;ref=ACGT;alt=ACGT;tmapq=540;rd=10\n",
         " has INFO rct \"-1\", which is not a whole number from 0 to 4294967295"},
        {"rd 12abc", "chrA\t500\t*\t*\t*\t*\t*\tend=501;rct=9;type=L;ref=ACGT;alt=ACGT;tmapq=540;rd=12abc\n",
         " has INFO rd \"12abc\", which is not a whole number from 0 to 4294967295"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = writeIndexedVcf(dir, "d", kHeader + c.line);
        VCFCache cache(path.c_str());
        SeqPool pool;
        PointTable points;
        const std::string err = failureOf([&] {
            loadClipPoints(cache, {{"chrA", 0, 100000}}, 6.0f, false, points, pool);
        });
        EXPECT_NE(err.find("Corrupt vcf file " + path + ": record at chrA:500" + c.why), std::string::npos) << err;
    }
}

// The support level and heavy-load switch at every boundary; an empty
// table has level 3.
TEST(ClipPointLoad, SupportLevelSteps) {
    struct Case {
        uint64_t w;
        int level;
        bool heavy;
    };
    const Case cases[] = {{0, 3, false},       {100000, 3, false},  {100001, 5, false},
                          {1000000, 5, false}, {1000001, 7, true},  {1500000, 7, true},
                          {1500001, 10, true}, {1800000, 10, true}, {1800001, 12, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        const SupportLevel s = supportLevelFor(c.w);
        EXPECT_EQ(s.level, c.level);
        EXPECT_EQ(s.heavyLoad, c.heavy);
    }
    EXPECT_EQ(chooseSupportLevel(PointTable{}, 6.0f, false).level, 3);
}

// The debug lines after loading and after seeding, with their wording and
// counts: 4 of 6 points have a support of at least 4 (above the level 3).
TEST(ClipPointLoad, SupportDiagnostics) {
    PointTable points;
    for (uint32_t s : {1u, 4u, 3u, 5u, 9u}) points["chrA"].emplace_back().support = s;
    points["chrB"].emplace_back().support = 4;
    testing::internal::CaptureStderr();
    const SupportLevel s = chooseSupportLevel(points, 6.0f, true);
    printPreparationLine(0.5, 16);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.wellSupported, 4u);
    const std::regex expected(
        "With default min_read_support \\(3\\), there are 4 breaking points\n"
        "With min_read_support 3, there are 4 breaking points\n"
        "With MapQ threshold 6, there are 6 breaking points\n"
        "Current mem: [0-9]+; peak mem: [0-9]+\n"
        "\rLoad 6\\. {21}\n"
        "Elapsed time in preparation 0\\.5 seconds; KmerSize = 16; After setassem: Current mem: [0-9]+; peak mem: "
        "[0-9]+\n");
    EXPECT_TRUE(std::regex_match(err, expected)) << err;
}

// Seeding: the seed length from minMatchLen, which points get a seed offset,
// which of them (support above the effective minimum) a k-mer and a place
// in the clip-point table.
TEST(ClipPointLoad, Seeding) {
    struct LengthCase {
        unsigned minMatchLen, k;
    };
    for (const LengthCase& c : {LengthCase{13, 16}, {17, 20}, {20, 20}, {21, 20}, {40, 20}, {8, 8}})
        EXPECT_EQ(seedLength(c.minMatchLen), c.k) << c.minMatchLen;

    struct Case {
        const char* what;
        unsigned minMatchLen;
        size_t clipLen, anchorLen;
        uint32_t support;
        int offset;
        bool inTable;
    };
    // The effective min_read_support is 5 throughout.
    const Case cases[] = {
        {"clip 12, anchor 30, k 20", 40, 12, 30, 6, 2, true},
        {"clip 9", 13, 9, 60, 100, -1, false},
        {"anchor 9", 13, 40, 9, 100, -1, false},
        {"clip of k/2", 40, 10, 60, 6, 0, true},
        {"shorter than minMatchLen", 40, 20, 19, 6, -1, false},
        {"support equals the minimum", 40, 30, 30, 5, 20, false},
        {"clip longer than 32767 bases", 40, 40000, 30, 6, 39990, true},
    };
    const std::string bases = randomBases(40100, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (char side : {'L', 'R'}) {
            SeqPool pool;
            PointTable points;
            PointMtStruct& p = points["chrA"].emplace_back();
            p.side = side;
            p.support = c.support;
            const std::string clip = bases.substr(0, c.clipLen), anchor = bases.substr(c.clipLen, c.anchorLen);
            packPoint(p, clip, anchor, pool);
            const ClipPointTable table = seedClipPoints(points, c.minMatchLen, 5);
            EXPECT_EQ(p.seedOffset, c.offset);
            EXPECT_EQ(table.totalPairs, 0u);
            ASSERT_EQ(table.entries.size(), c.inTable ? 1u : 0u);
            if (!c.inTable) {
                EXPECT_EQ(p.kmers[0], 0u);
                EXPECT_EQ(table.maxWords, 0u);
                continue;
            }
            EXPECT_EQ(table.entries.at("chrA")[0], &p);
            // The packed sequence is the clip then the anchor, reverse
            // complemented for side 'R'.
            const std::string packed =
                side == 'L' ? clip + anchor : reverseComplement(clip) + reverseComplement(anchor);
            EXPECT_EQ(p.kmers[0], kmerOf(packed, size_t(c.offset), table.k));
            EXPECT_EQ(table.maxWords, (c.clipLen + c.anchorLen + 31) / 32);
        }
    }
}

// n seeded points make n (n - 1) / 2 pairs over all contigs.
TEST(ClipPointLoad, SeededPairsAcrossContigs) {
    SeqPool pool;
    PointTable points;
    const std::string bases = randomBases(200, 4);
    for (const char* contig : {"chrA", "chrB", "chrC"})
        for (int i = 0; i < 3; ++i) {
            PointMtStruct& p = points[contig].emplace_back();
            p.support = contig[3] == 'B' && i == 1 ? 2 : 9;
            packPoint(p, bases.substr(0, 40), bases.substr(40, 50), pool);
        }
    const ClipPointTable table = seedClipPoints(points, 40, 3);
    EXPECT_EQ(table.totalPairs, 28u);  // 8 points
    EXPECT_EQ(table.entries.at("chrB").size(), 2u);
    EXPECT_EQ(table.entries.at("chrB")[1], &points["chrB"][2]);
    EXPECT_EQ(table.maxWords, 3u);
}

// Every ordered pair of points is offered once, across and within contigs.
TEST(ClipPointLoad, GroupingOffersEveryPairOnce) {
    PointTable points;
    points["chrA"].resize(3);
    points["chrB"].resize(1);
    points["chrC"].resize(2);
    std::vector<std::string> contigs;
    std::set<std::pair<std::string, std::string>> offered;
    size_t offers = 0;
    forEachPointPair(
        points, [&](const std::string& c) { contigs.push_back(c); },
        [&](PointMtStruct& a, const PointId& idA, PointMtStruct& b, const PointId& idB) {
            EXPECT_EQ(&a, &points[idA.contig][idA.index]);
            EXPECT_EQ(&b, &points[idB.contig][idB.index]);
            ++offers;
            offered.emplace(idA.contig + std::to_string(idA.index), idB.contig + std::to_string(idB.index));
        });
    EXPECT_EQ(offers, 15u);
    EXPECT_EQ(offered.size(), 15u);
    for (const auto& [a, b] : offered) EXPECT_FALSE(offered.count({b, a})) << a << " " << b;
    EXPECT_EQ(contigs, (std::vector<std::string>{"chrA", "chrB", "chrC"}));
}

// Two points of one junction clipped 2 bases apart, a point on another
// contig that sees the same junction from the other strand (it agrees only
// reverse-complemented) and an unrelated point: the three join one group,
// the fourth stays alone.
TEST(ClipPointLoad, DuplicateGrouping) {
    const std::string x = randomBases(60, 11), y = randomBases(60, 12), z = randomBases(100, 13);
    SeqPool pool;
    PointTable points;
    auto add = [&](const char* contig, char side, uint32_t pos, const std::string& clip, const std::string& anchor) {
        PointMtStruct& p = points[contig].emplace_back();
        p.side = side;
        p.pos = pos;
        p.support = 5;
        packPoint(p, clip, anchor, pool);
    };
    add("chrA", 'R', 1061, y.substr(0, 40), x);
    add("chrA", 'R', 1063, y.substr(2, 40), x.substr(10) + y.substr(0, 2));
    add("chrB", 'L', 5001, reverseComplement(y.substr(0, 40)), reverseComplement(x.substr(20)));
    add("chrB", 'R', 7001, z.substr(0, 40), z.substr(40));
    std::vector<PMUGroup> groups;
    testing::internal::CaptureStderr();
    groupDuplicatePoints(points, groups, pool, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\rTwinflag chrA........" + std::string(14, ' ') + "\rTwinflag chrB........" + std::string(14, ' '));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].members, (std::vector<PointId>{{"chrA", 0}, {"chrA", 1}, {"chrB", 0}}));
    EXPECT_EQ(points["chrA"][0].group, 0);
    EXPECT_EQ(points["chrA"][1].group, 0);
    EXPECT_EQ(points["chrB"][0].group, 0);
    EXPECT_EQ(points["chrB"][1].group, -1);
    // Merged points carry the union of the reads, split at their own
    // breakpoints.
    EXPECT_EQ(anchorText(points["chrA"][0]), x);
    EXPECT_EQ(clipText(points["chrA"][0]), y.substr(0, 42));
}

}  // namespace ClipPointLoad_test
