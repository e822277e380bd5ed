/*
 * Keeps one contiguous run of negated probabilities, whose right end is set by assign and left end
 * by trim, and which copy reads out.
 */
#include "algo/vcalgo/ActivityTrack.h"

#include <algorithm>

void ActivityTrack::reset(uint32_t position) {
    start = position;
    values.clear();
}

void ActivityTrack::assign(uint32_t from, uint32_t to, const double* probabilities) {
    if (to < start) {
        values.clear();
        return;
    }
    values.resize(size_t(to - start), 0.0);
    for (uint32_t pos = std::max(from, start); pos < to; ++pos) values[pos - start] = -probabilities[pos - from];
}

void ActivityTrack::trim(uint32_t position) {
    if (start >= position) return;
    // The count is clamped because position may lie past the last value; the track is then empty,
    // and start still moves to position.
    values.erase(values.begin(), values.begin() + std::min<size_t>(position - start, values.size()));
    start = position;
}

void ActivityTrack::copy(uint32_t from, uint32_t to, std::vector<double>& out) const {
    out.clear();
    if (from >= to) return;
    out.assign(size_t(to - from), 0.0);
    const uint64_t end = uint64_t(start) + values.size();
    for (uint64_t pos = std::max(from, start); pos < std::min<uint64_t>(to, end); ++pos)
        out[size_t(pos - from)] = values[size_t(pos - start)];
}
