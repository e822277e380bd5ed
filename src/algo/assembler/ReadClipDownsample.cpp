/*
 * Thins clips to a depth budget by sorting them into bins by start offset, finding the per-bin
 * quota that uses the budget, and shuffling only the bins that exceed it. Small inputs are copied
 * through unchanged.
 */
#include "algo/assembler/ReadClipDownsample.h"

#include <algorithm>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

void downsampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int32_t refLength,
                         int32_t targetDepth) {
    // Cleared before the input is read, so `out` must not be the same vector as `clips`.
    out.clear();
    if (refLength < 0 || targetDepth < 0)
        throw std::invalid_argument(errorMessage("downsampleReadClips: negative reference length %d or target depth %d",
                                                 refLength, targetDepth));
    if (clips.empty()) return;
    uint32_t minPos = UINT32_MAX;
    int32_t maxLen = 0;
    for (const ReadClip& c : clips) {
        minPos = std::min(minPos, uint32_t(c.read->pos));
        maxLen = std::max(maxLen, c.read->len);
    }
    if (maxLen <= 0) return;
    // In 64 bits: a long region at a high depth must not wrap the budget.
    const int64_t nBins = int64_t(refLength) + maxLen;
    // With refLength 900, a longest read of 100 and depth 50, there are 1000 bins and a budget of
    // 500 clips.
    const int64_t target = int64_t(targetDepth) * nBins / maxLen;
    if (target >= int64_t(clips.size())) {
        out = clips;
        return;
    }

    out.reserve(size_t(target));
    std::vector<std::vector<const ReadClip*>> bins(static_cast<size_t>(nBins));
    for (const ReadClip& c : clips) {
        const int64_t at = std::clamp<int64_t>(int32_t(uint32_t(c.read->pos) - minPos), 0, nBins - 1);
        bins[size_t(at)].push_back(&c);
    }

    // Bins with fewer clips than an equal share hand the rest of their share
    // on to the fuller ones.
    std::vector<int64_t> counts(bins.size());
    for (size_t i = 0; i < bins.size(); ++i) counts[i] = int64_t(bins[i].size());
    std::sort(counts.begin(), counts.end());
    int64_t quota = target / nBins;
    // Walks the sorted counts, removing bins that fit whole. With a budget of 10 and counts 1, 2,
    // 9, the quota rises from 3 to 4 to 7, and 1 + 2 + 7 clips are kept.
    if (counts[0] < quota && nBins != 1) {
        int64_t remaining = target - counts[0];
        int64_t n = nBins - 1;
        size_t next = 1;
        for (;;) {
            quota = remaining / n;
            const int64_t c = counts[next];
            if (!(c < quota)) break;
            remaining -= c;
            if (--n <= 0) break;
            ++next;
        }
    }

    for (std::vector<const ReadClip*>& bin : bins) {
        if (int64_t(bin.size()) > quota) {
            // A new generator per bin makes the shuffle order depend on that bin's size alone, not
            // on the bins before it.
            MinStdRandom rng(1);
            shuffleMinStd(bin, rng);
            for (int64_t i = 0; i < quota; ++i) out.push_back(*bin[size_t(i)]);
        } else {
            for (const ReadClip* c : bin) out.push_back(*c);
        }
    }
}
