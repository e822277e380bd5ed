#pragma once
// A singular value decomposition A = U diag(S) VT of an m by n matrix (LAPACK
// dgesvd), with the pseudo-inverse and the rank reduction that a panel of
// normals is built from. Every array is column-major and allocated with
// new[]; all start null.
//
// Ownership: an array whose release flag is set belongs to this object and is
// freed by `releaseArrays` or the destructor; an array whose flag is clear has
// been handed to another owner (who frees it with delete[]) and is never
// touched again by this object, not even when a later call replaces it. The
// flags start set.
//
// Calling order: set the flags, `svd`, `pseudoInverse`, `releaseArrays`,
// `reduceRank`; each returns false on failure and the caller words the error.
class svdMatrix {
public:
    svdMatrix(int m, int n);
    virtual ~svdMatrix();
    svdMatrix(const svdMatrix&) = delete;
    svdMatrix& operator=(const svdMatrix&) = delete;

    // Decomposes the m * n values of `a` (column-major). jobu and jobvt are
    // 'S' (compute U, or VT) or 'N' (leave it null); any other letter returns
    // false before LAPACK is called. With copyInput `a` is left alone,
    // otherwise LAPACK overwrites it. False when the matrix is empty or holds
    // a value that is not finite, or when LAPACK fails (S, U and VT are then
    // allocated but meaningless).
    bool svd(double* a, char jobu, char jobvt, bool copyInput);
    // pinv = V diag(1/S) U^T, n by m; every singular value is inverted,
    // however small (the caller checks S[0] beforehand). False without U or
    // VT. An existing pinv is reused.
    bool pseudoInverse();
    // Sets `rank` (numEigen > 0: min(numEigen, k); otherwise the number of
    // leading singular values above 0.7 times their mean) and fills `reduced`
    // with the first `rank` columns of U diag(S). False without U or S.
    bool reduceRank(int numEigen);
    // Frees every array whose release flag is set and nulls its pointer.
    void releaseArrays();

    int m;
    int n;
    int k;  // min(m, n): the number of singular values
    int rank = 0;
    double* S = nullptr;        // k values, descending
    double* U = nullptr;        // m by k
    double* VT = nullptr;       // k by n
    double* pinv = nullptr;     // n by m
    double* reduced = nullptr;  // m by rank
    bool releaseS = true;
    bool releaseU = true;
    bool releaseVT = true;
    bool releasePinv = true;
    bool releaseReduced = true;
};
