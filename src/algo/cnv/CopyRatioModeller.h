#pragma once
// The copy-ratio level of each of a fixed list of segments from the
// copy-ratio values of their targets, by Markov chain Monte Carlo: a target
// is an inlier, normal around its segment's mean with a variance shared by
// all segments, or with probability p an outlier, uniform over the data's
// range. Each iteration slice-samples the variance, draws p from its
// conjugate beta, slice-samples the means and redraws every target's
// outlier indicator.
//
// Single-threaded: the generator is the caller's.
#include <cstdint>
#include <vector>

#include "algo/cnv/PosteriorSummary.h"
#include "algo/cnv/Segments.h"
#include "base/JavaUtilRandom.h"

class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() = default;

    // The targets' values of every segment, starting values (each segment's
    // mean, the pooled variance, p = 0.05), slice widths, no draws. The
    // variance starts at the mean of the sample variances of the segments
    // with at least two targets, or, when none has, at the sample variance
    // of all values.
    void initialize(const std::vector<JointSegment>& list);
    // numSamples - 1 iterations; those from burnIn on are kept.
    void fitMCMC(JavaUtil::Random& generator, int numSamples, int burnIn);

    void sampleVariance(JavaUtil::Random& generator);
    void sampleOutlierProbability(JavaUtil::Random& generator);
    // NaN, without a draw, for a segment without targets.
    void sampleSegmentMeans(JavaUtil::Random& generator);
    // Exactly one nextDouble per target.
    void sampleOutlierIndicators(JavaUtil::Random& generator);

    // One summary of the kept means per segment; throws
    // std::invalid_argument "Cannot get posterior for zero-length dataset."
    // when there are none.
    std::vector<PosteriorSummary> segmentSummaries(double alpha) const;

    std::vector<double> means;
    std::vector<std::vector<bool>> outliers;
    double variance = 0;
    double outlierProbability = 0;
    std::vector<std::vector<double>> meanDraws;
    std::vector<std::vector<std::vector<bool>>> outlierDraws;
    std::vector<double> varianceDraws;
    std::vector<double> outlierProbabilityDraws;
    std::vector<JointSegment> segments;
    std::vector<std::vector<double>> values;
    double varianceInit = 0;
    double varianceWidth = 0;
    double dataMin = 0, dataMax = 0;
    double meanWidth = 0;
    double logOutlierDensity = 0;
    int32_t N = 0;

private:
    // Per segment, the count, mean and centred sum of squares of its inlier
    // values: with them a log-likelihood evaluation inside a slice sample
    // costs O(1) instead of a pass over the targets.
    struct InlierStats {
        double count = 0, mean = 0, squares = 0;
    };
    std::vector<InlierStats> stats_;
    void updateInlierStats();
};
