// Read-clip downsampling: the budget, the water-filled quota and the clamp
// to the last bin as a table; the generator against the standard's
// minstd_rand0; and random inputs against a short Python reimplementation
// of the quota and the shuffle, clip for clip in the same order.
#include "algo/assembler/ReadClipDownsample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "support/TestSupport.h"

namespace ReadClipDownsample_test {

using olvex::test::python3;
using olvex::test::requirePython;
using olvex::test::runOk;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

// Clips over reads given as (start, length); clip i points at read i.
struct Clips {
    // Each clip holds a pointer to its read, so the reads live in a deque: growing it at the end
    // leaves the addresses of earlier reads valid, where a vector could move them. A copied Clips
    // would still have clips pointing at the reads of the original.
    std::deque<Read> reads;
    std::vector<ReadClip> clips;

    // Every copy gets a Read of its own, even at the same start and length. That lets indices()
    // tell equal-looking clips apart by address.
    void add(int32_t pos, int32_t len, int copies = 1) {
        for (int i = 0; i < copies; ++i) {
            Read& r = reads.emplace_back();
            r.pos = pos;
            r.len = len;
            r.end = pos + len;
            ReadClip c;
            c.read = &r;
            c.sloc = Locus(pos);
            c.eloc = Locus(pos + len);
            c.eoff = len;
            clips.push_back(c);
        }
    }
    // The input index of every kept clip, in output order.
    std::vector<int> indices(const std::vector<ReadClip>& out) const {
        // Maps the read address back to the input position. The at() below throws if the output
        // holds a clip whose read was never in the input, so a foreign clip cannot go unnoticed.
        std::map<const Read*, int> index;
        for (size_t i = 0; i < clips.size(); ++i) index[clips[i].read] = int(i);
        std::vector<int> got;
        for (const ReadClip& c : out) got.push_back(index.at(c.read));
        return got;
    }
};

// Half-open: range(0, 3) gives 0, 1, 2, and from >= to gives an empty vector.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(ReadClipDownsample, BudgetQuotaAndBins) {
    struct Case {
        const char* name;
        // The budget is targetDepth * (refLength + longest read) / longest read, in whole numbers;
        // the bin count is refLength + longest read. With 300, 10 and reads of 100 that is 400
        // bins and a budget of 40 clips.
        int32_t refLength, targetDepth;
        std::vector<std::tuple<int32_t, int32_t, int>> reads;  // start, length, copies
        size_t kept;
        // Per read start, the clips kept (when not empty).
        std::map<int32_t, int> perStart;
        bool inputOrder;  // every clip kept, in input order
    };
    // The counts add up to 3475, above the budget of 3000, so the all-kept path is not taken.
    // Every start holds at least 61 clips, one more than the final quota, so each one has to be
    // cut to exactly 60.
    std::vector<std::tuple<int32_t, int32_t, int>> fifty;  // 50 starts holding 61 to 80 clips
    std::map<int32_t, int> sixtyEach;
    for (int i = 0; i < 50; ++i) {
        fifty.emplace_back(1000 + 9 * i, 150, 61 + i % 20);
        sixtyEach[1000 + 9 * i] = 60;
    }
    // For the shared last bin, 10 + 10 gives 20 bins and a budget of 20 for 23 clips. The 18 empty
    // bins drop out first, leaving 20 / 2 = 10 each; the bin of 3 is below that, so the other bin
    // gets 20 - 3 = 17. How those 17 split between starts 150 and 160 depends on the shuffle, so
    // only start 100 has an expected count.
    const std::vector<Case> cases = {
        {"40 clips within a budget of 10 x 400 / 100: all, in input order",
         300,
         10,
         {{500, 100, 10}, {505, 100, 10}, {520, 100, 20}},
         40,
         {},
         true},
        {"41 clips: the quota of 40 / 400 bins is 0 and no bin has fewer clips",
         300,
         10,
         {{500, 100, 10}, {505, 100, 11}, {520, 100, 20}},
         0,
         {},
         false},
        {"450 bins, budget 3000: the 400 empty bins hand their share to 50 starts, 60 each", 300, 1000, fifty, 3000,
         sixtyEach, false},
        {"starts past the last bin share it: 3 + 17 of the 20 far clips",
         10,
         10,
         {{100, 10, 3}, {150, 10, 10}, {160, 10, 10}},
         20,
         {{100, 3}},
         false},
        {"reads of length 0 keep nothing", 300, 1000, {{100, 0, 5}, {120, 0, 5}}, 0, {}, false},
        {"no clips", 300, 1000, {}, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clips in;
        for (const auto& [pos, len, copies] : c.reads) in.add(pos, len, copies);
        std::vector<ReadClip> out(3);  // replaced, not appended to
        downsampleReadClips(in.clips, out, c.refLength, c.targetDepth);
        ASSERT_EQ(out.size(), c.kept);
        const std::vector<int> got = in.indices(out);
        if (c.inputOrder) {
            EXPECT_EQ(got, range(0, int(in.clips.size())));
        }
        std::map<int32_t, int> perStart;
        for (const ReadClip& k : out) ++perStart[k.read->pos];
        // A start with no kept clip reads as 0 here, because operator[] inserts a zero, and so
        // fails against its expected count.
        for (const auto& [start, n] : c.perStart) EXPECT_EQ(perStart[start], n) << start;
        // Kept clips come in bin order.
        if (out.empty()) continue;
        // Taken from the input, not the output, since the clips that define the lowest start or
        // the longest read may themselves have been dropped.
        int32_t minPos = INT32_MAX, maxLen = 0;
        for (const ReadClip& k : in.clips) {
            minPos = std::min(minPos, k.read->pos);
            maxLen = std::max(maxLen, k.read->len);
        }
        // Starts beyond the last bin are clamped into it: with 20 bins, offsets 50 and 60 both
        // become 19. The check below therefore allows any order among clips of one bin.
        auto bin = [&](const ReadClip& k) { return std::min(k.read->pos - minPos, c.refLength + maxLen - 1); };
        for (size_t i = 1; i < out.size(); ++i) EXPECT_LE(bin(out[i - 1]), bin(out[i]));
    }
}

TEST(ReadClipDownsample, NegativeLengthOrDepthIsRefused) {
    Clips in;
    in.add(100, 50, 3);
    std::vector<ReadClip> out;
    // Each pair has just one negative value, so both arguments are shown to be refused on their
    // own.
    for (auto [refLength, depth] : {std::pair{-1, 10}, std::pair{300, -1}})
        EXPECT_THROW(downsampleReadClips(in.clips, out, refLength, depth), std::invalid_argument);
}

TEST(ReadClipDownsample, GeneratorIsTheMinimalStandardOne) {
    // A default-constructed generator has to start from the state that seed 1 gives, so the first
    // draw is 16807. Each draw follows from the one before, so the loop stops at the first
    // difference.
    MinStdRandom ours;
    std::minstd_rand0 standard(1);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(ours.next(), standard()) << i;
}

// The quota and the shuffle written again from their description.
const char* const kOracle = R"PY(
import sys
def shuffle(items):
    s = 1
    for i in range(1, len(items)):
        m = i + 1
        scale = 2147483645 // m
        while True:
            s = s * 16807 % 2147483647
            if s - 1 < m * scale:
                break
        j = (s - 1) // scale
        items[i], items[j] = items[j], items[i]

def downsample(ref_length, depth, reads):
    if not reads:
        return []
    min_pos = min(p for p, _ in reads)
    max_len = max(l for _, l in reads)
    if max_len == 0:
        return []
    n_bins = ref_length + max_len
    target = depth * n_bins // max_len
    if target >= len(reads):
        return list(range(len(reads)))
    bins = [[] for _ in range(n_bins)]
    for i, (p, _) in enumerate(reads):
        bins[min(max(p - min_pos, 0), n_bins - 1)].append(i)
    counts = sorted(len(b) for b in bins)
    quota = target // n_bins
    if counts[0] < quota and n_bins != 1:
        remaining, n, nxt = target - counts[0], n_bins - 1, 1
        while True:
            quota = remaining // n
            if counts[nxt] < quota:
                remaining -= counts[nxt]
                n -= 1
                if n > 0:
                    nxt += 1
                    continue
            break
    out = []
    for b in bins:
        if len(b) > quota:
            shuffle(b)
            out += b[:quota]
        else:
            out += b
    return out

for line in open(sys.argv[1]):
    f = list(map(int, line.split()))
    reads = [(f[i], f[i + 1]) for i in range(2, len(f), 2)]
    print(" ".join(map(str, downsample(f[0], f[1], reads))))
)PY";

TEST(ReadClipDownsample, RandomInputsMatchAReimplementation) {
    ASSERT_TRUE(requirePython("sys"));
    std::mt19937 rng(124);
    // Both ends are included, hence the + 1: pick(0, 60) can return 0 and 60. It needs lo <= hi.
    auto pick = [&](int lo, int hi) { return lo + int(rng() % uint32_t(hi - lo + 1)); };
    std::vector<Clips> inputs(40);
    std::vector<std::pair<int32_t, int32_t>> settings;
    std::ostringstream text;
    for (Clips& in : inputs) {
        // Zero is a possible draw for both; a depth of 0 makes the budget 0, so nothing is kept.
        const int32_t refLength = pick(0, 400), depth = pick(0, 60);
        // The spread can exceed refLength + maxLen, which sends some starts into the last bin.
        // With 100 and a longest read of 50, a start 300 above the lowest lands in bin 149.
        const int32_t base = pick(1000, 5000), spread = pick(1, 700), maxLen = pick(1, 151);
        for (int n = pick(1, 900); n > 0; --n) in.add(base + pick(0, spread), pick(0, maxLen));
        settings.emplace_back(refLength, depth);
        // One line per input: reference length, depth, then start and length pairs, which the
        // script reads from its third field on.
        text << refLength << ' ' << depth;
        for (const ReadClip& c : in.clips) text << ' ' << c.read->pos << ' ' << c.read->len;
        text << '\n';
    }
    TempDir dir;
    writeFile(dir.file("oracle.py"), kOracle);
    writeFile(dir.file("cases.txt"), text.str());
    const std::vector<std::string> want =
        olvex::test::splitLines(runOk({python3(), dir.file("oracle.py"), dir.file("cases.txt")}));
    // Guards want[i] below. The script prints a line even when it keeps nothing, so line i belongs
    // to input i.
    ASSERT_GE(want.size(), inputs.size());
    int downsampled = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<ReadClip> out;
        downsampleReadClips(inputs[i].clips, out, settings[i].first, settings[i].second);
        std::string got;
        // The space goes before every index but the first, matching the script's join; an empty
        // result gives an empty string.
        for (int idx : inputs[i].indices(out)) got += (got.empty() ? "" : " ") + std::to_string(idx);
        EXPECT_EQ(got, want[i]);
        downsampled += out.size() < inputs[i].clips.size();
        // A second run gives the same clips in the same order.
        std::vector<ReadClip> again;
        // Would differ if generator state carried over from one call to the next.
        downsampleReadClips(inputs[i].clips, again, settings[i].first, settings[i].second);
        EXPECT_EQ(inputs[i].indices(again), inputs[i].indices(out));
    }
    EXPECT_GE(downsampled, 10);  // the draws, not only the all-kept path
}

}  // namespace

}  // namespace ReadClipDownsample_test
