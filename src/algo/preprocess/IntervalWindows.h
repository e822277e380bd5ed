#pragma once
// The windows of a work interval as a run with one shard per interval steps
// them: [a + k * window, a + (k + 1) * window) from the interval's start a,
// the last one cut at the interval's end. The two duplicate-marking passes
// decide from a window's whole read list (its order breaks ties), so they
// walk these windows rather than the shard's own: a read then lands in the
// same window, with the same list, whatever the shard size (which follows
// the thread count) or the --shard regions.
//
// Window k handles the reads starting in [from - ahead, to - ahead): the
// first window from the interval's start, the last up to the interval's end.
// It reads the list [from - behind, to), reaching `ahead` past `to` in the
// interval's last window; a shard handles the windows whose range meets it,
// clipped to it.
#include <cstdint>

struct AlgoContext;

struct HandledWindow {
    uint32_t from = 0;        // the window [from, to) of the work interval
    uint32_t to = 0;          //
    bool last = false;        // the interval's last window
    uint32_t handleFrom = 0;  // the reads it handles, clipped to the shard
    uint32_t handleTo = 0;    // (exclusive; may be empty)
};

class IntervalWindows {
public:
    // Begins the context's shard (its work interval and window size).
    void start(const AlgoContext& ctx, uint32_t ahead);
    // Hands out, in order, the next window whose reads the cache holds once
    // the shard's step ending at `to` was filled: one ending by `to`, or at
    // the shard's end every window left. False when there is none yet.
    bool next(uint32_t to, HandledWindow& w);
    // The start of the next window to hand out; the engine's needFrom is
    // this less its look-behind.
    uint32_t pendingFrom() const { return uint32_t(next_); }
    // How far the shard's windows read: the end of its last window, `ahead`
    // past it for the interval's last.
    uint32_t readEnd() const { return readEnd_; }

private:
    uint32_t begin_ = 0, end_ = 0;  // the work interval
    uint32_t window_ = 1;
    uint32_t ahead_ = 0;
    uint32_t shardStart_ = 0, shardEnd_ = 0;
    uint64_t next_ = 0;  // the next window's start
    uint64_t stop_ = 0;  // the first window start beyond the shard's windows
    uint32_t readEnd_ = 0;
};
