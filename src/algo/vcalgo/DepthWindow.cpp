/*
 * Keeps a moving track of depths in which values[i] belongs to position start + i, so the front of
 * the track and `start` have to move together. Window means come from a running sum that advances
 * one position per centre.
 */
#include "algo/vcalgo/DepthWindow.h"

#include <algorithm>

void DepthWindow::reset(uint32_t position, int width) {
    window = width;
    const uint32_t h = uint32_t(half());
    start = position < h ? 0 : position - h;
    values.clear();
}

void DepthWindow::assign(uint32_t from, uint32_t to, const int* depths) {
    if (to < start) {
        values.clear();
        return;
    }
    // Cuts the values from `to` on or pads with zeros, so a gap between the old end and `from`
    // reads as depth 0.
    values.resize(size_t(to - start), 0);
    for (uint32_t pos = std::max(from, start); pos < to; ++pos) values[pos - start] = depths[pos - from];
}

void DepthWindow::trim(uint32_t position) {
    const uint32_t h = uint32_t(half());
    if (position < h || start >= position - h) return;
    const uint32_t first = position - h;
    values.erase(values.begin(), values.begin() + std::min<size_t>(first - start, values.size()));
    start = first;
}

uint32_t DepthWindow::minWindowMean(uint32_t from, uint32_t to) const {
    // A window below 1 has no mean to take.
    if (window < 1) return 0;
    const int64_t n = int64_t(values.size());
    const int64_t w = window;
    if (w >= n) return 0;
    const int64_t h = half();
    const int64_t base = start;
    const int64_t c0 = std::max<int64_t>(from, base + h);
    // A centre c covers c - h up to, but not including, c - h + w. With w = 5, h = 2 and ten
    // values from 100, `to` = 108 would need position 110, so the last centre becomes 107,
    // covering 105 to 109.
    const int64_t c1 = w + int64_t(to) - h > base + n ? base + n - w + h : int64_t(to);
    if (c1 <= c0) return 0;
    int64_t first = c0 - h - base;  // index of the first value of the window
    int64_t sum = 0;
    for (int64_t i = first; i < first + w; ++i) sum += values[size_t(i)];
    int64_t best = sum;
    for (int64_t c = c0 + 1; c <= c1; ++c, ++first) {
        sum += values[size_t(first + w)] - values[size_t(first)];
        best = std::min(best, sum);
    }
    // Rounds up: a sum of 11 over a width of 5 gives 15 / 5 = 3.
    return uint32_t((w + best - 1) / w);
}
