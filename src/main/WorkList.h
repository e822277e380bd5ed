#pragma once
// The traversal's work list: the regions to traverse, built from the contig
// list, the intervals and the shard regions before any thread starts, so a
// run with nothing to traverse ends before it opens outputs. The Sharder
// cuts its items into shards.
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/Contig.h"
#include "readdata/IntervalList.h"

// The pseudo-contig of the pass over reads without coordinates.
extern const char* const kNoCoorContig;

struct WorkList {
    // One entry per interval to traverse (the whole contig without
    // intervals), clamped to its contig; an entry's position is its
    // interval number. Contig names point into the contig list.
    std::vector<Interval> entries;
    // The entries intersected with the shard regions (sharded mode) or the
    // entries themselves: `interval` is the entry's number, `item` points at
    // the entry, `seq` is 0.
    std::vector<Shard> items;
    // Sum of end - start over the items with start < end.
    int64_t totalBases = 0;
};

// Builds the work list:
//  - the unmapped pass: unless `skipNoCoor`, "NO_COOR" (span 0 to 0) is
//    appended to `contigs` and `contigIndex`;
//  - entries: with `intervals`, each contig's intervals in contig-list order,
//    clamped to the contig ("Unknown contig %s, ignored" for interval contigs
//    the list lacks); without, one entry per contig;
//  - items: with a non-empty `shards` map (normalised here), every overlap of
//    an entry with a shard region of its contig ("NO_COOR" entries: one item
//    when the contig has a region); else one item per entry.
// Appends "contig: N intervals B bases" to `report` when B > 0. False, with
// nothing appended, when there is no entry at all.
bool buildWorkList(std::vector<Contig>& contigs, std::map<std::string, int>& contigIndex, bool skipNoCoor,
                   const IntervalMap* intervals, IntervalMap* shards, WorkList& out, std::ostream& report);
