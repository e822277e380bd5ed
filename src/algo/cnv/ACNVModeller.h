#pragma once
// The last stage of the tumor/normal copy-number model: fits the copy-ratio
// and allele-fraction models on a list of joint segments, joins neighbours
// whose posteriors are alike, and writes the modelled segments with the
// global parameters as three tab-separated files.
//
// Single-threaded, under copyNumberLock(): the allele-fraction fit uses the
// process-wide optimiser and changes the data object in place.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/AllelicFractionModeller.h"
#include "algo/cnv/CopyRatioModeller.h"
#include "algo/cnv/PosteriorSummary.h"
#include "algo/cnv/Segments.h"
#include "base/JavaUtilRandom.h"

class AllelicFraction;

// True when either center is NaN or the centers lie closer than t times the
// interval width of either summary (both strict).
bool segmentsSimilar(const PosteriorSummary& a, const PosteriorSummary& b, double t);

// The summary of a merged segment: the precision-weighted mean of two
// finite centers with bounds at ± its standard deviation and a's deciles;
// with one NaN center the other summary whole, with two a's. A half-width
// is floored at 1e-10, so a zero-width interval (one kept draw, a stuck
// sampler) weighs as an exact value instead of turning the center into NaN,
// which would make every later neighbour count as similar.
PosteriorSummary combinePosteriorSummaries(const PosteriorSummary& a, const PosteriorSummary& b);

class ACNVModeller {
public:
    // The data must outlive the modeller; each segment's site range indexes
    // its het sites.
    ACNVModeller(std::vector<JointSegment> segments, AllelicFraction* data, int numSamplesCR, int burnInCR,
                 int numSamplesAF, int burnInAF);
    virtual ~ACNVModeller() = default;

    // Refits both models on the current segments, each from the seed-42
    // generator, and replaces both summary lists.
    void fitModel();
    void fit() { fitModel(); }
    // One left-to-right pass joining each segment into the last kept one
    // when they share a contig and both summaries are similar. Needs at
    // least one segment; the models keep their draws until the next fit.
    void mergeSimilarSegments(double copyRatioThreshold, double alleleFractionThreshold);
    // outputName + ".seg", ".af.param" and ".cr.param". Summaries come
    // first, so a model without kept draws fails before any file exists;
    // the three files are created through the run's file list.
    void writeModeledSegments(const std::string& outputName, const std::string& sampleName);
    void writeResults(const std::string& outputName, const std::string& sampleName) {
        writeModeledSegments(outputName, sampleName);
    }

    std::vector<JointSegment> segments;
    AllelicFraction* data;
    JavaUtil::Random generator;
    int32_t numSamplesCR, burnInCR, numSamplesAF, burnInAF;
    std::vector<PosteriorSummary> copyRatioSummaries;
    std::vector<PosteriorSummary> alleleFractionSummaries;
    CopyRatioModeller copyRatioModeller;
    AllelicFractionModeller alleleFractionModeller;
};

// The merging rounds after the first fit: up to `iterations` passes of
// `merge` (one merging pass; returns the segment counts before and after),
// a `fit` after every `resampleAfter`-th pass (0: none between passes),
// and a last fit when a pass changes nothing (then no more passes) or after
// the last pass. Progress lines go to `log` when it is not null.
void runMergingRounds(int iterations, int resampleAfter, FILE* log,
                      const std::function<std::pair<size_t, size_t>()>& merge, const std::function<void()>& fit);
