#pragma once
// Per-position read depth of the positions an assembly caller has walked, so
// that each active region can be given the smallest mean depth of a sliding
// window over its span once it has been cut. One per engine, used by its
// worker thread only.
//
// Calling order: `reset` at the shard start; `assign` per window; per region
// `minWindowMean` and then `trim` with the end of the region's interval.
#include <cstdint>
#include <deque>

class DepthWindow {
public:
    // Depth of the positions start, start + 1, ... (0 where masked out).
    std::deque<int> values;
    uint32_t start = 0;
    // Width of the windows; its half h = window / 2.
    int window = 0;

    // Drops all values; the track starts h positions before `position`.
    void reset(uint32_t position, int window);
    // Makes the track end at `to`, then stores depths[0..to-from) at the
    // positions from..to-1. Positions before `start` are not stored.
    void assign(uint32_t from, uint32_t to, const int* depths);
    // Drops the values before position - h.
    void trim(uint32_t position);
    // The smallest window sum over the centres of [from, to] that have a
    // whole window stored, as a mean rounded up; 0 when no centre has one or
    // the window is narrower than 1.
    uint32_t minWindowMean(uint32_t from, uint32_t to) const;

private:
    int half() const { return window > 0 ? window / 2 : 0; }
};
