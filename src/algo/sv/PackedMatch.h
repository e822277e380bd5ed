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

inline uint64_t lowBases(unsigned n) { return n >= BASE_PER_DATA ? ~uint64_t(0) : (uint64_t(1) << (2 * n)) - 1; }

// 32 bases at a time from a fixed start slot: the slot is the same for every
// step of a run, so its shifts and its second-word test are set up once.
class BaseStream {
public:
    BaseStream(const BASE_BIN_TYPE* s, size_t i) : w_(s + i / BASE_PER_DATA), slot_(i % BASE_PER_DATA) {}
    // The 32 bases from word step `step` on; every one of them lies in the
    // sequence.
    uint64_t full(size_t step) const {
        const BASE_BIN_TYPE* w = w_ + step;
        if (slot_ == 0) return *w;
        return (w[0] >> (2 * slot_)) | (w[1] << (2 * (BASE_PER_DATA - slot_)));
    }
    // The first n < 32 bases from step `step` on (the bits above them
    // unspecified), reading the next word only when some of them lie in it.
    uint64_t part(size_t step, unsigned n) const { return loadBases(w_ + step, slot_, n); }

private:
    const BASE_BIN_TYPE* w_;
    unsigned slot_;
};

}  // namespace packed_detail

// Equal bases seq1[base1 + k] == seq2[base2 + k] for k = 0, 1, ..., up to
// limit; 0 for a limit of 0 or below, reading no word. Inline: these are
// the innermost loops of the junction search.
inline unsigned countForwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                long long limit) {
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    const packed_detail::BaseStream a(seq1, base1), b(seq2, base2);
    size_t step = 0;
    for (; (step + 1) * BASE_PER_DATA <= total; ++step)
        if (uint64_t x = a.full(step) ^ b.full(step))
            return static_cast<unsigned>(step * BASE_PER_DATA + std::countr_zero(x) / 2);
    if (unsigned n = static_cast<unsigned>(total - step * BASE_PER_DATA)) {
        if (uint64_t x = (a.part(step, n) ^ b.part(step, n)) & packed_detail::lowBases(n))
            return static_cast<unsigned>(step * BASE_PER_DATA + std::countr_zero(x) / 2);
    }
    return static_cast<unsigned>(total);
}

// The same going down: seq1[base1 - k] against seq2[base2 - k]; the limit
// must not reach below base index 0 of either.
inline unsigned countBackwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                 long long limit) {
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    // Read as forward streams from the low end: a partial head of `rest`
    // bases, then whole words, walked from the last word down.
    const size_t rest = total % BASE_PER_DATA, words = total / BASE_PER_DATA;
    const size_t low1 = base1 + 1 - total, low2 = base2 + 1 - total;
    const packed_detail::BaseStream a(seq1, low1), b(seq2, low2), wa(seq1, low1 + rest), wb(seq2, low2 + rest);
    for (size_t k = 0; k < words; ++k)
        if (uint64_t x = wa.full(words - 1 - k) ^ wb.full(words - 1 - k))
            return static_cast<unsigned>(k * BASE_PER_DATA + std::countl_zero(x) / 2);
    if (rest != 0) {
        uint64_t x = (a.part(0, static_cast<unsigned>(rest)) ^ b.part(0, static_cast<unsigned>(rest))) &
                     packed_detail::lowBases(static_cast<unsigned>(rest));
        if (x != 0) {
            unsigned top = (63 - std::countl_zero(x)) / 2;
            return static_cast<unsigned>(words * BASE_PER_DATA + (rest - 1 - top));
        }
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
