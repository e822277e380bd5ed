#pragma once
// The steps of the resolution pass between the clip-point stages and the
// read-pair stage: the inversion, deletion and duplication detectors over
// each contig's position-sorted points, the resolution of the second
// stage's breakend pairs, and the pairing and resolution of insertions.
// Breakend pairs and insertions are written at once when read pairs are not
// counted; otherwise they become the windows the read-pair stage searches
// and their points stay active for it.
//
// Everything runs on the pass's thread after the second-stage tasks have
// finished; nothing is locked.
#include <cstdint>
#include <string>
#include <vector>

#include "algo/sv/InversionAssembly.h"
#include "algo/sv/PointGroups.h"
#include "algo/sv/QualScore.h"

class FastaReference;

// Offers the inversion ends of one contig of n points in the three
// patterns of the detector: two wide-adjacent pairs, a lone point before a
// narrow pair, and a narrow pair before a lone point. Each inner loop stops
// at the first offer accepted. wide(i) and narrow(i) are the adjacency
// tests at i; active(i) whether point i is active; tryEnds(i, j,
// firstSingle, secondSingle, maxSpan) makes the offer.
template <class Wide, class Narrow, class Active, class TryEnds>
void forEachInversionTrial(size_t n, int64_t wideSpan, Wide&& wide, Narrow&& narrow, Active&& active,
                           TryEnds&& tryEnds) {
    if (n > 3)
        for (size_t i = 0; i < n - 3; ++i)
            if (wide(i))
                for (size_t j = i + 2; j < n - 1; ++j)
                    if (wide(j) && tryEnds(i, j, false, false, wideSpan)) break;
    if (n > 2)
        for (size_t k = 1; k <= n - 2; ++k)
            if (active(k - 1))
                for (size_t j = k; j < n - 1; ++j)
                    if (narrow(j) && tryEnds(k - 1, j, true, false, int64_t(10))) break;
    if (n > 2)
        for (size_t i = 0; i < n - 2; ++i)
            if (narrow(i))
                for (size_t j = i + 2; j < n; ++j)
                    if (tryEnds(i, j, false, true, int64_t(10))) break;
}

// Inversions ("INV") of every contig in table order; `gaptolinit` is the
// wide adjacency limit and the span limit of two wide pairs.
void detectInversions(PointTable& points, std::vector<PMUGroup>& groups, const InversionTargets& out,
                      uint32_t gaptolinit, int64_t minSize, int64_t maxSize);
// Deletions (each active point with the first later point it joins), then
// over every contig again duplications (with the first earlier one).
void detectDeletionsAndDuplications(PointTable& points, std::vector<PMUGroup>& groups, const JunctionTargets& out,
                                    int64_t minSize, int64_t maxSize);

// A point's search window of the read-pair stage, [lo, up].
struct PairWindow {
    uint32_t lo = 0, up = 0;
};
PairWindow breakendWindow(char side, uint32_t pos);
PairWindow insertionWindow(char side, uint32_t pos);

struct BreakendResolution {
    bool countReadPairs = false;  // pairend_mode
    const QualScore* scores = nullptr;
    FastaReference* reference = nullptr;  // may be null
    const std::vector<std::string>* contigs = nullptr;
};
// The second stage's pairs with both points active. Counting read pairs,
// each becomes a window entry under its A point (ranges are cleared first)
// and nothing retires; otherwise each is written as a breakend pair, and
// counted in `written` when its QUAL reaches 30.
void resolveBreakends(const BndPairsMap& pairs, std::vector<PMUGroup>& groups, ReadPairRanges& ranges,
                      WrittenBreakends& written, SvRecordWriter& out, const BreakendResolution& how);

// Insertion candidates of narrow-adjacent neighbours on every contig with an
// id, filed under the first point's index.
void pairInsertions(PointTable& points, const std::vector<PMUGroup>& groups, const ContigIds& ids, uint32_t minSupport,
                    InsertionTable& table);
// As resolveBreakends for insertion candidates: two window entries in the
// insertion row, or an insertion line.
void resolveInsertions(InsertionTable& table, std::vector<PMUGroup>& groups, ReadPairRanges& ranges,
                       WrittenBreakends& written, SvRecordWriter& out, const BreakendResolution& how);
