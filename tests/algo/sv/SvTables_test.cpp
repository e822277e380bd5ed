// The read-pair window table: rows, columns and the span handed to the
// clustering as its look-back.
#include <gtest/gtest.h>

#include "algo/sv/SvTables.h"

namespace SvTables_test {

TEST(SvTables, ReadPairRanges) {
    struct Row {
        char a, b;
        unsigned row;
    };
    for (Row r : {Row{'L', 'R', 0}, Row{'R', 'L', 0}, Row{'L', 'L', 1}, Row{'R', 'R', 1}})
        EXPECT_EQ(ReadPairRanges::breakendRow(r.a, r.b), r.row) << r.a << r.b;
    EXPECT_EQ(ReadPairRanges::column('L'), 0u);
    EXPECT_EQ(ReadPairRanges::column('R'), 1u);

    ReadPairRanges ranges;
    EXPECT_EQ(ranges.span(), 0u);
    BNDIndex bnd;
    // A breakend row counts only the own window; the insertion row the
    // partner's too.
    ranges.add(0, 1, 3, 1000, {1400, 0, 5000, &bnd});
    EXPECT_EQ(ranges.span(), 400u);
    ranges.add(2, 0, 3, 2000, {2100, 10, 710, &bnd});
    EXPECT_EQ(ranges.span(), 700u);
    ranges.add(0, 1, 3, 1000, {1300, 0, 0, &bnd});
    EXPECT_EQ(ranges.cell(0, 1).at(3).at(1000).size(), 2u);
    EXPECT_TRUE(ranges.cell(0, 0).empty());
    ranges.clear();
    EXPECT_EQ(ranges.span(), 0u);
    EXPECT_TRUE(ranges.cell(0, 1).empty());
    EXPECT_DEATH(ranges.add(1, 0, 0, 500, {400, 0, 0, &bnd}), "UpBound>=LoBound");

    WrittenBreakends written;
    written.add('L', "chr1", 100);
    written.add('L', "chr1", 100);
    written.add('R', "chr1", 100);
    ASSERT_NE(written.positions('L', "chr1"), nullptr);
    EXPECT_EQ(written.positions('L', "chr1")->at(100), 2u);
    EXPECT_EQ(written.positions('X', "chr1")->at(100), 1u);
    EXPECT_EQ(written.positions('L', "chr2"), nullptr);
}

}  // namespace SvTables_test
