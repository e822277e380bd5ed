/*
 * Reduces the draws of a parameter to a mode, a narrowest interval and nine deciles.
 * summarizePosterior takes the range, mean and spread first, because the mode search is handed all
 * of them; it then reads the interval off a sorted copy, which computeDeciles takes over last.
 * summarizeColumns repeats this for each index over a set of draw vectors. No state is kept
 * between calls.
 */
#include "algo/cnv/PosteriorSummary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "algo/cnv/BrentOptimizer.h"
#include "algo/cnv/OrderStatistics.h"

// Modellers repeat their draws bit for bit from a seed only under strict IEEE
// arithmetic.
#ifdef __FAST_MATH__
#error "the copy-number numeric kit must not be built with -ffast-math"
#endif

namespace {

// ln sqrt(2 pi)
constexpr double kLogSqrtTwoPi = 0.9189385332046727;

}  // namespace

double gaussianKernelDensity(double point, const std::vector<double>& samples, double bandwidth) {
    const double n = static_cast<double>(samples.size());
    // The normalising factor 1 / (bandwidth sqrt(2 pi)) goes into the exponent as a logarithm, so
    // bandwidth must be above 0.
    const double logNorm = std::log(bandwidth) + kLogSqrtTwoPi;
    double density = 0;
    for (double s : samples) {
        const double z = (point - s) / bandwidth;
        density += std::exp(-0.5 * z * z - logNorm) / n;
    }
    return density;
}

void computeDeciles(double* samples, int n, PosteriorSummary& summary) {
    if (n <= 0) throw std::invalid_argument("Cannot get percentile for zero-length dataset.");
    for (int i = 0; i < 9; ++i) summary.deciles[i] = percentile(samples, n, true, 10.0 * (i + 1));
}

void computeDeciles(const std::vector<double>& samples, PosteriorSummary& summary) {
    std::vector<double> copy(samples);
    computeDeciles(copy.data(), static_cast<int>(copy.size()), summary);
}

PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha) {
    if (samples.empty()) throw std::invalid_argument("Cannot get posterior for zero-length dataset.");
    if (!(alpha > 0 && alpha < 1)) throw std::invalid_argument("Alpha should be within 0 and 1.");
    const int n = static_cast<int>(samples.size());

    double sum = 0;
    double minimum = samples[0], maximum = samples[0];
    for (double s : samples) {
        sum += s;
        minimum = std::min(minimum, s);
        maximum = std::max(maximum, s);
    }
    const double mean = sum / n;
    // The second pass subtracts the rounding error left in the mean.
    double squares = 0, deviations = 0;
    for (double s : samples) {
        squares += (s - mean) * (s - mean);
        deviations += s - mean;
    }
    const double sd = std::sqrt((squares - deviations * deviations / n) / (n - 1));

    PosteriorSummary summary;
    // Draws that are all but equal would give a bandwidth near 0, by which the kernel divides;
    // their mean serves as the mode.
    if (std::abs(sd) < 1e-10) {
        summary.center = mean;
    } else if (std::isnan(mean)) {
        summary.center = mean;
    } else {
        // The normal-reference rule: for 32 draws n^-0.2 is 0.5, so the kernel's standard
        // deviation is 0.53 sd.
        const double bandwidth = 1.06 * sd * std::pow(n, -0.2);
        const BrentOptimizer optimizer(100, 0.01, 0.01 * (maximum - minimum));
        summary.center = optimizer
                             .optimize([&](double t) { return gaussianKernelDensity(t, samples, bandwidth); },
                                       BrentOptimizer::kMaximize, minimum, maximum, mean)
                             .first;
    }

    // One copy serves the interval (sorted) and then the deciles, whose
    // selection does not depend on the order it finds the values in.
    std::vector<double> sorted(samples);
    if (std::isnan(summary.center)) {
        summary.lower = summary.upper = std::numeric_limits<double>::quiet_NaN();
    } else {
        // NaN draws make the mean NaN and do not get here; they would break the strict ordering
        // that std::sort relies on.
        std::sort(sorted.begin(), sorted.end());
        // With n = 8 and alpha = 0.25, k is 6: the windows sorted[r] .. sorted[r + 6] for r = 0
        // and 1 hold 7 draws each. The strict comparison below keeps the first of equally narrow
        // windows.
        const int k = static_cast<int>(std::floor((1 - alpha) * n));
        summary.lower = sorted[0];
        summary.upper = sorted[n - 1];
        double width = summary.upper - summary.lower;
        for (int r = 0; r + k < n; ++r) {
            if (sorted[r + k] - sorted[r] < width) {
                summary.lower = sorted[r];
                summary.upper = sorted[r + k];
                width = sorted[r + k] - sorted[r];
            }
        }
    }
    computeDeciles(sorted.data(), n, summary);
    return summary;
}

std::vector<PosteriorSummary> summarizeColumns(const std::vector<std::vector<double>>& draws, size_t count,
                                               double alpha) {
    std::vector<PosteriorSummary> summaries;
    std::vector<double> column;
    for (size_t i = 0; i < count; ++i) {
        column.clear();
        // Every draw must hold at least `count` entries. With no draws and a count above 0 the
        // column is empty and summarizePosterior throws.
        for (const std::vector<double>& draw : draws) column.push_back(draw[i]);
        summaries.push_back(summarizePosterior(column, alpha));
    }
    return summaries;
}
