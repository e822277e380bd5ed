// Somassem2's region loop: regions cut from the activity profile, pieces of
// them along the work intervals, and per piece its reads, clips, depth and
// reference haplotype.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/pair/TumorNormalRegionSteps.h"
#include "algo/onco/somassem/Somassem2.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace {

// Size limits, in bases, handed to cutShardRegions for the regions it cuts from the activity
// profile.
constexpr uint32_t kMinRegionSize = 50;
constexpr uint32_t kMaxRegionSize = 300;
// Bases around a piece whose reads and reference the piece works on; also
// how far before the cutting point reads are still needed.
constexpr uint32_t kPiecePadding = 100;

}  // namespace

// Cuts what the tracker holds into pieces and runs processRegion on each through the callback.
void Somassem2::Engine::processRegions() {
    OLVEX_PROFILE_SCOPE("region");
    const RegionShard shard{ctx->shard.start, ctx->shard.end, shardIntervalIndex, shardItem};
    const uint32_t end = cutShardRegions(tracker, shard, kMinRegionSize, kMaxRegionSize, RegionOwnership::Piece,
                                         [this](const Interval& piece) { processRegion(piece); });
    // With a cutting point of 5000 the caches are later advanced from 4900. Near the contig's
    // start the result is held at 0, since the unsigned subtraction would wrap.
    needFrom = end > kPiecePadding ? end - kPiecePadding : 0;
}

bool Somassem2::Engine::takesPiece(const Interval& piece) {
    // Each piece belongs to the shard it starts in: the neighbour shard cuts
    // the same pieces from its own profile, and a piece taken by both would
    // be genotyped twice.
    const Shard& shard = ctx->shard;
    // The shard is half open: for 1000 to 2000, a piece from 1990 to 2100 is taken whole, and one
    // starting at 2000 is left to the next shard. The last piece is recorded only when taken.
    if (piece.start < shard.start || piece.start >= shard.end) return false;
    lastPieceStart = piece.start;
    lastPieceEnd = piece.end;
    return true;
}

// Takes one piece from fetch to calling: reads and reference of the padded window, clips,
// assembly, trimming, then calcRegion. It stops early when the piece belongs to another shard, no
// reference comes back, or trimming leaves no haplotypes.
void Somassem2::Engine::processRegion(const Interval& piece) {
    if (!takesPiece(piece)) return;
    // Both ends are held inside the contig. A piece starting at 60 gets a window from 0, and the
    // end is added in 64 bits so that it cannot wrap before the cap.
    const Interval window{piece.contig, piece.start > kPiecePadding ? piece.start - kPiecePadding : 0,
                          uint32_t(std::min<uint64_t>(uint64_t(piece.end) + kPiecePadding, contigLength))};
    ReadList reads;
    if (!fetchRegion(window.start, window.end, reads)) return;
    std::vector<ReadClip> clips;
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        makeReadClips(window.start, window.end, uint8_t(min_base_qual), reads, clips, CLIP_ADAPTER);
        // With linked mates the poorly mapped clips stay in the list. Either way `reads` is left
        // whole, and calcRegion builds its own clips from it.
        if (rules().linkMates) {
            pairOverlappingClips(clips);
        } else {
            // The fetch keeps every read; the assemblers take only the
            // well-mapped ones.
            clips.erase(std::remove_if(clips.begin(), clips.end(),
                                       [this](const ReadClip& c) { return int(c.read->mapq) < min_map_qual; }),
                        clips.end());
        }
    }
    const int level = debugLevel(window.start, window.end);
    // Declared outside the block so that the lock, taken only when debugging, lasts until the
    // function returns and a piece's listings stay together.
    std::unique_lock<std::mutex> debugLock;
    if (level > 0) {
        debugLock = std::unique_lock<std::mutex>(*rules().debugMutex);
        printMessage("@%s:%u-%u %s:%u-%u\n", piece.contig, piece.start + 1, piece.end, window.contig, window.start + 1,
                     window.end);
        if ((level & 2) && rules().clipQualityListings) {
            printMessageText("c org reads for active region\n");
            dumpReads(messageFile(), reads);
        } else if (level & 2) {
            printMessageText("org reads\n");
            dumpReads(messageFile(), reads);
            dumpReadClips(messageFile(), clips);
        }
    }
    // The mean is cut to a whole number, and is read before trim is called for the piece's end.
    const int depth = int(depthWindow.minWindowMean(piece.start, piece.end));
    depthWindow.trim(piece.end);
    // The haplotype ends at refEnd and not at window.end, because the fetch may have returned
    // fewer bases than asked for.
    const Haplotype ref = Haplotype::reference(refBases.data(), refEnd - refStart,
                                               GenomeLoc{int32_t(window.start), int32_t(refEnd), window.contig});
    AssemblyResultSet result;
    {
        OLVEX_PROFILE_SCOPE("assemble_region");
        assembleRegion(window, ref, clips, result, depth);
    }
    if ((level & 0x20) && rules().clipQualityListings) {
        printMessageText("c reads before trim\n");
        dumpReads(messageFile(), reads);
    }
    Interval callable, extended;
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    {
        OLVEX_PROFILE_SCOPE("trim_region");
        trimRegion(piece, result, callable, extended, trimmed);
    }
    if (trimmed.empty()) return;
    if (level > 0) printMessage("#%s:%u-%u\n", callable.contig, callable.start + 1, callable.end);
    // Plain pointers into `trimmed`, which keeps ownership and must outlive calcRegion.
    std::vector<const Haplotype*> haps;
    for (const auto& h : trimmed) haps.push_back(h.get());
    VarMap varMap;
    OLVEX_PROFILE_SCOPE("calc_region");
    calcRegion(piece, callable, extended, ref, haps, reads, varMap);
}

void Somassem2::Engine::assembleRegion(const Interval& window, const Haplotype& ref, const std::vector<ReadClip>& clips,
                                       AssemblyResultSet& result, int depth) {
    // Gathers the engine's options for one call. The k-mer sizes, feature graph and logger are
    // passed by address and stay the engine's.
    PieceAssembly settings;
    settings.assembleMode = assemble_mode;
    settings.resampleDepth = resample_depth;
    settings.kmerSizes = &kmer_sizes;
    settings.minBaseQual = min_base_qual;
    settings.pruneFactor = prune_factor;
    settings.minDanglingLength = rules().minDanglingLength;
    settings.featureGraph = &featureGraph;
    settings.showSupport = rules().showSupport;
    settings.log = &logger();
    assemblePiece(settings, window, ref, clips, {}, false, result, depth, debugLevel(window.start, window.end));
}

void Somassem2::Engine::trimRegion(const Interval& piece, const AssemblyResultSet& result, Interval& callable,
                                   Interval& extended, std::vector<std::unique_ptr<Haplotype>>& trimmed) {
    // A new trimmer for every piece, so no setting carries over from one to the next.
    ActiveRegionTrimmer trimmer;
    trimmer.indelPadding = algo->trimPadding;
    trimmer.snpPadding = algo->trimSnpPadding;
    trimmer.maxSpanPadding = algo->trimIndelPadding;
    trimmer.protectIndelEdges = algo->protectIndelEdges;
    trimmer.widenByDeletions = algo->widenByDeletions;
    trimAssembledPiece(trimmer, piece, result, callable, extended, trimmed,
                       (debugLevel(piece.start, piece.end) & 0x20) ? messageFile() : nullptr);
}

// Run by pairhmm through its callback. The leading :: is needed because this member hides the free
// function of the same name.
void Somassem2::Engine::selectLikelihoodReads(const std::vector<Allele>& haplotypeAlleles,
                                              const std::vector<ReadClip>& clips, std::vector<int>& status,
                                              std::vector<double>& likelihoods) {
    ::selectLikelihoodReads(rules(), clips, status, likelihoods.data(), haplotypeAlleles.size(), min_map_qual,
                            algo->normalSampleId);
}
