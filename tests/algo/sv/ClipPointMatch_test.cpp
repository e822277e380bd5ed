// The second-stage matching task on clip points cut from the two sides of
// known junctions: what a task adds to the pairs and to the done count, the
// progress line, and the per-thread buffer across passes.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "algo/sv/ClipPointMatch.h"
#include "base/ProfileTimer.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace ClipPointMatch_test {

using namespace olvex::test;

namespace {

// Junctions join left[0, 2000) to right[300, ...).
const std::string& left() {
    static const std::string s = randomBases(4000, 31);
    return s;
}
const std::string& right() {
    static const std::string s = randomBases(4000, 32);
    return s;
}

PointMtStruct& addPoint(PointTable& points, SeqPool& pool, const std::string& contig, char side, uint32_t pos,
                        const std::string& clip, const std::string& anchor, uint32_t support = 9) {
    PointMtStruct& p = points[contig].emplace_back();
    p.side = side;
    p.pos = pos;
    p.support = support;
    packPoint(p, clip, anchor, pool);
    return p;
}
// The point before the junction: its anchor ends at it, its clip runs on
// into `right`.
PointMtStruct& addBefore(PointTable& points, SeqPool& pool, const std::string& contig, uint32_t pos,
                         unsigned anchorLen = 60, unsigned clipLen = 40) {
    return addPoint(points, pool, contig, 'R', pos, right().substr(300, clipLen),
                    left().substr(2000 - anchorLen, anchorLen));
}
// The point after it: its clip ends at it, its anchor starts there.
PointMtStruct& addAfter(PointTable& points, SeqPool& pool, const std::string& contig, uint32_t pos,
                        unsigned anchorLen = 60, unsigned clipLen = 40) {
    return addPoint(points, pool, contig, 'L', pos, left().substr(2000 - clipLen, clipLen),
                    right().substr(300, anchorLen));
}
PointMtStruct& addUnrelated(PointTable& points, SeqPool& pool, const std::string& contig, uint32_t pos, uint32_t seed) {
    const std::string bases = randomBases(100, seed);
    return addPoint(points, pool, contig, 'L', pos, bases.substr(0, 40), bases.substr(40));
}

std::map<std::string, uint32_t> idsOf(const PointTable& points) {
    std::map<std::string, uint32_t> ids;
    for (const auto& [contig, list] : points) ids.emplace(contig, uint32_t(ids.size()));
    return ids;
}

// Contig and index of the task point, then where its partner lies.
std::string describe(const BndPairsMap& pairs, const PointTable& points) {
    std::string out;
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex) {
            out += contig + "[" + std::to_string(index) + "]";
            for (const auto& b : list) {
                for (const auto& [c, v] : points)
                    for (size_t i = 0; i < v.size(); ++i)
                        if (&v[i] == b->pointB) out += "->" + c + "[" + std::to_string(i) + "]";
                out += " " + std::to_string(b->posA) + "/" + std::to_string(b->posB);
            }
            out += ";";
        }
    return out;
}

}  // namespace

// One task's effect: the point at chrA[0] (before a junction) against a
// non-matching point and two partners on chrB, and a copy of a partner on
// chrC. Only the first partner in (contig, index) order is kept; the pairs
// after it count as done. A task that stops before the scan adds nothing.
TEST(ClipPointMatch, OneTask) {
    struct Case {
        const char* what;
        std::string pairs;
        uint64_t done;
        uint32_t support = 9;
        int activeFlag = 1;
        const char* missingId = nullptr;
        int32_t minReadSupport = 5;
    };
    const Case cases[] = {
        {"first partner", "chrA[0]->chrB[1] 2000/5301;", 2 + 1 + 1},
        {"inactive", "", 0, 9, 0},
        {"inactive group", "", 0, 9, -1},
        {"support equals min_read_support", "", 0, 5},
        {"task contig without id", "", 0, 9, 1, "chrA"},
        {"partner contig without id", "chrA[0]->chrC[0] 2000/9301;", 1, 9, 1, "chrB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SeqPool pool;
        PointTable points;
        PointMtStruct& P = addBefore(points, pool, "chrA", 2001);
        P.support = c.support;
        addUnrelated(points, pool, "chrB", 4001, 41);
        addAfter(points, pool, "chrB", 5301);
        addAfter(points, pool, "chrB", 6301);
        addAfter(points, pool, "chrC", 9301);
        std::vector<PMUGroup> groups;
        if (c.activeFlag == 0) P.active = 0;
        if (c.activeFlag < 0) {
            groups.emplace_back().active = 0;
            P.group = 0;
        }
        const ClipPointTable table = seedClipPoints(points, 40, 4);
        ASSERT_EQ(table.totalPairs, c.support > 4 ? 10u : 6u);
        std::map<std::string, uint32_t> ids = idsOf(points);
        if (c.missingId) ids.erase(c.missingId);
        BndPairsMap pairs;
        uint64_t done = 0;
        if (c.support > 4) {
            MatchClipPoint(table.entries.begin(), 0, groups, c.minReadSupport, 40, table.k, table.entries, 150,
                           2147483647, 10, 60, pairs, ids, table.totalPairs, done, wallClockSeconds(), table.maxWords);
        }
        EXPECT_EQ(describe(pairs, points), c.pairs);
        EXPECT_EQ(done, c.done);
    }
}

// Within one contig the partner must lie more than MinSVSize away; the last
// point of the last contig compares nothing.
TEST(ClipPointMatch, DistanceAndLastPoint) {
    struct Case {
        uint32_t afterPos;
        std::string pairs;
    };
    for (const Case& c : {Case{2151, ""}, Case{2152, "chrA[0]->chrA[1] 2000/2152;"}}) {
        SCOPED_TRACE(c.afterPos);
        SeqPool pool;
        PointTable points;
        addBefore(points, pool, "chrA", 2001);
        addAfter(points, pool, "chrA", c.afterPos);
        const ClipPointTable table = seedClipPoints(points, 40, 4);
        const auto ids = idsOf(points);
        BndPairsMap pairs;
        uint64_t done = 0;
        for (size_t i = 0; i < 2; ++i)
            MatchClipPoint(table.entries.begin(), i, {}, 4, 40, table.k, table.entries, 150, 2147483647, 10, 60, pairs,
                           ids, table.totalPairs, done, wallClockSeconds(), table.maxWords);
        EXPECT_EQ(describe(pairs, points), c.pairs);
        EXPECT_EQ(done, 1u);
    }
}

// 100 points that match nothing: 4950 pairs, the progress line once for
// each 5 % passed, in its format, up to 100 %, inline and on 8 threads.
TEST(ClipPointMatch, ProgressLine) {
    SeqPool pool;
    PointTable points;
    for (uint32_t i = 0; i < 100; ++i) addUnrelated(points, pool, "chrA", 1000 + 1000 * i, 100 + i);
    const ClipPointTable table = seedClipPoints(points, 40, 3);
    ASSERT_EQ(table.totalPairs, 4950u);
    const std::regex line(
        "Somrearr 2nd stage: progress ([0-9]+)%, elapsed [0-9]+\\.[0-9]s, est remaining [0-9]+\\.[0-9]s, cur mem "
        "[0-9]+MB, peak mem [0-9]+MB");
    for (int threads : {0, 8}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<WorkerPool> workers = threads ? std::make_unique<WorkerPool>(threads - 1) : nullptr;
        BndPairsMap pairs;
        testing::internal::CaptureStderr();
        matchClipPoints(workers ? &workers->coop : nullptr, table, {}, 3, 40, 150, idsOf(points), pairs);
        const std::vector<std::string> lines = splitLines(testing::internal::GetCapturedStderr());
        EXPECT_TRUE(pairs.empty());
        // No task accounts for more than 99 pairs (2 %): every step of 5 %
        // is passed by one addition of its own.
        ASSERT_EQ(lines.size(), 20u);
        int last = 0;
        for (const std::string& l : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            const int pct = std::stoi(m[1]);
            EXPECT_GE(pct / 5, last / 5 + 1) << l;
            last = pct;
        }
        EXPECT_EQ(last, 100);
    }
}

// A table without seeded points (all supports at the minimum) runs no
// task and finds nothing, with or without a pool; the stage is still timed
// once as "BRNTrav".
TEST(ClipPointMatch, NoSeededPointNoTask) {
    SeqPool pool;
    PointTable points;
    addBefore(points, pool, "chrA", 2001).support = 4;
    addAfter(points, pool, "chrB", 5301).support = 4;
    const ClipPointTable table = seedClipPoints(points, 40, 4);
    EXPECT_EQ(table.totalPairs, 0u);
    EXPECT_EQ(points["chrA"][0].seedOffset, 30);
    WorkerPool workers(2);
    const ProfileCounters* timer = ProfileTimer::lookup("BRNTrav");
    for (thread_coop* coop : {static_cast<thread_coop*>(nullptr), &workers.coop}) {
        BndPairsMap pairs;
        const uint64_t calls = timer->calls;
        EXPECT_EQ(matchClipPoints(coop, table, {}, 4, 40, 150, idsOf(points), pairs), 0u);
        EXPECT_TRUE(pairs.empty());
        EXPECT_EQ(timer->calls, calls + 1);
    }
}

// A second pass with sequences longer than the first's grows the thread's
// buffer before it reverse-complements into it.
TEST(ClipPointMatch, LongerSequencesGrowTheBuffer) {
    struct Case {
        unsigned anchorLen, clipLen;
    };
    uint64_t lastWords = 0;
    for (const Case& c : {Case{60, 40}, Case{1800, 900}, Case{1950, 1900}}) {
        SCOPED_TRACE(c.anchorLen);
        SeqPool pool;
        PointTable points;
        addBefore(points, pool, "chrA", 2001, c.anchorLen, c.clipLen);
        addAfter(points, pool, "chrB", 5301, c.anchorLen, c.clipLen);
        const ClipPointTable table = seedClipPoints(points, 40, 4);
        EXPECT_GT(table.maxWords, lastWords);
        lastWords = table.maxWords;
        BndPairsMap pairs;
        matchClipPoints(nullptr, table, {}, 4, 40, 150, idsOf(points), pairs);
        EXPECT_EQ(describe(pairs, points), "chrA[0]->chrB[0] 2000/5301;");
        EXPECT_GE(clipMatchScratchWords(), table.maxWords);
    }
}

}  // namespace ClipPointMatch_test
