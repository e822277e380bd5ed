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
#include <functional>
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

// How far the assembly callers' activity runs behind the traversal, so that
// every read overlapping an evaluated position is cached: their `lag` below,
// and the least reach of their needed range around a shard.
inline constexpr uint32_t kActivityLag = 100;

// The step of an engine whose activity runs `lag` bases behind the
// traversal: for the window [from, to) `advance` covers [from - lag,
// to - lag) (floored at 0), preceded at the shard's start by
// [needFrom, from - lag) when that is not empty and followed at the shard's
// end by [to - lag, needTo) likewise, so that the profile reaches from the
// first position the engine needs to the last.
template <class Advance>
void stepBehindTraversal(uint32_t from, uint32_t to, uint32_t shardStart, uint32_t shardEnd, uint32_t needFrom,
                         uint32_t needTo, uint32_t lag, Advance advance) {
    const uint32_t a = from > lag ? from - lag : 0;
    const uint32_t b = to > lag ? to - lag : 0;
    if (from == shardStart && needFrom < a) advance(needFrom, a);
    advance(a, b);
    if (to == shardEnd && b < needTo) advance(b, needTo);
}

// Which of the regions a shard's profile cuts the shard takes. Neighbour
// shards cut the same regions from their own profiles, so each region (or
// piece) must belong to exactly one of them.
enum class RegionOwnership {
    // A region that starts inside the shard, whole, with all its pieces.
    WholeRegion,
    // Each piece that starts inside the shard, whatever region it is of.
    Piece,
};

// Where the regions of one shard are cut: the shard [start, end) and its
// work interval (entry `intervalIndex` of one contiguous list; null: no
// pieces).
struct RegionShard {
    uint32_t start = 0;
    uint32_t end = 0;
    int intervalIndex = -1;
    const Interval* interval = nullptr;
};

// The region loop of an assembly engine: cuts every region `tracker` has
// ready (popRegion with minSize and maxSize), splits it along the work
// intervals into pieces of at most maxSize (splitRegionByIntervals) and
// hands the pieces the shard owns to `take`, in genome order. With
// WholeRegion, `earlier` (when given) receives the end of each region that
// starts before the shard. Returns the end where the search stood, from
// which the engine knows how far back it still needs reads.
uint32_t cutShardRegions(ActivityTracker& tracker, const RegionShard& shard, uint32_t minSize, uint32_t maxSize,
                         RegionOwnership ownership, const std::function<void(const Interval&)>& take,
                         const std::function<void(uint32_t end)>& earlier = {});
