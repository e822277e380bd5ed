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
//   becomes an ordinary per-lane recurrence.
//
// The traits type Vt provides: T, V (vector of T), L (lanes), load/store
// (unaligned), set1, zero, add, mul, bitOr, equal and lessThan (lane masks),
// laneIndex() (0, 1, ..., L-1), allOnesIf(c) (a T whose bits are all set when
// c), select(mask, a, b) = mask ? a : b (bitwise: a blend of two loads may be
// compiled into a branch per lane), fromScalars(a) and toScalars(v, a) (lanes
// to and from scalars in registers: a vector stored and read back lane by lane
// waits for the store to retire), shiftIn(v, x) = (x, v[0], ..., v[L-2]),
// shiftDown(v, x) = (v[1], ..., v[L-1], x), scatter(p, delta, v) (lane k to
// p[k * delta]), transpose(rows) (an L x L block in place),
// matchMask(bytes, base) (lane k: bytes[k] against base) and
// matchMaskRev(bytes, base) (lane k: bytes[-k] against base), where a lane
// matches on equal bytes or an upper-case N on either side.
#ifndef OLVEX_PAIRHMM_VECTOR_TU
#error "PairHMMVectorImpl.h belongs to the vector engine translation units only"
#endif

#include "algo/vcall/PairHMMEngine.h"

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
        const V mv = Vt::mul(ev, Vt::add(Vt::mul(Vt::load(MM + i), m0),
                                         Vt::mul(Vt::load(GM + i), Vt::add(xv, Vt::load(w.fyP + i)))));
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
                  Vt::add(Vt::add(Vt::mul(Vt::load(MD + lo - 1), yN), Vt::mul(Vt::load(MI + lo), Vt::fromScalars(xs))), mTerm));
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
// mismatchEmission), then its bases as numbers of type T and a mask of its
// "N" bases, each with L zero entries on both sides, so that every wavefront
// step loads L consecutive positions whether or not they all lie inside the
// read, and compares bases without widening bytes. They live in the bx
// matrix, which the haplotype-major engines never read, and are built once
// per read.
template <class Vt>
struct PaddedRead {
    using T = typename Vt::T;
    static constexpr int L = Vt::L;
    static constexpr int kArrays = 10;
    const T* base;
    size_t stride;
    const T* array(int k) const { return base + size_t(k) * stride + L; }
    const T* baseCodes() const { return array(8); }
    const T* nMask() const { return array(9); }

    static size_t valuesNeeded(int R) { return kArrays * (size_t(R) + 2 * L); }
    static PaddedRead at(EngineHR<T>& e, int R) { return {e.bx, size_t(R) + 2 * L}; }
    static void build(EngineHR<T>& e, int R, const char* r) {
        T* out = e.bx;
        const size_t stride = size_t(R) + 2 * L;
        const T* src[8] = {e.matchToMatch,    e.gapToMatch,      e.matchToInsertion, e.insertionToInsertion,
                           e.matchToDeletion, e.deletionToDeletion, e.matchEmission, e.mismatchEmission};
        for (int k = 0; k < kArrays; ++k) {
            T* a = out + size_t(k) * stride;
            for (size_t p = 0; p < stride; ++p) a[p] = 0;
            for (int p = 0; p < R; ++p) {
                T v;
                if (k < 8)
                    v = src[k][p];
                else if (k == 8)
                    v = T(static_cast<unsigned char>(r[p]));
                else
                    v = Vt::allOnesIf(r[p] == 'N');
                a[L + p] = v;
            }
        }
    }
};

// Lane masks of the wavefront's haplotype bases: their codes and their "N"s.
template <class Vt>
struct HapLanes {
    typename Vt::V codes, isN;
    explicit HapLanes(const char (&hb)[Vt::L]) {
        typename Vt::T c[Vt::L];
        for (int k = 0; k < Vt::L; ++k) c[k] = typename Vt::T(static_cast<unsigned char>(hb[k]));
        codes = Vt::fromScalars(c);
        isN = Vt::equal(codes, Vt::set1(typename Vt::T('N')));
    }
    // Lanes whose read base (codes at rc, N mask at rn) matches.
    typename Vt::V match(const typename Vt::T* rc, const typename Vt::T* rn) const {
        return Vt::bitOr(Vt::bitOr(Vt::equal(Vt::load(rc), codes), Vt::load(rn)), isN);
    }
};

// Steps outside the whole blocks (the first and last L-1 of a strip and the
// few after its last block) store lane by lane: lane k to rows[k][col + k],
// for lanes kLo..kHi. Kept out of line so that the wavefront loop carries no
// per-lane pointers for them.
template <class Vt>
__attribute__((noinline)) void storeLanes(typename Vt::V a, typename Vt::V b, typename Vt::T* const* rowsA,
                                          typename Vt::T* const* rowsB, int col, int kLo, int kHi) {
    typename Vt::T sa[Vt::L], sb[Vt::L];
    Vt::toScalars(a, sa);
    Vt::toScalars(b, sb);
    for (int k = kLo; k <= kHi; ++k) {
        rowsA[k][col + k] = sa[k];
        rowsB[k][col + k] = sb[k];
    }
}

// The end of a forward row (lane k at the read's last position): stores
// fx(R, j-1) and adds fm(R, j) + fx(R, j-1) to the forward sum.
template <class Vt>
__attribute__((noinline)) void endForwardRow(typename Vt::V fm, typename Vt::V x, int k, typename Vt::T* fxSlot,
                                             double& sum) {
    using T = typename Vt::T;
    T sfm[Vt::L], sx[Vt::L];
    Vt::toScalars(fm, sfm);
    Vt::toScalars(x, sx);
    *fxSlot = sx[k];
    sum += double(T(sfm[k] + sx[k]));
}

// Forward wavefront over rows d+1 .. d+rows, L rows per strip.
template <class Vt>
void hrForwardDiag(EngineHR<typename Vt::T>& e, int R, const PaddedRead<Vt>& pr, const char* h, int d, int rows,
                   typename Vt::T kn, double& sum) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    const size_t Wr = size_t(e.maxReadLen) + 1;
    const T *MM = pr.array(0), *GM = pr.array(1), *MI = pr.array(2), *II = pr.array(3), *MD = pr.array(4),
            *DD = pr.array(5), *me = pr.array(6), *mm = pr.array(7), *rc = pr.baseCodes(), *rn = pr.nMask();
    const V lanes = Vt::laneIndex();
    const V vKn = Vt::set1(kn);
    alignas(32) T ringM[L][L];
    alignas(32) T ringY[L][L];
    char hb[L];
    T* fmRow[L];
    T* fyRow[L];
    for (int j0 = d + 1; j0 <= d + rows; j0 += L) {
        // A last strip of n < L rows leaves lanes 0..L-n-1 without a row:
        // they compute from the real lanes' values but are never stored, and
        // no real lane reads them.
        const int n = d + rows - j0 + 1 < L ? d + rows - j0 + 1 : L;
        const int kReal = L - n;
        for (int k = 0; k < L; ++k) {
            const int j = k >= kReal ? j0 + L - 1 - k : j0;
            hb[k] = k >= kReal ? h[j - 1] : '\0';
            fmRow[k] = e.fm + size_t(j) * Wr;
            fyRow[k] = e.fy + size_t(j) * Wr;
        }
        const HapLanes<Vt> lanesH(hb);
        const T* fmTop = e.fm + size_t(j0 - 1) * Wr;
        const T* fyTop = e.fy + size_t(j0 - 1) * Wr;
        V x = Vt::zero();
        // Cells (i, j-1) of the current step and the outputs of the previous
        // step; lanes before the read hold the border fm = 0, fy = K/n.
        V P = Vt::shiftDown(Vt::zero(), fmTop[0]);
        V Q = Vt::shiftDown(vKn, fyTop[0]);
        V fmOut = Vt::zero(), fyOut = vKn;
        const int steps = R + L - 1;
        // Steps whose lanes all lie inside the read, in whole blocks of L.
        const int blockFirst = L - 1;
        const int blockEnd = blockFirst + (R - L + 1 > 0 ? (R - L + 1) / L * L : 0);
        int u = 0;  // slot of the current step in the block
        for (int t = 0; t < steps; ++t) {
            const int b = t - L + 1;
            const T topM = t + 1 <= R ? fmTop[t + 1] : T(0);
            const T topY = t + 1 <= R ? fyTop[t + 1] : T(0);
            const V A1 = Vt::shiftDown(fmOut, topM);  // fm(i+1, j-1)
            const V A2 = Vt::shiftDown(fyOut, topY);  // fy(i+1, j-1)
            const V vMM = Vt::load(MM + b), vGM = Vt::load(GM + b), vMI = Vt::load(MI + b),
                    vII = Vt::load(II + b), vMD = Vt::load(MD + b), vDD = Vt::load(DD + b);
            const V ev = Vt::select(lanesH.match(rc + b, rn + b), Vt::load(me + b), Vt::load(mm + b));
            V fmNew = Vt::mul(ev, Vt::add(Vt::mul(vMM, P), Vt::mul(vGM, Vt::add(x, Q))));
            V xNew = Vt::add(Vt::mul(vII, x), Vt::mul(vMI, P));
            V fyNew = Vt::add(Vt::mul(vDD, A2), Vt::mul(vMD, A1));
            if (t < L - 1) {
                const V before = Vt::lessThan(lanes, Vt::set1(T(L - 1 - t)));
                fmNew = Vt::select(before, Vt::zero(), fmNew);
                fyNew = Vt::select(before, vKn, fyNew);
                xNew = Vt::select(before, Vt::zero(), xNew);
            }
            x = xNew;
            fmOut = fmNew;
            fyOut = fyNew;
            P = A1;
            Q = A2;
            // Lane k writes cell b+k+1 of its row. Inside the read, L steps
            // are gathered and transposed into one run of L cells per row.
            if (t >= blockFirst && t < blockEnd) {
                Vt::store(ringM[u], fmNew);
                Vt::store(ringY[u], fyNew);
                if (++u == L) {
                    u = 0;
                    const int col = t - 2 * L + 3;  // b + 1 of the block's first step
                    V block[L];
                    for (int k = 0; k < L; ++k) block[k] = Vt::load(ringM[k]);
                    Vt::transpose(block);
                    for (int k = kReal; k < L; ++k) Vt::store(fmRow[k] + col + k, block[k]);
                    for (int k = 0; k < L; ++k) block[k] = Vt::load(ringY[k]);
                    Vt::transpose(block);
                    for (int k = kReal; k < L; ++k) Vt::store(fyRow[k] + col + k, block[k]);
                }
            } else {
                const int kLo = -b > kReal ? -b : kReal;
                const int kHi = R - 1 - b < L - 1 ? R - 1 - b : L - 1;
                storeLanes<Vt>(fmNew, fyNew, fmRow, fyRow, b + 1, kLo, kHi);
            }
            if (t >= R - 1 && R - 1 - b >= kReal) {
                // The lane at the read's last position ends its row.
                const int k = R - 1 - b;
                endForwardRow<Vt>(fmNew, xNew, k, e.fx + (j0 + L - 2 - k), sum);
            }
        }
    }
}

// Backward wavefront over rows at distances s+1 .. s+rows from the end; the
// lane of row c0 + k holds read position (R-1-t) + k. Position 0 has no
// deletion predecessor: its matchToDeletion and deletionToDeletion terms are
// taken as 0, which gives the row-0 formulas.
template <class Vt>
void hrBackwardDiag(EngineHR<typename Vt::T>& e, int R, const PaddedRead<Vt>& pr, int H, const char* h, int s,
                    int rows, typename Vt::T kn) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    const size_t Wr = size_t(e.maxReadLen) + 1;
    const T *MM = pr.array(0), *GM = pr.array(1), *MI = pr.array(2), *II = pr.array(3), *MD = pr.array(4),
            *DD = pr.array(5), *me = pr.array(6), *mm = pr.array(7), *rc = pr.baseCodes(), *rn = pr.nMask();
    const V lanes = Vt::laneIndex();
    const V vKn = Vt::set1(kn);
    alignas(32) T ringM[L][L];
    alignas(32) T ringY[L][L];
    char hb[L];
    T* bmRow[L];
    T* byRow[L];
    for (int c0 = s + 1; c0 <= s + rows; c0 += L) {
        // A last strip of n < L rows leaves lanes n..L-1 without a row; they
        // only feed each other and are never stored.
        const int n = s + rows - c0 + 1 < L ? s + rows - c0 + 1 : L;
        for (int k = 0; k < L; ++k) {
            const int c = k < n ? c0 + k : c0;
            hb[k] = k < n ? h[H - c] : '\0';
            bmRow[k] = e.bm + size_t(c) * Wr;
            byRow[k] = e.by + size_t(c) * Wr;
        }
        const HapLanes<Vt> lanesH(hb);
        const T* bmTop = e.bm + size_t(c0 - 1) * Wr;
        const T* byTop = e.by + size_t(c0 - 1) * Wr;
        V x = vKn;
        // bm(i+1, j+1) of the current step; lanes past the read's end hold
        // the backward start bm = K/n, by = 0.
        V U = Vt::shiftIn(vKn, bmTop[R]);
        V bmOut = vKn, byOut = Vt::zero();
        const int steps = R + L - 1;
        const int blockFirst = L - 1;
        const int blockEnd = blockFirst + (R - L + 1 > 0 ? (R - L + 1) / L * L : 0);
        int u = 0;
        for (int t = 0; t < steps; ++t) {
            const int b = R - 1 - t;
            const V Y = Vt::shiftIn(byOut, b >= 0 ? byTop[b] : T(0));  // by(i, j+1)
            const V vMM = Vt::load(MM + b), vGM = Vt::load(GM + b), vMI = Vt::load(MI + b),
                    vII = Vt::load(II + b), vMDp = Vt::load(MD + b - 1), vDDp = Vt::load(DD + b - 1);
            const V ev = Vt::select(lanesH.match(rc + b, rn + b), Vt::load(me + b), Vt::load(mm + b));
            const V q = Vt::mul(Vt::mul(U, vGM), ev);
            V bmNew = Vt::add(Vt::add(Vt::mul(vMDp, Y), Vt::mul(vMI, x)), Vt::mul(Vt::mul(U, vMM), ev));
            V byNew = Vt::add(Vt::mul(Y, vDDp), q);
            V xNew = Vt::add(q, Vt::mul(vII, x));
            if (t < L - 1) {
                const V past = Vt::lessThan(Vt::set1(T(t)), lanes);
                bmNew = Vt::select(past, vKn, bmNew);
                byNew = Vt::select(past, Vt::zero(), byNew);
                xNew = Vt::select(past, vKn, xNew);
            }
            U = Vt::shiftIn(bmOut, b >= 0 ? bmTop[b] : T(0));
            x = xNew;
            bmOut = bmNew;
            byOut = byNew;
            // Lane k writes cell b+k of row c0+k. Inside the read, L steps are
            // gathered (latest first, so columns ascend) and transposed.
            if (t >= blockFirst && t < blockEnd) {
                Vt::store(ringM[L - 1 - u], bmNew);
                Vt::store(ringY[L - 1 - u], byNew);
                if (++u == L) {
                    u = 0;
                    const int col = b;  // the block's lowest column, of lane 0
                    V block[L];
                    for (int k = 0; k < L; ++k) block[k] = Vt::load(ringM[k]);
                    Vt::transpose(block);
                    for (int k = 0; k < n; ++k) Vt::store(bmRow[k] + col + k, block[k]);
                    for (int k = 0; k < L; ++k) block[k] = Vt::load(ringY[k]);
                    Vt::transpose(block);
                    for (int k = 0; k < n; ++k) Vt::store(byRow[k] + col + k, block[k]);
                }
            } else {
                const int kLo = b < 0 ? -b : 0;
                const int kHi = R - 1 - b < n - 1 ? R - 1 - b : n - 1;
                storeLanes<Vt>(bmNew, byNew, bmRow, byRow, b, kLo, kHi);
            }
        }
    }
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
#define OLVEX_PAIRHMM_VECTOR_COMPUTE(RHClass, HRClass, VT)                                            \
    template <class T>                                                                                \
    double RHClass<T>::compute(int R, const char* r, int H, const char* h, bool dump) {               \
        const typename EngineBase<T>::Split sp = this->split(H, h);                                   \
        if (sp.newCells) {                                                                            \
            rhForward<VT<T>>(*this, R, r, h, sp.d, sp.F);                                             \
            if (sp.s == 0) this->hapEndColumn(R);                                                     \
            rhBackward<VT<T>>(*this, R, r, H, h, sp.s, sp.B, this->startValue());                    \
        }                                                                                             \
        return this->finishCompute(R, H, sp, dump);                                                   \
    }                                                                                                 \
    template <class T>                                                                                \
    double HRClass<T>::compute(int R, const char* r, int H, const char* h, bool dump) {               \
        const bool freshRead = this->lastHap == nullptr;                                              \
        const typename EngineBase<T>::Split sp = this->split(H, h);                                   \
        double sum = this->reusedForwardSum(R, sp.d);                                                 \
        if (sp.newCells) {                                                                            \
            using Pad = PaddedRead<VT<T>>;                                                            \
            constexpr int L = VT<T>::L;                                                               \
            const T kn = this->startValue();                                                          \
            /* Strips of L rows run as wavefronts when the padded read fits */                        \
            /* the scratch matrix; the remaining rows run in groups. */                               \
            const size_t cells = size_t(this->maxReadLen + 1) * size_t(this->maxHapLen + 1);          \
            const bool wave = cells >= Pad::valuesNeeded(R);                                          \
            if (wave && freshRead) Pad::build(*this, R, r);                                           \
            const Pad pad = Pad::at(*this, R);                                                        \
            const int fRows = wave ? wavefrontRows(sp.F - sp.d, L) : 0;                               \
            hrForwardDiag<VT<T>>(*this, R, pad, h, sp.d, fRows, kn, sum);                             \
            hrForward<VT<T>>(*this, R, r, h, sp.d + fRows, sp.F, sum);                                \
            if (sp.s == 0) this->hapEndRow(R);                                                        \
            const int bRows = wave ? wavefrontRows(sp.B - sp.s, L) : 0;                               \
            hrBackwardDiag<VT<T>>(*this, R, pad, H, h, sp.s, bRows, kn);                              \
            hrBackward<VT<T>>(*this, R, r, H, h, sp.s + bRows, sp.B, kn);                             \
        }                                                                                             \
        return this->finishCompute(R, H, sp, sum, dump);                                              \
    }                                                                                                 \
    template double RHClass<float>::compute(int, const char*, int, const char*, bool);                \
    template double RHClass<double>::compute(int, const char*, int, const char*, bool);               \
    template double HRClass<float>::compute(int, const char*, int, const char*, bool);                \
    template double HRClass<double>::compute(int, const char*, int, const char*, bool);
