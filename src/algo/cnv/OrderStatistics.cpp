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
    // for ever: it ends the partition at its index instead. Every value is met
    // by one of the scans before they cross, so no NaN of the range is missed.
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

namespace {

// Bentley and McIlroy's three-way partition of values[lo .. hi] around the
// value at pivotIndex: afterwards [lo, eqLo) < v, [eqLo, eqHi] == v and
// (eqHi, hi] > v. The two-index scans swap as few values as the plain
// partition does; values equal to v are parked at both ends meanwhile and
// moved to the middle at the end. False, with the range reordered, when a
// NaN is met (every value is met by one of the scans).
bool partitionThreeWay(double* values, int lo, int hi, int pivotIndex, int& eqLo, int& eqHi) {
    std::swap(values[lo], values[pivotIndex]);
    const double v = values[lo];
    int i = lo, j = hi + 1;
    int p = lo, q = hi + 1;
    for (;;) {
        while (values[++i] < v)
            if (i == hi) break;
        while (v < values[--j])
            if (j == lo) break;
        if (std::isnan(values[i]) || std::isnan(values[j])) return false;
        if (i == j && values[i] == v) std::swap(values[++p], values[i]);
        if (i >= j) break;
        std::swap(values[i], values[j]);
        if (values[i] == v) std::swap(values[++p], values[i]);
        if (values[j] == v) std::swap(values[--q], values[j]);
    }
    i = j + 1;
    for (int k = lo; k <= p; ++k) std::swap(values[k], values[j--]);
    for (int k = hi; k >= q; --k) std::swap(values[k], values[i++]);
    eqLo = j + 1;
    eqHi = i - 1;
    return true;
}

}  // namespace

double quickSelect(double* values, int lo, int end, int k) {
    if (k < lo || k >= end) partitionFailed();
    int hi = end - 1;
    for (;;) {
        if (hi == lo) return values[hi];
        // rand() lies in [0, 2^31): the index is uniform over lo .. hi.
        const int pivot = lo + static_cast<int>((static_cast<int64_t>(hi - lo + 1) * std::rand()) >> 31);
        const double v = values[pivot];
        if (std::isnan(v)) return v;
        // Three ways: a range of many equal values (integer counts) then
        // takes one pass, where the two-index partition, which leaves the
        // pivot beside its equals, would shrink it by one value a pass.
        int eqLo = 0, eqHi = 0;
        if (!partitionThreeWay(values, lo, hi, pivot, eqLo, eqHi)) return std::nan("");
        if (k < eqLo) {
            hi = eqLo - 1;
        } else if (k > eqHi) {
            lo = eqHi + 1;
        } else {
            return v;
        }
    }
}

namespace {

// The value of rank k - 1 once quickSelect has put rank k at values[k]: no
// value left of k is larger, so it is the largest of them.
double rankBelow(const double* values, int k) {
    double lower = values[0];
    for (int i = 1; i < k; ++i) lower = values[i] > lower ? values[i] : lower;
    return lower;
}

double medianOf(double* values, int n) {
    if (n % 2 == 1) return quickSelect(values, 0, n, (n - 1) / 2);
    const double upper = quickSelect(values, 0, n, n / 2);
    if (std::isnan(upper)) return upper;
    return 0.5 * (rankBelow(values, n / 2) + upper);
}

double percentileOf(double* values, int n, double p) {
    if (std::isnan(p)) return p;
    if (p <= 0) return quickSelect(values, 0, n, 0);
    double position = p >= 100 ? n : p * (n + 1) / 100;
    double floored = std::floor(position);
    if (floored <= 0) return quickSelect(values, 0, n, 0);
    if (floored >= n) return quickSelect(values, 0, n, n - 1);
    int c = static_cast<int>(floored);
    const double upper = quickSelect(values, 0, n, c);
    if (std::isnan(upper)) return upper;
    const double lower = rankBelow(values, c);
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
