/*
 * Merges histograms bin by bin, lengthening the shorter count list first, and totals the int
 * counts in a long long so that the sum has more room.
 */
#include "algo/preprocess/Histogram.h"

#include <cassert>

Histogram& Histogram::operator+=(const Histogram& a) {
    // Every histogram of a run is made alike.
    assert(a.min == min && a.binsize == binsize);
    if (a.counts.size() > counts.size()) counts.resize(a.counts.size(), 0);
    for (size_t j = 0; j < a.counts.size(); ++j) counts[j] += a.counts[j];
    if (a.maxSeen > maxSeen) maxSeen = a.maxSeen;
    return *this;
}

long long Histogram::total() const {
    long long sum = 0;
    for (int c : counts) sum += c;
    return sum;
}
