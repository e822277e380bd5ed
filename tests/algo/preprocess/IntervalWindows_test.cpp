// The windows the duplicate-marking passes step: for any shard layout every
// position of the work interval is handled once, by the window, with the
// reach, that one shard over the whole interval gives it, and every window
// is handed out only once the Walker has cached what it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/preprocess/IntervalWindows.h"
#include "readdata/IntervalList.h"

namespace IntervalWindows_test {

namespace {

struct Handling {
    uint32_t from = 0, to = 0, readTo = 0;  // the window and the end of its read list
    int times = 0;
};

// The handling of each position of `work` over shards of `shardSize` bases,
// stepped in windows as the Walker steps them; failures through gtest.
std::vector<Handling> walk(const Interval& work, uint32_t shardSize, uint32_t window, uint32_t ahead) {
    std::vector<Handling> at(work.end - work.start);
    AlgoContext ctx;
    ctx.window = window;
    for (uint32_t s = work.start; s < work.end; s += shardSize) {
        const uint32_t e = std::min(work.end, s + shardSize);
        ctx.shard = Shard{work.contig, s, e, 0, 0, &work};
        IntervalWindows windows;
        windows.start(ctx, ahead);
        const uint32_t cached = windows.readEnd() - e;  // the Walker's look-ahead
        for (uint32_t from = s; from < e; from += window) {
            const uint32_t to = std::min(e, from + window);
            HandledWindow w;
            while (windows.next(to, w)) {
                const uint32_t readTo = w.last ? w.to + ahead : w.to;
                EXPECT_LE(std::min(readTo, work.end), std::min(to + cached, work.end)) << s << " " << w.from;
                for (uint32_t p = w.handleFrom; p < w.handleTo; ++p) {
                    Handling& h = at[p - work.start];
                    h = {w.from, w.to, readTo, h.times + 1};
                }
            }
        }
        EXPECT_GE(windows.pendingFrom(), e) << "windows left in shard " << s;
    }
    return at;
}

TEST(IntervalWindows, EveryLayoutHandlesAPositionAsOneShardDoes) {
    const Interval whole{"c", 0, 10000}, inner{"c", 2500, 9130};
    struct Case {
        Interval work;
        uint32_t window, ahead;
    } cases[] = {
        {whole, 1000, 600}, {whole, 100, 600}, {whole, 61, 250}, {whole, 1000, 1500},
        {inner, 1000, 600}, {inner, 300, 250}, {inner, 61, 600}, {inner, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.work.start) + " window " + std::to_string(c.window) + " ahead " +
                     std::to_string(c.ahead));
        // One shard: the window [from, to) handles [from - ahead, to - ahead)
        // from the interval's start, the last one up to its end.
        const std::vector<Handling> one = walk(c.work, 1u << 30, c.window, c.ahead);
        for (uint32_t p = c.work.start; p < c.work.end; ++p) {
            const Handling& h = one[p - c.work.start];
            ASSERT_EQ(h.times, 1) << p;
            const bool last = h.to == c.work.end;
            EXPECT_TRUE(h.from == c.work.start || p + c.ahead >= h.from) << p;
            EXPECT_TRUE(last || p + c.ahead < h.to) << p;
            EXPECT_EQ((h.from - c.work.start) % c.window, 0u) << p;
        }
        for (uint32_t shardSize : {3000u, 2500u, 1700u, 450u, 61u}) {
            SCOPED_TRACE(shardSize);
            const std::vector<Handling> got = walk(c.work, shardSize, c.window, c.ahead);
            for (uint32_t p = c.work.start; p < c.work.end; ++p) {
                const Handling &g = got[p - c.work.start], &h = one[p - c.work.start];
                ASSERT_EQ(g.times, 1) << p;
                ASSERT_EQ(g.from, h.from) << p;
                ASSERT_EQ(g.to, h.to) << p;
                ASSERT_EQ(g.readTo, h.readTo) << p;
            }
        }
    }
}

}  // namespace

}  // namespace IntervalWindows_test
