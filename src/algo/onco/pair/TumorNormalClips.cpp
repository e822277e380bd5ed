/*
 * Decides which read clips take part in likelihood scoring and records it twice, as a status bit
 * for a scored clip and as a mark in the matrix row of a rejected one, with thresholds taken from
 * the caller's rules.
 */
#include "algo/onco/pair/TumorNormalClips.h"

#include "algo/annotator/AnnotationContext.h"
#include "algo/vcalgo/ReadMarks.h"
#include "readdata/read/Read.h"

namespace {

bool scored(const TumorNormalRules& rules, const ReadClip& clip, int minMapQual, int normalSampleId) {
    const int bases = clip.eoff - clip.soff;
    if (bases < rules.minScoredBases) return false;
    // Without the mapping requirement, length alone decides. With it, reads of the normal sample
    // still pass on length alone; a negative normalSampleId turns that exemption off.
    if (!rules.scoreNeedsMapping) return true;
    const Read& read = *clip.read;
    if (normalSampleId >= 0 && readSampleId(read) == normalSampleId) return true;
    return read.mapq >= minMapQual && !(read.status & READ_STATUS_BAD_MATE);
}

}  // namespace

TumorNormalRules wellMappedClipRules() {
    TumorNormalRules r;
    r.linkMates = false;
    r.minScoredBases = 30;
    r.scoreNeedsMapping = true;
    r.bestFromFirst = false;
    r.leftAlignSingleIndel = false;
    r.overlapTolerance = 2e-6;
    r.overlapDropsBoth = false;
    r.likelihoodFormat = "\t%f";
    return r;
}

void selectLikelihoodReads(const TumorNormalRules& rules, const std::vector<ReadClip>& clips, std::vector<int>& status,
                           double* likelihoods, size_t rowLength, int minMapQual, int normalSampleId) {
    // Existing words are kept, so a bit set earlier survives and new bits are only added.
    status.resize(clips.size(), 0);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (scored(rules, clips[i], minMapQual, normalSampleId))
            status[i] |= CLIP_PASS_BASE_FILTER;
        else if (rowLength > 0)
            likelihoods[i * rowLength] = excludedMark();
    }
}
