/*
 * Turns the reads of one chunk of a contig into counts on shared ranges, on pairs of clip points
 * and on single points whose reads have unmapped mates. ProcessReadPairChunk builds a ChunkTask:
 * run() steps through windows and passes classified reads to the counting methods, and publish()
 * then moves the task's own pairs into the shared tables under a lock. run() has to come first,
 * since publish() hands over what it gathered. runReadPairChunks spreads the chunks over a pool or
 * runs them inline, and ReadPairThreadCaches gives each thread its own read cache.
 */
#include "algo/sv/ReadPairChunk.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <future>
#include <unordered_set>

#include "algo/sv/ClipPointMatch.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadList.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFCache.h"

// The sum is taken in 64 bits so an interval ending near the top of the 32-bit range can't wrap.
// With intervalEnd 1000 and reaches 500 and 20 it is 1501, so a chunkEnd of 1200 gives 1200 and a
// chunkEnd of 3000 gives 1501.
uint32_t ReadPairChunkWalk::bound() const {
    const uint64_t reachEnd = uint64_t(intervalEnd) + 1 + std::max(reach[0], reach[1]);
    return uint32_t(std::min<uint64_t>(chunkEnd, reachEnd));
}

// A chunk from 1000 to 2000 in an interval ending at 1500 counts 500 bases. One that starts at or
// past the interval's end counts 0 instead of wrapping below zero.
uint32_t ReadPairChunkWalk::progressBases() const {
    const uint32_t end = std::min(chunkEnd, intervalEnd);
    return end > chunkStart ? end - chunkStart : 0;
}

namespace {

// These are file-wide, so tasks on all threads share them. Each table has its own lock, so
// publishing breakends doesn't hold up a task that publishes insertions.
std::mutex breakendLock;
std::mutex insertionLock;

// A point A's reverse complement and every k-mer in it, kept while reads
// can still reach the point.
struct CachedSequence {
    PackedWords reverse;
    // Offset of the first base within the packed words. It is added to a base index before a k-mer
    // is read from them.
    unsigned filler = 0;
    KmerSet kmers;
};

// Belongs to one thread. Pairs and anchored records stay private until publish(), so counting into
// them takes no lock; only the counters behind the ranges are shared while run() is going.
class ChunkTask {
public:
    ChunkTask(const ReadPairChunkInputs& in, const ReadPairChunkSpan& chunk, VCFCache& mates, ReadCache& reads)
        : in_(in), chunk_(chunk), mates_(mates), reads_(reads) {
        walk_.chunkStart = chunk.chunkStart;
        walk_.chunkEnd = chunk.chunkEnd;
        walk_.intervalEnd = chunk.intervalEnd;
        walk_.lookBack = in.lookBack;
        walk_.lookAhead = in.lookAhead;
        walk_.reach[0] = in.reach[0];
        walk_.reach[1] = in.reach[1];
        bound_ = walk_.bound();
        // The keys are views of the strings in in.contigIds, so that map must outlive the task.
        // They allow lookup by a mate's contig name without building a string.
        for (const auto& [name, id] : *in.contigIds) contigIds_.emplace(name, id);
        // Two bits per base: a length of 16 sets the low 32 bits. From length 32 on the shift
        // would be 64 or more, which is undefined, so all bits are set directly.
        kmerMask_ = in.kmerLength >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * in.kmerLength)) - 1;
    }

    void run();
    void publish();
    const ReadPairChunkStats& stats() const { return stats_; }

private:
    void RPProcess(uint32_t ws, uint32_t we);
    void retirePoints(uint32_t windowEnd);
    const PointPositions* positionsOf(unsigned column, uint32_t contigId) const {
        const auto& byContig = in_.positions->at(column);
        return contigId < byContig.size() ? &byContig[contigId] : nullptr;
    }
    // The returned reference stays good while other points are added, because unordered_map
    // doesn't move its elements. Only retirePoints and the clear at the end of run() drop entries,
    // both outside RPProcess.
    const CachedSequence& sequenceOf(uint32_t index);
    void countAnchored(unsigned column, const PairEvidence& ev);
    void countPairs(unsigned column, uint32_t mateContigId, const PairEvidence& ev);

    const ReadPairChunkInputs& in_;
    const ReadPairChunkSpan& chunk_;
    VCFCache& mates_;
    ReadCache& reads_;
    ReadPairChunkWalk walk_;
    uint32_t bound_ = 0;
    uint64_t kmerMask_ = 0;
    std::unordered_map<std::string_view, uint32_t> contigIds_;

    std::unordered_map<uint32_t, CachedSequence> sequences_;
    // Point A index to the B indices the matcher turned down, so that further reads joining the
    // same two points don't run the matcher again.
    std::unordered_map<uint32_t, std::unordered_set<uint32_t>> refused_;
    // Point A index, then point B index, always the larger of the two. The records are owned here
    // until publish() moves them out.
    std::map<uint32_t, std::map<uint32_t, std::unique_ptr<BNDIndex>>> pairs_;
    AnchoredTable anchored_[2];

    // Scratch kept across windows.
    ReadList fetched_;
    std::vector<const VCFCache::Event*> events_;
    GroupedMates grouped_;
    ReadPairChunkStats stats_;
};

// With chunkStart 10000, lookBack 600 and windowLength 1000 the windows start at 9400, 10400 and
// so on. Each start is the previous end, so windows neither overlap nor leave gaps.
void ChunkTask::run() {
    for (uint32_t s = walk_.firstWindow(); walk_.walks(s);) {
        const uint64_t e64 = uint64_t(s) + in_.windowLength;
        const uint32_t e = uint32_t(std::min<uint64_t>(e64, UINT32_MAX));
        RPProcess(s, e);
        // Done between windows, when no reference from sequenceOf is in use.
        retirePoints(e);
        // Near the top of the range, s = 4294967000 plus 1000 no longer fits 32 bits: e is clamped
        // and the walk ends after that window. A window of length zero would never advance, so it
        // ends the walk too.
        if (e64 > UINT32_MAX || e == s) break;
        s = e;
    }
    sequences_.clear();
}

void ChunkTask::retirePoints(uint32_t windowEnd) {
    const std::vector<PointMtStruct*>& points = *in_.points;
    for (auto it = sequences_.begin(); it != sequences_.end();) {
        // The refused partners go with the sequence, but pairs already made stay in pairs_, as
        // publish() still needs them.
        if (readPairPointPassed(*points[it->first], windowEnd)) {
            refused_.erase(it->first);
            it = sequences_.erase(it);
        } else {
            ++it;
        }
    }
}

// Builds the sequence and its k-mers on the first request for a point; later requests find them in
// the map.
const CachedSequence& ChunkTask::sequenceOf(uint32_t index) {
    auto [it, added] = sequences_.try_emplace(index);
    if (added) {
        const PointMtStruct& p = *(*in_.points)[index];
        CachedSequence& c = it->second;
        c.filler = reverseComplementPacked(p, c.reverse);
        // Signed values let L - k drop below zero for a point shorter than one k-mer, which leaves
        // the set empty. A length of 50 with k = 16 runs j from 34 down to 0, giving 35 k-mer
        // positions.
        const long long L = p.length(), k = in_.kmerLength;
        for (long long j = L - k; j >= 0; --j)
            c.kmers.insert(packedKmer(c.reverse.data(), c.filler + size_t(j), unsigned(k)));
    }
    return it->second;
}

// Handles the reads starting in [ws, we). Both caches are moved to the window before any early
// return, so a window with nothing to count still keeps them in step with the walk.
void ChunkTask::RPProcess(uint32_t ws, uint32_t we) {
    static ProfileCounters* const advanceTimer = ProfileTimer::lookup("advance2nd");
    static ProfileCounters* const fetchTimer = ProfileTimer::lookup("fetch2nd");
    static ProfileCounters* const processTimer = ProfileTimer::lookup("RPProcess");
    {
        ProfileTimer t(advanceTimer);
        reads_.fill(ws, we);
    }
    fetched_.clear();
    {
        ProfileTimer t(fetchTimer);
        reads_.getReads(ws, we, in_.readFlagMask, fetched_);
    }
    events_.clear();
    mates_.advance(ws, we);
    mates_.query(ws, we, events_);
    if (events_.empty()) return;
    ProfileTimer t(processTimer);

    // Its keys point into records the advance may have dropped.
    grouped_.clear();
    // The classifier needs a line's start to equal the read's, and it takes only reads starting at
    // ws or later, so earlier lines could never match. Negative starts are tested first because
    // the cast would make them huge.
    for (const VCFCache::Event* ev : events_)
        if (ev->start >= 0 && uint32_t(ev->start) >= ws)
            grouped_[std::string_view(ev->column(VCFCache::Event::ID))].push_back(ev);

    // Range starts in [lo, hi), per row and column.
    const uint32_t lo =
        ws > in_.rangeLookBack ? std::max(ws - in_.rangeLookBack, chunk_.chunkStart) : chunk_.chunkStart;
    // A range may start before the window and still hold its reads, hence the look back. With ws
    // 5000, rangeLookBack 700 and chunkStart 4500, lo is 4500, not 4300.
    const uint32_t hi = std::min(we, bound_);
    // These iterators are set only where the cell knows the contig and lo < hi. Read them only
    // where spanActive is true.
    RangeStarts::const_iterator spanFirst[3][2], spanLast[3][2];
    bool spanActive[3][2] = {};
    bool reaches[3][2] = {};
    bool any = false;
    for (unsigned r = 0; r < 3; ++r) {
        for (unsigned c = 0; c < 2; ++c) {
            const ReadPairRanges::Cell& cell = in_.ranges->cell(r, c);
            const auto found = cell.find(chunk_.contigId);
            if (found != cell.end() && lo < hi) {
                spanFirst[r][c] = found->second.lower_bound(lo);
                spanLast[r][c] = found->second.lower_bound(hi);
                spanActive[r][c] = spanFirst[r][c] != spanLast[r][c];
            }
            // Tests once per window whether any point position can be hit, to spare the per-read
            // search. A read reaches positions after its own start, so ws 5000, we 6000 and reach
            // 500 give [5001, 6500), the last from a read at 5999.
            if (const PointPositions* pp = positionsOf(c, chunk_.contigId)) {
                const uint64_t from = std::max<uint64_t>(uint64_t(ws) + 1, chunk_.chunkStart);
                // Unmapped-mate reads may anchor points up to lookAhead past the bound;
                // countAnchored uses the same limit, and the two must agree or hits would be lost.
                const uint64_t limit = r == kPairMateUnmapped ? uint64_t(bound_) + in_.lookAhead : bound_;
                const uint64_t to = std::min<uint64_t>(uint64_t(we) + in_.reach[c], limit);
                if (from < to) {
                    const auto f = pp->lower_bound(uint32_t(std::min<uint64_t>(from, UINT32_MAX)));
                    reaches[r][c] = f != pp->end() && f->first < to;
                }
            }
            any = any || spanActive[r][c] || reaches[r][c];
        }
    }
    if (!any) return;
    ++stats_.windows;

    // Keeps the low eight bits only, so 276 acts as 20.
    const int minMapq = in_.minMapq & 0xff;
    for (const Read* read : fetched_) {
        PairEvidence ev;
        if (!classifyPairRead(*read, ws, bound_, chunk_.contigName, *in_.filteredReads, grouped_, in_.markedSample,
                              minMapq, ev))
            continue;
        uint32_t mateContigId = 0;
        // An unmapped mate has no contig to look up. For the other rows, a contig name without an
        // id drops the read before it is counted anywhere.
        if (ev.row != kPairMateUnmapped) {
            const auto id = contigIds_.find(ev.mateContig);
            if (id == contigIds_.end()) continue;
            mateContigId = id->second;
        }
        ++stats_.countedReads;
        const unsigned r = ev.row, c = ev.column;
        // Ranges and points are independent: one read can count into both, and the switches below
        // affect the points only.
        if (spanActive[r][c])
            countPairRanges(spanFirst[r][c], spanLast[r][c], mateContigId, ev.pos, r, ev.marked, c, ev.matePos);
        if (!reaches[r][c]) continue;
        if (r == kPairMateUnmapped) {
            if (in_.insertionSwitch) countAnchored(c, ev);
        } else if (in_.breakendSwitch) {
            countPairs(c, mateContigId, ev);
        }
    }
}

// Credits the read to each point of the column's side within reach, making the point's record on
// its first hit.
void ChunkTask::countAnchored(unsigned column, const PairEvidence& ev) {
    const PointPositions* pp = positionsOf(column, chunk_.contigId);
    if (!pp) return;
    PointPositions::const_iterator first, last;
    if (!positionsInWindow(*pp, first, last, ev.pos, chunk_.chunkStart,
                           uint32_t(std::min<uint64_t>(uint64_t(bound_) + in_.lookAhead, UINT32_MAX)),
                           in_.reach[column]))
        return;
    const char side = column == 0 ? 'L' : 'R';
    for (auto it = first; it != last; ++it) {
        // A position maps to its first point index and a count, so 7 and 3 stand for points 7, 8
        // and 9.
        for (uint32_t i = it->second.first; i < it->second.first + it->second.second; ++i) {
            PointMtStruct* p = (*in_.points)[i];
            if (p->side != side) continue;
            BNDIndex& a = anchored_[column][i];
            a.pointA = p;
            ++(ev.marked ? a.run1 : a.markedPairs);
        }
    }
}

void ChunkTask::countPairs(unsigned column, uint32_t mateContigId, const PairEvidence& ev) {
    const PointPositions* ownPositions = positionsOf(column, chunk_.contigId);
    // Same-strand pairs look for both points in one column, opposite strands in the other one. A
    // forward read (column 1) in the opposite-strand row thus joins an 'R' point to an 'L' point.
    const unsigned mateColumn = ev.row == kPairOppositeStrands ? 1 - column : column;
    const PointPositions* matePositions = positionsOf(mateColumn, mateContigId);
    if (!ownPositions || !matePositions) return;
    PointPositions::const_iterator aFirst, aLast, bFirst, bLast;
    // The read's own point must lie inside this chunk's limits, while the mate's point may lie
    // anywhere on its contig.
    if (!positionsInWindow(*ownPositions, aFirst, aLast, ev.pos, chunk_.chunkStart, bound_, in_.reach[column]) ||
        !positionsInWindow(*matePositions, bFirst, bLast, ev.matePos, 0, UINT32_MAX, in_.reach[mateColumn]))
        return;
    const std::vector<PointMtStruct*>& points = *in_.points;
    const char sideA = column == 0 ? 'L' : 'R', sideB = mateColumn == 0 ? 'L' : 'R';
    for (auto a = aFirst; a != aLast; ++a) {
        for (uint32_t ia = a->second.first; ia < a->second.first + a->second.second; ++ia) {
            PointMtStruct* A = points[ia];
            if (A->side != sideA || A->length() < in_.minLength) continue;
            // Fetched at most once per point A and read, and only when some partner needs the
            // matcher.
            const CachedSequence* seqA = nullptr;
            for (auto b = bFirst; b != bLast; ++b) {
                for (uint32_t ib = b->second.first; ib < b->second.first + b->second.second; ++ib) {
                    PointMtStruct* B = points[ib];
                    // The lower index is always A, so two points are never stored in both orders
                    // and a point is never paired with itself.
                    if (B->side != sideB || ib <= ia) continue;
                    auto refusedA = refused_.find(ia);
                    if (refusedA != refused_.end() && refusedA->second.count(ib)) continue;
                    BNDIndex* pair = nullptr;
                    const auto byA = pairs_.find(ia);
                    if (byA != pairs_.end()) {
                        const auto found = byA->second.find(ib);
                        if (found != byA->second.end()) pair = found->second.get();
                    }
                    // The first read joining two points pays for the matcher. If 30 reads support
                    // one pair, 29 of them only raise a counter.
                    if (!pair) {
                        if (!seqA) seqA = &sequenceOf(ia);
                        ++stats_.matcherCalls;
                        std::unique_ptr<BNDIndex> made;
                        if (!matchReadPairPartner(A, B, seqA->kmers, seqA->reverse.data(), A->length(), seqA->filler,
                                                  chunk_.contigId, mateContigId, *in_.groups, int(in_.minDistance),
                                                  int(in_.maxDistance), in_.minLength, in_.minRun, in_.shiftRange,
                                                  in_.kmerLength, kmerMask_, made)) {
                            refused_[ia].insert(ib);
                            continue;
                        }
                        pair = (pairs_[ia][ib] = std::move(made)).get();
                    }
                    // Also reached by the read that created the pair, so its support is included.
                    ++(ev.marked ? pair->markedPairs : pair->otherPairs);
                }
            }
        }
    }
}

void ChunkTask::publish() {
    if (in_.breakendSwitch && !pairs_.empty()) {
        std::lock_guard<std::mutex> lock(breakendLock);
        auto& byPos = (*in_.breakendTable)[chunk_.contigName];
        for (auto& [a, byB] : pairs_)
            for (auto& [b, bnd] : byB) byPos[bnd->pointA->pos].push_back(std::move(bnd));
    }
    if (in_.insertionSwitch) {
        // Pairing works on a local map, so the lock is held only for the merge.
        std::map<uint32_t, std::vector<BNDIndex>> found;
        pairAnchoredInsertions(anchored_[1], anchored_[0], chunk_.contigId, uint32_t(in_.pairingDistance),
                               in_.pairingSupport, found);
        if (!found.empty()) {
            std::lock_guard<std::mutex> lock(insertionLock);
            auto& byPos = (*in_.insertionTable)[chunk_.contigName];
            for (auto& [pos, list] : found) {
                auto& to = byPos[pos];
                for (BNDIndex& b : list) to.push_back(std::move(b));
            }
        }
    }
}

}  // namespace

ReadPairThreadCaches::ReadPairThreadCaches(ReadCache& shared, FastaReference* reference)
    : shared_(shared), reference_(reference) {}

ReadPairThreadCaches::~ReadPairThreadCaches() = default;

// The lock covers the cloning as well, so threads copy from the shared cache and reference one at
// a time. The result is then used without it; map entries don't move when other threads add
// theirs.
ReadCache& ReadPairThreadCaches::forThisThread() {
    std::lock_guard<std::mutex> lock(lock_);
    Entry& e = entries_[std::this_thread::get_id()];
    if (!e.cache) {
        // If an earlier clone attempt threw, the entry already holds its reference copy, and this
        // call reuses it.
        if (!e.reference && reference_) {
            e.reference = std::make_unique<FastaReference>();
            e.reference->copy(*reference_);
        }
        e.cache.reset(shared_.clone(e.reference.get()));
    }
    return *e.cache;
}

size_t ReadPairThreadCaches::size() const {
    std::lock_guard<std::mutex> lock(lock_);
    return entries_.size();
}

ReadPairChunkStats ProcessReadPairChunk(const ReadPairChunkInputs& in, const ReadPairChunkSpan& chunk) {
    ReadPairChunkStats stats;
    {
        auto mates = std::make_unique<VCFCache>(*in.mateRecords);
        mates->setContig(chunk.contigName.c_str());
        ReadCache& reads = in.readCaches->forThisThread();
        reads.setContig(chunk.contigName.c_str());
        ChunkTask task(in, chunk, *mates, reads);
        task.run();
        // Frees the mate lines before publishing. The task's views into them dangle from here on,
        // so publish() and stats() must not touch them.
        mates.reset();
        task.publish();
        stats = task.stats();
    }
    ReadPairChunkWalk walk;
    walk.chunkStart = chunk.chunkStart;
    walk.chunkEnd = chunk.chunkEnd;
    walk.intervalEnd = chunk.intervalEnd;
    advanceSvProgress("3rd stage", walk.progressBases(), in.totalBases, *in.doneBases, in.startTime);
    return stats;
}

ReadPairChunkStats runReadPairChunks(thread_coop* pool, const ReadPairChunkInputs& in,
                                     const std::vector<ReadPairChunkSpan>& chunks) {
    ReadPairChunkStats total;
    auto add = [&total](const ReadPairChunkStats& s) {
        total.windows += s.windows;
        total.matcherCalls += s.matcherCalls;
        total.countedReads += s.countedReads;
    };
    if (!pool) {
        for (const ReadPairChunkSpan& chunk : chunks) add(ProcessReadPairChunk(in, chunk));
        return total;
    }
    // One slot per chunk, sized before any task starts: tasks write to different elements and need
    // no lock.
    std::vector<ReadPairChunkStats> stats(chunks.size());
    std::vector<std::future<void>> futures;
    // Without the reserve, growing the vector could throw after a submit and lose the future of a
    // task that still refers to this frame.
    futures.reserve(chunks.size());
    try {
        for (size_t i = 0; i < chunks.size(); ++i)
            futures.push_back(
                pool->submit([&in, &chunks, &stats, i] { stats[i] = ProcessReadPairChunk(in, chunks[i]); }));
    } catch (...) {
        // The queued tasks refer to this frame: they must finish before it
        // goes.
        for (std::future<void>& f : futures) pool->serve_until_ready(f);
        throw;
    }
    pool->wait_all(futures.data(), futures.data() + futures.size());
    for (const ReadPairChunkStats& s : stats) add(s);
    return total;
}
