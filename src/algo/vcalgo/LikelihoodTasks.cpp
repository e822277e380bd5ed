#include "algo/vcalgo/LikelihoodTasks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>

#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/ReadMarks.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"

void pairhmmChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                  double* out, unsigned first, unsigned last, int dump) {
    OLVEX_PROFILE_SCOPE("pairhmm");
    PairHMM::computeLikelihoods(hmm, clips, alleles, out, first, last, dump);
}

size_t likelihoodTaskClips(int chunkSize, size_t clips, size_t haplotypes) {
    if (chunkSize <= 0 || uint64_t(chunkSize) >= uint64_t(clips) * uint64_t(haplotypes)) return 0;
    return (size_t(chunkSize) + haplotypes - 1) / haplotypes;
}

size_t computeReadLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& clips,
                              const std::vector<Allele>& alleles, std::vector<double>& matrix, int chunkSize,
                              thread_coop* pool, int dump, LikelihoodChunkFn chunk) {
    const size_t n = clips.size();
    const size_t perTask = pool ? likelihoodTaskClips(chunkSize, n, alleles.size()) : 0;
    if (perTask == 0) {
        chunk(hmm, clips, alleles, matrix.data(), 0, unsigned(n), dump);
        return 0;
    }
    std::vector<std::future<void>> futures;
    double* out = matrix.data();
    for (size_t u = 0; u < n; u += perTask) {
        const unsigned first = unsigned(u), last = unsigned(std::min(u + perTask, n));
        futures.push_back(pool->submit([chunk, hmm, &clips, &alleles, out, first, last, dump] {
            chunk(hmm, clips, alleles, out, first, last, dump);
        }));
    }
    pool->wait_all(futures.data(), futures.data() + futures.size());
    return futures.size();
}

int realignedMapq(const double* row, size_t haplotypes, int ownMapq, bool zeroWithoutSecond) {
    if (haplotypes == 0 || isExcludedMark(row[0])) return ownMapq;
    if (std::isnan(row[0])) return 0;
    if (haplotypes < 2 && zeroWithoutSecond) return 0;
    double best = -INFINITY, second = -INFINITY;
    for (size_t h = 0; h < haplotypes; ++h) {
        if (row[h] > best) {
            second = best;
            best = row[h];
        } else if (row[h] > second) {
            second = row[h];
        }
    }
    const double gap = std::round(10 * (best - second));
    if (std::isnan(gap)) return 0;
    return gap >= 254 ? 254 : int(gap);
}
