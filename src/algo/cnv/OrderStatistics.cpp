#include "algo/cnv/OrderStatistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void partitionFailed() { throw std::invalid_argument("Failed to perform array partition."); }

}  // namespace

int partitionArray(double* values, int lo, int hi, int pivotIndex) {
    if (pivotIndex < lo || pivotIndex > hi) partitionFailed();
    const double v = values[pivotIndex];
    if (std::isnan(v)) return pivotIndex;
    if (lo >= hi) return hi;
    int i = lo;
    int j = hi;
    // The pivot value itself bounds both scans, so neither leaves the range. A
    // NaN stops both (it compares false) and could be swapped back and forth
    // for ever: it ends the partition at its index instead, which the caller
    // reads as a NaN result. Every value is met by one of the scans before
    // they cross, so any NaN of the range is found by the first partition.
    while (i < j) {
        while (values[i] < v) ++i;
        while (values[j] > v) --j;
        if (std::isnan(values[i])) return i;
        if (std::isnan(values[j])) return j;
        if (values[i] == values[j]) {
            // Both equal v: step over the run of pivot values.
            ++i;
        } else if (i < j) {
            std::swap(values[i], values[j]);
        }
    }
    return j;
}

double quickSelect(double* values, int lo, int end, int k) {
    if (k < lo || k >= end) partitionFailed();
    int hi = end - 1;
    for (;;) {
        if (hi == lo) return values[hi];
        // rand() lies in [0, 2^31): the index is uniform over lo .. hi.
        int pivot = lo + static_cast<int>((static_cast<int64_t>(hi - lo + 1) * std::rand()) >> 31);
        int i = partitionArray(values, lo, hi, pivot);
        if (std::isnan(values[i])) return values[i];
        if (i == k) return values[i];
        if (i > k) {
            hi = i - 1;
        } else {
            lo = i + 1;
        }
    }
}

namespace {

double medianOf(double* values, int n) {
    if (n % 2 == 1) return quickSelect(values, 0, n, (n - 1) / 2);
    double upper = quickSelect(values, 0, n, n / 2);
    double lower = quickSelect(values, 0, n, n / 2 - 1);
    return 0.5 * (lower + upper);
}

double percentileOf(double* values, int n, double p) {
    if (std::isnan(p)) return p;
    if (p <= 0) return quickSelect(values, 0, n, 0);
    double position = p >= 100 ? n : p * (n + 1) / 100;
    double floored = std::floor(position);
    if (floored <= 0) return quickSelect(values, 0, n, 0);
    if (floored >= n) return quickSelect(values, 0, n, n - 1);
    int c = static_cast<int>(floored);
    double lower = quickSelect(values, 0, n, c - 1);
    double upper = quickSelect(values, 0, n, c);
    return lower + (position - c) * (upper - lower);
}

}  // namespace

double median(double* values, int n, bool inPlace) {
    if (inPlace) return medianOf(values, n);
    return medianOfCopy(values, n);
}

double medianInPlace(double* values, int n) { return medianOf(values, n); }

double medianOfCopy(const double* values, int n) {
    std::vector<double> copy(values, values + std::max(n, 0));
    return medianOf(copy.data(), n);
}

double percentile(double* values, int n, bool inPlace, double p) {
    if (inPlace) return percentileOf(values, n, p);
    std::vector<double> copy(values, values + std::max(n, 0));
    return percentileOf(copy.data(), n, p);
}

double standardDeviation(const double* values, int n) {
    if (n < 2) return std::nan("");
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += values[i];
    double mean = sum / n;
    double squares = 0;
    for (int i = 0; i < n; ++i) squares += (values[i] - mean) * (values[i] - mean);
    return std::sqrt(squares / (n - 1));
}
