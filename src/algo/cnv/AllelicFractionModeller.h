#pragma once
// The minor-allele fraction of each of a fixed list of segments from the
// allele counts at their het sites, by slice-sampling Markov chain Monte
// Carlo of the allele-fraction model (AllelicFraction.h): the three global
// parameters, then each segment's fraction, per iteration.
//
// Single-threaded, under copyNumberLock(): the data object is changed in
// place (its minor fractions follow the draws) and its starting estimates
// come from the shared optimiser.
#include <vector>

#include "algo/cnv/PosteriorSummary.h"
#include "algo/cnv/Segments.h"
#include "base/JavaUtilRandom.h"

class AllelicFraction;

class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() = default;

    // Starting values from data->fitParameters() over the data's SNP
    // segments (one per entry of `segments`), slice widths at them, no
    // draws. The data must outlive the fit.
    void initialize(const std::vector<JointSegment>& segments, AllelicFraction* data);
    // numSamples - 1 iterations; those from burnIn on are kept.
    void fitMCMC(JavaUtil::Random& generator, int numSamples, int burnIn);

    void sampleMeanBias(JavaUtil::Random& generator);
    void sampleBiasVariance(JavaUtil::Random& generator);
    void sampleOutlierProbability(JavaUtil::Random& generator);
    // NaN, without a draw, for a segment without sites.
    void sampleMinorFractions(JavaUtil::Random& generator);

    // One summary of the kept draws per segment; throws
    // std::invalid_argument "Cannot get posterior for zero-length dataset."
    // when there are none.
    std::vector<PosteriorSummary> segmentSummaries(double alpha) const;

    double meanBias = 0, biasVariance = 0, outlierProbability = 0;
    std::vector<double> minorFractions;
    std::vector<double> meanBiasDraws, biasVarianceDraws, outlierProbabilityDraws;
    std::vector<std::vector<double>> minorFractionDraws;
    std::vector<JointSegment> segments;
    AllelicFraction* data = nullptr;
    double meanBiasWidth = 0, biasVarianceWidth = 0, outlierProbabilityWidth = 0;
    std::vector<double> minorFractionWidths;
};
