// Somassem's engine: its shard lifecycle with the area-information part,
// the locus pass (tumor counts, candidates, the tumor LOD of quality-30
// bases, the normal check) and the area information of a genotyped region.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/annotator/AnnotationContext.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/Somassem.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"
#include "readdata/ReadCache.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// A deletion counts as an alternate base of this quality.
constexpr int kDeletionQual = 30;
// Neighbouring segment kinds that turn the adjoining base of a match into alternate evidence.
constexpr uint32_t kNextToEvent = CIGAR_KIND_INS | CIGAR_KIND_DEL | CIGAR_KIND_SOFT_CLIP;
// The debug level of a position sits above bit 0 of its stats flags.
constexpr int kLevelShift = 1;
// Set by lociCalcSingleRead3 and tested by applyNormalCheck. It occupies bit 0, which is why the
// debug level is stored shifted.
constexpr int kCoveredByNormal = 0x1;

// Upper case letters alone pass; N and lower case bases make a locus inactive.
inline bool isAcgt(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

// The read's walk span in the window: its fragment part cut to the window.
bool walkSpan(const Read& read, uint32_t begin, uint32_t end, int32_t& lo, int32_t& hi) {
    fragmentSpan(read, lo, hi);
    lo = std::max(lo, int32_t(begin));
    hi = std::min(hi, int32_t(end));
    // On false the bounds may be crossed and must not be used. On true both lie within the window,
    // which lets callers use them as indices: a fragment at 950-1100 in a window 1000-1200 gives
    // 1000-1100.
    return lo < hi && read.nCigar > 0;
}

// Whether the base at `p` of a match segment is alternate evidence: it
// differs from the reference, or it is the segment's edge next to an
// insertion, deletion or soft clip.
inline bool alternateBase(const CigarCursor& c, uint32_t p, char base, char ref) {
    // A base equal to the reference can still count. In a match segment 100-110 that follows an
    // insertion and precedes a deletion, the bases at 100 and 109 are alternate whatever their
    // letter.
    return base != ref || (p == c.sloc && (c.prevKind & kNextToEvent)) ||
           (p + 1 == c.eloc && (c.nextKind & kNextToEvent));
}

}  // namespace

Somassem::Engine::Engine(AlgoContext* engineCtx, Somassem* algo)
    : Somassem2::Engine(engineCtx, algo), SomassemParam(algo->extra), owner(algo) {
    // The caches are copied for this engine because start and regionStarting move them along with
    // its own shard and regions.
    if (algo->dbsnpCache) knownSites.push_back(std::make_unique<VCFCache>(*algo->dbsnpCache));
    for (const std::unique_ptr<VCFCache>& c : algo->cosmic) knownSites.push_back(std::make_unique<VCFCache>(*c));
}

Somassem::Engine::~Engine() {
    // Reached with an open stream when stop did not get to close it; stop sets the pointer to null
    // when it takes the stream over.
    if (areaInfo) fclose(std::exchange(areaInfo, nullptr));
}

// The caches get their contig here, before regionStarting first advances them. Without a
// configured path areaInfo stays null, and regionGenotyped and stop then skip the area output.
void Somassem::Engine::start() {
    Somassem2::Engine::start();
    for (const std::unique_ptr<VCFCache>& c : knownSites) c->setContig(ctx->shard.contig);
    if (!owner->areaInfoPath.empty())
        areaInfoPart = ShardPart::withStream(*this, owner->areaInfoPath, 0, "Failed to open areainfo file ", areaInfo);
}

void Somassem::Engine::regionStarting(const Interval& extended) {
    for (const std::unique_ptr<VCFCache>& c : knownSites) c->advance(extended.start, extended.end);
    for (const std::unique_ptr<VCFCache>& c : pon) c->advance(extended.start, extended.end);
}

VariantCallAlgo::Result* Somassem::Engine::stop() {
    auto result = std::make_unique<Somassem::Result>();
    finishStop(*result);
    if (areaInfo) {
        // Buffered output may fail as late as the close, so its result is checked before the part
        // is handed on. The member is cleared first, which keeps the destructor from closing the
        // stream again when this throws.
        const int err = closeWritten(std::exchange(areaInfo, nullptr));
        if (err)
            throw std::runtime_error(errorMessage("%s: Failed to close file %s: %s\n", owner->name.c_str(),
                                                  areaInfoPart.path().c_str(), strerror(err)));
        result->areaInfoPart = std::move(areaInfoPart);
    }
    // Ownership passes to the caller at the very end, so the exceptions above do not leak the
    // result.
    return result.release();
}

int Somassem::Engine::debugLevel(uint32_t begin, uint32_t end) const {
    const DebugLocations& d = Somassem::debugLocations();
    if (d.regions.empty()) return 0;
    return d.levelFor(DebugRegion{ctx->shard.contig, int(begin), int(end)});
}

bool Somassem::Engine::fetchRegion(uint32_t begin, uint32_t end, ReadList& reads) {
    // False means that the reference could not be had, and reads is then left untouched. The reads
    // are fetched over the bounds of the loaded reference rather than the requested ones. Without
    // a cache the call still succeeds and adds no reads.
    if (!fetchReference(begin, end)) return false;
    OLVEX_PROFILE_SCOPE("fetch_region");
    if (ctx->cache) ctx->cache->getReads(refStart, refEnd, read_flag_mask, reads);
    return true;
}

// ---------------------------------------------------------------------------
// The locus pass

void Somassem::Engine::findActiveLoci(uint32_t begin, uint32_t end) {
    if (end <= begin || !fetchReference(begin, end)) return;
    // The window ends with the loaded reference, so the lookups in refBases stay within it even if
    // that end differs from the requested one.
    const uint32_t wend = refEnd;
    const size_t n = wend - begin;
    ReadList reads;
    {
        OLVEX_PROFILE_SCOPE("fetch");
        if (ctx->cache) ctx->cache->getReads(begin, wend, read_flag_mask, reads);
    }
    stats.assign(n, ActiveLocusStats());
    flags.assign(n, 0);
    const int windowLevel = debugLevel(begin, wend);
    // The level per position is looked up just when the window has one of the two locus debug
    // bits. Level 0x80 is stored as 0x100, leaving bit 0 free for the normal coverage mark.
    if (windowLevel & 0xc0)
        for (size_t i = 0; i < n; ++i)
            stats[i].flags |= debugLevel(begin + uint32_t(i), begin + uint32_t(i) + 1) << kLevelShift;
    activity.assign(n, 0.0);
    widths.assign(n, 0);
    depths.assign(n, 0);
    // Without reads the flags stay 0, which elsewhere means active, but the activity stays 0.0
    // too, as it is derived within this block. The tracker and the depth window still receive the
    // window, so their coverage has no gap.
    if (!reads.empty()) {
        OLVEX_PROFILE_SCOPE("calc");
        // The order is fixed: the first pass yields the alternate fraction that the second one's
        // likelihoods need, and the third looks just at loci that passed the tumor threshold. A
        // locus drops out once its flag is set, which spares the later passes the work.
        lociCalcSingleRead1(begin, wend, reads);
        selectTumorCandidates(begin);
        lociCalcSingleRead2(begin, wend, reads);
        applyTumorLodThreshold();
        if (!ignore_normal_lod_loc) {
            lociCalcSingleRead3(begin, wend, reads);
            applyNormalCheck();
        }
        // Positions outside the work intervals keep activity 0.0 even where their flags are 0. The
        // debug lines follow the order of the passes and stop at the one that rejected the locus.
        forWorkIntervalPositions(begin, wend, [&](uint32_t p) {
            const size_t i = p - begin;
            activity[i] = flags[i] == 0 ? 1.0 : 0.0;
            if (!(windowLevel & 0x40) || (stats[i].flags >> kLevelShift) < 0x40) return;
            if (flags[i] & (ACTIVE_NOT_ACGT | ACTIVE_LOW_FRACTION | ACTIVE_NO_TUMOR_BASE)) return;
            const ActiveLocusStats& s = stats[i];
            const unsigned long at = (unsigned long)p + 1;
            fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n",
                    ctx->shard.contig, at, s.tumorRefCount, s.tumorAltCount, s.tumorAltFrac, s.tumorAltSum,
                    s.tumorRefSum, s.tumorLod);
            if (flags[i] & ACTIVE_LOW_TUMOR_LOD) return;
            fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n",
                    ctx->shard.contig, at, s.normalRefCount, s.normalAltCount, s.normalRefSum, s.normalHetSum,
                    s.normalLod);
            if (flags[i] & ACTIVE_IN_NORMAL) return;
            if (s.flags & kCoveredByNormal)
                fprintf(stderr, "Locus %s:%lu is active after check normal.\n", ctx->shard.contig, at);
            else
                fprintf(stderr, "Locus %s:%lu is active without normal.\n", ctx->shard.contig, at);
        });
        // The depth holds the tumor reads of the first pass plus, at loci that reached the third
        // pass, the other samples' reads.
        for (size_t i = 0; i < n; ++i) depths[i] = stats[i].depth;
    }
    OLVEX_PROFILE_SCOPE("tracker");
    tracker.add(int(begin), wend, activity.data(), widths.data());
    depthWindow.assign(begin, wend, depths.data());
}

void Somassem::Engine::lociCalcSingleRead1(uint32_t begin, uint32_t end, const ReadList& reads) {
    // Puts deletions under the same test as bases, which must exceed the minimum: with a minimum
    // of 29 they count, with 30 they do not.
    const bool deletionCounts = min_base_qual < kDeletionQual;
    for (const Read* read : reads) {
        if (readSampleId(*read) != owner->tumorSampleId || int(read->mapq) < min_map_qual) continue;
        int32_t lo = 0, hi = 0;
        if (!walkSpan(*read, begin, end, lo, hi)) continue;
        const char* seq = read->getSeq();
        const uint8_t* qual = read->getQual();
        CigarCursor c;
        CigarCursor::init(*read, c, Locus(lo), Locus(hi), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
        while (CigarCursor::next(*read, c)) {
            for (uint32_t p = c.sloc; p < c.eloc; ++p) {
                ActiveLocusStats& s = stats[p - begin];
                // Counted ahead of the quality tests, so depth includes deletions and low-quality
                // bases that add to neither allele count.
                ++s.depth;
                const bool dump = (s.flags >> kLevelShift) & 0x80;
                if (c.kind == CIGAR_KIND_DEL) {
                    if (!deletionCounts) continue;
                    ++s.tumorAltCount;
                    if (dump) fprintf(stderr, "lociCalcSingleRead1 %s %d D %d N\n", read->name, int(read->mapq), 30);
                    continue;
                }
                // Reference position to read offset: in a segment starting at 1000 with read
                // offset 20, position 1005 is base 25.
                const int32_t q = c.soff + int32_t(p - c.sloc);
                if (int(qual[q]) <= min_base_qual) continue;
                const bool alt = alternateBase(c, p, seq[q], refBases[p - refStart]);
                ++(alt ? s.tumorAltCount : s.tumorRefCount);
                if (dump)
                    fprintf(stderr, "lociCalcSingleRead1 %s %d %c %d %c\n", read->name, int(read->mapq), seq[q],
                            int(qual[q]), alt ? 'N' : 'R');
            }
        }
    }
}

// Sets the first round of flags and builds what the second pass uses to find its loci: the sorted
// candidate offsets and a running count of them.
void Somassem::Engine::selectTumorCandidates(uint32_t begin) {
    const size_t n = stats.size();
    candidates1.clear();
    prefix1.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        ActiveLocusStats& s = stats[i];
        const int total = s.tumorRefCount + s.tumorAltCount;
        if (!isAcgt(refBases[begin + i - refStart])) {
            flags[i] = ACTIVE_NOT_ACGT;
        } else if (total == 0) {
            flags[i] = ACTIVE_NO_TUMOR_BASE;
        } else {
            // The total is above zero in this branch. With 2 alternate and 38 reference bases the
            // fraction is 0.05, and a fraction equal to the minimum is kept.
            s.tumorAltFrac = double(s.tumorAltCount) / total;
            if (s.tumorAltFrac < double(min_tumor_allele_frac))
                flags[i] = ACTIVE_LOW_FRACTION;
            else
                candidates1.push_back(int(i));
        }
        // prefix1[b] - prefix1[a] is the number of candidates at offsets a up to but not including
        // b. With candidates at 3 and 7, a read over offsets 4 to 7 gets 1 - 1 = 0 and can be
        // skipped without walking its CIGAR.
        prefix1[i + 1] = prefix1[i] + (flags[i] == 0);
    }
    // The sentinel is the offset of the window's end. No segment reaches past it, so the walk over
    // the candidates needs no check for the end of the list.
    candidates1.push_back(int(n));
}

namespace {

// Calls `f(position, alternate, base, quality)` for each candidate of
// `candidates` (window offsets, sorted, a sentinel last) that the read's
// walk over [lo, hi) covers; `alternate` is -1 for a deletion.
template <class F>
void forCoveredCandidates(const Read& read, int32_t lo, int32_t hi, uint32_t begin, const std::vector<int>& candidates,
                          const char* ref, uint32_t refStart, F f) {
    const char* seq = read.getSeq();
    const uint8_t* qual = read.getQual();
    CigarCursor c;
    CigarCursor::init(read, c, Locus(lo), Locus(hi), CIGAR_KIND_MATCH | CIGAR_KIND_DEL);
    // A binary search finds the first candidate at or after the read's start. From there the
    // iterator just moves forward along with the segments, so the list must stay sorted.
    auto at = std::lower_bound(candidates.begin(), candidates.end(), int(uint32_t(lo) - begin));
    while (CigarCursor::next(read, c)) {
        while (uint32_t(*at) + begin < c.sloc) ++at;
        for (; uint32_t(*at) + begin < c.eloc; ++at) {
            const uint32_t p = uint32_t(*at) + begin;
            if (c.kind == CIGAR_KIND_DEL) {
                f(size_t(*at), -1, 'D', kDeletionQual);
                continue;
            }
            const int32_t q = c.soff + int32_t(p - c.sloc);
            f(size_t(*at), alternateBase(c, p, seq[q], ref[p - refStart]) ? 1 : 0, seq[q], int(qual[q]));
        }
    }
}

}  // namespace

// Adds up, per candidate, the log-likelihood of the tumor bases with the alternate allele at the
// observed fraction and without it. The sample, mapping quality and base filters have to match
// those of the first pass, because the fraction was counted from the same bases.
void Somassem::Engine::lociCalcSingleRead2(uint32_t begin, uint32_t end, const ReadList& reads) {
    const std::array<double, 7>& T = Somassem::quality30Terms();
    const bool deletionCounts = min_base_qual < kDeletionQual;
    for (const Read* read : reads) {
        if (readSampleId(*read) != owner->tumorSampleId || int(read->mapq) < min_map_qual) continue;
        int32_t lo = 0, hi = 0;
        if (!walkSpan(*read, begin, end, lo, hi)) continue;
        if (prefix1[size_t(hi) - begin] == prefix1[size_t(lo) - begin]) continue;
        forCoveredCandidates(
            *read, lo, hi, begin, candidates1, refBases.data(), refStart, [&](size_t i, int alt, char base, int q) {
                // The base's own quality serves as a filter alone; the terms added below are the
                // same for a base of quality 20 or 40. A deletion (-1) that passes falls through
                // to the alternate branch.
                if (alt < 0 ? !deletionCounts : q <= min_base_qual) return;
                ActiveLocusStats& s = stats[i];
                const double f = s.tumorAltFrac;
                if (alt == 0) {
                    // A reference base is explained either by the reference allele, weight 1 - f,
                    // or by an error on the alternate one, weight f. The alternate case below
                    // swaps the roles, so T[3] goes with the allele that matches the base.
                    s.tumorAltSum += std::log10((1 - f) * T[3] + f * T[5]);
                    s.tumorRefSum += T[0];
                    return;
                }
                s.tumorAltSum += std::log10((1 - f) * T[4] + f * T[3]);
                s.tumorRefSum += T[2];
                if ((s.flags >> kLevelShift) & 0x80)
                    fprintf(stderr, "lociCalcSingleRead2 %s %d %c %d N\n", read->name, int(read->mapq), base, q);
            });
    }
}

void Somassem::Engine::applyTumorLodThreshold() {
    candidates2.clear();
    for (size_t k = 0; k + 1 < candidates1.size(); ++k) {
        const size_t i = size_t(candidates1[k]);
        if (flags[i] != 0) continue;
        ActiveLocusStats& s = stats[i];
        // The difference of two log10 sums: -1.2 with the alternate allele and -7.5 without it
        // give 6.3. A value equal to the threshold is rejected.
        s.tumorLod = s.tumorAltSum - s.tumorRefSum;
        if (s.tumorLod > double(min_init_tumor_lod))
            candidates2.push_back(int(i));
        else
            flags[i] = ACTIVE_LOW_TUMOR_LOD;
    }
    const size_t n = stats.size();
    candidates2.push_back(int(n));
    prefix2.assign(n + 1, 0);
    // Rebuilt because the threshold has set more flags; zero flags now mark exactly the entries of
    // candidates2.
    for (size_t i = 0; i < n; ++i) prefix2[i + 1] = prefix2[i] + (flags[i] == 0);
}

void Somassem::Engine::lociCalcSingleRead3(uint32_t begin, uint32_t end, const ReadList& reads) {
    const std::array<double, 7>& T = Somassem::quality30Terms();
    const bool deletionCounts = min_base_qual < kDeletionQual;
    for (const Read* read : reads) {
        // Whatever is not the tumor sample is taken as normal. Unlike the tumor passes, this one
        // does not test the mapping quality.
        if (readSampleId(*read) == owner->tumorSampleId) continue;
        int32_t lo = 0, hi = 0;
        if (!walkSpan(*read, begin, end, lo, hi)) continue;
        if (prefix2[size_t(hi) - begin] == prefix2[size_t(lo) - begin]) continue;
        forCoveredCandidates(
            *read, lo, hi, begin, candidates2, refBases.data(), refStart, [&](size_t i, int alt, char base, int q) {
                ActiveLocusStats& s = stats[i];
                // Coverage and depth are noted before the quality test, so a normal read with a
                // poor base still marks the locus as covered.
                s.flags |= kCoveredByNormal;
                ++s.depth;
                if (alt < 0 ? !deletionCounts : q <= min_base_qual) return;
                if (alt == 0) {
                    // The two sums compare a heterozygous normal with a reference one. Both use
                    // fixed terms, as no allele fraction has to be estimated here.
                    s.normalHetSum += T[1];
                    s.normalRefSum += T[0];
                    ++s.normalRefCount;
                    return;
                }
                s.normalHetSum += T[6];
                s.normalRefSum += T[2];
                ++s.normalAltCount;
                if ((s.flags >> kLevelShift) & 0x80)
                    fprintf(stderr, "lociCalcSingleRead3 %s %d %c %d N\n", read->name, int(read->mapq), base, q);
            });
    }
}

void Somassem::Engine::applyNormalCheck() {
    const bool withNormal = !owner->normalSample.empty();
    for (size_t k = 0; k + 1 < candidates2.size(); ++k) {
        const size_t i = size_t(candidates2[k]);
        if (flags[i] != 0) continue;
        ActiveLocusStats& s = stats[i];
        // High values speak for a reference normal: sums of -0.1 and -3.1 give 3.0. The locus is
        // rejected if this does not exceed the minimum or if the alternate count reaches its
        // maximum. Without a normal sample, or without normal reads here, it stays active.
        s.normalLod = s.normalRefSum - s.normalHetSum;
        if (withNormal && (s.flags & kCoveredByNormal) &&
            (s.normalLod <= min_noramlLOD_active || s.normalAltCount >= max_normalAlt_active))
            flags[i] |= ACTIVE_IN_NORMAL;
    }
}

// ---------------------------------------------------------------------------
// Area information

bool Somassem::Engine::calc_area_info(const std::vector<Allele>& hapAlleles, const std::vector<int>& order,
                                      const std::vector<double>& likelihoods, const std::vector<ReadClip>& clips,
                                      const std::vector<int>& status, const TumorNormalSamples& samples, AreaInfo& info,
                                      bool tumor, bool normal, bool debug) {
    const size_t H = hapAlleles.size();
    std::vector<int> counts(H, 0);
    int total = 0, assigned = 0;
    for (size_t k = 0; k < clips.size() && H > 0; ++k) {
        if (isTumorClip(clips[k], samples) ? !tumor : !normal) continue;
        const double* row = likelihoods.data() + k * H;
        // Clips left out of the likelihoods do not enter the total; those without the
        // well-modelled mark do, and become the poor reads.
        if (std::isnan(row[0])) continue;
        ++total;
        if (!(status[k] & CLIP_WELL_MODELED)) continue;
        int best = -1;
        // A later haplotype must win by more than 1e-6, so near ties go to the one listed first in
        // order: -3.0 is not displaced by -2.9999999. The order must not be empty when there are
        // haplotypes, since best is used as an index.
        for (int h : order)
            if (best < 0 || row[h] > row[best] + 1e-6) best = h;
        ++counts[size_t(best)];
        ++assigned;
    }
    // Also taken when there are no haplotypes. The info is left untouched, and the divisions below
    // never see a zero total.
    if (total == 0) return false;
    info.tot_read_cnt = total;
    info.poor_read_cnt = total - assigned;
    info.hap_cnt = int(H);
    double entropy = 0;
    for (int c : counts)
        if (c > 0) {
            const double p = double(c) / total;
            entropy -= p * std::log(p);
        }
    // Poor reads count as if each had a haplotype of its own, with a share of 1 / total. For 10
    // reads with counts 5 and 3 and 2 poor ones the sum is 0.347 + 0.361 + 0.461 = 1.168.
    entropy += double(info.poor_read_cnt) / total * std::log(double(total));
    info.entropy = entropy;
    const bool sorted = H > 2;
    if (sorted) {
        // With more than two haplotypes the two best supported ones are added: counts 4, 9, 1 give
        // 13. Sorting drops the link between count and haplotype index, so the debug line below
        // lists them by size.
        std::sort(counts.begin(), counts.end());
        info.diploid_read_cnt = counts[H - 1] + counts[H - 2];
    } else {
        info.diploid_read_cnt = total - info.poor_read_cnt;
    }
    if (debug) {
        fprintf(stderr, "In calcEntropy, totReadCnt = %d, badReadCnt = %d, readCnt for alleles are : ", total,
                info.poor_read_cnt);
        for (int c : counts) fprintf(stderr, "%d ", c);
        fprintf(stderr, ", Entropy = %f , Base entropy for diploidy is %f\n", entropy, 0.6931471805599453);
    }
    return true;
}

void Somassem::Engine::regionGenotyped(const Interval& callable, const std::vector<const Haplotype*>& haps,
                                       const std::vector<Allele>& hapAlleles, const std::vector<double>& likelihoods,
                                       const std::vector<ReadClip>& clips, const std::vector<int>& status, int phased) {
    if (!areaInfo) return;
    std::vector<int> order(hapAlleles.size());
    for (size_t h = 0; h < order.size(); ++h) order[h] = int(h);
    // Puts higher scored haplotypes first, which lets them win the near ties in calc_area_info.
    // The comparator indexes haps by allele column, so with differing sizes the plain order is
    // kept.
    if (haps.size() == order.size())
        std::sort(order.begin(), order.end(),
                  [&haps](int a, int b) { return haps[size_t(a)]->score > haps[size_t(b)]->score; });
    AreaInfo info;
    if (!calc_area_info(hapAlleles, order, likelihoods, clips, status,
                        TumorNormalSamples{owner->tumorSampleId, owner->normalSampleId}, info, true, true, false))
        return;
    info.phase_span = phased;
    const double total = info.tot_read_cnt;
    // The half-open interval is written as 1-based and inclusive: 999-1200 becomes 1000 and 1200.
    // A region without usable reads has returned above and gets no line, so the total is not zero
    // in the divisions.
    if (fprintf(areaInfo, "%s\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", callable.contig, int(callable.start) + 1,
                int(callable.end), info.tot_read_cnt, info.diploid_read_cnt, info.poor_read_cnt,
                info.diploid_read_cnt / total, info.poor_read_cnt / total, info.entropy, info.hap_cnt,
                info.phase_span) < 0)
        throw std::runtime_error(errorMessage("%s: Failed to write to file %s: %s\n", owner->name.c_str(),
                                              areaInfoPart.path().c_str(), strerror(errno)));
}
