#pragma once
// The walk of one third-stage chunk: how far its reads count, where its
// windows lie, when a clip point's cached sequence can go, and the share of
// the progress it accounts for.
#include <cstdint>

#include "algo/sv/PackedSeq.h"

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
