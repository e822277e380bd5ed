#pragma once
// Removal of a known contaminating fraction of each sample's informative
// reads at one site of the tumor/normal assembly callers, before the site
// is called. The reads go from the allele, or pair of alleles, whose
// thinning leaves the allele counts the lowest score; inside an allele the
// first reads or a reproducible pseudo-random choice of them. The outcome
// is CLIP_PASS_DOWNSAMPLE on every retained clip that takes part (status
// bits CLIP_PASS_BASE_FILTER, CLIP_WELL_MODELED and CLIP_OVERLAPS_LOCUS
// all set); a dropped clip's status is left as it was.
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/pair/TumorNormalClips.h"
#include "algo/onco/pair/TumorNormalSamples.h"
#include "readdata/read/ReadClip.h"

// The settings of one engine, copied from its options.
struct ContaminationDownsampler {
    double tumorFraction = 0;
    double normalFraction = 0;
    int mode = 1;  // 0: the first reads of an allele; else a seeded choice
    // A later allele beats an earlier one only by more than this (log10).
    double tolerance = 1e-4;
    TumorNormalSamples samples;
    const char* tumorName = "";  // for the debug trace only
    const char* normalName = "";

    // The site: the clips with their status words, the read x allele matrix
    // (status.size() rows of alleles.size() log10 values, reference first)
    // and the site's allele texts with their matrix columns, the reference
    // first. Debug bit 0x100 traces the choice on standard error.
    void apply(const std::vector<ReadClip>& clips, const std::vector<std::pair<std::string, int>>& alleles,
               const double* readLikelihoods, int debugLevel, std::vector<int>& status) const;
    // One sample: the tumor's clips, or every other clip, whose status has
    // every bit of `statusMask`. A clip is informative when its best allele
    // beats its second by more than kInformativeMargin; at a site without an
    // alternate allele no clip is, and every clip is kept.
    void downsample(const std::vector<ReadClip>& clips, std::vector<int>& status, int statusMask, bool tumor,
                    double fraction, bool debug, const std::vector<std::pair<std::string, int>>& alleles,
                    const double* readLikelihoods) const;
};

// The score of a vector of allele counts with `total` reads: with L the
// largest and S the second largest count, min(total - L, total - 2S). It is
// 0 for reads all on one allele and for two equal alleles with nothing else.
int downsampleTargetScore(std::vector<int> counts, int total);
// The novo engine's name for the same score.
inline int downsampleScore(std::vector<int> counts, int total) {
    return downsampleTargetScore(std::move(counts), total);
}
