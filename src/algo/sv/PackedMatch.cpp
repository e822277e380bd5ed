#include "algo/sv/PackedMatch.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void assertionFailed(const char* text) {
    fprintf(stderr, "Assertion \"%s\" failed\n", text);
    abort();
}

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

}  // namespace

unsigned countForwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                         long long limit) {
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    const BaseStream a(seq1, base1), b(seq2, base2);
    size_t step = 0;
    for (; (step + 1) * BASE_PER_DATA <= total; ++step)
        if (uint64_t x = a.full(step) ^ b.full(step))
            return static_cast<unsigned>(step * BASE_PER_DATA + std::countr_zero(x) / 2);
    if (unsigned n = static_cast<unsigned>(total - step * BASE_PER_DATA)) {
        if (uint64_t x = (a.part(step, n) ^ b.part(step, n)) & lowBases(n))
            return static_cast<unsigned>(step * BASE_PER_DATA + std::countr_zero(x) / 2);
    }
    return static_cast<unsigned>(total);
}

unsigned countBackwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                          long long limit) {
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    // Read as forward streams from the low end: a partial head of `rest`
    // bases, then whole words, walked from the last word down.
    const size_t rest = total % BASE_PER_DATA, words = total / BASE_PER_DATA;
    const size_t low1 = base1 + 1 - total, low2 = base2 + 1 - total;
    const BaseStream a(seq1, low1), b(seq2, low2), wa(seq1, low1 + rest), wb(seq2, low2 + rest);
    for (size_t k = 0; k < words; ++k)
        if (uint64_t x = wa.full(words - 1 - k) ^ wb.full(words - 1 - k))
            return static_cast<unsigned>(k * BASE_PER_DATA + std::countl_zero(x) / 2);
    if (rest != 0) {
        uint64_t x = (a.part(0, static_cast<unsigned>(rest)) ^ b.part(0, static_cast<unsigned>(rest))) &
                     lowBases(static_cast<unsigned>(rest));
        if (x != 0) {
            unsigned top = (63 - std::countl_zero(x)) / 2;
            return static_cast<unsigned>(words * BASE_PER_DATA + (rest - 1 - top));
        }
    }
    return static_cast<unsigned>(total);
}

bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t base1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap,
                        unsigned splitPos, unsigned anchorPos, unsigned minRun, unsigned& forwardRun,
                        unsigned& backwardRun) {
    start1 = shift > 0 ? static_cast<unsigned>(shift) : 0;
    start2 = shift < 0 ? static_cast<unsigned>(-static_cast<long long>(shift)) : 0;
    overlap = static_cast<int>(std::min(len2 - start2, len1 - start1));
    if (overlap < static_cast<int>(minOverlap) || start1 >= len1 || start2 >= len2) return true;
    if (overlap < static_cast<int>(BASE_PER_DATA)) assertionFailed("len>=BASE_PER_DATA");
    forwardRun = 0;
    backwardRun = 0;

    const long long l1 = static_cast<long long>(len1), l2 = static_cast<long long>(len2);
    const long long s2 = start2, ov = overlap, anchor = anchorPos, run = minRun;
    long long o = static_cast<long long>(shift) + anchor, g, r;
    if (o < 1) {
        o = 0;
        g = -static_cast<long long>(shift);
        r = std::min(l1, l2 + shift);
    } else {
        g = anchor;
        r = std::min(l1 - o, l2 - anchor);
    }
    long long t = countForwardRun(seq1, base1 + static_cast<size_t>(o), seq2, static_cast<size_t>(g), r);
    forwardRun = static_cast<unsigned>(t);
    if (r > 0 && t < r && (t < run || anchor < run + s2 || anchor + run > ov + s2)) return true;

    long long v;
    if (o - 1 < l1)
        v = countBackwardRun(seq1, base1 + static_cast<size_t>(o) - 1, seq2, static_cast<size_t>(g) - 1, anchor - s2);
    else
        v = countBackwardRun(seq1, base1 + len1 - 1, seq2, static_cast<size_t>(g + l1 - o - 1), g + l1 - o - s2);
    backwardRun = static_cast<unsigned>(v + 1);

    if (v + t == ov) {
        forwardRun = static_cast<unsigned>(std::max<long long>(ov + start1, splitPos) - splitPos);
        backwardRun = start1 <= splitPos ? splitPos - start1 : 0;
        return false;
    }
    if (anchor < run + s2) return true;
    return anchor + run > ov + s2 || run > t || run >= v + 1 || static_cast<long long>(minOverlap) > v + 1 + t;
}

bool textOverlapDiffers(std::string_view a, std::string_view b, int shift, int& start1, int& start2, int& length) {
    start1 = std::max(shift, 0);
    start2 = std::max(-shift, 0);
    length = static_cast<int>(
        std::min(static_cast<long long>(a.size()) - start1, static_cast<long long>(b.size()) - start2));
    if (length < 0) return true;
    return a.compare(static_cast<size_t>(start1), static_cast<size_t>(length),
                     b.substr(static_cast<size_t>(start2), static_cast<size_t>(length))) != 0;
}

int longestSuffixPrefixOverlap(std::string_view a, std::string_view b, int count) {
    int s1, s2, len;
    for (int i = count - static_cast<int>(b.size()) + 1; i <= count - 1; ++i)
        if (!textOverlapDiffers(a, b, i, s1, s2, len)) return count - i;
    return -1;
}

bool splitPointOverlap(std::string_view a, int splitA, std::string_view b, int splitB) {
    const int lenA = static_cast<int>(a.size()), lenB = static_cast<int>(b.size());
    const int i0 = splitA - splitB;
    const int upper = std::min(splitA, lenA - splitB - 1);
    const int lower = -std::min(splitB, lenB - splitA - 1);
    const int steps = std::max(std::min(splitB, lenA - splitA - 1), std::min(splitA, lenB - splitB - 1));
    int s1, s2, len;
    auto agrees = [&](int s) {
        bool allowed = (s >= 0 && s < upper) || (s < 0 && s > lower);
        return allowed && !textOverlapDiffers(a, b, s, s1, s2, len);
    };
    for (int j = 0; j < steps; ++j) {
        if (agrees(i0 + j)) return true;
        if (j > 0 && agrees(i0 - j)) return true;
    }
    return false;
}
