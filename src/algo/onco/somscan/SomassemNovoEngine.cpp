// The novo engine's worker: its shard lifecycle, the per-locus pass feeding
// the activity profile, and which clips the likelihood step scores.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/vcalgo/GivenAlleles.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/Read.h"

namespace {

// Reads past the shard end a region may still reach.
constexpr uint32_t kTailReach = 600;
// Compared with eoff - soff in selectReads for syn modes 1 to 4: a clip of exactly 30 bases passes
// and one of 29 does not.
constexpr int kMinClipLength = 30;

}  // namespace

// Each worker gets its own copies of the cosmic and pon caches and its own BAM writer, because
// start() and calcRegion() move them to the positions of the worker's current shard. The syn mode,
// thresholds, gap factor and fraction floors are not set here; newEngine() fills them in after
// construction.
SomassemNovoBase::Engine::Engine(AlgoContext* engineCtx, SomassemNovoBase* owner)
    : VariantCallAlgo::Engine(engineCtx, owner),
      SomassemNovoBase::Param(owner->param),
      algo(owner),
      tracker(50, 17.0, 0.00001),
      tumorSampleId(owner->tumorSampleId),
      normalSampleId(owner->normalSampleId) {
    for (const std::unique_ptr<VCFCache>& c : owner->cosmic) cosmic.push_back(std::make_unique<VCFCache>(*c));
    for (const std::unique_ptr<VCFCache>& c : owner->pon) pon.push_back(std::make_unique<VCFCache>(*c));
    if (owner->hapBamWriter) hapBamWriter = std::make_unique<HapBamWriter>(*owner->hapBamWriter);
    paddedAlleles.reserve(1024);
}

SomassemNovoBase::Engine::~Engine() {
    // The stream is still open here when stop() did not get as far as closing it, for instance
    // after an exception. stop() swaps the pointer for null before closing, so the same stream is
    // not closed twice.
    if (areaInfo) fclose(std::exchange(areaInfo, nullptr));
}

Algo::Engine* SomassemNovo::newEngine(AlgoContext* threadCtx, int) {
    auto engine = std::make_unique<SomassemNovoBase::Engine>(threadCtx, this);
    engine->synMode = novoParam.syn_mode;
    // The engine keeps a pointer into novoParam, not a copy, so the SomassemNovo object has to
    // outlive its engines.
    engine->synThresholds = &novoParam.synThresholds;
    engine->hcGapFactor = novoParam.hc_gap_factor;
    engine->tumorAfFloor = novoParam.tumor_af_floor;
    engine->normalAfFloor = novoParam.normal_af_floor;
    // The caller takes over ownership; until here the unique_ptr frees the engine if a line above
    // throws.
    return engine.release();
}

void SomassemNovoBase::Engine::start() {
    VariantCallAlgo::Engine::start();
    const Shard& shard = ctx->shard;
    // Without a contig the length becomes UINT32_MAX, so clamping against it has no effect; a
    // negative length counts as 0.
    contigLength = ctx->contig ? uint32_t(std::max(ctx->contig->length, 0)) : UINT32_MAX;
    shardItem = shardWorkInterval(shard, ownInterval, shardIntervalIndex);
    tracker.reset(shardItem->start);
    // Activity may reach this far beyond a position, so the loci wanted on each side of the shard
    // grow by it. With e = 200, a range of 1000 to 5000 becomes 800 to 5800, the end gaining
    // kTailReach as well. The start is tested before subtracting, as unsigned values would wrap
    // below zero, and the end is summed in 64 bits before it is clamped to the contig.
    const uint32_t e = std::max<uint32_t>(kActivityLag, tracker.maxExtension());
    needFrom = needFrom > e ? needFrom - e : 0;
    needTo = uint32_t(std::min<uint64_t>(contigLength, uint64_t(needTo) + e + kTailReach));
    lastPieceStart = lastPieceEnd = shard.start;
    // Has to follow the widening of needFrom, since the depth window starts at the first locus
    // that processLoci will deliver.
    depthWindow.reset(needFrom, resample_read_len);
    if (dbsnp) dbsnp->setContig(shard.contig);
    for (const std::unique_ptr<VCFCache>& c : cosmic) c->setContig(shard.contig);
    for (const std::unique_ptr<VCFCache>& c : pon) c->setContig(shard.contig);
    // Created exclusively under a unique name, like every other part.
    if (!algo->areaInfoPath.empty())
        areaInfoPart = ShardPart::withStream(*this, algo->areaInfoPath, 0, "Failed to open areainfo file ", areaInfo);
    if (hapBamWriter) {
        hapBamPart = ShardPart(*this, algo->hapBamPath, 0);
        hapBamWriter->open(hapBamPart.path().c_str());
    }
    tracker.spreadAtSite = false;
}

// Loci are handled some way behind the traversal, then the regions the tracker can already cut are
// called. processActiveRegions() moves needFrom, which the next step passes on again.
void SomassemNovoBase::Engine::step(uint32_t begin, uint32_t end) {
    stepBehindTraversal(begin, end, ctx->shard.start, ctx->shard.end, needFrom, needTo, kActivityLag,
                        [this](uint32_t from, uint32_t to) { processLoci(from, to); });
    processActiveRegions();
}

VariantCallAlgo::Result* SomassemNovoBase::Engine::stop() {
    // The order matters: the profile is ended at the work item's end before the last regions are
    // cut, and those regions still write area lines and realigned reads, so the outputs below are
    // closed after them.
    tracker.truncate(shardItem->end);
    processActiveRegions();
    auto result = std::make_unique<SomassemNovoBase::Result>();
    if (areaInfo) {
        // Buffered data may fail to reach the disk as late as the close, so its error ends the
        // shard with an exception. The pointer is cleared first, which keeps the destructor from
        // closing the stream again after the throw.
        const int err = closeWritten(std::exchange(areaInfo, nullptr));
        if (err)
            throw std::runtime_error(errorMessage("%s: Failed to close file %s: %s\n", algo->name.c_str(),
                                                  areaInfoPart.path().c_str(), strerror(err)));
        result->areaInfoPart = std::move(areaInfoPart);
    }
    if (hapBamWriter) {
        // Closed before the part moves to the result, so that whoever takes the part finds a
        // finished file.
        hapBamWriter->close();
        result->hapBamPart = std::move(hapBamPart);
    }
    finishShard(*result);
    return result.release();
}

TumorLocusSettings SomassemNovoBase::Engine::locusSettings() const {
    TumorLocusSettings s;
    s.tumorSampleId = tumorSampleId;
    s.hasNormal = !algo->normalSample.empty();
    s.tumorMinMapq = locus_min_map_qual;
    s.minBaseQual = min_base_qual;
    s.minTumorAlleleFrac = min_tumor_allele_frac;
    s.minInitTumorLod = min_init_tumor_lod;
    s.minNormalLodActive = min_noramlLOD_active;
    s.maxNormalAltActive = max_normalAlt_active;
    s.maxFisherPvActive = max_fisher_pv_active;
    s.terms = SomassemNovoBase::QualTable();
    return s;
}

// Fills activity, widths and depths for one stretch of loci, all indexed by position minus first,
// and hands them to the tracker and the depth window. Stretches without reads are handed over too,
// as zeros, so the profile has no holes.
void SomassemNovoBase::Engine::processLoci(uint32_t first, uint32_t end) {
    if (end <= first) return;
    const char* contig = ctx->shard.contig;
    int n = 0;
    {
        OLVEX_PROFILE_SCOPE("fetch_ref");
        // One byte more than requested, zeroed, leaves the bases null-terminated.
        refBases.assign(size_t(end - first) + 1, 0);
        n = ctx->reference->fetch(contig, first, end, refBases.data());
        // A read error must not pass for the end of the contig.
        if (n < 0)
            throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algo->name.c_str(),
                                                  contig, (long long)first + 1, (long long)end));
    }
    if (n <= 0) return;
    refStart = first;
    // The fetch can return fewer bases than asked for at the contig end, and the rest of the pass
    // uses the shorter end. Asking for 900 to 1000 and getting 60 bases gives h = 960.
    refEnd = first + uint32_t(n);
    const uint32_t h = refEnd;
    ReadList reads;
    {
        OLVEX_PROFILE_SCOPE("fetch");
        if (ctx->cache) ctx->cache->getReads(first, h, read_mask, reads);
    }
    locusPass.reset(first, size_t(n), refBases.data());
    const int windowLevel = regionDebugMask(DebugRegion{contig, int(first), int(h)});
    // The whole stretch is tested once, so the lookup per position is paid for only when one of
    // these debug bits is set.
    if (windowLevel & 0xc0)
        for (int i = 0; i < n; ++i)
            locusPass.setDebugLevel(size_t(i),
                                    regionDebugMask(DebugRegion{contig, int(first) + i, int(first) + i + 1}));
    activity.assign(size_t(n), 0.0);
    widths.assign(size_t(n), 0);
    depths.assign(size_t(n), 0);
    if (!reads.empty()) {
        {
            OLVEX_PROFILE_SCOPE("calc");
            locusPass.run(locusSettings(), reads, !ignore_normal_lod_loc);
        }
        // Activity is set just for positions inside the work intervals; the others stay at 0. A
        // locus with no flag raised counts as fully active. Depths, in contrast, are copied for
        // the whole stretch.
        forWorkIntervalPositions(shardItem, shardIntervalIndex, first, h, [&](uint32_t p) {
            const size_t i = p - first;
            activity[i] = locusPass.flags[i] == 0 ? 1.0 : 0.0;
        });
        for (int i = 0; i < n; ++i) depths[size_t(i)] = locusPass.stats[size_t(i)].depth;
        if (windowLevel & 0x40)
            forWorkIntervalPositions(shardItem, shardIntervalIndex, first, h, [&](uint32_t p) {
                const size_t i = p - first;
                if (locusPass.debugLevel(i) >= 0x40) locusPass.printLocus(contig, i);
            });
    }
    if (given) {
        // The lower bound is needFrom and not first, because pieces not yet processed lie behind
        // this stretch and buildGivenVarMap() will still query their sites.
        given->advance(needFrom, h);
        givenEvents.clear();
        given->query(first, h, givenEvents);
        for (const VCFCache::Event* ev : givenEvents) {
            // The start indexes the arrays below, so an event starting outside the stretch has to
            // be skipped even if the query returned it.
            if (ev->start < int32_t(first) || ev->start >= int32_t(h)) continue;
            if (!givenSitePasses(ev->column(VCFCache::Event::FILTER))) continue;
            // A given site that passes its filter is made active whatever the reads say, even with
            // no reads at all.
            activity[size_t(ev->start) - first] = 1.0;
            widths[size_t(ev->start) - first] = 0;
        }
    }
    OLVEX_PROFILE_SCOPE("tracker");
    tracker.add(int(first), h, activity.data(), widths.data());
    depthWindow.assign(first, h, depths.data());
}

// Outside syn modes 1 to 4 the shared read selection decides. In those modes clip length is the
// sole test made here, and mapping quality is not looked at.
void SomassemNovoBase::Engine::selectReads(const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                           std::vector<int>& status, std::vector<double>& likelihoods) {
    if (synMode < 1 || synMode > 4) {
        selectLikelihoodReads(regionRules(), clips, status, likelihoods.data(), haplotypes.size(), min_map_qual,
                              normalSampleId);
        return;
    }
    // likelihoods holds one row per clip with one column per haplotype. A rejected clip gets NaN
    // in its first column, so with 4 haplotypes clip 3 is marked at index 12. Its other columns
    // are left as they were.
    status.resize(clips.size(), 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (clips[i].eoff - clips[i].soff >= kMinClipLength)
            status[i] |= CLIP_PASS_BASE_FILTER;
        else if (!haplotypes.empty())
            likelihoods[i * haplotypes.size()] = std::nan("");
    }
}
