#pragma once
// The third-stage chunk inputs as the resolution pass fills them, and a
// text of what the chunks publish, for the kit tests and the chunk bench.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "algo/sv/ReadPairChunk.h"
#include "algo/sv/Somrearr.h"

namespace olvex::test {

// The pass's limits outside syn mode: the matcher's from the first stage's
// block and its fixed values, reach 520 bases for left-side points and 620
// for the others, windows of 1000 bases looking back over the reach or the
// widest read-pair window, whichever is longer, and 490 bases ahead.
inline void setPassLimits(ReadPairChunkInputs& in, const Somrearr::OncoSVAlgoParam& param, unsigned seedLength,
                          uint32_t rangeSpan) {
    in.windowLength = 1000;
    in.minRun = 10;
    in.minDistance = unsigned(param.MinSVSize);
    in.maxDistance = 2147483647;
    in.minLength = unsigned(param.minMatchLen);
    in.shiftRange = 60;
    in.pairingDistance = 10;
    in.pairingSupport = uint32_t(param.minReadPairSupport);
    in.kmerLength = seedLength;
    in.reach[0] = 520;
    in.reach[1] = 620;
    in.rangeLookBack = rangeSpan;
    in.lookBack = std::max(in.reach[1], rangeSpan);
    in.lookAhead = 490;
    in.readFlagMask = param.read_flag_mask;
    in.minMapq = param.min_maq_sv;
}

// One line per published pair and insertion, those at one place in sorted
// order: two chunks may publish at one place in either order.
inline std::string publishedText(const BndPairsMap& pairs, const InsertionTable& insertions) {
    std::string out;
    for (const auto& [contig, byPos] : pairs)
        for (const auto& [pos, list] : byPos) {
            std::set<std::string> at;
            for (const auto& b : list)
                at.insert(std::to_string(b->pointA->pos) + b->pointA->side + " " + std::to_string(b->contigB) + ":" +
                          std::to_string(b->pointB->pos) + b->pointB->side + " " + std::to_string(b->markedPairs) +
                          "/" + std::to_string(b->otherPairs) + " " + std::to_string(b->offset));
            for (const std::string& a : at) out += "BND " + contig + " " + a + "\n";
        }
    for (const auto& [contig, byPos] : insertions)
        for (const auto& [pos, list] : byPos) {
            std::set<std::string> at;
            for (const BNDIndex& b : list)
                at.insert(std::to_string(b.pointA->pos) + b.pointA->side + " " + std::to_string(b.pointB->pos) +
                          b.pointB->side + " " + std::to_string(b.run1) + "/" + std::to_string(b.run2) + "/" +
                          std::to_string(b.markedPairs) + "/" + std::to_string(b.otherPairs));
            for (const std::string& a : at) out += "INS " + contig + ":" + std::to_string(pos) + " " + a + "\n";
        }
    return out;
}

}  // namespace olvex::test
