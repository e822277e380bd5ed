#include "algo/sv/ReadPairChunk.h"

#include <algorithm>

uint32_t ReadPairChunkWalk::bound() const {
    const uint64_t reachEnd = uint64_t(intervalEnd) + 1 + std::max(reach[0], reach[1]);
    return uint32_t(std::min<uint64_t>(chunkEnd, reachEnd));
}

uint32_t ReadPairChunkWalk::progressBases() const {
    const uint32_t end = std::min(chunkEnd, intervalEnd);
    return end > chunkStart ? end - chunkStart : 0;
}
