/*
 * Gives each usable clip point its seed k-mers and files it under the end of its search window, by
 * side and contig id. The table is walked once in position order, and a point's place in `points`
 * is its global index. That list holds addresses into the table's vectors, so these must not grow
 * or be reordered while it is in use.
 */
#include "algo/sv/PointPositionIndex.h"

#include <algorithm>
#include <stdexcept>

#include "algo/sv/PackedSeq.h"

unsigned readPairSeedLength(unsigned seedHalf, unsigned minMatchLen) {
    // For example, seedHalf 11 and minMatchLen 30 give 22, cut down to 20. Limits below 4 give 0,
    // and then no point is indexed.
    return std::min({2 * seedHalf, minMatchLen, 32u}) / 4 * 4;
}

void indexPointPositions(PointTable& table, const std::map<std::string, uint32_t>& contigIds, uint32_t minSupport,
                         unsigned seedLength, std::vector<PointMtStruct*>& points, PointPositionIndex& index) {
    const unsigned S = seedLength;
    for (auto& column : index) column.resize(contigIds.size());
    for (auto& [contig, list] : table) {
        const auto id = contigIds.find(contig);
        if (id == contigIds.end()) continue;
        uint32_t last[2] = {0, 0};
        for (PointMtStruct& p : list) {
            const unsigned L = p.length();
            if (p.support < minSupport || L < S || S == 0) continue;
            // Signed, as a short clip makes it negative. With S = 20, a clip of 30 puts the seed
            // at bases 20 to 39, across the breakpoint; a clip of 8 gives -2 and falls back to the
            // first k-mer.
            const long long offset = (long long)p.clipLen - S / 2;
            p.kmers[2] = packedKmer(p.bases, 0, S);
            p.kmers[0] = offset > 0 ? packedKmer(p.bases, size_t(offset), S) : p.kmers[2];
            p.kmers[1] = packedKmer(p.bases, L - S, S);

            const uint32_t end = readPairWindowEnd(p);
            // Order is checked per side because the windows differ: L at 1000 ends at 1499, R at
            // 1010 already at 1029.
            const unsigned c = p.side == 'L' ? 0 : 1;
            // The table is in position order; a point out of it would put
            // an earlier window end after a later one and hide it from the
            // lookups.
            if (end < last[c])
                throw std::logic_error("clip points of " + contig + " out of position order at " +
                                       std::to_string(p.pos));
            PointPositions& positions = index[c].at(id->second);
            if (end > last[c]) {
                positions[end] = {uint32_t(points.size()), 1};
                last[c] = end;
            } else {
                ++positions[end].second;
            }
            points.push_back(&p);
        }
    }
}
