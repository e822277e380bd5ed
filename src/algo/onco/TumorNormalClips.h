#pragma once
// What the two tumor/normal assembly callers (Somassem2, Somassem) share
// about the read clips of a region: the status word of each clip and which
// clips the read-haplotype likelihoods score.
#include <cstddef>
#include <vector>

#include "readdata/read/ReadClip.h"

// Bits of a clip's status word. From CLIP_OVERLAPS_LOCUS on they are per
// locus.
enum : int {
    CLIP_PASS_BASE_FILTER = 0x1,
    CLIP_WELL_MODELED = 0x2,
    CLIP_OVERLAPS_LOCUS = 0x4,
    CLIP_PASS_DOWNSAMPLE = 0x8,
    // The novo engine's syn modes: evidence for the low-mapping-quality
    // statistics, beside CLIP_PASS_OVERLAP for the others.
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,
    CLIP_PASS_OVERLAP = 0x40,
    CLIP_COUNTED = 0x80,
};

// The two engines, where their region machinery differs.
enum class TumorNormalCaller { Somassem2, Somassem };

// Marks the clips the likelihoods score with CLIP_PASS_BASE_FILTER and
// puts the excluded-read NaN in cell 0 of every other clip's row (rows of
// `rowLength` cells; status words of other clips left alone). Somassem2
// scores every clip with a base; Somassem only clips of 30 bases or more,
// whose read, unless it is the normal's, also has mapping quality
// minMapQual or more and no mate on another contig.
void selectLikelihoodReads(TumorNormalCaller caller, const std::vector<ReadClip>& clips, std::vector<int>& status,
                           double* likelihoods, size_t rowLength, int minMapQual, int normalSampleId);
