// Somassem2's region loop: regions cut from the activity profile, pieces of
// them along the work intervals, and per piece its reads, clips, depth and
// reference haplotype.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/onco/Somassem2.h"
#include "algo/onco/TumorNormalClips.h"
#include "base/ProfileTimer.h"
#include "readdata/read/ReadClip.h"

namespace {

constexpr uint32_t kMinRegionSize = 50;
constexpr uint32_t kMaxRegionSize = 300;
// Bases around a piece whose reads and reference the piece works on; also
// how far before the cutting point reads are still needed.
constexpr uint32_t kPiecePadding = 100;

// Held while a debugged piece is processed, so that the debug output of
// pieces on different threads does not interleave.
std::mutex& debugMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

void Somassem2::Engine::processRegions() {
    OLVEX_PROFILE_SCOPE("region");
    const Shard& shard = ctx->shard;
    uint32_t start = shard.start, end = shard.end;
    std::vector<Interval> pieces;
    while (tracker.popRegion(&start, &end, kMinRegionSize, kMaxRegionSize)) {
        pieces.clear();
        splitRegionByIntervals(shardIntervalIndex, shardItem, Interval{shardItem->contig, start, end}, kMaxRegionSize,
                               pieces);
        for (const Interval& piece : pieces) processRegion(piece);
    }
    needFrom = end > kPiecePadding ? end - kPiecePadding : 0;
}

bool Somassem2::Engine::takesPiece(const Interval& piece) {
    const Shard& shard = ctx->shard;
    if (piece.end <= shard.start) return false;
    if (piece.start >= shard.end &&
        !(piece.start <= lastPieceEnd && lastPieceStart < shard.end && lastPieceStart < lastPieceEnd))
        return false;
    lastPieceStart = piece.start;
    lastPieceEnd = piece.end;
    return true;
}

void Somassem2::Engine::processRegion(const Interval& piece) {
    if (!takesPiece(piece)) return;
    const Interval window{piece.contig, piece.start > kPiecePadding ? piece.start - kPiecePadding : 0,
                          uint32_t(std::min<uint64_t>(uint64_t(piece.end) + kPiecePadding, contigLength))};
    ReadList reads;
    if (!fetchRegion(window.start, window.end, reads)) return;
    std::vector<ReadClip> clips;
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        makeReadClips(window.start, window.end, uint8_t(min_base_qual), reads, clips, CLIP_ADAPTER);
        pairOverlappingClips(clips);
    }
    const int level = debugLevel(window.start, window.end);
    std::unique_lock<std::mutex> debugLock;
    if (level > 0) {
        debugLock = std::unique_lock<std::mutex>(debugMutex());
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", piece.contig, piece.start + 1, piece.end, window.contig,
                window.start + 1, window.end);
        if (level & 2) {
            fputs("c org reads for active region\n", stderr);
            dumpReads(stderr, reads);
        }
    }
    const int depth = int(depthWindow.minWindowMean(piece.start, piece.end));
    depthWindow.trim(piece.end);
    const Haplotype ref = Haplotype::reference(refBases.data(), refEnd - refStart,
                                               GenomeLoc{int32_t(window.start), int32_t(refEnd), window.contig});
    (void)depth;
    (void)ref;
}

void Somassem2::Engine::selectLikelihoodReads(const std::vector<Allele>& haplotypeAlleles,
                                              const std::vector<ReadClip>& clips, std::vector<int>& status,
                                              std::vector<double>& likelihoods) {
    ::selectLikelihoodReads(TumorNormalCaller::Somassem2, clips, status, likelihoods.data(), haplotypeAlleles.size(),
                            min_map_qual, algo->normalSampleId);
}
