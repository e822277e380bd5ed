// The breakend and insertion scores on the default table.
#include <gtest/gtest.h>

#include <string>

#include "algo/sv/QualScore.h"

namespace QualScore_test {

constexpr int64_t kFar = 2147483647;  // no breakend there, or another contig

// The nine numbers of x go to the score in order, and each expected score is the plain sum of the
// separate terms, so the cap and mid-slope rows show term by term what every input contributes.
TEST(QualScore, BreakendScores) {
    struct Case {
        const char* what;
        bool fullWeight;
        double x[9];
        double score;
    };
    // Read together the rows fix the slopes: x[5] gives 10 at 0, 9 at 60 and 5 at 300, while x[6]
    // still gives 10 at 500 and 5 at 750. Offset 4 costs 6 points at full weight, 20 - 6 = 14, and
    // 0.6 otherwise, 19.4.
    const Case cases[] = {
        // Distances 0 give T6 and T7 in full.
        {"all zero", false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 20},
        {"mapq 23, written breakend at 300, other contig", false, {23, 0, 0, 0, 0, 300, kFar, 0, 0}, 10.5},
        {"offset 4, full weight", true, {0, 0, 0, 0, 0, 0, 0, 0, 4}, 14},
        {"offset 4, a tenth", false, {0, 0, 0, 0, 0, 0, 0, 0, 4}, 19.4},
        {"every term at its cap", true, {40, 40, 20, 2, 10, 0, 500, 10, 20}, 11 + 2 + 14 - 30 + 32 + 10 + 10 + 1 - 30},
        {"mid-slope terms", true, {23, 30, 15, 1, 5, 60, 750, 7.5, 10}, 5.5 + 1 + 7 - 15 + 16 + 9 + 5 + 0.5 - 15},
        {"negative sum", true, {0, 0, 0, 2, 0, kFar, kFar, 0, 20}, 0},
    };
    QualScore q;
    for (const Case& c : cases) {
        const double* x = c.x;
        double s = breakendScore(q, c.fullWeight, x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8]);
        EXPECT_NEAR(s, c.score, 1e-9) << c.what;
        EXPECT_GE(s, 0.0) << c.what;
    }
    // Exactly zero, not a rounded negative.
    EXPECT_EQ(breakendScore(q, true, 0, 0, 0, 2, 0, kFar, kFar, 0, 20), 0.0);
}

TEST(QualScore, InsertionScores) {
    struct Case {
        const char* what;
        uint64_t u[2], n[2];
        int64_t d[2];
        double x1, x2, x3, x8, x9;
        double score;
    };
    // Read counts are divided by ten in integers and the weaker side earns 3.2 per step: 25
    // against 40 gives two steps, 6.4, and 19 gives one, 3.2. Of the two distances the farther one
    // decides, so 0 with 300 gives 5.
    const Case cases[] = {
        // At their lo values x1, x2, x3 and x8 add nothing.
        {"weaker read count counts", {0, 0}, {25, 40}, {kFar, kFar}, 6, 20, 20, 5, 0, 6.4},
        {"one weak side", {0, 0}, {0, 0}, {100, kFar}, 6, 20, 20, 5, 0, 0},
        {"near breakends on both sides", {0, 0}, {0, 0}, {0, 300}, 6, 20, 20, 5, 0, 5},
        {"integer division of the counts", {0, 0}, {19, 19}, {kFar, kFar}, 6, 20, 20, 5, 0, 3.2},
        {"clip length and support", {0, 0}, {0, 0}, {kFar, kFar}, 6, 20, 35, 10, 0, 5 + 1},
        {"normal evidence and distance",
         {1, 0},
         {100, 100},
         {kFar, kFar},
         40,
         40,
         50,
         10,
         10,
         11 + 2 + 10 - 15 + 32 + 1 - 1.5},
        {"negative sum", {2, 2}, {0, 0}, {kFar, kFar}, 40, 40, 50, 10, 20, 0},
    };
    QualScore q;
    for (const Case& c : cases) {
        double s = insertionScore(q, c.u, c.n, c.d, c.x1, c.x2, c.x3, c.x8, c.x9);
        EXPECT_NEAR(s, c.score, 1e-9) << c.what;
        // A tolerance alone would let a tiny remainder through, so zero scores are compared
        // exactly too. The last row sums to 11 + 2 + 10 - 30 + 1 - 3 = -9 before it is raised to
        // 0.
        if (c.score == 0) {
            EXPECT_EQ(s, 0.0) << c.what;
        }
    }
}

}  // namespace QualScore_test
