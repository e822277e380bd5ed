#pragma once
// Pieces of Somrearr's per-window scan that stand on their own: the window
// arithmetic of a traversal step and the abnormal-pair (mate line) scan.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/sv/Somrearr.h"
#include "readdata/ReadList.h"

class Read;

// The windows of one traversal step [from, to) of a shard [shardStart,
// shardEnd). Each processed window [procFrom, procTo) trails the traversal
// window by 150 bases except at the shard's edges, so that it sees every
// read within 150 bases on both sides; the processed windows of a shard
// tile it whatever the traversal window size.
struct SvStepWindows {
    uint32_t procFrom = 0, procTo = 0;  // empty when procTo <= procFrom
    uint32_t extFrom = 0, extTo = 0;    // the reads fetched
    uint32_t needFrom = 0;              // what the traversal must keep
};
SvStepWindows svStepWindows(uint32_t shardStart, uint32_t shardEnd, uint32_t needTo, uint32_t from, uint32_t to);

// One abnormal-pair record: the read and why it is abnormal.
struct SvMateRecord {
    const Read* read;
    int type;  // 0 pair distance outside (min_isize, max_isize), 1 same orientation, 2 mate unmapped
};

// Appends to `records` the reads of `reads` starting in [from, to) that are
// one end of an abnormal pair, in the order the mate lines are written.
void svCollectMatePairs(const ReadList& reads, uint32_t from, uint32_t to, const Somrearr::OncoSVAlgoParam& param,
                        std::vector<SvMateRecord>& records);
// One mate line per record, keyed by the mate's coordinate; `tumorIndex` is
// the tumor's sample index.
void svWriteMateLines(const std::vector<SvMateRecord>& records, int tumorIndex, FILE* out);
