/*
 * Decides clip by clip whether the read-haplotype likelihoods take it in, by a rule that depends
 * on the calling engine: a passing clip gains a status bit, while a failing one has its likelihood
 * row marked so that calcAreaInfo skips it.
 */
#include "algo/onco/TumorNormalClips.h"

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcalgo/ReadMarks.h"
#include "readdata/read/Read.h"

namespace {

constexpr int kMinClipBases = 30;

bool scored(TumorNormalCaller caller, const ReadClip& clip, int minMapQual, int normalSampleId) {
    const int bases = clip.eoff - clip.soff;
    if (caller == TumorNormalCaller::Somassem2) return bases >= 1;
    if (bases < kMinClipBases) return false;
    const Read& read = *clip.read;
    // The normal's reads escape the quality and mate tests but not the length test; a negative
    // normalSampleId exempts no read.
    if (normalSampleId >= 0 && readSampleId(read) == normalSampleId) return true;
    return read.mapq >= minMapQual && !(read.status & READ_STATUS_BAD_MATE);
}

}  // namespace

void selectLikelihoodReads(TumorNormalCaller caller, const std::vector<ReadClip>& clips, std::vector<int>& status,
                           double* likelihoods, size_t rowLength, int minMapQual, int normalSampleId) {
    status.resize(clips.size(), 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (scored(caller, clips[i], minMapQual, normalSampleId))
            status[i] |= CLIP_PASS_BASE_FILTER;
        else if (rowLength > 0)
            likelihoods[i * rowLength] = excludedMark();
    }
}
