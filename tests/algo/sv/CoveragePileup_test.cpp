// Pileup files: window averages against samtools depth, the reader's cases
// and failures, coverage vectors and the two flank choices.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/sv/CoveragePileup.h"
#include "support/TestSupport.h"

namespace CoveragePileup_test {

using namespace olvex::test;

// "<prefix>_<contig>.bpu" with depth[k] at position k + 1.
void writeBpu(const std::string& prefix, const std::string& contig, const std::vector<uint32_t>& depth) {
    // Four bytes per count, low byte first whatever the host's byte order: 10 becomes 0a 00 00 00.
    // The entry for position p therefore starts at byte 4 * (p - 1).
    std::string bytes;
    for (uint32_t d : depth)
        for (int b = 0; b < 4; ++b) bytes += static_cast<char>((d >> (8 * b)) & 0xff);
    writeFile(prefix + "_" + contig + ".bpu", bytes);
}

// The average by its definition: positions from .. to - 1 below the file's
// count n (position 0 and positions from n on count as 0), over to - from.
float expectedAverage(const std::vector<uint32_t>& depth, int64_t from, int64_t to) {
    const int64_t n = static_cast<int64_t>(depth.size());
    // Also keeps the division below from seeing a zero or negative length.
    if (from >= n || from >= to) return 0.0f;
    // 64 bits wide because two counts near 2^32 already overflow 32 bits.
    uint64_t sum = 0;
    // The last entry is left out as well, since p stops before n. With 100 counts of 10, [90, 110)
    // sums positions 90 to 99 to 100, and 100 / 20 gives 5.
    for (int64_t p = std::max<int64_t>(from, 1); p < std::min(n, to); ++p) sum += depth[size_t(p - 1)];
    return static_cast<float>(sum) / static_cast<float>(to - from);
}

TEST(CoveragePileup, WindowAveragesEqualSamtoolsDepth) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::string depthText;
    // With -aa samtools prints zero-depth positions too, so each contig yields one line per
    // position from 1 to its end. The parse below relies on this: it ignores pos and takes the
    // k-th line as position k.
    for (const char* contig : {"chr2", "chr3"})
        depthText += runOk({"samtools", "depth", "-aa", "-r", contig, dataPath("sim/sim.bam")});
    // The script is fed the same text that is parsed into the expected values, so a difference
    // found later comes from the file format or the reader, not from two samtools runs.
    CommandResult made =
        run({python3(), std::string(OLVEX_TEST_SRC) + "/algo/sv/depth_to_bpu.py", dir.file("tumor")}, depthText);
    ASSERT_EQ(made.status, 0) << made.err;

    std::map<std::string, std::vector<uint32_t>> depth;
    std::istringstream lines(depthText);
    std::string contig;
    int64_t pos;
    uint32_t d;
    while (lines >> contig >> pos >> d) depth[contig].push_back(d);
    ASSERT_EQ(depth["chr2"].size(), 150000u);
    ASSERT_EQ(depth["chr3"].size(), 60000u);

    CoverageReader reader(dir.file("tumor"));
    // A fixed seed gives the same windows on each run, so a failing window can be reproduced.
    std::mt19937 rng(3);
    for (const auto& [name, values] : depth) {
        const int64_t n = static_cast<int64_t>(values.size());
        EXPECT_EQ(reader.positions(name), uint64_t(n));
        // The edges of the definition: windows starting at position 0, running past the end,
        // holding only n - 1 (the last position that counts), starting at n, and empty.
        std::vector<std::pair<int64_t, int64_t>> windows = {{0, 50},    {1, 101},   {0, n + 10},  {n - 30, n + 30},
                                                            {n - 1, n}, {n, n + 5}, {5000, 5200}, {100, 100}};
        for (int i = 0; i < 200; ++i) {
            // The start stays within 0 to n - 1 and the span is at least 1, so these windows are
            // not empty, but those near the end can run past it.
            int64_t from = rng() % n, span = 1 + rng() % 3000;
            windows.push_back({from, from + span});
        }
        // The floats are compared exactly. Both sides must sum in integers and round at the same
        // steps; a sum accumulated in floats could differ in the last bits.
        for (auto [from, to] : windows)
            ASSERT_EQ(reader.windowAverage(from, to, name), expectedAverage(values, from, to))
                << name << " [" << from << ", " << to << ")";
    }
}

TEST(CoveragePileup, ReaderCases) {
    TempDir dir;
    const std::string prefix = dir.file("sv_tumor_pileup");
    writeBpu(prefix, "chr1", std::vector<uint32_t>(100, 10));  // 400 bytes
    // Counts near 2^32: a 32-bit sum would wrap after two entries.
    writeBpu(prefix, "big", std::vector<uint32_t>(1000, 4000000000u));
    // What a contig named "../chr1" would reach through the file name.
    ASSERT_EQ(mkdir((prefix + "_..").c_str(), 0700), 0);
    // The path now leads through the directory just made to a real file with counts of 10. An
    // average of 0 for this contig thus shows that the name was refused, not that the file was
    // absent.
    writeBpu(prefix, "../chr1", std::vector<uint32_t>(100, 10));
    std::string warnings;
    warnings = streamText([&](FILE* w) {
        CoverageReader reader(prefix, w);
        struct Case {
            const char* contig;
            int64_t from, to;
            float average;
        };
        // In [0, 50) the 49 entries for positions 1 to 49 sum to 490, and 490 / 50 is 9.8. For
        // "big", positions 1 to 999 count, so 999 * 4000000000 / 1000 is 3.996e9. "../chr1" is
        // asked for twice although a single warning is expected, and "chrMissing" must give 0
        // without one.
        const Case cases[] = {
            {"chr1", 40, 60, 10.0f},   {"chr1", 90, 110, 5.0f},  // 10 entries read, over 20 positions
            {"chr1", 100, 120, 0.0f},  {"chr1", 60, 40, 0.0f},
            {"chr1", 0, 50, 9.8f},  // position 0 has no entry
            {"chr1", 0, 1, 0.0f},      {"chrMissing", 10, 20, 0.0f},
            {"../chr1", 40, 60, 0.0f},  // never read through the name
            {"../chr1", 10, 20, 0.0f}, {"big", 1, 1001, 3.996e9f},
        };
        for (const Case& c : cases)
            EXPECT_FLOAT_EQ(reader.windowAverage(c.from, c.to, c.contig), c.average)
                << c.contig << " [" << c.from << ", " << c.to << ")";
        EXPECT_EQ(reader.positions("chr1"), 100u);
        EXPECT_EQ(reader.positions("chrMissing"), 0u);
    });
    // One warning for the contig whose name would leave the directory.
    EXPECT_EQ(warnings,
              "Warning: contig ../chr1 has no coverage file (its name contains '/'); its depth counts as 0\n");

    // A file cut short after the reader opened it.
    CoverageReader reader(prefix);
    // This first read must come before the truncation, so that the reader has already taken the
    // file as 100 entries long.
    EXPECT_FLOAT_EQ(reader.windowAverage(40, 60, "chr1"), 10.0f);
    // 380 bytes hold 95 entries. The window [80, 100) needs positions 80 to 99, bytes 316 to 395,
    // so the read starts inside the file and runs out at 380, the offset the message reports.
    ASSERT_EQ(truncate((prefix + "_chr1.bpu").c_str(), 380), 0);
    EXPECT_EQ(failureOf([&] { reader.windowAverage(80, 100, "chr1"); }),
              "Error: Failed to read coverage file " + prefix + "_chr1.bpu, corrupted/truncated file at offset 380\n");
    // A file that exists but cannot be opened.
    writeBpu(prefix, "locked", {1, 2});
    ASSERT_EQ(chmod((prefix + "_locked.bpu").c_str(), 0), 0);
    // Root can open a file whatever its mode, so the failure can only be expected for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(failureOf([&] { reader.windowAverage(1, 2, "locked"); }),
                  "Error: Failed to process coverage file " + prefix + "_locked.bpu: Permission denied\n");
    }
}

TEST(CoveragePileup, CoverageVectors) {
    TempDir dir;
    writeBpu(dir.file("n"), "chr1", std::vector<uint32_t>(200, 10));
    writeBpu(dir.file("t"), "chr1", std::vector<uint32_t>(200, 15));
    std::vector<CoverageReader> readers;
    // The order of the readers is the order of the vector, and the ratio divides the second entry
    // by the first: 15 / 10 = 1.5.
    readers.emplace_back(dir.file("n"));
    readers.emplace_back(dir.file("t"));

    // The ends are given in descending order, and "=" stands for the first contig. The call below
    // with ascending ends and the name spelled out must give the same vector.
    std::vector<float> v = coverageVector(readers, 150, 50, "chr1", "=");
    EXPECT_EQ(v, (std::vector<float>{10.0f, 15.0f}));
    EXPECT_FLOAT_EQ(coverageRatio(v), 1.5f);
    EXPECT_EQ(coverageVector(readers, 50, 150, "chr1", "chr1"), v);
    // Another contig: nothing read, nothing opened.
    EXPECT_EQ(coverageVector(readers, 50, 150, "chr1", "chr2"), (std::vector<float>{-1.0f, -1.0f}));
    // One contig per reader: the second query on chr1 reuses what the first opened, and the chr2
    // query adds nothing.
    EXPECT_EQ(readers[0].contigsOpened() + readers[1].contigsOpened(), 2u);

    // No file exists for this prefix. With three entries the vector is no longer a pair, and the
    // ratio is expected to be -1, as for an empty vector.
    readers.emplace_back(dir.file("x"));
    EXPECT_EQ(coverageRatio(coverageVector(readers, 50, 150, "chr1", "=")), -1.0f);
    EXPECT_EQ(coverageRatio({}), -1.0f);
}

TEST(CoveragePileup, NearestFlank) {
    TempDir dir;
    // Positions 100-129: normal 10, tumor 12 (ratio 1.2); 130-139: normal
    // 15, tumor 0, so that [100, 140) has ratio 360 / 450 = 0.8.
    std::vector<uint32_t> normal(300, 10), tumor(300, 10);
    // Index p - 1 holds position p. Over [100, 130) this makes 360 / 300 = 1.2.
    for (int p = 100; p < 130; ++p) tumor[p - 1] = 12;
    for (int p = 130; p < 140; ++p) normal[p - 1] = 15, tumor[p - 1] = 0;
    writeBpu(dir.file("sv_normal_pileup"), "chr1", normal);
    writeBpu(dir.file("sv_tumor_pileup"), "chr1", tumor);
    std::vector<CoverageReader> readers;
    readers.emplace_back(dir.file("sv_normal_pileup"));
    readers.emplace_back(dir.file("sv_tumor_pileup"));

    // The candidate starts at (0, startPos2) on contig "old"; W is 100.
    struct Case {
        const char* what;
        uint32_t startPos2;
        std::vector<int64_t> reverse, forward;
        bool forwardStrand;
        uint32_t pos1, pos2;
        std::string contig;
    };
    // A listed position f is paired with W = 100: (100, f) for the reverse strand, (f, 100) for
    // the forward one. In the third case f = 140 has ratio 0.8 and is dropped, so 90 at distance
    // 10 with ratio 1 wins. In the tie, 90 and 110 are both 10 away and the first in the list
    // stays.
    const Case cases[] = {
        {"ratio 1.2 at distance 30 dropped, 0.8 at 40 taken, 50 too far",
         1000,
         {130, 140, 150},
         {},
         false,
         100,
         140,
         "chr1"},
        {"the strand's own list only", 1000, {}, {130, 140}, false, 0, 1000, "old"},
        // (f, 100) with f > 100: q < p, where a ratio below 1 drops it.
        {"forward, q < p", 1000, {}, {140, 90}, true, 90, 100, "chr1"},
        {"ties keep the earlier pair", 1000, {}, {90, 110}, true, 90, 100, "chr1"},
        {"no pair nearer than the candidate", 40, {}, {50}, true, 0, 40, "old"},
    };
    for (const Case& c : cases) {
        ResolveCandidate cand;
        cand.contig = "old";
        // pos1 stays at its default 0, so startPos2 is also the distance a pair has to beat: 40
        // keeps out the pair (50, 100).
        cand.pos2 = c.startPos2;
        LeftFlankPositions left;
        // The reverse list comes first, then the forward one; swapping them would make each strand
        // search the other's positions.
        left["chr1"] = {c.reverse, c.forward};
        chooseNearestFlank(cand, left, 100, c.forwardStrand, readers, "chr1");
        EXPECT_EQ(cand.pos1, c.pos1) << c.what;
        EXPECT_EQ(cand.pos2, c.pos2) << c.what;
        EXPECT_EQ(cand.contig, c.contig) << c.what;
    }
    // A contig without lists changes nothing.
    ResolveCandidate cand;
    cand.pos2 = 1000;
    chooseNearestFlank(cand, {}, 100, true, readers, "chr1");
    EXPECT_EQ(cand.pos1, 0u);
}

TEST(CoveragePileup, RightFlank) {
    LeftFlankSlots slots;
    // Index 1 is the forward slot and index 0 the reverse one, each a position followed by its
    // normal and tumor coverage.
    slots["chr1"][1] = {500, {10, 5}};        // forward slot, ratio 0.5
    slots["chr1"][0] = {900, {10, 8}};        // reverse slot, ratio 0.8
    const std::vector<float> here = {10, 6};  // ratio 0.6
    struct Case {
        const char* what;
        float ratio2;
        double best;
        int64_t W;
        bool forward;
        const char* name;
        bool taken;
        double bestAfter;
    };
    // The value compared with best is the sum of the two ratios: 0.5 + 0.6 = 1.1 for the forward
    // slot, 0.8 + 0.6 = 1.4 for the reverse one. All comparisons are strict, so a slot at W
    // itself, a ratio equal to ratio2 or a sum equal to the best is refused.
    const Case cases[] = {
        {"forward slot before W", 1.0f, 5, 700, true, "chr1", true, 1.1},
        {"reverse slot after W", 1.0f, 5, 700, false, "chr1", true, 1.4},
        {"ratio not below ratio2", 0.6f, 5, 700, true, "chr1", false, 5},
        {"no slots for the contig", 1.0f, 5, 700, true, "chr2", false, 5},
        {"forward slot not before W", 1.0f, 5, 500, true, "chr1", false, 5},
        {"reverse slot not after W", 1.0f, 5, 900, false, "chr1", false, 5},
        {"sum not below the best", 1.0f, 1.1, 700, true, "chr1", false, 1.1},
    };
    for (const Case& c : cases) {
        ResolveCandidate cand;
        cand.ratio2 = c.ratio2;
        cand.contig = "old";
        // A fresh copy per case, because the call lowers best when it takes a slot.
        double best = c.best;
        chooseRightFlank(cand, slots, best, here, c.W, c.forward, c.name);
        // The ratios come from floats, so the sum matches the decimal value only to within
        // rounding.
        EXPECT_NEAR(best, c.bestAfter, 1e-6) << c.what;
        EXPECT_EQ(cand.contig, c.taken ? "chr1" : "old") << c.what;
        if (!c.taken) continue;
        EXPECT_EQ(cand.pos1, c.forward ? 500u : 900u) << c.what;
        EXPECT_EQ(cand.pos2, uint32_t(c.W)) << c.what;
        EXPECT_EQ(cand.orientation, c.forward ? 1 : 0) << c.what;
        EXPECT_EQ(cand.coverage1, slots["chr1"][c.forward ? 1 : 0].coverage) << c.what;
        EXPECT_EQ(cand.coverage2, here) << c.what;
    }
    // An unset slot is never taken.
    LeftFlankSlots unset;
    // Only the coverage is filled in. Its ratio 0.1 would give the sum 0.7, well below 5, so the
    // refusal has to come from the position left at its default.
    unset["chr1"][1].coverage = {10, 1};
    ResolveCandidate cand;
    cand.ratio2 = 1;
    double best = 5;
    chooseRightFlank(cand, unset, best, here, 700, true, "chr1");
    EXPECT_EQ(best, 5);
}

}  // namespace CoveragePileup_test
