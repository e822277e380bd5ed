#pragma once
// The byte-by-byte twins of the packed run counters and of
// checkPartialMatch2: one code (0-3) per base, one comparison per base. The
// tests hold the word-parallel versions against them, and the benchmark
// times both.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "algo/sv/PackedSeq.h"

namespace plain_match {

// One code per base; packCodes puts them from base index `at` of fresh
// words. Every other base slot of the array, the padding words included,
// holds random bases, as a neighbour in the pool would: no count may depend
// on them.
using Codes = std::vector<uint8_t>;

inline PackedWords packCodes(const Codes& c, size_t at = 0) {
    static std::mt19937_64 noise(99);
    PackedWords w((at + c.size() + BASE_PER_DATA - 1) / BASE_PER_DATA);
    BASE_BIN_TYPE* all = w.data() - kPackedPad;
    for (size_t i = 0; i < w.size() + 2 * kPackedPad; ++i) all[i] = noise();
    for (size_t i = 0; i < c.size(); ++i) {
        BASE_BIN_TYPE& word = w[(at + i) / BASE_PER_DATA];
        const unsigned bit = 2 * ((at + i) % BASE_PER_DATA);
        word = (word & ~(BASE_BIN_TYPE(3) << bit)) | BASE_BIN_TYPE(c[i]) << bit;
    }
    return w;
}

inline unsigned plainForward(const Codes& a, size_t i, const Codes& b, size_t j, long long limit) {
    long long k = 0;
    while (k < limit && a[i + k] == b[j + k]) ++k;
    return static_cast<unsigned>(std::max(0LL, k));
}

inline unsigned plainBackward(const Codes& a, size_t i, const Codes& b, size_t j, long long limit) {
    long long k = 0;
    while (k < limit && a[i - k] == b[j - k]) ++k;
    return static_cast<unsigned>(std::max(0LL, k));
}

// The overlap decision written out with the byte comparers; a is the whole
// array of seq1 (seq1 starts at base1 of it).
inline bool plainPartialMatch(const Codes& a, size_t len1, size_t base1, const Codes& b, size_t len2, int shift,
                              unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap, unsigned splitPos,
                              unsigned anchorPos, unsigned minRun, unsigned& fwd, unsigned& bwd) {
    long long s1 = std::max(shift, 0), s2 = shift < 0 ? -shift : 0;
    start1 = unsigned(s1);
    start2 = unsigned(s2);
    overlap = int(std::min(len2 - start2, len1 - start1));
    if (overlap < int(minOverlap) || start1 >= len1 || start2 >= len2) return true;
    fwd = bwd = 0;
    long long l1 = len1, l2 = len2, an = anchorPos, run = minRun, ov = overlap;
    long long o = shift + an, g, r;
    if (o < 1) {
        o = 0;
        g = -shift;
        r = std::min(l1, l2 + shift);
    } else {
        g = an;
        r = std::min(l1 - o, l2 - an);
    }
    long long t = r > 0 ? plainForward(a, base1 + o, b, g, r) : 0;
    fwd = unsigned(t);
    if (r > 0 && t < r && (t < run || an < run + s2 || an + run > ov + s2)) return true;
    long long v;
    if (o - 1 < l1)
        v = an - s2 > 0 ? plainBackward(a, base1 + o - 1, b, g - 1, an - s2) : 0;
    else
        v = g + l1 - o - s2 > 0 ? plainBackward(a, base1 + l1 - 1, b, g + l1 - o - 1, g + l1 - o - s2) : 0;
    bwd = unsigned(v + 1);
    if (v + t == ov) {
        fwd = unsigned(std::max<long long>(ov + s1, splitPos) - splitPos);
        bwd = start1 <= splitPos ? splitPos - start1 : 0;
        return false;
    }
    if (an < run + s2) return true;
    return an + run > ov + s2 || run > t || run >= v + 1 || (long long)minOverlap > v + 1 + t;
}

}  // namespace plain_match
