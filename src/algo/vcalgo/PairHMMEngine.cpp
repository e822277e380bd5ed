/*
 * Computes the log10 likelihood of a read against a haplotype by filling forward cells for the
 * left columns and backward cells for the right ones, then joining the two halves. resize() lays
 * out storage and borders, setQuals() turns qualities into probabilities, and compute() asks
 * split() which columns are new, fills those and hands over to finishCompute(). The calls must
 * come in that order, because the matrices and the record of the previous haplotype carry over
 * from one compute() to the next. The read-major and haplotype-major engines do the same
 * arithmetic on transposed layouts, and createEngine() picks an engine by name.
 */
#include "algo/vcalgo/PairHMMEngine.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/vcalgo/CpuFeatures.h"
#include "base/Log10Math.h"
#include "base/Printer.h"

namespace {

// The start-up probability tables of each precision.
template <class T>
struct ProbTables;

// The primary template has no body, so an engine instantiated with a type other than float or
// double fails to compile.
template <>
struct ProbTables<double> {
    static double errorProb(unsigned q) { return qualToErrorProb[q]; }
    static double matchToMatch(unsigned idx) { return matchToMatchProb[idx]; }
    // 1 - 10^(-a/10) - 10^(-b/10) for qualities beyond the table.
    static double matchToMatchFallback(unsigned a, unsigned b) {
        // The addition takes and returns log10 values, so the two qualities go in as -b/10 and
        // -a/10, and pow() brings the sum back to a linear probability before it is subtracted
        // from 1.
        return 1 - std::pow(10.0, log10AddApprox(-0.1 * b, -0.1 * a));
    }
};

template <>
struct ProbTables<float> {
    static float errorProb(unsigned q) { return qualToErrorProbFloat[q]; }
    static float matchToMatch(unsigned idx) { return matchToMatchProbFloat[idx]; }
    static float matchToMatchFallback(unsigned a, unsigned b) {
        // The sum is formed in float but raised to the power in double, so the result is rounded
        // to float only after the subtraction.
        float sum = log10AddApproxFloat(float(-0.1 * b), float(-0.1 * a));
        return float(1 - std::pow(10.0, double(sum)));
    }
};

// The length of the common prefix of a and b, at most n; eight bytes at a
// time (the lowest differing byte of a little-endian word is the first).
inline int commonPrefix(const char* a, const char* b, int n) {
    int i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // The bound keeps each eight-byte load inside the n bytes; the byte loop below handles the
        // rest. With n = 13, one word is compared and then at most five single bytes.
        for (; i + 8 <= n; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            // If the first three bytes agree and the fourth differs, the lowest set bit of the xor
            // lies in bits 24 to 31, and dividing by 8 gives 3.
            if (x != y) return i + std::countr_zero(x ^ y) / 8;
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// The length of the common suffix of the bytes ending at aEnd and at bEnd,
// at most n.
inline int commonSuffix(const char* aEnd, const char* bEnd, int n) {
    int i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            uint64_t x, y;
            std::memcpy(&x, aEnd - i - 8, 8);
            std::memcpy(&y, bEnd - i - 8, 8);
            // The byte nearest the end is the highest one of a little-endian word, so leading zero
            // bits count equal bytes backwards. If the last two bytes agree and the third from the
            // end differs, the count is 16 to 23, which gives 2.
            if (x != y) return i + std::countl_zero(x ^ y) / 8;
        }
    }
    while (i < n && aEnd[-1 - i] == bEnd[-1 - i]) ++i;
    return i;
}

// The emission test: equal bytes, or an upper-case N on either side.
inline bool baseMatches(char readBase, char hapBase) {
    return readBase == hapBase || readBase == 'N' || hapBase == 'N';
}

}  // namespace

// ---------------------------------------------------------------------------
// PairHMM::Engine

void PairHMM::Engine::resize(int maxRead, int maxHap, int bufBytes) {
    maxReadLen = maxRead;
    maxHapLen = maxHap;
    qualBuffer.resize(size_t(bufBytes));
}

PairHMM::Engine::~Engine() = default;

// ---------------------------------------------------------------------------
// EngineBase

template <class T>
const T EngineBase<T>::K = T(0x1p120);

// K is a power of two and therefore exact in both types; its logarithm, about 36.12, is not, and
// is rounded to T once here.
template <class T>
const T EngineBase<T>::log10K = T(std::log10(0x1p120));

template <class T>
void EngineBase<T>::positionProbs(unsigned baseQual, unsigned insQual, unsigned delQual, unsigned gcpQual, T out[8]) {
    using Tables = ProbTables<T>;
    // Qualities arrive as 8-bit values below 128; larger ones are outside
    // the contract and are clamped for the 128-entry error table.
    auto eps = [](unsigned q) { return Tables::errorProb(q < 128 ? q : 127); };
    unsigned ins = insQual & 0xff, del = delQual & 0xff;
    // The table is triangular and holds one entry per unordered pair, so the larger quality
    // selects the row. Insertion 40 and deletion 45 give hi = 45 and lo = 40, hence index 45 * 46
    // / 2 + 40 = 1075. The last row is 254, so a quality of 255 takes the fallback.
    unsigned hi = ins > del ? ins : del;
    unsigned lo = ins > del ? del : ins;
    T mm = hi <= 254 ? Tables::matchToMatch(hi * (hi + 1) / 2 + lo) : Tables::matchToMatchFallback(hi, lo);
    // One gap quality serves insertions and deletions alike: a gap continues with gcpErr and
    // returns to match with the remainder, so there is no direct step between the two gap states.
    T gcpErr = eps(gcpQual & 0xff);
    T baseErr = eps(baseQual & 0xff);
    out[0] = mm;              // matchToMatch
    out[1] = T(1) - gcpErr;   // gapToMatch
    out[2] = eps(ins);        // matchToInsertion
    out[3] = gcpErr;          // insertionToInsertion
    out[4] = eps(del);        // matchToDeletion
    out[5] = gcpErr;          // deletionToDeletion
    out[6] = T(1) - baseErr;  // matchEmission
    // The base error is shared equally among the three other bases: an error of 0.001 gives about
    // 0.000333 for a particular mismatch.
    out[7] = baseErr / T(3);  // mismatchEmission
}

template <class T>
T* EngineBase<T>::layoutStorage(int maxRead, int maxHap, int bufBytes) {
    // This must run first, since startValue() and the matrix strides read the maxReadLen and
    // maxHapLen it sets.
    PairHMM::Engine::resize(maxRead, maxHap, bufBytes);
    // The cached columns belong to the old layout.
    this->lastHap = nullptr;
    size_t cells = size_t(maxRead + 1) * size_t(maxHap + 1);
    size_t values = 6 * cells + 8 * size_t(maxRead);
    // Growing the vector may move its buffer, so the pointers below are derived again on each
    // call. Cells that survive the resize keep old values, which is why the callers rewrite the
    // borders afterwards.
    this->storage.resize(values * sizeof(T) + 15);
    uintptr_t addr = reinterpret_cast<uintptr_t>(this->storage.data());
    // Rounds up to a multiple of 16, which uses at most the 15 extra bytes: an address ending in
    // hex 08 moves on by 8, and one already aligned stays put.
    T* base = reinterpret_cast<T*>((addr + 15) & ~uintptr_t(15));
    fm = base;
    fx = fm + cells;
    fy = fx + cells;
    bm = fy + cells;
    bx = bm + cells;
    by = bx + cells;
    return by + cells;
}

template <class T>
typename EngineBase<T>::Split EngineBase<T>::split(int hapLen, const char* hapBases) {
    Split sp{0, 0, 0, 0, false};
    const int H = hapLen;
    // Without a previous haplotype d and s stay 0. As H is at least 1, the first branch below then
    // overwrites fwdCols and bwdCols, so setQuals() need not clear them.
    if (this->lastHap != nullptr) {
        // Equal bases are not enough for reuse: columns past fwdCols were never filled with
        // forward cells of the previous haplotype, because its right part was covered by backward
        // cells.
        int maxD = H < this->fwdCols ? H : this->fwdCols;
        sp.d = commonPrefix(hapBases, this->lastHap, maxD);
        // A backward column depends only on the read and on the bases to its right. Counting from
        // the end therefore lets haplotypes of different lengths share it.
        int maxS = H < this->bwdCols ? H : this->bwdCols;
        if (maxS > this->lastHapLen) maxS = this->lastHapLen;
        sp.s = commonSuffix(hapBases + H, this->lastHap + this->lastHapLen, maxS);
    }
    if (H > sp.d + sp.s) {
        // Splits the new columns evenly, with an odd one going to the forward side. With H = 10, d
        // = 4 and s = 3, F is 4 + (3 + 1) / 2 = 6 and B is 4: forward computes columns 5 and 6,
        // backward only its column 4.
        sp.F = sp.d + (H - sp.d - sp.s + 1) / 2;
        sp.B = H - sp.F;
        sp.newCells = true;
        this->fwdCols = sp.F;
        this->bwdCols = sp.B;
    } else {
        // Prefix and suffix cover the whole haplotype, so B = H - d is at most s and both sides of
        // the join are already stored. With H = 10, d = 8 and s = 5, the join is at F = 8 and B =
        // 2.
        sp.F = sp.d;
        sp.B = H - sp.d;
        // The counts shrink to what was matched against this haplotype; stored columns beyond them
        // belong to other bases and must not be reused later.
        this->fwdCols = sp.d;
        this->bwdCols = sp.s;
    }
    this->lastHapLen = H;
    this->lastHap = hapBases;
    return sp;
}

template <class T>
T EngineBase<T>::startValue() const {
    // Dividing by maxHapLen instead of the current length keeps the cells independent of H,
    // without which columns could not be shared between haplotypes of different lengths.
    return K / T(this->maxHapLen);
}

template <class T>
double EngineBase<T>::result(double sum, int hapLen) const {
    // Multiplying by maxHapLen and dividing by hapLen turns the start weight 1/n into 1/H, and
    // subtracting log10K removes the scale. A sum of zero comes out as minus infinity.
    return std::log10(double(this->maxHapLen) * (sum / double(hapLen))) - double(log10K);
}

// ---------------------------------------------------------------------------
// EngineRH

template <class T>
void EngineRH<T>::resize(int maxRead, int maxHap, int bufBytes) {
    T* arrays = this->layoutStorage(maxRead, maxHap, bufBytes);
    matchEmission = arrays;
    mismatchEmission = arrays + maxRead;
    // Transition records of six values follow the two emission arrays and fill the remaining 6 *
    // maxRead elements.
    trans = arrays + 2 * size_t(maxRead);
    const size_t W = size_t(maxHap) + 1;
    const T kn = this->startValue();
    // Row 0 holds the free ends. Forward, the read may start in the deletion state at each column;
    // backward, row 0 means that the read is used up, so match and insertion may end there while
    // deletion may not.
    for (size_t j = 0; j < W; ++j) {
        this->fm[j] = this->fx[j] = 0;
        this->fy[j] = kn;
        this->bm[j] = this->bx[j] = kn;
        this->by[j] = 0;
    }
    for (size_t i = 1; i <= size_t(maxRead); ++i) {
        size_t k = i * W;
        this->fm[k] = this->fx[k] = this->fy[k] = 0;
        this->bm[k] = this->bx[k] = this->by[k] = 0;
    }
}

template <class T>
void EngineRH<T>::setQuals(int readLen, int pos, unsigned baseQual, unsigned insQual, unsigned delQual,
                           unsigned gcpQual) {
    T p[8];
    this->positionProbs(baseQual, insQual, delQual, gcpQual, p);
    T* rec = trans + 6 * size_t(pos);
    for (int k = 0; k < 6; ++k) rec[k] = p[k];
    matchEmission[pos] = p[6];
    mismatchEmission[pos] = p[7];
    if (pos == 0) this->lastHap = nullptr;
}

// Fills backward column 0, where no haplotype base is left and the rest of the read can only be
// inserted. For R = 2, row 1 gets MI[1] * start and row 2 gets MI[0] * II[1] * start. Deletion
// cells are zero because a deletion has to return through a match, which needs another haplotype
// base.
template <class T>
void EngineRH<T>::hapEndColumn(int R) {
    const size_t W = size_t(this->maxHapLen) + 1;
    T x = this->startValue();
    for (int i = R - 1; i >= 0; --i) {
        const T* t = trans + 6 * size_t(i);
        const size_t k = size_t(R - i) * W;
        this->bm[k] = t[2] * x;
        x = t[3] * x;
        this->by[k] = 0;
    }
    this->bx[0] = x;
}

template <class T>
double EngineRH<T>::compute(int R, const char* r, int H, const char* h, bool dump) {
    const typename EngineBase<T>::Split sp = this->split(H, h);
    if (sp.newCells) {
        const size_t W = size_t(this->maxHapLen) + 1;
        // fx serves as one rolling row: while read row i is processed, fx[j - 1] turns from
        // insertion cell (i, j - 1) into (i + 1, j - 1). Entries below d are left alone and still
        // hold the last row of earlier calls, which the forward sum needs.
        T* fx = this->fx;
        for (int i = 0; i < R; ++i) {
            const T* t = trans + 6 * size_t(i);
            const T MM = t[0], GM = t[1], MI = t[2], II = t[3], MD = t[4], DD = t[5];
            const T me = matchEmission[i], mm = mismatchEmission[i];
            const char rb = r[i];
            const T* fmP = this->fm + size_t(i) * W;
            const T* fyP = this->fy + size_t(i) * W;
            T* fmC = this->fm + size_t(i + 1) * W;
            T* fyC = this->fy + size_t(i + 1) * W;
            // Restarting needs only the stored match and deletion cells of column d. Insertion
            // cells of that column are rebuilt row by row from its match cells.
            T fyLeft = fyC[sp.d], fmLeft = fmC[sp.d];
            for (int j = sp.d + 1; j <= sp.F; ++j) {
                // The rolling row still holds the last read row of an earlier call, so row 0 must
                // take zero explicitly.
                T xPrev = i == 0 ? T(0) : fx[j - 1];
                T e = baseMatches(rb, h[j - 1]) ? me : mm;
                T m = e * (MM * fmP[j - 1] + GM * (xPrev + fyP[j - 1]));
                fx[j - 1] = II * xPrev + MI * fmP[j - 1];
                // The deletion cell needs the match cell to its left, so this has to come before
                // fmLeft is replaced by m.
                fyLeft = DD * fyLeft + MD * fmLeft;
                fmC[j] = fmLeft = m;
                fyC[j] = fyLeft;
            }
        }
        // Column 0 depends on the read alone. A read's first compute() has s = 0 and fills it, so
        // calls with a shared suffix can rely on it.
        if (sp.s == 0) hapEndColumn(R);
        const T kn = this->startValue();
        T* bx = this->bx;
        for (int i = R - 1; i >= 0; --i) {
            const T* t = trans + 6 * size_t(i);
            const T MM = t[0], GM = t[1], MI = t[2], II = t[3];
            // Leaving read row i by a deletion uses the probabilities of position i - 1, as the
            // forward pass does. t[-2] and t[-1] are the last two values of the preceding record;
            // position 0 has none.
            const T MDp = i > 0 ? t[-2] : T(0), DDp = i > 0 ? t[-1] : T(0);
            const T me = matchEmission[i], mm = mismatchEmission[i];
            const char rb = r[i];
            const T* bmN = this->bm + size_t(R - i - 1) * W;
            T* bmC = this->bm + size_t(R - i) * W;
            T* byC = this->by + size_t(R - i) * W;
            const bool firstRow = i == R - 1;
            T byRight = byC[sp.s];
            for (int c = sp.s + 1; c <= sp.B; ++c) {
                // For the last read base the insertion weight is the end weight, not bx[c], which
                // still holds values from an earlier call.
                T xP = firstRow ? kn : bx[c];
                T b = bmN[c - 1];
                T e = baseMatches(rb, h[H - c]) ? me : mm;
                T p = b * e;
                // byRight must still be the cell of column c - 1 when bmC[c] is formed, so it is
                // updated afterwards. At i = 0 there is no deletion term, because the start weight
                // is already given separately to each haplotype column.
                if (i > 0) {
                    bmC[c] = (p * MM + MI * xP) + MDp * byRight;
                    byRight = (e * b) * GM + DDp * byRight;
                } else {
                    bmC[c] = MM * p + MI * xP;
                    byRight = (e * b) * GM;
                }
                byC[c] = byRight;
                bx[c] = GM * p + II * xP;
            }
        }
    }
    return finishCompute(R, H, sp, dump);
}

// A path enters column F exactly once, by a match or a deletion, so joining over those two states
// counts it once; insertions stay within a column and are contained in the backward match cells.
// Paths ending earlier come from the forward sum, and paths starting at F or later from the
// first-base backward cells.
template <class T>
double EngineRH<T>::finishCompute(int R, int H, const typename EngineBase<T>::Split& sp, bool dump) {
    const size_t W = size_t(this->maxHapLen) + 1;
    const int F = sp.F, B = sp.B;
    const T* fm = this->fm;
    const T* fx = this->fx;
    const T* fy = this->fy;
    const T* bm = this->bm;
    const T* by = this->by;
    double sum = 0;
    const T* fmLast = fm + size_t(R) * W;
    // The two cells are added in T and widened afterwards. EngineHR adds the same terms with the
    // same rounding and order, which keeps the results of both orientations identical.
    for (int j = 1; j <= F; ++j) sum += double(T(fmLast[j] + fx[j - 1]));
    // The stored start cells: backward start for the match term, forward
    // deletion start for the deletion term (both K/n).
    const double bStart = double(bm[0]), fStart = double(fy[0]);
    for (int i = R - 1; i >= 1; --i) {
        const size_t b = size_t(R - i) * W + size_t(B), f = size_t(i) * W + size_t(F);
        // Both factors carry K/n, so one of them is divided out to give the product the same scale
        // as the other terms of the sum.
        sum += (double(bm[b]) / bStart) * double(fm[f]);
        sum += (double(by[b]) / fStart) * double(fy[f]);
    }
    const T* byFirst = by + size_t(R) * W;
    // These backward deletion cells already contain one K/n from the end of the read, which stands
    // in for the start weight, so no division is needed.
    for (int j = H - 1; j >= F; --j) sum += double(byFirst[H - j]);
    if (dump) {
        for (int j = 1; j <= F; ++j) {
            printMessage("fx[%d,%d] = %f\n", R, j - 1, double(fx[j - 1]));
            printMessage("fm[%d,%d] = %f\n", R, j, double(fmLast[j]));
        }
        for (int i = R - 1; i >= 1; --i) {
            const size_t b = size_t(R - i) * W + size_t(B), f = size_t(i) * W + size_t(F);
            printMessage("fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, F, double(fm[f]), R - i, B, double(bm[b]));
            printMessage("fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, F, double(fy[f]), R - i, B, double(by[b]));
        }
        for (int c = 1; c <= B; ++c) printMessage("by[%d,%d] = %f\n", R, c, double(byFirst[c]));
        printMessage("sum = %f\n", sum);
    }
    return this->result(sum, H);
}

template <class T>
T EngineRH<T>::fwdMatch(int i, int j) const {
    return this->fm[size_t(i) * (size_t(this->maxHapLen) + 1) + size_t(j)];
}
template <class T>
T EngineRH<T>::fwdDel(int i, int j) const {
    return this->fy[size_t(i) * (size_t(this->maxHapLen) + 1) + size_t(j)];
}
template <class T>
T EngineRH<T>::fwdInsLast(int j) const {
    // Valid for j from 0 to F - 1 of the last call; the insertion cell of column F itself is not
    // computed, as the join accounts for it.
    return this->fx[j];
}
template <class T>
T EngineRH<T>::bwdMatch(int R, int H, int i, int j) const {
    return this->bm[size_t(R - i) * (size_t(this->maxHapLen) + 1) + size_t(H - j)];
}
template <class T>
T EngineRH<T>::bwdDel(int R, int H, int i, int j) const {
    return this->by[size_t(R - i) * (size_t(this->maxHapLen) + 1) + size_t(H - j)];
}

// ---------------------------------------------------------------------------
// EngineHR

template <class T>
void EngineHR<T>::resize(int maxRead, int maxHap, int bufBytes) {
    T* arrays = this->layoutStorage(maxRead, maxHap, bufBytes);
    T** slots[8] = {&matchEmission,    &mismatchEmission,     &matchToMatch,    &gapToMatch,
                    &matchToInsertion, &insertionToInsertion, &matchToDeletion, &deletionToDeletion};
    for (int k = 0; k < 8; ++k) *slots[k] = arrays + size_t(k) * size_t(maxRead);
    const size_t Wr = size_t(maxRead) + 1;
    const T kn = this->startValue();
    // Only forward borders are set here. The backward ones depend on the length of the current
    // read, so setQuals() writes them.
    for (size_t j = 0; j <= size_t(maxHap); ++j) {
        this->fm[j * Wr] = this->fx[j * Wr] = 0;
        this->fy[j * Wr] = kn;
    }
    for (size_t i = 1; i < Wr; ++i) this->fm[i] = this->fx[i] = this->fy[i] = 0;
}

template <class T>
void EngineHR<T>::setQuals(int readLen, int pos, unsigned baseQual, unsigned insQual, unsigned delQual,
                           unsigned gcpQual) {
    T p[8];
    this->positionProbs(baseQual, insQual, delQual, gcpQual, p);
    matchToMatch[pos] = p[0];
    gapToMatch[pos] = p[1];
    matchToInsertion[pos] = p[2];
    insertionToInsertion[pos] = p[3];
    matchToDeletion[pos] = p[4];
    deletionToDeletion[pos] = p[5];
    matchEmission[pos] = p[6];
    mismatchEmission[pos] = p[7];
    const size_t Wr = size_t(this->maxReadLen) + 1;
    // The end of the read is column readLen in this layout and moves with each read, so the end
    // weights are written again for every row. The old columns are dropped too, since they were
    // computed from other probabilities.
    if (pos == 0) {
        this->lastHap = nullptr;
        const T kn = this->startValue();
        for (size_t j = 0; j <= size_t(this->maxHapLen); ++j) {
            size_t k = j * Wr + size_t(readLen);
            this->bm[k] = this->bx[k] = kn;
            this->by[k] = 0;
        }
    }
    this->bm[pos] = this->bx[pos] = this->by[pos] = 0;
}

// The same recurrence as EngineRH::hapEndColumn(), written into row 0. Column R is left untouched
// and keeps the end weight from setQuals().
template <class T>
void EngineHR<T>::hapEndRow(int R) {
    T x = this->startValue();
    for (int i = R - 1; i >= 0; --i) {
        this->bm[i] = matchToInsertion[i] * x;
        x = insertionToInsertion[i] * x;
        this->by[i] = 0;
    }
}

// compute() adds the forward terms of new rows as it fills them, so those of the reused rows have
// to be added first to keep the order j = 1 to F.
template <class T>
double EngineHR<T>::reusedForwardSum(int R, int d) const {
    const size_t Wr = size_t(this->maxReadLen) + 1;
    double sum = 0;
    for (int j = 1; j <= d; ++j) sum += double(T(this->fm[size_t(j) * Wr + size_t(R)] + this->fx[j - 1]));
    return sum;
}

template <class T>
double EngineHR<T>::compute(int R, const char* r, int H, const char* h, bool dump) {
    const typename EngineBase<T>::Split sp = this->split(H, h);
    double sum = reusedForwardSum(R, sp.d);
    if (sp.newCells) {
        const size_t Wr = size_t(this->maxReadLen) + 1;
        const T *MM = matchToMatch, *GM = gapToMatch, *MI = matchToInsertion, *II = insertionToInsertion,
                *MD = matchToDeletion, *DD = deletionToDeletion, *me = matchEmission, *mm = mismatchEmission;
        for (int j = sp.d + 1; j <= sp.F; ++j) {
            const T* fmP = this->fm + size_t(j - 1) * Wr;
            const T* fyP = this->fy + size_t(j - 1) * Wr;
            T* fmC = this->fm + size_t(j) * Wr;
            T* fyC = this->fy + size_t(j) * Wr;
            const char hb = h[j - 1];
            // x is the insertion cell (i, j - 1) carried along the read. It is the only dependency
            // within a row; match and deletion cells read just the previous row.
            T x = 0;
            for (int i = 0; i < R; ++i) {
                T e = baseMatches(r[i], hb) ? me[i] : mm[i];
                T m = fmP[i];
                fmC[i + 1] = e * (MM[i] * m + GM[i] * (x + fyP[i]));
                x = II[i] * x + MI[i] * m;
                fyC[i + 1] = DD[i] * fyP[i + 1] + MD[i] * fmP[i + 1];
            }
            this->fx[j - 1] = x;
            sum += double(T(fmC[R] + x));
        }
        if (sp.s == 0) hapEndRow(R);
        const T kn = this->startValue();
        for (int c = sp.s + 1; c <= sp.B; ++c) {
            const T* bmN = this->bm + size_t(c - 1) * Wr;
            const T* byN = this->by + size_t(c - 1) * Wr;
            T* bmC = this->bm + size_t(c) * Wr;
            T* byC = this->by + size_t(c) * Wr;
            const char hb = h[H - c];
            // With no read base left, an insertion has the end weight. If R is 1 the loop below is
            // skipped and position 0 uses this value directly.
            T x = kn;
            for (int i = R - 1; i >= 1; --i) {
                T b = bmN[i + 1];
                T e = baseMatches(r[i], hb) ? me[i] : mm[i];
                T p = b * e;
                T byP = byN[i];
                bmC[i] = (p * MM[i] + MI[i] * x) + MD[i - 1] * byP;
                byC[i] = (e * b) * GM[i] + DD[i - 1] * byP;
                x = GM[i] * p + II[i] * x;
            }
            // Position 0 is handled outside the loop because MD[i - 1] and DD[i - 1] do not exist
            // for it.
            T b = bmN[1];
            T e = baseMatches(r[0], hb) ? me[0] : mm[0];
            T p = b * e;
            bmC[0] = MM[0] * p + MI[0] * x;
            byC[0] = (e * b) * GM[0];
        }
    }
    return finishCompute(R, H, sp, sum, dump);
}

template <class T>
double EngineHR<T>::finishCompute(int R, int H, const typename EngineBase<T>::Split& sp, double sum, bool dump) {
    const size_t Wr = size_t(this->maxReadLen) + 1;
    const int F = sp.F, B = sp.B;
    const T* fmF = this->fm + size_t(F) * Wr;
    const T* fyF = this->fy + size_t(F) * Wr;
    const T* bmB = this->bm + size_t(B) * Wr;
    const T* byB = this->by + size_t(B) * Wr;
    // Both terms are divided by the stored forward deletion start (K/n). The
    // terms do not depend on the sum: a run of them is formed first (the
    // divisions then run several at a time) and added in order after.
    const double start = double(this->fy[0]);
    constexpr int kRun = 64;
    double mTerm[kRun], yTerm[kRun];
    // Runs go from the end of the read down to position 1. For R = 151 they are 150 to 87, 86 to
    // 23 and 22 to 1. Within a run the terms are added from high to low, match before deletion,
    // exactly as in EngineRH.
    for (int hi = R - 1; hi >= 1; hi -= kRun) {
        const int lo = hi - kRun + 1 > 1 ? hi - kRun + 1 : 1;
        for (int i = lo; i <= hi; ++i) {
            mTerm[i - lo] = (double(bmB[i]) / start) * double(fmF[i]);
            yTerm[i - lo] = (double(byB[i]) / start) * double(fyF[i]);
        }
        for (int i = hi; i >= lo; --i) {
            sum += mTerm[i - lo];
            sum += yTerm[i - lo];
        }
    }
    for (int j = H - 1; j >= F; --j) sum += double(this->by[size_t(H - j) * Wr]);
    if (dump) {
        for (int j = 1; j <= F; ++j) {
            printMessage("fx[%d,%d] = %f\n", R, j - 1, double(this->fx[j - 1]));
            printMessage("fm[%d,%d] = %f\n", R, j, double(this->fm[size_t(j) * Wr + size_t(R)]));
        }
        for (int i = R - 1; i >= 1; --i) {
            printMessage("fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, F, double(fmF[i]), R - i, B, double(bmB[i]));
            printMessage("fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, F, double(fyF[i]), R - i, B, double(byB[i]));
        }
        for (int c = 1; c <= B; ++c) printMessage("by[%d,%d] = %f\n", R, c, double(this->by[size_t(c) * Wr]));
        printMessage("sum = %f\n", sum);
    }
    return this->result(sum, H);
}

template <class T>
T EngineHR<T>::fwdMatch(int i, int j) const {
    return this->fm[size_t(j) * (size_t(this->maxReadLen) + 1) + size_t(i)];
}
template <class T>
T EngineHR<T>::fwdDel(int i, int j) const {
    return this->fy[size_t(j) * (size_t(this->maxReadLen) + 1) + size_t(i)];
}
template <class T>
T EngineHR<T>::fwdInsLast(int j) const {
    return this->fx[j];
}
template <class T>
T EngineHR<T>::bwdMatch(int R, int H, int i, int j) const {
    return this->bm[size_t(H - j) * (size_t(this->maxReadLen) + 1) + size_t(i)];
}
template <class T>
T EngineHR<T>::bwdDel(int R, int H, int i, int j) const {
    return this->by[size_t(H - j) * (size_t(this->maxReadLen) + 1) + size_t(i)];
}

// ---------------------------------------------------------------------------
// Vector engines: construction and destruction live here, in code built for
// the baseline instruction set, so that the processor check runs before any
// SSE4.1 or AVX instruction can. Their compute() is in the *_sse41.cpp and
// *_avx.cpp files.

namespace {

void requireVectorSupport(VectorIsa isa) {
    // vectorSupportError() returns null when the instruction set is usable. Flush-to-zero is set
    // only after that check, so a failed construction leaves the thread's floating-point mode
    // unchanged.
    if (const char* err = vectorSupportError(isa, CpuFeatures::host())) throw std::runtime_error(err);
    enableFlushToZero();
}

}  // namespace

template <class T>
EngineRHSSE<T>::EngineRHSSE() {
    requireVectorSupport(VectorIsa::Sse41);
}
template <class T>
EngineRHSSE<T>::~EngineRHSSE() {}

template <class T>
EngineHRSSE<T>::EngineHRSSE() {
    requireVectorSupport(VectorIsa::Sse41);
}
template <class T>
EngineHRSSE<T>::~EngineHRSSE() {}

template <class T>
EngineRHAVX<T>::EngineRHAVX() {
    requireVectorSupport(VectorIsa::Avx);
}
template <class T>
EngineRHAVX<T>::~EngineRHAVX() {}

template <class T>
EngineHRAVX<T>::EngineHRAVX() {
    requireVectorSupport(VectorIsa::Avx);
}
template <class T>
EngineHRAVX<T>::~EngineHRAVX() {}

// The member templates are defined only in this source file, so other translation units link
// against these instantiations. They must follow the definitions, since members not yet defined at
// this point would not be instantiated.
template class EngineBase<float>;
template class EngineBase<double>;
template class EngineRH<float>;
template class EngineRH<double>;
template class EngineHR<float>;
template class EngineHR<double>;

// Instantiates just the constructor and destructor, because compute() of these classes is built
// elsewhere with its own instruction set.
#define OLVEX_VECTOR_ENGINE_LIFETIME(Cls, T) \
    template Cls<T>::Cls();                  \
    template Cls<T>::~Cls();
OLVEX_VECTOR_ENGINE_LIFETIME(EngineRHSSE, float)
OLVEX_VECTOR_ENGINE_LIFETIME(EngineRHSSE, double)
OLVEX_VECTOR_ENGINE_LIFETIME(EngineHRSSE, float)
OLVEX_VECTOR_ENGINE_LIFETIME(EngineHRSSE, double)
OLVEX_VECTOR_ENGINE_LIFETIME(EngineRHAVX, float)
OLVEX_VECTOR_ENGINE_LIFETIME(EngineRHAVX, double)
OLVEX_VECTOR_ENGINE_LIFETIME(EngineHRAVX, float)
OLVEX_VECTOR_ENGINE_LIFETIME(EngineHRAVX, double)
#undef OLVEX_VECTOR_ENGINE_LIFETIME

// ---------------------------------------------------------------------------
// Engine choice

PairHMM::Engine* PairHMM::createEngine(const std::string& name) {
    // The names combine precision (d or f), orientation (rh or hr) and an optional instruction
    // set. Each entry returns a new object that the caller owns, and nothing is constructed until
    // its name is chosen.
    static const struct {
        const char* name;
        PairHMM::Engine* (*make)();
    } table[] = {
        {"drh", []() -> PairHMM::Engine* { return new EngineRH<double>(); }},
        {"frh", []() -> PairHMM::Engine* { return new EngineRH<float>(); }},
        {"dhr", []() -> PairHMM::Engine* { return new EngineHR<double>(); }},
        {"fhr", []() -> PairHMM::Engine* { return new EngineHR<float>(); }},
        {"drhsse", []() -> PairHMM::Engine* { return new EngineRHSSE<double>(); }},
        {"frhsse", []() -> PairHMM::Engine* { return new EngineRHSSE<float>(); }},
        {"dhrsse", []() -> PairHMM::Engine* { return new EngineHRSSE<double>(); }},
        {"fhrsse", []() -> PairHMM::Engine* { return new EngineHRSSE<float>(); }},
        {"drhavx", []() -> PairHMM::Engine* { return new EngineRHAVX<double>(); }},
        {"frhavx", []() -> PairHMM::Engine* { return new EngineRHAVX<float>(); }},
        {"dhravx", []() -> PairHMM::Engine* { return new EngineHRAVX<double>(); }},
        {"fhravx", []() -> PairHMM::Engine* { return new EngineHRAVX<float>(); }},
    };
    // An unknown name yields null, whereas a known vector engine on a processor without support
    // throws from its constructor, so callers have two kinds of failure to handle.
    for (const auto& e : table)
        if (name == e.name) return e.make();
    return nullptr;
}

const char* PairHMM::defaultEngineName() {
    const CpuFeatures& f = CpuFeatures::host();
    // The wider instruction set is tried first. The strings returned here must stay in step with
    // the table in createEngine(), or the default would yield null.
    if (!vectorSupportError(VectorIsa::Avx, f)) return "fhravx";
    if (!vectorSupportError(VectorIsa::Sse41, f)) return "frhsse";
    return "frh";
}
