// The engine of the local-assembly callers: the per-window activity step,
// the queue of assembly tasks (regions cut by the tracker, split along the
// work intervals, prepared, assembled on the pool and consumed in creation
// order) and the reference confidence of stretches without haplotypes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/Haplotype.h"
#include "algo/vcalgo/GivenAlleles.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcall/Assemcall.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Regions the tracker cuts are at least this long unless their activity ends.
constexpr uint32_t kMinRegionSize = 50;
// How far before its start a shard's activity profile begins. Regions end
// at inactive positions, so a profile begun before the last inactive
// position ahead of the shard cuts the same regions as one begun at the
// work interval's start; only an active stretch longer than this across a
// seam can be cut differently.
constexpr uint32_t kSeamLookback = 1000;
// Base qualities from this on make a soft-clipped base count as clipped.
constexpr uint8_t kClipQual = 29;
// Deletions count as bases of this quality.
constexpr int kDeletionQual = 30;
// Bases of this quality or less add no reference-confidence evidence.
constexpr int kMinRefConfQual = 6;
// Clips shorter than this add no reference-confidence evidence.
constexpr int kMinClipBases = 10;
// Indel-informative reads counted at most per position.
constexpr int kMaxInformative = 40;
// Largest indel shift tried by the indel-informative test.
constexpr int kMaxIndelShift = 10;
// Soft-clipped bases further than this from their read's alignment add no
// reference confidence: the reads of a stretch are fetched by alignment with
// this padding, so a base further out would count or not depending on where
// the stretch was cut.
constexpr int64_t kSoftClipReach = 100;

uint32_t kindIsIndel(uint32_t kind) { return kind & (CIGAR_KIND_INS | CIGAR_KIND_DEL); }

}  // namespace

// ---------------------------------------------------------------------------
// Tasks

std::mutex& assemblyDebugMutex(AssemblyCallerKind kind) {
    static std::mutex assemcall, germscan;
    return kind == AssemblyCallerKind::Germscan ? germscan : assemcall;
}

AssemblyTask::~AssemblyTask() = default;

// ---------------------------------------------------------------------------
// Engine life

AssemblyCaller::Engine::Engine(AlgoContext* c, AssemblyCaller* algo)
    : VariantCallAlgo::Engine(c, algo),
      AssemblyCaller::Param(algo->param),
      hmm(algo->hmm.get()),
      refMatchTable(algo->refMatchTable.get()),
      kind(algo->kind),
      tracker(50, 17.0, 1e-5) {
    if (kind == AssemblyCallerKind::Germscan) tracker.spreadAtSite = false;
    sampleLikelihoods.resize(sampleNames->size());
    if (algo->hapBamWriter) {
        hapBamWriter = std::make_unique<HapBamWriter>(*algo->hapBamWriter);
        hapBamPath = &algo->hapBamPath;
    }
}

AssemblyCaller::Engine::~Engine() = default;

int AssemblyCaller::Engine::sampleOf(const Read& read) const {
    const int32_t id = readSampleId(read);
    if (id < 0 || size_t(id) >= sampleIndex->size()) return -1;
    return (*sampleIndex)[size_t(id)];
}

void AssemblyCaller::Engine::start() {
    VariantCallAlgo::Engine::start();
    const Shard& shard = ctx->shard;
    contigLength = ctx->contig ? uint32_t(std::max(ctx->contig->length, 0)) : UINT32_MAX;
    shardItem = shardWorkInterval(shard, shardInterval, shardIntervalIndex);
    // The tracker starts up to kSeamLookback bases before the shard, within
    // its work interval, so that from the first inactive position on it cuts
    // the regions a run without this seam cuts; the shard then takes the
    // regions that start inside it (see processRegions).
    const uint32_t floor = std::max(shardItem->start, shard.start > kSeamLookback ? shard.start - kSeamLookback : 0);
    tracker.reset(floor);
    const uint32_t e = std::max<uint32_t>(tracker.maxExtension(), kActivityLag);
    needFrom = floor > e ? floor - e : 0;
    needTo = uint32_t(std::min<uint64_t>(contigLength, uint64_t(needTo) + 2 * uint64_t(max_region_size) + e));
    lastRegionStart = lastRegionEnd = shard.start;
    depthWindow.reset(needFrom, resample_read_len);
    activityTrack.reset(needFrom);
    if (hapBamWriter) {
        hapBamPart = ShardPart(*this, *hapBamPath, 4);
        hapBamWriter->open(hapBamPart.path().c_str());
    }
}

void AssemblyCaller::Engine::step(uint32_t from, uint32_t to) {
    stepBehindTraversal(from, to, ctx->shard.start, ctx->shard.end, needFrom, needTo, kActivityLag,
                        [this](uint32_t a, uint32_t b) { activityStep(a, b); });
    processRegions(false);
}

VariantCallAlgo::Result* AssemblyCaller::Engine::stop() {
    tracker.truncate(shardItem->end);
    processRegions(true);
    auto result = std::make_unique<AssemblyCaller::Result>();
    finishShard(*result);
    std::swap(result->metrics, metrics);
    metrics = AssemblyMetrics();
    if (hapBamWriter) {
        hapBamWriter->close();
        result->hapBamPart = std::move(hapBamPart);
    }
    return result.release();
}

void AssemblyCaller::Engine::write(const VCFRecord& rec) {
    const bool nonRef = !rec.alts.empty() && isSymbolicCode(rec.alts.front()) &&
                        static_cast<unsigned char>(rec.alts.front().bases[0]) == SYMBOLIC_NON_REF;
    if (!holdRecords || (heldRecords.empty() && nonRef)) {
        VariantCallAlgo::Engine::write(rec);
        return;
    }
    heldRecords.push_back(rec);
    if (nonRef) {
        const int64_t at = int64_t(rec.pos) - refStart;
        if (at >= 0 && size_t(at) < refBases.size()) heldRecords.back().ref = Allele{&refBases[size_t(at)], 1, 0};
    }
}

// ---------------------------------------------------------------------------
// Activity step

void AssemblyCaller::Engine::prepareWindow(uint32_t n, int p) {
    const size_t row = size_t(std::max(ploidy, 2)) + 1;
    if (n > capacity) {
        capacity = n;
        sampleStride = size_t(capacity) * row;
        glSums.assign(sampleStride * std::max<size_t>(sampleNames->size(), 1), 0.0);
        depth.assign(capacity, 0);
        clipCount.assign(capacity, 0);
        clipMean.assign(capacity, 0.0);
    }
    const size_t used = size_t(n) * size_t(p + 1);
    for (size_t s = 0; s < std::max<size_t>(sampleNames->size(), 1); ++s)
        std::fill(glSums.begin() + ptrdiff_t(s * sampleStride), glSums.begin() + ptrdiff_t(s * sampleStride + used),
                  0.0);
    std::fill(depth.begin(), depth.begin() + n, 0);
    std::fill(clipCount.begin(), clipCount.begin() + n, 0);
    std::fill(clipMean.begin(), clipMean.begin() + n, 0.0);
}

void AssemblyCaller::Engine::activityStep(uint32_t first, uint32_t last) {
    if (last <= first) return;
    const int P = std::max(ploidy, 2);
    prepareWindow(last - first, P);
    {
        OLVEX_PROFILE_SCOPE("fetch_ref");
        refBases.resize(last - first);
        const int got = ctx->reference->fetch(ctx->shard.contig, first, last, refBases.data());
        // A read error must not pass for the end of the contig.
        if (got < 0)
            throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algo->name.c_str(),
                                                  ctx->shard.contig, (long long)first + 1, (long long)last));
        if (got < 1) return;
        refStart = int32_t(first);
        refEnd = int32_t(first + uint32_t(got));
    }
    const uint32_t wstart = uint32_t(refStart), wend = uint32_t(refEnd), n = wend - wstart;
    ReadList reads;
    {
        OLVEX_PROFILE_SCOPE("fetch");
        if (ctx->cache) ctx->cache->getReads(wstart, wend, read_flag_mask, reads);
    }
    if (!reads.empty()) {
        OLVEX_PROFILE_SCOPE("calc");
        gatherEvidence(wstart, wend, reads);
    }
    // Positions outside the run's work intervals lose depth and evidence.
    // The reference window becomes the mask: it holds no bases from here on.
    std::fill(refBases.begin(), refBases.begin() + n, 0);
    if (shardIntervalIndex >= 0) {
        const Interval* iv = shardItem;
        for (int k = shardIntervalIndex;; --k, --iv) {
            if (iv->contig != shardItem->contig || iv->end <= wstart) break;
            for (uint32_t p = std::max(wstart, iv->start); p < std::min(iv->end, wend); ++p) refBases[p - wstart] = 1;
            if (k == 0) break;
        }
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!refBases[i]) depth[i] = 0;
    {
        OLVEX_PROFILE_SCOPE("active");
        callActivity(wstart, wend);
        if (given) {
            given->advance(needFrom, wend);
            std::vector<const VCFCache::Event*> sites;
            given->query(wstart, wend, sites);
            for (const VCFCache::Event* ev : sites) {
                if (ev->start < int32_t(wstart) || ev->start >= int32_t(wend)) continue;
                if (!givenSitePasses(ev->column(VCFCache::Event::FILTER))) continue;
                clipMean[size_t(ev->start) - wstart] = 1.0;
                clipCount[size_t(ev->start) - wstart] = 0;
            }
        }
    }
    OLVEX_PROFILE_SCOPE("tracker");
    tracker.add(int(wstart), wend, clipMean.data(), clipCount.data());
    depthWindow.assign(wstart, wend, depth.data());
    activityTrack.assign(wstart, wend, clipMean.data());
}

void AssemblyCaller::Engine::gatherEvidence(uint32_t first, uint32_t last, const ReadList& reads) {
    const int P = std::max(ploidy, 2);
    const size_t row = size_t(P) + 1;
    const double* delRow = refMatchTable->row(RefMatchTable::kActivityRow + kDeletionQual);
    for (const Read* read : reads) {
        const int s = sampleOf(*read);
        if (s < 0 || read->mapq < min_map_qual || read->nCigar == 0 || read->pos < 0) continue;
        int32_t lower = int32_t(first), upper = int32_t(last);
        adapterClipWindow(*read, lower, upper);
        if (lower >= upper) continue;
        for (int32_t p = lower; p < upper; ++p) ++depth[size_t(p) - first];
        int lead = 0, trail = 0;
        read->countClippedHighQual(lead, trail, kClipQual);
        const int clipped = lead + trail;
        const char* seq = read->getSeq();
        const uint8_t* qual = read->getQual();
        double* sum = sums(s);
        CigarCursor c;
        CigarCursor::init(*read, c, Locus(lower), Locus(upper), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (CigarCursor::next(*read, c)) {
            if (c.kind == CIGAR_KIND_DEL) {
                if (min_base_qual > kDeletionQual - 1) continue;
                for (uint32_t p = c.sloc; p < c.eloc; ++p) {
                    double* at = sum + (p - first) * row;
                    for (int j = 0; j <= P; ++j) at[j] += delRow[P - j];
                    depth[p - first] |= kEvidenceBit;
                }
                continue;
            }
            const bool afterBreak = c.prevKind & (CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP);
            const bool beforeBreak = c.nextKind & (CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP);
            for (uint32_t p = c.sloc; p < c.eloc; ++p) {
                const int k = c.soff + int(p - c.sloc);
                const int q = qual[k];
                if (q <= min_base_qual) continue;
                const double* r = refMatchTable->row(RefMatchTable::kActivityRow + q);
                double* at = sum + (p - first) * row;
                const bool firstBase = p == c.sloc && afterBreak;
                const bool lastBase = p + 1 == c.eloc && beforeBreak;
                if (seq[k] == refBases[p - first] && !firstBase && !lastBase) {
                    for (int j = 0; j <= P; ++j) at[j] += r[j];
                    continue;
                }
                for (int j = 0; j <= P; ++j) at[j] += r[P - j];
                depth[p - first] |= kEvidenceBit;
                if ((firstBase && c.prevKind == CIGAR_KIND_SOFT_CLIP) ||
                    (lastBase && c.nextKind == CIGAR_KIND_SOFT_CLIP)) {
                    const size_t i = p - first;
                    ++clipCount[i];
                    clipMean[i] += (clipped - clipMean[i]) / clipCount[i];
                }
            }
        }
    }
}

void AssemblyCaller::Engine::callActivity(uint32_t first, uint32_t last) {
    const int P = std::max(ploidy, 2);
    const size_t row = size_t(P) + 1;
    siteAlleles.assign(1, symbolicAllele(SYMBOLIC_NON_REF));
    const double callLimit = std::min(callConf, 4.0), emitLimit = std::min(emitConf, 4.0);
    for (uint32_t i = 0; i < last - first; ++i) {
        if (!(depth[i] & kEvidenceBit)) {
            clipMean[i] = -0.0;
            clipCount[i] = 0;
            continue;
        }
        depth[i] &= ~kEvidenceBit;
        bool any = false;
        for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
            GenotypeLikelihoods& gl = sampleLikelihoods[s];
            gl.gl.clear();
            const double* at = sums(int(s)) + i * row;
            if (at[0] == 0) continue;
            const double best = *std::max_element(at, at + row);
            gl.gl.resize(row);
            for (size_t j = 0; j < row; ++j) gl.gl[j] = std::round(-10 * (at[j] - best)) / -10;
            gl.ploidy = P;
            any = true;
        }
        if (!any) {
            clipMean[i] = 0;
            clipCount[i] = 0;
            continue;
        }
        double qual = 0;
        const int count = computeQual(siteAlleles, sampleLikelihoods, qual, EMIT_VARIANT, true, callLimit, emitLimit);
        if (count != 0) {
            const double mean = clipMean[i];
            clipMean[i] = 1 - std::pow(10.0, -qual / 10);
            clipCount[i] = mean > 6 ? int(mean) : 0;
        } else {
            clipMean[i] = -qual;
            clipCount[i] = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Task queue

void AssemblyCaller::Engine::processRegions(bool flush) {
    OLVEX_PROFILE_SCOPE("region");
    const Shard& shard = ctx->shard;
    // A region belongs to the shard it starts in, whole: the shard before
    // this one has assembled one that starts before it (its end still
    // bounds this shard's gap), the next shard takes one that starts at or
    // after its end.
    const uint32_t end = cutShardRegions(
        tracker, RegionShard{shard.start, shard.end, shardIntervalIndex, shardItem}, kMinRegionSize,
        uint32_t(max_region_size), RegionOwnership::WholeRegion,
        [this](const Interval& piece) { prepareRegion(piece); },
        [this](uint32_t regionEnd) { lastRegionEnd = std::max(lastRegionEnd, regionEnd); });
    if (emitMode == EMIT_GVCF && lastRegionEnd < end && lastRegionEnd < shard.end) {
        auto task = std::make_unique<AssemblyTask>();
        const uint32_t to = std::min(end, shard.end);
        task->gap = Interval{shardItem->contig, lastRegionEnd, to};
        task->region = Interval{shardItem->contig, end, end};
        task->param = this;
        task->kind = kind;
        task->metrics = &metrics;
        lastRegionStart = lastRegionEnd = to;
        tasks.push_back(std::move(task));
    }
    auto consume = [this](std::unique_ptr<AssemblyTask> task) {
        if (task->future.valid()) task->future.get();
        calcRegion(task.get());
        needFrom = task->region.end > kActivityLag ? task->region.end - kActivityLag : 0;
    };
    while (!tasks.empty()) {
        AssemblyTask* front = tasks.front().get();
        if (front->future.valid() && front->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            break;
        std::unique_ptr<AssemblyTask> task = std::move(tasks.front());
        tasks.pop_front();
        consume(std::move(task));
    }
    size_t limit = 0;
    if (!flush) {
        const size_t workers = ctx->coop ? ctx->coop->threads.size() : 0;
        limit = assemble_qlen >= 0 ? size_t(assemble_qlen) : 2 * workers;
    }
    while (tasks.size() > limit) {
        std::unique_ptr<AssemblyTask> task = std::move(tasks.front());
        tasks.pop_front();
        if (task->future.valid() && ctx->coop) ctx->coop->run(0);
        consume(std::move(task));
    }
}

void AssemblyCaller::Engine::prepareRegion(const Interval& piece) {
    auto task = std::make_unique<AssemblyTask>();
    task->region = piece;
    task->span = Interval{piece.contig, piece.start > kSpanPadding ? piece.start - kSpanPadding : 0,
                          uint32_t(std::min<uint64_t>(uint64_t(piece.end) + kSpanPadding, contigLength))};
    task->gap = Interval{piece.contig, lastRegionEnd, piece.start};
    lastRegionStart = piece.start;
    lastRegionEnd = piece.end;
    task->gvcf = emitMode == EMIT_GVCF;
    task->varTypes = varTypes;
    task->kind = kind;
    task->param = this;
    task->metrics = &metrics;

    task->regionDepth = int(depthWindow.minWindowMean(piece.start, piece.end));
    depthWindow.trim(piece.end);
    activityTrack.copy(task->span.start, task->span.end, task->activity);
    activityTrack.trim(task->span.start);

    fetchRegion(task->span, task->reads);
    std::swap(refBases, task->refBases);
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        makeReadClips(task->span.start, task->span.end, uint8_t(min_base_qual), task->reads, task->clips,
                      unsigned(trim_flags));
        if (kind == AssemblyCallerKind::Germscan && trim_str_errors > 0)
            clipStrErrors(task->clips, 3, min_base_qual_asm,
                          std::vector<unsigned char>(task->refBases.begin(), task->refBases.end()),
                          Locus(task->span.start), nullptr);
        pairOverlappingClips(task->clips);
    }

    if (given) {
        std::vector<const VCFCache::Event*> sites;
        given->query(piece.start, piece.end, sites);
        forEachGivenSite(sites, piece.start, piece.end, task->span.end,
                         [&](uint32_t pos, std::string& ref, std::vector<std::string>& alts) {
                             std::vector<VarEntry>& node = task->givenAlleles[pos];
                             const std::string& refKept = task->givenTexts.emplace_back(std::move(ref));
                             if (alts.empty()) {
                                 node.push_back(VarEntry{-1, refKept.data(), int(refKept.size()), nullptr, 0, 0});
                                 return;
                             }
                             for (std::string& a : alts) {
                                 const std::string& altKept = task->givenTexts.emplace_back(std::move(a));
                                 node.push_back(VarEntry{-1, refKept.data(), int(refKept.size()), altKept.data(),
                                                         int(altKept.size()), 0});
                             }
                         });
        if (task->givenAlleles.empty()) return;
    }

    if (assemble_qlen != 0 && ctx->coop && ctx->coop->threads.size() >= 2) {
        AssemblyTask* t = task.get();
        task->future = ctx->coop->submit([t] { t->run(); });
    }
    tasks.push_back(std::move(task));
}

void AssemblyCaller::Engine::fetchRegion(const Interval& span, ReadList& reads) {
    const uint32_t got = fetchReference(span);
    if (got == 0) return;
    fetchReads(Interval{span.contig, span.start, span.start + got}, reads);
}

uint32_t AssemblyCaller::Engine::fetchReference(const Interval& span) {
    OLVEX_PROFILE_SCOPE("fetch_ref");
    refBases.resize(span.end - span.start);
    const int got = ctx->reference->fetch(span.contig, span.start, span.end, refBases.data());
    // A span lies inside its contig: fewer bases than asked for mean a
    // reference that cannot be read, never the contig's end.
    if (got < 0 || (got > 0 && uint32_t(got) < span.end - span.start))
        throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algo->name.c_str(),
                                              span.contig, (long long)span.start + 1, (long long)span.end));
    if (got == 0) return 0;
    refStart = int32_t(span.start);
    refEnd = int32_t(span.start + uint32_t(got));
    for (int i = 0; i < got; ++i) {
        char& b = refBases[size_t(i)];
        if (b != 'A' && b != 'C' && b != 'G' && b != 'T') b = 'N';
    }
    return uint32_t(got);
}

void AssemblyCaller::Engine::fetchReads(const Interval& span, ReadList& reads) {
    OLVEX_PROFILE_SCOPE("fetch_region");
    ReadList fetched;
    if (ctx->cache) ctx->cache->getReads(span.start, span.end, read_flag_mask, fetched);
    fetched.remove_if([this](const Read* r) { return sampleOf(*r) < 0 || r->mapq < min_map_qual; });
    reads.splice(reads.end(), fetched);
}

void AssemblyCaller::Engine::calcRegion(AssemblyTask* task) {
    if (emitMode == EMIT_GVCF && task->gap.start < task->gap.end) {
        std::vector<Interval> pieces;
        splitRegionByIntervals(shardIntervalIndex, shardItem, task->gap, uint32_t(max_region_size), pieces);
        for (const Interval& piece : pieces) calcInactive(piece.start, piece.end);
    }
    if (task->state == 0) task->run();
    if (task->state != 1) {
        printMessage("%s: assertion \"task->state == 1\" failed\n", algo->name.c_str());
        abort();
    }
    task->state = 2;
    if (task->region.start >= task->region.end) return;
    std::swap(refBases, task->refBases);
    refStart = int32_t(task->span.start);
    refEnd = int32_t(task->span.end);
    if (!task->haplotypes.empty()) {
        knownSites.clear();
        if (dbsnp) {
            OLVEX_PROFILE_SCOPE("fetch_db");
            dbsnp->advance(task->callInterval.start, task->callInterval.end);
            dbsnp->query(task->callInterval.start, task->callInterval.end, knownSites);
        }
        std::vector<const Haplotype*> haps;
        for (const auto& h : task->haplotypes) haps.push_back(h.get());
        OLVEX_PROFILE_SCOPE("calc_region");
        calcRegion(task->region, task->callInterval, task->clipInterval, haps, task->clips, task->reads,
                   task->givenAlleles);
        return;
    }
    if (emitMode != EMIT_GVCF) return;
    OLVEX_PROFILE_SCOPE("calc_inactive");
    const Interval& r = task->region;
    prepareWindow(r.end - r.start, ploidy);
    addClipEvidence(r.start, r.end, task->span.end, task->clips);
    addRefConfidence(r.start, r.end, refBases.data() + (r.start - task->span.start), depth.data(), sums(0), ploidy + 1);
}

// ---------------------------------------------------------------------------
// Reference confidence

void AssemblyCaller::Engine::calcInactive(uint32_t start, uint32_t end) {
    const Interval padded{shardItem->contig, start > kSpanPadding ? start - kSpanPadding : 0,
                          uint32_t(std::min<uint64_t>(uint64_t(end) + kSpanPadding, contigLength))};
    ReadList reads;
    fetchReads(padded, reads);
    // A read's mate that overlaps its bases right of a position changes the
    // qualities the indel test weighs there, so the mates of these reads
    // come too: each lies within the reach of a clip of its own.
    uint64_t mateReach = padded.end;
    for (const Read* r : reads) mateReach = std::max<uint64_t>(mateReach, uint64_t(r->end) + 2 * kSoftClipReach);
    mateReach = std::min<uint64_t>(mateReach, contigLength);
    if (mateReach > padded.end) {
        ReadList mates;
        fetchReads(Interval{padded.contig, padded.end, uint32_t(mateReach)}, mates);
        mates.remove_if([&](const Read* r) { return uint32_t(r->pos) < padded.end; });
        reads.splice(reads.end(), mates);
    }
    std::vector<ReadClip> clips;
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        makeWholeReadClips(reads, clips);
    }
    // The reference under every clip and as far past it as the indel test
    // shifts a read's remaining bases.
    uint64_t refTo = end;
    for (const ReadClip& c : clips)
        refTo = std::max<uint64_t>(refTo, uint64_t(c.eloc) + uint64_t(c.eoff - c.soff) + kMaxIndelShift);
    const Interval window{padded.contig, start, uint32_t(std::min<uint64_t>(refTo, contigLength))};
    if (fetchReference(window) < end - start)
        throw std::runtime_error(errorMessage("%s: Failed to fetch reference %s:%lld-%lld\n", algo->name.c_str(),
                                              window.contig, (long long)window.start + 1, (long long)window.end));
    std::unique_lock<std::mutex> debugLock;
    const DebugLocations& debug = AssemblyCaller::debugLocations(kind);
    const int level = debug.regions.empty()
                          ? 0
                          : debug.levelFor(DebugRegion{padded.contig, int(std::min<uint32_t>(padded.start, INT32_MAX)),
                                                       int(std::min<uint32_t>(padded.end, INT32_MAX))});
    if (level > 0) {
        debugLock = std::unique_lock<std::mutex>(assemblyDebugMutex(kind));
        printMessage("@%s:%u-%u ", padded.contig, start + 1, end);
        printMessage("%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (level & 2) dumpReadClips(messageFile(), clips);
    }
    OLVEX_PROFILE_SCOPE("calc_inactive");
    prepareWindow(end - start, ploidy);
    addClipEvidence(start, end, uint32_t(refEnd), clips);
    addRefConfidence(start, end, refBases.data(), depth.data(), sums(0), ploidy + 1);
}

void AssemblyCaller::Engine::makeWholeReadClips(const ReadList& reads, std::vector<ReadClip>& clips) const {
    makeReadClips(0, contigLength, uint8_t(min_base_qual), reads, clips, unsigned(trim_flags));
    bool moved = false;
    for (ReadClip& c : clips) {
        const Read& r = *c.read;
        const uint32_t from = uint32_t(std::max<int64_t>(int64_t(r.pos) - kSoftClipReach, 0));
        const uint32_t to = uint32_t(int64_t(r.end) + kSoftClipReach);
        if (c.sloc < from && from < c.eloc) {
            c.soff += int32_t(from - c.sloc);
            c.sloc = from;
            moved = true;
        }
        if (c.eloc > to && to > c.sloc) {
            c.eoff -= int32_t(c.eloc - to);
            c.eloc = to;
        }
    }
    // A clip wholly beyond the reach keeps nothing.
    clips.erase(std::remove_if(clips.begin(), clips.end(),
                               [](const ReadClip& c) {
                                   const Read& r = *c.read;
                                   return int64_t(c.eloc) <= int64_t(r.pos) - kSoftClipReach ||
                                          int64_t(c.sloc) >= int64_t(r.end) + kSoftClipReach;
                               }),
                clips.end());
    if (moved) std::sort(clips.begin(), clips.end());
    pairOverlappingClips(clips);
}

void AssemblyCaller::Engine::addClipEvidence(uint32_t from, uint32_t to, uint32_t base, uint32_t bound,
                                             const std::vector<ReadClip>& clips) {
    const int P = ploidy;
    const size_t row = size_t(P) + 1;
    const char* ref = refBases.data() + (from - uint32_t(refStart));
    const int avail = int(bound - from);
    const double* delRow = refMatchTable->row(kDeletionQual);
    std::vector<uint8_t> quals;
    std::vector<int> flags;
    struct Segment {
        uint32_t s, t;
        int k;
        bool before, after;
    };
    std::vector<Segment> segments;
    for (const ReadClip& clip : clips) {
        const Read& read = *clip.read;
        const int s = sampleOf(read);
        if (s < 0 || clip.eoff - clip.soff < kMinClipBases || read.mapq < min_map_qual ||
            (int(read.maskWord()) & genotype_read_mask) || !(clip.sloc < to && clip.eloc > from))
            continue;
        double* sum = sums(s);
        const uint8_t* readQuals = read.getQual();
        quals.assign(readQuals, readQuals + read.len);
        if (clip.mate) {
            const uint8_t* q = clip.getQuals(quals.data() + clip.soff);
            if (q != quals.data() + clip.soff) std::copy(q, q + (clip.eoff - clip.soff), quals.begin() + clip.soff);
        }
        const char* seq = read.getSeq();
        const uint32_t lo = std::max(from, clip.sloc), hi = std::min(to, clip.eloc);
        segments.clear();
        if (hi < uint32_t(read.pos)) {
            segments.push_back(Segment{lo, hi, clip.soff + int(lo - clip.sloc), false, false});
        } else if (lo > uint32_t(read.end)) {
            segments.push_back(Segment{lo, hi, clip.eoff + int(lo) - int(clip.eloc), false, false});
        } else {
            CigarCursor c;
            CigarCursor::init(read, c, lo, hi, CIGAR_KIND_MATCH | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP);
            while (CigarCursor::next(read, c)) {
                const bool before = kindIsIndel(c.prevKind), after = kindIsIndel(c.nextKind);
                if (c.kind == CIGAR_KIND_DEL) {
                    for (uint32_t p = c.sloc; p < c.eloc; ++p) {
                        double* at = sum + (p - base) * row;
                        for (int j = 0; j <= P; ++j) at[j] += delRow[P - j];
                        ++depth[p - base];
                    }
                } else if (c.kind == CIGAR_KIND_SOFT_CLIP) {
                    if (c.sloc == uint32_t(read.pos) && c.soff == 0 && lo < uint32_t(read.pos)) {
                        segments.push_back(
                            Segment{lo, uint32_t(read.pos), clip.soff + int(lo - clip.sloc), before, after});
                    } else if (c.sloc == uint32_t(read.end) && c.soff > 0 && uint32_t(read.end) < hi) {
                        segments.push_back(
                            Segment{uint32_t(read.end), hi, read.end + clip.eoff - int(clip.eloc), before, after});
                    }
                } else {
                    segments.push_back(Segment{c.sloc, c.eloc, c.soff,
                                               before && !(c.sloc == clip.sloc && c.soff == clip.soff),
                                               after && !(c.eloc == clip.eloc && c.eoff == clip.eoff)});
                }
            }
        }
        for (const Segment& g : segments) {
            if (g.t <= g.s) continue;
            const int n = int(g.t - g.s);
            flags.resize(size_t(n));
            markIndelInformative(seq, quals.data(), g.k, clip.eoff, ref, int(g.s - from), avail, n, flags);
            for (uint32_t p = g.s; p < g.t; ++p) {
                const size_t i = p - base;
                const int k = g.k + int(p - g.s);
                const bool last = p + 1 == g.t && g.after;
                if (!last && flags[p - g.s] >= 0) ++clipCount[i];
                const int q = quals[size_t(k)];
                if (q <= kMinRefConfQual) continue;
                const double* r = refMatchTable->row(q);
                double* at = sum + i * row;
                if (seq[k] == ref[p - from] && !(p == g.s && g.before) && !last) {
                    for (int j = 0; j <= P; ++j) at[j] += r[j];
                } else {
                    for (int j = 0; j <= P; ++j) at[j] += r[P - j];
                }
                ++depth[i];
            }
        }
    }
    // Few reads able to reveal an indel cap how sure a position can be.
    const double* capRow = refMatchTable->row(RefMatchTable::kFixedErrorRow);
    double* first = sums(0);
    for (uint32_t i = from - base; i < to - base; ++i) {
        double* g = first + i * row;
        if (g[0] == 0) continue;
        double w = INFINITY;
        for (int j = 1; j <= P; ++j) {
            g[j] = std::min(g[j], g[0]);
            w = std::min(w, g[0] - g[j]);
        }
        const int n = std::min(clipCount[i], kMaxInformative);
        if ((capRow[0] - capRow[1]) * n < w)
            for (int j = 0; j <= P; ++j) g[j] = capRow[j] * n;
    }
}

void markIndelInformative(const char* bases, const uint8_t* quals, int a, int b, const char* ref, int r, int e, int n,
                          std::vector<int>& flags) {
    const int L = std::min(b - a, e - r);
    if (L <= kMaxIndelShift) {
        std::fill(flags.begin(), flags.begin() + n, -1);
        return;
    }
    const int m = std::min(n, L - kMaxIndelShift);
    std::fill(flags.begin() + m, flags.begin() + n, -1);
    if (m <= 0) return;
    sumMismatchQuals(bases, quals, a, b, ref, r, e, m, flags.data());
    // Each shifted comparison is summed from its end towards the segment's
    // start. Its sums only grow on the way, and the unshifted sums never
    // exceed their total at position 0, so a shift whose sum passes that
    // total can mark no position before it and is left there. Mismatch sums
    // are never negative, so a position already marked stays marked.
    const int total = flags[0];
    int* out = flags.data();
    for (int d = 1; d <= kMaxIndelShift; ++d) {
        for (int pass = 0; pass < 2; ++pass) {
            // pass 0 shifts the read by d bases, pass 1 the reference.
            const char* x = bases + a + (pass == 0 ? d : 0);
            const uint8_t* q = quals + a + (pass == 0 ? d : 0);
            const char* y = ref + r + (pass == 0 ? 0 : d);
            const int len = pass == 0 ? std::min(b - a - d, e - r) : std::min(b - a, e - r - d);
            int sum = 0;
            int j = len - 1;
            for (; j >= m; --j) {
                if (x[j] != y[j]) sum += q[j];
                if (sum > total) break;
            }
            if (sum > total) continue;
            for (; j >= 0; --j) {
                if (x[j] != y[j]) sum += q[j];
                if (sum > total) break;
                if (sum <= out[j]) out[j] = -1;
            }
        }
    }
}
