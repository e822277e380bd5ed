#pragma once
// Summaries of the draws of one model parameter: the posterior mode (the
// maximum of a Gaussian kernel density estimate), the narrowest interval
// holding a share 1 - alpha of the draws, and the nine deciles.
#include <array>
#include <cstddef>
#include <vector>

// Twelve doubles in this order; any of them may be NaN (a parameter without
// data has NaN draws).
struct PosteriorSummary {
    double center;
    double lower;
    double upper;
    // The 10th, 20th, ..., 90th percentiles.
    std::array<double, 9> deciles;
};

// The mean over the samples of the normal density with standard deviation
// `bandwidth` centred on each sample, at `point`; 0 for no samples.
double gaussianKernelDensity(double point, const std::vector<double>& samples, double bandwidth);

// Fills summary.deciles with `percentile` of the samples at 10, 20, ..., 90.
// Throws std::invalid_argument "Cannot get percentile for zero-length
// dataset." for no samples. The array form reorders its n values, the vector
// form works on a copy.
void computeDeciles(const std::vector<double>& samples, PosteriorSummary& summary);
void computeDeciles(double* samples, int n, PosteriorSummary& summary);

// The summary of `samples` (left unchanged) with a 1 - alpha interval.
// Throws std::invalid_argument "Cannot get posterior for zero-length
// dataset." for no samples and "Alpha should be within 0 and 1." unless
// 0 < alpha < 1. A NaN mean makes center and bounds NaN. The mode search
// evaluates the density at most 101 times, each linear in the sample count.
PosteriorSummary summarizePosterior(const std::vector<double>& samples, double alpha);

// One summarizePosterior per index i < count, over entry i of every draw in
// order (a sampler's kept vectors of per-segment values).
std::vector<PosteriorSummary> summarizeColumns(const std::vector<std::vector<double>>& draws, size_t count,
                                               double alpha);
