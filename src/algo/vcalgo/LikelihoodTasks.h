#pragma once
// A region's read-haplotype likelihood matrix cut into tasks of the pool, and
// the mapping quality a realigned read takes from its row of that matrix.
// Shared by the assembly callers, germline and tumor/normal.
#include <cstddef>
#include <vector>

#include "readdata/read/ReadClip.h"
#include "readdata/vcf/Allele.h"

class PairHMM;
class thread_coop;

// The body of one task: the rows of clips [first, last) of `out` (rows of
// alleles.size() cells) under the "pairhmm" timer. dump as
// PairHMM::computeLikelihoods takes it.
void pairhmmChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                  double* out, unsigned first, unsigned last, int dump);
using LikelihoodChunkFn = void (*)(const PairHMM*, const std::vector<ReadClip>&, const std::vector<Allele>&, double*,
                                   unsigned, unsigned, int);

// Clips per task when `clips` rows of `haplotypes` cells are cut at
// `chunkSize` cells: ceil(chunkSize / haplotypes), whole rows. 0 when the
// matrix is not cut: chunkSize 0 or less, or not below the matrix's cells
// (none without haplotypes). The cells are counted in 64 bits: a cut
// wherever a matrix of 2^31 cells or more has more cells than the chunk.
size_t likelihoodTaskClips(int chunkSize, size_t clips, size_t haplotypes);

// Fills every row of `matrix` (sized clips x alleles) whose first cell is
// not a NaN: in tasks of likelihoodTaskClips clips on `pool` when that is
// not 0 and there is a pool, else in one call on this thread. The waiting
// thread runs queued tasks of its own nesting level or deeper (its own
// chunks among them); once every task has ended, the first failure in clip
// order is rethrown. Returns the number of tasks (0 inline). `chunk`
// computes the rows it is given: a task's rows are claimed a few at a time,
// by the task itself first and by any thread of the call that has run out
// of rows, so `chunk` may see parts of a task on several threads (never a
// range that crosses two tasks); a failure drops the unclaimed rows of its
// task only.
size_t computeReadLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& clips,
                              const std::vector<Allele>& alleles, std::vector<double>& matrix, int chunkSize,
                              thread_coop* pool, int dump, LikelihoodChunkFn chunk = pairhmmChunk);

// The mapping quality of a realigned read from its row of `haplotypes`
// cells: round(10 x (best - second best)), at most 254 (255 means
// unavailable in the 8-bit field; an infinite gap gives 254, an undefined
// one 0); 0 for a poorly modelled read, `ownMapq` for one excluded before
// scoring. A single haplotype gives 254 (no second: an infinite gap), or 0
// with `zeroWithoutSecond`.
int realignedMapq(const double* row, size_t haplotypes, int ownMapq, bool zeroWithoutSecond);
