// The novo engine's region loop: finished active regions cut into pieces
// along the work intervals; per piece its reads, clips, given alleles,
// assembly and trim; per trimmed region its variants, likelihoods,
// realignment, area records, realigned-read BAM and calling stage. The
// piece steps are the tumor/normal callers' shared ones
// (TumorNormalRegionSteps.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "algo/assembler/AlleleHaplotype.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/pair/TumorNormalRegionSteps.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/vcalgo/GivenAlleles.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/Read.h"

namespace {

constexpr uint32_t kMinRegionSize = 50;
// A piece of this length with kPiecePadding on both sides works on 300 + 2 * 100 = 500 bases of
// reference.
constexpr uint32_t kMaxRegionSize = 300;
// Bases on each side of a piece whose reads and reference it works on; also
// how far behind the tracker's cut reads are still needed.
constexpr uint32_t kPiecePadding = 100;
// Used for the clips that feed the assembly; calcRegion() builds a separate set for the
// likelihoods with makeRegionClips().
constexpr unsigned kAssemblyClipMode = 2;

// Held while a debugged piece is processed, so that the debug output of
// pieces on different threads does not interleave.
std::mutex& debugMutex() {
    // A function-local static is initialized once even when several threads arrive together, and
    // all engines in the process share it.
    static std::mutex m;
    return m;
}

}  // namespace

// Cuts what the tracker has ready into pieces and runs processRegion() on each, then records how
// far back reads are still needed.
void SomassemNovoBase::Engine::processActiveRegions() {
    OLVEX_PROFILE_SCOPE("region");
    const RegionShard shard{ctx->shard.start, ctx->shard.end, shardIntervalIndex, shardItem};
    const uint32_t end = cutShardRegions(tracker, shard, kMinRegionSize, kMaxRegionSize, RegionOwnership::Piece,
                                         [this](const Interval& piece) { processRegion(piece); });
    // The next piece may start right at the cut and reaches kPiecePadding bases back, so the loci
    // before it are kept: a cut at 5000 gives 4900. Cuts at 100 or below give 0 instead of
    // wrapping.
    needFrom = end > kPiecePadding ? end - kPiecePadding : 0;
}

bool SomassemNovoBase::Engine::takesPiece(const Interval& piece, uint32_t shardStart, uint32_t shardEnd) {
    // Each piece belongs to the shard it starts in: the neighbour shard cuts
    // the same pieces from its own profile, and a piece taken by both would
    // be called twice and its reads written twice to the realigned-read BAM.
    return piece.start >= shardStart && piece.start < shardEnd;
}

// Pads both sides and clamps to the contig. On a contig of 250 bases, a piece from 50 to 200
// becomes 0 to 250. The end is added in 64 bits so that it cannot wrap before the clamp.
Interval SomassemNovoBase::Engine::extendPiece(const Interval& piece, uint32_t contigLength) {
    return Interval{piece.contig, piece.start > kPiecePadding ? piece.start - kPiecePadding : 0,
                    uint32_t(std::min<uint64_t>(uint64_t(piece.end) + kPiecePadding, contigLength))};
}

// Takes one piece from reads to calls, returning early when the piece belongs to another shard,
// has no reference, has no usable given allele in given mode, or leaves no haplotype after
// trimming. Two clip sets are involved: the one made here serves the assembly, while the untouched
// reads go on to calcRegion().
void SomassemNovoBase::Engine::processRegion(const Interval& piece) {
    if (!takesPiece(piece, ctx->shard.start, ctx->shard.end)) return;
    lastPieceStart = piece.start;
    lastPieceEnd = piece.end;
    const Interval extended = extendPiece(piece, contigLength);
    ReadList reads;
    fetchRegion(extended, reads);
    // fetchRegion() leaves both bounds equal when it got no bases, and there is then no reference
    // to assemble against.
    if (refEnd <= refStart) return;
    std::vector<ReadClip> clips;
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        makeReadClips(extended.start, extended.end, uint8_t(min_base_qual), reads, clips, kAssemblyClipMode);
        // Drops clips of poorly mapped reads from the assembly alone; reads keeps them, and
        // calcRegion() makes its own clips from that full list.
        clips.erase(std::remove_if(clips.begin(), clips.end(),
                                   [this](const ReadClip& c) { return int(c.read->mapq) < min_map_qual; }),
                    clips.end());
    }
    VarMap varMap;
    if (given) {
        buildGivenVarMap(piece, extended, varMap);
        // With given alleles in use, a piece without a usable one has nothing to call and is
        // skipped before the costly assembly.
        if (varMap.empty()) return;
    }
    const int mask = regionDebugMask(DebugRegion{piece.contig, int(extended.start), int(extended.end)});
    // Starts without a mutex and takes it just for debugged pieces. Because it lives at function
    // scope, the lock then covers assembly and calling too, and is released on each return or
    // exception.
    std::unique_lock<std::mutex> debugLock;
    if (mask) {
        debugLock = std::unique_lock<std::mutex>(debugMutex());
        printMessage("@%s:%u-%u %s:%u-%u\n", piece.contig, piece.start + 1, piece.end, extended.contig,
                     extended.start + 1, extended.end);
        if (mask & 2) {
            printMessageText("org reads\n");
            printReadLines(messageFile(), reads, normalSampleId);
            printClips(messageFile(), clips, normalSampleId);
        }
    }
    // Must be read before the trim below gives up the depths up to the piece end, so pieces have
    // to arrive in ascending order. Rounding up turns a mean of 12.1 into 13 and keeps a small
    // nonzero depth from becoming 0.
    const int depth = int(std::ceil(depthWindow.minWindowMean(piece.start, piece.end)));
    depthWindow.trim(piece.end);
    // Ends at refEnd and not at extended.end, because the fetch can come back short and the
    // haplotype must match the bases really held in refBases.
    const Haplotype reference = Haplotype::reference(refBases.data(), refEnd - refStart,
                                                     GenomeLoc{int32_t(extended.start), int32_t(refEnd), piece.contig});
    AssemblyResultSet assembled;
    {
        OLVEX_PROFILE_SCOPE("assemble_region");
        assembleRegion(extended, reference, clips, assembled, depth, varMap);
    }
    Interval callable, padded;
    std::vector<std::unique_ptr<Haplotype>> trimmed;
    {
        OLVEX_PROFILE_SCOPE("trim_region");
        trimRegion(piece, assembled, callable, padded, trimmed);
    }
    if (trimmed.empty()) return;
    if (mask) printMessage("#%s:%u-%u\n", callable.contig, callable.start + 1, callable.end);
    // These pointers borrow from trimmed, which stays alive until calcRegion() has returned.
    std::vector<const Haplotype*> haplotypes;
    for (const auto& h : trimmed) haplotypes.push_back(h.get());
    OLVEX_PROFILE_SCOPE("calc_region");
    calcRegion(piece, callable, padded, reference, haplotypes, reads, varMap);
}

// Replaces refBases, refStart and refEnd, the same members processLoci() uses for its stretch.
// That works because step() finishes the loci before it starts on regions. buildSiteAlleles()
// later reads this window for padding, so it must not be refetched while the piece is being
// called.
void SomassemNovoBase::Engine::fetchRegion(const Interval& region, ReadList& reads) {
    int n = 0;
    {
        OLVEX_PROFILE_SCOPE("fetch_ref");
        refBases.assign(size_t(region.end - region.start) + 1, 0);
        n = region.end > region.start ? ctx->reference->fetch(region.contig, region.start, region.end, refBases.data())
                                      : 0;
        // A read error must not pass for the end of the contig.
        if (n < 0)
            throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algo->name.c_str(),
                                                  region.contig, (long long)region.start + 1, (long long)region.end));
    }
    refStart = region.start;
    // The bounds describe what was really read, and the reads are fetched for that range, not for
    // the requested one.
    refEnd = region.start + uint32_t(n);
    if (n <= 0) return;
    OLVEX_PROFILE_SCOPE("fetch_region");
    if (ctx->cache) ctx->cache->getReads(refStart, refEnd, read_mask, reads);
}

// Turns the given sites of the piece into variant entries. The entries hold raw pointers into
// givenTexts, so the texts must stay until the piece is done; they are cleared when the next piece
// builds its map.
void SomassemNovoBase::Engine::buildGivenVarMap(const Interval& piece, const Interval& extended, VarMap& varMap) {
    givenTexts.clear();
    givenEvents.clear();
    given->query(piece.start, piece.end, givenEvents);
    forEachGivenSite(
        givenEvents, piece.start, piece.end, extended.end,
        [&](uint32_t pos, std::string& ref, std::vector<std::string>& alts) {
            // This reference and the pointers taken from it are used after more texts are
            // appended, so givenTexts has to be a container whose elements stay put when it grows.
            const std::string& refText = givenTexts.emplace_back(std::move(ref));
            std::vector<VarMapEntry>& node = varMap[int(pos)];
            if (alts.empty()) {
                // A site without an ALT still gets an entry, with an ALT length of 0. This keeps
                // varMap non-empty, so processRegion() does not skip the piece. The ALT pointer
                // reuses the REF text merely to point at something valid.
                node.push_back(VarMapEntry{-1, refText.data(), int32_t(refText.size()), 0, refText.data(), 0, 0});
                return;
            }
            for (std::string& a : alts) {
                const std::string& altText = givenTexts.emplace_back(std::move(a));
                node.push_back(VarMapEntry{-1, refText.data(), int32_t(refText.size()), 0, altText.data(),
                                           int32_t(altText.size()), 0});
            }
        });
}

// Given alleles are first turned into haplotypes on the reference, which take part in the assembly
// and are put into the result again afterwards in case the assembly left them out.
void SomassemNovoBase::Engine::assembleRegion(const Interval& extended, const Haplotype& reference,
                                              std::vector<ReadClip>& clips, AssemblyResultSet& result, int depth,
                                              VarMap& givenAlleles) {
    PieceAssembly settings;
    settings.assembleMode = assemble_mode;
    settings.resampleDepth = resample_depth;
    settings.kmerSizes = &kmer_sizes;
    settings.minBaseQual = min_base_qual_asm;
    settings.pruneFactor = prune_factor;
    settings.featureGraph = &featureGraph;
    settings.showSupport = true;
    settings.log = &log;
    std::vector<char> buffer;
    std::vector<std::unique_ptr<Haplotype>> owned;
    makeGivenAlleleHaplotypes(givenAlleles, reference, buffer, owned);
    std::vector<const Haplotype*> givenHaplotypes;
    for (const auto& h : owned) givenHaplotypes.push_back(h.get());
    // The given-mode flag follows the allele map and not the haplotype list, so it stays set even
    // if no allele could be made into a haplotype.
    assemblePiece(settings, extended, reference, clips, givenHaplotypes, !givenAlleles.empty(), result, depth,
                  regionDebugMask(DebugRegion{extended.contig, int(extended.start), int(extended.end)}));
    // Every usable given allele is called, read or no read.
    keepGivenHaplotypes(result, givenHaplotypes);
}

void SomassemNovoBase::Engine::trimRegion(const Interval& piece, AssemblyResultSet& assembled, Interval& callable,
                                          Interval& padded, std::vector<std::unique_ptr<Haplotype>>& haplotypes) {
    // Asked for the piece itself and not for its padded range, so debugging a neighbouring
    // position does not switch on the trim output here.
    const bool debug = regionDebugMask(DebugRegion{piece.contig, int(piece.start), int(piece.end)}) & 0x20;
    trimAssembledPiece(algo->trimmer, piece, assembled, callable, padded, haplotypes, debug ? messageFile() : nullptr);
}

// The leading :: in the body is essential: the member has the same name and parameters, and
// without it the call would recurse without end.
void SomassemNovoBase::Engine::buildVariants(const Haplotype& reference,
                                             const std::vector<const Haplotype*>& haplotypes, VarMap& varMap,
                                             std::vector<Allele>& haplotypeAlleles, bool givenMode) {
    ::buildVariants(reference, haplotypes, varMap, haplotypeAlleles, givenMode);
}

void SomassemNovoBase::Engine::releaseRealignedReads(std::vector<ReadClip>& clips,
                                                     std::vector<std::unique_ptr<RealignedRead>>& owned) {
    releaseRealigned(clips, owned);
}

// Runs the trimmed region through variants, clips, likelihoods, realignment, outputs and calling.
// clips, realigned, clipStatus and the rows of likelihoods share one index per read, so no step
// may drop or reorder entries in just one of them.
void SomassemNovoBase::Engine::calcRegion(const Interval& piece, const Interval& callable, const Interval& padded,
                                          const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                                          const ReadList& reads, VarMap& varMap) {
    // The known-site caches are moved to this region before calling, because the lookups during
    // calling, such as isGermlineAtRisk(), read from them.
    if (dbsnp) dbsnp->advance(padded.start, padded.end);
    for (const std::unique_ptr<VCFCache>& c : cosmic) c->advance(padded.start, padded.end);
    for (const std::unique_ptr<VCFCache>& c : pon) c->advance(padded.start, padded.end);
    std::vector<Allele> haplotypeAlleles;
    {
        OLVEX_PROFILE_SCOPE("build_variants");
        buildVariants(reference, haplotypes, varMap, haplotypeAlleles, given != nullptr);
    }
    std::vector<ReadClip> clips;
    std::vector<int> mateIndex;
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        makeRegionClips(padded, reads, clip_by_minbq, min_base_qual, true, clips, mateIndex);
    }
    const int debugMask = regionDebugMask(DebugRegion{callable.contig, int(callable.start), int(callable.end)});
    if (debugMask & 0x20) printClips(messageFile(), clips, normalSampleId);
    std::vector<int> clipStatus;
    std::vector<double> likelihoods;
    pairhmm(callable, padded, haplotypeAlleles, clips, debugMask, clipStatus, likelihoods);

    // Realignment works on a copy since the original placement is still needed, by
    // markWellModeled() and by the BAM writer.
    std::vector<ReadClip> realigned = copyClips(clips);
    std::vector<const Haplotype*> outHaplotypes;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    {
        OLVEX_PROFILE_SCOPE("realign");
        realign(reference, haplotypes, haplotypeAlleles, likelihoods, debugMask, outHaplotypes, realigned, owned);
    }
    const size_t H = haplotypeAlleles.size();
    // Has to come before the area figures and the calling stage, as both read the marks it leaves
    // in clipStatus.
    markWellModeled(clips, likelihoods, H, max_error_per_read, clipStatus);

    std::vector<int> order(H);
    for (size_t h = 0; h < H; ++h) order[h] = int(h);
    // Scores can be looked up by allele index just when both lists have the same length. Scores of
    // 5, 9 and 7 then give the order 1, 2, 0, best first; with differing lengths the order stays
    // 0, 1, 2.
    if (haplotypes.size() == H)
        std::sort(order.begin(), order.end(),
                  [&haplotypes](int a, int b) { return haplotypes[size_t(a)]->score > haplotypes[size_t(b)]->score; });
    AreaInfo all, tumorInfo, normalInfo;
    if (areaInfo) calc_area_info(haplotypeAlleles, order, likelihoods, realigned, clipStatus, all, true, true, false);
    // The entropy annotation compares the samples, so tumor and normal are computed apart. When it
    // is off, both stay in their default state and are passed to the calling stage like that.
    if (ann_entropy) {
        calc_area_info(haplotypeAlleles, order, likelihoods, realigned, clipStatus, tumorInfo, true, false, false);
        calc_area_info(haplotypeAlleles, order, likelihoods, realigned, clipStatus, normalInfo, false, true, false);
    }

    if (hapBamWriter && !realigned.empty()) {
        OLVEX_PROFILE_SCOPE("write_bam");
        writeRealignedRegion(*hapBamWriter, piece, reference, outHaplotypes, realigned, likelihoods, &clips,
                             &clipStatus);
    }

    if (debugMask & 0x10) {
        printHaplotypeLines(messageFile(), outHaplotypes);
        listClipsBySample(messageFile(), regionRules(), realigned, TumorNormalSamples{tumorSampleId, normalSampleId},
                          likelihoods.data(), H,
                          [&clipStatus](size_t i) { return (clipStatus[i] & CLIP_WELL_MODELED) != 0; });
    }

    // Known after calling, which is why the area line is written below and not where its other
    // figures were computed.
    int phaseSpan = 0;
    call_region(callable, reference, reads, realigned, haplotypeAlleles, tumorInfo, normalInfo, debugMask, mateIndex,
                likelihoods, varMap, clipStatus, &phaseSpan);
    if (areaInfo && all.valid) {
        all.phase_span = phaseSpan;
        writeAreaInfo(callable, all);
    }
    // Comes last because the realigned clips point to reads held in owned, and the BAM, debug,
    // area and calling steps above all use those clips.
    releaseRealignedReads(realigned, owned);
}
