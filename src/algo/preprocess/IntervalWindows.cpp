/*
 * Walks a grid of equal windows laid from the work interval's start, not the shard's. start()
 * finds the grid windows that handle the shard's first and last positions, and next() hands out
 * those and the ones between, clipped to the shard. Call start() first: next() relies on the state
 * it stores.
 */
#include "algo/preprocess/IntervalWindows.h"

#include <algorithm>

#include "algo/Algo.h"
#include "readdata/IntervalList.h"

void IntervalWindows::start(const AlgoContext& ctx, uint32_t ahead) {
    Interval own;
    int index = 0;
    const Interval* work = shardWorkInterval(ctx.shard, own, index);
    shardStart_ = ctx.shard.start;
    shardEnd_ = ctx.shard.end;
    begin_ = std::min(work->start, shardStart_);
    end_ = std::max(work->end, shardEnd_);
    window_ = std::max<uint32_t>(ctx.window, 1);
    ahead_ = ahead;
    next_ = stop_ = shardStart_;
    readEnd_ = shardEnd_;
    if (shardStart_ >= shardEnd_) return;

    // The window that handles a read starting at p.
    const uint64_t lastIndex = (uint64_t(end_) - begin_ - 1) / window_;
    // With begin 0, window 1000 and ahead 100, position 950 gives index 1, since window 0 handles
    // reads only below 900. The cap keeps positions near the interval's end in its last window.
    auto indexOf = [&](uint32_t p) { return std::min((uint64_t(p) - begin_ + ahead_) / window_, lastIndex); };
    next_ = begin_ + indexOf(shardStart_) * window_;
    const uint64_t lastFrom = begin_ + indexOf(shardEnd_ - 1) * window_;
    stop_ = lastFrom + window_;
    const uint64_t lastTo = std::min<uint64_t>(stop_, end_);
    readEnd_ = uint32_t(lastTo == end_ ? std::min<uint64_t>(lastTo + ahead_, UINT32_MAX) : lastTo);
}

bool IntervalWindows::next(uint32_t to, HandledWindow& w) {
    if (next_ >= stop_) return false;
    const uint64_t wto = std::min<uint64_t>(next_ + window_, end_);
    // At the shard's end no later step can complete a window.
    if (wto > to && to != shardEnd_) return false;
    w.from = uint32_t(next_);
    w.to = uint32_t(wto);
    w.last = wto == end_;
    const uint64_t lo = std::max<uint64_t>(begin_, next_ > ahead_ ? next_ - ahead_ : 0);
    const uint64_t hi = w.last ? wto : (wto > ahead_ ? wto - ahead_ : 0);
    w.handleFrom = uint32_t(std::max<uint64_t>(lo, shardStart_));
    w.handleTo = uint32_t(std::min<uint64_t>(hi, shardEnd_));
    next_ += window_;
    return true;
}
