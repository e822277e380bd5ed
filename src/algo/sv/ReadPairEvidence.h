#pragma once
// What one read contributes to the read-pair stage: whether it is usable
// pair evidence and of which kind, which breakend windows it counts into,
// and, at the end of a chunk, which facing clip points with enough
// unmapped-mate support form an insertion.
//
// A discordant read is trusted only when the mate line its mate wrote in
// the first stage agrees with it, and it is counted from the first end of
// its pair only, so each pair counts once.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/sv/SvTables.h"
#include "readdata/vcf/VCFCache.h"

class Read;

// Read name (the ID column of the mate lines) -> the mate lines with that
// name, in query order. Keys and records point into the mate-line cache.
using GroupedMates = std::unordered_map<std::string_view, std::vector<const VCFCache::Event*>>;
// Names of reads to leave out; only membership counts.
using FilteredReads = std::unordered_map<std::string_view, uint32_t>;

// Pair kinds, the rows of the read-pair windows.
enum : unsigned { kPairOppositeStrands = 0, kPairSameStrand = 1, kPairMateUnmapped = 2 };

// What the classifier found out about an accepted read.
struct PairEvidence {
    unsigned row = 0;
    unsigned column = 0;  // 1 forward strand, 0 reverse
    bool marked = false;  // from the marked sample
    uint32_t pos = 0;     // 0-based
    uint32_t end = 0;
    uint32_t matePos = 0;
    std::string_view mateContig;  // into the mate line; empty for row 2
    int32_t mateEnd = 0;          // the mate line's "aprend"
};

// The read's name when it is usable pair evidence starting in
// [windowStart, bound) on `contigName`, nullptr otherwise.
const char* classifyPairRead(const Read& read, uint32_t windowStart, uint32_t bound, std::string_view contigName,
                             const FilteredReads& filteredReads, const GroupedMates& groupedMates, int markedSample,
                             int minMapq, PairEvidence& out);

using RangeStarts = std::map<uint32_t, std::vector<RPRangeStruct>>;

// Adds one to the counters of the windows in [first, last) of the read's
// row and column cell that hold it (and, in the breakend rows, its mate).
// Chunk tasks share the counted records: increments are atomic.
void countPairRanges(RangeStarts::const_iterator first, RangeStarts::const_iterator last, uint32_t mateContigId,
                     uint32_t readPos, unsigned row, bool marked, unsigned column, uint32_t matePos);

// The keys of `index` in [max(readPos + 1, low), min(high, readPos + reach
// + 1)) as [first, last); whether there are any.
template <class Map>
bool positionsInWindow(const Map& index, typename Map::const_iterator& first, typename Map::const_iterator& last,
                       uint32_t readPos, uint32_t low, uint32_t high, uint32_t reach) {
    const uint64_t lo = std::max<uint64_t>(uint64_t(readPos) + 1, low);
    const uint64_t hi = std::min<uint64_t>(high, uint64_t(readPos) + reach + 1);
    if (lo >= hi) {
        first = last = index.end();
        return false;
    }
    first = index.lower_bound(typename Map::key_type(lo));
    last = index.lower_bound(typename Map::key_type(hi));
    return first != last;
}

// x and y are anchored records (their clip point in pointA, marked-sample
// unmapped-mate reads in run1, other-sample ones in markedPairs) with y
// after x. Appends an insertion candidate to `out` when the two points face
// each other closely enough with enough support; true when x is done (paired,
// or y and every later record lie too far away). With `noEqual`, points at
// one position are not paired.
bool pairInsertion(const BNDIndex& x, const BNDIndex& y, uint32_t contigId, uint32_t pairingDistance,
                   uint32_t pairingSupport, std::map<uint32_t, std::vector<BNDIndex>>& out, bool noEqual);

// Clip point index -> its anchored record.
using AnchoredTable = std::map<uint32_t, BNDIndex>;

// Pairs every anchored record of a right-side point (`rightSide`) with the
// left-side records after it, points at one position included, then every
// left-side record with the right-side records after it, points at one
// position left out; candidates go to `out` by position.
void pairAnchoredInsertions(const AnchoredTable& rightSide, const AnchoredTable& leftSide, uint32_t contigId,
                            uint32_t pairingDistance, uint32_t pairingSupport,
                            std::map<uint32_t, std::vector<BNDIndex>>& out);
