// Breakend and insertion pairs with their read-pair counts resolved into
// record lines: which pairs are written, left for a later step or only
// retired, their QUAL and FILTER, which breakpoints count as written, and
// the normal sample's column.
#include "algo/sv/PairResolution.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/sv/SvKit.h"
#include "support/TestSupport.h"

namespace PairResolution_test {

using namespace olvex::test;

const std::string G = randomBases(400, 31);

// A 25-base clip and a 15-base anchor, 3 reads, mapping quality 0: of the
// score terms only the read counts, the distance between the breakpoints,
// the clip length (insertions) and the other sample's read pairs weigh.
PointMtStruct point(SeqPool& pool, char side, uint32_t pos, size_t at) {
    PointMtStruct p = clipPoint(pool, side, pos, G.substr(at, 40), 25);
    p.support = 3;
    p.depth = 10;
    return p;
}

const std::vector<std::string> kContigs = {"chr1", "chr2"};

// Gap range [-500, 1000] widened by 500 on either side; minimum and pass
// score 30; insertions need 10 marked read pairs a side.
TEST(PairResolution, ResolvesPairs) {
    struct Case {
        const char* what;
        bool insertion;
        char sideE;
        uint32_t posE;
        char sideF;
        uint32_t posF;
        uint32_t marked, other, run1, run2;
        const char* lines;  // CHROM:POS QUAL FILTER
        bool retired, counted;
        uint32_t contigF = 0;
        bool on = true;      // write switch, strict switch
        bool group = false;  // e shares a group with a point of a second, later pair
        bool normal = false;
    };
    // Breakends: 10 marked read pairs score 32, 9 score 28.8; two
    // breakpoints 100 apart add 10.
    // Insertions: 90 marked read pairs a side score 28.8, the 25-base clips
    // 1.67, each base between the breakpoints -0.15, each read pair of the
    // other sample -15.
    const char* bnd2501 = "chr1:2501 32 PASS\nchr1:1000 32 PASS\n";
    const Case cases[] = {
        {"L - R at the top of the gap range: retired, not written", false, 'L', 2500, 'R', 1000, 10, 0, 0, 0, "", true,
         false},
        {"one base above it: written", false, 'L', 2501, 'R', 1000, 10, 0, 0, 0, bnd2501, true, true},
        {"L - R at the bottom of the gap range", false, 'R', 2000, 'L', 1000, 10, 0, 0, 0, "", true, false},
        {"one base below it: written", false, 'R', 2001, 'L', 1000, 10, 0, 0, 0,
         "chr1:2001 32 PASS\nchr1:1000 32 PASS\n", true, true},
        {"two 'L' points are never near", false, 'L', 1000, 'L', 1100, 10, 0, 0, 0,
         "chr1:1000 42 PASS\nchr1:1100 42 PASS\n", true, true},
        {"two contigs are never near", false, 'L', 1600, 'R', 1000, 10, 0, 0, 0,
         "chr1:1600 32 PASS\nchr2:1000 32 PASS\n", true, true, 1},
        {"no marked read pairs: left active for later pairs", false, 'L', 2501, 'R', 1000, 0, 0, 0, 0, "", false,
         false},
        {"below the minimum score: retired, not written", false, 'L', 2501, 'R', 1000, 9, 0, 0, 0, "", true, false},
        {"switch off: retired, not written", false, 'L', 2501, 'R', 1000, 10, 0, 0, 0, "", true, false, 0, false},
        {"switch off, no read pairs: retired", false, 'L', 2501, 'R', 1000, 0, 0, 0, 0, "", true, false, 0, false},
        {"a grouped point retires its group; the other member's pair is skipped", false, 'L', 2501, 'R', 1000, 10, 0, 0,
         0, bnd2501, true, true, 0, true, true},
        {"insertion at 30: PASS and counted", true, 'L', 1000, 'R', 1000, 0, 0, 90, 90, "chr1:1000 30 PASS\n", true,
         true},
        {"insertion just below the count score: written with its FILTER, not counted", true, 'L', 1000, 'R', 1010, 0, 0,
         90, 90, "chr1:1000 29 q30\n", true, false},
        {"with a normal sample", true, 'L', 1000, 'R', 1000, 0, 0, 90, 90, "chr1:1000 30 PASS\n", true, true, 0, true,
         false, true},
        {"one read pair of the other sample", true, 'L', 1000, 'R', 1000, 0, 1, 90, 90, "chr1:1000 15 q30\n", true,
         false},
        {"two read pairs of the other sample: left", true, 'L', 1000, 'R', 1000, 1, 1, 90, 90, "", false, false},
        {"too few marked read pairs on one side: left", true, 'L', 1000, 'R', 1000, 0, 0, 9, 90, "", false, false},
        {"strict switch off: written all the same", true, 'L', 1000, 'R', 1000, 0, 0, 9, 90, "chr1:1000 2 q30\n", true,
         false, 0, false},
        {"a grouped point retires its group (insertion)", true, 'L', 1000, 'R', 1000, 0, 0, 90, 90,
         "chr1:1000 30 PASS\n", true, true, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeqPool pool;
        std::vector<PointMtStruct> points = {point(pool, c.sideE, c.posE, 0), point(pool, c.sideF, c.posF, 50),
                                             point(pool, 'L', 5000, 100), point(pool, 'R', 8000, 150)};
        PointMtStruct &e = points[0], &f = points[1], &x = points[2], &g = points[3];
        std::vector<PMUGroup> groups;
        if (c.group) {
            groups.push_back({1, {{"chr1", 0}, {"chr1", 2}}});
            e.group = x.group = 0;
        }
        BNDIndex m;
        m.pointA = &e;
        m.pointB = &f;
        m.contigB = c.contigF;
        m.posA = e.pos;
        m.posB = f.pos;
        m.markedPairs = c.marked;
        m.otherPairs = c.other;
        m.run1 = c.run1;
        m.run2 = c.run2;
        BNDIndex second = m;  // strong enough to be written were x active
        second.pointA = &x;
        second.pointB = &g;
        second.contigB = 0;
        second.posA = x.pos;
        second.posB = g.pos;

        WrittenBreakends counts;
        const QualScore scores;
        const std::string out = streamText([&](FILE* file) {
            SvRecordWriter writer(file);
            writer.setNormalColumn(c.normal);
            if (c.insertion) {
                InsertionTable table;
                table["chr1"][0] = {m};
                if (c.group) table["chr1"][1] = {second};
                ResolveInsertionPairs(table, writer, groups, counts, scores, 30, 30, 10, nullptr, c.on, kContigs);
            } else {
                BndPairsMap pairs;
                pairs["chr1"][0].push_back(std::make_unique<BNDIndex>(m));
                if (c.group) pairs["chr1"][0].push_back(std::make_unique<BNDIndex>(second));
                ResolveBreakendPairs(pairs, groups, -500, 1000, 500, false, 30, 30, scores, counts, writer, nullptr,
                                     c.on, kContigs);
            }
        });
        EXPECT_EQ(recordQualities(out), c.lines);
        for (const std::string& line : splitLines(out)) EXPECT_EQ(line.ends_with("\t./.:.,."), c.normal) << line;
        EXPECT_EQ(pointActive(e, groups), !c.retired);
        EXPECT_EQ(pointActive(f, groups), !c.retired);
        EXPECT_EQ(pointActive(x, groups), !(c.group && c.retired));
        EXPECT_TRUE(pointActive(g, groups));

        // An insertion counts both sides at its one position.
        const uint32_t atF = c.insertion ? e.pos : f.pos;
        const std::string contigF = kContigs[c.insertion ? 0 : c.contigF];
        const auto* eCounts = counts.positions(e.side, "chr1");
        const auto* fCounts = counts.positions(f.side, contigF);
        EXPECT_EQ(eCounts && eCounts->count(e.pos), c.counted);
        EXPECT_EQ(fCounts && fCounts->count(atF), c.counted);
    }
}

}  // namespace PairResolution_test
