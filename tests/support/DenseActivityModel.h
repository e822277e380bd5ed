#pragma once
// A brute-force activity profile over a dense array, kept apart from the
// tracker's map walk: it finds each region by scanning positions and picks
// the cut among all local minima at once. Tests and the benchmark compare
// ActivityTracker against it; it takes the tracker's (separately tested)
// kernel so that the sums agree to the bit.
#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

class DenseActivityModel {
public:
    using Pop = std::tuple<bool, uint32_t, uint32_t>;

    DenseActivityModel(std::vector<double> kernel, uint32_t extension, bool atSite)
        : kernel_(std::move(kernel)), ext_(extension), atSite_(atSite) {}

    void reset(uint32_t floor) {
        floor_ = floor;
        act_.clear();
        consumed_ = 0;
        ready_ = 0;
        processed_ = 0;
    }

    void add(int start, uint32_t end, const double* prob, const int* width) {
        for (int64_t p = std::max<int64_t>(start, 0); p < int64_t(end); ++p) {
            double x = prob[p - start];
            int64_t n = width[p - start];
            if (!(x > 0)) continue;
            if (n <= 0) {
                smooth(p, x);
            } else if (atSite_) {
                int64_t m = std::min<int64_t>(n, ext_);
                for (int64_t r = 0; r <= m + std::min(m, p); ++r) smooth(p, x);
            } else {
                int64_t m = std::min<int64_t>(n, 50);
                for (int64_t c = std::max<int64_t>(p - m, 0); c <= p + m; ++c) smooth(c, x);
            }
        }
        processed_ = end;
        ready_ = end >= ext_ ? end - ext_ : 0;
    }

    void truncate(uint32_t position) {
        processed_ = std::min(processed_, position);
        if (act_.size() > processed_) act_.resize(processed_);
        ready_ = 0xffffffffu;
    }

    double value(uint64_t pos) const { return pos < act_.size() ? act_[pos] : 0.0; }
    bool active(uint64_t pos) const { return value(pos) > 0.002; }

    Pop pop(uint32_t minSize, uint32_t maxSize) {
        if (ready_ <= maxSize) return {false, 0, 0};
        uint64_t bound = std::min<uint64_t>(ready_, act_.size());
        uint64_t s = consumed_;
        while (s < bound && !active(s)) ++s;
        if (s >= bound) {
            consumed_ = std::max<uint64_t>(consumed_, bound);
            return {false, ready_, ready_};
        }
        consumed_ = s;
        uint64_t limit = s + maxSize;
        if (limit > ready_) return {false, uint32_t(s), uint32_t(s)};
        uint64_t e = s + 1;
        while (e < limit && active(e)) ++e;
        if (e == limit) {
            // All of s..limit-1 are active: end after the lowest local
            // minimum at or after s + minSize - 1, the rightmost on ties.
            uint64_t from = std::max<uint64_t>(s + 1, s + minSize >= 1 ? s + minSize - 1 : 0);
            uint64_t pick = 0;
            for (uint64_t c = from; c < limit; ++c) {
                bool minimum = value(c - 1) > value(c) && value(c) <= value(c + 1);
                if (minimum && (pick == 0 || value(c) <= value(pick))) pick = c;
            }
            if (pick) e = pick + 1;
        }
        consumed_ = e;
        return {true, uint32_t(s), uint32_t(e)};
    }

private:
    void smooth(int64_t center, double x) {
        if (kernel_.empty()) {
            at(center) += x;
            return;
        }
        int64_t w = int64_t(kernel_.size()) - 1;
        for (int64_t j = -w; j <= w; ++j)
            if (center + j >= int64_t(floor_)) at(center + j) += x * kernel_[size_t(std::abs(j))];
    }
    double& at(int64_t pos) {
        if (size_t(pos) >= act_.size()) act_.resize(size_t(pos) + 1, 0.0);
        return act_[size_t(pos)];
    }

    std::vector<double> kernel_;
    uint32_t ext_;
    bool atSite_;
    uint32_t floor_ = 0;
    std::vector<double> act_;
    uint64_t consumed_ = 0;
    uint32_t ready_ = 0;
    uint32_t processed_ = 0;
};
