#pragma once
// The first steps of the structural-variant resolution pass on its own
// thread: the data records of the first stage become packed clip points,
// their number picks the support level, syn mode merges duplicate points
// into groups, and the points worth matching get their seed k-mer and go
// into the clip-point table that the matching tasks scan (ClipPointMatch.h).
//
// Diagnostics go straight to standard error, and only where `debug` (the
// caller's sv_debug) asks for them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/PointGroups.h"
#include "readdata/Locus.h"

class VCFCache;

// One stretch of a contig to load; a whole reference contig in the pass.
struct LoadRegion {
    std::string contig;
    Locus begin = 0;
    Locus end = 0;
};

// What loading read: `taken` counts every record read once (in the window
// where it starts), `loaded` those that became points.
struct LoadCounts {
    uint64_t taken = 0;
    uint64_t loaded = 0;
};

// Reads each region in 1000-base windows through `data` and appends the
// points under the region's contig, in file order. Without syn mode a
// record is loaded only when tmapq / rct, both as float, is above
// `mapqThreshold`; in syn mode every record is. Numbers that do not parse
// read as 0. A record without a type of L or R, or without its ref or alt
// text, cannot be placed: it ends the run through VCFCache::failRecord.
LoadCounts loadClipPoints(VCFCache& data, const std::vector<LoadRegion>& regions, float mapqThreshold, bool synMode,
                          PointTable& points, SeqPool& pool);

// The support level and the heavy-load switch from the number of points
// with at least 4 supporting reads.
struct SupportLevel {
    uint64_t wellSupported = 0;
    int level = 3;
    bool heavyLoad = false;
};
SupportLevel supportLevelFor(uint64_t wellSupported);
// The level of a loaded table; with `debug` the support lines (counts,
// threshold, memory, "\rLoad ") follow on standard error.
SupportLevel chooseSupportLevel(const PointTable& points, float mapqThreshold, bool debug);

// Offers every ordered pair of points once, (A[i], B[j]) with B at or after
// A in table order and j > i within one contig, as offer(pointA, idA,
// pointB, idB), after startContig(A's name) for each contig A. The
// identifiers live only for the call.
template <class StartContig, class Offer>
void forEachPointPair(PointTable& points, StartContig&& startContig, Offer&& offer) {
    PointId idA, idB;
    for (auto a = points.begin(); a != points.end(); ++a) {
        startContig(a->first);
        idA.contig = a->first;
        for (size_t i = 0; i < a->second.size(); ++i) {
            idA.index = static_cast<uint32_t>(i);
            for (auto b = a; b != points.end(); ++b) {
                idB.contig = b->first;
                for (size_t j = b == a ? i + 1 : 0; j < b->second.size(); ++j) {
                    idB.index = static_cast<uint32_t>(j);
                    offer(a->second[i], idA, b->second[j], idB);
                }
            }
        }
    }
}

// Syn mode: merges every pair that the merge test accepts into groups.
// Quadratic in the points. With `debug` each contig starts a "\rTwinflag "
// line.
void groupDuplicatePoints(PointTable& points, std::vector<PMUGroup>& groups, SeqPool& pool, bool debug);

// The seed length: minMatchLen capped at 20, rounded up to a multiple of 4.
unsigned seedLength(unsigned minMatchLen);

// Which of 4096 bits a seed k-mer sets in a matching task's k-mer filter.
inline unsigned seedFilterBit(uint64_t kmer) { return unsigned((kmer * 0x9E3779B97F4A7C15ull) >> 52); }

// The seeded points of one contig in point-table order, with the filter bit
// of each seed beside them: a matching task tests the bits of every later
// point, and two bytes a point stay in cache where the whole records would
// not. The pointers go into the point table, which must not change while
// they live.
struct ClipPointList {
    std::vector<PointMtStruct*> points;
    std::vector<uint16_t> seedBits;

    size_t size() const { return points.size(); }
    PointMtStruct* operator[](size_t i) const { return points[i]; }
    // After the point's seed k-mer is set.
    void push_back(PointMtStruct* p) {
        points.push_back(p);
        seedBits.push_back(static_cast<uint16_t>(seedFilterBit(p->kmers[0])));
    }
};
// Contig name -> its seeded points.
using ClipPointMap = std::map<std::string, ClipPointList>;

struct ClipPointTable {
    ClipPointMap entries;
    unsigned k = 0;           // seed length
    uint64_t maxWords = 0;    // words of the longest seeded sequence (32 bases a word)
    uint64_t totalPairs = 0;  // n (n - 1) / 2 for n seeded points
};

// Sets every point's seed offset (-1: not seeded); the points with more
// support than `minReadSupport` get their seed k-mer and enter the table.
ClipPointTable seedClipPoints(PointTable& points, unsigned minMatchLen, int32_t minReadSupport);

// The debug line after seeding: seconds since the last timed diagnostic and
// the seed length, with the memory figures.
void printPreparationLine(double seconds, unsigned k);
