// SSE4.1 engines: 2 double or 4 float cells per instruction.
#include <smmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define OLVEX_PAIRHMM_VECTOR_TU
#include "algo/vcalgo/PairHMMVectorImpl.h"

namespace {

// Byte mask (0xff per matching lane) of n bases against one base: equal
// bytes, or an upper-case N on either side.
inline __m128i sseByteMatch(__m128i bytes, char base) {
    __m128i eq = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(base));
    __m128i n = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N'));
    // A base of 'N' matches anything, so every byte is set, the unused upper ones too; widen drops
    // those.
    __m128i all = _mm_set1_epi8(base == 'N' ? char(-1) : char(0));
    return _mm_or_si128(_mm_or_si128(eq, n), all);
}

// Reads exactly 4 bytes at any alignment and zeroes the rest of the vector.
inline __m128i sseLoadBytes4(const char* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline __m128i sseLoadBytes2(const char* p) {
    // Unsigned, so that widening to int fills bytes 2 and 3 with zero instead of copies of the top
    // bit.
    uint16_t v;
    memcpy(&v, p, 2);
    return _mm_cvtsi32_si128(int(v));
}

template <class T>
struct SseTraits;

// Lane 0 is the lowest address, and a mask lane is all ones or all zeros. At 128 bits there are no
// separate halves to cross, so shifts and transposes need fewer steps than with AVX.
template <>
struct SseTraits<float> {
    using T = float;
    using V = __m128;
    static constexpr int L = 4;
    static V load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    static V set1(T x) { return _mm_set1_ps(x); }
    static V zero() { return _mm_setzero_ps(); }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static V fromScalars(const T (&a)[4]) { return _mm_setr_ps(a[0], a[1], a[2], a[3]); }
    // The shuffle gives [v0, v0, v1, v2] and the move replaces lane 0, leaving [x, v0, v1, v2].
    static V shiftIn(V v, T x) { return _mm_move_ss(_mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 0)), _mm_set_ss(x)); }
    static V laneIndex() { return _mm_setr_ps(0, 1, 2, 3); }
    static V lessThan(V a, V b) { return _mm_cmplt_ps(a, b); }
    static V shiftDown(V v, T x) {
        // The shuffle gives [v1, v2, v3, v0]; 0x30 then writes lane 0 of the x vector into lane 3
        // and zeroes nothing, leaving [v1, v2, v3, x].
        return _mm_insert_ps(_mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 3, 2, 1)), _mm_set_ss(x), 0x30);
    }
    static void toScalars(V v, T (&out)[4]) {
        out[0] = _mm_cvtss_f32(v);
        out[1] = _mm_cvtss_f32(_mm_movehdup_ps(v));
        out[2] = _mm_cvtss_f32(_mm_movehl_ps(v, v));
        out[3] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    // Lane k to p[k * delta].
    static void scatter(T* p, ptrdiff_t delta, V v) {
        // Four single stores: cells between the strides are left alone, and delta counts elements.
        _mm_store_ss(p, v);
        _mm_store_ss(p + delta, _mm_movehdup_ps(v));
        _mm_store_ss(p + 2 * delta, _mm_movehl_ps(v, v));
        _mm_store_ss(p + 3 * delta, _mm_shuffle_ps(v, v, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    static V equal(V a, V b) { return _mm_cmpeq_ps(a, b); }
    static V bitOr(V a, V b) { return _mm_or_ps(a, b); }
    static V bitAnd(V a, V b) { return _mm_and_ps(a, b); }
    static V bitXor(V a, V b) { return _mm_xor_ps(a, b); }
    // SSE has no single predicate for "equal or unordered", so two comparisons are joined; a NaN
    // on either side sets the lane.
    static V equalOrUnordered(V a, V b) { return _mm_or_ps(_mm_cmpeq_ps(a, b), _mm_cmpunord_ps(a, b)); }
    // Looks at every bit, so a lane of -0.0 counts as nonzero.
    static bool allZero(V v) { return _mm_testz_si128(_mm_castps_si128(v), _mm_castps_si128(v)); }
    // Row u of the block becomes column u.
    static void transpose(V (&v)[4]) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }
    // A ring of L steps: slot u holds step u; transposeRing gives lane k of
    // every step in out[k].
    static void storeSlot(T* ring, int u, V v) { _mm_store_ps(ring + 4 * u, v); }
    static void transposeRing(const T* ring, V (&out)[4]) {
        // Aligned loads: ring must be 16-byte aligned and hold 16 floats. The transpose macro
        // rewrites its arguments, hence the named copies.
        V a = _mm_load_ps(ring), b = _mm_load_ps(ring + 4), c = _mm_load_ps(ring + 8), d = _mm_load_ps(ring + 12);
        _MM_TRANSPOSE4_PS(a, b, c, d);
        out[0] = a;
        out[1] = b;
        out[2] = c;
        out[3] = d;
    }
    // Works bit by bit, so a mask lane that is only partly set would mix the bits of a and b.
    static V select(V mask, V a, V b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
    // SSE4.1 has no masked store of floats: the old cells are merged in.
    static void storeMasked(T* p, V mask, V v) { store(p, select(mask, v, load(p))); }
    // Sign extension of the low four bytes: 0xff becomes 32 one bits, 0 stays 0.
    static V widen(__m128i m) { return _mm_castsi128_ps(_mm_cvtepi8_epi32(m)); }
    static V matchMask(const char* bytes, char base) { return widen(sseByteMatch(sseLoadBytes4(bytes), base)); }
    // Lane k tests bytes[-k], so bytes points at the last of the four bytes read.
    static V matchMaskRev(const char* bytes, char base) {
        __m128i v = sseLoadBytes4(bytes - 3);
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
    static V fromScalars(const T (&a)[2]) { return _mm_setr_pd(a[0], a[1]); }
    // Interleaving the low lanes of [x, 0] and v gives [x, v0]; v1 drops out.
    static V shiftIn(V v, T x) { return _mm_unpacklo_pd(_mm_set_sd(x), v); }
    static V laneIndex() { return _mm_setr_pd(0, 1); }
    static V lessThan(V a, V b) { return _mm_cmplt_pd(a, b); }
    // Interleaving the high lanes of v and [x, x] gives [v1, x].
    static V shiftDown(V v, T x) { return _mm_unpackhi_pd(v, _mm_set1_pd(x)); }
    static void toScalars(V v, T (&out)[2]) {
        out[0] = _mm_cvtsd_f64(v);
        out[1] = _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
    }
    static void scatter(T* p, ptrdiff_t delta, V v) {
        _mm_store_sd(p, v);
        _mm_storeh_pd(p + delta, v);
    }
    static V equal(V a, V b) { return _mm_cmpeq_pd(a, b); }
    static V bitOr(V a, V b) { return _mm_or_pd(a, b); }
    static V bitAnd(V a, V b) { return _mm_and_pd(a, b); }
    static V bitXor(V a, V b) { return _mm_xor_pd(a, b); }
    static V equalOrUnordered(V a, V b) { return _mm_or_pd(_mm_cmpeq_pd(a, b), _mm_cmpunord_pd(a, b)); }
    static bool allZero(V v) { return _mm_testz_si128(_mm_castpd_si128(v), _mm_castpd_si128(v)); }
    static void transpose(V (&v)[2]) {
        // Both results are computed before either is stored, since each needs both old rows.
        const V a = _mm_unpacklo_pd(v[0], v[1]), b = _mm_unpackhi_pd(v[0], v[1]);
        v[0] = a;
        v[1] = b;
    }
    static void storeSlot(T* ring, int u, V v) { _mm_store_pd(ring + 2 * u, v); }
    // Slots are 2 doubles apart and loaded aligned, so ring needs 16-byte alignment and both slots
    // filled.
    static void transposeRing(const T* ring, V (&out)[2]) {
        const V a = _mm_load_pd(ring), b = _mm_load_pd(ring + 2);
        out[0] = _mm_unpacklo_pd(a, b);
        out[1] = _mm_unpackhi_pd(a, b);
    }
    static V select(V mask, V a, V b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
    // Reads and rewrites both cells, even the masked-off ones, which get their old value back.
    // Both must therefore be readable, and no other thread may write them meanwhile.
    static void storeMasked(T* p, V mask, V v) { store(p, select(mask, v, load(p))); }
    // Only bytes 0 and 1 are used, each sign-extended to 64 bits.
    static V widen(__m128i m) { return _mm_castsi128_pd(_mm_cvtepi8_epi64(m)); }
    static V matchMask(const char* bytes, char base) { return widen(sseByteMatch(sseLoadBytes2(bytes), base)); }
    static V matchMaskRev(const char* bytes, char base) {
        // Loads bytes[-1] and bytes[0]; the shuffle below swaps them, so lane 0 tests bytes[0].
        __m128i v = sseLoadBytes2(bytes - 1);
        v = _mm_shuffle_epi8(v, _mm_setr_epi8(1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        return widen(sseByteMatch(v, base));
    }
};

}  // namespace

// The bare template name lets the expansion use both lane types, 4 floats or 2 doubles.
OLVEX_PAIRHMM_VECTOR_COMPUTE(EngineRHSSE, EngineHRSSE, SseTraits)
