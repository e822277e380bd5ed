// The index of the clip points that the read-pair stage reaches, and the
// seeds it gives them.
#include "algo/sv/PointPositionIndex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "algo/sv/PackedSeq.h"
#include "support/TestSupport.h"

namespace PointPositionIndex_test {

TEST(PointPositionIndex, SeedLength) {
    struct Case {
        unsigned seedHalf, minMatchLen, length;
    };
    const Case cases[] = {{10, 30, 20}, {10, 18, 16}, {10, 20, 20}, {20, 50, 32}, {1, 3, 0}, {10, 13, 12}};
    for (const Case& c : cases)
        EXPECT_EQ(readPairSeedLength(c.seedHalf, c.minMatchLen), c.length) << c.seedHalf << " " << c.minMatchLen;
}

namespace {

// The packed value of the first k bases of `text`.
uint64_t kmerOf(const std::string& text, unsigned k) {
    SeqPool pool;
    PointMtStruct p;
    packPoint(p, text, "", pool);
    return packedKmer(p.bases, 0, k);
}

std::string reverseComplement(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return out;
}

}  // namespace

// Points too weakly supported or too short, and contigs without an id, are
// left out; points of one column ending their window at one place share an
// entry; columns and contigs keep their own maps; the global order follows
// the table.
TEST(PointPositionIndex, IndexesReachablePoints) {
    struct Row {
        const char* contig;
        char side;
        uint32_t pos, support;
        size_t clipLen, length;
        int index;  // in the global order, -1: left out
    };
    const Row rows[] = {
        {"chr1", 'L', 100, 2, 30, 60, 0}, {"chr1", 'R', 150, 1, 30, 60, -1}, {"chr1", 'R', 150, 2, 5, 15, -1},
        {"chr1", 'R', 200, 5, 30, 60, 1}, {"chr1", 'R', 200, 2, 8, 40, 2},   {"chr1", 'L', 700, 2, 30, 60, 3},
        {"chr2", 'R', 50, 9, 4, 20, 4},   {"chrU", 'L', 100, 9, 30, 60, -1},
    };
    SeqPool pool;
    PointTable table;
    std::vector<std::string> packed;  // each point's bases in its own orientation
    std::vector<size_t> place;        // in its contig's list
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        const std::string clip = olvex::test::randomBases(r.clipLen, uint32_t(2 * i + 1));
        const std::string anchor = olvex::test::randomBases(r.length - r.clipLen, uint32_t(2 * i + 2));
        PointMtStruct p;
        p.side = r.side;
        p.pos = r.pos;
        p.support = r.support;
        packPoint(p, clip, anchor, pool);
        packed.push_back(r.side == 'L' ? clip + anchor : reverseComplement(clip) + reverseComplement(anchor));
        place.push_back(table[r.contig].size());
        table[r.contig].push_back(p);
    }
    const std::map<std::string, uint32_t> ids{{"chr1", 0}, {"chr2", 1}, {"chr3", 2}};
    std::vector<PointMtStruct*> points;
    PointPositionIndex index;
    indexPointPositions(table, ids, 2, 20, points, index);

    ASSERT_EQ(points.size(), 5u);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        if (r.index < 0) continue;
        SCOPED_TRACE(i);
        const PointMtStruct& p = table.at(r.contig)[place[i]];
        EXPECT_EQ(points[size_t(r.index)], &p);
        // The seed starts half a seed before the breakpoint, or at the
        // start when the clip is shorter than that.
        const std::string& t = packed[i];
        const size_t offset = r.clipLen > 10 ? r.clipLen - 10 : 0;
        EXPECT_EQ(p.kmers[0], kmerOf(t.substr(offset), 20));
        EXPECT_EQ(p.kmers[1], kmerOf(t.substr(t.size() - 20), 20));
        EXPECT_EQ(p.kmers[2], kmerOf(t, 20));
    }
    const PointPositionIndex want = {
        std::vector<PointPositions>{{{599, {0, 1}}, {1199, {3, 1}}}, {}, {}},
        std::vector<PointPositions>{{{219, {1, 2}}}, {{69, {4, 1}}}, {}},
    };
    EXPECT_EQ(index, want);

    // A point before its predecessor's window end.
    PointTable unordered;
    unordered["chr1"] = {table.at("chr1")[5], table.at("chr1")[0]};
    std::vector<PointMtStruct*> more;
    PointPositionIndex other;
    EXPECT_THROW(indexPointPositions(unordered, ids, 2, 20, more, other), std::logic_error);
}

// Two 'L' points at one position share one entry ending 499 bases on; an
// 'R' point there goes to the other column, its window ending 19 on.
TEST(PointPositionIndex, SharedWindowEnd) {
    SeqPool pool;
    PointTable table;
    for (char side : {'L', 'L', 'R'}) {
        PointMtStruct p;
        p.side = side;
        p.pos = 1000;
        p.support = 2;
        packPoint(p, olvex::test::randomBases(20, 5), olvex::test::randomBases(20, 6), pool);
        table["chr1"].push_back(p);
    }
    std::vector<PointMtStruct*> points;
    PointPositionIndex index;
    indexPointPositions(table, {{"chr1", 0}}, 2, 12, points, index);
    const PointPositionIndex want = {std::vector<PointPositions>{{{1499, {0, 2}}}},
                                     std::vector<PointPositions>{{{1019, {2, 1}}}}};
    EXPECT_EQ(index, want);
    EXPECT_EQ(points.size(), 3u);
}

}  // namespace PointPositionIndex_test
