// Somassem2's genotyping of a region piece: read-haplotype likelihoods in
// pool tasks, realignment, the well-modelled marks, the realigned-read BAM
// and the debug listings, then per-region calling (Somassem2Call.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "algo/assembler/HapRead.h"
#include "algo/assembler/Haplotype.h"
#include "algo/onco/Somassem2.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/LikelihoodTasks.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"

namespace {

// Records of a new piece may start this many bases before it.
constexpr uint32_t kHapBamLag = 100;
// Clip mode of the base-quality clips.
constexpr unsigned kMinbqClipMode = 2;

// The clip's qualities (mate overlap applied) laid out by read offset in
// `buffer`, for dumpRead.
const uint8_t* qualitiesByOffset(const ReadClip& clip, std::vector<uint8_t>& buffer) {
    // Resizing leaves the bytes outside the clip as zeros or as leftovers of the read handled
    // before, so the result is meaningful just within the clip's own range of offsets.
    buffer.resize(size_t(clip.read->len));
    const uint8_t* q = clip.getQuals(buffer.data() + clip.soff);
    // A pointer other than the one passed in means getQuals left the buffer aside. The read's own
    // array is then returned, since it is already laid out by read offset. Either way the result
    // is borrowed and lasts until the buffer is used for the next clip.
    if (q != buffer.data() + clip.soff) return clip.read->getQual();
    return buffer.data();
}

}  // namespace

// Fills one row per clip and one column per haplotype, so the value of clip i and haplotype h sits
// at i * H + h. selectLikelihoodReads runs first and marks the clips to leave out with NaN in
// their row; the later steps test the first cell of a row for that mark. The pair HMM then
// computes the likelihoods.
void Somassem2::Engine::pairhmm(const Interval& region, const Interval& /*window*/,
                                const std::vector<Allele>& hapAlleles, const std::vector<ReadClip>& clips, int debug,
                                std::vector<int>& status, std::vector<double>& likelihoods) {
    const size_t R = clips.size(), H = hapAlleles.size();
    // resize sets just newly added elements, so the zero start holds because calcRegion hands in
    // two empty vectors.
    status.resize(R, 0);
    likelihoods.resize(R * H, 0.0);
    selectLikelihoodReads(hapAlleles, clips, status, likelihoods);
    const bool somassem2 = caller() == TumorNormalCaller::Somassem2;
    if ((debug & 0x10) && H > 0) {
        fputs(somassem2 ? "c reads after filtering:\n" : "reads after filtering:\n", stderr);
        std::vector<uint8_t> quals;
        for (size_t i = 0; i < R; ++i) {
            if (std::isnan(likelihoods[i * H])) {
                // A clip left out of the likelihoods must not carry the pass flag as well. The two
                // marks disagreeing is an internal error, and it is noticed here just when this
                // listing is switched on.
                if (status[i] & CLIP_PASS_BASE_FILTER)
                    throw std::logic_error("!(clipstatus[ir] & CLIP_PASS_BASE_FILTER)");
                continue;
            }
            const ReadClip& c = clips[i];
            dumpRead(stderr, int(i), *c.read, uint32_t(c.sloc), c.soff, c.eoff,
                     somassem2 ? qualitiesByOffset(c, quals) : c.read->getQual());
        }
    }
    int dump = 0;
    if (debug & 0x8) {
        fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", region.contig, region.start, region.end, (unsigned long)R,
                (unsigned long)H);
        dump = -1;
    }
    // The return value is the number of pool tasks the matrix was cut into; zero prints no chunk
    // line.
    const size_t tasks =
        computeReadLikelihoods(algo->hmm.get(), clips, hapAlleles, likelihoods, phmm_chunk_size, ctx->coop, dump);
    if ((debug & 0x8) && tasks > 0)
        fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", region.contig, region.start, region.end,
                (unsigned long)R, (unsigned long)H, (unsigned long)tasks);
}

void Somassem2::Engine::realign(const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                                const std::vector<Allele>& hapAlleles, const std::vector<double>& likelihoods,
                                int debug, std::vector<const Haplotype*>& outHaps, std::vector<ReadClip>& clips,
                                std::vector<std::unique_ptr<RealignedRead>>& owned) {
    realignClips(caller(), ref, haps, hapAlleles, likelihoods, debug, outHaps, clips, owned);
}

// owned runs parallel to clips: entry i, where not null, is the read made for clip i. With just
// owned[1] set, clips[1] is emptied and its neighbours stay as they are. Call it after the last
// use of the realigned clips.
void Somassem2::Engine::releaseRealignedReads(std::vector<ReadClip>& clips,
                                              std::vector<std::unique_ptr<RealignedRead>>& owned) {
    // The clips no longer name what is deleted: they become empty.
    for (size_t i = 0; i < owned.size() && i < clips.size(); ++i)
        if (owned[i]) clips[i] = ReadClip{};
    owned.clear();
}

// From the pair HMM on, clips, mateIndex, status, the likelihood rows and the realigned copy are
// tied together by clip index alone. Sorting, adding or dropping clips therefore has to happen
// before pairhmm, or marks and likelihoods end up on the wrong reads.
void Somassem2::Engine::calcRegion(const Interval& piece, const Interval& callable, const Interval& extended,
                                   const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                                   const ReadList& reads, VarMap& varMap) {
    // Hook for derived engines. Somassem moves its known-site and panel caches to the region here,
    // ahead of the variants being built.
    regionStarting(extended);
    std::vector<Allele> hapAlleles;
    {
        OLVEX_PROFILE_SCOPE("build_variants");
        buildVariants(ref, haps, varMap, hapAlleles);
    }
    std::vector<ReadClip> clips;
    std::vector<int> mateIndex;
    {
        OLVEX_PROFILE_SCOPE("clip_region");
        if (clip_by_minbq) {
            makeReadClips(extended.start, extended.end, uint8_t(min_base_qual), reads, clips, kMinbqClipMode);
            // Somassem orders its clips once more; before the pairing, so
            // that the mate indices name the clips where they end up.
            if (caller() == TumorNormalCaller::Somassem) std::sort(clips.begin(), clips.end());
            mateIndex.assign(clips.size(), -1);
            // The keys are views into the read names, not copies, so the reads have to outlive the
            // map.
            std::unordered_map<std::string_view, int> byName;
            for (size_t i = 0; i < clips.size(); ++i) {
                const char* name = clips[i].read->name;
                const auto [it, added] = byName.emplace(std::string_view(name ? name : ""), int(i));
                // The first clip of a name is just remembered; a later one links both ways. Clips
                // 0 and 3 of one name give mateIndex[0] = 3 and mateIndex[3] = 0. A further clip 7
                // of that name would link with 0 again, while entry 3 keeps pointing at 0. Clips
                // without a partner stay at -1.
                if (added) continue;
                mateIndex[i] = it->second;
                mateIndex[size_t(it->second)] = int(i);
            }
        } else {
            makeReadClipsPaired(extended.start, extended.end, reads, clips, mateIndex);
        }
    }
    const int debug = debugLevel(callable.start, callable.end);
    if ((debug & 0x20) && caller() == TumorNormalCaller::Somassem2) {
        fputs("c reads before phmm\n", stderr);
        std::vector<uint8_t> quals;
        for (size_t i = 0; i < clips.size(); ++i) {
            const ReadClip& c = clips[i];
            dumpRead(stderr, int(i), *c.read, uint32_t(c.sloc), c.soff, c.eoff, qualitiesByOffset(c, quals));
        }
    } else if (debug & 0x20) {
        dumpReadClips(stderr, clips);
    }
    std::vector<int> status;
    std::vector<double> likelihoods;
    pairhmm(callable, extended, hapAlleles, clips, debug, status, likelihoods);

    // The realigned copy; mate links point at the copy's own entries.
    std::vector<ReadClip> realigned = clips;
    // The offset within the old array is carried over: a mate at clips.data() + 5 becomes
    // realigned.data() + 5. These are raw pointers, so realigned must not grow or reallocate from
    // here on.
    for (ReadClip& c : realigned)
        if (c.mate) c.mate = realigned.data() + (c.mate - clips.data());
    std::vector<const Haplotype*> outHaps;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    {
        OLVEX_PROFILE_SCOPE("realign");
        realign(ref, haps, hapAlleles, likelihoods, debug, outHaps, realigned, owned);
    }

    const size_t H = hapAlleles.size();
    if (H > 0)
        for (size_t i = 0; i < realigned.size(); ++i) {
            const double* row = likelihoods.data() + i * H;
            if (std::isnan(row[0])) continue;
            const ReadClip& c = realigned[i];
            // Allows one error per 50 clipped bases, rounded up and capped by max_error_per_read,
            // at a cost of 4 each. A clip of 120 bases gives ceil(2.4) = 3 and a floor of -12;
            // with a cap of 2 the floor is -8. One haplotype at or above the floor is enough for
            // the mark.
            const double floor = -4.0 * std::min(std::ceil(0.02 * (c.eoff - c.soff)), max_error_per_read);
            for (size_t h = 0; h < H; ++h)
                if (row[h] >= floor) {
                    status[i] |= CLIP_WELL_MODELED;
                    break;
                }
        }

    // The check for clips is needed because writeRealignedReads takes the first one as its
    // template.
    if (hapBamWriter && !realigned.empty()) {
        OLVEX_PROFILE_SCOPE("write_bam");
        writeRealignedReads(piece, ref, outHaps, realigned, likelihoods);
    }

    if (debug & 0x10) {
        for (const Haplotype* h : outHaps) {
            fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->genomeLoc.start + 1,
                    (unsigned long)h->len, h->cigar.toString().c_str());
            fwrite(h->bases, 1, h->len, stderr);
            fputc('\n', stderr);
        }
        listClipsBySample(stderr, caller(), realigned, TumorNormalSamples{algo->tumorSampleId, algo->normalSampleId},
                          likelihoods.data(), H, [&status](size_t i) { return (status[i] & CLIP_WELL_MODELED) != 0; });
    }

    int phased = 0;
    {
        OLVEX_PROFILE_SCOPE("call_region");
        // Calling comes before regionGenotyped, which needs the phased span set here, and before
        // the realigned reads are released, since the clips still refer to them.
        callRegion(callable, ref, reads, realigned, hapAlleles, debug, mateIndex, likelihoods, varMap, status, &phased);
    }
    regionGenotyped(callable, haps, hapAlleles, likelihoods, realigned, status, phased);
    releaseRealignedReads(realigned, owned);
}

void Somassem2::Engine::writeRealignedReads(const Interval& piece, const Haplotype& ref,
                                            const std::vector<const Haplotype*>& haps,
                                            const std::vector<ReadClip>& clips,
                                            const std::vector<double>& likelihoods) {
    // The start is unsigned, so subtracting the lag near the contig's beginning would wrap around.
    // A piece at 1000 flushes up to 900, one at 40 up to 0.
    hapBamWriter->flush(piece.start < kHapBamLag ? 0 : int(piece.start - kHapBamLag));
    const uint32_t s = uint32_t(ref.genomeLoc.start), e = uint32_t(ref.genomeLoc.stop);
    const size_t H = haps.size();
    const Read& tmpl = *clips.front().read;
    // Haplotypes become records of their own, shaped after the template read and pushed ahead of
    // the reads. The ZH tag is built from the region's bounds and the haplotype's index, which
    // tells equal indices of different regions apart.
    for (size_t j = 0; j < H; ++j) {
        HapRead read(*haps[j], tmpl);
        BamRecordPtr b = makeBamRecord();
        read.toBam(b.get());
        addStringTag(b.get(), "ZH", haplotypeTag(s, e, int(j)));
        hapBamWriter->pushInRegion(std::move(b), s);
    }
    hapBamWriter->pushRealignedReads(s, e, clips, likelihoods, H, true);
}
