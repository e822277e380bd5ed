/*
 * Walks the tables of matched clip-point pairs, claims both points of a pair and turns it into
 * breakend or insertion records. The points' active flags are the shared state: each walk tests
 * them first and clears them on a claim, so when two pairs want the same point or group, the one
 * earlier in the table wins. A pair that is passed over keeps its flags for later steps. Scores
 * come from the weaker of the two points, and the positions of well-scored pairs go into the
 * counts.
 */
#include "algo/sv/PairResolution.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "algo/sv/ClipOnlyOutput.h"
#include "algo/sv/PointGroups.h"

namespace {

// Thresholds are rounded like the scores they meet, so a score of 19.5 passes a limit of 20.
// Truncation after adding 0.5 rounds properly because scores are never below 0.
int rounded(double score) { return int(score + 0.5); }

// A side-'L' and a side-'R' point on one contig whose distance a normal
// read pair spans.
bool nearPair(const BNDIndex& m, int gapLow, int gapHigh, int gapMargin) {
    // Both pointers are dereferenced unchecked, so a pair must have both of its points set.
    const PointMtStruct& e = *m.pointA;
    const PointMtStruct& f = *m.pointB;
    if (m.contigA != m.contigB || (e.side == 'L') != (f.side == 'R')) return false;
    const int64_t L = e.side == 'L' ? e.pos : f.pos;
    const int64_t R = e.side == 'L' ? f.pos : e.pos;
    // The gap is signed: with bounds 200 and 600 and margin 50, L at 1500 and R at 1000 give 500
    // and are near, while L at 1000 and R at 1500 give -500 and are not. Both ends of the range
    // are included.
    const int64_t gap = L - R;
    return int64_t(gapLow) - gapMargin <= gap && gap <= int64_t(gapHigh) + gapMargin;
}

}  // namespace

void ResolveBreakendPairs(const BndPairsMap& pairs, std::vector<PMUGroup>& groups, int gapLow, int gapHigh,
                          int gapMargin, bool fullWeight, double minScore, double passScore, const QualScore& scores,
                          WrittenBreakends& counts, SvRecordWriter& out, FastaReference* reference, bool writeSwitch,
                          const std::vector<std::string>& contigs) {
    for (const auto& [contig, byKey] : pairs)
        for (const auto& [key, list] : byKey)
            for (const std::unique_ptr<BNDIndex>& pair : list) {
                const BNDIndex& m = *pair;
                PointMtStruct& e = *m.pointA;
                PointMtStruct& f = *m.pointB;
                // Tested for each pair as it comes up, not beforehand, because an earlier pair in
                // this same walk may have retired either point or its group.
                if (!pointActive(e, groups) || !pointActive(f, groups)) continue;
                // Stays false for a near pair, which therefore runs on through the retirement
                // below but stops before scoring.
                bool write = false;
                if (writeSwitch) {
                    if (!nearPair(m, gapLow, gapHigh, gapMargin)) {
                        // Clip evidence alone is left to the clip-only writer.
                        if (m.markedPairs == 0) continue;
                        write = true;
                    }
                }
                retirePoint(e, groups);
                retirePoint(f, groups);
                if (!write) continue;
                const std::string& eC = contigs.at(m.contigA);
                const std::string& fC = contigs.at(m.contigB);
                // Points on two contigs have no distance between them, so the placeholder is
                // scored instead. On one contig, closeness adds up to 10 with the default terms:
                // 750 bases apart gives 0.02 * 250 = 5.
                const double x7 =
                    m.contigA == m.contigB ? double(std::abs(int64_t(m.posA) - int64_t(m.posB))) : double(kNoDistance);
                // A junction is only as good as its weaker point, hence the minimum of each
                // feature. The order of the two pair counts matters: otherPairs goes to the
                // negative term, markedPairs to the positive one.
                const double score =
                    breakendScore(scores, fullWeight, std::min(meanMapq(e), meanMapq(f)),
                                  std::min(e.anchorLen, f.anchorLen), std::min(m.run1, m.run2), m.otherPairs,
                                  m.markedPairs, double(kNoDistance), x7, std::min(e.support, f.support), m.offset);
                // A pair that falls short gets no record and no count, though its points stay
                // retired.
                if (rounded(score) < rounded(minScore)) continue;
                counts.add(e.side, eC, m.posA);
                counts.add(f.side, fC, m.posB);
                const char ref1 = breakpointBase(reference, eC, m.posA, e, e.clipLen);
                const char ref2 = breakpointBase(reference, fC, m.posB, f, f.clipLen);
                out.writeBreakendPair(e.side == 'L', f.side == 'R', m.insert1, m.insert2, eC, score, passScore, fC,
                                      m.posA, m.posB, ref1, ref2, int(e.support), int(e.depth), int(f.support),
                                      int(f.depth));
            }
}

void ResolveInsertionPairs(const InsertionTable& pairs, SvRecordWriter& out, std::vector<PMUGroup>& groups,
                           WrittenBreakends& counts, const QualScore& scores, double passScore, double countScore,
                           uint32_t minSupport, FastaReference* reference, bool strictSwitch,
                           const std::vector<std::string>& contigs) {
    for (const auto& [contig, byKey] : pairs)
        for (const auto& [key, list] : byKey)
            for (const BNDIndex& m : list) {
                PointMtStruct& H = *m.pointA;
                PointMtStruct& J = *m.pointB;
                if (!pointActive(H, groups) || !pointActive(J, groups)) continue;
                // Read pairs of the other sample at the junction, or too few
                // of the marked one on either side, leave it to a later step.
                if (strictSwitch &&
                    (uint64_t(m.markedPairs) + m.otherPairs > 1 || m.run1 < minSupport || m.run2 < minSupport))
                    continue;
                // Retired before scoring: the score decides here only whether the pair is counted,
                // not whether its points are used up.
                retirePoint(H, groups);
                retirePoint(J, groups);
                // In a read-pair insertion run1 and run2 count the marked
                // sample, markedPairs and otherPairs the other one.
                const uint64_t u[2] = {m.otherPairs, m.markedPairs};
                // Listed in the reverse order of the fields, which changes nothing, since
                // insertionScore treats its two sides alike.
                const uint64_t n[2] = {m.run2, m.run1};
                const int64_t d[2] = {kNoDistance, kNoDistance};
                const double score =
                    insertionScore(scores, u, n, d, std::min(meanMapq(H), meanMapq(J)),
                                   std::min(H.anchorLen, J.anchorLen), std::min(H.clipLen, J.clipLen),
                                   std::min(H.support, J.support), double(std::abs(int64_t(H.pos) - int64_t(J.pos))));
                const std::string& c = contigs.at(m.contigA);
                // An insertion has one position, so both sides are counted at posA.
                if (rounded(score) >= rounded(countScore)) {
                    counts.add(H.side, c, m.posA);
                    counts.add(J.side, c, m.posA);
                }
                const unsigned index = H.side == 'L' ? H.clipLen : unsigned(H.anchorLen) + H.clipLen - 1;
                const char ref = breakpointBase(reference, c, m.posA, H, index);
                const std::string clip = clipText(H);
                out.writeInsertion(clip.empty() ? 'N' : clip[0], c, m.posA, ref, int(H.support), score, passScore,
                                   int(H.depth), int(J.support), int(J.depth));
            }
}
