// Somassem2's genotyping of a region piece: read-haplotype likelihoods in
// pool tasks, realignment, the well-modelled marks, the realigned-read BAM
// and the debug listings, then per-region calling (Somassem2Call.cpp).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "algo/assembler/Haplotype.h"
#include "algo/onco/pair/TumorNormalRegionSteps.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/LikelihoodTasks.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"

namespace {

// The clip's qualities (mate overlap applied) laid out by read offset in
// `buffer`, for dumpRead.
const uint8_t* qualitiesByOffset(const ReadClip& clip, std::vector<uint8_t>& buffer) {
    // The buffer is reused from clip to clip and not cleared, so only the bytes from soff up to
    // the clip's end mean something. The returned pointer lasts until the next call with the same
    // buffer.
    buffer.resize(size_t(clip.read->len));
    const uint8_t* q = clip.getQuals(buffer.data() + clip.soff);
    // A pointer other than the one passed in means the buffer was not used. The read's own array
    // is handed out then, as it is already indexed by read offset.
    if (q != buffer.data() + clip.soff) return clip.read->getQual();
    return buffer.data();
}

}  // namespace

// Hands scoreRegionReads two callbacks: one applies the engine's read selection to status and
// likelihoods, the other prints a single clip by its index. The clipQualityListings rule changes
// only the listing's heading and the qualities it shows.
void Somassem2::Engine::pairhmm(const Interval& region, const Interval& /*window*/,
                                const std::vector<Allele>& hapAlleles, const std::vector<ReadClip>& clips, int debug,
                                std::vector<int>& status, std::vector<double>& likelihoods) {
    const bool somassem2 = rules().clipQualityListings;
    std::vector<uint8_t> quals;
    scoreRegionReads(
        algo->hmm.get(), ctx->coop, phmm_chunk_size, region, hapAlleles, clips, debug, status, likelihoods,
        [&] { selectLikelihoodReads(hapAlleles, clips, status, likelihoods); },
        somassem2 ? "c reads after filtering:\n" : "reads after filtering:\n",
        [&](size_t i) {
            const ReadClip& c = clips[i];
            dumpRead(messageFile(), int(i), *c.read, uint32_t(c.sloc), c.soff, c.eoff,
                     somassem2 ? qualitiesByOffset(c, quals) : c.read->getQual());
        });
}

void Somassem2::Engine::realign(const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                                const std::vector<Allele>& hapAlleles, const std::vector<double>& likelihoods,
                                int debug, std::vector<const Haplotype*>& outHaps, std::vector<ReadClip>& clips,
                                std::vector<std::unique_ptr<RealignedRead>>& owned) {
    realignClips(rules(), ref, haps, hapAlleles, likelihoods, debug, outHaps, clips, owned);
}

void Somassem2::Engine::releaseRealignedReads(std::vector<ReadClip>& clips,
                                              std::vector<std::unique_ptr<RealignedRead>>& owned) {
    releaseRealigned(clips, owned);
}

// The steps depend on each other: buildVariants fills the haplotype alleles that pairhmm scores
// the clips against, and its likelihoods then drive realignment, the well-modelled marks and
// calling. Clips are made afresh from the reads here, apart from those used for assembly.
void Somassem2::Engine::calcRegion(const Interval& piece, const Interval& callable, const Interval& extended,
                                   const Haplotype& ref, const std::vector<const Haplotype*>& haps,
                                   const ReadList& reads, VarMap& varMap) {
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
        // Somassem orders its base-quality clips once more.
        makeRegionClips(extended, reads, clip_by_minbq, min_base_qual, rules().sortRegionClips, clips, mateIndex);
    }
    // The level comes from the callable interval, not from the padded window processRegion asks
    // about, so the two can differ for one piece.
    const int debug = debugLevel(callable.start, callable.end);
    if ((debug & 0x20) && rules().clipQualityListings) {
        printMessageText("c reads before phmm\n");
        std::vector<uint8_t> quals;
        for (size_t i = 0; i < clips.size(); ++i) {
            const ReadClip& c = clips[i];
            dumpRead(messageFile(), int(i), *c.read, uint32_t(c.sloc), c.soff, c.eoff, qualitiesByOffset(c, quals));
        }
    } else if (debug & 0x20) {
        dumpReadClips(messageFile(), clips);
    }
    std::vector<int> status;
    std::vector<double> likelihoods;
    pairhmm(callable, extended, hapAlleles, clips, debug, status, likelihoods);

    // Realignment works on a copy, so `clips` stays as pairhmm scored it. status and likelihoods
    // were filled for `clips` but are used with `realigned` from here on, so both lists must keep
    // the same clip order.
    std::vector<ReadClip> realigned = copyClips(clips);
    std::vector<const Haplotype*> outHaps;
    std::vector<std::unique_ptr<RealignedRead>> owned;
    {
        OLVEX_PROFILE_SCOPE("realign");
        realign(ref, haps, hapAlleles, likelihoods, debug, outHaps, realigned, owned);
    }

    const size_t H = hapAlleles.size();
    // Must run before the 0x10 listing and callRegion, which both take the status it updates.
    markWellModeled(realigned, likelihoods, H, max_error_per_read, status);

    if (hapBamWriter && !realigned.empty()) {
        OLVEX_PROFILE_SCOPE("write_bam");
        writeRealignedReads(piece, ref, outHaps, realigned, likelihoods);
    }

    if (debug & 0x10) {
        printHaplotypeLines(messageFile(), outHaps);
        listClipsBySample(messageFile(), rules(), realigned,
                          TumorNormalSamples{algo->tumorSampleId, algo->normalSampleId}, likelihoods.data(), H,
                          [&status](size_t i) { return (status[i] & CLIP_WELL_MODELED) != 0; });
    }

    // Filled by callRegion through the pointer and passed on to regionGenotyped; it stays 0 if
    // nothing sets it.
    int phased = 0;
    {
        OLVEX_PROFILE_SCOPE("call_region");
        callRegion(callable, ref, reads, realigned, hapAlleles, debug, mateIndex, likelihoods, varMap, status, &phased);
    }
    regionGenotyped(callable, haps, hapAlleles, likelihoods, realigned, status, phased);
    // Comes last because the BAM writer, the listing, callRegion and regionGenotyped all use the
    // realigned clips, whose reads may be held by `owned`.
    releaseRealignedReads(realigned, owned);
}

void Somassem2::Engine::writeRealignedReads(const Interval& piece, const Haplotype& ref,
                                            const std::vector<const Haplotype*>& haps,
                                            const std::vector<ReadClip>& clips,
                                            const std::vector<double>& likelihoods) {
    writeRealignedRegion(*hapBamWriter, piece, ref, haps, clips, likelihoods);
}
