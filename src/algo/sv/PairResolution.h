#pragma once
// The two resolutions that follow the read-pair stage: breakend pairs and
// insertion pairs with their read-pair counts become record lines, and every
// point a pair consumes retires (with its group), so that a breakpoint
// enters one record at most. Both also count, per side and position, the
// breakpoints of the records that score well enough, which the clip-only
// writers measure their distances against.
//
// Both run on the pass's thread after the chunk tasks have finished;
// nothing is locked.
#include <string>
#include <vector>

#include "algo/sv/PairMatch.h"
#include "algo/sv/QualScore.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvTables.h"

class FastaReference;

// Walks contigs, keys and lists in order. With writeSwitch on, a pair of a
// side-'L' and a side-'R' point on one contig whose L - R lies within
// [gapLow - gapMargin, gapHigh + gapMargin] is a near pair (a normal read
// pair's span, no junction): its points retire and nothing is written; any
// other pair without read pairs of the marked sample is left as it is, and
// the rest retire and are written, counted in `counts` when their QUAL
// reaches int(minScore + 0.5). With it off every pair of active points
// retires and nothing is written.
void ResolveBreakendPairs(const BndPairsMap& pairs, std::vector<PMUGroup>& groups, int gapLow, int gapHigh,
                          int gapMargin, bool fullWeight, double minScore, double passScore, const QualScore& scores,
                          WrittenBreakends& counts, SvRecordWriter& out, FastaReference* reference, bool writeSwitch,
                          const std::vector<std::string>& contigs);

// Walks the table in order; with strictSwitch on, a pair with more than one
// read pair of the other sample, or fewer than minSupport of the marked
// sample on either side, is left as it is. Every other pair of active points
// retires and is written whatever its score (QUAL and FILTER tell it);
// counted in `counts` when its QUAL reaches int(countScore + 0.5).
void ResolveInsertionPairs(const InsertionTable& pairs, SvRecordWriter& out, std::vector<PMUGroup>& groups,
                           WrittenBreakends& counts, const QualScore& scores, double passScore, double countScore,
                           uint32_t minSupport, FastaReference* reference, bool strictSwitch,
                           const std::vector<std::string>& contigs);
