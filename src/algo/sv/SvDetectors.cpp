/*
 * Turns the active clip points of each contig into inversions, deletions, duplications, breakends
 * and insertions. The detectors try pairs of points in list order and stop at the first partner
 * accepted, so the order of the loops decides which calls are made. The two resolve functions
 * either hand their candidates to the read-pair ranges or score, write and retire them at once.
 * All of them share the groups, which hold the active state of the points. resolveBreakends clears
 * the ranges and resolveInsertions only adds to them, so breakends have to be resolved first.
 */
#include "algo/sv/SvDetectors.h"

#include <algorithm>

#include "algo/sv/ClipOnlyOutput.h"
#include "base/ProfileTimer.h"

// Supplies the tests and the offer that forEachInversionTrial combines, one contig at a time. The
// tests look at the groups on each call instead of keeping results, because assembleInversion
// receives the same groups and may change them between trials.
void detectInversions(PointTable& points, std::vector<PMUGroup>& groups, const InversionTargets& out,
                      uint32_t gaptolinit, int64_t minSize, int64_t maxSize) {
    for (auto& [contig, list] : points) {
        auto wide = [&](size_t i) { return adjacentPair(list, i, groups, gaptolinit); };
        auto narrow = [&](size_t i) { return adjacentPair(list, i, groups, 10); };
        auto active = [&](size_t i) { return pointActive(list[i], groups); };
        auto tryEnds = [&](size_t i, size_t j, bool firstSingle, bool secondSingle, int64_t maxSpan) {
            return assembleInversion(list, i, j, contig, "INV", groups, out, firstSingle, secondSingle, minSize,
                                     maxSize, false, maxSpan);
        };
        // With four points the first pattern has a single offer, pair 0-1 with pair 2-3; with
        // three points only the two lone-point patterns run.
        forEachInversionTrial(list.size(), int64_t(gaptolinit), wide, narrow, active, tryEnds);
    }
}

// Makes two full passes over the table instead of one mixed pass, so every contig's deletions are
// tried before any duplication. Both passes call pairJunction alike, and only the direction in
// which the partner is sought differs.
void detectDeletionsAndDuplications(PointTable& points, std::vector<PMUGroup>& groups, const JunctionTargets& out,
                                    int64_t minSize, int64_t maxSize) {
    for (auto& [contig, list] : points) {
        const size_t n = list.size();
        if (n < 2) continue;
        for (size_t i = 0; i + 1 < n; ++i)
            if (pointActive(list[i], groups))
                for (size_t j = i + 1; j < n; ++j)
                    if (pairJunction(list[i], list[j], contig, "=", groups, out, true, minSize, maxSize)) break;
    }
    for (auto& [contig, list] : points) {
        const size_t n = list.size();
        if (n < 2) continue;
        for (size_t i = 1; i < n; ++i)
            if (pointActive(list[i], groups))
                for (size_t j = i; j-- > 0;)
                    if (pairJunction(list[i], list[j], contig, "=", groups, out, true, minSize, maxSize)) break;
    }
}

// An 'L' point looks mostly to higher positions, any other side mostly to lower ones: position
// 1000 gives 979 to 1499 for 'L' and 399 to 1019 otherwise. Lower ends that would fall below zero
// become 0, while upper ends are not cut to the contig.
PairWindow breakendWindow(char side, uint32_t pos) {
    if (side == 'L') return {pos <= 20 ? 0 : pos - 21, pos + 499};
    return {pos <= 600 ? 0 : pos - 601, pos + 19};
}

// Equals breakendWindow for 'L', but the other side lies one base higher: position 1000 gives 400
// to 1020, not 399 to 1019.
PairWindow insertionWindow(char side, uint32_t pos) {
    if (side == 'L') return {pos < 21 ? 0 : pos - 21, pos + 499};
    return {pos < 600 ? 0 : pos - 600, pos + 20};
}

namespace {

constexpr double kPassScore = 30;

int qualOf(double score) { return int(score + 0.5); }

}  // namespace

void resolveBreakends(const BndPairsMap& pairs, std::vector<PMUGroup>& groups, ReadPairRanges& ranges,
                      WrittenBreakends& written, SvRecordWriter& out, const BreakendResolution& how) {
    static ProfileCounters* const counters = ProfileTimer::lookup("BRNResol1");
    ProfileTimer timer(counters);
    ranges.clear();
    const std::vector<std::string>& contigs = *how.contigs;
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const std::unique_ptr<BNDIndex>& m : list) {
                PointMtStruct& A = *m->pointA;
                PointMtStruct& B = *m->pointB;
                // Checked again for each pair, since a pair written earlier in this loop may have
                // retired a point they share.
                if (!pointActive(A, groups) || !pointActive(B, groups)) continue;
                if (how.countReadPairs) {
                    const PairWindow a = breakendWindow(A.side, A.pos), b = breakendWindow(B.side, B.pos);
                    // The ranges receive a bare pointer to the pair, so the pair map must live as
                    // long as they are used.
                    ranges.add(ReadPairRanges::breakendRow(A.side, B.side), ReadPairRanges::column(A.side), m->contigA,
                               a.lo, {a.up, b.lo, b.up, m.get()});
                    continue;
                }
                retirePoint(A, groups);
                retirePoint(B, groups);
                const std::string& contigA = contigs.at(m->contigA);
                const std::string& contigB = contigs.at(m->contigB);
                // The positions are widened to signed 64 bits because an unsigned difference would
                // wrap; 100 and 250 give 150. Two contigs have no distance between them.
                const double x7 = m->contigA == m->contigB ? double(std::abs(int64_t(m->posA) - int64_t(m->posB)))
                                                           : double(kNoDistance);
                // The weaker end counts for each kind of evidence: supports of 12 and 7 enter the
                // score as 7.
                const double score = breakendScore(*how.scores, false, std::min(meanMapq(A), meanMapq(B)),
                                                   std::min(A.anchorLen, B.anchorLen), std::min(m->run1, m->run2), 0,
                                                   double(kNoDistance), double(kNoDistance), x7,
                                                   std::min(A.support, B.support), m->offset);
                // The limit decides only whether the two ends are remembered in written; the
                // record itself is written below for any score.
                if (qualOf(score) >= kPassScore) {
                    written.add(A.side, contigA, m->posA);
                    written.add(B.side, contigB, m->posB);
                }
                const char ref1 = breakpointBase(how.reference, contigA, m->posA, A, A.clipLen);
                const char ref2 = breakpointBase(how.reference, contigB, m->posB, B, B.clipLen);
                // The two flags test opposite letters, 'L' for A and 'R' for B, so an 'L' point
                // joined to an 'R' point gives true twice.
                out.writeBreakendPair(A.side == 'L', B.side == 'R', m->insert1, m->insert2, contigA, score, kPassScore,
                                      contigB, m->posA, m->posB, ref1, ref2, int(A.support), int(A.depth),
                                      int(B.support), int(B.depth));
            }
}

// Files candidates without retiring anything, so with three close points 0, 1 and 2 both 0-1 and
// 1-2 may be filed. resolveInsertions settles such overlaps when it writes, through its test for
// active points.
void pairInsertions(PointTable& points, const std::vector<PMUGroup>& groups, const ContigIds& ids, uint32_t minSupport,
                    InsertionTable& table) {
    static ProfileCounters* const counters = ProfileTimer::lookup("INSTrav");
    ProfileTimer timer(counters);
    std::vector<BNDIndex> found;
    for (auto& [contig, list] : points) {
        auto id = ids.ids.find(contig);
        if (id == ids.ids.end() || list.size() < 2) continue;
        for (size_t k = 1; k < list.size(); ++k) {
            if (!adjacentPair(list, k - 1, groups, 10)) continue;
            // The buffer is reused, and clearing it keeps an earlier pair's candidates out of this
            // slot.
            found.clear();
            if (!insertionCandidate(list[k - 1], list[k], id->second, minSupport, found)) continue;
            // The slot is created only after a candidate was accepted, so rejected pairs add no
            // entry to the table.
            std::vector<BNDIndex>& slot = table[contig][unsigned(k - 1)];
            slot.insert(slot.end(), found.begin(), found.end());
        }
    }
}

void resolveInsertions(InsertionTable& table, std::vector<PMUGroup>& groups, ReadPairRanges& ranges,
                       WrittenBreakends& written, SvRecordWriter& out, const BreakendResolution& how) {
    const std::vector<std::string>& contigs = *how.contigs;
    for (auto& [contig, byIndex] : table)
        for (auto& [index, list] : byIndex)
            for (BNDIndex& c : list) {
                PointMtStruct& A = *c.pointA;
                PointMtStruct& B = *c.pointB;
                if (!pointActive(A, groups) || !pointActive(B, groups)) continue;
                // An insertion has one coordinate, so posA serves both ends: both windows, both
                // entries in written and the record use it.
                const uint32_t p = c.posA;
                if (how.countReadPairs) {
                    const PairWindow a = insertionWindow(A.side, p), b = insertionWindow(B.side, p);
                    // The table outlives the ranges that point into it.
                    BNDIndex* entry = &c;
                    // Each point gets an entry under its own side, with its own window first and
                    // the partner's second. For A on 'L', B on 'R' and position 1000, the first
                    // starts at 979 with 1499, 400, 1020, the second at 400 with 1020, 979, 1499.
                    ranges.add(ReadPairRanges::kInsertionRow, ReadPairRanges::column(A.side), c.contigA, a.lo,
                               {a.up, b.lo, b.up, entry});
                    ranges.add(ReadPairRanges::kInsertionRow, ReadPairRanges::column(B.side), c.contigA, b.lo,
                               {b.up, a.lo, a.up, entry});
                    continue;
                }
                retirePoint(A, groups);
                retirePoint(B, groups);
                const uint64_t u[2] = {0, 0};
                const uint64_t n[2] = {uint64_t(kNoDistance), uint64_t(kNoDistance)};
                const int64_t d[2] = {kNoDistance, kNoDistance};
                // Takes the lower value of the two ends as for breakends, and adds the distance
                // between the points' own positions, not the shared p.
                const double score =
                    insertionScore(*how.scores, u, n, d, std::min(meanMapq(A), meanMapq(B)),
                                   std::min(A.anchorLen, B.anchorLen), std::min(A.clipLen, B.clipLen),
                                   std::min(A.support, B.support), std::abs(int64_t(B.pos) - int64_t(A.pos)));
                const std::string& name = contigs.at(c.contigA);
                if (qualOf(score) >= kPassScore) {
                    written.add(A.side, name, p);
                    written.add(B.side, name, p);
                }
                const char ref = breakpointBase(how.reference, name, p, A, A.clipLen);
                const std::string clip = clipText(A);
                // An empty clip text has no first base, and clip[0] would be a null character, so
                // 'N' is written instead.
                out.writeInsertion(clip.empty() ? 'N' : clip[0], name, p, ref, int(A.support), score, kPassScore,
                                   int(A.depth), int(B.support), int(B.depth));
            }
}
