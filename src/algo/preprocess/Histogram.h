#pragma once
// A binned histogram of positive values: bin j holds the values counted at
// j * binsize + min. Duplicate marking counts the sizes of optical-duplicate
// clusters in one per library and adds the shards' histograms up in order.
#include <cstddef>
#include <vector>

struct Histogram {
    std::vector<int> counts;  // one count per bin, grown as values arrive
    double binsize = 1.0;
    double min = 1.0;           // the value of bin 0
    double max = 2147483647.0;  // values above it are counted at it
    double maxSeen = 1.0;       // the largest value added

    // Adds `a` bin by bin (counts grow to the longer of the two) and keeps
    // the larger maxSeen; `max` stays. Both must share min and binsize.
    Histogram& operator+=(const Histogram& a);
    // The value bin j stands for.
    double binValue(size_t j) const { return double(j) * binsize + min; }
    // Sum of all bin counts.
    long long total() const;
};
