// Cell loops of the vector PairHMM engines, written once over a vector
// traits type and included only by the translation units built for that
// instruction set (PairHMMEngine_sse41.cpp, PairHMMEngine_avx.cpp).
//
// Everything here has internal linkage and calls no inline function of a
// shared header, so no vector instruction can leak into code that the scalar
// path links against. The engines' non-vector steps (reuse, split, sums,
// join, dump) are the scalar base's own functions.
//
// Forward cells get the scalar engine's operations in the scalar engine's
// order, so they are bit-identical. Backward cells form their products as
// (cell x transition) x emission and may differ in the last bit.
//
// Two loop shapes:
// - Groups: L cells of one row at a time; the value that runs along the row
//   (deletion in read-major rows, insertion in haplotype-major rows) is
//   completed one lane at a time. Several rows are visited in a skewed order
//   so that their chains overlap. The read-major engines use this, and the
//   haplotype-major engines for rows that do not fill a strip.
// - Wavefront: a strip of L haplotype-major rows, one lane per row, each lane
//   one read position behind the lane of the row before; the running value
//   becomes an ordinary per-lane recurrence. A forward and a backward strip
//   run in the same loop; each step's outputs go to a ring of L slots that is
//   transposed into runs of L cells per row after every L steps.
//
// The traits type Vt provides: T, V (vector of T), L (lanes), load/store
// (unaligned), set1, zero, add, mul, bitOr, bitAnd, bitXor, equal,
// equalOrUnordered (also set when either lane is a NaN) and lessThan (lane
// masks),
// laneIndex() (0, 1, ..., L-1), select(mask, a, b) = mask ? a : b (bitwise:
// a blend of two loads may be compiled into a branch per lane), fromScalars(a)
// and toScalars(v, a) (lanes to and from scalars in registers: a vector stored
// and read back lane by lane waits for the store to retire), storeMasked(p,
// mask, v) (the lanes of v whose mask is set to p[k], the other cells
// untouched), shiftIn(v, x) = (x, v[0], ..., v[L-2]), shiftDown(v, x) = (v[1],
// ..., v[L-1], x), scatter(p, delta, v) (lane k to p[k * delta]),
// transpose(rows) (an L x L block in place), storeSlot(ring, u, v) and
// transposeRing(ring, out) (a ring of L vectors, out[k] = lane k of slots 0 ..
// L-1), allZero(v) (every bit of v clear), matchMask(bytes, base) (lane k:
// bytes[k] against base) and matchMaskRev(bytes, base) (lane k: bytes[-k]
// against base), where a lane matches on equal bytes or an upper-case N on
// either side.
#ifndef OLVEX_PAIRHMM_VECTOR_TU
#error "PairHMMVectorImpl.h belongs to the vector engine translation units only"
#endif

#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "algo/vcalgo/PairHMMEngine.h"

namespace {

inline bool vecBaseMatches(char readBase, char hapBase) {
    return readBase == hapBase || readBase == 'N' || hapBase == 'N';
}

// Rows visited together. Each row's cells form a serial chain (the deletion
// value along a read-major row, the insertion value along a haplotype-major
// row) that is completed one lane at a time; chains of different rows are
// independent, so visiting several rows at once lets the processor overlap
// them.
constexpr int kStripRows = 6;
// How many groups a row runs behind the row before it. A group reads the
// previous row's cells one column off from where they were stored; the lag
// keeps those stores retired by then, so the loads do not wait on them.
constexpr int kRowLag = 2;

// Visits the groups of `rows` rows in strips of kStripRows rows. Within a
// strip row m + 1 runs kRowLag groups behind row m: a group depends only on
// the previous row's groups up to its own index, so the groups of one step are
// independent. Group index `groups` stands for the row's tail (the leftover
// cells and the end of the row), so tails run in row order. begin(m, row)
// runs for every row of a strip before its first group.
template <class Begin, class Group, class Tail>
inline void skewedRows(int rows, int groups, Begin begin, Group group, Tail tail) {
    for (int r0 = 0; r0 < rows; r0 += kStripRows) {
        const int n = rows - r0 < kStripRows ? rows - r0 : kStripRows;
        for (int m = 0; m < n; ++m) begin(m, r0 + m);
        const int steps = groups + 1 + kRowLag * (n - 1);
        for (int t = 0; t < steps; ++t) {
            for (int m = 0; m < n; ++m) {
                const int g = t - kRowLag * m;
                if (g < 0) break;
                if (g < groups)
                    group(m, r0 + m, g);
                else if (g == groups)
                    tail(m, r0 + m);
            }
        }
    }
}

// Read-major forward: read rows 0..R-1 (row i computes cells of read row
// i + 1), columns d+1..F in groups of L; the deletion value runs along the row
// and is completed one column at a time from a vector of matchToDeletion
// products.
template <class Vt>
void rhForward(EngineRH<typename Vt::T>& e, int R, const char* r, const char* h, int d, int F) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    struct Row {
        V vMM, vGM, vMI, vII, vMD, vMe, vMm;
        T MM, GM, MI, II, MD, DD, me, mm;
        const T *fmP, *fyP;
        T *fmC, *fyC;
        T fyLeft, carry;
        char rb;
    };
    Row rows[kStripRows];
    const size_t W = size_t(e.maxHapLen) + 1;
    T* fx = e.fx;
    auto begin = [&](int m, int i) {
        Row& w = rows[m];
        const T* t = e.trans + 6 * size_t(i);
        w.MM = t[0], w.GM = t[1], w.MI = t[2], w.II = t[3], w.MD = t[4], w.DD = t[5];
        w.me = e.matchEmission[i], w.mm = e.mismatchEmission[i];
        w.vMM = Vt::set1(w.MM), w.vGM = Vt::set1(w.GM), w.vMI = Vt::set1(w.MI), w.vII = Vt::set1(w.II);
        w.vMD = Vt::set1(w.MD), w.vMe = Vt::set1(w.me), w.vMm = Vt::set1(w.mm);
        w.rb = r[i];
        w.fmP = e.fm + size_t(i) * W;
        w.fyP = e.fy + size_t(i) * W;
        w.fmC = e.fm + size_t(i + 1) * W;
        w.fyC = e.fy + size_t(i + 1) * W;
        __builtin_prefetch(w.fmC + d);
        __builtin_prefetch(w.fyC + d);
        w.fyLeft = w.fyC[d];
        w.carry = w.MD * w.fmC[d];
    };
    auto group = [&](int m, int i, int g) {
        Row& w = rows[m];
        T prod[L];
        const int j = d + 1 + g * L;
        const V m0 = Vt::load(w.fmP + j - 1);
        const V y0 = Vt::load(w.fyP + j - 1);
        const V x0 = i == 0 ? Vt::zero() : Vt::load(fx + j - 1);
        const V ev = Vt::select(Vt::matchMask(h + j - 1, w.rb), w.vMe, w.vMm);
        const V mv = Vt::mul(ev, Vt::add(Vt::mul(w.vMM, m0), Vt::mul(w.vGM, Vt::add(x0, y0))));
        Vt::store(w.fmC + j, mv);
        Vt::store(fx + j - 1, Vt::add(Vt::mul(w.vII, x0), Vt::mul(w.vMI, m0)));
        // Lane k holds matchToDeletion x fm(i+1, j+k), the term of column j+k+1.
        Vt::toScalars(Vt::mul(w.vMD, mv), prod);
        T ys[L];
        T y = w.DD * w.fyLeft + w.carry;
        ys[0] = y;
#pragma GCC unroll 8
        for (int k = 1; k < L; ++k) {
            y = w.DD * y + prod[k - 1];
            ys[k] = y;
        }
        Vt::store(w.fyC + j, Vt::fromScalars(ys));
        w.fyLeft = y;
        w.carry = prod[L - 1];
    };
    const int groups = (F - d) / L;
    auto tail = [&](int m, int i) {
        Row& w = rows[m];
        for (int j = d + 1 + groups * L; j <= F; ++j) {
            T xPrev = i == 0 ? T(0) : fx[j - 1];
            T ee = vecBaseMatches(w.rb, h[j - 1]) ? w.me : w.mm;
            T mv = ee * (w.MM * w.fmP[j - 1] + w.GM * (xPrev + w.fyP[j - 1]));
            fx[j - 1] = w.II * xPrev + w.MI * w.fmP[j - 1];
            w.fyLeft = w.DD * w.fyLeft + w.MD * w.fmC[j - 1];
            w.fmC[j] = mv;
            w.fyC[j] = w.fyLeft;
        }
    };
    skewedRows(R, groups, begin, group, tail);
}

// Read-major backward: read rows R-1 down to 0, columns at distances s+1..B
// from the haplotype's end in groups of L. kn is the backward start K/n.
template <class Vt>
void rhBackward(EngineRH<typename Vt::T>& e, int R, const char* r, int H, const char* h, int s, int B,
                typename Vt::T kn) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    struct Row {
        V vMM, vGM, vMI, vII, vMDp, vMe, vMm;
        T MM, GM, MI, II, MDp, DDp, me, mm;
        const T* bmN;
        T *bmC, *byC;
        T byRight;
        char rb;
    };
    Row rows[kStripRows];
    const size_t W = size_t(e.maxHapLen) + 1;
    T* bx = e.bx;
    const V vKn = Vt::set1(kn);
    auto begin = [&](int m, int row) {
        Row& w = rows[m];
        const int i = R - 1 - row;
        const T* t = e.trans + 6 * size_t(i);
        w.MM = t[0], w.GM = t[1], w.MI = t[2], w.II = t[3];
        w.MDp = i > 0 ? t[-2] : T(0), w.DDp = i > 0 ? t[-1] : T(0);
        w.me = e.matchEmission[i], w.mm = e.mismatchEmission[i];
        w.vMM = Vt::set1(w.MM), w.vGM = Vt::set1(w.GM), w.vMI = Vt::set1(w.MI), w.vII = Vt::set1(w.II);
        w.vMDp = Vt::set1(w.MDp), w.vMe = Vt::set1(w.me), w.vMm = Vt::set1(w.mm);
        w.rb = r[i];
        w.bmN = e.bm + size_t(R - i - 1) * W;
        w.bmC = e.bm + size_t(R - i) * W;
        w.byC = e.by + size_t(R - i) * W;
        __builtin_prefetch(w.bmC + s);
        __builtin_prefetch(w.byC + s);
        w.byRight = w.byC[s];
    };
    auto group = [&](int m, int row, int g) {
        Row& w = rows[m];
        T q[L];
        const int i = R - 1 - row;
        const int c = s + 1 + g * L;
        const V b = Vt::load(w.bmN + c - 1);
        const V xP = row == 0 ? vKn : Vt::load(bx + c);
        const V ev = Vt::select(Vt::matchMaskRev(h + H - c, w.rb), w.vMe, w.vMm);
        const V qv = Vt::mul(Vt::mul(b, w.vGM), ev);
        const V mTerm = Vt::mul(Vt::mul(b, w.vMM), ev);
        if (i > 0) {
            Vt::toScalars(qv, q);
            T ys[L];
            T y = w.byRight;
#pragma GCC unroll 8
            for (int k = 0; k < L; ++k) {
                y = y * w.DDp + q[k];
                ys[k] = y;
            }
            const V yv = Vt::fromScalars(ys);
            Vt::store(w.byC + c, yv);
            const V yN = Vt::shiftIn(yv, w.byRight);
            w.byRight = y;
            Vt::store(w.bmC + c, Vt::add(Vt::add(Vt::mul(w.vMDp, yN), Vt::mul(w.vMI, xP)), mTerm));
        } else {
            Vt::store(w.byC + c, qv);
            w.byRight = w.byC[c + L - 1];
            Vt::store(w.bmC + c, Vt::add(mTerm, Vt::mul(w.vMI, xP)));
        }
        Vt::store(bx + c, Vt::add(qv, Vt::mul(w.vII, xP)));
    };
    const int groups = (B - s) / L;
    auto tail = [&](int m, int row) {
        Row& w = rows[m];
        const int i = R - 1 - row;
        for (int c = s + 1 + groups * L; c <= B; ++c) {
            T xP = row == 0 ? kn : bx[c];
            T b = w.bmN[c - 1];
            T ee = vecBaseMatches(w.rb, h[H - c]) ? w.me : w.mm;
            T p = b * ee;
            if (i > 0) {
                w.bmC[c] = (p * w.MM + w.MI * xP) + w.MDp * w.byRight;
                w.byRight = (ee * b) * w.GM + w.DDp * w.byRight;
            } else {
                w.bmC[c] = w.MM * p + w.MI * xP;
                w.byRight = (ee * b) * w.GM;
            }
            w.byC[c] = w.byRight;
            bx[c] = w.GM * p + w.II * xP;
        }
    };
    skewedRows(R, groups, begin, group, tail);
}

// Haplotype-major forward: haplotype rows d+1..F, read positions 0..R-1 in
// groups of L; the insertion value of the previous haplotype row runs along
// the read and is completed one position at a time. Adds each row's term of
// the forward sum to sum, in row order.
template <class Vt>
void hrForward(EngineHR<typename Vt::T>& e, int R, const char* r, const char* h, int d, int F, double& sum) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    struct Row {
        const T *fmP, *fyP;
        T *fmC, *fyC;
        T x;
        char hb;
    };
    Row rows[kStripRows];
    const size_t Wr = size_t(e.maxReadLen) + 1;
    const T *MM = e.matchToMatch, *GM = e.gapToMatch, *MI = e.matchToInsertion, *II = e.insertionToInsertion,
            *MD = e.matchToDeletion, *DD = e.deletionToDeletion, *me = e.matchEmission, *mm = e.mismatchEmission;
    auto begin = [&](int m, int row) {
        Row& w = rows[m];
        const int j = d + 1 + row;
        w.fmP = e.fm + size_t(j - 1) * Wr;
        w.fyP = e.fy + size_t(j - 1) * Wr;
        w.fmC = e.fm + size_t(j) * Wr;
        w.fyC = e.fy + size_t(j) * Wr;
        w.hb = h[j - 1];
        w.x = 0;
    };
    auto group = [&](int m, int, int g) {
        Row& w = rows[m];
        T prod[L];
        T xs[L];
        const int i = g * L;
        const V m0 = Vt::load(w.fmP + i);
        Vt::toScalars(Vt::mul(Vt::load(MI + i), m0), prod);
        T x = w.x;
#pragma GCC unroll 8
        for (int k = 0; k < L; ++k) {
            xs[k] = x;
            x = II[i + k] * x + prod[k];
        }
        w.x = x;
        const V ev = Vt::select(Vt::matchMask(r + i, w.hb), Vt::load(me + i), Vt::load(mm + i));
        const V xv = Vt::fromScalars(xs);
        const V mv = Vt::mul(
            ev, Vt::add(Vt::mul(Vt::load(MM + i), m0), Vt::mul(Vt::load(GM + i), Vt::add(xv, Vt::load(w.fyP + i)))));
        Vt::store(w.fmC + i + 1, mv);
        Vt::store(w.fyC + i + 1, Vt::add(Vt::mul(Vt::load(DD + i), Vt::load(w.fyP + i + 1)),
                                         Vt::mul(Vt::load(MD + i), Vt::load(w.fmP + i + 1))));
    };
    const int groups = R / L;
    auto tail = [&](int m, int row) {
        Row& w = rows[m];
        T x = w.x;
        for (int i = groups * L; i < R; ++i) {
            T ee = vecBaseMatches(r[i], w.hb) ? me[i] : mm[i];
            T mv = w.fmP[i];
            w.fmC[i + 1] = ee * (MM[i] * mv + GM[i] * (x + w.fyP[i]));
            x = II[i] * x + MI[i] * mv;
            w.fyC[i + 1] = DD[i] * w.fyP[i + 1] + MD[i] * w.fmP[i + 1];
        }
        e.fx[d + row] = x;
        sum += double(T(w.fmC[R] + x));
    };
    skewedRows(F - d, groups, begin, group, tail);
}

// Haplotype-major backward: haplotype rows at distances s+1..B from the end,
// read columns R-1 down to 1 in groups of L from the top (the backward
// insertion value runs down the read, one position at a time), then the
// leftover low columns and column 0 one at a time.
template <class Vt>
void hrBackward(EngineHR<typename Vt::T>& e, int R, const char* r, int H, const char* h, int s, int B,
                typename Vt::T kn) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    struct Row {
        const T *bmN, *byN;
        T *bmC, *byC;
        T x;
        char hb;
    };
    Row rows[kStripRows];
    const size_t Wr = size_t(e.maxReadLen) + 1;
    const T *MM = e.matchToMatch, *GM = e.gapToMatch, *MI = e.matchToInsertion, *II = e.insertionToInsertion,
            *MD = e.matchToDeletion, *DD = e.deletionToDeletion, *me = e.matchEmission, *mm = e.mismatchEmission;
    auto begin = [&](int m, int row) {
        Row& w = rows[m];
        const int c = s + 1 + row;
        w.bmN = e.bm + size_t(c - 1) * Wr;
        w.byN = e.by + size_t(c - 1) * Wr;
        w.bmC = e.bm + size_t(c) * Wr;
        w.byC = e.by + size_t(c) * Wr;
        w.hb = h[H - c];
        w.x = kn;
    };
    auto group = [&](int m, int, int g) {
        Row& w = rows[m];
        T q[L];
        T xs[L];
        const int lo = R - L - g * L;
        const V b = Vt::load(w.bmN + lo + 1);
        const V ev = Vt::select(Vt::matchMask(r + lo, w.hb), Vt::load(me + lo), Vt::load(mm + lo));
        const V qv = Vt::mul(Vt::mul(b, Vt::load(GM + lo)), ev);
        Vt::toScalars(qv, q);
        T x = w.x;
#pragma GCC unroll 8
        for (int k = L - 1; k >= 0; --k) {
            xs[k] = x;
            x = q[k] + II[lo + k] * x;
        }
        w.x = x;
        const V yN = Vt::load(w.byN + lo);
        const V mTerm = Vt::mul(Vt::mul(b, Vt::load(MM + lo)), ev);
        Vt::store(w.bmC + lo,
                  Vt::add(Vt::add(Vt::mul(Vt::load(MD + lo - 1), yN), Vt::mul(Vt::load(MI + lo), Vt::fromScalars(xs))),
                          mTerm));
        Vt::store(w.byC + lo, Vt::add(Vt::mul(yN, Vt::load(DD + lo - 1)), qv));
    };
    const int groups = (R - 1) / L;
    auto tail = [&](int m, int) {
        Row& w = rows[m];
        T x = w.x;
        for (int i = R - 1 - groups * L; i >= 0; --i) {
            T b = w.bmN[i + 1];
            T ee = vecBaseMatches(r[i], w.hb) ? me[i] : mm[i];
            T p = b * ee;
            if (i > 0) {
                T byP = w.byN[i];
                w.bmC[i] = (p * MM[i] + MI[i] * x) + MD[i - 1] * byP;
                w.byC[i] = (ee * b) * GM[i] + DD[i - 1] * byP;
            } else {
                w.bmC[i] = MM[0] * p + MI[0] * x;
                w.byC[i] = (ee * b) * GM[0];
            }
            x = GM[i] * p + II[i] * x;
        }
    };
    skewedRows(B - s, groups, begin, group, tail);
}

// Anti-diagonal wavefront of the haplotype-major engines. A strip of L
// consecutive haplotype rows is computed with one lane per row: at step t the
// lane of row j0 + L-1-k (forward) holds read position t - (L-1) + k, so each
// lane trails the lane of the row before it by one position and every value
// it needs from that row was produced one or two steps earlier (moved over by
// one lane, the strip's first row reading the row before the strip from
// memory). The insertion value along the read is then an ordinary per-lane
// recurrence, and every cell still gets the scalar engine's operations in the
// scalar engine's order. Lanes outside the read (the first and last L-1 steps)
// carry the border values and are never stored.

// The read's per-position arrays (matchToMatch, gapToMatch, matchToInsertion,
// insertionToInsertion, matchToDeletion, deletionToDeletion, matchEmission,
// mismatchEmission), then its bases as numbers of type T, each with L zero
// entries on both sides, so that every wavefront step loads L consecutive
// positions whether or not they all lie inside the read, and compares bases
// without widening bytes. An "N" read base matches every haplotype base, so
// its mismatch emission is stored as its match emission: the lane then gets
// the match emission whatever the comparison says, and the step loads no mask
// of the read's "N"s. The match emission is stored as the bitwise XOR of the
// two emissions, from which a lane mask selects in two operations (see
// laneEmission). The arrays live in the bx matrix, which the
// haplotype-major engines never read, and are built once per read.
template <class Vt>
struct PaddedRead {
    using T = typename Vt::T;
    static constexpr int L = Vt::L;
    static constexpr int kArrays = 9;
    // Reads up to kFixedMaxRead bases lay their arrays kFixedStride values
    // apart when the matrix has room, so that the wavefront addresses all
    // nine from one register (constant offsets); longer reads use R + 2L.
    static constexpr int kFixedMaxRead = 520;
    static constexpr size_t kFixedStride = kFixedMaxRead + 2 * L;
    const T* base;
    size_t stride;
    const T* array(int k) const { return base + size_t(k) * stride + L; }
    const T* baseCodes() const { return array(8); }
    bool fixedStride() const { return stride == kFixedStride; }

    static size_t valuesNeeded(int R) { return kArrays * (size_t(R) + 2 * L); }
    static size_t strideFor(const EngineHR<T>& e, int R) {
        const size_t cells = size_t(e.maxReadLen + 1) * size_t(e.maxHapLen + 1);
        return R <= kFixedMaxRead && cells >= kArrays * kFixedStride ? kFixedStride : size_t(R) + 2 * L;
    }
    static PaddedRead at(EngineHR<T>& e, int R) { return {e.bx, strideFor(e, R)}; }
    static T mismatchAt(const EngineHR<T>& e, const char* r, int p) {
        return r[p] == 'N' ? e.matchEmission[p] : e.mismatchEmission[p];
    }
    static T emissionXor(T a, T b) {
        using Bits = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        return std::bit_cast<T>(Bits(std::bit_cast<Bits>(a) ^ std::bit_cast<Bits>(b)));
    }
    static void build(EngineHR<T>& e, int R, const char* r) {
        T* out = e.bx;
        const size_t stride = strideFor(e, R);
        const T* src[8] = {e.matchToMatch,    e.gapToMatch,         e.matchToInsertion, e.insertionToInsertion,
                           e.matchToDeletion, e.deletionToDeletion, e.matchEmission,    e.mismatchEmission};
        for (int k = 0; k < kArrays; ++k) {
            T* a = out + size_t(k) * stride;
            for (size_t p = 0; p < size_t(R) + 2 * L; ++p) a[p] = 0;
            for (int p = 0; p < R; ++p) {
                T v;
                if (k == 6)
                    v = emissionXor(e.matchEmission[p], mismatchAt(e, r, p));
                else if (k == 7)
                    v = mismatchAt(e, r, p);
                else if (k < 8)
                    v = src[k][p];
                else
                    v = T(static_cast<unsigned char>(r[p]));
                a[L + p] = v;
            }
        }
    }
};

// The padded read's arrays, as the wavefront steps address them: kStride
// values apart (0: the read's own stride).
template <class Vt, size_t kStride>
struct PadArrays {
    using T = typename Vt::T;
    const T* first;  // array 0
    size_t runtimeStride;
    explicit PadArrays(const PaddedRead<Vt>& pr) : first(pr.array(0)), runtimeStride(pr.stride) {}
    const T* array(int k) const { return first + size_t(k) * (kStride ? kStride : runtimeStride); }
    const T* MM() const { return array(0); }
    const T* GM() const { return array(1); }
    const T* MI() const { return array(2); }
    const T* II() const { return array(3); }
    const T* MD() const { return array(4); }
    const T* DD() const { return array(5); }
    const T* meXorMm() const { return array(6); }
    const T* mm() const { return array(7); }
    const T* rc() const { return array(8); }
};

// The wavefront's haplotype bases as lane codes: the base as a number, a NaN
// for an "N" (which equalOrUnordered finds equal to every read base), 0 for
// lanes without a row (no read base is 0).
template <class Vt>
inline typename Vt::V hapLanes(const char (&hb)[Vt::L]) {
    using T = typename Vt::T;
    T c[Vt::L];
    for (int k = 0; k < Vt::L; ++k)
        c[k] = hb[k] == 'N' ? std::numeric_limits<T>::quiet_NaN() : T(static_cast<unsigned char>(hb[k]));
    return Vt::fromScalars(c);
}

// The emission of every lane: lanes whose read base (codes at rc) equals
// their haplotype base, or whose haplotype base is an "N", get
// matchEmission, the others mismatchEmission (which is matchEmission at the
// read's "N"s). mm ^ (mask & (me ^ mm)) is me where the mask is set and mm
// elsewhere, bit for bit.
template <class Vt, class PA>
__attribute__((always_inline)) inline typename Vt::V laneEmission(const PA& a, int b, typename Vt::V codes) {
    const typename Vt::V match = Vt::equalOrUnordered(Vt::load(a.rc() + b), codes);
    return Vt::bitXor(Vt::load(a.mm() + b), Vt::bitAnd(match, Vt::load(a.meXorMm() + b)));
}

// The engine storage's bounds: the partial stores of a block read and write
// back whole runs of L cells that may reach past the row into neighbouring
// memory, which must lie inside the storage.
template <class T>
struct StorageBounds {
    const T* lo;
    const T* hi;  // one past the last element
};

// Stores the cells lo .. hi of the block's runs (see storeBlock) that reach
// outside lo .. hi. A run is stored under a lane mask, so the cells outside
// keep their values; a run that would reach outside the storage is stored
// cell by cell.
template <class Vt>
__attribute__((noinline)) void storeBlockPart(const typename Vt::T* ring, typename Vt::T* const* rows, int col, int kLo,
                                              int kHi, int lo, int hi, const StorageBounds<typename Vt::T>& mem) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    V block[L];
    Vt::transposeRing(ring, block);
    const V lanes = Vt::laneIndex();
    for (int k = kLo; k < kHi; ++k) {
        const int first = col + k;
        if (first + L - 1 < lo || first > hi) continue;
        T* p = rows[k] + first;
        if (first >= lo && first + L - 1 <= hi) {
            Vt::store(p, block[k]);
        } else if (p >= mem.lo && p + L <= mem.hi) {
            const V below = Vt::lessThan(lanes, Vt::set1(T(lo - first)));
            const V inside = Vt::lessThan(lanes, Vt::set1(T(hi - first + 1)));
            Vt::storeMasked(p, Vt::select(below, Vt::zero(), inside), block[k]);
        } else {
            alignas(32) T cells[L];
            Vt::store(cells, block[k]);
            for (int m = 0; m < L; ++m)
                if (first + m >= lo && first + m <= hi) p[m] = cells[m];
        }
    }
}

// Transposes the L ring slots (one per step) into one vector per lane and
// stores lane k's vector as cells col + k .. col + k + L-1 of rows[k], for the
// lanes kLo .. kHi-1 and only the cells lo .. hi of each row.
template <class Vt>
__attribute__((always_inline)) inline void storeBlock(const typename Vt::T* ring, typename Vt::T* const* rows, int col,
                                                      int kLo, int kHi, int lo, int hi,
                                                      const StorageBounds<typename Vt::T>& mem) {
    constexpr int L = Vt::L;
    if (col + kLo < lo || col + kHi - 1 + L - 1 > hi) {
        storeBlockPart<Vt>(ring, rows, col, kLo, kHi, lo, hi, mem);
        return;
    }
    typename Vt::V block[L];
    Vt::transposeRing(ring, block);
#pragma GCC unroll 8
    for (int k = 0; k < L; ++k)
        if (k >= kLo && k < kHi) Vt::store(rows[k] + col + k, block[k]);
}

// A forward wavefront strip: rows j0 .. j0+n-1; the lane of row j0 + L-1-k
// holds read position t - (L-1) + k at step t. A last strip of n < L rows
// leaves lanes 0..L-n-1 without a row: they compute from the real lanes'
// values but are never stored, and no real lane reads them. Lanes before the
// read carry the border values; lanes past its end compute values that only
// lanes past the end read, and none is stored.
template <class Vt>
struct ForwardStrip {
    using T = typename Vt::T;
    using V = typename Vt::V;
    static constexpr int L = Vt::L;

    // What runs from step to step. P, Q: cells (i, j-1) of the current step;
    // fmOut, fyOut: the outputs of the previous step. Lanes before the read
    // hold the border fm = 0, fy = K/n.
    struct State {
        V x, P, Q, fmOut, fyOut;
    };

    int R = 0;
    int j0 = 0;
    int kReal = 0;
    const T* fmTop = nullptr;
    const T* fyTop = nullptr;
    T* fmRow[L];
    T* fyRow[L];
    V codes, vKn;

    State begin(EngineHR<T>& e, int readLen, const char* h, int first, int n, T kn) {
        R = readLen;
        j0 = first;
        kReal = L - n;
        const size_t Wr = size_t(e.maxReadLen) + 1;
        char hb[L];
        for (int k = 0; k < L; ++k) {
            const int j = k >= kReal ? j0 + L - 1 - k : j0;
            hb[k] = k >= kReal ? h[j - 1] : '\0';
            fmRow[k] = e.fm + size_t(j) * Wr;
            fyRow[k] = e.fy + size_t(j) * Wr;
        }
        codes = hapLanes<Vt>(hb);
        fmTop = e.fm + size_t(j0 - 1) * Wr;
        fyTop = e.fy + size_t(j0 - 1) * Wr;
        vKn = Vt::set1(kn);
        return {Vt::zero(), Vt::shiftDown(Vt::zero(), fmTop[0]), Vt::shiftDown(vKn, fyTop[0]), Vt::zero(), vKn};
    }

    // Step t; its outputs go to the ring slots. Masked: the step may have
    // lanes before the read (t < L-1). Past: its first lane may lie past the
    // read's end (t >= R), where the row above has no cell.
    template <bool Masked, bool Past, class PA>
    __attribute__((always_inline)) inline void step(State& s, const PA& a, int t, T* ringM, T* ringY, int u,
                                                    T* ringX) const {
        const int b = t - L + 1;
        const T topM = !Past || t + 1 <= R ? fmTop[t + 1] : T(0);
        const T topY = !Past || t + 1 <= R ? fyTop[t + 1] : T(0);
        const V A1 = Vt::shiftDown(s.fmOut, topM);  // fm(i+1, j-1)
        const V A2 = Vt::shiftDown(s.fyOut, topY);  // fy(i+1, j-1)
        const V ev = laneEmission<Vt>(a, b, codes);
        V fmNew =
            Vt::mul(ev, Vt::add(Vt::mul(Vt::load(a.MM() + b), s.P), Vt::mul(Vt::load(a.GM() + b), Vt::add(s.x, s.Q))));
        V xNew = Vt::add(Vt::mul(Vt::load(a.II() + b), s.x), Vt::mul(Vt::load(a.MI() + b), s.P));
        V fyNew = Vt::add(Vt::mul(Vt::load(a.DD() + b), A2), Vt::mul(Vt::load(a.MD() + b), A1));
        if (Masked) {
            const V before = Vt::lessThan(Vt::laneIndex(), Vt::set1(T(L - 1 - t)));
            fmNew = Vt::select(before, Vt::zero(), fmNew);
            fyNew = Vt::select(before, vKn, fyNew);
            xNew = Vt::select(before, Vt::zero(), xNew);
        }
        s.x = xNew;
        s.fmOut = fmNew;
        s.fyOut = fyNew;
        s.P = A1;
        s.Q = A2;
        Vt::storeSlot(ringM, u, fmNew);
        Vt::storeSlot(ringY, u, fyNew);
        if (Past) Vt::store(ringX + u * L, xNew);
    }

    // After the block whose last step is t, with one ring slot per step in
    // step order: lane k wrote cells b+k+1 of its row, 1 .. R.
    __attribute__((always_inline)) inline void flush(int t, const T* ringM, const T* ringY,
                                                     const StorageBounds<T>& mem) const {
        const int col = t - 2 * L + 3;  // b + 1 of the block's first step
        storeBlock<Vt>(ringM, fmRow, col, kReal, L, 1, R, mem);
        storeBlock<Vt>(ringY, fyRow, col, kReal, L, 1, R, mem);
    }

    // Whether the plain block from step t on computes nothing but zeros: its
    // state and the cells it reads from the row above are all +0 (with
    // finite, non-negative probabilities, sums and products of +0 stay +0).
    // Only blocks whose runs lie inside the read qualify.
    bool zeroBlock(const State& s, int t) const {
        const int col = t - L + 2;
        if (col + kReal < 1 || col + 2 * L - 2 > R) return false;
        const V any = Vt::bitOr(Vt::bitOr(Vt::bitOr(s.x, s.P), Vt::bitOr(s.Q, s.fmOut)),
                                Vt::bitOr(s.fyOut, Vt::bitOr(Vt::load(fmTop + t + 1), Vt::load(fyTop + t + 1))));
        return Vt::allZero(any);
    }
    // The cells of a zero block; the state stays as it is (all +0).
    void storeZeros(int t) const {
        const int col = t - L + 2;
        for (int k = kReal; k < L; ++k) {
            Vt::store(fmRow[k] + col + k, Vt::zero());
            Vt::store(fyRow[k] + col + k, Vt::zero());
        }
    }

    // The row ends, in row order: lane k reached the read's last position at
    // step R + L-2 - k, whose x is ringX(step)[k]; stores fx(R, j-1) and adds
    // fm(R, j) + fx(R, j-1) to the forward sum.
    template <class XAt>
    void endRows(EngineHR<T>& e, XAt xAt, double& sum) const {
        for (int k = L - 1; k >= kReal; --k) {
            const T x = xAt(R + L - 2 - k)[k];
            e.fx[j0 + L - 2 - k] = x;
            sum += double(T(fmRow[k][R] + x));
        }
    }
};

// A backward wavefront strip: rows at distances c0 .. c0+n-1 from the end;
// the lane of row c0 + k holds read position (R-1-t) + k at step t. Position 0
// has no deletion predecessor: its matchToDeletion and deletionToDeletion
// terms are the padding zeros, which gives the row-0 formulas. A last strip of
// n < L rows leaves lanes n..L-1 without a row; they only feed each other and
// are never stored. Lanes below position 0 compute values that only such
// lanes read.
template <class Vt>
struct BackwardStrip {
    using T = typename Vt::T;
    using V = typename Vt::V;
    static constexpr int L = Vt::L;

    // U: bm(i+1, j+1) of the current step; bmOut, byOut: the outputs of the
    // previous step. Lanes past the read's end hold the backward start
    // bm = K/n, by = 0.
    struct State {
        V x, U, bmOut, byOut;
    };

    int R = 0;
    int n = 0;
    const T* bmTop = nullptr;
    const T* byTop = nullptr;
    T* bmRow[L];
    T* byRow[L];
    V codes, vKn;

    State begin(EngineHR<T>& e, int readLen, int H, const char* h, int c0, int rows, T kn) {
        R = readLen;
        n = rows;
        const size_t Wr = size_t(e.maxReadLen) + 1;
        char hb[L];
        for (int k = 0; k < L; ++k) {
            const int c = k < n ? c0 + k : c0;
            hb[k] = k < n ? h[H - c] : '\0';
            bmRow[k] = e.bm + size_t(c) * Wr;
            byRow[k] = e.by + size_t(c) * Wr;
        }
        codes = hapLanes<Vt>(hb);
        bmTop = e.bm + size_t(c0 - 1) * Wr;
        byTop = e.by + size_t(c0 - 1) * Wr;
        vKn = Vt::set1(kn);
        return {vKn, Vt::shiftIn(vKn, bmTop[R]), vKn, Vt::zero()};
    }

    // Masked: lanes past the read's end (t < L-1); Past: lane 0 below
    // position 0 (t >= R), where the row above has no cell.
    template <bool Masked, bool Past, class PA>
    __attribute__((always_inline)) inline void step(State& s, const PA& a, int t, T* ringM, T* ringY, int u) const {
        const int b = R - 1 - t;
        const T topY = !Past || b >= 0 ? byTop[b] : T(0);
        const T topM = !Past || b >= 0 ? bmTop[b] : T(0);
        const V Y = Vt::shiftIn(s.byOut, topY);  // by(i, j+1)
        const V ev = laneEmission<Vt>(a, b, codes);
        const V q = Vt::mul(Vt::mul(s.U, Vt::load(a.GM() + b)), ev);
        V bmNew = Vt::add(Vt::add(Vt::mul(Vt::load(a.MD() + b - 1), Y), Vt::mul(Vt::load(a.MI() + b), s.x)),
                          Vt::mul(Vt::mul(s.U, Vt::load(a.MM() + b)), ev));
        V byNew = Vt::add(Vt::mul(Y, Vt::load(a.DD() + b - 1)), q);
        V xNew = Vt::add(q, Vt::mul(Vt::load(a.II() + b), s.x));
        if (Masked) {
            const V past = Vt::lessThan(Vt::set1(T(t)), Vt::laneIndex());
            bmNew = Vt::select(past, vKn, bmNew);
            byNew = Vt::select(past, Vt::zero(), byNew);
            xNew = Vt::select(past, vKn, xNew);
        }
        s.U = Vt::shiftIn(s.bmOut, topM);
        s.x = xNew;
        s.bmOut = bmNew;
        s.byOut = byNew;
        Vt::storeSlot(ringM, u, bmNew);
        Vt::storeSlot(ringY, u, byNew);
    }

    // As for the forward strip: a plain block from step t on whose state and
    // cells read from the row above are all +0 computes only +0.
    bool zeroBlock(const State& s, int t) const {
        const int col = R - L - t;  // the block's lowest column
        if (col < 0 || col + n + L - 2 > R - 1) return false;
        const V any = Vt::bitOr(Vt::bitOr(Vt::bitOr(s.x, s.U), Vt::bitOr(s.bmOut, s.byOut)),
                                Vt::bitOr(Vt::load(bmTop + col), Vt::load(byTop + col)));
        return Vt::allZero(any);
    }
    void storeZeros(int t) const {
        const int col = R - L - t;
        for (int k = 0; k < n; ++k) {
            Vt::store(bmRow[k] + col + k, Vt::zero());
            Vt::store(byRow[k] + col + k, Vt::zero());
        }
    }

    // The rings hold the block's steps latest first (slot L-1-u for step u),
    // so that the columns ascend after the transpose: lane k wrote cells b+k
    // of its row, 0 .. R-1.
    __attribute__((always_inline)) inline void flush(int t, const T* ringM, const T* ringY,
                                                     const StorageBounds<T>& mem) const {
        const int col = R - 1 - t;  // the block's lowest column, of lane 0
        storeBlock<Vt>(ringM, bmRow, col, 0, n, 0, R - 1, mem);
        storeBlock<Vt>(ringY, byRow, col, 0, n, 0, R - 1, mem);
    }
};

// Runs a forward strip, a backward strip or both together over the read. The
// two directions touch different matrices, so running them in the same loop
// gives the processor two independent dependency chains (each step's chain
// runs through a lane shift, a product and a sum) to overlap.
//
// The R + L-1 steps run in blocks of L, the first block short when the count
// is not a multiple of L (its missing slots would be steps before step 0,
// whose cells lie outside the read). Each step's outputs go to ring slots;
// after a block they are transposed into runs of L cells per row, and only
// the cells inside the read are stored.
template <class Vt, bool kFwd, bool kBwd, class PA>
void runStrips(EngineHR<typename Vt::T>& e, const ForwardStrip<Vt>& f, typename ForwardStrip<Vt>::State fs,
               const BackwardStrip<Vt>& bw, typename BackwardStrip<Vt>::State bs, const PA& a, int R, double& sum) {
    using T = typename Vt::T;
    constexpr int L = Vt::L;
    alignas(32) T fRingM[L * L], fRingY[L * L], fRingX[2][L * L];
    alignas(32) T bRingM[L * L], bRingY[L * L];
    const int steps = R + L - 1;
    const int skip = (L - steps % L) % L;  // missing slots of the first block
    const int blocks = (steps + skip) / L;
    for (int u = 0; u < skip; ++u) {
        // Never stored, but transposed with the rest.
        Vt::storeSlot(fRingM, u, Vt::zero());
        Vt::storeSlot(fRingY, u, Vt::zero());
        Vt::storeSlot(bRingM, L - 1 - u, Vt::zero());
        Vt::storeSlot(bRingY, L - 1 - u, Vt::zero());
    }
    const StorageBounds<T> mem{
        e.fm, e.by + (size_t(e.maxReadLen) + 1) * (size_t(e.maxHapLen) + 1) + 8 * size_t(e.maxReadLen)};
    int t = -skip;
    for (int blk = 0; blk < blocks; ++blk, t += L) {
        T* ringX = fRingX[blk & 1];
        const int u0 = blk == 0 ? skip : 0;
        auto run = [&](auto masked, auto past, auto fwd, auto bwd) __attribute__((always_inline)) {
            constexpr bool M = decltype(masked)::value, P = decltype(past)::value;
            constexpr bool F = kFwd && decltype(fwd)::value, B = kBwd && decltype(bwd)::value;
            for (int u = u0; u < L; ++u) {
                if constexpr (F) f.template step<M, P>(fs, a, t + u, fRingM, fRingY, u, ringX);
                if constexpr (B) bw.template step<M, P>(bs, a, t + u, bRingM, bRingY, L - 1 - u);
            }
        };
        using Yes = std::true_type;
        using No = std::false_type;
        // Past blocks hold the steps from R-1 on: the forward rows' last
        // positions, whose x the ring keeps, and the steps whose first lane
        // has no cell above.
        const bool masked = t < L - 1, past = t + L - 1 >= R - 1;
        if (!masked && !past) {
            // Off the alignments that carry the likelihood, float cells
            // underflow to exactly zero (flush-to-zero) for long stretches of
            // the read; such blocks only store zeros. Double cells seldom
            // reach zero, and blocks of two steps gain less than the test
            // costs: there the test is left out.
            constexpr bool kTestZero = sizeof(T) == 4 && L > 2;
            const bool fz = kTestZero && kFwd && f.zeroBlock(fs, t);
            const bool bz = kTestZero && kBwd && bw.zeroBlock(bs, t);
            if (!fz && !bz)
                run(No(), No(), Yes(), Yes());
            else if (!fz)
                run(No(), No(), Yes(), No());
            else if (!bz)
                run(No(), No(), No(), Yes());
            if constexpr (kFwd) {
                if (fz)
                    f.storeZeros(t);
                else
                    f.flush(t + L - 1, fRingM, fRingY, mem);
            }
            if constexpr (kBwd) {
                if (bz)
                    bw.storeZeros(t);
                else
                    bw.flush(t + L - 1, bRingM, bRingY, mem);
            }
            continue;
        }
        if (masked && past)
            run(Yes(), Yes(), Yes(), Yes());
        else if (masked)
            run(Yes(), No(), Yes(), Yes());
        else
            run(No(), Yes(), Yes(), Yes());
        if constexpr (kFwd) f.flush(t + L - 1, fRingM, fRingY, mem);
        if constexpr (kBwd) bw.flush(t + L - 1, bRingM, bRingY, mem);
    }
    if constexpr (kFwd) {
        // The last L steps lie in the last two blocks; block b's x slots are
        // fRingX[b & 1].
        f.endRows(
            e,
            [&](int step) -> const T* {
                const int v = step + skip;
                return fRingX[(v / L) & 1] + (v % L) * L;
            },
            sum);
    }
}

// hrWavefronts with the read's arrays addressed through PA.
template <class Vt, class PA>
void hrWavefrontsWith(EngineHR<typename Vt::T>& e, int R, const PA& a, int H, const char* h, int d, int fRows, int s,
                      int bRows, typename Vt::T kn, double& sum) {
    constexpr int L = Vt::L;
    ForwardStrip<Vt> f;
    BackwardStrip<Vt> bw;
    typename ForwardStrip<Vt>::State fs{};
    typename BackwardStrip<Vt>::State bs{};
    const int fEnd = d + fRows, bEnd = s + bRows;
    for (int j0 = d + 1, c0 = s + 1; j0 <= fEnd || c0 <= bEnd; j0 += L, c0 += L) {
        const bool doF = j0 <= fEnd, doB = c0 <= bEnd;
        if (doF) fs = f.begin(e, R, h, j0, fEnd - j0 + 1 < L ? fEnd - j0 + 1 : L, kn);
        if (doB) bs = bw.begin(e, R, H, h, c0, bEnd - c0 + 1 < L ? bEnd - c0 + 1 : L, kn);
        if (doF && doB)
            runStrips<Vt, true, true>(e, f, fs, bw, bs, a, R, sum);
        else if (doF)
            runStrips<Vt, true, false>(e, f, fs, bw, bs, a, R, sum);
        else
            runStrips<Vt, false, true>(e, f, fs, bw, bs, a, R, sum);
    }
}

// The wavefront strips of one compute(): forward rows d+1 .. d+fRows and
// backward rows at distances s+1 .. s+bRows from the end, L rows per strip,
// the i-th forward strip together with the i-th backward strip. Forward strips
// run in row order, so their terms reach the forward sum in row order.
template <class Vt>
void hrWavefronts(EngineHR<typename Vt::T>& e, int R, const PaddedRead<Vt>& pr, int H, const char* h, int d, int fRows,
                  int s, int bRows, typename Vt::T kn, double& sum) {
    if (pr.fixedStride())
        hrWavefrontsWith<Vt>(e, R, PadArrays<Vt, PaddedRead<Vt>::kFixedStride>(pr), H, h, d, fRows, s, bRows, kn, sum);
    else
        hrWavefrontsWith<Vt>(e, R, PadArrays<Vt, 0>(pr), H, h, d, fRows, s, bRows, kn, sum);
}

// How many of `rows` rows run as wavefronts: whole strips of L, and a last
// partial strip when it holds at least half a strip (a wavefront costs the
// same for any number of rows, the groups cost per row).
inline int wavefrontRows(int rows, int L) {
    const int rest = rows % L;
    return rest * 2 >= L ? rows : rows - rest;
}

}  // namespace

// The compute() of the four vector engine templates of one instruction set.
// VT maps the element type to its traits.
#define OLVEX_PAIRHMM_VECTOR_COMPUTE(RHClass, HRClass, VT)                                   \
    template <class T>                                                                       \
    double RHClass<T>::compute(int R, const char* r, int H, const char* h, bool dump) {      \
        const typename EngineBase<T>::Split sp = this->split(H, h);                          \
        if (sp.newCells) {                                                                   \
            rhForward<VT<T>>(*this, R, r, h, sp.d, sp.F);                                    \
            if (sp.s == 0) this->hapEndColumn(R);                                            \
            rhBackward<VT<T>>(*this, R, r, H, h, sp.s, sp.B, this->startValue());            \
        }                                                                                    \
        return this->finishCompute(R, H, sp, dump);                                          \
    }                                                                                        \
    template <class T>                                                                       \
    double HRClass<T>::compute(int R, const char* r, int H, const char* h, bool dump) {      \
        const bool freshRead = this->lastHap == nullptr;                                     \
        const typename EngineBase<T>::Split sp = this->split(H, h);                          \
        double sum = this->reusedForwardSum(R, sp.d);                                        \
        if (sp.newCells) {                                                                   \
            using Pad = PaddedRead<VT<T>>;                                                   \
            constexpr int L = VT<T>::L;                                                      \
            const T kn = this->startValue();                                                 \
            /* Strips of L rows run as wavefronts when the padded read fits */               \
            /* the scratch matrix; the remaining rows run in groups. */                      \
            const size_t cells = size_t(this->maxReadLen + 1) * size_t(this->maxHapLen + 1); \
            const bool wave = cells >= Pad::valuesNeeded(R);                                 \
            if (wave && freshRead) Pad::build(*this, R, r);                                  \
            const Pad pad = Pad::at(*this, R);                                               \
            const int fRows = wave ? wavefrontRows(sp.F - sp.d, L) : 0;                      \
            const int bRows = wave ? wavefrontRows(sp.B - sp.s, L) : 0;                      \
            if (sp.s == 0) this->hapEndRow(R);                                               \
            hrWavefronts<VT<T>>(*this, R, pad, H, h, sp.d, fRows, sp.s, bRows, kn, sum);     \
            hrForward<VT<T>>(*this, R, r, h, sp.d + fRows, sp.F, sum);                       \
            hrBackward<VT<T>>(*this, R, r, H, h, sp.s + bRows, sp.B, kn);                    \
        }                                                                                    \
        return this->finishCompute(R, H, sp, sum, dump);                                     \
    }                                                                                        \
    template double RHClass<float>::compute(int, const char*, int, const char*, bool);       \
    template double RHClass<double>::compute(int, const char*, int, const char*, bool);      \
    template double HRClass<float>::compute(int, const char*, int, const char*, bool);       \
    template double HRClass<double>::compute(int, const char*, int, const char*, bool);
