// The novo engine's read-haplotype likelihoods of a region, the reads moved
// onto their best haplotypes and the region's area information: the same
// machinery as the other tumor/normal assembly callers (TumorNormalRegion.h,
// AreaInfoFile.h), with the novo engine's read selection and debug lines.
#include <memory>
#include <vector>

#include "algo/onco/pair/TumorNormalRegion.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/Printer.h"
#include "readdata/read/Read.h"

// The shared scorer gets the read selection as a callback that works on the same clipStatus and
// likelihoods buffers it was handed, so selectReads() can mark rejected rows in place. The second
// callback prints one clip by its index for the debug listing. The padded interval plays no part
// here.
void SomassemNovoBase::Engine::pairhmm(const Interval& callable, const Interval& /*padded*/,
                                       const std::vector<Allele>& haplotypes, const std::vector<ReadClip>& clips,
                                       int debugMask, std::vector<int>& clipStatus, std::vector<double>& likelihoods) {
    scoreRegionReads(
        algo->hmm.get(), ctx->coop, phmm_chunk_size, callable, haplotypes, clips, debugMask, clipStatus, likelihoods,
        [&] { selectReads(haplotypes, clips, clipStatus, likelihoods); }, "reads after filtering:\n",
        [&](size_t i) {
            const ReadClip& c = clips[i];
            printReadClipLine(messageFile(), int(i), *c.read, uint32_t(c.sloc), c.soff, c.eoff, c.read->getQual(),
                              normalSampleId);
        });
}

// The clips passed in are changed, so calcRegion() hands over a copy. Reads created on the way
// belong to owned, which must stay alive as long as the clips are used and is given back through
// releaseRealignedReads().
void SomassemNovoBase::Engine::realign(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                                       const std::vector<Allele>& haplotypeAlleles,
                                       const std::vector<double>& likelihoods, int debugMask,
                                       std::vector<const Haplotype*>& outHaplotypes, std::vector<ReadClip>& clips,
                                       std::vector<std::unique_ptr<RealignedRead>>& owned) {
    realignClips(regionRules(), reference, haplotypes, haplotypeAlleles, likelihoods, debugMask, outHaplotypes, clips,
                 owned);
}

// The outcome is both returned and stored in info.valid, which calcRegion() and writeAreaInfo()
// test later. countTumor and countOthers select the samples that contribute, so the same inputs
// can give joint, tumor or normal figures.
bool SomassemNovoBase::Engine::calc_area_info(const std::vector<Allele>& haplotypeAlleles,
                                              const std::vector<int>& haplotypeOrder,
                                              const std::vector<double>& likelihoods,
                                              const std::vector<ReadClip>& clips, const std::vector<int>& clipStatus,
                                              AreaInfo& info, bool countTumor, bool countOthers, bool verbose) const {
    info.valid =
        calcAreaInfo(haplotypeAlleles, haplotypeOrder, likelihoods, clips, clipStatus,
                     TumorNormalSamples{tumorSampleId, normalSampleId}, info, countTumor, countOthers, verbose);
    return info.valid;
}

// Does nothing unless the shard has an area stream open and the figures are valid, so callers need
// not test for the stream.
void SomassemNovoBase::Engine::writeAreaInfo(const Interval& callable, const AreaInfo& info) {
    if (areaInfo && info.valid) writeAreaInfoLine(areaInfo, callable, info, algo->name, areaInfoPart.path());
}
