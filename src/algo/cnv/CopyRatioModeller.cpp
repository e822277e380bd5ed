/*
 * Fits segment levels, a shared variance and an outlier rate to copy-ratio values by repeated
 * conditional sampling. initialize copies the values out of the segments and sets starting values,
 * bounds and slice widths; fitMCMC then runs the four sampling steps in turn and stores the draws
 * that segmentSummaries condenses. The steps pass their results on through the member fields and
 * through stats_, which describes the inliers under the current outlier flags. stats_ has to be
 * rebuilt after any change to values or outliers, as initialize and sampleOutlierIndicators do at
 * their ends.
 */
#include "algo/cnv/CopyRatioModeller.h"

#include <boost/math/special_functions/beta.hpp>
#include <cmath>
#include <limits>

#include "algo/cnv/SegmentJoin.h"
#include "algo/cnv/SliceSampler.h"
#include "base/Log10Math.h"

namespace {

// log10(e): a natural logarithm times this is the base-10 logarithm that normalizeLog10 is given.
constexpr double kLog10E = 0.4342944819032518;
constexpr double kTwoPi = 6.283185307179586;

// The sample variance by the corrected two-pass formula.
double sampleVarianceOf(const std::vector<double>& x) {
    const double n = static_cast<double>(x.size());
    double sum = 0;
    for (double v : x) sum += v;
    const double mean = sum / n;
    double squares = 0, deviations = 0;
    for (double v : x) {
        squares += (v - mean) * (v - mean);
        deviations += v - mean;
    }
    // In exact arithmetic deviations is 0; the term takes out the rounding error left in mean. At
    // least two values are needed, as one gives 0 / 0, which is NaN.
    return (squares - deviations * deviations / n) / (n - 1);
}

}  // namespace

void CopyRatioModeller::initialize(const std::vector<JointSegment>& list) {
    segments = list;
    means.clear();
    outliers.clear();
    values.clear();
    // The range starts inverted, so that the first value read sets both ends.
    dataMin = 2147483647.0;
    dataMax = -2147483647.0;
    N = 0;
    double varianceSum = 0;
    int varianceCount = 0;
    std::vector<double> all;
    for (const JointSegment& s : segments) {
        std::vector<double> x;
        // With a cnvCount of 0 the loop ends before cnvSegments is dereferenced, and x stays
        // empty.
        for (int i = s.cnvBegin; s.cnvCount > 0 && i < s.cnvEnd; ++i) {
            const double v = copyRatioValue(*s.cnvSegments, i);
            x.push_back(v);
            ++N;
            dataMin = std::min(dataMin, v);
            dataMax = std::max(dataMax, v);
        }
        double sum = 0;
        for (double v : x) sum += v;
        // A segment without targets still gets its entry here and below, so that means, outliers
        // and values share the index of segments.
        means.push_back(x.empty() ? std::numeric_limits<double>::quiet_NaN() : sum / static_cast<double>(x.size()));
        if (x.size() >= 2) {
            varianceSum += sampleVarianceOf(x);
            ++varianceCount;
        }
        all.insert(all.end(), x.begin(), x.end());
        outliers.emplace_back(x.size(), false);
        values.push_back(std::move(x));
    }
    // A segment of one target has no sample variance; a plain average over
    // all segments would be NaN and stall the sampler.
    varianceInit = varianceCount > 0 ? varianceSum / varianceCount : sampleVarianceOf(all);
    // For a varianceInit of 0.02 and N = 10000 this is sqrt(0.04 / 10000) / 10 = 0.0002.
    varianceWidth = std::sqrt(2 * varianceInit / N) / 10;
    // The standard error of the mean of a segment of average size: 100 segments, a variance of
    // 0.02 and N = 10000 give sqrt(0.02 / 100), about 0.014.
    meanWidth = std::sqrt(static_cast<double>(segments.size()) * varianceInit / N);
    // The log density of a uniform over the data's range: values from 0.5 to 2.5 give -ln 2.
    logOutlierDensity = -std::log(dataMax - dataMin);
    variance = varianceInit;
    outlierProbability = 0.05;
    meanDraws.clear();
    outlierDraws.clear();
    varianceDraws.clear();
    outlierProbabilityDraws.clear();
    // Needs values and the cleared outlier flags in place; the first statistics therefore cover
    // every target.
    updateInlierStats();
}

// Takes two passes per segment, since the squares are centred on the finished mean. A segment
// without inliers keeps zeros in all three statistics.
void CopyRatioModeller::updateInlierStats() {
    stats_.assign(segments.size(), {});
    for (size_t i = 0; i < values.size(); ++i) {
        InlierStats& s = stats_[i];
        double sum = 0;
        for (size_t t = 0; t < values[i].size(); ++t)
            if (!outliers[i][t]) {
                sum += values[i][t];
                ++s.count;
            }
        if (s.count == 0) continue;
        s.mean = sum / s.count;
        for (size_t t = 0; t < values[i].size(); ++t)
            if (!outliers[i][t]) s.squares += (values[i][t] - s.mean) * (values[i][t] - s.mean);
    }
}

// The sampling steps evaluate the inliers' log-likelihoods in closed form
// from their statistics: the sum of (x - m)^2 over a segment's inliers is
// their centred squares plus count x (inlier mean - m)^2.
void CopyRatioModeller::sampleVariance(JavaUtil::Random& generator) {
    double squares = 0, count = 0;
    for (size_t i = 0; i < stats_.size(); ++i) {
        // The mean of a segment without targets is NaN, and even 0 x NaN would turn the whole sum
        // into NaN.
        if (stats_[i].count == 0) continue;
        const double shift = stats_[i].mean - means[i];
        // For inliers 1 and 3 and a segment mean of 1 this adds 2 + 2 x 1 = 4, the same as 0 + 4
        // taken one by one.
        squares += stats_[i].squares + stats_[i].count * shift * shift;
        count += stats_[i].count;
    }
    // The log-likelihood leaves out the 2 pi term, which is the same for every w. The lower bound
    // above 0 keeps the division and the logarithm finite.
    variance = sliceSample(
        generator, [&](double w) { return -(squares / (2 * w) + 0.5 * count * std::log(w)); }, 1e-10, 10, variance,
        varianceWidth);
}

void CopyRatioModeller::sampleOutlierProbability(JavaUtil::Random& generator) {
    int64_t k = 0;
    for (const auto& segment : outliers)
        for (bool outlier : segment) k += outlier;
    const double u = generator.nextDouble();
    // Inverts the beta distribution function at the single uniform draw. The prior Beta(5, 95) has
    // the mean 0.05; 10 outliers among 1000 targets make it Beta(15, 1085).
    outlierProbability = boost::math::ibeta_inv(5.0 + static_cast<double>(k), 95.0 + static_cast<double>(N - k), u);
}

void CopyRatioModeller::sampleSegmentMeans(JavaUtil::Random& generator) {
    std::vector<double> drawn;
    drawn.reserve(means.size());
    for (size_t i = 0; i < means.size(); ++i) {
        if (values[i].empty()) {
            drawn.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        // If all targets of the segment are outliers, count and squares are 0 and the density is
        // flat between dataMin and dataMax.
        const InlierStats s = stats_[i];
        const double v = variance;
        drawn.push_back(sliceSample(
            generator, [&](double m) { return -(s.squares + s.count * (s.mean - m) * (s.mean - m)) / (2 * v); },
            dataMin, dataMax, means[i], meanWidth));
    }
    means = std::move(drawn);
}

void CopyRatioModeller::sampleOutlierIndicators(JavaUtil::Random& generator) {
    // The uniform density is the same for every target, so the outlier's log weight is worked out
    // once, before the loops.
    const double logOut = (std::log(outlierProbability) + logOutlierDensity) * kLog10E;
    const double inlierConstant = std::log(1 - outlierProbability) - 0.5 * std::log(kTwoPi * variance);
    for (size_t i = 0; i < values.size(); ++i) {
        for (size_t t = 0; t < values[i].size(); ++t) {
            const double d = values[i][t] - means[i];
            const double logIn = (inlierConstant - d * d / (2 * variance)) * kLog10E;
            double q;
            const bool inImpossible = std::isinf(logIn) && logIn < 0;
            const bool outImpossible = std::isinf(logOut) && logOut < 0;
            // A weight of zero has the logarithm minus infinity, as logOut has for an
            // outlierProbability of 0. Such cases are settled here and kept out of the
            // normalisation.
            if (inImpossible || outImpossible) {
                q = inImpossible && outImpossible ? 0.5 : inImpossible ? 1.0 : 0.0;
            } else {
                double pair[2] = {logOut, logIn};
                normalizeLog10(pair, pair + 2);
                // The outlier's share of both weights: log10 weights of -2 and -1 give 0.01 /
                // 0.11, about 0.09.
                q = pair[0];
            }
            // nextDouble lies in [0, 1), so with the strict comparison a q of 1 always flags the
            // target and a q of 0 never does.
            outliers[i][t] = q > generator.nextDouble();
        }
    }
    updateInlierStats();
}

// The first two steps and the means use the flags of the iteration before. With numSamples 100 and
// burnIn 50, t runs from 1 to 99 and 50 draws are kept. Draws are appended, so a second call
// without initialize carries the chain on.
void CopyRatioModeller::fitMCMC(JavaUtil::Random& generator, int numSamples, int burnIn) {
    for (int t = 1; t < numSamples; ++t) {
        sampleVariance(generator);
        sampleOutlierProbability(generator);
        sampleSegmentMeans(generator);
        sampleOutlierIndicators(generator);
        if (t >= burnIn) {
            varianceDraws.push_back(variance);
            outlierProbabilityDraws.push_back(outlierProbability);
            meanDraws.push_back(means);
            outlierDraws.push_back(outliers);
        }
    }
}

std::vector<PosteriorSummary> CopyRatioModeller::segmentSummaries(double alpha) const {
    // Each segment is one column of meanDraws; one without targets has NaN in every draw.
    return summarizeColumns(meanDraws, segments.size(), alpha);
}
