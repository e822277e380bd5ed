#pragma once
// Inversions from clip points: at each end of an inverted stretch reads are
// clipped on both sides, a side-'R' and a side-'L' point a few bases apart,
// and the clips of one end read as the reverse complement of the other
// end's flanks. Two such adjacent pairs (or a pair and a lone point, or two
// lone points of one side) are joined into the two junction sequences and
// become an inversion record, or a candidate for realignment when neither
// point of an end has a mapping quality worth trusting.
//
// Runs on the resolution pass's thread; texts are decoded from the packed
// points, nothing of the graph assembler is needed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "algo/sv/CoveragePileup.h"
#include "algo/sv/PairMatch.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvTables.h"

// Points i and i + 1 are both active, of different sides and at most
// `limit` apart.
bool adjacentPair(const std::vector<PointMtStruct>& points, size_t i, const std::vector<PMUGroup>& groups,
                  uint32_t limit);

// The two junction sequences of an inversion with the breakpoint of each.
struct JoinedFlanks {
    std::string seqA;
    unsigned lenA = 0;
    std::string seqB;
    unsigned lenB = 0;
};
// Joins the reads of the two side-'R' points (r1, r2) and of the two
// side-'L' points (l1, l2) of an inversion whose ends are not both tight;
// an empty read stands for a missing point. `flag` says which end the first
// pair is (1: the first of r1/l1 is the left end). nullopt when the reads do
// not leave a junction.
std::optional<JoinedFlanks> joinFlanks(std::string_view r1, std::string_view l1, std::string_view r2,
                                       std::string_view l2, int anchorR1, int clipL1, int anchorR2, int clipL2,
                                       bool flag);

// Where an assembled inversion goes.
struct InversionTargets {
    SvRecordWriter* writer = nullptr;
    JoinedSeqs* joined = nullptr;
    std::vector<CoverageReader>* readers = nullptr;       // one per pileup prefix
    std::vector<ResolveCandidate>* singleList = nullptr;  // "IS"
    std::vector<ResolveCandidate>* pairList = nullptr;    // "ID"
};

// Offers points i (with i + 1 unless firstSingle) and j (with j + 1 unless
// secondSingle) as the two ends of an inversion on `contig`. True when the
// ends join: their points retire and either a candidate is made or, when
// the size lies within [minSize, maxSize], a svType record is written. Ends
// whose span lies beyond maxSpan, or whose clips do not agree, change
// nothing.
bool assembleInversion(std::vector<PointMtStruct>& points, size_t i, size_t j, const std::string& contig,
                       std::string_view svType, std::vector<PMUGroup>& groups, const InversionTargets& out,
                       bool firstSingle, bool secondSingle, int64_t minSize, int64_t maxSize, bool reportOther,
                       int64_t maxSpan);
