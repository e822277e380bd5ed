// Active regions of the local-assembly callers, after the task queue has
// prepared them: the assembly of a task's candidate haplotypes (on a pool
// thread or the engine's) and, on the engine's thread, the first stage of
// region genotyping: every read clip scored against every haplotype with the
// pair-HMM in chunks on the pool, every usable read realigned to its best
// haplotype, the realigned-read BAM, the metrics and the debug dumps; then
// the candidate sites of the haplotypes' events, their per-read allele
// likelihoods and genotypes, the records, their phasing and, in gvcf mode,
// the reference confidence of the region's positions no record covers.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "algo/annotator/Phaser.h"
#include "algo/assembler/ActiveRegionTrimmer.h"
#include "algo/assembler/AlleleHaplotype.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/CigarOps.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HapRead.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadClipDownsample.h"
#include "algo/assembler/SmithWaterman.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcall/Assemcall.h"
#include "base/Log10Math.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Padding of a region's span around the region, as the task queue cuts it.
constexpr int kAssemblyPadding = 100;
// Bases kept in the realigned-read BAM's heap behind a new region's start.
constexpr uint32_t kHapBamLag = 100;

// The metrics of one caller class are updated by one thread at a time.
std::mutex& metricsMutex(AssemblyCallerKind kind) {
    // Function-local statics are initialised thread-safely on first use, so pool threads may call
    // this concurrently. The two caller classes have separate mutexes and never wait for each
    // other here.
    static std::mutex assemcall, germscan;
    return kind == AssemblyCallerKind::Germscan ? germscan : assemcall;
}

Logger& callerLog(AssemblyCallerKind kind) {
    return kind == AssemblyCallerKind::Germscan ? Germscan::log : Assemcall::log;
}

// The level is a set of bits, tested singly below: 2 dumps the read clips, 4 traces the assembly,
// 8 reports the likelihood chunks, 16 checks the realigned cigars and prints the likelihood
// matrix. An empty debug list returns 0 at once, and the positions are clamped because DebugRegion
// takes signed values.
int debugLevelOf(AssemblyCallerKind kind, const Interval& iv) {
    const DebugLocations& debug = AssemblyCaller::debugLocations(kind);
    if (debug.regions.empty()) return 0;
    auto clamp = [](uint32_t v) { return int(std::min<uint32_t>(v, INT32_MAX)); };
    return debug.levelFor(DebugRegion{iv.contig, clamp(iv.start), clamp(iv.end)});
}

// Unlike assert, this check does not disappear when NDEBUG is defined, so the rules it guards are
// enforced in release builds too.
[[noreturn]] void invariantFailed(const char* expr) {
    printMessage("assertion \"%s\" failed\n", expr);
    abort();
}

// Both kinds of region work go to the pool the same way: the waiting thread
// runs queued tasks while it waits, and the first failure in submission
// order is rethrown once every task of the batch has ended.
void waitBatch(thread_coop& pool, std::vector<std::future<void>>& futures) {
    if (!futures.empty()) pool.wait_all(futures.data(), futures.data() + futures.size());
}

}  // namespace

// ---------------------------------------------------------------------------
// Haplotype order and the choice of assemblers

void makeGivenHaplotypes(const VarMap& given, const Haplotype& ref, std::vector<char>& buffer,
                         std::vector<std::unique_ptr<Haplotype>>& haps, std::vector<Event>& events) {
    // Two passes over the given alleles: the first sums the bytes needed, the second builds one
    // haplotype per allele that has alternative bases. Both must accept the same entries, or the
    // running offset would leave the buffer. With a span of 400 bases, an allele that replaces 1
    // base by 3 takes 400 - 1 + 3 + 1 = 403 bytes.
    const uint32_t s = uint32_t(ref.genomeLoc.start), e = uint32_t(ref.genomeLoc.stop);
    // An allele whose reference bases run past the end of the span is skipped. The sum is made in
    // 64 bits so that it cannot wrap near the top of the 32-bit range.
    auto usable = [e](uint32_t p, const VarEntry& v) { return uint64_t(p) + uint64_t(v.refLen) <= e; };
    // One buffer for all of them, sized first: the haplotypes point into it.
    size_t total = 0;
    for (const auto& [p, entries] : given)
        for (const VarEntry& v : entries)
            if (usable(p, v) && v.altLen > 0) total += size_t(e - s) - size_t(v.refLen) + size_t(v.altLen) + 1;
    buffer.assign(total, '\0');
    size_t at = 0;
    for (const auto& [p, entries] : given) {
        for (const VarEntry& v : entries) {
            if (!usable(p, v)) continue;
            const uint32_t r = uint32_t(v.refLen), a = uint32_t(v.altLen);
            // An allele without alternative bases gets no haplotype of its own. It is recorded as
            // a deletion event on the reference haplotype, so the trimmer still learns of its
            // position.
            if (a == 0) {
                Event ev;
                ev.type = DELETION;
                ev.loc = GenomeLoc{int32_t(p), int32_t(p + r), ref.genomeLoc.contig};
                ev.haplotype = &ref;
                events.push_back(ev);
                continue;
            }
            char* bases = buffer.data() + at;
            at += size_t(e - s) - r + a + 1;
            EventType type = SNP;
            std::unique_ptr<Haplotype> hap = makeAlleleHaplotype(ref, uint32_t(p), r, v.alt, a, bases, type);
            Event ev;
            ev.type = type;
            ev.loc = GenomeLoc{int32_t(p), int32_t(p + r), ref.genomeLoc.contig};
            // The event keeps the raw address of the haplotype. Moving the unique_ptr into the
            // list below, or growing the list later, leaves that address unchanged.
            ev.haplotype = hap.get();
            ev.length = int32_t(a);
            events.push_back(ev);
            haps.push_back(std::move(hap));
        }
    }
}

// ---------------------------------------------------------------------------
// Assembly

void AssemblyTask::run() {
    // The state is set before the early return, so a task with an empty region carries it as well.
    state = 1;
    if (region.start >= region.end) return;
    const AssemblyCallerParam& P = *param;
    // The lock is declared out here so that a debug region holds the mutex until the method
    // returns, which keeps its output from mixing with that of another debug region. Regions
    // without debugging never take it.
    std::unique_lock<std::mutex> debugLock;
    const int L = debugLevelOf(kind, span);
    if (L > 0) {
        debugLock = std::unique_lock<std::mutex>(assemblyDebugMutex(kind));
        printMessage("@%s:%u-%u ", region.contig, region.start + 1, region.end);
        printMessage("%s:%u-%u\n", span.contig, span.start + 1, span.end);
        if (L & 2) dumpReadClips(messageFile(), clips);
    }
    Logger& log = callerLog(kind);

    // Intervals are zero-based and half-open, while the messages print one-based inclusive
    // positions: start 99 and end 200 appear as 100-200.
    const GenomeLoc spanLoc{int32_t(span.start), int32_t(span.end), span.contig};
    const Haplotype ref = Haplotype::reference(refBases.data(), refBases.size(), spanLoc);
    FILE* debugFile = (L & 4) ? messageFile() : nullptr;
    if (debugFile) {
        fprintf(debugFile, "extened active region %s:%u-%u\n", span.contig, span.start + 1, span.end);
        fprintf(debugFile, "refHaplotype : ");
        Haplotype::printEvents(debugFile, ref, ref, false);
        fprintf(debugFile, "\n");
    }

    // The choice depends on the mode, the region's depth against the resampling depth, and whether
    // alleles were given. The k-mer assembler, if chosen, runs first; the feature graph then works
    // on the same result, either by choice or as a fallback that needs the haplotype count of the
    // first step.
    const AssemblerChoice choice =
        chooseAssemblers(P.assemble_mode, regionDepth, P.resample_depth, !givenAlleles.empty());
    if (L & 4)
        log.print(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", span.contig, int(span.start),
                  int(span.end), (unsigned long)clips.size(), choice.featureGraph ? 't' : 'f', choice.kmer ? 't' : 'f');

    AssemblyResultSet result;
    // These live outside the k-mer block because the trimmer further down still reads the given
    // events, and those point at the given haplotypes, whose bases lie in this buffer.
    std::vector<char> givenBuffer;
    std::vector<std::unique_ptr<Haplotype>> givenHaps;
    std::vector<Event> givenEvents;
    if (choice.kmer) {
        makeGivenHaplotypes(givenAlleles, ref, givenBuffer, givenHaps, givenEvents);
        std::vector<const Haplotype*> given;
        for (const auto& h : givenHaps) given.push_back(h.get());
        // The list of k-mer sizes must not be empty, since the iterator is dereferenced unchecked.
        // The multi-k-mer assembler works with this smallest size alone, as both its minimum and
        // maximum; the other one also gets the whole list.
        const int k = *std::min_element(P.kmer_sizes.begin(), P.kmer_sizes.end());
        OLVEX_PROFILE_SCOPE("assemble_region");
        std::unique_ptr<AssemblerBase> assembler;
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        if (choice.multiKmer) {
            auto mk = std::make_unique<MultiKmerAssembler>();
            mk->minKmerSize = mk->maxKmerSize = k;
            mk->maskInactiveMismatches = P.clean_nocall_base;
            mk->activityThreshold = P.clean_nocall_base ? 90.0 : 0.0;
            // Bit 8 is the same bit that collectHaplotypeEvents requires for soft-clip events of
            // the Germscan caller, so this trimming follows the request for breakends.
            mk->trimDanglingClips = (varTypes & 8) != 0;
            mk->coalignHaplotypes = P.coalign_hap;
            // The depth passed on is capped at the depth the clips are sampled to just below. With
            // an expected depth of 100, a region of depth 500 is announced as 100 and one of depth
            // 30 as 30.
            mk->setParam(P.multiKmerParam, std::min(P.expect_dcov_MK, regionDepth));
            mk->minBaseQuality = P.min_base_qual_asm;
            std::vector<ReadClip> sampled;
            downsampleReadClips(clips, sampled, int32_t(span.end - span.start), P.expect_dcov_MK);
            list = mk->addReads(sampled, &ref, given, debugFile, k, activity);
            assembler = std::move(mk);
        } else {
            auto hc = std::make_unique<HCLocalAssembler>();
            hc->kmerSizes = &P.kmer_sizes;
            hc->minBaseQuality = P.min_base_qual_asm;
            list = hc->addReads(clips, &ref, given, debugFile, k);
            assembler = std::move(hc);
        }
        assembler->pruneFactor = P.prune_factor;
        assembler->debugFlags = L;
        assembler->runLocalAssembly(*list, &ref, result);
        keepGivenHaplotypes(result, given);

        // A diagnostic for Germscan debug regions: it takes the longest insertion or deletion in
        // the cigars of the assembled haplotypes and warns above 100 bases. It does not change the
        // result.
        if (kind == AssemblyCallerKind::Germscan && L != 0 && result.getHaplotypeCount() > 0) {
            uint32_t longest = 0;
            for (const auto& h : result.haplotypeList)
                for (uint32_t el : h->cigar)
                    if (Cigar::op(el) == kCigarIns || Cigar::op(el) == kCigarDel)
                        longest = std::max(longest, Cigar::length(el));
            if (longest > 100) {
                char where[1024];
                if (span.contig && *span.contig)
                    snprintf(where, sizeof where, "%s:%d-%d", span.contig, int(span.start), int(span.end));
                else
                    snprintf(where, sizeof where, "unmapped");
                printMessage("WARN : detect long indel len = %d at %s\n", int(longest), where);
            }
        }

        // A read sequence counts as contained if it occurs letter for letter in a haplotype. The
        // first haplotype in list order wins, and either output pointer may be null. An empty
        // sequence is found at offset 0 of the first haplotype.
        auto contained = [&result](const GRAPH::ReadSequence& r, int* hapIndex, size_t* offset) {
            const std::string_view seq(reinterpret_cast<const char*>(r.bases) + r.start, size_t(r.stop - r.start));
            for (size_t h = 0; h < result.haplotypeList.size(); ++h) {
                const Haplotype& hap = *result.haplotypeList[h];
                const size_t at = std::string_view(hap.bases, hap.len).find(seq);
                if (at == std::string_view::npos) continue;
                if (hapIndex) *hapIndex = int(h);
                if (offset) *offset = at;
                return true;
            }
            return false;
        };
        if (P.output_assemble_metric) {
            // The substring searches run before the lock is taken, so other pool threads wait only
            // for the two counter updates.
            int64_t unmatched = 0;
            for (const GRAPH::ReadSequence& r : list->sequences)
                if (!contained(r, nullptr, nullptr)) ++unmatched;
            // The total is also the divisor of the percentage, so a region without read sequences
            // adds nothing to that histogram. The division truncates: 3 unmatched sequences of 40
            // go to bin 7. Haplotype counts above 128 share the last bin of the other histogram.
            const int64_t total = int64_t(list->sequences.size());
            std::lock_guard<std::mutex> lock(metricsMutex(kind));
            ++metrics->hist_org_hcnt[size_t(std::min(result.getHaplotypeCount(), 128))];
            if (total > 0) ++metrics->hist_unmatched_read_ratio[size_t(unmatched * 100 / total)];
        }
        if (L & 4) {
            log.print(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d", result.getHaplotypeCount(),
                      span.contig, int(span.start), int(span.end));
            AssemblerBase::printHaplotypeSupport(messageFile(), *list, result, ref);
        }
    }

    // The fallback runs when the earlier step left fewer than two haplotypes, because a single
    // haplotype offers no alternative to compare the reads with. When the k-mer step was not
    // chosen the count is that of the still untouched result.
    if (choice.featureGraph || (choice.featureGraphWhenFew && result.getHaplotypeCount() < 2)) {
        OLVEX_PROFILE_SCOPE("fg_assemble");
        FeatureGraphAssembler fg(&P.featureGraphParam, uint32_t(L));
        fg.assemble(&ref, clips, result);
        if (L & 4)
            log.print(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d", result.getHaplotypeCount(),
                      span.contig, int(span.start), int(span.end));
    }

    std::vector<const Haplotype*> assembled;
    for (const auto& h : result.haplotypeList) assembled.push_back(h.get());
    if (L & 4) {
        printMessage("haplotype after assembleReads:%lu\n", (unsigned long)assembled.size());
        // Sorting works on a copy, so turning on debugging does not change the order in which the
        // trimmer receives the haplotypes.
        std::vector<const Haplotype*> sorted = assembled;
        std::stable_sort(sorted.begin(), sorted.end(), haplotypeLess);
        for (size_t i = 0; i < sorted.size(); ++i) {
            printMessage("%d : ", int(i));
            Haplotype::printEvents(messageFile(), *sorted[i], ref, false);
            printMessage("\n");
        }
    }

    // No assembler ran (an unknown mode): the region has no haplotype.
    if (result.refHaplotype) {
        OLVEX_PROFILE_SCOPE("trim_region");
        ActiveRegionTrimmer trimmer;
        // Given alleles get 300 bases of span padding instead of the usual 25.
        trimmer.maxSpanPadding = givenAlleles.empty() ? 25 : 300;
        trimmer.protectIndelEdges = (P.assemble_mode & 8) != 0;
        // Germscan cuts its haplotypes wider by the longest deletion one of
        // them carries, so that a haplotype with a deletion still reaches the
        // padded region's ends.
        trimmer.widenByDeletions = kind == AssemblyCallerKind::Germscan;
        GenomeLoc active, padded;
        trimmer.trimActiveRegion(GenomeLoc{int32_t(region.start), int32_t(region.end), region.contig}, kAssemblyPadding,
                                 result.refHaplotype, assembled, givenEvents, active, padded, haplotypes, gvcf != 0,
                                 debugFile);
        // The two intervals are set only if the trimmer left haplotypes. Otherwise they keep their
        // previous values, so code that uses them has to look at the haplotype list first.
        if (!haplotypes.empty()) {
            callInterval = Interval{region.contig, uint32_t(active.start), uint32_t(active.stop)};
            clipInterval = Interval{region.contig, uint32_t(padded.start), uint32_t(padded.stop)};
        }
    }
    if (L > 0 && !haplotypes.empty())
        printMessage("#%s:%u-%u R%d H%d\n", callInterval.contig, callInterval.start + 1, callInterval.end,
                     int(clips.size()), int(haplotypes.size()));
}

// ---------------------------------------------------------------------------
// Read likelihoods and realignment

size_t markExcludedClips(const std::vector<ReadClip>& clips, size_t haplotypes, int minMapQual, int readMask,
                         std::vector<double>& matrix) {
    // The matrix has one row per clip and one column per haplotype. An excluded clip is marked in
    // the first cell of its row alone, and later steps judge the whole row by that cell: with 4
    // haplotypes, excluding clip 2 marks cell 8. The returned count lets calcRegion stop before
    // any scoring when no clip is left.
    matrix.assign(clips.size() * haplotypes, 0.0);
    size_t usable = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read& read = *c.read;
        // A clip is left out if too few bases remain between its offsets, if its read maps too
        // poorly, or if the read has any of the masked bits set.
        if (c.eoff - c.soff < kMinScoredClipBases || read.mapq < minMapQual || (int(read.maskWord()) & readMask) != 0) {
            if (haplotypes > 0) matrix[i * haplotypes] = excludedMark();
            continue;
        }
        ++usable;
    }
    return usable;
}

// Each read goes through three steps: choose its best haplotype, align it to that haplotype, and
// translate the alignment to the reference, left-aligning its gaps. A chunk stores results only in
// the slots from first to last - 1, so chunks can run side by side without a lock, provided the
// result vector already has its full size.
void realignReadChunk(const std::vector<const Haplotype*>& haps, const std::vector<double>& matrix,
                      const Haplotype& refHap, std::vector<ReadClip>& clips, unsigned first, unsigned last, int debug,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned) {
    OLVEX_PROFILE_SCOPE("realign");
    const size_t H = haps.size();
    // Every chunk has its own aligner, so no alignment state is shared between threads.
    SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
    for (unsigned i = first; i < last; ++i) {
        const double* row = matrix.data() + size_t(i) * H;
        if (H == 0 || std::isnan(row[0])) continue;
        // The strict comparison gives a tie to the earlier haplotype: a row of -3.1, -2.0, -2.0
        // picks index 1. If every value is minus infinity nothing is picked and the read keeps an
        // empty slot, as it does for a NaN row or a negative alignment offset.
        int best = -1;
        double top = -INFINITY;
        for (size_t h = 0; h < H; ++h)
            if (row[h] > top) {
                top = row[h];
                best = int(h);
            }
        if (best < 0) continue;
        ReadClip& clip = clips[i];
        const Haplotype& hap = *haps[size_t(best)];
        const int len = clip.eoff - clip.soff;
        const char* bases = clip.read->getSeq() + clip.soff;
        Cigar swCigar, cigar1, cigar2;
        SMITHWATERMAN::AlignResult result;
        result.cigar = &swCigar;
        aligner.align(&result, hap.bases, int32_t(hap.len), bases, len, &SMITHWATERMAN::DEFAULT_ALIGN_SCORES, nullptr,
                      0);
        if (result.offset < 0) continue;
        // The alignment is relative to the haplotype, so it is projected through the haplotype's
        // own cigar and then shifted by the haplotype's genome start. Left-aligning needs an index
        // into the reference haplotype's bases instead. With a haplotype starting at 1000, a
        // projected offset of 42 gives position 1042, and a reference haplotype starting at 900
        // gives index 142.
        const int32_t position = projectReadCigarToRef(swCigar, hap.cigar, cigar1, result.offset) + hap.genomeLoc.start;
        leftAlignCigarSequentially(cigar1, refHap.bases, int32_t(refHap.len), bases, len,
                                   position - refHap.genomeLoc.start, 0, cigar2, false);
        // Each of the three cigars must account for exactly the clip's bases. Testing them
        // separately shows which step gained or lost bases.
        if (debug & 16) {
            if (swCigar.getReadLength() != len) invariantFailed("swCigar.getReadLength() == len");
            if (cigar1.getReadLength() != len) invariantFailed("cigar1.getReadLength() == len");
            if (cigar2.getReadLength() != len) invariantFailed("cigar2.getReadLength() == len");
        }
        realigned[i] = std::make_unique<RealignedRead>(clip, position, cigar2, best, true);
    }
}

size_t realignReads(const std::vector<const Haplotype*>& haps, const std::vector<double>& matrix,
                    const Haplotype& refHap, std::vector<ReadClip>& clips, thread_coop* pool, int debug,
                    std::vector<std::unique_ptr<RealignedRead>>& realigned) {
    const size_t n = clips.size();
    // The slots must exist before a chunk starts. Growing the vector while threads write to it
    // would move the slots under them.
    realigned.resize(n);
    if (n > kRealignChunkReads && pool) {
        // The division rounds up, so one read more than two full chunks makes a third chunk
        // holding that single read. A batch of exactly one chunk, or a call without a pool, runs
        // on the calling thread and returns 0.
        const size_t chunks = (n + kRealignChunkReads - 1) / kRealignChunkReads;
        std::vector<std::future<void>> futures =
            pool->submit_all(chunks, [&haps, &matrix, &refHap, &clips, n, debug, &realigned](size_t c) {
                const size_t off = c * kRealignChunkReads;
                realignReadChunk(haps, matrix, refHap, clips, unsigned(off),
                                 unsigned(std::min(off + kRealignChunkReads, n)), debug, realigned);
            });
        // The tasks hold references to the arguments of this call, so it must not return before
        // all of them have ended.
        waitBatch(*pool, futures);
        return futures.size();
    }
    realignReadChunk(haps, matrix, refHap, clips, 0, unsigned(n), debug, realigned);
    return 0;
}

// Walks the first cell of each row. Marked rows are tested first and left out of the total; of the
// rest, a NaN counts as a poor read. With 40 counted reads and 3 poor ones, bin 7 is raised. Zero
// haplotypes must return early because the loop would never advance. No lock is taken here:
// calcRegion holds the metrics mutex around the call.
void addGenotypingMetrics(AssemblyMetrics& metrics, const std::vector<double>& matrix, size_t haplotypes) {
    if (haplotypes == 0) return;
    int64_t counted = 0, poor = 0;
    for (size_t at = 0; at < matrix.size(); at += haplotypes) {
        const double v = matrix[at];
        if (isExcludedMark(v)) continue;
        ++counted;
        if (std::isnan(v)) ++poor;
    }
    if (counted > 0) ++metrics.hist_poor_read_ratio[size_t(100 * poor / counted)];
    ++metrics.hist_hcnt[std::min<size_t>(haplotypes, 128)];
}

// ---------------------------------------------------------------------------
// Clipping at homopolymer errors

void clipStrErrors(std::vector<ReadClip>& clips, int minErrors, int minQual, std::vector<unsigned char> ref,
                   Locus windowStart, const VarMap* sites) {
    // For each clip this takes the homopolymer run it overlaps most and counts confident
    // mismatches on the side sequenced after the run. With at least minErrors of them, the clip is
    // cut at the mismatch nearest the run, unless a candidate site lies in the part that would go.
    // The reference window is indexed from windowStart.
    struct Run {
        int64_t start, end;
    };
    std::vector<Run> runs;
    // Runs of ten or more equal bases are kept as half-open genome intervals: ten equal bases from
    // index 20 in a window starting at 5000 become 5020 to 5030. After a shorter run the scan
    // moves on by one base, which cannot produce a false hit because the remainder is shorter
    // still.
    for (size_t i = 0; i < ref.size();) {
        size_t j = i + 1;
        while (j < ref.size() && ref[j] == ref[i]) ++j;
        if (j - i >= 10) {
            runs.push_back(Run{int64_t(windowStart) + int64_t(i), int64_t(windowStart) + int64_t(j)});
            i = j;
        } else {
            ++i;
        }
    }
    if (runs.empty() || clips.empty()) return;
    const int64_t refFrom = int64_t(windowStart), refTo = refFrom + int64_t(ref.size());
    bool moved = false;
    for (ReadClip& c : clips) {
        const Read& read = *c.read;
        const bool reverse = (read.flag & 0x10) != 0;
        int64_t os = 0, oe = 0, best = 0;
        for (const Run& r : runs) {
            const int64_t s = std::max<int64_t>(r.start, c.sloc), e = std::min<int64_t>(r.end, c.eloc);
            if (e <= s) continue;
            // The longest overlap wins. On a tie a forward read takes the later run and a reverse
            // read keeps the earlier one, which in both cases is the run sequenced last.
            if (e - s > best || (e - s == best && !reverse)) {
                best = e - s;
                os = s;
                oe = e;
            }
        }
        if (best == 0) continue;
        // The stretch walked: after the run for a forward read, before it
        // for a reverse one.
        const int64_t from = reverse ? int64_t(c.sloc) : oe, to = reverse ? os : int64_t(c.eloc);
        int count = 0;
        int64_t hitPos = -1;
        int hitOff = -1;
        const char* seq = read.getSeq();
        const uint8_t* quals = read.getQual();
        // Takes a reference position and the read offset aligned to it. Positions outside the
        // walked stretch or the window, and offsets outside the read, are ignored before any array
        // is touched. Calls come in ascending position, so keeping the first hit of a forward read
        // and the last hit of a reverse one both give the mismatch nearest the run.
        auto visit = [&](int64_t p, int k) {
            if (p < from || p >= to || p < refFrom || p >= refTo || k < 0 || k >= read.len) return;
            if (static_cast<unsigned char>(seq[k]) == ref[size_t(p - refFrom)] || int(quals[k]) <= minQual) return;
            ++count;
            if (reverse || hitPos < 0) {
                hitPos = p;
                hitOff = k;
            }
        };
        int64_t pos = read.pos;
        int q = 0;
        bool aligned = false;
        for (int32_t e = 0; e < read.nCigar; ++e) {
            // Cigar elements are packed as in BAM, with the operation in the low four bits and the
            // length above them: the value 100 is 6 times 16 plus 4, a soft clip of 6 bases.
            const uint32_t op = read.cigar[e] & 0xf, len = read.cigar[e] >> 4;
            switch (op) {
                case 0:  // M
                case 7:  // =
                case 8:  // X
                    for (uint32_t i = 0; i < len; ++i) visit(pos + i, q + int(i));
                    pos += len;
                    q += int(len);
                    aligned = true;
                    break;
                // Clipped bases are compared as if the alignment simply continued. A leading clip
                // of 6 bases on a read at position 1000 is laid on 994 to 999, and a trailing one
                // starts right after the last aligned position. The reference position itself does
                // not move.
                case 4:  // S: beside the alignment
                    if (!aligned)
                        for (uint32_t i = 0; i < len; ++i) visit(pos - len + i, q + int(i));
                    else
                        for (uint32_t i = 0; i < len; ++i) visit(pos + i, q + int(i));
                    q += int(len);
                    break;
                case 1:  // I
                    q += int(len);
                    break;
                case 2:  // D
                case 3:  // N
                    pos += len;
                    break;
                default:
                    break;
            }
        }
        if (count < minErrors || hitPos < 0) continue;
        // A cut that would remove the reads' view of a candidate site is given up. One extra
        // position next to the cut stretch is included in the test, and the comparison is made in
        // signed 64-bit values to avoid unsigned wrap-around.
        if (sites) {
            bool keep = false;
            for (const auto& [s, entries] : *sites) {
                const int64_t site = s;
                if (reverse ? (int64_t(c.sloc) <= site + 1 && site < hitPos + 1)
                            : (hitPos <= site + 1 && site < int64_t(c.eloc) + 1)) {
                    keep = true;
                    break;
                }
            }
            if (keep) continue;
        }
        if (reverse) {
            c.sloc = Locus(hitPos);
            c.soff = hitOff;
            moved = true;
        } else {
            c.eloc = Locus(hitPos);
            c.eoff = hitOff;
        }
        if (!(c.sloc <= c.eloc && c.soff <= c.eoff)) invariantFailed("c.sloc <= c.eloc && c.soff <= c.eoff");
    }
    // Cutting an end leaves the start positions as they were, so the clips are sorted again only
    // if some start moved. Sorting moves the entries, so no pointer into the vector may be held
    // across this call.
    if (moved) std::sort(clips.begin(), clips.end());
}

// ---------------------------------------------------------------------------
// Candidate sites and allele likelihoods

namespace {

// Lower-case letters and N are refused. A length of zero passes, which lets events with an empty
// allele through.
bool isAcgt(const char* s, int n) {
    for (int i = 0; i < n; ++i)
        if (s[i] != 'A' && s[i] != 'C' && s[i] != 'G' && s[i] != 'T') return false;
    return true;
}

constexpr uint64_t kSiteNanBits = 0x7ff8000000000000ull;

// Copying the bits yields this exact NaN pattern and avoids a forbidden pointer cast. Since NaN
// never compares equal to itself, readers have to test for it with isnan.
double siteNan() {
    double v;
    memcpy(&v, &kSiteNanBits, sizeof v);
    return v;
}

// The clip's reference span widened by its clipped bases.
int64_t extendedStart(const ReadClip& c) { return int64_t(c.sloc) - c.soff; }
// The bases outside the clip's offsets are counted as if aligned without gaps. A clip from 1000 to
// 1100 with offsets 6 to 106 in a read of 110 bases extends from 994 to 1104.
int64_t extendedEnd(const ReadClip& c) { return int64_t(c.eloc) + c.read->len - c.eoff; }

// Values for the flags of a VarEntry, written by collectHaplotypeEvents and read by
// buildSiteAlleles. Zero stands for a SNP with both callers. The Assemcall value has just the top
// bit set and is negative as an int, so it has to be tested against zero and not for being
// positive.
constexpr int kGermscanIndel = 1;
constexpr int kGermscanBreakendStart = 2;
constexpr int kGermscanBreakendEnd = 3;
constexpr int kAssemcallNonSnp = int(0x80000000u);

}  // namespace

// A symbolic allele carries its code in its first byte. The cast matters where char is signed, as
// a code above 127 would otherwise compare as negative.
bool isNonRefAllele(const Allele& a) {
    return isSymbolicCode(a) && static_cast<unsigned char>(a.bases[0]) == SYMBOLIC_NON_REF;
}

// The dot that buildSiteAlleles puts into a breakend's text tells the side: a text such as GAC.
// gives L and .TTG gives R, anything else 0. The length is tested first because the last character
// is read.
char breakendSide(const Allele& a) {
    if (a.length <= 0 || isSymbolicCode(a)) return 0;
    if (a.bases[a.length - 1] == '.') return 'L';
    if (a.bases[0] == '.') return 'R';
    return 0;
}

// At a site with a breakend, a haplotype that is soft-clipped before it reaches the site says
// nothing about the reference there. Such haplotypes move from the reference's list to a separate
// one, and siteReadLikelihoods then drops the reads that fit them best. It must therefore run
// between buildSiteAlleles and siteReadLikelihoods.
void setAsideClippedHaplotypes(SiteAlleles& site, const std::vector<const Haplotype*>& haps, uint32_t pos) {
    bool breakend = false;
    for (const Allele& a : site.alts) breakend = breakend || breakendSide(a) != 0;
    if (!breakend || site.alleleHaps.empty()) return;
    std::vector<int>& refHaps = site.alleleHaps[0];
    const int64_t from = pos, to = int64_t(pos) + std::max(site.maxRefLen, 1);
    // The haplotype's end is found by adding up the cigar lengths that consume reference. A
    // haplotype starting at 1000 with cigar 80M20S ends at 1080, so it is set aside for a site at
    // 1090; the same end without a trailing clip would keep it. The reference, and a haplotype
    // without a cigar, always count as covering.
    auto covers = [from, to](const Haplotype& h) {
        const int n = h.cigar.numCigarElements();
        if (h.isRef || n == 0) return true;
        const int64_t start = h.genomeLoc.start;
        int64_t end = start;
        for (int i = 0; i < n; ++i)
            if (cigarConsumesReference(Cigar::op(h.cigar[size_t(i)]))) end += Cigar::length(h.cigar[size_t(i)]);
        const bool clippedBefore = Cigar::op(h.cigar[0]) == 4, clippedAfter = Cigar::op(h.cigar[size_t(n - 1)]) == 4;
        return !(clippedBefore && from < start) && !(clippedAfter && to > end);
    };
    // The list is compacted in place: the write index never passes the read position, and the
    // haplotypes that stay keep their order.
    size_t w = 0;
    for (int h : refHaps) {
        if (size_t(h) < haps.size() && !covers(*haps[size_t(h)]))
            site.asideHaps.push_back(h);
        else
            refHaps[w++] = h;
    }
    refHaps.resize(w);
}

// Files a haplotype's differences from the reference under their start position. The entries hold
// pointers into the bases of both haplotypes rather than copies, so the haplotypes must outlive
// the map. The reference haplotype adds nothing, and events with bases other than A, C, G and T or
// outside the reference haplotype are skipped.
void collectHaplotypeEvents(const Haplotype& hap, int hapIndex, const Haplotype& refHap, AssemblyCallerKind kind,
                            int varTypes, bool givenMode, VarMap& varMap) {
    if (hap.isRef) return;
    std::vector<Event> events;
    hap.getEvents(refHap, events);
    const bool germscan = kind == AssemblyCallerKind::Germscan;
    int64_t prevStart = -1;
    for (const Event& ev : events) {
        // Germscan filters by requested type: bit 1 for SNPs, 8 for soft clips, 2 for everything
        // else. Assemcall ignores varTypes here and drops just the soft clips.
        if (germscan) {
            const int need = ev.type == SNP ? 1 : ev.type == SOFTCLIP ? 8 : 2;
            if (!(varTypes & need)) continue;
        } else if (ev.type == SOFTCLIP) {
            continue;
        }
        const uint32_t start = uint32_t(ev.loc.start);
        // With given alleles the map already holds their positions, and an event elsewhere must
        // not open a new site.
        if (givenMode && varMap.find(start) == varMap.end()) continue;
        const int64_t refOff = int64_t(ev.loc.start) - refHap.genomeLoc.start;
        const int refLen = ev.loc.stop - ev.loc.start;
        if (refOff < 0 || refOff + refLen > int64_t(refHap.len)) continue;
        const char* ref = refHap.bases + refOff;
        const char* alt = hap.bases + ev.offset;
        if (!isAcgt(ref, refLen) || !isAcgt(alt, ev.length)) continue;
        std::vector<VarEntry>& node = varMap[start];
        const bool breakend = ev.type == SOFTCLIP;
        // Two successive events of one haplotype at the same start become a single entry. It keeps
        // the first event's text pointer and flags and takes the larger lengths, so 1 to 1
        // followed by 1 to 3 ends as 1 to 3. Without this the haplotype would be listed for two
        // alleles of one site.
        if (!breakend && prevStart == int64_t(start) && !node.empty() && node.back().hapIndex == hapIndex) {
            VarEntry& last = node.back();
            last.refLen = std::max(last.refLen, refLen);
            last.altLen = std::max(last.altLen, int(ev.length));
            continue;
        }
        int flags = 0;
        if (germscan)
            flags = ev.type == SNP   ? 0
                    : !breakend      ? kGermscanIndel
                    : ev.offset == 0 ? kGermscanBreakendStart
                                     : kGermscanBreakendEnd;
        else if (ev.type != SNP)
            flags = kAssemcallNonSnp;
        node.push_back(VarEntry{hapIndex, ref, refLen, alt, int(ev.length), flags});
        // A breakend resets the position, so that a following event at the same start gets an
        // entry of its own.
        prevStart = breakend ? -1 : int64_t(start);
    }
}

// Gives an upper limit for the bytes buildSiteAlleles writes over all sites in the range, so it
// must be kept in step with that method. Duplicates are counted too, as their text is written
// before it is compared. An allele with 3 alternative and 1 reference bases at a site spanning 4
// needs 3 + 3 = 6 bytes, and one more for a Germscan breakend's dot.
size_t siteAlleleBufferBound(const VarMap& varMap, uint32_t from, uint32_t to, AssemblyCallerKind kind) {
    size_t total = 0;
    for (auto it = varMap.lower_bound(from); it != varMap.end() && it->first < to; ++it) {
        int m = 0;
        for (const VarEntry& v : it->second) m = std::max(m, v.refLen);
        for (const VarEntry& v : it->second) {
            if (v.altLen == 0 || (v.refLen >= m && v.flags == 0)) continue;
            total += size_t(v.altLen) + size_t(m - std::min(m, v.refLen));
            if (kind == AssemblyCallerKind::Germscan) ++total;
        }
    }
    return total;
}

// Brings the alleles of a site to a common reference span and merges equal texts. List 0 of
// alleleHaps belongs to the reference and list k + 1 to alts[k]. If a site over AT has a deletion
// to A and a SNP A to G, the span is 2: the SNP becomes GT with a mark of 1, the deletion stays A
// with a mark of 0.
void buildSiteAlleles(std::vector<VarEntry>& entries, const char* ref, size_t haplotypes, AssemblyCallerKind kind,
                      bool givenMode, bool gvcf, std::vector<char>& buffer, size_t& used, SiteAlleles& site) {
    const bool germscan = kind == AssemblyCallerKind::Germscan;
    site.alts.clear();
    site.alleleHaps.assign(1, {});
    site.asideHaps.clear();
    site.allSnp = true;
    int M = 0;
    // With given alleles the span comes from them alone, recognisable by their negative haplotype
    // index, so a longer event of an assembled haplotype cannot widen the site.
    for (const VarEntry& v : entries)
        if (!givenMode || v.hapIndex < 0) M = std::max(M, v.refLen);
    site.maxRefLen = M;
    std::vector<bool> marked(haplotypes, false);
    for (VarEntry& v : entries) {
        if (v.altLen == 0) continue;
        if (v.hapIndex >= 0) {
            // The haplotype is marked before its entry may be dropped. It differs from the
            // reference here even if its allele is not reported, so it must not end up in the
            // reference's list.
            if (size_t(v.hapIndex) < haplotypes) marked[size_t(v.hapIndex)] = true;
            if (givenMode && v.refLen > M) continue;
        } else {
            v.ref = ref;
        }
        const int ext = std::max(M - v.refLen, 0);
        const char* text = v.alt;
        int len = v.altLen;
        auto put = [&buffer, &used](const char* s, int n) {
            if (n <= 0) return;
            // The alleles point into this buffer, so it cannot be enlarged when full. Running past
            // the computed bound ends the program instead of overwriting memory.
            if (used + size_t(n) > buffer.size()) invariantFailed("alleleBuffer bound");
            memcpy(buffer.data() + used, s, size_t(n));
            used += size_t(n);
        };
        const bool other = germscan ? v.flags == kGermscanIndel : v.flags != 0;
        if (v.flags == 0 && v.refLen == M) {
            // used as it is
        } else {
            const size_t at = used;
            if (v.flags == 0) {
                put(v.alt, v.altLen);
                put(ref + v.refLen, ext);
            } else if (other) {
                // An indel takes its first base from the reference and the rest from the
                // haplotype, then the reference bases missing up to the common span.
                put(ref, 1);
                put(v.alt + 1, v.altLen - 1);
                put(ref + v.refLen, ext);
            } else if (v.flags == kGermscanBreakendStart) {
                // A clip at the haplotype's start is written as a dot, the clipped bases and the
                // reference base; one at its end as the reference base, the clipped bases and a
                // dot. Neither is padded to the common span, so their length is always the
                // alternative length plus one.
                put(".", 1);
                put(v.alt, v.altLen - 1);
                put(ref, 1);
            } else {
                put(ref, 1);
                put(v.alt + 1, v.altLen - 1);
                put(".", 1);
            }
            text = buffer.data() + at;
            len = int(used - at);
        }
        int found = -1;
        for (size_t k = 0; k < site.alts.size(); ++k)
            if (site.alts[k].length == len && memcmp(site.alts[k].bases, text, size_t(len)) == 0) {
                found = int(k);
                break;
            }
        if (found < 0) {
            // Given alleles stand before the haplotypes' entries, which are appended to them. An
            // assembled allele that matches none of them is therefore dropped, though its
            // haplotype stays marked.
            if (givenMode && v.hapIndex >= 0) continue;
            site.alts.push_back(Allele{text, len, ext});
            site.alleleHaps.emplace_back();
            if (v.hapIndex >= 0) site.alleleHaps.back().push_back(v.hapIndex);
        } else if (v.hapIndex >= 0) {
            site.alleleHaps[size_t(found) + 1].push_back(v.hapIndex);
        }
        if (!(v.refLen == 1 && v.altLen == 1)) site.allSnp = false;
    }
    for (size_t h = 0; h < haplotypes; ++h)
        if (!marked[h]) site.alleleHaps[0].push_back(int(h));
    if (gvcf) {
        // No haplotype carries it: an empty list keeps the lists in step
        // with the alleles.
        site.alts.push_back(symbolicAllele(SYMBOLIC_NON_REF));
        site.alleleHaps.emplace_back();
    }
}

// Fills one row per clip, with the reference in column 0 and alts[k] in column k + 1. An allele's
// value is the best among the haplotypes carrying it, and a NaN in the first cell takes the read
// out of the site. The scores add up each alternative over the reads; those of the reference and
// of <NON_REF> stay 0.
void siteReadLikelihoods(const std::vector<ReadClip>& clips, const std::vector<double>& hapMatrix, size_t haplotypes,
                         uint32_t pos, const SiteAlleles& site, std::vector<double>& matrix,
                         std::vector<double>& scores) {
    const size_t A = site.alts.size() + 1;
    matrix.assign(clips.size() * A, 0.0);
    scores.assign(A, 0.0);
    const int64_t p = pos;
    for (size_t c = 0; c < clips.size(); ++c) {
        double* out = matrix.data() + c * A;
        const ReadClip& clip = clips[c];
        // A read is kept if its extended span comes within two bases of the site. At position 1000
        // with a reference length of 1, it must start at 1002 or before and end at 999 or after.
        if (extendedStart(clip) >= p + site.maxRefLen + 2 || extendedEnd(clip) + 2 <= p) {
            std::fill(out, out + A, siteNan());
            continue;
        }
        const double* row = hapMatrix.data() + c * haplotypes;
        if (haplotypes == 0 || std::isnan(row[0])) {
            // The NaN of the source row is copied, not replaced, so its bit pattern survives into
            // the site's matrix.
            std::fill(out, out + A, haplotypes == 0 ? siteNan() : row[0]);
            continue;
        }
        double best = -INFINITY;
        for (size_t a = 0; a < A; ++a) {
            if (a > 0 && isNonRefAllele(site.alts[a - 1])) continue;
            double v = -INFINITY;
            for (int h : site.alleleHaps[a]) v = std::max(v, row[size_t(h)]);
            out[a] = v;
            best = std::max(best, v);
        }
        // If a haplotype that was set aside explains the read better than every allele of the
        // site, the read is evidence for none of them and its whole row is blanked. A tie keeps
        // the read. This comes before the scores are added, so such a read does not affect the
        // allele limit either.
        double aside = -INFINITY;
        for (int h : site.asideHaps) aside = std::max(aside, row[size_t(h)]);
        if (aside > best) {
            std::fill(out, out + A, siteNan());
            continue;
        }
        for (size_t a = 1; a < A; ++a) {
            if (!isNonRefAllele(site.alts[a - 1])) {
                scores[a] += out[a];
                continue;
            }
            // <NON_REF> has no haplotype, so it takes the second-best value of the columns before
            // it: with -2, -5 and -9 it becomes -5. Equal best values make it equal to the best.
            // This relies on <NON_REF> being the last alternative, as buildSiteAlleles places it.
            double first = -INFINITY, second = -INFINITY;
            for (size_t b = 0; b < a; ++b) {
                if (out[b] > first) {
                    second = first;
                    first = out[b];
                } else if (out[b] > second) {
                    second = out[b];
                }
            }
            out[a] = a >= 2 ? second : -INFINITY;
        }
    }
}

void limitAltAlleles(int maxAlts, SiteAlleles& site, const std::vector<double>& scores, std::vector<double>& matrix,
                     size_t rows) {
    const size_t n = site.alts.size();
    if (maxAlts <= 0 || n <= size_t(maxAlts)) return;
    const size_t m = size_t(maxAlts);
    // The reference's score takes part in the ranking, so the element at index m is the limit for
    // m alternatives and the reference together. For two alternatives and scores 0, -5, -9, -3 the
    // threshold is -5: the alleles at -5 and -3 stay and the one at -9 goes.
    std::vector<double> sorted(scores.begin(), scores.begin() + long(n + 1));
    std::nth_element(sorted.begin(), sorted.begin() + long(m), sorted.end(), std::greater<double>());
    const double threshold = sorted[m];
    // Several alleles may share the threshold score. Counting how many of them fit among the best
    // m + 1 lets that many through in allele order and drops the others.
    int ties = 0;
    for (size_t i = 0; i <= m; ++i)
        if (sorted[i] == threshold) ++ties;
    std::vector<bool> keep(n + 1, true);
    for (size_t k = 0; k < n; ++k) {
        const double s = scores[k + 1];
        if (s > threshold) continue;
        if (s == threshold && ties > 0) {
            --ties;
            continue;
        }
        keep[k + 1] = false;
    }
    const size_t A = n + 1;
    size_t kept = 0;
    for (size_t a = 0; a < A; ++a) kept += keep[a];
    // Rows are narrowed in place from front to back. A row's new position never lies behind its
    // old one, so no cell is overwritten before it has been read.
    for (size_t r = 0; r < rows; ++r) {
        const double* in = matrix.data() + r * A;
        double* out = matrix.data() + r * kept;
        size_t w = 0;
        for (size_t a = 0; a < A; ++a)
            if (keep[a]) out[w++] = in[a];
    }
    matrix.resize(rows * kept);
    size_t w = 0;
    for (size_t k = 0; k < n; ++k) {
        if (!keep[k + 1]) continue;
        site.alts[w] = site.alts[k];
        site.alleleHaps[w + 1] = std::move(site.alleleHaps[k + 1]);
        ++w;
    }
    site.alts.resize(w);
    site.alleleHaps.resize(w + 1);
    if (site.alts.size() > m) {
        // More kept than places: the matrix keeps its columns in step.
        const size_t cut = m + 1;
        for (size_t r = 0; r < rows; ++r) {
            const double* in = matrix.data() + r * kept;
            double* out = matrix.data() + r * cut;
            std::copy(in, in + cut, out);
        }
        matrix.resize(rows * cut);
        site.alts.resize(m);
        site.alleleHaps.resize(m + 1);
    }
}

// Produces one value per genotype, summed over the reads, in the order VCF prescribes. For two
// copies and three alleles that is 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. Each read contributes the mean of
// its allele likelihoods over the copies; the constant subtracted for two copies is log10 of 2.
void genotypeLikelihoods(const std::vector<const double*>& rows, int alleles, int ploidy, std::vector<double>& gl) {
    gl.clear();
    if (ploidy == 2) {
        for (int j = 0; j < alleles; ++j)
            for (int i = 0; i <= j; ++i) {
                double sum = 0;
                for (const double* v : rows) sum += log10AddApprox(v[i], v[j]) - 0.3010299956639812;
                gl.push_back(sum);
            }
    } else {
        std::vector<int> c(size_t(alleles), 0);
        // Other ploidies step through the allele counts of a genotype. All copies start on the
        // reference and move to allele 1 one by one; when none is left, one copy goes up to the
        // next allele and the rest return to the reference. Ploidy 3 with two alleles visits 3+0,
        // 2+1, 1+2 and 0+3.
        c[0] = ploidy;
        const double norm = log10Cached(ploidy);
        for (;;) {
            double sum = 0;
            for (const double* v : rows) {
                double x = -INFINITY;
                for (int a = 0; a < alleles; ++a)
                    if (c[size_t(a)] > 0) x = log10AddApprox(x, log10Cached(c[size_t(a)]) + v[a]);
                sum += x - norm;
            }
            gl.push_back(sum);
            if (c[0] > 0 && alleles > 1) {
                --c[0];
                ++c[1];
                continue;
            }
            int j = 1;
            while (j < alleles && c[size_t(j)] == 0) ++j;
            if (j >= alleles - 1) break;
            c[0] = c[size_t(j)] - 1;
            c[size_t(j)] = 0;
            ++c[size_t(j) + 1];
        }
    }
    // Without reads every genotype is equally likely, and the result is an exact row of zeros.
    if (rows.empty()) {
        std::fill(gl.begin(), gl.end(), 0.0);
        return;
    }
    const double mx = *std::max_element(gl.begin(), gl.end());
    // Values are taken relative to the best genotype and rounded to tenths, which are whole Phred
    // units: a difference of -1.234 becomes 12.34, then 12, then -1.2.
    for (double& g : gl) g = std::round((g - mx) * -10) * -0.1;
}

// ---------------------------------------------------------------------------
// Region genotyping

void AssemblyCaller::Engine::calcRegion(const Interval& region, const Interval& callInterval,
                                        const Interval& clipInterval, const std::vector<const Haplotype*>& haps,
                                        std::vector<ReadClip>& regionClips, const ReadList& reads, VarMap& varMap) {
    // The list must contain the reference haplotype, as events, left-alignment and output are all
    // relative to it. The events are collected before the clips are made because clipStrErrors
    // consults the sites in the map.
    const Haplotype* refHap = nullptr;
    for (const Haplotype* h : haps)
        if (h->isRef) {
            refHap = h;
            break;
        }
    if (!refHap) invariantFailed("ref != 0");
    const size_t H = haps.size();

    std::vector<Allele> hapAlleles;
    {
        OLVEX_PROFILE_SCOPE("build_variants");
        for (const Haplotype* h : haps) {
            // One allele is appended per haplotype, so the size of the list at this moment is the
            // haplotype's index. The entries of the map and the columns of the likelihood matrix
            // rely on that same numbering.
            collectHaplotypeEvents(*h, int(hapAlleles.size()), *refHap, kind, varTypes, given != nullptr, varMap);
            const char* bases = h->bases;
            // A length of 0 falls back to strlen, so such a haplotype's bases must end in a zero
            // byte. A name in angle brackets is then replaced by its one-byte symbolic code.
            int32_t len = h->len ? int32_t(h->len) : int32_t(strlen(bases));
            if (len > 2 && bases[0] == '<' && bases[len - 1] == '>') {
                bases = lookupSymbolicAllele(bases, len);
                len = 1;
            }
            hapAlleles.push_back(Allele{bases, len, h->isRef ? 1 : 0});
        }
    }

    std::vector<ReadClip> scoreClips;
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        makeReadClips(clipInterval.start, clipInterval.end, uint8_t(min_base_qual), reads, scoreClips,
                      unsigned(trim_flags));
        if (kind == AssemblyCallerKind::Germscan && trim_str_errors >= 2)
            clipStrErrors(scoreClips, 5, min_base_qual, std::vector<unsigned char>(refBases.begin(), refBases.end()),
                          Locus(refStart), &varMap);
        // Pairing has to follow the homopolymer clipping, which changes the ends of clips and may
        // sort the vector, moving the entries that mate pointers refer to.
        pairOverlappingClips(scoreClips);
    }

    std::vector<double> likelihoods;
    // The exclusion marks go into the matrix before scoring. If no clip is usable, no site is
    // examined and only the gvcf mode still produces something: the reference confidence of the
    // whole region.
    const size_t usable = markExcludedClips(scoreClips, H, min_map_qual, genotype_read_mask, likelihoods);
    if (usable == 0) {
        if (emitMode == EMIT_GVCF) refConfidenceOfRegion(region, regionClips);
        return;
    }

    // The debug lines take the class's debug mutex one block at a time: a
    // thread waiting for its chunks runs queued tasks, among them assemblies
    // of debug regions that take it for their whole run.
    const int debug = debugLevelOf(kind, callInterval);
    if (debug & 8) {
        std::lock_guard<std::mutex> lock(assemblyDebugMutex(kind));
        printMessage("+%s:%u-%u R%luxH%lu\n", callInterval.contig, callInterval.start, callInterval.end,
                     (unsigned long)scoreClips.size(), (unsigned long)H);
    }
    thread_coop* pool = ctx->coop;
    const size_t chunks =
        computeReadLikelihoods(hmm, scoreClips, hapAlleles, likelihoods, phmm_chunk_size, pool, (debug & 8) ? -1 : 0);
    if ((debug & 8) && chunks > 0) {
        std::lock_guard<std::mutex> lock(assemblyDebugMutex(kind));
        printMessage("CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", callInterval.contig, callInterval.start,
                     callInterval.end, (unsigned long)scoreClips.size(), (unsigned long)H, (unsigned long)chunks);
    }

    // The realigned copies; mate links point at the copy's own entries.
    std::vector<ReadClip> callClips = scoreClips;
    // After the copy the mate pointers still lead into scoreClips. Each is turned into an index
    // and applied to the new vector, so a mate at index 7 there becomes entry 7 here.
    for (ReadClip& c : callClips)
        if (c.mate) c.mate = callClips.data() + (c.mate - scoreClips.data());
    std::vector<std::unique_ptr<RealignedRead>> realigned;
    const std::vector<const Haplotype*> hapList = haps;
    // The realigned reads belong to a local vector that stays alive until genotypeSites has
    // returned. The realignment is given the copies, because scoreClips is used again for the
    // reference confidence.
    realignReads(hapList, likelihoods, *refHap, callClips, pool, debug, realigned);

    if (output_assemble_metric) {
        std::lock_guard<std::mutex> lock(metricsMutex(kind));
        addGenotypingMetrics(metrics, likelihoods, H);
    }

    if (hapBamWriter) writeRealignedReads(region, haps, *refHap, callClips, likelihoods);

    if (debug & 16) {
        std::lock_guard<std::mutex> lock(assemblyDebugMutex(kind));
        for (const Haplotype* h : haps) {
            printMessage("%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->genomeLoc.start + 1, (unsigned long)h->len,
                         h->cigar.toString().c_str());
            printMessageText(std::string_view(h->bases, h->len));
            printMessage("\n");
        }
        for (size_t m = 0; m < callClips.size(); ++m) {
            const double* row = likelihoods.data() + m * H;
            if (std::isnan(row[0])) continue;
            const ReadClip& c = callClips[m];
            printMessage("%s\t%u\t%d\t%s", c.read->name ? c.read->name : "", unsigned(c.sloc + 1), c.eoff - c.soff,
                         c.read->cigarString().c_str());
            for (size_t h = 0; h < H; ++h) printMessage("\t%f", row[h]);
            printMessage("\n");
        }
    }

    genotypeSites(region, callInterval, clipInterval, haps, hapAlleles, regionClips, reads, varMap, scoreClips,
                  callClips, likelihoods);
}

void AssemblyCaller::Engine::genotypeSites(const Interval& region, const Interval& callInterval,
                                           const Interval& clipInterval, const std::vector<const Haplotype*>& haps,
                                           const std::vector<Allele>& hapAlleles, std::vector<ReadClip>& regionClips,
                                           const ReadList& reads, VarMap& varMap,
                                           const std::vector<ReadClip>& scoreClips,
                                           const std::vector<ReadClip>& callClips,
                                           const std::vector<double>& likelihoods) {
    OLVEX_PROFILE_SCOPE("call_region");
    const size_t H = haps.size();
    const bool gvcf = emitMode == EMIT_GVCF;
    const bool givenMode = given != nullptr;
    const uint32_t rowSize = uint32_t(ploidy) + 1;
    auto refAt = [this](uint32_t pos) { return refBases.data() + (pos - uint32_t(refStart)); };
    // The buffer is sized once for all sites and filled from a running offset, never reset between
    // sites. The text of earlier alleles thus stays valid and in place until the next region.
    alleleBuffer.assign(siteAlleleBufferBound(varMap, callInterval.start, callInterval.end, kind), '\0');
    size_t bufferUsed = 0;

    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing != 0) {
        // While phasing is on, records are held back, because the phaser works on the held list
        // once all sites have been added.
        holdRecords = true;
        phaser = std::make_unique<BuggyPhaser>(hapAlleles, &heldRecords);
    }

    // The cursor is the first position without a record or reference confidence. As long as it
    // equals the region's start, it also tells that the evidence window has not been prepared.
    uint32_t gvcfCursor = region.start;
    SiteAlleles site;
    std::vector<double> scores;
    for (auto it = varMap.lower_bound(callInterval.start); it != varMap.end() && it->first < callInterval.end; ++it) {
        const uint32_t pos = it->first;
        buildSiteAlleles(it->second, refAt(pos), H, kind, givenMode, gvcf, alleleBuffer, bufferUsed, site);
        setAsideClippedHaplotypes(site, haps, pos);
        siteReadLikelihoods(callClips, likelihoods, H, pos, site, readAlleleLikelihoods, scores);
        limitAltAlleles(max_alt_alleles, site, scores, readAlleleLikelihoods, callClips.size());
        // The column count is read after limitAltAlleles, which may have removed alternatives
        // together with their columns.
        const size_t A = site.alts.size() + 1;
        siteGenotypeLikelihoods(callClips, readAlleleLikelihoods, A, sampleLikelihoods);

        if (site.alts.empty()) {
            if (emitMode == EMIT_ALL) {
                const Allele ref{refAt(pos), 1, 0};
                emitSite(pos, ref, site.alts, callClips, std::nan(""));
                gvcfCursor = pos + 1;
            }
            continue;
        }

        double qual = 0;
        const int count = siteQual(site, pos, callClips, likelihoods, H, qual);
        // An unsupported site is skipped without moving the cursor, so the next stretch of
        // reference confidence covers its position. Given alleles are reported even with a count
        // of 0.
        if (count == 0 && !givenMode) continue;

        // The evidence for the whole region is gathered once, at the first reported site. The call
        // interval uses the clips already scored; the parts on either side get fresh ones cut with
        // 100 bases of margin. For a region 1000 to 1300 called at 1100 to 1200, the windows are
        // 900 to 1200 and 1100 to 1400. The comparisons with 100 keep the unsigned subtraction
        // from wrapping.
        if (gvcf && gvcfCursor == region.start) {
            OLVEX_PROFILE_SCOPE("calc_inactive");
            prepareWindow(region.end - region.start, ploidy);
            const uint32_t b1 = uint32_t(std::min<uint64_t>(uint64_t(callInterval.start) + 100, contigLength));
            makeReadClips(region.start > 100 ? region.start - 100 : 0, b1, uint8_t(min_base_qual), reads, regionClips,
                          unsigned(trim_flags));
            pairOverlappingClips(regionClips);
            addClipEvidence(region.start, callInterval.start, region.start, b1, regionClips);
            addClipEvidence(callInterval.start, callInterval.end, region.start, clipInterval.end, scoreClips);
            const uint32_t b2 = uint32_t(std::min<uint64_t>(uint64_t(region.end) + 100, contigLength));
            makeReadClips(callInterval.end > 100 ? callInterval.end - 100 : 0, b2, uint8_t(min_base_qual), reads,
                          regionClips, unsigned(trim_flags));
            pairOverlappingClips(regionClips);
            addClipEvidence(callInterval.end, region.end, region.start, b2, regionClips);
        }
        // The stretch between the last record and this site is written first, which keeps the
        // output in position order. Depth is indexed by the distance from the region's start, and
        // the sums hold ploidy + 1 values per position.
        if (gvcf && gvcfCursor < pos) {
            const size_t i = gvcfCursor - region.start;
            addRefConfidence(gvcfCursor, pos, refAt(gvcfCursor), depth.data() + i, sums(0) + i * rowSize, ploidy + 1);
        }

        // Reads beside the site count in its genotypes, not in its
        // annotations.
        for (size_t c = 0; c < callClips.size(); ++c) {
            // Blanking the first cell is enough to exclude the read. The genotype likelihoods were
            // computed earlier, so they are unaffected, and this window lacks the two-base margin
            // used there.
            const ReadClip& clip = callClips[c];
            if (extendedStart(clip) >= int64_t(pos) + site.maxRefLen || extendedEnd(clip) <= int64_t(pos))
                readAlleleLikelihoods[c * A] = siteNan();
        }

        // Finds how many trailing reference bases all alternatives share, leaving at least one
        // base of the reference. If a deletion spanning 3 bases has been reduced to length 0, a
        // remaining SNP padded to GTT with a mark of 2 gives 2: it is shortened to G and the
        // reference to one base.
        int t = std::max(site.maxRefLen - 1, 0);
        for (const Allele& a : site.alts) {
            if (isNonRefAllele(a) || (count > 0 && a.length == 0)) continue;
            t = std::min(t, a.mark);
        }
        for (Allele& a : site.alts) {
            if (a.length == 0 || isNonRefAllele(a)) continue;
            // Breakends were never padded at the end, so cutting them would remove part of their
            // own text.
            if (kind == AssemblyCallerKind::Germscan && breakendSide(a)) continue;
            a.length -= t;
            a.mark = 0;
        }
        // This comes before emitSite so that the entries are in the record when it is emitted. It
        // also needs the matrix while its columns still match the alternatives.
        if (kind == AssemblyCallerKind::Germscan) addBreakendHaplotypes(site, haps, callClips, likelihoods);

        const Allele ref{refAt(pos), site.maxRefLen - t, 0};
        emitSite(pos, ref, site.alts, callClips, qual);
        gvcfCursor = pos + uint32_t(ref.length);
        if (phaser) phaser->add(site.alts, site.alleleHaps);
    }

    if (phaser) {
        // Phasing has to finish before the records are written below, and the phaser, which holds
        // the address of the list, is gone before the list is cleared.
        phaser->phase(sampleNames->empty() ? "" : (*sampleNames)[0].c_str());
        phaser.reset();
    }
    if (holdRecords) {
        holdRecords = false;
        for (const VCFRecord& rec : heldRecords) write(rec);
        heldRecords.clear();
    }

    if (gvcf) {
        // No record was emitted, so regionClips is still as the caller passed it and the window
        // has not been prepared. The region is handled as a whole; otherwise only the part after
        // the last record remains.
        if (gvcfCursor == region.start) {
            refConfidenceOfRegion(region, regionClips);
            return;
        }
        if (gvcfCursor < region.end) {
            const size_t i = gvcfCursor - region.start;
            addRefConfidence(gvcfCursor, region.end, refAt(gvcfCursor), depth.data() + i, sums(0) + i * rowSize,
                             ploidy + 1);
        }
    }
}

void AssemblyCaller::Engine::siteGenotypeLikelihoods(const std::vector<ReadClip>& callClips,
                                                     const std::vector<double>& matrix, size_t alleles,
                                                     std::vector<GenotypeLikelihoods>& out) {
    // The row list is a reused member holding pointers into the matrix, valid just for this call.
    // It is rebuilt per sample from the reads that belong to it and are not blanked; a sample
    // without reads ends up with zeros for all genotypes.
    std::vector<const double*>& rows = siteRows;
    for (size_t s = 0; s < out.size(); ++s) {
        rows.clear();
        for (size_t c = 0; c < callClips.size(); ++c) {
            const double* row = matrix.data() + c * alleles;
            if (std::isnan(row[0]) || sampleOf(*callClips[c].read) != int(s)) continue;
            rows.push_back(row);
        }
        genotypeLikelihoods(rows, int(alleles), ploidy, out[s].gl);
        out[s].ploidy = ploidy;
    }
}

int AssemblyCaller::Engine::siteQual(SiteAlleles& site, uint32_t pos, const std::vector<ReadClip>& callClips,
                                     const std::vector<double>& likelihoods, size_t haplotypes, double& qual) {
    // A site with breakends on one side or none takes the ordinary route. With both sides present,
    // each is evaluated without the other, because the two describe different clips and would
    // otherwise compete for the same reads.
    bool left = false, right = false;
    for (const Allele& a : site.alts) {
        left = left || breakendSide(a) == 'L';
        right = right || breakendSide(a) == 'R';
    }
    if (!(left && right))
        return computeQual(site.alts, sampleLikelihoods, qual, emitMode, site.allSnp, callConf, emitConf);

    // Each side: the site without the other side's breakends, their
    // haplotypes set aside so that their clips drop out; <NON_REF> stays,
    // as at a site of the side's own.
    std::vector<double> absent(site.alts.size(), NAN);
    SiteAlleles part;
    std::vector<size_t> from;
    std::vector<double> matrix, scores;
    std::vector<GenotypeLikelihoods> partLikelihoods = sampleLikelihoods;
    AlleleCountResult partCounts;
    for (const char side : {'L', 'R'}) {
        part.alts.clear();
        part.alleleHaps.assign(1, site.alleleHaps[0]);
        part.asideHaps = site.asideHaps;
        part.maxRefLen = site.maxRefLen;
        from.clear();
        for (size_t k = 0; k < site.alts.size(); ++k) {
            const Allele& a = site.alts[k];
            const char s = breakendSide(a);
            // The other side's allele is left out and its haplotypes set aside, so reads that fit
            // it best drop out. With alternatives GAC., .TTG and G, the pass for L keeps the first
            // and third, and the index list 0, 2 leads back to their places at the site.
            if (s != 0 && s != side) {
                part.asideHaps.insert(part.asideHaps.end(), site.alleleHaps[k + 1].begin(),
                                      site.alleleHaps[k + 1].end());
                continue;
            }
            part.alts.push_back(a);
            part.alleleHaps.push_back(site.alleleHaps[k + 1]);
            from.push_back(k);
        }
        siteReadLikelihoods(callClips, likelihoods, haplotypes, pos, part, matrix, scores);
        siteGenotypeLikelihoods(callClips, matrix, part.alts.size() + 1, partLikelihoods);
        if (!computeAlleleCounts(part.alts.size(), partLikelihoods, false, partCounts)) continue;
        // Only the breakends of the side just evaluated take their value from this pass. Other
        // alleles appear in both passes and keep the value of the joint calculation below. A
        // failed pass leaves NaN, which has the same effect.
        for (size_t i = 0; i < from.size(); ++i)
            if (breakendSide(site.alts[from[i]]) == side && i < partCounts.log10AbsentByAllele.size())
                absent[from[i]] = partCounts.log10AbsentByAllele[i];
    }
    if (!computeAlleleCounts(site.alts.size(), sampleLikelihoods, site.allSnp, alleleCounts)) return 0;
    // The joint counts come first because they fill the shared member; the per-side values then
    // replace the breakends' entries before the quality is derived from it.
    for (size_t k = 0; k < absent.size() && k < alleleCounts.log10AbsentByAllele.size(); ++k)
        if (!std::isnan(absent[k])) alleleCounts.log10AbsentByAllele[k] = absent[k];
    return qualFromAlleleCounts(site.alts, qual, emitMode, callConf, emitConf);
}

// Works on the current members: the genotype likelihoods and the read matrix must still be those
// of this site, with one column more than there are alternatives.
void AssemblyCaller::Engine::emitSite(uint32_t pos, const Allele& ref, const std::vector<Allele>& alts,
                                      const std::vector<ReadClip>& callClips, double qual) {
    emitVariant(pos, ref, alts, sampleLikelihoods, nullptr, &callClips, readAlleleLikelihoods.data(), qual);
}

// For each breakend this adds the haplotype that carries it best, as its aligned bases, a bar and
// its cigar. If the site has a breakend, its other alternatives of non-zero length get an empty
// entry.
void AssemblyCaller::Engine::addBreakendHaplotypes(const SiteAlleles& site, const std::vector<const Haplotype*>& haps,
                                                   const std::vector<ReadClip>& callClips,
                                                   const std::vector<double>& likelihoods) {
    bool any = false;
    for (const Allele& a : site.alts) any = any || breakendSide(a) != 0;
    if (!any) return;
    const size_t H = haps.size(), A = site.alts.size() + 1;
    std::vector<double> sums;
    for (size_t k = 0; k < site.alts.size(); ++k) {
        const Allele& a = site.alts[k];
        if (a.length == 0) continue;
        const std::vector<int>& list = site.alleleHaps[k + 1];
        if (!breakendSide(a) || list.empty()) {
            record.addInfoString("BNDHAP", "");
            continue;
        }
        sums.assign(list.size(), 0.0);
        for (size_t c = 0; c < callClips.size(); ++c) {
            const double* row = readAlleleLikelihoods.data() + c * A;
            if (std::isnan(row[0])) continue;
            // A read votes only if it favours this allele by at least 0.2 over each other one:
            // -3.0 against -3.3 counts, against -3.1 it does not. The negated test also rejects
            // NaN, which arises when both values are minus infinity.
            bool clear = true;
            for (size_t b = 0; b < A && clear; ++b)
                if (b != k + 1 && !(row[k + 1] - row[b] >= 0.2)) clear = false;
            if (!clear) continue;
            for (size_t i = 0; i < list.size(); ++i) sums[i] += likelihoods[c * H + size_t(list[i])];
        }
        // A tie goes to the haplotype listed first. That is also the choice when no read voted and
        // all sums are 0.
        size_t best = 0;
        for (size_t i = 1; i < list.size(); ++i)
            if (sums[i] > sums[best]) best = i;
        const Haplotype& h = *haps[size_t(list[best])];
        // The breakend's text holds the clipped bases plus a dot and one reference base, so its
        // length minus 2 is the number of clipped bases. For a haplotype of 300 bases and a text
        // of 42, 260 aligned bases remain, starting at 40 if the dot leads and at 0 if it trails.
        // An impossible range leaves the sequence part empty.
        const int64_t L = int64_t(h.len) + 2 - a.length;
        const int64_t off = a.bases[0] == '.' ? a.length - 2 : 0;
        std::string value;
        if (L > 0 && off >= 0 && off + L <= int64_t(h.len)) value.assign(h.bases + off, size_t(L));
        value += '|';
        value += h.cigar.toString();
        record.addInfoString("BNDHAP", value);
    }
}

// Handles a region without any record in one go. The window has to be prepared first, because the
// evidence is added to the depth and sums that the last call reads. The bound is computed in 64
// bits and limited to the contig's end.
void AssemblyCaller::Engine::refConfidenceOfRegion(const Interval& region, const std::vector<ReadClip>& clips) {
    OLVEX_PROFILE_SCOPE("calc_inactive");
    prepareWindow(region.end - region.start, ploidy);
    const uint32_t bound = uint32_t(std::min<uint64_t>(uint64_t(region.end) + 100, contigLength));
    addClipEvidence(region.start, region.end, bound, clips);
    addRefConfidence(region.start, region.end, refBases.data() + (region.start - uint32_t(refStart)), depth.data(),
                     sums(0), ploidy + 1);
}

void AssemblyCaller::Engine::writeRealignedReads(const Interval& region, const std::vector<const Haplotype*>& haps,
                                                 const Haplotype& refHap, std::vector<ReadClip>& callClips,
                                                 const std::vector<double>& likelihoods) {
    OLVEX_PROFILE_SCOPE("write_bam");
    // Records that lie far enough behind the new region can leave the heap. A region starting at
    // 5000 flushes up to 4900; one starting at 60 uses 0 instead of wrapping below zero.
    hapBamWriter->flush(region.start < kHapBamLag ? 0 : int(region.start - kHapBamLag));
    const uint32_t s = uint32_t(refHap.genomeLoc.start), e = uint32_t(refHap.genomeLoc.stop);
    const size_t H = haps.size();
    // There must be at least one clip. calcRegion ensures this by returning earlier when no clip
    // is usable. The first clip's read serves as the template for the haplotypes' own records,
    // which are pushed before the reads and tagged ZH with their index.
    const Read& tmpl = *callClips.front().read;
    for (size_t h = 0; h < H; ++h) {
        HapRead read(*haps[h], tmpl);
        BamRecordPtr b = makeBamRecord();
        read.toBam(b.get());
        addStringTag(b.get(), "ZH", haplotypeTag(s, e, int(h)));
        hapBamWriter->pushInRegion(std::move(b), s);
    }
    hapBamWriter->pushRealignedReads(s, e, callClips, likelihoods, H, false);
}
