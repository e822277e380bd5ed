// The walk of a third-stage chunk and its progress line.
#include "algo/sv/ReadPairChunk.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "algo/sv/ClipPointMatch.h"
#include "base/ProfileTimer.h"
#include "support/TestSupport.h"

namespace ReadPairChunk_test {

TEST(ReadPairChunk, Walk) {
    struct Case {
        const char* what;
        ReadPairChunkWalk walk;
        uint32_t bound, firstWindow, lastWalked, progress;
    };
    const Case cases[] = {
        {"inside the interval", {1000, 2000, 5000, 300, 200, {500, 20}}, 2000, 700, 2199, 1000},
        {"past the interval end", {4000, 6000, 4500, 300, 200, {20, 500}}, 5001, 3700, 4499, 500},
        {"look-back before the contig start", {100, 2000, 5000, 300, 0, {500, 20}}, 2000, 0, 1999, 1900},
        {"wholly past the interval end", {5000, 6000, 4500, 0, 0, {0, 0}}, 4501, 5000, 4499, 0},
        {"reach up to the 32-bit end",
         {0, 4000000000u, 4000000000u, 0, 0, {4000000000u, 0}},
         4000000000u,
         0,
         3999999999u,
         4000000000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.walk.bound(), c.bound) << c.what;
        EXPECT_EQ(c.walk.firstWindow(), c.firstWindow) << c.what;
        EXPECT_TRUE(c.walk.walks(c.lastWalked)) << c.what;
        EXPECT_FALSE(c.walk.walks(c.lastWalked + 1)) << c.what;
        EXPECT_EQ(c.walk.progressBases(), c.progress) << c.what;
    }

    PointMtStruct left, right;
    left.side = 'L';
    right.side = 'R';
    left.pos = right.pos = 1000;
    EXPECT_FALSE(readPairPointPassed(left, 1499));
    EXPECT_TRUE(readPairPointPassed(left, 1500));
    EXPECT_FALSE(readPairPointPassed(right, 1019));
    EXPECT_TRUE(readPairPointPassed(right, 1020));
}

// Chunks of 40 bases over an interval of 990: the last chunk reaches past
// the interval's end and counts only up to it; one line per 5 % passed, the
// last at 100 %.
TEST(ReadPairChunk, ProgressLine) {
    const std::regex line(
        "Somrearr 3rd stage: progress ([0-9]+)%, elapsed [0-9]+\\.[0-9]s, est remaining [0-9]+\\.[0-9]s, cur mem "
        "[0-9]+MB, peak mem [0-9]+MB");
    uint64_t done = 0;
    testing::internal::CaptureStderr();
    for (uint32_t s = 0; s < 990; s += 40) {
        ReadPairChunkWalk walk;
        walk.chunkStart = s;
        walk.chunkEnd = s + 40;
        walk.intervalEnd = 990;
        advanceSvProgress("3rd stage", walk.progressBases(), 990, done, wallClockSeconds());
    }
    const std::vector<std::string> lines = olvex::test::splitLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(done, 990u);
    ASSERT_EQ(lines.size(), 20u);
    int last = 0;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(std::stoi(m[1]) / 5, last / 5 + 1) << l;
        last = std::stoi(m[1]);
    }
    EXPECT_EQ(last, 100);
}

}  // namespace ReadPairChunk_test
