/*
 * Runs the traversal with two kinds of worker that meet only in the Sharder. Each Walker sets up
 * its private reader state and engines, then repeatedly takes a shard, starts the engines, steps
 * them window by window over the filled cache, stops them and files their results. The Merger
 * meanwhile takes the filed results in order, hands each to its algo and reports the memory back.
 * runTraversal starts both sides and waits for the Walkers first, then for the Merger. An
 * exception on either side ends the whole process.
 */
#include "main/Walker.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/RunActivity.h"
#include "base/RunFiles.h"
#include "base/coop/thread_coop.h"
#include "main/RunOptions.h"
#include "main/Sharder.h"
#include "main/WorkList.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"

namespace {

// Reads without coordinates are streamed in batches of this many, so their
// memory stays bounded however many there are.
constexpr int kNoCoorBatch = 100000;

// "chr1:1-50000" (1-based, inclusive), or "NO_COOR", for the run's activity.
void shardRegionText(const Shard& shard, char (&text)[96]) {
    // Shards are 0-based and half-open, so only the start gains one: 0 to 50000 reads as 1-50000.
    // A name too long for the buffer is cut short.
    if (strcmp(shard.contig, kNoCoorContig) == 0)
        snprintf(text, sizeof text, "%s", shard.contig);
    else
        snprintf(text, sizeof text, "%s:%u-%u", shard.contig, shard.start + 1, shard.end);
}

}  // namespace

void writeProgressLine(const char* line, size_t len) { printMessageText(std::string_view(line, len)); }

// Apart from its own list of algo pointers, a Walker only borrows what it is given, so all of it
// must outlive the walk; runTraversal sees to that by waiting for every task before it returns.
Walker::Walker(Sharder* sharder, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigIndex,
               const RunOptions* options, const AlgoContext* context, std::vector<Algo*> algos, thread_coop* pool,
               int index)
    : sharder(sharder),
      contigs(contigs),
      contigIndex(contigIndex),
      options(options),
      runContext(context),
      algos(std::move(algos)),
      pool(pool),
      index(index) {}

void Walker::operator()() {
    try {
        walk();
    } catch (const std::exception& e) {
        // Ending this walk alone would leave its shard unfiled, and the merge pointer could not
        // pass it.
        quitAtOnce(e);
    }
}

void Walker::walk() {
    // The thread's own reference handle and read cursors.
    std::unique_ptr<FastaReference> reference;
    // Declared after the reference, so that the cache is destroyed first when an exception unwinds
    // the walk, too.
    std::unique_ptr<ReadCache> cache;
    if (options->reference) {
        reference = std::make_unique<FastaReference>();
        reference->copy(*options->reference);
        if (options->cache) cache.reset(options->cache->clone(reference.get()));
    } else {
        // A run may have a reference and no read input, so the cache can be null below and is
        // tested before each use. With neither there is nothing to walk.
        if (options->cache) cache.reset(options->cache->clone(nullptr));
        if (!cache) throw std::invalid_argument("No read input or reference file set");
    }

    // One context serves all engines of this thread. They receive its address once, so the loop
    // below updates its shard and contig in place before it starts them.
    AlgoContext ctx;
    ctx.mode = runContext->mode;
    ctx.reference = reference.get();
    ctx.cache = cache.get();
    ctx.intervals = runContext->intervals;
    ctx.coop = pool;
    ctx.tempDir = runContext->tempDir;
    ctx.commandLine = runContext->commandLine;
    ctx.contig = nullptr;

    std::vector<Algo::Engine*> engines;
    // Engine i belongs to algo i. The result slots, the Merger and the release at the end rely on
    // the same numbering.
    for (size_t i = 0; i < algos.size(); ++i) {
        RunActivity activity("starting an engine of", algos[i]->name.c_str());
        engines.push_back(algos[i]->newEngine(&ctx, int(i)));
    }

    // A window size of 0 becomes 1, or the stepping loop would never advance. The 64-bit type
    // keeps from + window from wrapping near the top of the 32-bit range.
    const uint64_t window = std::max<uint32_t>(options->windowSize, 1);
    ctx.window = uint32_t(window);
    // recordCount keeps growing over the walk, so each shard's reads are the difference from this
    // mark.
    int64_t readsBefore = cache ? cache->recordCount : 0;

    Shard shard;
    while (sharder->next(&shard, index)) {
        ctx.shard = shard;
        char region[96];
        shardRegionText(shard, region);
        RunActivity traversing("traversing", region);
        ProfileSnapshot begin;
        begin.take();
        const double wallBegin = progressLevel >= 2 ? wallClockSeconds() : 0;

        // The cache's own contig is preferred. Without a cache, or when it does not know the name,
        // the run's contig list decides, and a name missing there too is an error.
        const Contig* contig = cache ? cache->setContig(shard.contig) : nullptr;
        if (!contig) {
            auto it = contigIndex->find(shard.contig);
            if (it == contigIndex->end()) throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
            contig = &(*contigs)[size_t(it->second)];
        }
        ctx.contig = contig;

        // Both begin at the shard's end, so the engines can only widen the range: for a shard 1000
        // to 2000, engines asking for 900 to 2050 and 950 to 2100 give 900 to 2100. The values are
        // read after start(), which may set them for this shard.
        uint32_t needFrom = shard.end;
        uint32_t needTo = shard.end;
        for (size_t i = 0; i < engines.size(); ++i) {
            RunActivity running("starting", algos[i]->name.c_str());
            engines[i]->start();
            needFrom = std::min(needFrom, engines[i]->needFrom);
            needTo = std::max(needTo, engines[i]->needTo);
        }

        if (strcmp(shard.contig, kNoCoorContig) != 0) {
            const uint64_t contigStart = uint64_t(std::max(contig->start, 0));
            const uint64_t contigEnd = contigStart + uint64_t(std::max(contig->length, 0));
            uint64_t from64 = std::max<uint64_t>(needFrom, contigStart);
            uint64_t to64 = std::min<uint64_t>(needTo, contigEnd);
            needFrom = uint32_t(from64);
            // How far past a window's end the cache must be filled. With the shard ending at 2000
            // and needTo at 2100 it is 100, or 50 if the contig ends at 2050. The same margin is
            // kept for every window, not just the last.
            const uint64_t lookAhead = to64 > shard.end ? to64 - shard.end : 0;
            for (uint64_t from = shard.start; from < shard.end; from += window) {
                // The last window may be short: a shard 0 to 2500 with windows of 1000 is stepped
                // as 0-1000, 1000-2000 and 2000-2500.
                const uint64_t to = std::min<uint64_t>(from + window, shard.end);
                {
                    OLVEX_PROFILE_SCOPE("advance");
                    if (cache && needFrom < to + lookAhead)
                        cache->fill(needFrom, Locus(std::min<uint64_t>(to + lookAhead, 0xffffffffu)));
                }
                // The next fill starts at this window's end unless an engine still looks further
                // back: after a step to 1000, an engine with needFrom 850 makes it start at 850.
                // It is read after step(), since an engine may move it there.
                needFrom = uint32_t(to);
                for (size_t i = 0; i < engines.size(); ++i) {
                    RunActivity running("running", algos[i]->name.c_str());
                    engines[i]->step(uint32_t(from), uint32_t(to));
                    needFrom = std::min(needFrom, engines[i]->needFrom);
                }
            }
        } else if (cache) {
            OLVEX_PROFILE_SCOPE("exec_no_coor");
            // Every engine must see a batch before the next fill. The loop ends at the first fill
            // that brings no reads.
            while (cache->fillUnmapped(kNoCoorBatch) > 0)
                for (size_t i = 0; i < engines.size(); ++i) {
                    RunActivity running("running", algos[i]->name.c_str());
                    engines[i]->stepNoCoor();
                }
        }

        Sharder::Results results;
        results.reserve(engines.size());
        for (size_t i = 0; i < engines.size(); ++i) {
            RunActivity stopping("finishing", algos[i]->name.c_str());
            // An engine without a result still gets its slot, as null, so that slot i stays with
            // algo i.
            results.emplace_back(engines[i]->stop());
        }

        ProfileSnapshot end;
        end.take();
        Sharder::ShardStats stats;
        stats.userMicros = int64_t(end.user - begin.user);
        stats.systemMicros = int64_t(end.system - begin.system);
        if (cache) {
            stats.reads = cache->recordCount - readsBefore;
            readsBefore = cache->recordCount;
        }

        if (progressLevel >= 2) {
            const double seconds = wallClockSeconds() - wallBegin;
            const int mem = int(peakMemoryBytes() >> 20);
            char line[1024];
            int len = options->readCountsKnown
                          ? snprintf(line, sizeof line, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n",
                                     shard.seq, shard.contig, shard.start, shard.end, seconds, long(stats.reads), mem)
                          : snprintf(line, sizeof line, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", shard.seq,
                                     shard.contig, shard.start, shard.end, seconds, mem);
            // snprintf returns the length the full text would have had, so a cut line is limited
            // to the 1023 characters the buffer really holds.
            if (len > 0) writeProgressLine(line, std::min<size_t>(size_t(len), sizeof line - 1));
        }

        // Filed even when every slot is null, because the merge pointer waits for each shard in
        // turn. The call may block until the Merger catches up.
        sharder->fileResult(shard, std::move(results), stats);
        if (pool) pool->run(0);
    }

    // Each engine goes back to the algo that made it, while the cache and reference its context
    // points to still exist.
    for (size_t i = 0; i < algos.size(); ++i) algos[i]->releaseEngine(engines[i]);
    // The read cursors go before the reference copy they read through (its
    // destruction drops what the CRAM kind caches for it).
    cache.reset();
    reference.reset();
}

void Merger::operator()() {
    try {
        std::vector<Sharder::Finished> batch;
        while (sharder->takeMergeable(batch)) {
            for (Sharder::Finished& f : batch) {
                // Sized before the algos take (and may free) the results.
                int64_t memory = 0;
                for (const auto& r : f.results)
                    if (r) memory += int64_t(r->memoryUsage());
                char region[96];
                shardRegionText(f.shard, region);
                for (size_t i = 0; i < algos.size() && i < f.results.size(); ++i) {
                    if (!f.results[i]) continue;
                    RunActivity merging("merging the results of", algos[i]->name.c_str(), region);
                    // The algo owns the result from here on.
                    algos[i]->accumulate(&f.shard, f.results[i].release());
                }
                // Reported after each shard, not after the whole batch, so the Sharder's count of
                // held memory falls while the merge goes on.
                sharder->released(memory);
            }
            batch.clear();
        }
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }
}

void runTraversal(const WorkList& work, const RunOptions& options, const std::vector<Contig>& contigs,
                  const std::map<std::string, int>& contigIndex, const AlgoContext& context,
                  const std::vector<Algo*>& algos, thread_coop* pool) {
    Sharder sharder(work, options);
    // The Merger has to run alongside the Walkers: fileResult may hold a Walker until merged
    // results make room, so merging only after the walk could leave both waiting.
    std::thread merger(Merger(&sharder, algos));
    std::vector<std::unique_ptr<Walker>> walkers;
    std::vector<std::future<void>> futures;
    for (int i = 0; i < options.threadCount; ++i) {
        walkers.push_back(
            std::make_unique<Walker>(&sharder, &contigs, &contigIndex, &options, &context, algos, pool, i));
        // The task keeps this plain pointer. It stays valid while the vector grows, since the
        // vector moves only the owning pointers, not the Walkers.
        Walker* walker = walkers.back().get();
        futures.push_back(pool->submit([walker] { (*walker)(); }));
    }
    if (!futures.empty()) pool->wait_all(futures.data(), futures.data() + futures.size());
    walkers.clear();
    // takeMergeable returns false only when the work is over and nothing is left, so after the
    // join every result has been merged. The Sharder must live until then.
    merger.join();
}
