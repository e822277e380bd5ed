/*
 * Turns candidate junctions known from clipped reads into output lines, breakend pairs and
 * insertions alike. Both table walks follow one path: skip candidates with a retired point,
 * measure the distance to breakends already written, then hand over to a writer that retires both
 * points, scores the candidate and emits it. The point groups are the shared state: retiring
 * through them keeps a later candidate from reusing a point, so table order decides which of two
 * competing candidates is written. The written positions must be filled in beforehand, since they
 * decide what passes.
 */
#include "algo/sv/ClipOnlyOutput.h"

#include <algorithm>

#include "algo/sv/PointGroups.h"
#include "readdata/FastaReference.h"

// The cast comes before the division so the mean keeps its fraction: a sum of 7 over 2 reads gives
// 3.5.
double meanMapq(const PointMtStruct& p) { return p.support ? double(p.mapqSum) / p.support : 0.0; }

char breakpointBase(FastaReference* reference, const std::string& contig, uint32_t pos, const PointMtStruct& p,
                    unsigned index) {
    // The fetch takes a 0-based half-open range, so 1-based pos 100 becomes [99, 100). Testing pos
    // > 0 first keeps pos - 1 from wrapping.
    char base = 0;
    // A fetch failure is no error here: the point carries the base itself.
    if (reference && pos > 0 && reference->fetch(contig.c_str(), pos - 1, pos, &base) == 1) return base;
    // The range check precedes the narrowing to 16 bits, so an oversized index yields 'N' instead
    // of wrapping onto some other base.
    return index < p.length() ? baseAt(p, uint16_t(index)) : 'N';
}

int64_t distanceToWritten(const WrittenBreakends& written, char side, const std::string& contig, uint32_t pos) {
    const std::map<uint32_t, unsigned>* other = written.positions(side == 'L' ? 'R' : 'L', contig);
    if (!other) return kNoDistance;
    if (side == 'L') {
        // Breakends before pos don't count, however near: from 100, with side-'R' breakends at 90
        // and 130, the result is 30.
        auto it = other->lower_bound(pos);
        return it == other->end() ? kNoDistance : int64_t(it->first) - pos;
    }
    // upper_bound finds the first entry past pos, so its predecessor is the last one at or before
    // it: from 100, with entries at 100 and 105, the distance is 0. Hitting begin() also covers an
    // empty map.
    auto it = other->upper_bound(pos);
    return it == other->begin() ? kNoDistance : int64_t(pos) - std::prev(it)->first;
}

void writeClipOnlyBreakends(const BndPairsMap& pairs, const WrittenBreakends& written, SvRecordWriter& out,
                            int64_t maxDistance, std::vector<PMUGroup>& groups, const QualScore& scores,
                            double threshold, bool fullWeight, FastaReference* reference,
                            const std::vector<std::string>& contigs) {
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const std::unique_ptr<BNDIndex>& m : list) {
                const PointMtStruct& A = *m->pointA;
                const PointMtStruct& B = *m->pointB;
                // Activity is tested anew for each pair because a pair written earlier in this
                // loop may have retired one of these points.
                if (!pointActive(A, groups) || !pointActive(B, groups) || m->markedPairs != 0) continue;
                int64_t d = distanceToWritten(written, A.side, contigs.at(m->contigA), m->posA);
                // B is consulted only when A is too far. With a limit of 500, A at 400 and B at 5,
                // the score gets 400, not the smaller distance.
                if (d >= maxDistance) d = distanceToWritten(written, B.side, contigs.at(m->contigB), m->posB);
                if (d < maxDistance)
                    writeClipOnlyBreakendPair(*m, out, d, groups, scores, fullWeight, threshold, reference, contigs);
            }
}

void writeClipOnlyBreakendPair(const BNDIndex& pair, SvRecordWriter& out, int64_t distance,
                               std::vector<PMUGroup>& groups, const QualScore& scores, bool fullWeight,
                               double threshold, FastaReference* reference, const std::vector<std::string>& contigs) {
    PointMtStruct& A = *pair.pointA;
    PointMtStruct& B = *pair.pointB;
    retirePoint(A, groups);
    retirePoint(B, groups);
    const std::string& contigA = contigs.at(pair.contigA);
    const std::string& contigB = contigs.at(pair.contigB);
    // Positions on different contigs have no meaningful difference, so kNoDistance is used.
    // Widening to signed first keeps the subtraction from wrapping when posA is the smaller.
    const double x7 =
        pair.contigA == pair.contigB ? double(std::abs(int64_t(pair.posA) - int64_t(pair.posB))) : double(kNoDistance);
    // Each two-sided measure enters as its minimum, so the weaker breakpoint determines the score.
    const double score = breakendScore(scores, fullWeight, std::min(meanMapq(A), meanMapq(B)),
                                       std::min(A.anchorLen, B.anchorLen), std::min(pair.run1, pair.run2), 0, 0,
                                       double(distance), x7, std::min(A.support, B.support), pair.offset);
    const char ref1 = breakpointBase(reference, contigA, pair.posA, A, A.clipLen);
    const char ref2 = breakpointBase(reference, contigB, pair.posB, B, B.clipLen);
    out.writeBreakendPair(A.side == 'L', B.side == 'R', pair.insert1, pair.insert2, contigA, score, threshold, contigB,
                          pair.posA, pair.posB, ref1, ref2, int(A.support), int(A.depth), int(B.support), int(B.depth));
}

bool insertionCandidate(PointMtStruct& A, PointMtStruct& B, uint32_t contigId, uint32_t minSupport,
                        std::vector<BNDIndex>& out) {
    // Only A's side is examined; the caller must supply one point of each side.
    PointMtStruct& R = A.side == 'R' ? A : B;
    PointMtStruct& L = A.side == 'R' ? B : A;
    if (minSupport >= R.support || minSupport >= L.support || R.clipLen < 20 || L.clipLen < 20) return false;
    // One position serves both points: R at 500 and L at 498 give min(500, 497) = 497. With L at 0
    // the subtraction wraps to the largest value, so min picks R.
    BNDIndex c;
    c.pointA = &L;
    c.pointB = &R;
    c.contigA = contigId;
    // Unsigned on purpose: a side-'L' point at 0 leaves R's position.
    c.posA = std::min(R.pos, L.pos - 1u);
    out.push_back(std::move(c));
    return true;
}

InsertionDistances insertionDistances(const BNDIndex& candidate, const WrittenBreakends& written,
                                      const std::vector<std::string>& contigs) {
    // Before: where a side-'R' point would look; after: a side-'L' one.
    const std::string& contig = contigs.at(candidate.contigA);
    // The side passed is that of the searching point, so 'R' looks up side-'L' breakends. For posA
    // 1000, with 'L' written at 940 and 'R' at 1010, before is 60 and after is 10.
    return {distanceToWritten(written, 'R', contig, candidate.posA),
            distanceToWritten(written, 'L', contig, candidate.posA)};
}

void writeClipOnlyInsertions(const InsertionTable& table, const WrittenBreakends& written, SvRecordWriter& out,
                             int64_t maxDistance, std::vector<PMUGroup>& groups, const QualScore& scores,
                             double threshold, uint32_t minCount, FastaReference* reference,
                             const std::vector<std::string>& contigs) {
    for (const auto& [contig, byIndex] : table)
        for (const auto& [index, list] : byIndex)
            for (const BNDIndex& c : list) {
                if (!pointActive(*c.pointA, groups) || !pointActive(*c.pointB, groups)) continue;
                const InsertionDistances d = insertionDistances(c, written, contigs);
                // Each side must qualify by itself, though not by the same means: with minCount 2
                // and maxDistance 500, run1 = 0 with before = 60 passes together with run2 = 3 and
                // no breakend after.
                if ((c.run1 < minCount && d.before >= maxDistance) || (c.run2 < minCount && d.after >= maxDistance))
                    continue;
                writeClipOnlyInsertion(c, out, d, groups, scores, threshold, reference, contigs);
            }
}

void writeClipOnlyInsertion(const BNDIndex& candidate, SvRecordWriter& out, const InsertionDistances& distances,
                            std::vector<PMUGroup>& groups, const QualScore& scores, double threshold,
                            FastaReference* reference, const std::vector<std::string>& contigs) {
    PointMtStruct& A = *candidate.pointA;
    PointMtStruct& B = *candidate.pointB;
    retirePoint(A, groups);
    retirePoint(B, groups);
    const uint64_t u[2] = {0, 0};
    // Slot 0 is the side before the insertion and slot 1 the side after, in counts and distances
    // alike; the two arrays must keep the same order.
    const uint64_t n[2] = {candidate.run1, candidate.run2};
    const int64_t d[2] = {distances.before, distances.after};
    const double score = insertionScore(scores, u, n, d, std::min(meanMapq(A), meanMapq(B)),
                                        std::min(A.anchorLen, B.anchorLen), std::min(A.clipLen, B.clipLen),
                                        std::min(A.support, B.support), std::abs(int64_t(A.pos) - int64_t(B.pos)));
    const std::string& contig = contigs.at(candidate.contigA);
    // The base just inside A's anchor: index clipLen for a side-'L' point,
    // the last packed base (its anchor's first, read forward) otherwise.
    const unsigned index = A.side == 'L' ? A.clipLen : unsigned(A.anchorLen) + A.clipLen - 1;
    // With anchorLen 50 and clipLen 25 the index is 25 for side 'L' and 74 otherwise. If both
    // lengths were 0, the unsigned subtraction would wrap and the fallback would return 'N'.
    const char ref = breakpointBase(reference, contig, candidate.posA, A, index);
    // Only the first clip base is passed to the writer, and the check for an empty clip keeps
    // clip[0] from standing in for a missing base.
    const std::string clip = clipText(A);
    out.writeInsertion(clip.empty() ? 'N' : clip[0], contig, candidate.posA, ref, int(A.support), score, threshold,
                       int(A.depth), int(B.support), int(B.depth));
}
