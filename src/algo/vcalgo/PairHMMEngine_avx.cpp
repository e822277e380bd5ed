// AVX engines: 4 double or 8 float cells per instruction. AVX has no 256-bit
// integer operations, so base comparisons run on 128-bit byte vectors and are
// widened into lane masks.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#define OLVEX_PAIRHMM_VECTOR_TU
#include "algo/vcalgo/PairHMMVectorImpl.h"

namespace {

// A result byte is 0xff where the input byte equals base or is 'N'; when base itself is 'N', the
// all vector sets every byte. The comparison is exact, so a lower-case 'a' doesn't match 'A'. All
// 16 bytes are compared, but widen later reads just the low 8 (float) or 4 (double).
inline __m128i avxByteMatch(__m128i bytes, char base) {
    __m128i eq = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(base));
    __m128i n = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('N'));
    __m128i all = _mm_set1_epi8(base == 'N' ? char(-1) : char(0));
    return _mm_or_si128(_mm_or_si128(eq, n), all);
}

// Reads exactly 8 bytes, at any alignment, because memcpy makes no demand on p; the upper 8 bytes
// of the vector are zero.
inline __m128i avxLoadBytes8(const char* p) {
    int64_t v;
    memcpy(&v, p, 8);
    return _mm_cvtsi64_si128(v);
}

// Four bytes are all that the double lanes need, so no byte past p + 3 is touched.
inline __m128i avxLoadBytes4(const char* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

// Declared without a body, so a use with a type other than float or double fails to compile.
template <class T>
struct AvxTraits;

// Lane 0 is the lowest address throughout. Masks are ordinary vectors whose lanes are all ones or
// all zeros: equal, lessThan and widen make them, select and storeMasked consume them. Both
// specialisations keep the same member names so that one template can run on either.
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
    static V fromScalars(const T (&a)[8]) { return _mm256_setr_ps(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]); }
    static V shiftIn(V v, T x) {
        // Rotate each half up by one lane; one permute brings x into the low
        // half and lane 3 into lane 4.
        const V t = _mm256_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 3));
        // 0x20 joins the low halves of both operands, so u is [x, x, x, x, v3, v0, v1, v2].
        const V u = _mm256_permute2f128_ps(_mm256_set1_ps(x), t, 0x20);
        // Bits 0 and 4 of 0x11 take those lanes from u. With v = [0..7] and x = 9 the result is
        // [9, 0, 1, 2, 3, 4, 5, 6]; the old lane 7 drops out.
        return _mm256_blend_ps(t, u, 0x11);
    }
    static V laneIndex() { return _mm256_setr_ps(0, 1, 2, 3, 4, 5, 6, 7); }
    // An ordered comparison: a lane holding NaN on either side comes out clear.
    static V lessThan(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static V shiftDown(V v, T x) {
        // Rotate each half down by one lane; one permute brings lane 4 into
        // lane 3 and x into the high half.
        const V t = _mm256_permute_ps(v, _MM_SHUFFLE(0, 3, 2, 1));
        // 0x21 takes the high half of t and then the low half of the x vector, so v4 sits in lane
        // 3 and x in lane 7.
        const V u = _mm256_permute2f128_ps(t, _mm256_set1_ps(x), 0x21);
        // Bits 3 and 7 of 0x88 come from u. With v = [0..7] and x = 9 the result is [1, 2, 3, 4,
        // 5, 6, 7, 9]; the old lane 0 drops out.
        return _mm256_blend_ps(t, u, 0x88);
    }
    // A scalar can be taken cheaply from lane 0 alone, so every other lane is first moved down to
    // lane 0 of its 128-bit half.
    static void toScalars(V v, T (&out)[8]) {
        const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
        out[0] = _mm_cvtss_f32(lo);
        out[1] = _mm_cvtss_f32(_mm_movehdup_ps(lo));
        out[2] = _mm_cvtss_f32(_mm_movehl_ps(lo, lo));
        out[3] = _mm_cvtss_f32(_mm_shuffle_ps(lo, lo, _MM_SHUFFLE(3, 3, 3, 3)));
        out[4] = _mm_cvtss_f32(hi);
        out[5] = _mm_cvtss_f32(_mm_movehdup_ps(hi));
        out[6] = _mm_cvtss_f32(_mm_movehl_ps(hi, hi));
        out[7] = _mm_cvtss_f32(_mm_shuffle_ps(hi, hi, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    // Lane k to p[k * delta].
    static void scatter(T* p, ptrdiff_t delta, V v) {
        // AVX has no scatter instruction, so each lane is stored by itself. Cells between the
        // strides stay untouched, and delta counts elements, not bytes, and may be negative.
        const __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
        _mm_store_ss(p, lo);
        _mm_store_ss(p + delta, _mm_movehdup_ps(lo));
        _mm_store_ss(p + 2 * delta, _mm_movehl_ps(lo, lo));
        _mm_store_ss(p + 3 * delta, _mm_permute_ps(lo, _MM_SHUFFLE(3, 3, 3, 3)));
        _mm_store_ss(p + 4 * delta, hi);
        _mm_store_ss(p + 5 * delta, _mm_movehdup_ps(hi));
        _mm_store_ss(p + 6 * delta, _mm_movehl_ps(hi, hi));
        _mm_store_ss(p + 7 * delta, _mm_permute_ps(hi, _MM_SHUFFLE(3, 3, 3, 3)));
    }
    // False for a NaN lane, where equalOrUnordered gives true; +0 and -0 compare equal in both.
    static V equal(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    static V bitOr(V a, V b) { return _mm256_or_ps(a, b); }
    static V bitAnd(V a, V b) { return _mm256_and_ps(a, b); }
    static V bitXor(V a, V b) { return _mm256_xor_ps(a, b); }
    static V equalOrUnordered(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_UQ); }
    // Tests every bit, not the numeric value: a lane of -0.0 has its sign bit set and makes this
    // false. For masks it means that no lane is set.
    static bool allZero(V v) { return _mm256_testz_si256(_mm256_castps_si256(v), _mm256_castps_si256(v)); }
    // Row u of the block (v0 .. v7) becomes column u (out[u]).
    static void transpose(V v0, V v1, V v2, V v3, V v4, V v5, V v6, V v7, V (&out)[8]) {
        // Interleaves neighbouring rows within each half: with rows a and b, t0 is [a0, b0, a1, b1
        // | a4, b4, a5, b5].
        const V t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
        const V t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
        const V t4 = _mm256_unpacklo_ps(v4, v5), t5 = _mm256_unpackhi_ps(v4, v5);
        const V t6 = _mm256_unpacklo_ps(v6, v7), t7 = _mm256_unpackhi_ps(v6, v7);
        // 0x44 joins the low pairs and 0xEE the high pairs, so u0 is [a0, b0, c0, d0 | a4, b4, c4,
        // d4] and u1 holds elements 1 and 5 of the same rows.
        const V u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const V u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const V u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const V u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        // The steps above never cross the 128-bit halves, so u0 carries columns 0 and 4. Joining
        // low halves (0x20) yields columns 0 to 3, joining high halves (0x31) columns 4 to 7.
        out[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        out[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        out[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        out[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        out[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        out[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
        out[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
        out[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }
    // Works in place because the rows are passed by value and are thus all read before the first
    // output is written.
    static void transpose(V (&v)[8]) { transpose(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v); }
    // A ring of L steps: slot u holds step u; transposeRing gives lane k of
    // every step in out[k]. The slots are loaded as named values (a loop
    // into an array is turned into a copy in 16-byte pieces, which the
    // whole-vector loads of the transpose then wait for).
    static void storeSlot(T* ring, int u, V v) { _mm256_store_ps(ring + 8 * u, v); }
    static void transposeRing(const T* ring, V (&out)[8]) {
        // These are aligned loads, as storeSlot's are aligned stores: ring must be 32-byte aligned
        // and hold 64 floats, all eight slots filled.
        transpose(_mm256_load_ps(ring), _mm256_load_ps(ring + 8), _mm256_load_ps(ring + 16), _mm256_load_ps(ring + 24),
                  _mm256_load_ps(ring + 32), _mm256_load_ps(ring + 40), _mm256_load_ps(ring + 48),
                  _mm256_load_ps(ring + 56), out);
    }
    // Combines bits, so a mask lane must be all ones or all zeros; storeMasked looks at the top
    // bit of each lane only. Masks from the comparisons suit both.
    static V select(V mask, V a, V b) { return _mm256_or_ps(_mm256_and_ps(mask, a), _mm256_andnot_ps(mask, b)); }
    // Lanes whose mask is set go to p[k]; the others are neither read nor
    // written (a masked store: no load of the old cells to wait for).
    static void storeMasked(T* p, V mask, V v) { _mm256_maskstore_ps(p, _mm256_castps_si256(mask), v); }
    static V widen(__m128i m) {
        // Sign extension turns a 0xff byte into 32 one bits and leaves 0 as 0.
        __m128 lo = _mm_castsi128_ps(_mm_cvtepi8_epi32(m));
        // The conversion reads the low four bytes, so bytes 4 to 7 are shifted down for the upper
        // half.
        __m128 hi = _mm_castsi128_ps(_mm_cvtepi8_epi32(_mm_srli_si128(m, 4)));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
    }
    static V matchMask(const char* bytes, char base) { return widen(avxByteMatch(avxLoadBytes8(bytes), base)); }
    // Lane k tests bytes[-k], so the pointer names the highest address, and bytes[-7] to bytes[0]
    // must be readable.
    static V matchMaskRev(const char* bytes, char base) {
        __m128i v = avxLoadBytes8(bytes - 7);
        // Reverses the eight loaded bytes; an index of -1 has its top bit set, which makes the
        // shuffle write zero.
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
    static V fromScalars(const T (&a)[4]) { return _mm256_setr_pd(a[0], a[1], a[2], a[3]); }
    static V shiftIn(V v, T x) {
        // [x, x, v0, v1] shuffled with v gives [x, v0, v1, v2].
        const V u = _mm256_permute2f128_pd(_mm256_set1_pd(x), v, 0x20);
        // The selector works within each half: lanes 0 and 1 are u0 and v0, lanes 2 and 3 are u3
        // (which is v1) and v2.
        return _mm256_shuffle_pd(u, v, 0x4);
    }
    static V laneIndex() { return _mm256_setr_pd(0, 1, 2, 3); }
    static V lessThan(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static V shiftDown(V v, T x) {
        // v shuffled with [v2, v3, x, x] gives [v1, v2, v3, x].
        const V u = _mm256_permute2f128_pd(v, _mm256_set1_pd(x), 0x21);
        return _mm256_shuffle_pd(v, u, 0x5);
    }
    static void toScalars(V v, T (&out)[4]) {
        const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
        out[0] = _mm_cvtsd_f64(lo);
        out[1] = _mm_cvtsd_f64(_mm_unpackhi_pd(lo, lo));
        out[2] = _mm_cvtsd_f64(hi);
        out[3] = _mm_cvtsd_f64(_mm_unpackhi_pd(hi, hi));
    }
    // The high lane of each half is stored directly, so unlike the float version no shuffles are
    // needed.
    static void scatter(T* p, ptrdiff_t delta, V v) {
        const __m128d lo = _mm256_castpd256_pd128(v), hi = _mm256_extractf128_pd(v, 1);
        _mm_store_sd(p, lo);
        _mm_storeh_pd(p + delta, lo);
        _mm_store_sd(p + 2 * delta, hi);
        _mm_storeh_pd(p + 3 * delta, hi);
    }
    static V equal(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static V bitOr(V a, V b) { return _mm256_or_pd(a, b); }
    static V bitAnd(V a, V b) { return _mm256_and_pd(a, b); }
    static V bitXor(V a, V b) { return _mm256_xor_pd(a, b); }
    static V equalOrUnordered(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_UQ); }
    static bool allZero(V v) { return _mm256_testz_si256(_mm256_castpd_si256(v), _mm256_castpd_si256(v)); }
    static void transpose(V v0, V v1, V v2, V v3, V (&out)[4]) {
        // With rows a to d, t0 is [a0, b0 | a2, b2] and t2 is [c0, d0 | c2, d2]; joining their low
        // halves gives column 0, their high halves column 2. t1 and t3 give columns 1 and 3
        // likewise.
        const V t0 = _mm256_unpacklo_pd(v0, v1), t1 = _mm256_unpackhi_pd(v0, v1);
        const V t2 = _mm256_unpacklo_pd(v2, v3), t3 = _mm256_unpackhi_pd(v2, v3);
        out[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        out[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        out[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        out[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
    static void transpose(V (&v)[4]) { transpose(v[0], v[1], v[2], v[3], v); }
    static void storeSlot(T* ring, int u, V v) { _mm256_store_pd(ring + 4 * u, v); }
    // Needs a 32-byte aligned ring of 16 doubles with all four slots stored.
    static void transposeRing(const T* ring, V (&out)[4]) {
        transpose(_mm256_load_pd(ring), _mm256_load_pd(ring + 4), _mm256_load_pd(ring + 8), _mm256_load_pd(ring + 12),
                  out);
    }
    static V select(V mask, V a, V b) { return _mm256_or_pd(_mm256_and_pd(mask, a), _mm256_andnot_pd(mask, b)); }
    static void storeMasked(T* p, V mask, V v) { _mm256_maskstore_pd(p, _mm256_castpd_si256(mask), v); }
    static V widen(__m128i m) {
        __m128d lo = _mm_castsi128_pd(_mm_cvtepi8_epi64(m));
        // Two bytes fill one half here, so the shift is 2 where the float version shifts by 4.
        __m128d hi = _mm_castsi128_pd(_mm_cvtepi8_epi64(_mm_srli_si128(m, 2)));
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
    }
    static V matchMask(const char* bytes, char base) { return widen(avxByteMatch(avxLoadBytes4(bytes), base)); }
    // Lane k tests bytes[-k]; bytes[-3] to bytes[0] are read.
    static V matchMaskRev(const char* bytes, char base) {
        __m128i v = avxLoadBytes4(bytes - 3);
        v = _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        return widen(avxByteMatch(v, base));
    }
};

}  // namespace

// AvxTraits is passed as a bare template name, so the expansion can form both the float and the
// double version. The traits live in an unnamed namespace, which keeps their AVX code from being
// merged at link time with same-named code built for other instruction sets.
OLVEX_PAIRHMM_VECTOR_COMPUTE(EngineRHAVX, EngineHRAVX, AvxTraits)
