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
// The traits type Vt provides: T, V (vector of T), L (lanes), load/store
// (unaligned), set1, zero, add, mul, select(mask, a, b) = mask ? a : b,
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

// Read-major forward: read rows 0..R-1 (computing row i + 1), columns d+1..F
// in groups of L; the deletion value runs along the row and is completed one
// column at a time from a vector of matchToDeletion products.
template <class Vt>
void rhForward(EngineRH<typename Vt::T>& e, int R, const char* r, const char* h, int d, int F) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    const size_t W = size_t(e.maxHapLen) + 1;
    T* fx = e.fx;
    alignas(32) T prod[L];
    for (int i = 0; i < R; ++i) {
        const T* t = e.trans + 6 * size_t(i);
        const T MM = t[0], GM = t[1], MI = t[2], II = t[3], MD = t[4], DD = t[5];
        const T me = e.matchEmission[i], mm = e.mismatchEmission[i];
        const V vMM = Vt::set1(MM), vGM = Vt::set1(GM), vMI = Vt::set1(MI), vII = Vt::set1(II),
                vMD = Vt::set1(MD), vMe = Vt::set1(me), vMm = Vt::set1(mm);
        const char rb = r[i];
        const T* fmP = e.fm + size_t(i) * W;
        const T* fyP = e.fy + size_t(i) * W;
        T* fmC = e.fm + size_t(i + 1) * W;
        T* fyC = e.fy + size_t(i + 1) * W;
        __builtin_prefetch(fmC + d);
        __builtin_prefetch(fyC + d);
        T fyLeft = fyC[d];
        T carry = MD * fmC[d];
        int j = d + 1;
        for (; j + L - 1 <= F; j += L) {
            const V m0 = Vt::load(fmP + j - 1);
            const V y0 = Vt::load(fyP + j - 1);
            const V x0 = i == 0 ? Vt::zero() : Vt::load(fx + j - 1);
            const V ev = Vt::select(Vt::matchMask(h + j - 1, rb), vMe, vMm);
            const V m = Vt::mul(ev, Vt::add(Vt::mul(vMM, m0), Vt::mul(vGM, Vt::add(x0, y0))));
            Vt::store(fmC + j, m);
            Vt::store(fx + j - 1, Vt::add(Vt::mul(vII, x0), Vt::mul(vMI, m0)));
            // Lane k holds matchToDeletion x fm(i+1, j+k), the term of column j+k+1.
            Vt::store(prod, Vt::mul(vMD, m));
            fyLeft = DD * fyLeft + carry;
            fyC[j] = fyLeft;
            for (int k = 1; k < L; ++k) {
                fyLeft = DD * fyLeft + prod[k - 1];
                fyC[j + k] = fyLeft;
            }
            carry = prod[L - 1];
        }
        for (; j <= F; ++j) {
            T xPrev = i == 0 ? T(0) : fx[j - 1];
            T ee = vecBaseMatches(rb, h[j - 1]) ? me : mm;
            T m = ee * (MM * fmP[j - 1] + GM * (xPrev + fyP[j - 1]));
            fx[j - 1] = II * xPrev + MI * fmP[j - 1];
            fyLeft = DD * fyLeft + MD * fmC[j - 1];
            fmC[j] = m;
            fyC[j] = fyLeft;
        }
    }
}

// Read-major backward: read rows R-1 down to 0, columns at distances s+1..B
// from the haplotype's end in groups of L. kn is the backward start K/n.
template <class Vt>
void rhBackward(EngineRH<typename Vt::T>& e, int R, const char* r, int H, const char* h, int s, int B,
                typename Vt::T kn) {
    using T = typename Vt::T;
    using V = typename Vt::V;
    constexpr int L = Vt::L;
    const size_t W = size_t(e.maxHapLen) + 1;
    T* bx = e.bx;
    alignas(32) T q[L];
    const V vKn = Vt::set1(kn);
    for (int i = R - 1; i >= 0; --i) {
        const T* t = e.trans + 6 * size_t(i);
        const T MM = t[0], GM = t[1], MI = t[2], II = t[3];
        const T MDp = i > 0 ? t[-2] : T(0), DDp = i > 0 ? t[-1] : T(0);
        const T me = e.matchEmission[i], mm = e.mismatchEmission[i];
        const V vMM = Vt::set1(MM), vGM = Vt::set1(GM), vMI = Vt::set1(MI), vII = Vt::set1(II),
                vMDp = Vt::set1(MDp), vMe = Vt::set1(me), vMm = Vt::set1(mm);
        const char rb = r[i];
        const T* bmN = e.bm + size_t(R - i - 1) * W;
        T* bmC = e.bm + size_t(R - i) * W;
        T* byC = e.by + size_t(R - i) * W;
        __builtin_prefetch(bmC + s);
        __builtin_prefetch(byC + s);
        const bool firstRow = i == R - 1;
        T byRight = byC[s];
        int c = s + 1;
        for (; c + L - 1 <= B; c += L) {
            const V b = Vt::load(bmN + c - 1);
            const V xP = firstRow ? vKn : Vt::load(bx + c);
            const V ev = Vt::select(Vt::matchMaskRev(h + H - c, rb), vMe, vMm);
            const V qv = Vt::mul(Vt::mul(b, vGM), ev);
            const V mTerm = Vt::mul(Vt::mul(b, vMM), ev);
            if (i > 0) {
                Vt::store(q, qv);
                for (int k = 0; k < L; ++k) {
                    byRight = byRight * DDp + q[k];
                    byC[c + k] = byRight;
                }
                const V yN = Vt::load(byC + c - 1);
                Vt::store(bmC + c, Vt::add(Vt::add(Vt::mul(vMDp, yN), Vt::mul(vMI, xP)), mTerm));
            } else {
                Vt::store(byC + c, qv);
                byRight = byC[c + L - 1];
                Vt::store(bmC + c, Vt::add(mTerm, Vt::mul(vMI, xP)));
            }
            Vt::store(bx + c, Vt::add(qv, Vt::mul(vII, xP)));
        }
        for (; c <= B; ++c) {
            T xP = firstRow ? kn : bx[c];
            T b = bmN[c - 1];
            T ee = vecBaseMatches(rb, h[H - c]) ? me : mm;
            T p = b * ee;
            if (i > 0) {
                bmC[c] = (p * MM + MI * xP) + MDp * byRight;
                byRight = (ee * b) * GM + DDp * byRight;
            } else {
                bmC[c] = MM * p + MI * xP;
                byRight = (ee * b) * GM;
            }
            byC[c] = byRight;
            bx[c] = GM * p + II * xP;
        }
    }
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
    const size_t Wr = size_t(e.maxReadLen) + 1;
    const T *MM = e.matchToMatch, *GM = e.gapToMatch, *MI = e.matchToInsertion, *II = e.insertionToInsertion,
            *MD = e.matchToDeletion, *DD = e.deletionToDeletion, *me = e.matchEmission, *mm = e.mismatchEmission;
    alignas(32) T prod[L];
    alignas(32) T xs[L];
    for (int j = d + 1; j <= F; ++j) {
        const T* fmP = e.fm + size_t(j - 1) * Wr;
        const T* fyP = e.fy + size_t(j - 1) * Wr;
        T* fmC = e.fm + size_t(j) * Wr;
        T* fyC = e.fy + size_t(j) * Wr;
        const char hb = h[j - 1];
        T x = 0;
        int i = 0;
        for (; i + L <= R; i += L) {
            const V m0 = Vt::load(fmP + i);
            Vt::store(prod, Vt::mul(Vt::load(MI + i), m0));
            for (int k = 0; k < L; ++k) {
                xs[k] = x;
                x = II[i + k] * x + prod[k];
            }
            const V ev = Vt::select(Vt::matchMask(r + i, hb), Vt::load(me + i), Vt::load(mm + i));
            const V xv = Vt::load(xs);
            const V m = Vt::mul(ev, Vt::add(Vt::mul(Vt::load(MM + i), m0),
                                            Vt::mul(Vt::load(GM + i), Vt::add(xv, Vt::load(fyP + i)))));
            Vt::store(fmC + i + 1, m);
            Vt::store(fyC + i + 1, Vt::add(Vt::mul(Vt::load(DD + i), Vt::load(fyP + i + 1)),
                                           Vt::mul(Vt::load(MD + i), Vt::load(fmP + i + 1))));
        }
        for (; i < R; ++i) {
            T ee = vecBaseMatches(r[i], hb) ? me[i] : mm[i];
            T m = fmP[i];
            fmC[i + 1] = ee * (MM[i] * m + GM[i] * (x + fyP[i]));
            x = II[i] * x + MI[i] * m;
            fyC[i + 1] = DD[i] * fyP[i + 1] + MD[i] * fmP[i + 1];
        }
        e.fx[j - 1] = x;
        sum += double(T(fmC[R] + x));
    }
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
    const size_t Wr = size_t(e.maxReadLen) + 1;
    const T *MM = e.matchToMatch, *GM = e.gapToMatch, *MI = e.matchToInsertion, *II = e.insertionToInsertion,
            *MD = e.matchToDeletion, *DD = e.deletionToDeletion, *me = e.matchEmission, *mm = e.mismatchEmission;
    alignas(32) T q[L];
    alignas(32) T xs[L];
    for (int c = s + 1; c <= B; ++c) {
        const T* bmN = e.bm + size_t(c - 1) * Wr;
        const T* byN = e.by + size_t(c - 1) * Wr;
        T* bmC = e.bm + size_t(c) * Wr;
        T* byC = e.by + size_t(c) * Wr;
        const char hb = h[H - c];
        T x = kn;
        int top = R - 1;
        for (; top - L + 1 >= 1; top -= L) {
            const int lo = top - L + 1;
            const V b = Vt::load(bmN + lo + 1);
            const V ev = Vt::select(Vt::matchMask(r + lo, hb), Vt::load(me + lo), Vt::load(mm + lo));
            const V qv = Vt::mul(Vt::mul(b, Vt::load(GM + lo)), ev);
            Vt::store(q, qv);
            for (int k = L - 1; k >= 0; --k) {
                xs[k] = x;
                x = q[k] + II[lo + k] * x;
            }
            const V yN = Vt::load(byN + lo);
            const V mTerm = Vt::mul(Vt::mul(b, Vt::load(MM + lo)), ev);
            Vt::store(bmC + lo, Vt::add(Vt::add(Vt::mul(Vt::load(MD + lo - 1), yN), Vt::mul(Vt::load(MI + lo), Vt::load(xs))),
                                        mTerm));
            Vt::store(byC + lo, Vt::add(Vt::mul(yN, Vt::load(DD + lo - 1)), qv));
        }
        for (int i = top; i >= 0; --i) {
            T b = bmN[i + 1];
            T ee = vecBaseMatches(r[i], hb) ? me[i] : mm[i];
            T p = b * ee;
            if (i > 0) {
                T byP = byN[i];
                bmC[i] = (p * MM[i] + MI[i] * x) + MD[i - 1] * byP;
                byC[i] = (ee * b) * GM[i] + DD[i - 1] * byP;
            } else {
                bmC[i] = MM[0] * p + MI[0] * x;
                byC[i] = (ee * b) * GM[0];
            }
            x = GM[i] * p + II[i] * x;
        }
    }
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
        const typename EngineBase<T>::Split sp = this->split(H, h);                                   \
        double sum = this->reusedForwardSum(R, sp.d);                                                 \
        if (sp.newCells) {                                                                            \
            hrForward<VT<T>>(*this, R, r, h, sp.d, sp.F, sum);                                        \
            if (sp.s == 0) this->hapEndRow(R);                                                        \
            hrBackward<VT<T>>(*this, R, r, H, h, sp.s, sp.B, this->startValue());                    \
        }                                                                                             \
        return this->finishCompute(R, H, sp, sum, dump);                                              \
    }                                                                                                 \
    template double RHClass<float>::compute(int, const char*, int, const char*, bool);                \
    template double RHClass<double>::compute(int, const char*, int, const char*, bool);               \
    template double HRClass<float>::compute(int, const char*, int, const char*, bool);                \
    template double HRClass<double>::compute(int, const char*, int, const char*, bool);
