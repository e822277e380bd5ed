#pragma once
// The activity profile of an assembly caller's engine: per-position activity
// probabilities (the chance that a reference position shows variation) are
// smoothed with a Gaussian kernel and cut, left to right, into active
// regions between a minimum and a maximum size.
//
// Calling order: construct once per engine; per shard `reset` with the shard
// start; per window `add` over the window, then `popRegion` while it returns
// true; at the shard end `truncate` with the shard end, then `popRegion`
// until it returns false. One tracker belongs to one worker thread.
//
// Every `add` reaches back at most `maxExtension` positions before its start,
// so the positions below `readyEnd` are final and regions are cut only there.
// This holds when the windows handed to `add` follow one another.
#include <cstdint>
#include <map>
#include <vector>

#include "readdata/IntervalList.h"

class ActivityTracker {
public:
    // A smoothed activity above this value makes a position active.
    static constexpr double kActiveThreshold = 0.002;

    // Smoothed activity by position; a position without an entry has 0.
    // Entries are erased once consumed by `popRegion`.
    std::map<uint32_t, double> activity;
    // The half kernel k[0..w]; k[|j|], j = -w..w, sums to 1. Empty: no
    // smoothing.
    std::vector<double> kernel;
    // Smoothing never reaches below this position (the shard start).
    uint32_t floor = 0;
    uint32_t processedEnd = 0;
    uint32_t readyEnd = 0;
    // A widened probability is applied repeatedly at its own position (true),
    // or once at each position of its width (false).
    bool spreadAtSite = true;

    // A half-width of 0 leaves the kernel empty. Otherwise the kernel is cut
    // after its last tap of at least minKernelValue and normalised anew.
    ActivityTracker(int halfWidth, double sigma, double minKernelValue);

    void buildKernel(int halfWidth, double sigma);
    // How far before its range an `add` may change the profile.
    uint32_t maxExtension() const;
    void reset(uint32_t start);
    // probabilities[i] and widths[i] belong to position start + i, for the
    // positions start..end-1. A probability of 0 or less adds nothing.
    void add(int start, uint32_t end, const double* probabilities, const int* widths);
    void spread(uint32_t position, double probability);
    // Cuts the next active region [start, end) and returns true; false when
    // none can be cut yet (start and end then tell where the search stood).
    bool popRegion(uint32_t* start, uint32_t* end, uint32_t minSize, uint32_t maxSize);
    // Ends the input at `position`: later positions are dropped and every
    // remaining position is final.
    void truncate(uint32_t position);
};

// Appends to `pieces` the parts of `region` inside the work intervals from
// the earliest one on the same contig that ends after the region start up to
// the shard's own (`shardInterval`, entry number `intervalIndex` of one
// contiguous list), each at most maxSize long.
void splitRegionByIntervals(int intervalIndex, const Interval* shardInterval, const Interval& region, uint32_t maxSize,
                            std::vector<Interval>& pieces);
