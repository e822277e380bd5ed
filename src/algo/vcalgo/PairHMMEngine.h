#pragma once
// Forward engines of the pair hidden Markov model.
//
// An engine computes log10 P(read | haplotype) with three states: match
// (read base against haplotype base), insertion (read base only) and deletion
// (haplotype base only). The read is aligned globally, the haplotype locally:
// a read starts in the deletion state at any haplotype position with weight
// 1/n (n = maxHapLen) and ends at any haplotype column.
//
// compute() does not run the plain forward pass over the whole matrix: it
// computes forward cells for the left part of the haplotype and backward cells
// for the right part and joins them at one column F. Consecutive calls for the
// same read reuse the forward columns of a shared haplotype prefix and the
// backward columns of a shared suffix, so haplotypes that differ only in the
// middle cost only their middle columns.
//
// Cell (i, j) has consumed i read bases and j haplotype bases. Probabilities
// are linear and carried multiplied by K/n (K = 2^120), which keeps float cells
// of ordinary reads inside the float range.
//
// Protocol: resize() for a batch; for each read setQuals() for positions 0 to
// readLen - 1 (position 0 drops every reused column); then compute() once per
// haplotype. The previous haplotype's bases must stay readable and unchanged
// until the next compute() of the same read (they are compared for reuse).
//
// Two orientations with identical arithmetic (and therefore identical bits):
// EngineRH stores matrices read-major, EngineHR haplotype-major. The SSE4.1 and
// AVX engines derive from them and replace compute() only.
#include <cstdint>
#include <vector>

#include "algo/vcalgo/PairHMM.h"

class PairHMM::Engine {
public:
    // Sizes the engine for reads up to maxReadLen and haplotypes up to
    // maxHapLen bases, and qualBuffer to bufBytes bytes.
    virtual void resize(int maxReadLen, int maxHapLen, int bufBytes);
    // Probabilities of read position pos (0 <= pos < readLen) of the current
    // read; every quality must be below 128.
    virtual void setQuals(int readLen, int pos, unsigned baseQual, unsigned insQual, unsigned delQual,
                          unsigned gcpQual) = 0;
    // log10 likelihood of the current read (readLen bases) given the haplotype
    // (hapLen bases). 1 <= readLen <= maxReadLen, 1 <= hapLen <= maxHapLen.
    // With dump set, intermediate values go to standard error.
    virtual double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool dump) = 0;
    virtual ~Engine();

    // Every matrix and per-position array, from the first 16-byte boundary.
    std::vector<uint8_t> storage;
    // Scratch for the likelihood model (derived qualities of the current
    // read); the engine never reads it.
    std::vector<uint8_t> qualBuffer;
    int maxReadLen = 0;
    int maxHapLen = 0;
    // Haplotype columns, from the left and from the right, whose forward and
    // backward cells are valid for the current read.
    int fwdCols = 0;
    int bwdCols = 0;
    // The haplotype of the previous compute(); null after setQuals(pos 0).
    int lastHapLen = 0;
    const char* lastHap = nullptr;
};

// What the two orientations share: the six matrices, the scale, the
// per-position probabilities, the reuse bookkeeping and the result.
template <class T>
class EngineBase : public PairHMM::Engine {
public:
    static const T K;       // 2^120
    static const T log10K;  // log10(K), rounded to T

    // Cell matrices, (maxReadLen + 1) x (maxHapLen + 1) cells each.
    T* fm = nullptr;
    T* fx = nullptr;
    T* fy = nullptr;
    T* bm = nullptr;
    T* bx = nullptr;
    T* by = nullptr;

    // The columns one compute() works on (see split()).
    struct Split {
        int d;          // reused forward columns (shared prefix)
        int s;          // reused backward columns (shared suffix)
        int F;          // join column: forward part computes d+1..F
        int B;          // backward part computes columns H-s-1 down to F = H-B
        bool newCells;  // false when d + s >= H: nothing is computed
    };

protected:
    // Per-position probabilities in the order of the read-major record:
    // matchToMatch, gapToMatch, matchToInsertion, insertionToInsertion,
    // matchToDeletion, deletionToDeletion, then matchEmission and
    // mismatchEmission.
    static void positionProbs(unsigned baseQual, unsigned insQual, unsigned delQual, unsigned gcpQual, T out[8]);
    // Lays out storage for 6 matrices and 8 per-position arrays and returns
    // the first 16-byte-aligned element; sets the six matrix pointers.
    T* layoutStorage(int maxReadLen, int maxHapLen, int bufBytes);
    // Finds the shared prefix and suffix with the previous haplotype, chooses
    // the join column and updates fwdCols, bwdCols, lastHap and lastHapLen.
    Split split(int hapLen, const char* hapBases);
    // K / maxHapLen in T: the forward deletion start and the backward start.
    T startValue() const;
    // log10(n * (sum / H)) - log10(K).
    double result(double sum, int hapLen) const;
};

// Read-major engine: forward and backward matrices stored as read rows of
// maxHapLen + 1 columns; backward cell (i, j) at row R - i, column H - j.
template <class T>
class EngineRH : public EngineBase<T> {
public:
    void resize(int maxReadLen, int maxHapLen, int bufBytes) override;
    void setQuals(int readLen, int pos, unsigned baseQual, unsigned insQual, unsigned delQual,
                  unsigned gcpQual) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool dump) override;

    // Six transition values per read position, then the two emissions.
    T* trans = nullptr;
    T* matchEmission = nullptr;
    T* mismatchEmission = nullptr;

    // Cells of the current read in (i, j) coordinates (readLen and hapLen of
    // the call that computed them); of fx only the last row, fx(R, j), is kept.
    T fwdMatch(int i, int j) const;
    T fwdDel(int i, int j) const;
    T fwdInsLast(int j) const;
    T bwdMatch(int readLen, int hapLen, int i, int j) const;
    T bwdDel(int readLen, int hapLen, int i, int j) const;

protected:
    // Pieces of compute() shared with the vector engines, which replace only
    // the forward and backward cell loops. hapEndColumn: backward cells of
    // the haplotype's end (s = 0); finishCompute: forward sum, join, starts
    // right of the split, dump and result.
    void hapEndColumn(int readLen);
    double finishCompute(int readLen, int hapLen, const typename EngineBase<T>::Split& sp, bool dump);
};

// Haplotype-major engine: forward cell (i, j) at row j, column i; backward
// cell (i, j) at row H - j, column i; rows of maxReadLen + 1 columns.
template <class T>
class EngineHR : public EngineBase<T> {
public:
    void resize(int maxReadLen, int maxHapLen, int bufBytes) override;
    void setQuals(int readLen, int pos, unsigned baseQual, unsigned insQual, unsigned delQual,
                  unsigned gcpQual) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool dump) override;

    T* matchEmission = nullptr;
    T* mismatchEmission = nullptr;
    T* matchToMatch = nullptr;
    T* gapToMatch = nullptr;
    T* matchToInsertion = nullptr;
    T* insertionToInsertion = nullptr;
    T* matchToDeletion = nullptr;
    T* deletionToDeletion = nullptr;

    // As in EngineRH.
    T fwdMatch(int i, int j) const;
    T fwdDel(int i, int j) const;
    T fwdInsLast(int j) const;
    T bwdMatch(int readLen, int hapLen, int i, int j) const;
    T bwdDel(int readLen, int hapLen, int i, int j) const;

protected:
    // Backward cells of the haplotype's end (s = 0): the read ends in insertions.
    void hapEndRow(int readLen);
    // Adds the forward-sum terms of the reused rows 1..d.
    double reusedForwardSum(int readLen, int d) const;
    // Adds the terms of the join and of the starts right of the split to the
    // forward sum, writes the dump and returns the log10 result.
    double finishCompute(int readLen, int hapLen, const typename EngineBase<T>::Split& sp, double sum, bool dump);
};

// The vector engines: same fields, storage layout, resize and setQuals as
// their scalar base; compute() is built for SSE4.1 (2 doubles or 4 floats per
// instruction) or AVX (4 doubles or 8 floats) in its own translation unit.
// The constructor checks the processor and the operating system (throwing
// std::runtime_error "SSE4.1 instructions are not supported" or "AVX
// instructions are not supported") and sets flush-to-zero on the calling
// thread for good (denormals-are-zero stays off). Forward cells equal the
// scalar engine's bit for bit; backward cells and results agree up to
// rounding. The haplotype-major ones keep zero-padded copies of the current
// read's per-position values in the bx matrix, which they never read as cells,
// and store cells in runs: a run that reaches past the read writes back the
// values it covers unchanged (neighbouring cells, rows or matrices).
template <class T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    ~EngineRHSSE() override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool dump) override;
};

template <class T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    ~EngineHRSSE() override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool dump) override;
};

template <class T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    ~EngineRHAVX() override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool dump) override;
};

template <class T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    ~EngineHRAVX() override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool dump) override;
};
