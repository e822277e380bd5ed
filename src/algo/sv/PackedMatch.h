#pragma once
// Whether two clipped reads agree when laid over each other: run counters
// and the shifted-overlap test over packed bases (32 bases per word step),
// and the exact overlap tests on decoded texts.
//
// Everything here is pure and allocation-free; the packed arrays are only
// read, within the bases the limits and lengths name.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "algo/sv/PackedSeq.h"

namespace packed_detail {

// The n <= 32 bases from base index i in the low bits of one word (the
// bits above them are unspecified). The next word is read only when some of
// the n bases lie in it, so a sequence is never read past its last word.
inline uint64_t loadBases(const BASE_BIN_TYPE* s, size_t i, unsigned n) {
    size_t w = i / BASE_PER_DATA;
    unsigned slot = i % BASE_PER_DATA;
    uint64_t v = s[w] >> (2 * slot);
    if (slot != 0 && slot + n > BASE_PER_DATA) v |= s[w + 1] << (2 * (BASE_PER_DATA - slot));
    return v;
}

// The 32 bases from base index i, all of which lie in the sequence: one
// double-word shift, no branch; the second word is read only when the bases
// reach into it.
inline uint64_t load32(const BASE_BIN_TYPE* s, size_t i) {
    const BASE_BIN_TYPE* w = s + i / BASE_PER_DATA;
    const unsigned shift = 2 * (i % BASE_PER_DATA);
    const unsigned __int128 both = (static_cast<unsigned __int128>(w[shift != 0]) << 64) | w[0];
    return static_cast<uint64_t>(both >> shift);
}

// load32 from a fixed start, a word step (up or down) at a time: the word
// pointer, the shift and the second-word offset are worked out once.
class BaseStream {
public:
    BaseStream(const BASE_BIN_TYPE* s, size_t i)
        : w_(s + i / BASE_PER_DATA), shift_(2 * (i % BASE_PER_DATA)), next_(shift_ != 0) {}
    uint64_t operator[](ptrdiff_t step) const {
        const unsigned __int128 both = (static_cast<unsigned __int128>(w_[step + next_]) << 64) | w_[step];
        return static_cast<uint64_t>(both >> shift_);
    }

private:
    const BASE_BIN_TYPE* w_;
    unsigned shift_;
    ptrdiff_t next_;
};

inline uint64_t lowBases(unsigned n) { return n >= BASE_PER_DATA ? ~uint64_t(0) : (uint64_t(1) << (2 * n)) - 1; }

}  // namespace packed_detail

// Equal bases seq1[base1 + k] == seq2[base2 + k] for k = 0, 1, ..., up to
// limit; 0 for a limit of 0 or below, reading no word. Inline: these are
// the innermost loops of the junction search.
inline unsigned countForwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                long long limit) {
    using namespace packed_detail;
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    if (total < BASE_PER_DATA) {
        const unsigned n = static_cast<unsigned>(total);
        if (uint64_t x = (loadBases(seq1, base1, n) ^ loadBases(seq2, base2, n)) & lowBases(n))
            return static_cast<unsigned>(std::countr_zero(x) / 2);
        return n;
    }
    // The first 32 bases, then seq2 from its next word start on, so that
    // only seq1's words need shifting.
    if (uint64_t x = load32(seq1, base1) ^ load32(seq2, base2)) return static_cast<unsigned>(std::countr_zero(x) / 2);
    size_t k = BASE_PER_DATA - base2 % BASE_PER_DATA;
    if (k + BASE_PER_DATA <= total) {
        const BASE_BIN_TYPE* b = seq2 + (base2 + k) / BASE_PER_DATA;
        const BaseStream a(seq1, base1 + k);
        for (ptrdiff_t step = 0; k + BASE_PER_DATA <= total; k += BASE_PER_DATA, ++step)
            if (uint64_t x = a[step] ^ b[step]) return static_cast<unsigned>(k + std::countr_zero(x) / 2);
    }
    if (k < total) {
        // The last 32 bases of the stretch, whose low bases were compared
        // already: one whole load instead of a partial one.
        const unsigned done = static_cast<unsigned>(k + BASE_PER_DATA - total);
        const uint64_t x =
            (load32(seq1, base1 + total - BASE_PER_DATA) ^ load32(seq2, base2 + total - BASE_PER_DATA)) >> (2 * done);
        if (x != 0) return static_cast<unsigned>(k + std::countr_zero(x) / 2);
    }
    return static_cast<unsigned>(total);
}

// The same going down: seq1[base1 - k] against seq2[base2 - k]; the limit
// must not reach below base index 0 of either.
inline unsigned countBackwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                 long long limit) {
    using namespace packed_detail;
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    if (total < BASE_PER_DATA) {
        const unsigned n = static_cast<unsigned>(total);
        uint64_t x = (loadBases(seq1, base1 + 1 - n, n) ^ loadBases(seq2, base2 + 1 - n, n)) & lowBases(n);
        if (x == 0) return n;
        return static_cast<unsigned>(n - 1 - (63 - std::countl_zero(x)) / 2);
    }
    // The top 32 bases, then seq2's whole words below them, walked down.
    if (uint64_t x = load32(seq1, base1 + 1 - BASE_PER_DATA) ^ load32(seq2, base2 + 1 - BASE_PER_DATA))
        return static_cast<unsigned>(std::countl_zero(x) / 2);
    size_t k = (base2 + 1) % BASE_PER_DATA;
    if (k == 0) k = BASE_PER_DATA;
    if (k + BASE_PER_DATA <= total) {
        const BASE_BIN_TYPE* b = seq2 + (base2 + 1 - k) / BASE_PER_DATA - 1;
        const BaseStream a(seq1, base1 + 1 - k - BASE_PER_DATA);
        for (ptrdiff_t step = 0; k + BASE_PER_DATA <= total; k += BASE_PER_DATA, --step)
            if (uint64_t x = a[step] ^ b[step]) return static_cast<unsigned>(k + std::countl_zero(x) / 2);
    }
    if (k < total) {
        // The lowest 32 bases of the stretch; its high bases were compared
        // already.
        const unsigned done = static_cast<unsigned>(k + BASE_PER_DATA - total);
        const uint64_t x = (load32(seq1, base1 + 1 - total) ^ load32(seq2, base2 + 1 - total)) << (2 * done);
        if (x != 0) return static_cast<unsigned>(k + std::countl_zero(x) / 2);
    }
    return static_cast<unsigned>(total);
}

// seq1 is the len1 bases from base index base1 of its array, seq2 the len2
// bases from base 0 of its; shift places seq1's base `shift` against seq2's
// base 0 (a negative shift seq2's base -shift against seq1's base 0).
// Returns false when they are accepted as matching: the whole overlap
// agrees (then forwardRun and backwardRun are how much of it lies after and
// before splitPos in seq1), or the exact stretch around seq2's anchorPos
// runs at least minRun bases forward and more than minRun back, lies
// minRun inside the overlap on both sides and spans at least minOverlap
// bases with the anchor step (then they are the two runs, the backward one
// counting the anchor step). True when they do not match.
//
// An overlap that passes minOverlap must be at least BASE_PER_DATA bases;
// callers pass a minOverlap of at least 32, and a violation aborts.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t base1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap,
                        unsigned splitPos, unsigned anchorPos, unsigned minRun, unsigned& forwardRun,
                        unsigned& backwardRun);

// Lays a's character `shift` on b's first (a negative shift b's -shift on
// a's first) and compares the overlap: true when it differs or when the
// overlap length is negative, false when it agrees (an empty one agrees).
bool textOverlapDiffers(std::string_view a, std::string_view b, int shift, int& start1, int& start2, int& length);
// count - i for the first shift i in count - |b| + 1, ..., count - 1 whose
// overlap agrees, -1 for none; with count = |a| the longest proper overlap
// of a's end with b's start.
int longestSuffixPrefixOverlap(std::string_view a, std::string_view b, int count);
// Whether a (split at splitA) and b (split at splitB) agree at a shift near
// splitA - splitB, trying that shift first and then moving away from it a
// step at a time, the larger shift of each step first.
bool splitPointOverlap(std::string_view a, int splitA, std::string_view b, int splitB);
// The shift splitPointOverlap agrees at (b's base i under a's base i +
// shift), or nullopt.
std::optional<int> splitPointShift(std::string_view a, int splitA, std::string_view b, int splitB);
