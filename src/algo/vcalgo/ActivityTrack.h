#pragma once
// The raw (unsmoothed) activity probability of the positions an assembly
// caller has walked, stored negated, from which each active region copies
// the values of its padded span. One per engine, used by its worker thread
// only.
//
// Calling order: `reset` at the shard start; `assign` per window; per region
// `copy` over the padded region, then `trim` at the padded start.
#include <cstdint>
#include <deque>
#include <vector>

class ActivityTrack {
public:
    // -p for the positions start, start + 1, ...; every value handed to
    // `assign` goes in, negative ones included.
    std::deque<double> values;
    uint32_t start = 0;

    void reset(uint32_t position);
    // Makes the track end at `to`, then stores -probabilities[0..to-from) at
    // the positions from..to-1. Positions before `start` are not stored.
    void assign(uint32_t from, uint32_t to, const double* probabilities);
    // Drops the values before `position`.
    void trim(uint32_t position);
    // out[i] = the stored value of position from + i, 0.0 where nothing is
    // stored; empty when to <= from.
    void copy(uint32_t from, uint32_t to, std::vector<double>& out) const;
};
