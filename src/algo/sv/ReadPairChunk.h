#pragma once
// The third-stage chunk task and its walk: how far its reads count, where its
// windows lie, when a clip point's cached sequence can go, and the share of
// the progress it accounts for.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algo/sv/PackedSeq.h"
#include "algo/sv/PairMatch.h"
#include "algo/sv/PointPositionIndex.h"
#include "algo/sv/ReadPairEvidence.h"
#include "algo/sv/SvTables.h"

struct ReadPairChunkWalk {
    uint32_t chunkStart = 0, chunkEnd = 0;
    uint32_t intervalEnd = 0;  // end of the interval that holds the chunk
    uint32_t lookBack = 0, lookAhead = 0;
    uint32_t reach[2] = {0, 0};  // per column

    // Reads start before this to count: the chunk's end, or the interval's
    // end plus the longest reach, whichever comes first.
    uint32_t bound() const;
    uint32_t firstWindow() const { return (chunkStart > lookBack ? chunkStart : lookBack) - lookBack; }
    // Whether a window starting at s is walked.
    bool walks(uint32_t s) const { return uint64_t(s) < uint64_t(chunkEnd) + lookAhead && s < intervalEnd; }
    // The bases of the interval the chunk covers: nothing past its end.
    uint32_t progressBases() const;
};

// Whether no read of a window ending at windowEnd or later can reach the
// point any more (500 bases after a left-side point, 20 after a right-side
// one), so that its cached sequence can be dropped.
inline bool readPairPointPassed(const PointMtStruct& p, uint32_t windowEnd) {
    return uint64_t(p.pos) + (p.side == 'L' ? 500 : 20) - 1 < windowEnd;
}

class FastaReference;
class ReadCache;
class VCFCache;

// One read cache per thread that runs a chunk, cloned from the run's cache
// with its own reference copy. Owned by the pass and destroyed before it
// returns, so before the run's cache and reference: a thread-local clone
// would live until its thread exits, which for the thread that waits on the
// pool is after the run has deleted what the clone shares.
class ReadPairThreadCaches {
public:
    // Without a reference the clones read without one too.
    ReadPairThreadCaches(ReadCache& shared, FastaReference* reference);
    ReadPairThreadCaches(ReadCache& shared, FastaReference& reference) : ReadPairThreadCaches(shared, &reference) {}
    ~ReadPairThreadCaches();
    ReadPairThreadCaches(const ReadPairThreadCaches&) = delete;
    ReadPairThreadCaches& operator=(const ReadPairThreadCaches&) = delete;

    // The calling thread's clone, made on its first call.
    ReadCache& forThisThread();
    size_t size() const;

private:
    struct Entry {
        std::unique_ptr<FastaReference> reference;
        std::unique_ptr<ReadCache> cache;  // reads through `reference`: destroyed first
    };
    ReadCache& shared_;
    FastaReference* reference_;
    mutable std::mutex lock_;
    std::map<std::thread::id, Entry> entries_;
};

// What every chunk task of one pass shares. Tables and counters are read
// only except the breakend and insertion tables (locked), the counters the
// read-pair ranges point at (atomic) and doneBases (progress lock).
struct ReadPairChunkInputs {
    const VCFCache* mateRecords = nullptr;
    ReadPairThreadCaches* readCaches = nullptr;
    uint32_t windowLength = 1000;
    const FilteredReads* filteredReads = nullptr;
    bool breakendSwitch = true, insertionSwitch = true;
    uint32_t lookBack = 0, lookAhead = 0;
    const std::vector<PMUGroup>* groups = nullptr;
    // Handed unchanged to the read-pair partner matcher; minLength is also
    // the shortest sequence a point A may have.
    unsigned minRun = 0, minDistance = 0, maxDistance = 0, minLength = 0;
    int shiftRange = 0;
    int pairingDistance = 0;
    uint32_t pairingSupport = 0;
    const std::map<std::string, uint32_t>* contigIds = nullptr;
    BndPairsMap* breakendTable = nullptr;
    InsertionTable* insertionTable = nullptr;
    const ReadPairRanges* ranges = nullptr;
    uint32_t rangeLookBack = 0;
    const PointPositionIndex* positions = nullptr;
    uint32_t reach[2] = {0, 0};
    int markedSample = 0;
    int readFlagMask = 0;
    int minMapq = 0;
    const std::vector<PointMtStruct*>* points = nullptr;
    unsigned kmerLength = 0;
    uint64_t totalBases = 0;
    uint64_t* doneBases = nullptr;
    double startTime = 0;
};

struct ReadPairChunkSpan {
    std::string contigName;
    uint32_t contigId = 0;
    uint32_t chunkStart = 0, chunkEnd = 0;
    uint32_t intervalEnd = 0;
};

// What a task did, for its caller's checks.
struct ReadPairChunkStats {
    uint64_t windows = 0;       // windows that reached the per-read work
    uint64_t matcherCalls = 0;  // pair tests run
    uint64_t countedReads = 0;  // reads the classifier accepted
};

// Walks the chunk window by window, counting its read pairs into the
// ranges, the pairs of clip points they join and the unmapped-mate anchors;
// then publishes the new pairs and the insertion pairs and advances the
// "3rd stage" progress line.
ReadPairChunkStats ProcessReadPairChunk(const ReadPairChunkInputs& in, const ReadPairChunkSpan& chunk);

class thread_coop;

// Runs ProcessReadPairChunk for every chunk in order: as pool tasks awaited
// in submission order (the caller runs queued tasks while it waits), or
// inline without a pool. The first exception of a task is rethrown once
// every task has finished. The summed stats of all chunks.
ReadPairChunkStats runReadPairChunks(thread_coop* pool, const ReadPairChunkInputs& in,
                                     const std::vector<ReadPairChunkSpan>& chunks);
