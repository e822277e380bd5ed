// SSE4.1 engines: 2 double or 4 float cells per instruction.
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#define OLVEX_PAIRHMM_VECTOR_TU
#include "algo/vcall/PairHMMVectorImpl.h"

namespace {

// Byte mask (0xff per matching lane) of n bases against one base: equal
// bytes, or an upper-case N on either side.
inline __m128i sseByteMatch(__m128i bytes, char base) {
    __m128i eq = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(base));
    __m128i n = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N'));
    // The base is shared by all lanes, so its own N test is one scalar choice spread over the
    // vector.
    __m128i all = _mm_set1_epi8(base == 'N' ? char(-1) : char(0));
    return _mm_or_si128(_mm_or_si128(eq, n), all);
}

inline __m128i sseLoadBytes4(const char* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// The value is unsigned, so converting it to int adds zero bits and bytes 2 and up of the vector
// are zero.
inline __m128i sseLoadBytes2(const char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return _mm_cvtsi32_si128(int(v));
}

template <class T>
struct SseTraits;

template <>
struct SseTraits<float> {
    using T = float;
    using V = __m128;
    static constexpr int L = 4;
    // Unaligned access is required: rhForward loads the previous row from column j - 1 and stores
    // the current one from column j, so both cannot sit on a vector boundary.
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static V zero() { return _mm_setzero_ps(); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    // Products are rounded before add sees them. A fused multiply-add would round once and could
    // change the last bit of forward cells, which must equal the scalar engine's.
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V select(V mask, V a, V b) { return _mm_blendv_ps(b, a, mask); }
    static V widen(__m128i m) { return _mm_castsi128_ps(_mm_cvtepi8_epi32(m)); }
    static V matchMask(const char* bytes, char base) { return widen(sseByteMatch(sseLoadBytes4(bytes), base)); }
    static V matchMaskRev(const char* bytes, char base) {
        __m128i v = sseLoadBytes4(bytes - 3);
        // Index -1 has its high bit set, which makes the shuffle write zero; widen uses only the
        // four low bytes.
        v = _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        return widen(sseByteMatch(v, base));
    }
};

template <>
struct SseTraits<double> {
    using T = double;
    using V = __m128d;
    static constexpr int L = 2;
    static V load(const T* p) { return _mm_loadu_pd(p); }
    static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    static V set1(T x) { return _mm_set1_pd(x); }
    static V zero() { return _mm_setzero_pd(); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V select(V mask, V a, V b) { return _mm_blendv_pd(b, a, mask); }
    static V widen(__m128i m) { return _mm_castsi128_pd(_mm_cvtepi8_epi64(m)); }
    static V matchMask(const char* bytes, char base) { return widen(sseByteMatch(sseLoadBytes2(bytes), base)); }
    static V matchMaskRev(const char* bytes, char base) {
        // The load yields bytes[-1], bytes[0], and the shuffle swaps them so that lane 0 compares
        // bytes[0] and lane 1 bytes[-1].
        __m128i v = sseLoadBytes2(bytes - 1);
        v = _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        return widen(sseByteMatch(v, base));
    }
};

}  // namespace

// Lane counts come from the traits: for a read of 10 bases, hrForward runs two float groups and
// leaves positions 8 and 9 to the tail, while with doubles five groups cover it.
OLVEX_PAIRHMM_VECTOR_COMPUTE(EngineRHSSE, EngineHRSSE, SseTraits)
