// AVX engines: 4 double or 8 float cells per instruction. AVX has no 256-bit
// integer operations, so base comparisons run on 128-bit byte vectors and are
// widened into lane masks.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#define OLVEX_PAIRHMM_VECTOR_TU
#include "algo/vcall/PairHMMVectorImpl.h"

namespace {

// The match rule is the same as in vecBaseMatches, so grouped cells and the leftover cells of a
// row pick the same emission. Bytes past the loaded ones also get a mask value, which widen does
// not read.
inline __m128i avxByteMatch(__m128i bytes, char base) {
    __m128i eq = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(base));
    __m128i n = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N'));
    __m128i all = _mm_set1_epi8(base == 'N' ? char(-1) : char(0));
    return _mm_or_si128(_mm_or_si128(eq, n), all);
}

// Copying through an integer allows any alignment and reads exactly 8 bytes, so a group at the end
// of a sequence touches nothing beyond its own lanes.
inline __m128i avxLoadBytes8(const char* p) {
    int64_t v;
    memcpy(&v, p, 8);
    return _mm_cvtsi64_si128(v);
}

inline __m128i avxLoadBytes4(const char* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

template <class T>
struct AvxTraits;

template <>
struct AvxTraits<float> {
    using T = float;
    using V = __m256;
    static constexpr int L = 8;
    static V load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    static V set1(T x) { return _mm256_set1_ps(x); }
    static V zero() { return _mm256_setzero_ps(); }
    static V add(V a, V b) { return _mm256_add_ps(a, b); }
    static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // blendv takes its second operand where a lane's sign bit is set, hence b before a.
    static V select(V mask, V a, V b) { return _mm256_blendv_ps(b, a, mask); }
    // Sign extension turns 0xff into 32 set bits and 0 into none. It reads only the low four
    // bytes, so bytes 4 to 7 are shifted down for the upper half.
    static V widen(__m128i m) {
        __m128 lo = _mm_castsi128_ps(_mm_cvtepi8_epi32(m));
        __m128 hi = _mm_castsi128_ps(_mm_cvtepi8_epi32(_mm_srli_si128(m, 4)));
        // The cast leaves the upper half undefined until this insert fills it with lanes 4 to 7.
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    static V matchMask(const char* bytes, char base) { return widen(avxByteMatch(avxLoadBytes8(bytes), base)); }
    static V matchMaskRev(const char* bytes, char base) {
        // Lane k needs bytes[-k], so the load starts 7 bytes lower and the shuffle reverses it:
        // bytes[0], loaded at index 7, lands in lane 0. Those 7 earlier bytes must be readable.
        __m128i v = avxLoadBytes8(bytes - 7);
        v = _mm_shuffle_epi8(v, _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1));
        return widen(avxByteMatch(v, base));
    }
};

template <>
struct AvxTraits<double> {
    using T = double;
    using V = __m256d;
    static constexpr int L = 4;
    static V load(const T* p) { return _mm256_loadu_pd(p); }
    static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    static V set1(T x) { return _mm256_set1_pd(x); }
    static V zero() { return _mm256_setzero_pd(); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V select(V mask, V a, V b) { return _mm256_blendv_pd(b, a, mask); }
    static V widen(__m128i m) {
        __m128d lo = _mm_castsi128_pd(_mm_cvtepi8_epi64(m));
        // Each half holds two doubles, so lanes 2 and 3 start at byte 2.
        __m128d hi = _mm_castsi128_pd(_mm_cvtepi8_epi64(_mm_srli_si128(m, 2)));
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
    }
    static V matchMask(const char* bytes, char base) { return widen(avxByteMatch(avxLoadBytes4(bytes), base)); }
    static V matchMaskRev(const char* bytes, char base) {
        __m128i v = avxLoadBytes4(bytes - 3);
        v = _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        return widen(avxByteMatch(v, base));
    }
};

}  // namespace

OLVEX_PAIRHMM_VECTOR_COMPUTE(EngineRHAVX, EngineHRAVX, AvxTraits)
