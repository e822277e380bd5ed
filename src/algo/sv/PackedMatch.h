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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define OLVEX_PACKED_AVX2 1
#endif

#include "algo/sv/PackedSeq.h"

namespace packed_detail {

// The counters compare 128 bases (four words' worth) at a time, with no
// edge checks: they read whole words past both ends of the stretch (at most
// kPackedPad beyond the words that hold it) and clip the run to the limit,
// so whatever lies past the limit cannot change the count.
inline constexpr size_t kWindow = 4 * BASE_PER_DATA;

// The scalar form: word j of the window is word j of `w` shifted down by
// `shift` bits with the low bits of word j + 1 above it.
struct ScalarWindow {
    static uint64_t word(const BASE_BIN_TYPE* w, unsigned shift, int j) {
        // Two steps for the upper part, so that shift 0 shifts by 64 bits
        // without undefined behaviour.
        return (w[j] >> shift) | ((w[j + 1] << 1) << (63 - shift));
    }
    // Index of the first differing base of the windows from a and b, 128 or
    // more when they agree.
    static unsigned first(const BASE_BIN_TYPE* a, unsigned sa, const BASE_BIN_TYPE* b, unsigned sb) {
        unsigned r = kWindow;
        for (int j = 3; j >= 0; --j) {
            const uint64_t x = word(a, sa, j) ^ word(b, sb, j);
            r = x ? 32 * unsigned(j) + unsigned(std::countr_zero(x)) / 2 : r;
        }
        return r;
    }
    // How many bases down from the window's top the highest differing base
    // lies, 128 or more when they agree.
    static unsigned last(const BASE_BIN_TYPE* a, unsigned sa, const BASE_BIN_TYPE* b, unsigned sb) {
        unsigned r = kWindow;
        for (int j = 0; j < 4; ++j) {
            const uint64_t x = word(a, sa, j) ^ word(b, sb, j);
            r = x ? 32 * unsigned(3 - j) + unsigned(std::countl_zero(x)) / 2 : r;
        }
        return r;
    }
};

#if defined(__SSE2__)
// The same on two 64-base halves: a 64-bit shift by 64 gives zero, so the
// funnel needs no case for shift 0; a byte mask then finds the first (or
// last) differing byte and the bits of that byte the base within it.
struct Sse2Window {
    static __m128i half(const BASE_BIN_TYPE* w, __m128i down, __m128i up) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 1));
        return _mm_or_si128(_mm_srl_epi64(lo, down), _mm_sll_epi64(hi, up));
    }
    // Bit i set when byte i (bases 4i to 4i + 3) differs; the xor in bytes.
    static uint32_t differingBytes(const BASE_BIN_TYPE* a, unsigned sa, const BASE_BIN_TYPE* b, unsigned sb,
                                   uint8_t (&bytes)[32]) {
        const __m128i sixtyFour = _mm_cvtsi32_si128(64);
        const __m128i downA = _mm_cvtsi32_si128(int(sa)), upA = _mm_sub_epi64(sixtyFour, downA);
        const __m128i downB = _mm_cvtsi32_si128(int(sb)), upB = _mm_sub_epi64(sixtyFour, downB);
        const __m128i x0 = _mm_xor_si128(half(a, downA, upA), half(b, downB, upB));
        const __m128i x1 = _mm_xor_si128(half(a + 2, downA, upA), half(b + 2, downB, upB));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), x0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + 16), x1);
        const __m128i zero = _mm_setzero_si128();
        const uint32_t same = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x0, zero))) |
                              uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(x1, zero))) << 16;
        return ~same;
    }
    static unsigned first(const BASE_BIN_TYPE* a, unsigned sa, const BASE_BIN_TYPE* b, unsigned sb) {
        alignas(16) uint8_t bytes[32];
        const uint32_t d = differingBytes(a, sa, b, sb, bytes);
        // Byte 32 stands for "none" and reads byte 0: at least 128 either way.
        const unsigned byte = unsigned(std::countr_zero(uint64_t(d) | uint64_t(1) << 32));
        return 4 * byte + unsigned(std::countr_zero(bytes[byte & 31] | 0x100u)) / 2;
    }
    static unsigned last(const BASE_BIN_TYPE* a, unsigned sa, const BASE_BIN_TYPE* b, unsigned sb) {
        alignas(16) uint8_t bytes[32];
        const uint32_t d = differingBytes(a, sa, b, sb, bytes);
        // One more than the highest differing byte, 0 for none (which reads
        // byte 31 and gives at least 128).
        const unsigned above = unsigned(std::bit_width(d));
        const unsigned topBit = unsigned(std::bit_width(bytes[(above - 1) & 31] | 1u)) - 1;
        return 4 * (BASE_PER_DATA - above) + 3 - topBit / 2;
    }
};
using Window = Sse2Window;
#else
using Window = ScalarWindow;
#endif

#if defined(OLVEX_PACKED_AVX2)
// The whole window in one 256-bit register. Built for AVX2 (with BMI1 and
// LZCNT) whatever the rest of the build targets, and called only where the
// processor has them (hasAvx2); tzcnt and lzcnt give 32 for a zero word, so
// the "none" cases need no guard bit.
#define OLVEX_AVX2_TARGET gnu::target("avx2,bmi,lzcnt"), gnu::always_inline
// Entry 2k is the shift 2k down, entry 2k + 1 the matching 64 - 2k up; a
// 16-byte read from either only uses its low word.
alignas(64) inline constexpr uint64_t kShiftCounts[2 * BASE_PER_DATA + 2] = {
    0,  64, 2,  62, 4,  60, 6,  58, 8,  56, 10, 54, 12, 52, 14, 50, 16, 48, 18, 46, 20, 44,
    22, 42, 24, 40, 26, 38, 28, 36, 30, 34, 32, 32, 34, 30, 36, 28, 38, 26, 40, 24, 42, 22,
    44, 20, 46, 18, 48, 16, 50, 14, 52, 12, 54, 10, 56, 8,  58, 6,  60, 4,  62, 2,  0,  0};

struct Avx2Window {
    [[OLVEX_AVX2_TARGET]] static inline __m256i row(const BASE_BIN_TYPE* w, __m128i down, __m128i up) {
        const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 1));
        return _mm256_or_si256(_mm256_srl_epi64(lo, down), _mm256_sll_epi64(hi, up));
    }
    [[OLVEX_AVX2_TARGET]] static inline uint32_t differingBytes(const BASE_BIN_TYPE* a, __m128i downA, __m128i upA,
                                                                const BASE_BIN_TYPE* b, __m128i downB, __m128i upB,
                                                                uint8_t (&bytes)[32]) {
        const __m256i x = _mm256_xor_si256(row(a, downA, upA), row(b, downB, upB));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), x);
        return ~uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, _mm256_setzero_si256())));
    }
    [[OLVEX_AVX2_TARGET]] static inline unsigned first(const BASE_BIN_TYPE* a, __m128i downA, __m128i upA,
                                                       const BASE_BIN_TYPE* b, __m128i downB, __m128i upB,
                                                       uint8_t (&bytes)[32]) {
        const unsigned byte = unsigned(std::countr_zero(differingBytes(a, downA, upA, b, downB, upB, bytes)));
        return 4 * byte + unsigned(std::countr_zero(uint32_t(bytes[byte & 31]))) / 2;
    }
    [[OLVEX_AVX2_TARGET]] static inline unsigned last(const BASE_BIN_TYPE* a, __m128i downA, __m128i upA,
                                                      const BASE_BIN_TYPE* b, __m128i downB, __m128i upB,
                                                      uint8_t (&bytes)[32]) {
        const unsigned below = unsigned(std::countl_zero(differingBytes(a, downA, upA, b, downB, upB, bytes)));
        // Leading zeros of the byte widened to 32 bits are 24 more than its
        // own; a zero byte (the "none" case) still gives at least 128.
        return 4 * below + unsigned(std::countl_zero(uint32_t(bytes[(31 - below) & 31]))) / 2 - 12;
    }
    // Shift counts from a table rather than built in registers: the
    // shifts read them straight from memory, which saves the set-up that
    // dominates a one-window call.
    [[OLVEX_AVX2_TARGET]] static inline __m128i down(unsigned shift) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftCounts + shift));
    }
    [[OLVEX_AVX2_TARGET]] static inline __m128i up(unsigned shift) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftCounts + shift + 1));
    }
};

[[gnu::target("avx2,bmi,lzcnt")]] inline unsigned forwardRunAvx2(uint8_t (&bytes)[32], const BASE_BIN_TYPE* seq1,
                                                                 size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                                                 long long limit) {
    const size_t total = static_cast<size_t>(limit);
    const BASE_BIN_TYPE* a = seq1 + base1 / BASE_PER_DATA;
    const BASE_BIN_TYPE* b = seq2 + base2 / BASE_PER_DATA;
    const unsigned sa = 2 * (base1 % BASE_PER_DATA), sb = 2 * (base2 % BASE_PER_DATA);
    const __m128i downA = Avx2Window::down(sa), upA = Avx2Window::up(sa);
    const __m128i downB = Avx2Window::down(sb), upB = Avx2Window::up(sb);
    // Most calls end in the first window.
    size_t run = Avx2Window::first(a, downA, upA, b, downB, upB, bytes);
    for (size_t k = 0; run >= k + kWindow && k + kWindow < total;) {
        k += kWindow, a += 4, b += 4;
        run = k + Avx2Window::first(a, downA, upA, b, downB, upB, bytes);
    }
    return static_cast<unsigned>(std::min(run, total));
}

[[gnu::target("avx2,bmi,lzcnt")]] inline unsigned backwardRunAvx2(uint8_t (&bytes)[32], const BASE_BIN_TYPE* seq1,
                                                                  size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                                                  long long limit) {
    const size_t total = static_cast<size_t>(limit);
    const BASE_BIN_TYPE* a = seq1 + (base1 + 1) / BASE_PER_DATA - 4;
    const BASE_BIN_TYPE* b = seq2 + (base2 + 1) / BASE_PER_DATA - 4;
    const unsigned sa = 2 * ((base1 + 1) % BASE_PER_DATA), sb = 2 * ((base2 + 1) % BASE_PER_DATA);
    const __m128i downA = Avx2Window::down(sa), upA = Avx2Window::up(sa);
    const __m128i downB = Avx2Window::down(sb), upB = Avx2Window::up(sb);
    // Most calls end in the first window.
    size_t run = Avx2Window::last(a, downA, upA, b, downB, upB, bytes);
    for (size_t k = 0; run >= k + kWindow && k + kWindow < total;) {
        k += kWindow, a -= 4, b -= 4;
        run = k + Avx2Window::last(a, downA, upA, b, downB, upB, bytes);
    }
    return static_cast<unsigned>(std::min(run, total));
}
#undef OLVEX_AVX2_TARGET

// The byte scratch comes from the caller, whose frame needs no 32-byte
// alignment; a local one would make every call realign its stack. The
// limit test stays inline too, where a caller's constant limit folds it.
inline unsigned forwardRunAvx2(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                               long long limit) {
    if (limit <= 0) return 0;
    uint8_t bytes[32];
    return forwardRunAvx2(bytes, seq1, base1, seq2, base2, limit);
}
inline unsigned backwardRunAvx2(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                long long limit) {
    if (limit <= 0) return 0;
    uint8_t bytes[32];
    return backwardRunAvx2(bytes, seq1, base1, seq2, base2, limit);
}

// Asked once, before main; a counter called earlier in start-up takes the
// SSE2 form, which gives the same counts.
inline const bool hasAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("lzcnt");
}();
#endif

template <class W>
[[gnu::always_inline]] inline unsigned forwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2,
                                                  size_t base2, long long limit) {
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    const BASE_BIN_TYPE* a = seq1 + base1 / BASE_PER_DATA;
    const BASE_BIN_TYPE* b = seq2 + base2 / BASE_PER_DATA;
    const unsigned sa = 2 * (base1 % BASE_PER_DATA), sb = 2 * (base2 % BASE_PER_DATA);
    for (size_t k = 0;; k += kWindow, a += 4, b += 4) {
        const size_t run = k + W::first(a, sa, b, sb);
        if ((run < k + kWindow) | (k + kWindow >= total)) return static_cast<unsigned>(std::min(run, total));
    }
}

// The window whose top base is base1 starts 127 bases below it: four words
// below the word of base1 + 1, at that base's slot.
template <class W>
[[gnu::always_inline]] inline unsigned backwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2,
                                                   size_t base2, long long limit) {
    if (limit <= 0) return 0;
    const size_t total = static_cast<size_t>(limit);
    const BASE_BIN_TYPE* a = seq1 + (base1 + 1) / BASE_PER_DATA - 4;
    const BASE_BIN_TYPE* b = seq2 + (base2 + 1) / BASE_PER_DATA - 4;
    const unsigned sa = 2 * ((base1 + 1) % BASE_PER_DATA), sb = 2 * ((base2 + 1) % BASE_PER_DATA);
    for (size_t k = 0;; k += kWindow, a -= 4, b -= 4) {
        const size_t run = k + W::last(a, sa, b, sb);
        if ((run < k + kWindow) | (k + kWindow >= total)) return static_cast<unsigned>(std::min(run, total));
    }
}

}  // namespace packed_detail

// Equal bases seq1[base1 + k] == seq2[base2 + k] for k = 0, 1, ..., up to
// limit; 0 for a limit of 0 or below, reading no word. Both arrays must be
// readable kPackedPad words around (SeqPool, PackedWords). Inline: these are
// the innermost loops of the junction search.
inline unsigned countForwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                long long limit) {
#if defined(OLVEX_PACKED_AVX2)
    if (packed_detail::hasAvx2) return packed_detail::forwardRunAvx2(seq1, base1, seq2, base2, limit);
#endif
    return packed_detail::forwardRun<packed_detail::Window>(seq1, base1, seq2, base2, limit);
}

// The same going down: seq1[base1 - k] against seq2[base2 - k]; the limit
// must not reach below base index 0 of either.
inline unsigned countBackwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                                 long long limit) {
#if defined(OLVEX_PACKED_AVX2)
    if (packed_detail::hasAvx2) return packed_detail::backwardRunAvx2(seq1, base1, seq2, base2, limit);
#endif
    return packed_detail::backwardRun<packed_detail::Window>(seq1, base1, seq2, base2, limit);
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
// Both arrays must be readable kPackedPad words around, as for the run
// counters. An overlap that passes minOverlap must be at least
// BASE_PER_DATA bases; callers pass a minOverlap of at least 32, and a
// violation aborts.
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
