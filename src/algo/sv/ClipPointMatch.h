#pragma once
// The second stage of the structural-variant resolution pass: one task per
// seeded clip point compares the point with every point after it in the
// clip-point table and keeps the first junction found.
//
// Tasks share the clip-point table, the groups and the contig ids read-only;
// they write only the breakend pairs (under the output lock) and the done
// count with its progress line on standard error (under the progress lock).
// No task holds both locks. Each thread keeps one reverse-complement buffer
// across its tasks. Before the matcher runs on a later point, that point's
// seed bit (kept beside the point pointers in the clip-point table) is
// tested against a 4096-entry filter of the task point's k-mers, which
// declines most candidates at a fraction of the index lookup's cost.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/SvTables.h"

class thread_coop;

// The task of the point at `index` of `entry`. A point that is inactive,
// has no more support than min_read_support or lies on a contig without id
// does nothing. Otherwise the first junction the pair matcher finds with a
// later point (contig name, then index order; contigs without id skipped)
// is stored as pairs[entry's name][index], and the pairs it accounted for
// advance donePairs, printing the "Somrearr 2nd stage" line each time
// another 5 % of totalPairs is passed. Points of one contig must lie more
// than MinSVSize and at most maxDistance apart; limitA and limitB go to the
// matcher. The thread's buffer is made at least maxWords words long.
void MatchClipPoint(ClipPointMap::const_iterator entry, size_t index, const std::vector<PMUGroup>& groups,
                    int32_t min_read_support, unsigned minMatchLen, unsigned k, const ClipPointMap& clipPoints,
                    unsigned MinSVSize, unsigned maxDistance, int limitA, int limitB, BndPairsMap& pairs,
                    const std::map<std::string, uint32_t>& contigIds, uint64_t totalPairs, uint64_t& donePairs,
                    double startTime, uint64_t maxWords);

// Runs MatchClipPoint for every point of the table in table order: as pool
// tasks awaited in submission order (the caller runs queued tasks while it
// waits), or inline without a pool. Submitting is timed as "BRNTrav". The
// first exception of a task is rethrown once every task has finished.
// Returns the number of tasks (one per point of the table).
size_t matchClipPoints(thread_coop* pool, const ClipPointTable& table, const std::vector<PMUGroup>& groups,
                       int32_t minReadSupport, unsigned minMatchLen, unsigned MinSVSize,
                       const std::map<std::string, uint32_t>& contigIds, BndPairsMap& pairs);

// Adds `added` to `done` under the progress lock that the resolution
// stages share and prints the "Somrearr <stage>" progress line each time
// another 5 % of `total` is passed (nothing when `total` is 0).
void advanceSvProgress(const char* stage, uint64_t added, uint64_t total, uint64_t& done, double startTime);

// Words the calling thread's reverse-complement buffer can hold without
// growing; 0 before its first task.
size_t clipMatchScratchWords();
