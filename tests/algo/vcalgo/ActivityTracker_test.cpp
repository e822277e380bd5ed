/*
 * Checks how per-position probabilities become smoothed activity, and how that activity is cut
 * into half-open regions. A tracker is reset to a floor, fed consecutive windows with add, drained
 * with popRegion, and finally truncated so that the last regions can be drained too. Kernels are
 * compared with numpy, cutting rules with hand-computed tables, and random streams with a dense
 * model run in step with the tracker. The last tests cover the two helpers around the tracker: one
 * shares regions out among neighbouring shards, the other makes a step lag behind a traversal.
 */
#include "algo/vcalgo/ActivityTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/DenseActivityModel.h"
#include "support/TestSupport.h"

namespace ActivityTracker_test {

namespace {

using olvex::test::python3;
using olvex::test::requirePython;
using olvex::test::runOk;

// The kernel is stored one-sided: entry 0 is the centre and entry i stands for both offsets +i and
// -i, so the sum to 1 counts it twice. Half-width 50 gives 51 entries. The outermost, about
// 0.000311, is still above the minimum of 1e-5, so nothing is trimmed.
TEST(ActivityTrackerKernel, CallersKernelHasAllTapsAndSumsToOne) {
    ActivityTracker t(50, 17.0, 1e-5);
    ASSERT_EQ(t.kernel.size(), 51u);
    double sum = t.kernel[0];
    for (size_t i = 1; i < t.kernel.size(); ++i) sum += 2 * t.kernel[i];
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_NEAR(t.kernel[0], 0.02354, 5e-6);
    EXPECT_NEAR(t.kernel[50], 0.000311, 5e-7);
    EXPECT_EQ(t.maxExtension(), 100u);
    EXPECT_TRUE(t.spreadAtSite);
}

// An empty kernel means that no smoothing is done. The extension is then 50 instead of the 100
// seen with half-width 50, and the cutting tests below rely on this setting to get their input
// values back unchanged.
TEST(ActivityTrackerKernel, NoSmoothingWithHalfWidthZero) {
    ActivityTracker t(0, 17.0, 1e-5);
    EXPECT_TRUE(t.kernel.empty());
    EXPECT_EQ(t.maxExtension(), 50u);
}

// The kernel and its trimming computed with numpy for settings that trim,
// that keep everything and that keep nothing above the minimum.
TEST(ActivityTrackerKernel, TrimmingMatchesNumpy) {
    ASSERT_TRUE(requirePython("numpy"));
    struct Case {
        int halfWidth;
        double sigma;
        double minValue;
    };
    // For {50, 5.0, 1e-4} entry 18 is about 1.2e-4 and entry 19 about 5.8e-5, so the half-width
    // shrinks to 18 and 19 entries remain. For {10, 2.0, 0.5} even the centre, about 0.2, is below
    // the minimum, and the full half-width of 10 is kept.
    const std::vector<Case> cases = {
        {50, 17.0, 1e-5}, {50, 5.0, 1e-4}, {30, 3.0, 1e-3}, {10, 2.0, 0.5}, {5, 1.0, 1e-9}, {80, 17.0, 1e-3},
    };
    std::ostringstream script;
    // 17 significant digits carry a double through text unchanged, so Python trims with exactly
    // the same sigma and minimum as the tracker.
    script.precision(17);
    // The script computes the kernel twice: first at the full half-width to find the last entry
    // not below the minimum, then again at that shorter half-width. The second pass normalises
    // anew, so a trimmed kernel still sums to 1; cutting off the tail alone would leave less.
    script << "import numpy as np\n"
              "def k(w, s):\n"
              "    i = np.arange(w + 1, dtype=float)\n"
              "    v = np.exp(-i * i / (2 * s * s)) / (np.sqrt(2 * np.pi) * s)\n"
              "    return v / (v[0] + 2 * v[1:].sum())\n"
              "for w, s, m in [";
    for (const Case& c : cases) script << "(" << c.halfWidth << "," << c.sigma << "," << c.minValue << "),";
    script << "]:\n"
              "    v = k(w, s)\n"
              "    idx = np.nonzero(v >= m)[0]\n"
              "    keep = int(idx.max()) if idx.size else w\n"
              "    print(' '.join(repr(float(x)) for x in k(keep, s)))\n";
    // One Python run serves all cases and prints one line per case, in the order of the table, so
    // the loop must read a line for each case in that same order.
    std::istringstream out(runOk({python3(), "-c", script.str()}));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.halfWidth) + " " + std::to_string(c.sigma) + " " + std::to_string(c.minValue));
        std::string line;
        ASSERT_TRUE(std::getline(out, line));
        std::istringstream values(line);
        std::vector<double> expected;
        for (double v; values >> v;) expected.push_back(v);
        ActivityTracker t(c.halfWidth, c.sigma, c.minValue);
        // The sizes must agree before the values are compared, as the loop indexes both vectors by
        // the expected length.
        ASSERT_EQ(t.kernel.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(t.kernel[i], expected[i], 1e-15) << i;
    }
}

// A tracker without smoothing, fed one profile (widths 0) and truncated,
// so that the stored activity is exactly the given values.
struct Profile {
    // Position of values[0]; values[i] belongs to position start + i.
    uint32_t start;
    std::vector<double> values;
};

// Regions are popped once before truncate and once after it. The first loop yields what is already
// final, the second what had to wait for possible further data, and together they give the regions
// in ascending order.
std::vector<std::pair<uint32_t, uint32_t>> cutAll(const Profile& p, uint32_t minSize, uint32_t maxSize) {
    ActivityTracker t(0, 1.0, 0.0);
    t.reset(0);
    std::vector<int> widths(p.values.size(), 0);
    t.add(int(p.start), p.start + uint32_t(p.values.size()), p.values.data(), widths.data());
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    uint32_t s = 0, e = 0;
    while (t.popRegion(&s, &e, minSize, maxSize)) regions.emplace_back(s, e);
    t.truncate(p.start + uint32_t(p.values.size()));
    while (t.popRegion(&s, &e, minSize, maxSize)) regions.emplace_back(s, e);
    return regions;
}

std::vector<double> run(std::initializer_list<std::pair<size_t, double>> pieces) {
    std::vector<double> v;
    for (auto [n, x] : pieces) v.insert(v.end(), n, x);
    return v;
}

std::vector<double> ramp(size_t n, double from, double step) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + step * double(i);
    return v;
}

// The dip offsets count from the start of the vector, not from position 0: with a profile starting
// at 100, a dip at 120 lies at position 220.
std::vector<double> withDips(std::vector<double> v, std::initializer_list<std::pair<size_t, double>> dips) {
    for (auto [at, x] : dips) v[at] = x;
    return v;
}

TEST(ActivityTrackerCut, CutRules) {
    using Regions = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Case {
        const char* name;
        Profile profile;
        uint32_t minSize, maxSize;
        Regions expected;
    };
    // A cut falls just after the chosen minimum, which stays in the left region: equal dips at
    // offsets 120 and 250 from start 100 lie at 220 and 350, the later one wins, and the region is
    // [100, 351). With minSize 50 the first usable minimum is at position 149, giving [100, 150),
    // exactly 50 long. Flat stretches hold no minimum, so the next cut there comes at maxSize,
    // [150, 450). A run shorter than minSize is still returned.
    const std::vector<Case> cases = {
        {"short run before a gap is whole",
         {100, run({{10, 0.5}, {5, 0.0}, {20, 0.3}})},
         50,
         300,
         {{100, 110}, {115, 135}}},
        {"exactly 0.002 is inactive", {100, run({{5, 0.5}, {1, 0.002}, {5, 0.5}})}, 0, 300, {{100, 105}, {106, 111}}},
        {"just above 0.002 is active", {100, run({{5, 0.5}, {1, 0.0021}, {5, 0.5}})}, 0, 300, {{100, 111}}},
        {"negative probability splits", {100, run({{5, 0.5}, {1, -1.0}, {5, 0.5}})}, 0, 300, {{100, 105}, {106, 111}}},
        {"no minimum cuts at s + maxSize", {100, ramp(500, 0.1, 0.001)}, 50, 300, {{100, 400}, {400, 600}}},
        {"falling run has no minimum", {100, ramp(350, 0.9, -0.001)}, 50, 300, {{100, 400}, {400, 450}}},
        {"rightmost of equal minima",
         {100, withDips(run({{400, 0.5}}), {{120, 0.2}, {250, 0.2}, {200, 0.3}})},
         50,
         300,
         {{100, 351}, {351, 500}}},
        {"lowest minimum wins over a later one",
         {100, withDips(run({{400, 0.5}}), {{120, 0.1}, {250, 0.2}})},
         50,
         300,
         {{100, 221}, {221, 500}}},
        {"minima before s + minSize - 1 are ignored",
         {100, withDips(run({{400, 0.5}}), {{40, 0.1}, {48, 0.3}})},
         50,
         300,
         {{100, 400}, {400, 500}}},
        {"minimum at s + minSize - 1 counts",
         {100, withDips(run({{400, 0.5}}), {{49, 0.1}})},
         50,
         300,
         {{100, 150}, {150, 450}, {450, 500}}},
        {"minimum at the last position of a full region",
         {100, withDips(run({{400, 0.5}}), {{299, 0.1}})},
         50,
         300,
         {{100, 400}, {400, 500}}},
        {"run of exactly maxSize then a gap ends at the minimum",
         {100, withDips(run({{300, 0.5}, {10, 0.0}, {5, 0.5}}), {{150, 0.1}})},
         50,
         300,
         {{100, 251}, {251, 400}, {410, 415}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutAll(c.profile, c.minSize, c.maxSize), c.expected);
    }
}

TEST(ActivityTrackerCut, FalseReturnsTellWhereTheSearchStood) {
    ActivityTracker t(0, 1.0, 0.0);
    t.reset(0);
    // Values other than 0 show that popRegion writes both outputs even when it returns false.
    uint32_t s = 7, e = 7;
    // Nothing final yet: readyEnd (0) is not above maxSize.
    EXPECT_FALSE(t.popRegion(&s, &e, 50, 300));
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);

    std::vector<double> p(1000, 0.0);
    std::vector<int> w(1000, 0);
    p[700] = 0.5;
    // Data up to 1000 is final only up to 950, because a site added later may still widen
    // backwards by the 50 positions of this tracker's extension.
    t.add(0, 1000, p.data(), w.data());  // readyEnd 950
    EXPECT_EQ(t.readyEnd, 950u);
    EXPECT_FALSE(t.popRegion(&s, &e, 50, 960));  // readyEnd <= maxSize
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(e, 0u);
    // The active position could still grow up to 700 + 300 > 950.
    EXPECT_FALSE(t.popRegion(&s, &e, 50, 300));
    EXPECT_EQ(s, 700u);
    EXPECT_EQ(e, 700u);
    // With maxSize 200 the region could reach 900 at most, which is below 950, so it can be
    // decided now. Position 701 is inactive and ends it after one base. The failed call before
    // this one consumed nothing.
    EXPECT_TRUE(t.popRegion(&s, &e, 50, 200));
    EXPECT_EQ(s, 700u);
    EXPECT_EQ(e, 701u);
    // No active entry below readyEnd.
    EXPECT_FALSE(t.popRegion(&s, &e, 50, 200));
    EXPECT_EQ(s, 950u);
    EXPECT_EQ(e, 950u);
    // Popped positions leave the map, so a drained tracker holds no entries.
    EXPECT_TRUE(t.activity.empty());

    // After truncate the last region is cut although it lies within maxSize
    // of the end of the data; positions after the truncation are dropped.
    t.reset(0);
    // p still has its single active position at 700 here; it is refilled with 0.5 only for the
    // second window, which makes 1000 to 1999 active before the truncation.
    t.add(0, 1000, p.data(), w.data());
    p.assign(1000, 0.5);
    t.add(1000, 2000, p.data(), w.data());
    t.truncate(1500);
    EXPECT_TRUE(t.popRegion(&s, &e, 50, 300));
    EXPECT_EQ(s, 700u);
    EXPECT_EQ(e, 701u);
    std::vector<std::pair<uint32_t, uint32_t>> rest;
    while (t.popRegion(&s, &e, 50, 300)) rest.emplace_back(s, e);
    // The active run from 1000 is cut at maxSize to [1000, 1300), and the rest stops at the
    // truncation point 1500, not at the end of the added data, 2000.
    EXPECT_EQ(rest, (std::vector<std::pair<uint32_t, uint32_t>>{{1000, 1300}, {1300, 1500}}));
    // After truncation there is no limit of final data left to report, so a drained search gives
    // the largest uint32_t, where it gave readyEnd (950) before.
    EXPECT_EQ(s, 0xffffffffu);
}

TEST(ActivityTrackerAdd, WideningNearPositionZero) {
    // Position 3, width 10: t runs over -3..10, so 14 applications.
    ActivityTracker site(0, 1.0, 0.0);
    site.reset(0);
    const double x = 0.1;
    const int width = 10;
    site.add(3, 4, &x, &width);
    // The sum is built by repeated addition, as the comparison below is exact: adding 0.1 fourteen
    // times need not give the same double as 14 * 0.1.
    double expected = 0;
    for (int i = 0; i < 14; ++i) expected += x;
    ASSERT_EQ(site.activity.size(), 1u);
    EXPECT_EQ(site.activity.at(3), expected);

    ActivityTracker spread(0, 1.0, 0.0);
    // In this mode the value is not piled up at its own site but written once to each position it
    // reaches, here 0 to 13.
    spread.spreadAtSite = false;
    spread.reset(0);
    spread.add(3, 4, &x, &width);
    ASSERT_EQ(spread.activity.size(), 14u);
    EXPECT_EQ(spread.activity.begin()->first, 0u);
    EXPECT_EQ(spread.activity.rbegin()->first, 13u);
    for (auto& [pos, v] : spread.activity) EXPECT_EQ(v, x) << pos;

    // Widths are capped: by maxExtension at the site, by 50 when spread.
    const int huge = 1000;
    site.reset(0);
    site.add(500, 501, &x, &huge);
    double capped = 0;
    // Without a kernel both caps are 50, so a width of 1000 reaches 50 positions to each side: 2 *
    // 50 + 1 = 101 applications at the site, or 101 positions when spread.
    for (int i = 0; i < 101; ++i) capped += x;
    EXPECT_EQ(site.activity.at(500), capped);
    spread.reset(0);
    spread.add(500, 501, &x, &huge);
    EXPECT_EQ(spread.activity.size(), 101u);
}

// The site at 964 reaches 50 positions to each side, 914 to 1014, of which those from the floor
// 1000 upwards are stored. The value at 1000 is 36 positions away, hence kernel[36]. The exact
// match also shows that the -0.5 at 963 adds nothing, though it would reach 1000 as well.
TEST(ActivityTrackerAdd, SmoothingStaysAtOrAboveTheFloor) {
    ActivityTracker t(50, 17.0, 1e-5);
    t.reset(1000);
    std::vector<double> p = {0.0, 0.0, 0.0, -0.5, 0.7};
    std::vector<int> w = {0, 0, 0, 0, 0};
    t.add(960, 965, p.data(), w.data());  // only 964 is positive
    ASSERT_FALSE(t.activity.empty());
    EXPECT_EQ(t.activity.begin()->first, 1000u);
    EXPECT_EQ(t.activity.rbegin()->first, 1014u);
    EXPECT_DOUBLE_EQ(t.activity.at(1000), 0.7 * t.kernel[36]);
    // A probability far before the floor leaves nothing.
    t.reset(1000);
    t.add(960, 965, p.data(), w.data());
    // Emptying the map by hand leaves the next add as the sole source of entries; from 900 the
    // kernel reaches 950 at most, short of the floor.
    t.activity.clear();
    const double x = 0.7;
    const int none = 0;
    t.add(900, 901, &x, &none);
    EXPECT_TRUE(t.activity.empty());
}

// Random streams in windows of random size against the dense model.
TEST(ActivityTrackerModel, SameRegionsAsDenseModel) {
    // A fixed seed makes each run draw the same streams, so a failing round can be repeated.
    std::mt19937_64 rng(20261213);
    struct Kernel {
        int halfWidth;
        double sigma, minValue;
    };
    const std::vector<Kernel> kernels = {{50, 17.0, 1e-5}, {0, 1.0, 0.0}, {12, 3.0, 1e-3}};
    int regionsSeen = 0, fullRegions = 0;
    for (int round = 0; round < 240; ++round) {
        const Kernel& k = kernels[size_t(round) % kernels.size()];
        // The kernel changes each round and the mode each third round, so six successive rounds
        // pair all three kernels with both modes.
        const bool atSite = (round / 3) % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round));
        ActivityTracker tracker(k.halfWidth, k.sigma, k.minValue);
        tracker.spreadAtSite = atSite;
        // The model takes over the tracker's own kernel and extension. A wrong kernel would
        // therefore go unnoticed here; the comparison with numpy covers that.
        DenseActivityModel model(tracker.kernel, tracker.maxExtension(), atSite);
        const uint32_t minSize = uint32_t(rng() % 90);
        const uint32_t maxSize = 1 + uint32_t(rng() % 400);
        const uint32_t floor = uint32_t(rng() % 400);
        tracker.reset(floor);
        model.reset(floor);
        // Dense bursts of activity of varying strength, quiet stretches, and
        // now and then a negative probability or a wide site.
        const double density = std::uniform_real_distribution<double>(0.01, 0.6)(rng);
        const double scale = std::uniform_real_distribution<double>(0.005, 1.0)(rng);
        const int total = 500 + int(rng() % 5000);
        // The stream may begin up to 149 positions before the floor, so that activity reaching
        // across the floor from below is tested too.
        int pos = int(floor) - int(rng() % 150);
        if (pos < 0) pos = 0;
        const int stop = pos + total;
        std::vector<std::tuple<bool, uint32_t, uint32_t>> regions;
        // A failed ASSERT leaves just this lambda, not the test, so the callers check
        // HasFatalFailure after each call.
        auto popBoth = [&]() {
            for (;;) {
                // The odd starting values make an output that popRegion fails to write show up as
                // a mismatch, since the positions are compared on false returns as well.
                uint32_t s = 1234567, e = 7654321;
                bool got = tracker.popRegion(&s, &e, minSize, maxSize);
                auto want = model.pop(minSize, maxSize);
                ASSERT_EQ(std::make_tuple(got, s, e), want);
                if (!got) return;
                regions.push_back(want);
            }
        };
        // Kept outside the window loop so that a burst can run across window borders, where the
        // tracker has to join activity from separate add calls.
        bool burst = false;
        while (pos < stop) {
            int len = 1 + int(rng() % 400);
            if (pos + len > stop) len = stop - pos;
            std::vector<double> p(size_t(len), 0.0);
            std::vector<int> w(size_t(len), 0);
            for (int i = 0; i < len; ++i) {
                if (rng() % 60 == 0) burst = !burst;
                uint64_t r = rng() % 1000;
                if (burst && std::uniform_real_distribution<double>()(rng) < density)
                    p[size_t(i)] = scale * std::uniform_real_distribution<double>()(rng);
                else if (r < 10)
                    p[size_t(i)] = -std::uniform_real_distribution<double>()(rng);
                else if (r < 15)
                    p[size_t(i)] = std::uniform_real_distribution<double>(0.0, 0.01)(rng);
                // Widths run from -10 to 119, so negative ones occur as well as ones above the
                // caps.
                if (rng() % 100 == 0) w[size_t(i)] = int(rng() % 130) - 10;
            }
            tracker.add(pos, uint32_t(pos + len), p.data(), w.data());
            model.add(pos, uint32_t(pos + len), p.data(), w.data());
            pos += len;
            popBoth();
            if (HasFatalFailure()) return;
        }
        // The cut lies up to 199 positions before the end of the stream, so truncate often has to
        // drop activity that was already added.
        const uint32_t cut = uint32_t(stop) - uint32_t(rng() % 200);
        tracker.truncate(cut);
        model.truncate(cut);
        popBoth();
        if (HasFatalFailure()) return;

        uint64_t prevEnd = 0;
        size_t next = 0;
        for (auto& [got, s, e] : regions) {
            EXPECT_LT(s, e);
            // Regions may touch, as after a cut at maxSize, but may not overlap or go backwards.
            EXPECT_LE(prevEnd, s);
            EXPECT_LE(e - s, maxSize);
            fullRegions += e - s == maxSize;
            prevEnd = e;
        }
        regionsSeen += int(regions.size());
        // Each position the model holds active below the cut must lie in some region. As regions
        // ascend, next moves only forwards and the check is a single pass.
        for (uint32_t q = 0; q < cut; ++q) {
            if (!model.active(q)) continue;
            while (next < regions.size() && std::get<2>(regions[next]) <= q) ++next;
            ASSERT_TRUE(next < regions.size() && std::get<1>(regions[next]) <= q) << "active position " << q;
        }
        EXPECT_TRUE(tracker.activity.empty());
    }
    // The streams must exercise both ways a region ends.
    EXPECT_GT(regionsSeen, 1000);
    // Without enough regions of exactly maxSize, the cutting of long runs would hardly be tested,
    // and the rounds could pass without showing much.
    EXPECT_GT(fullRegions, 50);
}

// The pieces the shard [start, end) of work interval `list[index]` takes
// from the profile with cutShardRegions, through the whole input; the ends
// of earlier regions go to `earlier`.
std::vector<std::pair<uint32_t, uint32_t>> shardTakes(const Profile& p, const std::vector<Interval>& list, int index,
                                                      uint32_t start, uint32_t end, RegionOwnership ownership,
                                                      std::vector<uint32_t>& earlier) {
    ActivityTracker t(0, 1.0, 0.0);
    t.reset(0);
    std::vector<int> widths(p.values.size(), 0);
    t.add(int(p.start), p.start + uint32_t(p.values.size()), p.values.data(), widths.data());
    std::vector<std::pair<uint32_t, uint32_t>> taken;
    // The shard refers to its work interval by pointer, so the caller's list has to outlive the
    // calls below.
    const RegionShard shard{start, end, index, &list[size_t(index)]};
    auto take = [&taken](const Interval& piece) { taken.emplace_back(piece.start, piece.end); };
    auto before = [&earlier](uint32_t regionEnd) { earlier.push_back(regionEnd); };
    // The limits 50 and 200 must equal those the test passes to cutAll, or the expected regions
    // would be cut differently. As in cutAll, one call handles what is final and a second, after
    // truncate, the rest.
    cutShardRegions(t, shard, 50, 200, ownership, take, before);
    t.truncate(p.start + uint32_t(p.values.size()));
    cutShardRegions(t, shard, 50, 200, ownership, take, before);
    return taken;
}

// Neighbour shards cut the same regions; each region (whole) or each piece
// is taken by exactly one of them, the one it starts in.
TEST(ActivityTrackerDriver, EachRegionOrPieceBelongsToOneShard) {
    // The active runs are 180, 150 and 190 long, all below maxSize 200 and flat, so each becomes
    // one region: [100, 280), [400, 550) and [650, 840).
    const Profile p{0, run({{100, 0.0}, {180, 1.0}, {120, 0.0}, {150, 1.0}, {100, 0.0}, {190, 1.0}, {60, 0.0}})};
    const std::vector<std::pair<uint32_t, uint32_t>> regions = cutAll(p, 50, 200);
    ASSERT_GE(regions.size(), 3u);
    const uint32_t end = uint32_t(p.values.size());

    // One work interval: whole regions, by the shard each starts in.
    const std::vector<Interval> one = {Interval{"chr1", 0, end}};
    // The cuts are 399, 400, 401 and 657. At 400 the second region starts exactly on the border
    // and goes to the right shard; at 401 the left shard takes it whole, up to 550, far beyond its
    // own end.
    for (const uint32_t cut : {regions[1].first - 1, regions[1].first, regions[1].first + 1, regions[2].first + 7}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        std::vector<uint32_t> earlierA, earlierB;
        auto a = shardTakes(p, one, 0, 0, cut, RegionOwnership::WholeRegion, earlierA);
        const auto b = shardTakes(p, one, 0, cut, end, RegionOwnership::WholeRegion, earlierB);
        EXPECT_TRUE(earlierA.empty());
        // The right shard reports the ends of the regions that start before it: for the cut at 401
        // these are 280 and 550. The left shard starts at 0 and has none to report.
        std::vector<uint32_t> wantEarlier;
        for (const auto& r : regions)
            if (r.first < cut) wantEarlier.push_back(r.second);
        EXPECT_EQ(earlierB, wantEarlier);
        a.insert(a.end(), b.begin(), b.end());
        // Equality with the full list shows that no region is lost and none is taken twice.
        EXPECT_EQ(a, regions);
    }

    // Two work intervals split a region into pieces: each piece belongs to
    // the shard it starts in, whatever region it is of.
    const uint32_t split = regions[1].first + 60;
    const std::vector<Interval> two = {Interval{"chr1", 0, split}, Interval{"chr1", split, end}};
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    for (const auto& r : regions) {
        if (r.first < split && split < r.second) {
            pieces.emplace_back(r.first, split);
            pieces.emplace_back(split, r.second);
        } else {
            pieces.push_back(r);
        }
    }
    std::vector<uint32_t> unused;
    auto a = shardTakes(p, two, 0, 0, split, RegionOwnership::Piece, unused);
    const auto b = shardTakes(p, two, 1, split, split + 100, RegionOwnership::Piece, unused);
    const auto c = shardTakes(p, two, 1, split + 100, end, RegionOwnership::Piece, unused);
    // With Piece ownership the callback for earlier regions is not called, even for shards that
    // have regions before them.
    EXPECT_TRUE(unused.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b.front(), std::make_pair(split, regions[1].second));
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    EXPECT_EQ(a, pieces);
}

// The lagging step: [from - lag, to - lag), the shard's first window from
// needFrom and its last to needTo.
TEST(ActivityTrackerDriver, StepBehindTraversal) {
    // With shard [1000, 2000), outer range [700, 2300) and lag 100, the first and last windows
    // each produce two calls: the lagged window plus the stretch out to the range's edge. The
    // steps join without a gap, 700 to 900, 1400, 1700, 1900 and 2300. For {50, 80} both ends
    // would fall below 0, and an empty step is still passed on.
    struct Case {
        uint32_t from, to;
        std::vector<std::pair<uint32_t, uint32_t>> want;
    } cases[] = {
        {1000, 1500, {{700, 900}, {900, 1400}}},  // the shard's first window
        {1500, 1800, {{1400, 1700}}},
        {1800, 2000, {{1700, 1900}, {1900, 2300}}},  // the shard's last window
        {50, 80, {{0, 0}}},                          // floored at 0
    };
    for (const Case& c : cases) {
        std::vector<std::pair<uint32_t, uint32_t>> got;
        stepBehindTraversal(c.from, c.to, 1000, 2000, 700, 2300, 100,
                            [&got](uint32_t a, uint32_t b) { got.emplace_back(a, b); });
        EXPECT_EQ(got, c.want) << c.from;
    }
}

}  // namespace

}  // namespace ActivityTracker_test
