#pragma once
// Clip points that describe one breakpoint: merging two of them into a
// group that shares one active flag, and pairing a right-clipped point with
// a left-clipped one whose reads join exactly (a deletion, duplication or
// fusion at once, or a candidate for realignment when one side's mapping
// quality is too low to trust).
//
// Everything here runs on the resolution pass's thread before the parallel
// matching stage, which only reads points and groups.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/PairMatch.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvTables.h"

// Contig name -> that contig's clip points; a point is found again by its
// PointId.
using PointTable = std::map<std::string, std::vector<PointMtStruct>>;

// Retires a point, and with it every member of its group.
void retirePoint(PointMtStruct& p, std::vector<PMUGroup>& groups);

// Merges P and Q when their reads overlap at a shift near the one their
// split points predict (Q's read is tried again reverse-complemented):
// both are re-packed in their own orientation as the union of the two reads,
// split at their own breakpoints, and share a group (P's, else Q's, else a
// new one). False, changing nothing, when both already have groups or the
// reads do not overlap.
bool mergePoints(PointMtStruct& P, PointMtStruct& Q, std::vector<PMUGroup>& groups, const PointId& idP,
                 const PointId& idQ, SeqPool& pool);
// The same with both reads already decoded (readTextsWithSplits of P and Q
// as they stand), for callers that offer one point many times.
bool mergePoints(PointMtStruct& P, PointMtStruct& Q, std::vector<PMUGroup>& groups, const PointId& idP,
                 const PointId& idQ, SeqPool& pool, const SplitTexts& p, const SplitTexts& q);

// The point's support, or the sum over its group's members.
uint64_t groupSupport(const std::vector<PMUGroup>& groups, const PointTable& points, const PointMtStruct& p);

// What a junction pairing does when the reads join.
struct JunctionTargets {
    SvRecordWriter* writer = nullptr;
    JoinedSeqs* joined = nullptr;
    std::vector<ResolveCandidate>* singleList = nullptr;  // "DS"
    std::vector<ResolveCandidate>* pairList = nullptr;    // "DD"
};

// Whether active R (side 'R') and L (side 'L') join: R's read against L's
// read at the shifts their lengths predict, moved 0 to 10 bases left. On a
// join both are retired and their anchors recorded as a joined sequence;
// with checkQuality and a mean mapping quality below 5 on either side a
// realignment candidate is made, else a DEL/DUP record (within [minSize,
// maxSize]) or a FUS record is written.
bool pairJunction(PointMtStruct& R, PointMtStruct& L, const std::string& contigR, const std::string& contigL,
                  std::vector<PMUGroup>& groups, const JunctionTargets& out, bool checkQuality, int64_t minSize,
                  int64_t maxSize);

size_t countPoints(const PointTable& points);

// The contigs of the point table that the reference has, numbered 0, 1, ...
// in name order.
struct ContigIds {
    std::map<std::string, uint32_t> ids;
    std::vector<std::string> names;
};
ContigIds contigIds(const std::vector<std::string>& referenceContigs, const PointTable& points);
