#pragma once
// Junctions found only from clipped sequences, written as breakend pairs or
// insertion lines, and what every breakend and insertion writer shares: the
// reference base of a breakpoint and the distance to breakends already
// written.
//
// A clip-only breakend pair is trusted only next to a breakend already
// written on the other side of the same contig, and a clip-only insertion
// only between written breakends (or with read pairs behind it), because
// clip sequences alone join repeats just as readily as real junctions.
//
// Everything here runs on the resolution pass's thread after the parallel
// stages have finished; nothing is locked.
#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/PairMatch.h"
#include "algo/sv/QualScore.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvTables.h"

class FastaReference;

// No written breakend on that side of the contig.
inline constexpr int64_t kNoDistance = 2147483647;

// mapqSum / support, 0 for a point without support.
double meanMapq(const PointMtStruct& p);

// The base at 1-based position pos of contig, from the reference; without a
// reference, or when it has no base there, the point's own base at index
// `index` of its packed sequence (complemented for side 'R').
char breakpointBase(FastaReference* reference, const std::string& contig, uint32_t pos, const PointMtStruct& p,
                    unsigned index);

// The distance from pos to the nearest breakend written on the opposite
// side: for a side-'L' point the next side-'R' breakend at or after pos,
// for any other side the last side-'L' breakend at or before pos;
// kNoDistance when there is none.
int64_t distanceToWritten(const WrittenBreakends& written, char side, const std::string& contig, uint32_t pos);

// Every pair with both points active and no read pairs behind it whose A
// (else B) lies closer than maxDistance to a written breakend of the other
// side becomes a breakend pair line; its points retire.
void writeClipOnlyBreakends(const BndPairsMap& pairs, const WrittenBreakends& written, SvRecordWriter& out,
                            int64_t maxDistance, std::vector<PMUGroup>& groups, const QualScore& scores,
                            double threshold, bool fullWeight, FastaReference* reference,
                            const std::vector<std::string>& contigs);
// Retires both points, scores the pair with `distance` to a written
// breakend and writes its two lines.
void writeClipOnlyBreakendPair(const BNDIndex& pair, SvRecordWriter& out, int64_t distance,
                               std::vector<PMUGroup>& groups, const QualScore& scores, bool fullWeight,
                               double threshold, FastaReference* reference, const std::vector<std::string>& contigs);

// Appends to `out` the insertion candidate of two neighbouring points when
// both have more than minSupport reads and clips of at least 20 bases: the
// side-'L' point as pointA, the side-'R' one as pointB, at the smaller of
// R's position and the base before L's.
bool insertionCandidate(PointMtStruct& A, PointMtStruct& B, uint32_t contigId, uint32_t minSupport,
                        std::vector<BNDIndex>& out);

// From the candidate's posA: to the last written side-'L' breakend at or
// before it, and to the first side-'R' one at or after it.
struct InsertionDistances {
    int64_t before = kNoDistance;
    int64_t after = kNoDistance;
};
InsertionDistances insertionDistances(const BNDIndex& candidate, const WrittenBreakends& written,
                                      const std::vector<std::string>& contigs);

// Every candidate with both points active whose sides each have either
// minCount read pairs or a written breakend closer than maxDistance becomes
// an insertion line; its points retire.
void writeClipOnlyInsertions(const InsertionTable& table, const WrittenBreakends& written, SvRecordWriter& out,
                             int64_t maxDistance, std::vector<PMUGroup>& groups, const QualScore& scores,
                             double threshold, uint32_t minCount, FastaReference* reference,
                             const std::vector<std::string>& contigs);
void writeClipOnlyInsertion(const BNDIndex& candidate, SvRecordWriter& out, const InsertionDistances& distances,
                            std::vector<PMUGroup>& groups, const QualScore& scores, double threshold,
                            FastaReference* reference, const std::vector<std::string>& contigs);
