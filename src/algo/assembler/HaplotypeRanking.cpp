// AssemblerBase::evaluateHaps: ranking haplotypes by the list entries they
// contain.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/AssemblerBase.h"

namespace {

[[noreturn]] void rankingAssertFailed(const char* text) {
    fprintf(stderr, "Assertion failed: %s\n", text);
    abort();
}
#define RANKING_ASSERT(cond) ((cond) ? (void)0 : rankingAssertFailed(#cond))

// A bit per (haplotype, entry) pair, haplotype-major.
class BitMatrix {
public:
    BitMatrix(size_t rows, size_t cols) : cols_(cols), words_((rows * cols + 63) / 64, 0) {}
    void set(size_t r, size_t c) {
        const size_t at = r * cols_ + c;
        words_[at / 64] |= uint64_t(1) << (at % 64);
    }
    bool get(size_t r, size_t c) const {
        const size_t at = r * cols_ + c;
        return (words_[at / 64] >> (at % 64)) & 1;
    }

private:
    size_t cols_;
    std::vector<uint64_t> words_;
};

}  // namespace

void AssemblerBase::evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haplotypes,
                                 std::vector<HapCoverInfo>& orderedHapCoverInfo) {
    orderedHapCoverInfo.clear();
    const int nHap = int(haplotypes.size());
    const int nRead = int(list.sequences.size());
    if (nHap == 0) return;

    std::vector<size_t> hapLength(static_cast<size_t>(nHap));
    for (int iH = 0; iH < nHap; ++iH) hapLength[size_t(iH)] = strlen(haplotypes[size_t(iH)]);

    BitMatrix contains{static_cast<size_t>(nHap), static_cast<size_t>(nRead)};
    std::vector<int> readCovCnt(size_t(nRead), 0);
    std::vector<int> readsCovered(size_t(nHap), 0);
    for (int iR = 0; iR < nRead; ++iR) {
        const GRAPH::ReadSequence& entry = list.sequences[size_t(iR)];
        // The read runs are not NUL-terminated: every search is bounded.
        const void* needle = entry.bases + entry.start;
        const size_t needleLength = entry.stop > entry.start ? size_t(entry.stop - entry.start) : 0;
        for (int iH = 0; iH < nHap; ++iH) {
            const size_t hayLength = hapLength[size_t(iH)];
            if (needleLength > hayLength) continue;
            // An empty entry is contained in every haplotype.
            if (needleLength && !memmem(haplotypes[size_t(iH)], hayLength, needle, needleLength)) continue;
            contains.set(size_t(iH), size_t(iR));
            ++readCovCnt[size_t(iR)];
            ++readsCovered[size_t(iH)];
        }
    }

    std::vector<int> distinct(size_t(nHap), 0);
    for (int iR = 0; iR < nRead; ++iR) {
        if (readCovCnt[size_t(iR)] != 1) continue;
        for (int iH = 0; iH < nHap; ++iH)
            if (contains.get(size_t(iH), size_t(iR))) {
                ++distinct[size_t(iH)];
                break;
            }
    }
    const std::vector<int> distinctInitial = distinct;

    std::vector<uint8_t> removed(size_t(nHap), 0);
    for (int round = 0; round < nHap; ++round) {
        int worst_iH = -1;
        for (int iH = 0; iH < nHap; ++iH) {
            if (removed[size_t(iH)]) continue;
            if (worst_iH < 0 || distinct[size_t(iH)] < distinct[size_t(worst_iH)] ||
                (distinct[size_t(iH)] == distinct[size_t(worst_iH)] &&
                 readsCovered[size_t(iH)] < readsCovered[size_t(worst_iH)]))
                worst_iH = iH;
        }
        RANKING_ASSERT(worst_iH >= 0);
        removed[size_t(worst_iH)] = 1;
        orderedHapCoverInfo.push_back(HapCoverInfo{worst_iH, readsCovered[size_t(worst_iH)],
                                                   distinctInitial[size_t(worst_iH)], distinct[size_t(worst_iH)], 0});
        for (int iR = 0; iR < nRead; ++iR) {
            if (!contains.get(size_t(worst_iH), size_t(iR))) continue;
            if (--readCovCnt[size_t(iR)] != 1) continue;
            // The one haplotype still in play that contains the entry now
            // explains it alone.
            for (int iH = 0; iH < nHap; ++iH)
                if (!removed[size_t(iH)] && contains.get(size_t(iH), size_t(iR))) {
                    ++distinct[size_t(iH)];
                    break;
                }
        }
    }
    RANKING_ASSERT((int)orderedHapCoverInfo.size() == nHap);
    for (int iR = 0; iR < nRead; ++iR) RANKING_ASSERT(readCovCnt[iR] < 2);

    std::reverse(orderedHapCoverInfo.begin(), orderedHapCoverInfo.end());
    int cumulative = 0;
    for (HapCoverInfo& info : orderedHapCoverInfo) {
        cumulative += info.distinctAtRemoval;
        info.cumulativeCover = cumulative;
    }
}
