// Somassem's engine: its shard lifecycle with the area-information part,
// the locus pass (tumor counts, candidates, the tumor LOD of quality-30
// bases, the normal check) and the area information of a genotyped region.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/somassem/Somassem.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "readdata/ReadCache.h"
#include "readdata/read/Read.h"

// The engine makes its own copies of the caches because it moves them along with its own shard and
// regions. dbSNP has to be pushed before the cosmic caches, since the lookups treat slot 0 as
// dbSNP.
Somassem::Engine::Engine(AlgoContext* engineCtx, Somassem* algo)
    : Somassem2::Engine(engineCtx, algo), SomassemParam(algo->extra), owner(algo) {
    if (algo->dbsnpCache) knownSites.push_back(std::make_unique<VCFCache>(*algo->dbsnpCache));
    for (const std::unique_ptr<VCFCache>& c : algo->cosmic) knownSites.push_back(std::make_unique<VCFCache>(*c));
}

Somassem::Engine::~Engine() {
    // Closes a stream that stop did not reach, for example after an exception. The handle is
    // non-null only while the file is still open.
    if (areaInfo) fclose(std::exchange(areaInfo, nullptr));
}

// Opens the area-information part only if a path is set. areaInfo stays null otherwise, and
// regionGenotyped and stop use that as their sign to skip this output.
void Somassem::Engine::start() {
    Somassem2::Engine::start();
    for (const std::unique_ptr<VCFCache>& c : knownSites) c->setContig(ctx->shard.contig);
    if (!owner->areaInfoPath.empty())
        areaInfoPart = ShardPart::withStream(*this, owner->areaInfoPath, 0, "Failed to open areainfo file ", areaInfo);
}

// Brings the known-site caches and the panel to the extended region. This has to happen before its
// sites are called, because the germline, dbSNP and panel lookups read from them.
void Somassem::Engine::regionStarting(const Interval& extended) {
    for (const std::unique_ptr<VCFCache>& c : knownSites) c->advance(extended.start, extended.end);
    for (const std::unique_ptr<VCFCache>& c : pon) c->advance(extended.start, extended.end);
}

VariantCallAlgo::Result* Somassem::Engine::stop() {
    auto result = std::make_unique<Somassem::Result>();
    finishStop(*result);
    if (areaInfo) {
        // The handle is cleared before closing, so the destructor will not close it again if the
        // error below is thrown. Checking the close matters because buffered data may fail to
        // reach the disk only then.
        const int err = closeWritten(std::exchange(areaInfo, nullptr));
        if (err)
            throw std::runtime_error(errorMessage("%s: Failed to close file %s: %s\n", owner->name.c_str(),
                                                  areaInfoPart.path().c_str(), strerror(err)));
        result->areaInfoPart = std::move(areaInfoPart);
    }
    // Ownership passes to the caller as a raw pointer. Until here the unique_ptr frees the result
    // if a step throws.
    return result.release();
}

int Somassem::Engine::debugLevel(uint32_t begin, uint32_t end) const {
    const DebugLocations& d = Somassem::debugLocations();
    if (d.regions.empty()) return 0;
    return d.levelFor(DebugRegion{ctx->shard.contig, int(begin), int(end)});
}

// Reads are taken for the whole reference window from refStart to refEnd, not just for begin to
// end, so fetchReference has to come first. Without a read cache the call still succeeds and
// leaves reads as they were.
bool Somassem::Engine::fetchRegion(uint32_t begin, uint32_t end, ReadList& reads) {
    if (!fetchReference(begin, end)) return false;
    OLVEX_PROFILE_SCOPE("fetch_region");
    if (ctx->cache) ctx->cache->getReads(refStart, refEnd, read_flag_mask, reads);
    return true;
}

// ---------------------------------------------------------------------------
// The locus pass

void Somassem::Engine::findActiveLoci(uint32_t begin, uint32_t end) {
    // The window ends at refEnd, read after fetchReference succeeds, and need not equal end. The
    // arrays below are indexed by position minus begin.
    if (end <= begin || !fetchReference(begin, end)) return;
    const uint32_t wend = refEnd;
    const size_t n = wend - begin;
    ReadList reads;
    {
        OLVEX_PROFILE_SCOPE("fetch");
        if (ctx->cache) ctx->cache->getReads(begin, wend, read_flag_mask, reads);
    }
    locusPass.reset(begin, n, refBases.data() + (begin - refStart));
    const int windowLevel = debugLevel(begin, wend);
    // Levels are looked up position by position only if the window has one of these debug bits,
    // which spares a lookup per base in a normal run.
    if (windowLevel & 0xc0)
        for (size_t i = 0; i < n; ++i)
            locusPass.setDebugLevel(i, debugLevel(begin + uint32_t(i), begin + uint32_t(i) + 1));
    // Zeroed before the read test, so a window without reads still reaches the tracker and
    // depthWindow, as inactive and with depth 0.
    activity.assign(n, 0.0);
    widths.assign(n, 0);
    depths.assign(n, 0);
    if (!reads.empty()) {
        OLVEX_PROFILE_SCOPE("calc");
        locusPass.run(locusSettings(), reads, !ignore_normal_lod_loc);
        // Activity is 1 where the pass left no flag and 0 otherwise. Positions outside the work
        // intervals are not visited and stay 0, while the depths below are copied for the whole
        // window.
        forWorkIntervalPositions(begin, wend, [&](uint32_t p) {
            const size_t i = p - begin;
            activity[i] = locusPass.flags[i] == 0 ? 1.0 : 0.0;
            if ((windowLevel & 0x40) && locusPass.debugLevel(i) >= 0x40) locusPass.printLocus(ctx->shard.contig, i);
        });
        for (size_t i = 0; i < n; ++i) depths[i] = locusPass.stats[i].depth;
    }
    OLVEX_PROFILE_SCOPE("tracker");
    tracker.add(int(begin), wend, activity.data(), widths.data());
    depthWindow.assign(begin, wend, depths.data());
}

// Gathers the limits in one place, so the full locus pass and lociCalcSingleRead1 use the same
// values. terms is a borrowed pointer, so the table behind it must outlive the settings.
TumorLocusSettings Somassem::Engine::locusSettings() const {
    TumorLocusSettings s;
    s.tumorSampleId = owner->tumorSampleId;
    s.hasNormal = !owner->normalSample.empty();
    s.tumorMinMapq = min_map_qual;
    s.minBaseQual = min_base_qual;
    s.minTumorAlleleFrac = min_tumor_allele_frac;
    s.minInitTumorLod = min_init_tumor_lod;
    s.minNormalLodActive = min_noramlLOD_active;
    s.maxNormalAltActive = max_normalAlt_active;
    s.terms = quality30Terms().data();
    return s;
}

void Somassem::Engine::lociCalcSingleRead1(uint32_t, uint32_t, const ReadList& reads) {
    locusPass.countTumor(locusSettings(), reads);
}

// ---------------------------------------------------------------------------
// Area information

bool Somassem::Engine::calc_area_info(const std::vector<Allele>& hapAlleles, const std::vector<int>& order,
                                      const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                                      const std::vector<int>& status, const TumorNormalSamples& samples, AreaInfo& info,
                                      bool tumor, bool normal, bool debug) {
    return calcAreaInfo(hapAlleles, order, likelihoods, clips, status, samples, info, tumor, normal, debug);
}

// Writes at most one line for a region, and none if the output is off or calc_area_info returns
// false.
void Somassem::Engine::regionGenotyped(const Interval& callable, const std::vector<const Haplotype*>& haps,
                                       const std::vector<Allele>& hapAlleles, const std::vector<double>& likelihoods,
                                       const std::vector<ReadClip>& clips, const std::vector<int>& status, int phased) {
    if (!areaInfo) return;
    std::vector<int> order(hapAlleles.size());
    for (size_t h = 0; h < order.size(); ++h) order[h] = int(h);
    // Puts the highest-scoring haplotype first: scores -5, -2 and -9 give the order 1, 0, 2. The
    // sizes must match because the order entries index haps. If they differ, the original order is
    // kept. Equal scores may come out in either order.
    if (haps.size() == order.size())
        std::sort(order.begin(), order.end(),
                  [&haps](int a, int b) { return haps[size_t(a)]->score > haps[size_t(b)]->score; });
    AreaInfo info;
    if (!calc_area_info(hapAlleles, order, likelihoods, clips, status,
                        TumorNormalSamples{owner->tumorSampleId, owner->normalSampleId}, info, true, true, false))
        return;
    info.phase_span = phased;
    writeAreaInfoLine(areaInfo, callable, info, owner->name, areaInfoPart.path());
}
