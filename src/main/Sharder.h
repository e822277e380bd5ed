#pragma once
// The shard scheduler of the traversal. The Sharder cuts the work items into
// numbered shards, hands them to Walker threads in per-thread groups of
// neighbouring shards (stealing from other threads' groups when a thread's
// own runs dry), keeps the finished shards' results in genome order until
// the merge pointer passes them, and holds Walkers back while too many
// results, or too much result memory, wait behind an unfinished shard.
//
// One mutex guards everything here. Walkers call next() and fileResult();
// the Merger calls takeMergeable() and released().
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "main/WorkList.h"

struct RunOptions;

class ShardScheduler {
public:
    ShardScheduler(int threadCount, int groupLengthLimit, int groupContigLimit, int betweenGroupPolicy,
                   int withinGroupPolicy);
    virtual ~ShardScheduler();
    ShardScheduler(const ShardScheduler&) = delete;
    ShardScheduler& operator=(const ShardScheduler&) = delete;

    // The next shard for the Walker of `thread`: the front of its queue, else
    // the front of a freshly filled traverse group, else one stolen from
    // another queue. Thread -1 takes the queued shard with the lowest
    // sequence number instead. False when nothing is left.
    virtual bool next(Shard* out, int thread);

protected:
    // The next shard in cutting order; false when everything is cut. Called
    // with the mutex held.
    virtual bool cut(Shard* out) = 0;
    // Refills `queue` with one traverse group; true when it holds shards.
    virtual bool fillGroup(std::vector<Shard>& queue);
    // next() with the mutex already held.
    bool nextLocked(Shard* out, int thread);

    std::mutex mutex;
    std::vector<std::vector<Shard>> queues;  // one per thread; taken from the front
    unsigned short randomState[3] = {7919, 0, 0};
    int threadCount;
    int groupLengthLimit;
    int groupContigLimit;
    int betweenGroupPolicy;  // BetweenGroupPolicy
    int withinGroupPolicy;   // WithinGroupPolicy
};

// The shard size of a run whose command line did not set one: `shardSize`
// (the default), unless the work is too small to give each of `threads`
// walkers about kAutoShardsPerWalker shards; then that fraction of a
// walker's share, but never below kMinAutoShardSize bases, rounded up to
// whole windows. Each walker steps its shards' windows in order on its own
// thread, so a genome of a few shards leaves threads idle however much pool
// work there is, and the last shards to finish pace the run: with about
// four shards a walker the run's last round kept a quarter of the walkers
// idle for most of a shard's time.
constexpr int kAutoShardsPerWalker = 8;
constexpr uint32_t kMinAutoShardSize = 50000;
// `minSize`, when larger, replaces kMinAutoShardSize (an algo's own floor).
uint32_t autoShardSize(int64_t totalBases, int threads, uint32_t shardSize, uint32_t windowSize, uint32_t minSize = 0);

class Sharder : public ShardScheduler {
public:
    // A shard waiting to be merged and one result slot per algo (null where
    // the engine returned nothing).
    using Results = std::vector<std::unique_ptr<Algo::Result>>;
    struct Finished {
        Shard shard;
        Results results;
    };

    // `work` must outlive the Sharder (shards point at its entries).
    Sharder(const WorkList& work, const RunOptions& options);
    ~Sharder() override;

    // As ShardScheduler::next, but a Walker that is alone (fewer than two
    // Walkers active) serves the lowest-numbered queued shard, so it works
    // towards the merge pointer.
    bool next(Shard* out, int thread) override;

    // Per-shard accounting a Walker hands in with its results.
    struct ShardStats {
        int64_t userMicros = 0;
        int64_t systemMicros = 0;
        int64_t reads = 0;
    };
    // Files a finished shard: advances the merge pointer (waking the Merger
    // when it moves), prints progress and may block the caller while the
    // results waiting to be merged exceed the capacities. Takes ownership of
    // the results.
    void fileResult(const Shard& shard, Results&& results, const ShardStats& stats);

    // The Merger's side. Moves every result before the merge pointer into
    // `out` in shard order; when there is none, waits until there is or the
    // work is over. False when the work is over and nothing is left.
    bool takeMergeable(std::vector<Finished>& out);
    // The Merger has handed results holding `memory` bytes to the algos.
    void released(int64_t memory);

    // Totals over every filed shard.
    int64_t totalUserMicros() const { return userMicros; }
    int64_t totalSystemMicros() const { return systemMicros; }
    int64_t totalReads() const { return readCount; }

protected:
    bool cut(Shard* out) override;

private:
    // Result map order: interval number, then sequence number. With the
    // unmapped pass cut first and merged last this is merge order.
    struct ShardOrder {
        bool operator()(const Shard& a, const Shard& b) const {
            return a.interval != b.interval ? a.interval < b.interval : a.seq < b.seq;
        }
    };

    int itemOf(int seq) const { return seqItem[size_t(seq)]; }
    bool beforeMergePointer(const Shard& shard) const;
    void advanceMergePointer(int seq);
    void printProgress(const Shard& shard, size_t queued);

    std::vector<Shard> items;
    uint32_t shardSize;
    uint32_t capacity;
    int64_t resumeCount;
    int64_t totalBases = 0;
    int64_t basesDone = 0;
    int64_t heldMemory = 0;
    int64_t memoryCapacity;
    int64_t resumeMemory;

    // Cutting state.
    int cursor = -1;     // item being cut; -1 once everything is cut
    int rangeEnd = 0;    // the cursor stops (or wraps) here
    int wrapStart = -1;  // pending wrap: after rangeEnd, cut items [0, wrapStart)
    int nextSeq = 0;
    uint64_t cutPos = 0;

    // Merge pointer: the next shard to merge is (mergeItem, expectedSeq).
    int mergeItem = -1;
    int expectedSeq = -1;  // -1 while unknown (before the wrap)

    // Sequence numbers [first, end) of each item's shards; end -1 until the
    // item's last shard has been cut.
    std::vector<std::pair<int, int>> ranges;
    std::vector<int> seqItem;  // item of every shard cut so far

    std::map<Shard, Results, ShardOrder> finished;
    std::condition_variable mergerWake;
    std::condition_variable backPressure;
    int activeWalkers;

    int64_t userMicros = 0;
    int64_t systemMicros = 0;
    int64_t readCount = 0;
    double startTime;
};
