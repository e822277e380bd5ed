/*
 * Runs a Markov chain over the allele-fraction model. initialize starts it at the data object's
 * own fit and estimates slice widths there; fitMCMC then updates one parameter after another,
 * given the latest values of the rest, and keeps the states from burn-in on. initialize has to
 * come first, since the samplers read the data pointer and widths it sets. The order of the
 * sampling calls is also the order in which the generator is consumed, so changing it changes the
 * draws of a seed.
 */
#include "algo/cnv/AllelicFractionModeller.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/SliceSampler.h"

void AllelicFractionModeller::initialize(const std::vector<JointSegment>& list, AllelicFraction* fraction) {
    // Entry i of the list and SNP segment i share one fraction, width and summary column, so the
    // two counts must agree.
    if (list.size() != fraction->segmentCount())
        throw std::invalid_argument("Allele fraction model: " + std::to_string(list.size()) + " segments but " +
                                    std::to_string(fraction->segmentCount()) + " SNP segments in the data.");
    segments = list;
    data = fraction;
    data->fitParameters();
    meanBias = data->meanBias;
    biasVariance = data->biasVariance;
    outlierProbability = data->outlierProbability;
    minorFractions = data->minorFractions;

    const AllelicFraction& d = *data;
    meanBiasWidth =
        estimateSliceWidth([&](double x) { return d.logLikelihood(x, biasVariance, outlierProbability); }, meanBias);
    biasVarianceWidth =
        estimateSliceWidth([&](double x) { return d.logLikelihood(meanBias, x, outlierProbability); }, biasVariance);
    outlierProbabilityWidth =
        estimateSliceWidth([&](double x) { return d.logLikelihood(meanBias, biasVariance, x); }, outlierProbability);
    minorFractionWidths.assign(segments.size(), 0);
    for (size_t i = 0; i < segments.size() && i < minorFractions.size(); ++i)
        minorFractionWidths[i] = estimateSliceWidth(
            [&](double x) { return d.segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, x); },
            minorFractions[i]);

    meanBiasDraws.clear();
    biasVarianceDraws.clear();
    outlierProbabilityDraws.clear();
    minorFractionDraws.clear();
}

void AllelicFractionModeller::sampleMeanBias(JavaUtil::Random& generator) {
    const AllelicFraction& d = *data;
    meanBias = sliceSample(
        generator, [&](double x) { return d.logLikelihood(x, biasVariance, outlierProbability); }, 0, 5, meanBias,
        meanBiasWidth);
}

void AllelicFractionModeller::sampleBiasVariance(JavaUtil::Random& generator) {
    const AllelicFraction& d = *data;
    biasVariance = sliceSample(
        generator, [&](double x) { return d.logLikelihood(meanBias, x, outlierProbability); }, 0, 1, biasVariance,
        biasVarianceWidth);
}

void AllelicFractionModeller::sampleOutlierProbability(JavaUtil::Random& generator) {
    const AllelicFraction& d = *data;
    outlierProbability = sliceSample(
        generator, [&](double x) { return d.logLikelihood(meanBias, biasVariance, x); }, 0, 0.1, outlierProbability,
        outlierProbabilityWidth);
}

void AllelicFractionModeller::sampleMinorFractions(JavaUtil::Random& generator) {
    const AllelicFraction& d = *data;
    std::vector<double> drawn;
    drawn.reserve(minorFractions.size());
    for (size_t i = 0; i < minorFractions.size(); ++i) {
        auto [first, end] = d.segmentSites(i);
        if (first >= end) {
            // The NaN keeps later fractions at their segments' indices.
            drawn.push_back(std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        drawn.push_back(sliceSample(
            generator,
            [&](double x) { return d.segmentLogLikelihood(i, meanBias, biasVariance, outlierProbability, x); }, 0, 0.5,
            minorFractions[i], minorFractionWidths[i]));
    }
    // Replacing the fractions only after the loop loses nothing: a segment's density reads its own
    // trial fraction and the global parameters, not its neighbours' fractions.
    minorFractions = std::move(drawn);
}

void AllelicFractionModeller::fitMCMC(JavaUtil::Random& generator, int numSamples, int burnIn) {
    // Counting from 1 gives one iteration fewer than numSamples: with 100 and a burn-in of 50,
    // iterations 1 to 99 run and 50 to 99 are kept, 50 draws.
    for (int t = 1; t < numSamples; ++t) {
        sampleMeanBias(generator);
        sampleBiasVariance(generator);
        sampleOutlierProbability(generator);
        sampleMinorFractions(generator);
        // logLikelihood takes no fractions as arguments and uses those of the data object; without
        // this copy the next global draws would be conditioned on outdated ones.
        data->minorFractions = minorFractions;
        if (t >= burnIn) {
            meanBiasDraws.push_back(meanBias);
            biasVarianceDraws.push_back(biasVariance);
            outlierProbabilityDraws.push_back(outlierProbability);
            minorFractionDraws.push_back(minorFractions);
        }
    }
}

std::vector<PosteriorSummary> AllelicFractionModeller::segmentSummaries(double alpha) const {
    return summarizeColumns(minorFractionDraws, segments.size(), alpha);
}
