/*
 * Cuts the work list's items into numbered shards, hands them to walker threads and holds their
 * results until they can be merged in work-list order. A walker calls next, which serves its own
 * queue, refills it through fillGroup and cut, and steals once nothing is left to cut; it then
 * passes the result to fileResult. The merging side collects results with takeMergeable and
 * reports freed memory through released, which lets blocked walkers go on. One mutex guards the
 * queues, the cut position, the merge pointer and the held results.
 */
#include "main/Sharder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ProfileTimer.h"
#include "main/RunOptions.h"
#include "main/Walker.h"

// At least one queue exists even for a thread count of 0, because nextLocked takes the thread
// number modulo the queue count.
ShardScheduler::ShardScheduler(int threadCount, int groupLengthLimit, int groupContigLimit, int betweenGroupPolicy,
                               int withinGroupPolicy)
    : queues(size_t(std::max(threadCount, 1))),
      threadCount(threadCount),
      groupLengthLimit(groupLengthLimit),
      groupContigLimit(groupContigLimit),
      betweenGroupPolicy(betweenGroupPolicy),
      withinGroupPolicy(withinGroupPolicy) {}

ShardScheduler::~ShardScheduler() = default;

// Refills a queue with consecutive shards from cut; false means the work is used up. Contigs are
// told apart by pointer, and a contig's span runs from its first shard's start to the latest end,
// gaps between items included.
bool ShardScheduler::fillGroup(std::vector<Shard>& queue) {
    queue.clear();
    const char* contig = nullptr;
    int64_t contigStart = 0;
    int64_t earlierBases = 0;  // spans of the group's earlier contigs
    int contigs = 0;
    Shard shard;
    while (cut(&shard)) {
        queue.push_back(shard);
        if (shard.contig != contig) {
            if (contig) earlierBases += int64_t(queue[queue.size() - 2].end) - contigStart;
            contig = shard.contig;
            contigStart = shard.start;
            ++contigs;
        }
        int64_t bases = earlierBases + int64_t(shard.end) - contigStart;
        // Tested after the shard is queued, so a group can pass the length limit: with a limit of
        // 1000000, 400000 bases on one contig and 700000 on the next close it at 1100000.
        if (bases >= groupLengthLimit || contigs >= groupContigLimit) break;
        if (strcmp(shard.contig, kNoCoorContig) == 0) break;
    }
    return !queue.empty();
}

bool ShardScheduler::next(Shard* out, int thread) {
    std::lock_guard<std::mutex> lock(mutex);
    return nextLocked(out, thread);
}

// The caller holds the mutex. A negative thread means no queue of its own: the queue whose front
// has the lowest seq is served, so the earliest cut shard runs next.
bool ShardScheduler::nextLocked(Shard* out, int thread) {
    size_t chosen = 0;
    if (thread < 0) {
        for (size_t i = 0; i < queues.size(); ++i) {
            if (queues[i].empty()) continue;
            if (queues[chosen].empty() || queues[i].front().seq < queues[chosen].front().seq) chosen = i;
        }
    } else {
        chosen = size_t(thread) % queues.size();
    }
    std::vector<Shard>& own = queues[chosen];
    if (own.empty()) fillGroup(own);
    if (!own.empty()) {
        *out = own.front();
        own.erase(own.begin());
        return true;
    }

    // Steal: pick a victim among the non-empty queues.
    std::vector<size_t> candidates;
    // Reached only after fillGroup found nothing more to cut, so other queues hold the last
    // shards. Ties between queue sizes go to the lowest index.
    for (size_t i = 0; i < queues.size(); ++i)
        if (!queues[i].empty()) candidates.push_back(i);
    if (candidates.empty()) return false;
    size_t victim = candidates.front();
    switch (betweenGroupPolicy) {
        case STEAL_LEAST:
            for (size_t i : candidates)
                if (queues[i].size() < queues[victim].size()) victim = i;
            break;
        case STEAL_MOST:
            for (size_t i : candidates)
                if (queues[i].size() > queues[victim].size()) victim = i;
            break;
        default:
            victim = candidates[size_t(nrand48(randomState)) % candidates.size()];
            break;
    }
    std::vector<Shard>& from = queues[victim];
    size_t at = 0;
    switch (withinGroupPolicy) {
        case STEAL_FIRST:
            at = 0;
            break;
        case STEAL_LAST:
            at = from.size() - 1;
            break;
        default:
            at = size_t(nrand48(randomState)) % from.size();
            break;
    }
    *out = from[at];
    from.erase(from.begin() + ptrdiff_t(at));
    return true;
}

// Shrinks the shard size when the work is too small to give each thread enough shards. The result
// never exceeds shardSize, and one thread, no bases or a size already at the floor leave it
// unchanged.
uint32_t autoShardSize(int64_t totalBases, int threads, uint32_t shardSize, uint32_t windowSize, uint32_t minSize) {
    const uint32_t floor = std::max(minSize, kMinAutoShardSize);
    if (threads < 2 || totalBases <= 0 || shardSize <= floor) return shardSize;
    const int64_t shards = int64_t(kAutoShardsPerWalker) * threads;
    const int64_t perShard = (totalBases + shards - 1) / shards;
    if (perShard >= int64_t(shardSize)) return shardSize;
    int64_t size = std::max<int64_t>(perShard, floor);
    const int64_t window = std::max<uint32_t>(windowSize, 1);
    // Rounds up to whole windows: a size of 150300 with windows of 1000 becomes 151000.
    size = (size + window - 1) / window * window;
    return uint32_t(std::min<int64_t>(size, shardSize));
}

// Walkers blocked at a capacity resume at 80 % of it, for example 800000 results of 1000000, so
// they don't wake and block again on every release. A range's second stays -1 until its item is
// fully cut.
Sharder::Sharder(const WorkList& work, const RunOptions& options)
    : ShardScheduler(options.threadCount, options.groupLengthLimit, options.groupContigLimit,
                     options.betweenGroupPolicy, options.withinGroupPolicy),
      items(work.items),
      shardSize(std::max<uint32_t>(options.shardSize, 1)),
      capacity(options.schedulerCapacity),
      resumeCount(int64_t(double(options.schedulerCapacity) * 0.8)),
      memoryCapacity(options.schedulerMemoryCapacity),
      resumeMemory(int64_t(double(options.schedulerMemoryCapacity) * 0.8)),
      ranges(work.items.size(), {0, -1}),
      activeWalkers(options.threadCount),
      startTime(wallClockSeconds()) {
    for (const Shard& item : items)
        if (item.start < item.end) totalBases += item.end - item.start;
    if (!options.shardSizeGiven)
        shardSize =
            autoShardSize(totalBases, options.threadCount, shardSize, options.windowSize, options.minAutoShardSize);
    const int n = int(items.size());
    if (n == 0) return;

    // Trailing unmapped passes are cut first, so their reads stream while
    // the mapped shards run, and merged last.
    int firstTrailing = n;
    while (firstTrailing > 0 && strcmp(items[size_t(firstTrailing - 1)].contig, kNoCoorContig) == 0) --firstTrailing;
    // With items A and NO_COOR, where A cuts into three shards and NO_COOR into one, NO_COOR gets
    // seq 0 and A gets 1 to 3. The merge order is then 1, 2, 3, 0. Until A's first seq is known,
    // expectedSeq is -1.
    if (firstTrailing < n && firstTrailing > 0) {
        cursor = firstTrailing;
        wrapStart = firstTrailing;
        expectedSeq = -1;
    } else {
        cursor = 0;
        expectedSeq = 0;
    }
    rangeEnd = n;
    cutPos = items[size_t(cursor)].start;
    ranges[size_t(cursor)].first = 0;
    mergeItem = 0;
}

Sharder::~Sharder() = default;

bool Sharder::cut(Shard* out) {
    if (cursor < 0) return false;
    const Shard& item = items[size_t(cursor)];
    Shard shard = item;
    shard.start = uint32_t(cutPos);
    // Summed in 64 bits, so an item ending near the 32-bit limit can't wrap around. An item of 0
    // to 2000000 with shards of 1000000 gives two shards, not an empty third.
    uint64_t end = cutPos + shardSize;
    shard.seq = nextSeq++;
    seqItem.push_back(cursor);
    cutPos = end;
    if (uint64_t(item.end) <= end) {
        // Last shard of the item (an empty item gives one empty shard).
        shard.end = item.end;
        const int done = cursor;
        ++cursor;
        // The trailing items are done, so cutting goes back to item 0 and now ends where they
        // began. The merge pointer can start only here, as item 0's first seq is the next number.
        if (cursor == rangeEnd && wrapStart >= 0) {
            rangeEnd = wrapStart;
            wrapStart = -1;
            cursor = 0;
            cutPos = items[0].start;
            ranges[size_t(done)].second = nextSeq;
            ranges[0].first = nextSeq;
            mergeItem = 0;
            expectedSeq = nextSeq;
        } else if (cursor == rangeEnd) {
            cursor = -1;
            ranges[size_t(done)].second = nextSeq;
            // The Merger may be waiting for the end of the work.
            mergerWake.notify_one();
        } else {
            cutPos = items[size_t(cursor)].start;
            ranges[size_t(done)].second = nextSeq;
            ranges[size_t(cursor)].first = nextSeq;
        }
    } else {
        shard.end = uint32_t(end);
    }
    *out = shard;
    return true;
}

// A lone active walker takes the earliest queued shard from whichever queue holds it, so the merge
// pointer can move on while the others are blocked in fileResult.
bool Sharder::next(Shard* out, int thread) {
    std::lock_guard<std::mutex> lock(mutex);
    return nextLocked(out, activeWalkers < 2 ? -1 : thread);
}

// Moves past a finished seq. At the item's end, one past its last seq, it jumps to the next item's
// first seq, which may be lower; after the last item both fields become -1.
void Sharder::advanceMergePointer(int seq) {
    expectedSeq = seq + 1;
    const auto& range = ranges[size_t(mergeItem)];
    if (expectedSeq != range.second) return;
    if (++mergeItem >= int(items.size())) {
        mergeItem = -1;
        expectedSeq = -1;
        return;
    }
    expectedSeq = ranges[size_t(mergeItem)].first;
}

// Compares items before seqs, since trailing items are cut early and have low numbers but merge
// last. With no item left to merge, everything held is ready.
bool Sharder::beforeMergePointer(const Shard& shard) const {
    if (mergeItem < 0) return true;
    int item = itemOf(shard.seq);
    return item < mergeItem || (item == mergeItem && shard.seq < expectedSeq);
}

void Sharder::fileResult(const Shard& shard, Results&& results, const ShardStats& stats) {
    std::unique_lock<std::mutex> lock(mutex);
    // A walker doesn't count as active while filing or blocked here; next and the wait below rely
    // on this count.
    --activeWalkers;
    for (const auto& r : results)
        if (r) heldMemory += int64_t(r->memoryUsage());
    userMicros += stats.userMicros;
    systemMicros += stats.systemMicros;
    readCount += stats.reads;
    if (progressLevel != 0) printProgress(shard, finished.size());

    auto it = finished.emplace(shard, std::move(results)).first;
    // Filing the awaited shard also passes later ones already held: if 4 is awaited and 5 and 6
    // are in, the pointer goes to 7. Filing any other shard leaves it alone.
    if (mergeItem >= 0 && itemOf(shard.seq) == mergeItem && shard.seq == expectedSeq) {
        advanceMergePointer(shard.seq);
        for (++it; it != finished.end() && mergeItem >= 0; ++it) {
            if (itemOf(it->first.seq) != mergeItem || it->first.seq != expectedSeq) break;
            advanceMergePointer(it->first.seq);
        }
        mergerWake.notify_one();
    }

    // Only a walker ahead of the merge pointer blocks, and only while another is active. Were the
    // last one to wait too, nobody would produce the awaited shard and the merge would stall.
    if (activeWalkers > 0 && expectedSeq >= 0 && expectedSeq < shard.seq) {
        while (finished.size() > capacity || heldMemory > memoryCapacity) {
            backPressure.wait(lock);
            if (activeWalkers == 0 || expectedSeq < 0 || expectedSeq >= shard.seq) break;
        }
    }
    ++activeWalkers;
}

// Blocks until something can be merged and appends to out, which should come in empty, as
// leftovers alone make it return true. False means that all work is cut and the merge pointer has
// passed the last item.
bool Sharder::takeMergeable(std::vector<Finished>& out) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        while (!finished.empty() && beforeMergePointer(finished.begin()->first)) {
            auto node = finished.extract(finished.begin());
            out.push_back(Finished{node.key(), std::move(node.mapped())});
        }
        if (!out.empty()) return true;
        if (cursor < 0 && mergeItem < 0) return false;
        mergerWake.wait(lock);
    }
}

// Memory counts as held until this call, not just until takeMergeable hands the result over, so
// slow merging also holds walkers back.
void Sharder::released(int64_t memory) {
    std::lock_guard<std::mutex> lock(mutex);
    heldMemory -= memory;
    if (int64_t(finished.size()) <= resumeCount && heldMemory <= resumeMemory) backPressure.notify_all();
}

void Sharder::printProgress(const Shard& shard, size_t queued) {
    const int64_t before = basesDone;
    if (shard.start < shard.end) basesDone += shard.end - shard.start;
    if (totalBases <= 0) return;
    const int64_t pct = basesDone * 100 / totalBases;
    const int64_t previous = before * 100 / totalBases;
    // Prints only when a 5 % step is crossed: 4 to 7 prints, 6 to 9 doesn't. Past this line pct is
    // at least 5, so the estimate below never divides by zero.
    if (previous / 5 >= pct / 5) return;
    const double elapsed = wallClockSeconds() - startTime;
    char line[1024];
    int len = snprintf(line, sizeof line,
                       "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, sys "
                       "%.1fs, output queue size %d\n",
                       int(pct), shard.contig, int(shard.start + 1), elapsed, elapsed / double(pct) * double(100 - pct),
                       int(peakMemoryBytes() >> 20), double(userMicros) / 1000000, double(systemMicros) / 1000000,
                       int(queued));
    if (len <= 0) return;
    // snprintf returns the length the full text would need, so it is cut to what the buffer holds.
    writeProgressLine(line, std::min<size_t>(size_t(len), sizeof line - 1));
}
