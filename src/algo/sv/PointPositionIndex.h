#pragma once
// The clip points the read-pair stage can reach, by contig and by the end of
// their search window, and the seeds it tests them by.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/sv/PointGroups.h"

// Per column ('L' points in column 0, the others in 1), per contig id: the
// end of a search window -> (global index of the first point ending there,
// number of points). Those points are consecutive in the global order and
// may include points of the other side, which a column's reader skips.
using PointPositions = std::map<uint32_t, std::pair<uint32_t, uint32_t>>;
using PointPositionIndex = std::array<std::vector<PointPositions>, 2>;

// The k-mer length of the read-pair seeds: the smaller of 2 * seedHalf and
// minMatchLen, down to a multiple of 4, at most 32.
unsigned readPairSeedLength(unsigned seedHalf, unsigned minMatchLen);

// The last base a read may start before and still count for the point: 499
// bases past a left-side point, 19 past any other.
inline uint32_t readPairWindowEnd(const PointMtStruct& p) { return p.pos + (p.side == 'L' ? 499 : 19); }

// Indexes, contig by contig in table order, the points with at least
// `minSupport` reads and `seedLength` bases whose contig has an id, appending
// them to `points` (their global order) and `index` (sized to the ids).
// Each indexed point's kmers become its seed (seedLength bases from half a
// seed before the breakpoint, or from the start when the clip is shorter),
// its last and its first seedLength bases.
void indexPointPositions(PointTable& table, const std::map<std::string, uint32_t>& contigIds, uint32_t minSupport,
                         unsigned seedLength, std::vector<PointMtStruct*>& points, PointPositionIndex& index);
