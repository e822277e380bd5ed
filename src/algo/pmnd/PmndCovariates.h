#pragma once
// The per-base covariates of the calibration model: the sequence-context key
// and the machine-cycle key of every base of a read. Counting and
// recalibration call these once per read; they write into caller-provided
// arrays and allocate nothing. The empirical quality estimator shared by the
// writer, the loader and the plot data is AlignQualBase::empiricalQuality.
#include <cstdint>

// Context keys for context length k (1 to 15): out[i] is the k-base context
// of base i as 2-bit codes, or the missing key 4^k.
//
// Only the kept region gets keys: from the first to the last base whose
// quality exceeds `tailQuality`. On the forward strand the window ends at i
// and its oldest base takes the lowest two bits; on the reverse strand the
// window starts at i, is complemented, and its first base takes the highest
// two bits. A window reaching outside the kept region, or holding a base that
// is not A, C, G, T (either case) or '*', gives the missing key.
void contextKeys(const char* bases, int length, const uint8_t* quals, int k, bool reverse, int tailQuality,
                 int32_t* out);

// The two key lists of a read: mismatches, and insertions/deletions. They
// point into the model's discrete lookup or into the caller's scratch arrays.
struct PmndCycleKeys {
    const int32_t* mismatch = nullptr;
    const int32_t* indel = nullptr;
};

// Cycle keys of every base. A key is cycle - minCycle for a cycle inside
// [minCycle, maxCycle], else `missingKey`.
//
// Discrete platforms (0 to 3): the mismatch keys are read from
// `discreteLookup` (4 runs of `maximumCycleValue` entries, see
// AlignQualBase::setMaxCycle) without copying; the indel keys are copied into
// `indelScratch` with the first and last four positions set missing. A read
// longer than `maximumCycleValue` throws std::invalid_argument.
// Flow platforms (5 to 9): one list in `mismatchScratch` serves all three
// events; the cycle advances once per pass over the runs of T, A, C, G.
// Other platform indexes throw std::invalid_argument.
// Both scratch arrays must hold `length` entries. Returns the last cycle
// number reached.
int cycleKeys(const char* bases, int length, int platform, bool secondOfPair, bool reverse, int minCycle, int maxCycle,
              int32_t missingKey, int maximumCycleValue, const int32_t* discreteLookup, int32_t* mismatchScratch,
              int32_t* indelScratch, PmndCycleKeys& keys);
