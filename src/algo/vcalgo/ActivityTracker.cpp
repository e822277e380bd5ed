/*
 * Turns per-position probabilities into a smoothed, sparse profile and slices it into regions of
 * bounded size. Positive probabilities go from add through spread into the activity map, and add
 * then moves readyEnd; popRegion consumes the map from the left, but cuts no region whose longest
 * extent would pass readyEnd. After truncate lifts that limit, the remaining entries can be popped
 * too. cutShardRegions runs the pop loop and filters by ownership what splitRegionByIntervals
 * makes of a region.
 */
#include "algo/vcalgo/ActivityTracker.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iterator>

namespace {
constexpr double kSqrtTwoPi = 2.5066282746310002;
}

ActivityTracker::ActivityTracker(int halfWidth, double sigma, double minKernelValue) {
    if (halfWidth <= 0) return;
    buildKernel(halfWidth, sigma);
    int keep = halfWidth;
    // Searches inward from the outermost tap, on values normalised at full width; if no tap
    // reaches minKernelValue, the full width stays.
    for (int i = halfWidth; i >= 0; --i)
        if (kernel[size_t(i)] >= minKernelValue) {
            keep = i;
            break;
        }
    buildKernel(keep, sigma);
}

void ActivityTracker::buildKernel(int halfWidth, double sigma) {
    kernel.assign(size_t(std::max(halfWidth, 0)) + 1, 0.0);
    for (size_t i = 0; i < kernel.size(); ++i) {
        double d = double(i);
        kernel[i] = std::exp(-d * d / (2 * sigma * sigma)) / (kSqrtTwoPi * sigma);
    }
    double sum = kernel[0];
    for (size_t i = 1; i < kernel.size(); ++i) sum += 2 * kernel[i];
    for (double& k : kernel) k /= sum;
}

// The half-width is the kernel size - 1, so this is half-width + 50, the 50 being the cap in add
// on a width spread over positions; 51 taps give 100.
uint32_t ActivityTracker::maxExtension() const { return kernel.empty() ? 50 : uint32_t(kernel.size()) + 49; }

void ActivityTracker::reset(uint32_t start) {
    floor = start;
    processedEnd = readyEnd = 0;
    activity.clear();
}

void ActivityTracker::spread(uint32_t position, double probability) {
    if (kernel.empty()) {
        activity[position] += probability;
        return;
    }
    const int64_t w = int64_t(kernel.size()) - 1;
    // A position left of the floor (the caller computes activity before the
    // shard) still smooths only onto positions at or after the floor.
    const int64_t first = std::max(-w, int64_t(floor) - int64_t(position));
    if (first > w) return;
    // One lookup serves the whole window: targets ascend, so hint stays at the first entry not
    // below the target.
    auto hint = activity.lower_bound(uint32_t(int64_t(position) + first));
    for (int64_t j = first; j <= w; ++j) {
        uint32_t at = uint32_t(int64_t(position) + j);
        if (hint == activity.end() || hint->first != at) hint = activity.emplace_hint(hint, at, 0.0);
        hint->second += probability * kernel[size_t(j < 0 ? -j : j)];
        ++hint;
    }
}

void ActivityTracker::add(int start, uint32_t end, const double* probabilities, const int* widths) {
    const uint32_t ext = maxExtension();
    for (int64_t p = start; p < int64_t(end); ++p) {
        if (p < 0) continue;  // no position on the contig
        const size_t i = size_t(p - start);
        const double x = probabilities[i];
        const int n = widths[i];
        if (x <= 0) continue;
        const uint32_t pos = uint32_t(p);
        if (n <= 0) {
            spread(pos, x);
        } else if (spreadAtSite) {
            const int64_t wide = std::min<int64_t>(n, ext);
            // Counts the positions from p - wide to p + wide that are not negative: with n = 3, 7
            // repeats at p = 10 but 5 at p = 1.
            const int64_t reps = wide + std::min<int64_t>(wide, p) + 1;
            for (int64_t r = 0; r < reps; ++r) spread(pos, x);
        } else {
            const int64_t wide = std::min<int64_t>(n, 50);
            for (int64_t t = -std::min<int64_t>(wide, p); t <= wide; ++t) spread(uint32_t(p + t), x);
        }
    }
    processedEnd = end;
    // The next window starts at end and may reach back ext positions: with end = 300 and ext =
    // 100, position 200 can still change, 199 cannot.
    readyEnd = end < ext ? 0 : end - ext;
}

bool ActivityTracker::popRegion(uint32_t* start, uint32_t* end, uint32_t minSize, uint32_t maxSize) {
    const uint32_t ready = readyEnd;
    if (ready <= maxSize) {
        *start = *end = 0;
        return false;
    }
    *start = *end = ready;
    auto it = activity.begin();
    while (it != activity.end() && it->first < ready && it->second <= kActiveThreshold) it = activity.erase(it);
    if (it == activity.end() || it->first >= ready) return false;

    const uint64_t s = it->first;
    *start = uint32_t(s);
    const uint64_t limit = s + maxSize;
    // The longest possible region must lie below ready; until then its first entry stays in the
    // map, so a later call resumes there.
    if (limit > ready) {
        *end = uint32_t(s);
        return false;
    }

    uint64_t cut = s;
    double best = DBL_MAX;
    double left = 0;           // activity of q - 2
    double here = it->second;  // activity of q - 1, the last position taken
    auto last = it;
    // A cut at q makes q - 1 the region's last position, so regions part just after a local
    // minimum; of equal minima the later wins. Activities 0.5, 0.3, 0.1, 0.4 from position 100 on
    // make 103 a candidate if minSize is at most 3.
    const auto candidate = [&](double right, uint64_t q) {
        return q >= s + minSize && left > here && here <= right && here <= best;
    };
    for (;;) {
        const uint64_t q = uint64_t(last->first) + 1;
        *end = uint32_t(q);
        auto next = std::next(last);
        if (next == activity.end()) {
            if (q == limit && cut > s) *end = uint32_t(cut);
            break;
        }
        // Activity goes on at the size limit: cut at the lowest minimum found, the limit itself
        // being the last candidate, or at the limit when there is none.
        if (q >= limit) {
            if (cut > s)
                *end = (q == limit && next->first == q && candidate(next->second, q)) ? uint32_t(q) : uint32_t(cut);
            break;
        }
        if (next->first != q || next->second <= kActiveThreshold) break;
        if (candidate(next->second, q)) {
            best = here;
            cut = q;
        }
        left = here;
        here = next->second;
        last = next;
    }
    // Entries from the cut onward survive and can open the next region.
    activity.erase(activity.begin(), activity.lower_bound(*end));
    return true;
}

void ActivityTracker::truncate(uint32_t position) {
    processedEnd = std::min(processedEnd, position);
    activity.erase(activity.lower_bound(processedEnd), activity.end());
    // The maximum also gets popRegion past its maxSize test when the shard is shorter than that.
    readyEnd = 0xffffffffu;
}

void splitRegionByIntervals(int intervalIndex, const Interval* shardInterval, const Interval& region, uint32_t maxSize,
                            std::vector<Interval>& pieces) {
    if (intervalIndex < 0 || !shardInterval || region.contig != shardInterval->contig ||
        shardInterval->end <= region.start)
        return;
    const Interval* firstUsed = shardInterval;
    for (int k = 0; k < intervalIndex; ++k) {
        const Interval* prev = firstUsed - 1;
        if (prev->contig != shardInterval->contig || prev->end <= region.start) break;
        firstUsed = prev;
    }
    for (const Interval* iv = firstUsed; iv <= shardInterval; ++iv) {
        uint32_t lo = std::max(iv->start, region.start);
        const uint32_t hi = std::min(iv->end, region.end);
        while (lo < hi) {
            // Added in 64 bits so that lo + maxSize cannot wrap; [100, 700) with maxSize 300 gives
            // [100, 400) and [400, 700).
            const uint32_t to = uint32_t(std::min<uint64_t>(uint64_t(lo) + maxSize, hi));
            pieces.push_back(Interval{region.contig, lo, to});
            lo = to;
        }
    }
}

uint32_t cutShardRegions(ActivityTracker& tracker, const RegionShard& shard, uint32_t minSize, uint32_t maxSize,
                         RegionOwnership ownership, const std::function<void(const Interval&)>& take,
                         const std::function<void(uint32_t end)>& earlier) {
    uint32_t start = shard.start, end = shard.end;
    std::vector<Interval> pieces;
    const bool whole = ownership == RegionOwnership::WholeRegion;
    while (tracker.popRegion(&start, &end, minSize, maxSize)) {
        if (whole && start < shard.start) {
            if (earlier) earlier(end);
            continue;
        }
        if (whole && start >= shard.end) continue;
        pieces.clear();
        if (shard.interval)
            splitRegionByIntervals(shard.intervalIndex, shard.interval, Interval{shard.interval->contig, start, end},
                                   maxSize, pieces);
        for (const Interval& piece : pieces)
            if (whole || (piece.start >= shard.start && piece.start < shard.end)) take(piece);
    }
    // popRegion sets end on failure too: to ready when nothing active was found, to the start of a
    // region still waiting for input, or to 0 while ready is at most maxSize.
    return end;
}
