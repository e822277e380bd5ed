/*
 * Checks the sliding depth window against a deliberately slow model, then against cases worked by
 * hand, and finally checks the activity track. The random test applies the same reset, assign and
 * trim calls to both sides and compares start, size and query answers after each step. Reset has
 * to come first, because it fixes the position that index 0 stands for. Later assigns and trims
 * move the two ends of the stored range.
 */
#include "algo/vcalgo/DepthWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/vcalgo/ActivityTrack.h"

namespace DepthWindow_test {

namespace {

// Depth by position in a plain array from `start`, and the minimum taken by
// summing every candidate window afresh.
struct DepthModel {
    std::vector<int> depth;  // depth[i] is position start + i
    int64_t start = 0;
    int window = 0;

    // An even window leans left: with window 4, centre c covers c - 2 to c + 1. Zero and negative
    // windows count as 0.
    int64_t half() const { return window > 0 ? window / 2 : 0; }
    void reset(int64_t pos, int w) {
        window = w;
        // Room for the left half of a window centred at pos, cut off at position 0.
        start = std::max<int64_t>(pos - half(), 0);
        depth.clear();
    }
    int64_t end() const { return start + int64_t(depth.size()); }
    void assign(int64_t from, int64_t to, const int* d) {
        // Everything from `to` on goes; new positions up to `to` start at 0.
        depth.resize(size_t(std::max<int64_t>(to - start, 0)), 0);
        // The caller must keep from at or after start, otherwise at() throws.
        for (int64_t p = from; p < to; ++p) depth.at(size_t(p - start)) = d[p - from];
    }
    void trim(int64_t pos) {
        int64_t first = pos - half();
        if (first <= start) return;
        // The erase is bounded by what is stored, while start still moves the full way, possibly
        // past the old end.
        depth.erase(depth.begin(), depth.begin() + std::min<int64_t>(first - start, int64_t(depth.size())));
        start = first;
    }
    // Both from and to are centres, ends included. A centre counts only if its whole window is
    // stored.
    uint32_t minWindowMean(int64_t from, int64_t to) const {
        if (window < 1) return 0;
        int64_t best = -1;
        int centres = 0;
        for (int64_t c = from; c <= to; ++c) {
            int64_t lo = c - half(), hi = lo + window;  // [lo, hi)
            if (lo < start || hi > end()) continue;
            int64_t sum = 0;
            for (int64_t p = lo; p < hi; ++p) sum += depth[size_t(p - start)];
            if (best < 0 || sum < best) best = sum;
            ++centres;
        }
        // A single centre gives no answer.
        if (centres < 2) return 0;
        // Rounds up in integers: a sum of 21 over window 4 gives (21 + 3) / 4 = 6.
        return uint32_t((best + window - 1) / window);
    }
};

TEST(DepthWindow, MinWindowMeanMatchesBruteForce) {
    std::mt19937_64 rng(47);
    int nonZero = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int window = 1 + int(rng() % 40);
        // Half a window can reach 20, so small values here also exercise the cut at 0.
        const uint32_t first = uint32_t(rng() % 60);
        DepthWindow dw;
        DepthModel model;
        dw.reset(first, window);
        model.reset(first, window);
        ASSERT_EQ(int64_t(dw.start), model.start);
        uint32_t pos = dw.start + uint32_t(rng() % 5);
        for (int step = 0; step < 40; ++step) {
            if (rng() % 3 != 0) {
                // A window of depths, sometimes overlapping the last one, or
                // ending before the track's end.
                uint32_t back = uint32_t(rng() % 8);
                // The comparison keeps the unsigned subtraction from wrapping. The max matters
                // after a trim has moved start beyond pos.
                uint32_t from = std::max(dw.start, pos > back ? pos - back : 0);
                // The length may be 0, and such an assign still drops whatever lies from that
                // position on.
                uint32_t to = from + uint32_t(rng() % 120);
                std::vector<int> d(to - from);
                const bool zeros = rng() % 6 == 0;
                for (int& x : d) x = zeros ? 0 : int(rng() % 60);
                dw.assign(from, to, d.data());
                model.assign(from, to, d.data());
                pos = to;
            } else {
                // Can lie beyond the stored end, so trims that empty the track occur as well.
                uint32_t at = uint32_t(rng() % (pos + 40));
                dw.trim(at);
                model.trim(at);
            }
            ASSERT_EQ(int64_t(dw.start), model.start);
            ASSERT_EQ(int64_t(dw.values.size()), model.end() - model.start);
            for (int q = 0; q < 6; ++q) {
                // Queries may begin before start or run past the end, and from may equal to.
                uint32_t from = uint32_t(rng() % (pos + 60));
                uint32_t to = from + uint32_t(rng() % 200);
                uint32_t got = dw.minWindowMean(from, to);
                ASSERT_EQ(got, model.minWindowMean(from, to)) << from << ".." << to;
                nonZero += got != 0;
            }
        }
    }
    // Guards against both sides agreeing merely because nearly all of the 72000 answers are 0.
    EXPECT_GT(nonZero, 1000);
}

TEST(DepthWindow, Cases) {
    struct Case {
        const char* name;
        int window;
        std::vector<int> depths;  // stored from position 100 - window / 2
        uint32_t from, to;
        uint32_t expected;
    };
    // In the rounding case the values cover 98 to 103, so of centres 98 to 104 only 100, 101 and
    // 102 have a full window. In the first case only centre 100 fits, which is why four nines
    // still give 0.
    const std::vector<Case> cases = {
        {"no more values than the window", 4, {9, 9, 9, 9}, 100, 200, 0},
        {"mean rounded up", 4, {5, 5, 5, 6, 5, 5}, 98, 104, 6},  // sums 21, 21, 21: 21/4 up
        {"all zero inside one window", 3, {7, 0, 0, 0, 7, 7, 7}, 99, 104, 0},
        {"centres outside the stored range", 4, {3, 3, 3, 3, 3, 3, 3, 3}, 300, 400, 0},
        {"a single centre gives 0", 4, {3, 3, 3, 3, 3, 3, 3, 3}, 104, 104, 0},
        {"window 0 does not divide", 0, {3, 3, 3, 3, 3, 3, 3, 3}, 100, 105, 0},
        {"negative window does not divide", -4, {3, 3, 3, 3, 3, 3, 3, 3}, 100, 105, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthWindow dw;
        dw.reset(100, c.window);
        dw.assign(dw.start, dw.start + uint32_t(c.depths.size()), c.depths.data());
        EXPECT_EQ(dw.minWindowMean(c.from, c.to), c.expected);
    }
}

TEST(DepthWindow, ResetAndTrimNearZero) {
    DepthWindow dw;
    dw.reset(3, 10);  // h = 5 > 3
    EXPECT_EQ(dw.start, 0u);
    std::vector<int> d(20, 1);
    dw.assign(0, 20, d.data());
    dw.trim(4);  // below h: unchanged
    EXPECT_EQ(dw.start, 0u);
    EXPECT_EQ(dw.values.size(), 20u);
    // The first position kept is 8 - 5 = 3, so three of the twenty values go.
    dw.trim(8);
    EXPECT_EQ(dw.start, 3u);
    EXPECT_EQ(dw.values.size(), 17u);
    dw.trim(100);  // past the end: everything goes
    EXPECT_EQ(dw.start, 95u);
    EXPECT_TRUE(dw.values.empty());
}

// Unlike the depth window, this track starts exactly at the reset position, with no half window
// before it. Copy takes a half-open range and resizes the output to it.
TEST(ActivityTrack, CopyReturnsNegatedValuesAndZerosOutside) {
    ActivityTrack t;
    t.reset(100);
    std::vector<double> p = {0.5, 0.0, -90.0, 0.25};
    t.assign(100, 104, p.data());
    std::vector<double> q = {0.75, 0.125};
    t.assign(103, 105, q.data());  // rewrites 103, appends 104
    // Old contents that copy must replace, not append to.
    std::vector<double> out = {1, 2, 3};
    t.copy(98, 107, out);
    EXPECT_EQ(out, (std::vector<double>{0, 0, -0.5, -0.0, 90.0, -0.75, -0.125, 0, 0}));
    t.copy(106, 110, out);
    EXPECT_EQ(out, (std::vector<double>(4, 0.0)));
    t.copy(103, 103, out);
    EXPECT_TRUE(out.empty());
    // A reversed range gives an empty result, like an empty one.
    t.copy(104, 101, out);
    EXPECT_TRUE(out.empty());

    // assign ending before the track's end drops the tail.
    t.assign(101, 102, p.data());
    // Position 100 keeps its 0.5 and 101 now holds the first value of p, also 0.5.
    EXPECT_EQ(t.values.size(), 2u);
    t.copy(100, 103, out);
    EXPECT_EQ(out, (std::vector<double>{-0.5, -0.5, 0}));

    t.trim(101);
    EXPECT_EQ(t.start, 101u);
    t.copy(100, 103, out);
    EXPECT_EQ(out, (std::vector<double>{0, -0.5, 0}));
    t.trim(50);  // before start: unchanged
    EXPECT_EQ(t.start, 101u);
    // Start follows the request even though nothing is stored there.
    t.trim(500);
    EXPECT_EQ(t.start, 500u);
    EXPECT_TRUE(t.values.empty());
}

}  // namespace

}  // namespace DepthWindow_test
