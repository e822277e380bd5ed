#pragma once
// The LAPACK routines the program uses, taken from liblapack.so.3 when first
// asked for: LAPACK brings BLAS, gfortran and quadmath, which a run that
// decomposes no matrix never needs mapped. Fortran calling convention: every
// argument by address, the length of each character argument appended.
#include <cstddef>

struct Lapack {
    void (*dgesvd)(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                   double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork,
                   int* info, size_t jobuLength, size_t jobvtLength);
    void (*dpotrf)(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uploLength);
    void (*dgetrf)(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
    void (*dgetri)(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork, int* info);
};

// The routines, loaded once (thread-safe). Throws std::runtime_error naming
// the library and the loader's reason when it or a routine is missing.
const Lapack& lapack();
