#pragma once
// Caps the read clips of a region before multi-k-mer assembly so that its
// depth is about a target depth, spreading the budget over the clips' start
// offsets. The choice is pseudo-random with a fixed seed: the same input
// always gives the same output, on every platform and library version.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct ReadClip;

// Replaces `out` with copies of the kept clips. The budget is targetDepth x
// (refLength + L) / L clips, L the longest read; below it every clip is
// kept in input order. Otherwise the clips go into one bin per start offset
// from the earliest read start (later starts into the last bin), every bin
// gets an equal quota of the budget, raised by what bins with fewer clips
// leave unused, and a bin with more clips than the quota keeps the first
// quota of its clips after a shuffle seeded anew with 1 (bins in offset
// order, clips of a bin within their order). No clip is kept when every read
// has length 0. Throws std::invalid_argument for a negative refLength or
// targetDepth.
void downsampleReadClips(const std::vector<ReadClip>& clips, std::vector<ReadClip>& out, int32_t refLength,
                         int32_t targetDepth);

// The minimal-standard generator (multiplier 16807, modulus 2^31 - 1) that
// drives the shuffle; its state is one of 1 .. 2147483646.
class MinStdRandom {
public:
    explicit MinStdRandom(uint32_t seed = 1) : state_(seed) {}
    uint32_t next() {
        state_ = uint32_t(uint64_t(state_) * 16807u % 2147483647u);
        return state_;
    }
    // A value in [0, m) for 1 <= m <= 2147483645, drawn without bias by
    // rejecting the draws above the largest multiple of m.
    uint32_t below(uint32_t m) {
        const uint32_t scale = 2147483645u / m;
        uint32_t s;
        do s = next() - 1;
        while (!(s < m * scale));
        return s / scale;
    }

private:
    uint32_t state_;
};

// Fisher-Yates over `items` from the front: entry i (1, 2, ...) swaps with
// an entry drawn from 0 .. i.
template <class T>
void shuffleMinStd(std::vector<T>& items, MinStdRandom& rng) {
    for (size_t i = 1; i < items.size(); ++i) {
        const size_t j = rng.below(uint32_t(i + 1));
        std::swap(items[i], items[j]);
    }
}
