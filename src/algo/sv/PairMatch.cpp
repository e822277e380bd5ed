/*
 * Decides whether two clip points describe the same junction and, if they do, builds a BNDIndex
 * for them. Both matchers compare the reverse complement of one point's packed bases with the
 * other point's bases as packed, which brings one point's anchor against the other's clip.
 * matchClipPointPair places the two by looking up a k-mer, while matchReadPairPartner lines up the
 * junctions and tries small shifts around that. Cheap rejections come first, and out is replaced
 * on success and left untouched on failure.
 */
#include "algo/sv/PairMatch.h"

#include <algorithm>
#include <cstdlib>

#include "algo/sv/PackedMatch.h"

namespace {

bool withinDistance(const PointMtStruct& a, const PointMtStruct& b, long long above, long long atMost) {
    // Widened before subtracting, since the unsigned positions would wrap. The lower bound is
    // exclusive and the upper inclusive: with 50 and 500, a distance of 50 fails and 500 passes.
    long long d = std::llabs(static_cast<long long>(a.pos) - static_cast<long long>(b.pos));
    return above < d && d <= atMost;
}

long long breakpoint(const PointMtStruct& p) { return p.side == 'R' ? static_cast<long long>(p.pos) - 1 : p.pos; }

// Everything but the insert texts; B's breakpoint is taken as it stands.
void fillJunction(BNDIndex& r, PointMtStruct* A, PointMtStruct* B, uint32_t contigA, uint32_t contigB, long long posA,
                  long long offset, long long run1, long long run2) {
    r.pointA = A;
    r.pointB = B;
    r.contigA = contigA;
    r.contigB = contigB;
    r.posA = static_cast<uint32_t>(posA);
    r.posB = static_cast<uint32_t>(breakpoint(*B));
    r.offset = static_cast<int32_t>(offset);
    r.run1 = static_cast<uint32_t>(run1);
    r.run2 = static_cast<uint32_t>(run2);
}

}  // namespace

bool matchClipPointPair(const KmerIndex& kmerIndex, PointMtStruct* P, const BASE_BIN_TYPE* reverseP, unsigned lengthP,
                        PointMtStruct* Q, uint32_t contigP, uint32_t contigQ, bool pIsLeft, int MinSVSize,
                        int maxDistance, unsigned minLength, int limitA, unsigned k, int limitB, unsigned anchorLenP,
                        std::unique_ptr<BNDIndex>& out) {
    (void)limitB;
    if (contigP == contigQ && !withinDistance(*P, *Q, MinSVSize, maxDistance)) return false;
    long long posA = breakpoint(*P);

    const long long lenQ = Q->length();
    const long long m = std::max<long long>(Q->clipLen, minLength);
    // b + f below is the length of one unbroken match inside Q, so a Q shorter than m can never
    // qualify.
    if (lenQ < m) return false;
    auto hit = kmerIndex.find(Q->kmers[0]);
    if (hit == kmerIndex.end()) return false;
    const long long s = Q->seedOffset, half = k / 2;
    const size_t filler = (lengthP + BASE_PER_DATA - 1) / BASE_PER_DATA * BASE_PER_DATA - lengthP;

    bool found = false;
    long long J = 0, b = 0, f = 0, matchStart = 0;
    for (uint32_t x : hit->second) {
        // Distance from P's junction to the middle of the k-mer hit: x = 40, k = 20 and anchorLenP
        // = 45 give J = 5. A negative J means the middle falls inside P's anchor.
        J = x + half - static_cast<long long>(anchorLenP);
        long long end = std::min<long long>(x + (lenQ - s), lengthP);
        // The k-mer itself is taken as equal, so counting starts right after it and stops where
        // either sequence ends.
        long long ahead = countForwardRun(reverseP, filler + x + k, Q->bases, static_cast<size_t>(s + k), end - x - k);
        f = x + k + ahead - x - half;
        if (f < limitA) continue;
        long long back = 0;
        if (long long n = std::min<long long>(s, x); n > 0)
            back = countBackwardRun(reverseP, filler + x - 1, Q->bases, static_cast<size_t>(s - 1), n);
        // The match is split at the k-mer's middle. With k = 20, 15 more bases ahead and 7 behind,
        // f is 25, b is 17 and the whole match is 42.
        b = half + back;
        if (b < limitA || b + f < m) continue;
        matchStart = x - back;
        if (J < 0) {
            if (P->side != 'R') {
                // The breakpoint moves into P's anchor, which lies to the right for 'L' and to the
                // left for 'R'. From 1000 with J = -5 it becomes 1005 or 995.
                posA -= J;
            } else if (posA + J > 0) {
                posA += J;
            } else {
                // The offset would put the breakpoint before the contig's
                // start: give up the part of the forward run beyond limitA.
                J += f - limitA;
                // Skipping happens before posA is changed, so the next hit starts from the
                // unshifted breakpoint.
                if (!(J >= 0 || J + posA > 0)) continue;
                // What f loses b gains, keeping b + f equal to the match length; b must be updated
                // before f is overwritten.
                b += f - limitA;
                f = limitA;
                posA += J;
            }
        }
        found = true;
        // Hits are taken in index order and the first that qualifies wins, even if a later one
        // would match longer.
        break;
    }
    if (!found) return false;

    auto r = std::make_unique<BNDIndex>();
    // J serves as the limit, so insert texts exist only when J is positive: they are the bases
    // between P's junction and the k-mer's middle.
    extractTwoTexts(reverseP, filler, static_cast<int>(anchorLenP), static_cast<int>(J), static_cast<int>(matchStart),
                    static_cast<int>(b + f), pIsLeft, Q->side == 'R', r->insert1, r->insert2);
    fillJunction(*r, P, Q, contigP, contigQ, posA, J, b, f);
    out = std::move(r);
    return true;
}

bool matchReadPairPartner(PointMtStruct* A, PointMtStruct* B, const KmerSet& kmerSetA, const BASE_BIN_TYPE* reverseA,
                          unsigned lengthA, unsigned filler, uint32_t contigA, uint32_t contigB,
                          const std::vector<PMUGroup>& groups, int minDistance, int maxDistance, unsigned minLength,
                          unsigned minRun, int shiftRange, unsigned k, uint64_t kmerMask,
                          std::unique_ptr<BNDIndex>& out) {
    if (!pointActive(*A, groups) || !pointActive(*B, groups)) return false;
    if (contigA == contigB && !withinDistance(*A, *B, minDistance, maxDistance)) return false;
    const long long lenB = B->length();
    if (lenB < static_cast<long long>(minLength)) return false;

    // Where B's first base falls in A's reverse complement when the junctions coincide: an anchor
    // of 60 against a clip of 40 gives 20. Negative means B starts earlier.
    const long long a = static_cast<long long>(A->anchorLen) - B->clipLen;
    bool shared = kmerSetA.count(B->kmers[0]) || kmerSetA.count(B->kmers[1]) || kmerSetA.count(B->kmers[2]);
    // -a is the first base of B that overlaps A. With a = -10 and k = 20 the k-mer covers bases 10
    // to 29, so B needs at least 30.
    if (!shared && a < 0 && lenB >= static_cast<long long>(k) - a)
        shared = kmerSetA.count(packedKmer(B->bases, static_cast<size_t>(-a), k) & kmerMask) != 0;
    const long long e = static_cast<long long>(A->length()) - a + 1;
    if (!shared && static_cast<long long>(k) <= e && e < lenB)
        shared = kmerSetA.count(packedKmer(B->bases, static_cast<size_t>(e - k), k) & kmerMask) != 0;
    if (!shared) return false;

    const unsigned minOverlap = std::max<unsigned>({minLength, B->clipLen, A->clipLen});
    auto tryShift = [&](int i) {
        unsigned start1, start2, fwd, bwd;
        int overlap;
        // A true result rejects this shift; otherwise start1, overlap, fwd and bwd have been
        // filled for the record below.
        if (checkPartialMatch2(reverseA, lengthA, filler, B->bases, static_cast<size_t>(lenB), static_cast<int>(a + i),
                               start1, start2, overlap, minOverlap, A->anchorLen, B->clipLen, minRun, fwd, bwd))
            return false;
        long long posA = breakpoint(*A);
        if (i < 0) {
            if (A->side == 'R') {
                posA += i;
                if (posA <= 0) return false;
            } else {
                posA -= i;
            }
        }
        auto r = std::make_unique<BNDIndex>();
        extractTwoTexts(reverseA, filler, A->anchorLen, i, static_cast<int>(start1), overlap, A->side == 'L',
                        B->side == 'R', r->insert1, r->insert2);
        fillJunction(*r, A, B, contigA, contigB, posA, i, fwd, bwd);
        out = std::move(r);
        return true;
    };
    // For shiftRange 2 the order is 0, -1, -2, 1, 2, and the first success ends the search, so a
    // negative shift is preferred to a positive one.
    for (int i = 0; i >= -shiftRange; --i)
        if (tryShift(i)) return true;
    for (int i = 1; i <= shiftRange; ++i)
        if (tryShift(i)) return true;
    return false;
}
