// Breakend and insertion resolution with and without read-pair counting:
// the windows filed for the read-pair stage, the lines written with their
// QUAL and FILTER, the written-breakend counts; and the insertion pairing
// of neighbouring points.
#include <gtest/gtest.h>

#include <string>

#include "algo/sv/ClipOnlyOutput.h"
#include "algo/sv/SvDetectors.h"
#include "algo/sv/SvKit.h"
#include "support/TestSupport.h"

namespace SvDetectors_test {

using namespace olvex::test;

// One text from which the tests cut their reads. Slices starting at 0, 50 and 100 do not overlap
// at the lengths used here, so the two points of a pair given different starts carry different
// stretches.
const std::string G = randomBases(400, 29);

// A point with a 25-base clip and mean mapping quality 0, support 3.
PointMtStruct point(SeqPool& pool, char side, uint32_t pos, uint16_t anchor = 15, size_t at = 0) {
    // The side decides which end of the slice is the clip. With at 0 and anchor 15, 'L' clips
    // bases 0 to 24 and anchors on 25 to 39, while 'R' anchors on 0 to 14 and clips 15 to 39.
    PointMtStruct p = clipPoint(pool, side, pos, G.substr(at, 25u + anchor), 25);
    p.support = 3;
    p.depth = 9;
    return p;
}

// A contig id is an index into this list: contigA 0 and contigB 1 below come out as chr1 and chr2.
const std::vector<std::string> kContigs = {"chr1", "chr2"};

// Flattens the cells into "row/column contig:start {UpBound1, LoBound2, UpBound2}" lines, so one
// string comparison catches a missing, surplus or misfiled window. No ranges give an empty string.
std::string entries(const ReadPairRanges& ranges) {
    std::string out;
    for (unsigned row = 0; row < 3; ++row)
        for (unsigned column = 0; column < 2; ++column)
            for (const auto& [contig, byStart] : ranges.cell(row, column))
                for (const auto& [start, list] : byStart)
                    for (const RPRangeStruct& r : list)
                        out += std::to_string(row) + "/" + std::to_string(column) + " " + std::to_string(contig) + ":" +
                               std::to_string(start) + " {" + std::to_string(r.UpBound1) + ", " +
                               std::to_string(r.LoBound2) + ", " + std::to_string(r.UpBound2) + "}\n";
    return out;
}

// A side and contig for which positions() returns null add no line, so a run that counted nothing
// compares equal to an empty string.
std::string counts(const WrittenBreakends& written) {
    std::string out;
    for (char side : {'L', 'R'})
        for (const char* contig : {"chr1", "chr2"})
            if (const auto* positions = written.positions(side, contig))
                for (const auto& [pos, n] : *positions)
                    out += std::string(1, side) + " " + contig + ":" + std::to_string(pos) + " " + std::to_string(n) +
                           "\n";
    return out;
}

TEST(SvDetectors, Breakends) {
    struct Case {
        const char* what;
        // True files windows and writes no line; false writes the pair at once and files no
        // window. Each case therefore expects one of the two outputs to be empty.
        bool countReadPairs;
        char sideA, sideB;
        // An 'L' window runs from 21 below its position to 499 above (5000 gives 4979 to 5499), an
        // 'R' window from 601 below to 19 above (5000 gives 4399 to 5019). 'R' at 20 would start
        // below zero and is held at 0; 'R' at 601 reaches 0 exactly.
        uint32_t posA, posB;
        uint16_t anchor;
        // Offset 16 gives 32 - 2.4 = 29.6, which rounds to 30 and passes. Offset 18 with anchor 21
        // gives 32 - 2.7 + 0.1 = 29.4, which rounds to 29 and fails.
        int32_t offset;
        bool bActive;
        std::string ranges, lines, counts;
    };
    // Without read pairs the read-count term is full (32); the offset takes
    // 0.15 a base and an anchor of 21 adds 0.1.
    const Case cases[] = {
        {"windows of 'L' at 5000 and 'R' at 20", true, 'L', 'R', 5000, 20, 15, 0, true, "0/0 0:4979 {5499, 0, 39}\n",
         "", ""},
        {"windows of 'R' at 5000 and 'R' at 601", true, 'R', 'R', 5000, 601, 15, 0, true, "1/1 0:4399 {5019, 0, 620}\n",
         "", ""},
        {"a retired point files nothing", true, 'L', 'R', 5000, 20, 15, 0, false, "", "", ""},
        {"score 29.6: QUAL 30, PASS, counted", false, 'L', 'R', 5000, 20, 20, 16, true, "",
         "chr1:5000 30 PASS\nchr2:20 30 PASS\n", "L chr1:5000 1\nR chr2:20 1\n"},
        {"score 29.4: QUAL 29, q30, not counted", false, 'L', 'R', 5000, 20, 21, 18, true, "",
         "chr1:5000 29 q30\nchr2:20 29 q30\n", ""},
        {"a retired point writes nothing", false, 'L', 'R', 5000, 20, 20, 16, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        PointMtStruct A = point(pool, c.sideA, c.posA, c.anchor), B = point(pool, c.sideB, c.posB, c.anchor, 100);
        // Only B is retired; one inactive point is enough to drop the pair.
        B.active = c.bActive;
        BndPairsMap pairs;
        auto m = std::make_unique<BNDIndex>();
        m->pointA = &A;
        m->pointB = &B;
        m->contigA = 0;
        m->contigB = 1;
        m->posA = c.posA;
        m->posB = c.posB;
        m->offset = c.offset;
        // Taken before the move, which leaves m empty. The map then owns the same heap object, so
        // the address can still be compared below.
        const BNDIndex* pair = m.get();
        pairs["chr1"][0].push_back(std::move(m));
        ReadPairRanges ranges;
        // Row 2 is outside the cells breakends use, so this entry would show up in entries() if it
        // survived, even in the cases that file nothing.
        ranges.add(2, 0, 1, 10, {20, 0, 0, nullptr});  // replaced by the step's own ranges
        WrittenBreakends written;
        std::vector<PMUGroup> groups;
        const QualScore scores;
        const BreakendResolution how{c.countReadPairs, &scores, nullptr, &kContigs};
        const std::string out = streamText([&](FILE* f) {
            SvRecordWriter writer(f);
            resolveBreakends(pairs, groups, ranges, written, writer, how);
        });
        EXPECT_EQ(entries(ranges), c.ranges) << c.what;
        EXPECT_EQ(recordQualities(out), c.lines) << c.what;
        EXPECT_EQ(counts(written), c.counts) << c.what;
        if (!c.ranges.empty()) {
            // The widest window filed: 5499 - 4979 = 520 for 'L', 5019 - 4399 = 620 for 'R'.
            EXPECT_EQ(ranges.span(), c.sideA == 'L' ? 520u : 620u) << c.what;
            // The range must refer to the very candidate held in the map, not to a copy of it.
            EXPECT_EQ(ranges.cell(c.sideA == 'L' ? 0 : 1, c.sideA == 'L' ? 0 : 1).at(0).begin()->second[0].bnd, pair)
                << c.what;
        }
        // Writing retires A, also when the line fails q30 and is not counted. Filing windows, or
        // skipping the pair, leaves it active.
        EXPECT_EQ(A.active == 0, !c.lines.empty()) << c.what;
    }
}

// Pairing needs neighbouring points of opposite sides, close together, on a contig with an id, and
// both with support above the minimum. Each group of points below breaks one of these rules,
// except the first.
TEST(SvDetectors, InsertionPairing) {
    SeqPool pool;
    PointTable points;
    // chr1: R 5000 / L 5003 pair; R 9000 / L 9011 are 11 apart; L 12000 /
    // L 12002 share a side. chrU has no contig id.
    points["chr1"] = {point(pool, 'R', 5000), point(pool, 'L', 5003, 15, 50), point(pool, 'R', 9000),
                      point(pool, 'L', 9011), point(pool, 'L', 12000),        point(pool, 'L', 12002)};
    points["chrU"] = {point(pool, 'R', 5000), point(pool, 'L', 5003)};
    // Lifts every point above the minimum of 3, so that position, side and contig alone decide the
    // first run.
    for (auto& [contig, list] : points)
        for (PointMtStruct& p : list) p.support = 6;
    const ContigIds ids = contigIds({"chr1", "chr2"}, points);
    InsertionTable table;
    pairInsertions(points, {}, ids, 3, table);
    ASSERT_EQ(table.size(), 1u);
    ASSERT_EQ(table["chr1"].size(), 1u);
    const std::vector<BNDIndex>& list = table["chr1"].at(0);
    ASSERT_EQ(list.size(), 1u);
    // pointA is the 'L' point although it comes second in the list, while posA is the position of
    // the 'R' point: 5000, not 5003.
    EXPECT_EQ(list[0].pointA, &points["chr1"][1]);
    EXPECT_EQ(list[0].posA, 5000u);

    // Support 3 is not above the minimum.
    points["chr1"][0].support = 3;
    // A fresh table, since the first one already holds a pair. One weak point suffices to prevent
    // pairing, though its partner still has support 6, and no empty contig entry may be left
    // behind.
    InsertionTable none;
    pairInsertions(points, {}, ids, 3, none);
    EXPECT_TRUE(none.empty());
}

TEST(SvDetectors, Insertions) {
    struct Case {
        const char* what;
        bool countReadPairs;
        // The score is 32 + 1.67 + 0.2 - 0.45 = 33.42, hence QUAL 33. The single record counts
        // once for each side, both at 700, although the 'L' point lies at 703.
        std::string ranges, lines, counts;
    };
    // Written at once: the full read-pair term (32), clips of 25 (5 / 3),
    // support 6 (0.2) and the points 3 apart (-0.45).
    const Case cases[] = {
        {"windows at 700", true, "2/0 0:679 {1199, 100, 720}\n2/1 0:100 {720, 679, 1199}\n", "", ""},
        {"written at once", false, "", "chr1:700 33 PASS\n", "L chr1:700 1\nR chr1:700 1\n"},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        // Same layout as the pairing test yields: A is the 'L' point, B the 'R' point, and posA
        // below takes B's position.
        PointMtStruct B = point(pool, 'R', 700), A = point(pool, 'L', 703, 15, 50);
        A.support = B.support = 6;
        InsertionTable table;
        BNDIndex candidate;
        candidate.pointA = &A;
        candidate.pointB = &B;
        candidate.posA = 700;
        table["chr1"][0].push_back(candidate);
        ReadPairRanges ranges;
        WrittenBreakends written;
        std::vector<PMUGroup> groups;
        const QualScore scores;
        const BreakendResolution how{c.countReadPairs, &scores, nullptr, &kContigs};
        const std::string out = streamText([&](FILE* f) {
            SvRecordWriter writer(f);
            resolveInsertions(table, groups, ranges, written, writer, how);
        });
        EXPECT_EQ(entries(ranges), c.ranges) << c.what;
        EXPECT_EQ(recordQualities(out), c.lines) << c.what;
        EXPECT_EQ(counts(written), c.counts) << c.what;
        if (c.countReadPairs) {
            // The second window, 100 to 720, is the wider one; the first spans 1199 - 679 = 520.
            EXPECT_GE(ranges.span(), 620u);
        }
        // Both points are retired once the insertion is written, and both stay active while it
        // waits for read pairs.
        EXPECT_EQ(A.active == 0, !c.countReadPairs) << c.what;
        EXPECT_EQ(B.active == 0, !c.countReadPairs) << c.what;
        // Without a reference REF is A's base at its breakpoint, ALT its
        // first clip base.
        if (!c.countReadPairs) {
            // A's slice starts at 50 with a 25-base clip, so G[50] is its first clip base and
            // G[75] its first anchor base. The 14 characters end right after the first ALT base.
            EXPECT_EQ(out.substr(0, 14), "chr1\t700\t.\t" + G.substr(75, 1) + "\t" + G.substr(50, 1));
        }
    }
}

}  // namespace SvDetectors_test
