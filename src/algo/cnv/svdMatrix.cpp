#include "algo/cnv/svdMatrix.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Lapack.h"

namespace {

size_t cells(int rows, int cols) { return static_cast<size_t>(rows) * static_cast<size_t>(cols); }

// Empties `slot`, freeing its array only when this object owns it.
void drop(double*& slot, bool owned) {
    if (slot != nullptr && owned) delete[] slot;
    slot = nullptr;
}

// Puts a new uninitialised array of `count` values in `slot`.
void renew(double*& slot, bool owned, size_t count) {
    drop(slot, owned);
    slot = new double[count];
}

// Frees an owned array; one that has been handed over stays where it is.
void release(double*& slot, bool owned) {
    if (slot != nullptr && owned) {
        delete[] slot;
        slot = nullptr;
    }
}

}  // namespace

svdMatrix::svdMatrix(int m, int n) : m(m), n(n), k(std::min(m, n)) {}

svdMatrix::~svdMatrix() { releaseArrays(); }

void svdMatrix::releaseArrays() {
    release(S, releaseS);
    release(U, releaseU);
    release(VT, releaseVT);
    release(pinv, releasePinv);
    release(reduced, releaseReduced);
}

bool svdMatrix::svd(double* a, char jobu, char jobvt, bool copyInput) {
    if (m < 0 || n < 0) return false;
    renew(S, releaseS, k);
    if (jobu == 'S') {
        renew(U, releaseU, cells(m, k));
    } else if (jobu == 'N') {
        drop(U, releaseU);
    } else {
        return false;
    }
    if (jobvt == 'S') {
        renew(VT, releaseVT, cells(k, n));
    } else if (jobvt == 'N') {
        drop(VT, releaseVT);
    } else {
        return false;
    }
    // LAPACK refuses an empty matrix (its leading dimensions must be at least
    // 1), and the reference library's error handler ends the process.
    if (k == 0) return false;
    // A NaN or an infinity comes back as NaN singular values with success,
    // which no check of the largest singular value would catch.
    const size_t count = cells(m, n);
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(a[i])) return false;

    std::unique_ptr<double[]> copy;
    if (copyInput) {
        copy.reset(new double[count]);
        std::memcpy(copy.get(), a, sizeof(double) * count);
        a = copy.get();
    }
    const int lda = m;
    const int ldu = m;
    const int ldvt = k;
    int info = 0;
    int lwork = -1;
    double optimum = 0;
    lapack().dgesvd(&jobu, &jobvt, &m, &n, a, &lda, S, U, &ldu, VT, &ldvt, &optimum, &lwork, &info, 1, 1);
    if (info != 0 || !(optimum >= 1) || optimum > INT_MAX) return false;
    lwork = static_cast<int>(optimum);
    auto work = std::make_unique_for_overwrite<double[]>(lwork);
    lapack().dgesvd(&jobu, &jobvt, &m, &n, a, &lda, S, U, &ldu, VT, &ldvt, work.get(), &lwork, &info, 1, 1);
    return info == 0;
}

bool svdMatrix::pseudoInverse() {
    if (U == nullptr || VT == nullptr) return false;
    if (pinv == nullptr) pinv = new double[cells(n, m)];
    // pinv(j, i) = sum over l of VT(l, j) / S(l) * U(i, l). The scaled rows of
    // VT are laid out as the columns of w, so that each column of pinv is a
    // sum of contiguous columns; every element still adds its terms in the
    // order l = 0, 1, ... from 0.0.
    std::vector<double> w(cells(n, k));
    for (int l = 0; l < k; ++l)
        for (int j = 0; j < n; ++j) w[j + cells(l, n)] = VT[l + cells(j, k)] / S[l];
    // Four columns of pinv at a time share each load of w; U's four values of
    // a column l lie side by side.
    int i = 0;
    for (; i + 4 <= m; i += 4) {
        double* __restrict c0 = pinv + cells(i, n);
        double* __restrict c1 = c0 + n;
        double* __restrict c2 = c1 + n;
        double* __restrict c3 = c2 + n;
        std::fill(c0, c0 + 4 * static_cast<size_t>(n), 0.0);
        for (int l = 0; l < k; ++l) {
            const double* ul = U + i + cells(l, m);
            const double u0 = ul[0], u1 = ul[1], u2 = ul[2], u3 = ul[3];
            const double* __restrict wl = w.data() + cells(l, n);
            for (int j = 0; j < n; ++j) {
                const double x = wl[j];
                c0[j] += x * u0;
                c1[j] += x * u1;
                c2[j] += x * u2;
                c3[j] += x * u3;
            }
        }
    }
    for (; i < m; ++i) {
        double* __restrict column = pinv + cells(i, n);
        std::fill(column, column + n, 0.0);
        for (int l = 0; l < k; ++l) {
            const double u = U[i + cells(l, m)];
            const double* __restrict wl = w.data() + cells(l, n);
            for (int j = 0; j < n; ++j) column[j] += wl[j] * u;
        }
    }
    return true;
}

bool svdMatrix::reduceRank(int numEigen) {
    if (numEigen > 0) {
        rank = std::min(numEigen, k);
    } else if (S != nullptr) {
        double sum = 0;
        for (int l = 0; l < k; ++l) sum += S[l];
        const double threshold = 0.7 * (sum / k);
        rank = 0;
        while (rank < k && S[rank] > threshold) ++rank;
    }
    if (U == nullptr || S == nullptr) return false;
    renew(reduced, releaseReduced, cells(m, rank));
    for (int l = 0; l < rank; ++l) {
        const double* ul = U + cells(m, l);
        double* rl = reduced + cells(m, l);
        for (int i = 0; i < m; ++i) rl[i] = ul[i] * S[l];
    }
    return true;
}
