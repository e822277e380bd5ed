/*
 * Decides whether two reads agree when one is shifted against the other, on packed bases and on
 * plain text. checkPartialMatch2 counts equal bases forward and backward from an anchor and
 * accepts either a fully equal overlap or a long enough exact stretch. The text functions build on
 * textOverlapDiffers, which tests one shift: longestSuffixPrefixOverlap and splitPointShift call
 * it over a range of shifts and return at the first that agrees, so their search order decides the
 * result.
 */
#include "algo/sv/PackedMatch.h"
#include "base/Printer.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void assertionFailed(const char* text) {
    printMessage("Assertion \"%s\" failed\n", text);
    abort();
}

}  // namespace

bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t base1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap,
                        unsigned splitPos, unsigned anchorPos, unsigned minRun, unsigned& forwardRun,
                        unsigned& backwardRun) {
    start1 = shift > 0 ? static_cast<unsigned>(shift) : 0;
    start2 = shift < 0 ? static_cast<unsigned>(-static_cast<long long>(shift)) : 0;
    // A start beyond its sequence makes this subtraction wrap; the start tests on the next line
    // reject that case whatever overlap holds.
    overlap = static_cast<int>(std::min(len2 - start2, len1 - start1));
    if (overlap < static_cast<int>(minOverlap) || start1 >= len1 || start2 >= len2) return true;
    if (overlap < static_cast<int>(BASE_PER_DATA)) assertionFailed("len>=BASE_PER_DATA");
    forwardRun = 0;
    backwardRun = 0;

    const long long l1 = static_cast<long long>(len1), l2 = static_cast<long long>(len2);
    const long long s2 = start2, ov = overlap, anchor = anchorPos, run = minRun;
    // o is the anchor's place in seq1 and g the matching base of seq2: shift 5 and anchor 20 give
    // 25 and 20. With shift -10 and anchor 4 the anchor lies before seq1, so counting starts at
    // seq1's base 0 and seq2's base 10.
    long long o = static_cast<long long>(shift) + anchor, g, r;
    if (o < 1) {
        o = 0;
        g = -static_cast<long long>(shift);
        r = std::min(l1, l2 + shift);
    } else {
        g = anchor;
        r = std::min(l1 - o, l2 - anchor);
    }
    // The inline SSE2 counters rather than the public ones: for these short
    // overlaps a call into the AVX2 form costs more than it saves (measured
    // with the whole function built for AVX2 as well).
    long long t = packed_detail::forwardRun<packed_detail::Window>(seq1, base1 + static_cast<size_t>(o), seq2,
                                                                   static_cast<size_t>(g), r);
    forwardRun = static_cast<unsigned>(t);
    // After a mismatch inside the overlap, a short forward run or an anchor too near either edge
    // already rules out a match, so the backward count is skipped.
    if (r > 0 && t < r && (t < run || anchor < run + s2 || anchor + run > ov + s2)) return true;

    long long v;
    // Past seq1's end, counting starts from its last base instead: length 100, shift 50 and anchor
    // 60 pair base 99 with seq2's base 49. When o is 0 the limit is 0 or below, so no word is
    // read.
    if (o - 1 < l1)
        v = packed_detail::backwardRun<packed_detail::Window>(seq1, base1 + static_cast<size_t>(o) - 1, seq2,
                                                              static_cast<size_t>(g) - 1, anchor - s2);
    else
        v = packed_detail::backwardRun<packed_detail::Window>(seq1, base1 + len1 - 1, seq2,
                                                              static_cast<size_t>(g + l1 - o - 1), g + l1 - o - s2);
    backwardRun = static_cast<unsigned>(v + 1);

    if (v + t == ov) {
        // With start1 = 10, an overlap of 90 and splitPos = 50, forwardRun is 50 and backwardRun
        // 40.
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
    // Past this test both starts lie within their texts, so neither compare nor substr can throw.
    if (length < 0) return true;
    // Most shifts tried differ at once; the first base says so without a
    // call.
    if (length > 0 && a[size_t(start1)] != b[size_t(start2)]) return true;
    return a.compare(static_cast<size_t>(start1), static_cast<size_t>(length),
                     b.substr(static_cast<size_t>(start2), static_cast<size_t>(length))) != 0;
}

int longestSuffixPrefixOverlap(std::string_view a, std::string_view b, int count) {
    int s1, s2, len;
    // Rising shifts try the longest overlap first: count 40 and 100 bases in b go from shift -59
    // (overlap 99) to 39 (overlap 1). An empty b tries nothing.
    for (int i = count - static_cast<int>(b.size()) + 1; i <= count - 1; ++i)
        if (!textOverlapDiffers(a, b, i, s1, s2, len)) return count - i;
    return -1;
}

bool splitPointOverlap(std::string_view a, int splitA, std::string_view b, int splitB) {
    return splitPointShift(a, splitA, b, splitB).has_value();
}

std::optional<int> splitPointShift(std::string_view a, int splitA, std::string_view b, int splitB) {
    const int lenA = static_cast<int>(a.size()), lenB = static_cast<int>(b.size());
    // i0 puts the two split points on each other. Splits 60 and 50 in texts of 100 give i0 = 10,
    // allowed shifts -38 to 48, and the order 10, 11, 9, 12, 8.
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
        if (agrees(i0 + j)) return i0 + j;
        if (j > 0 && agrees(i0 - j)) return i0 - j;
    }
    return std::nullopt;
}
