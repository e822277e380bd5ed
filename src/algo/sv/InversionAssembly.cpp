/*
 * Joins the reads at two breakpoints into the two junction sequences of an inversion and turns
 * them into a record or a realignment candidate. assembleInversion sorts the points into two ends,
 * measures each end's span and picks joinTight when both spans are 0 to 10, else joinFlanks. Both
 * joiners lay reverse complements of one end's reads on the other end's reads and give up when
 * these disagree. Only after a successful join are the sequences stored and the points retired, so
 * a refused pair leaves the caller's data as it was.
 */
#include "algo/sv/InversionAssembly.h"

#include <algorithm>

#include "algo/sv/PackedMatch.h"
#include "algo/sv/PointGroups.h"

namespace {

// The first n characters, or nullopt when the text is shorter.
std::optional<std::string_view> head(std::string_view s, int n) {
    if (n < 0 || size_t(n) > s.size()) return std::nullopt;
    return s.substr(0, size_t(n));
}
// What remains after the first n characters; n equal to the length gives an empty view, not
// nullopt.
std::optional<std::string_view> tail(std::string_view s, int n) {
    if (n < 0 || size_t(n) > s.size()) return std::nullopt;
    return s.substr(size_t(n));
}

bool prefixesAgree(std::string_view a, std::string_view b) {
    // Only the shorter length is compared, so an empty text agrees with anything.
    const size_t n = std::min(a.size(), b.size());
    return a.substr(0, n) == b.substr(0, n);
}

// One end of an inversion: its side-'L' and side-'R' point, either of which
// may be missing.
struct End {
    PointMtStruct* L = nullptr;
    PointMtStruct* R = nullptr;
    bool complete() const { return L && R; }
    // R.pos - L.pos, -1 for a lone point.
    int64_t span() const { return complete() ? int64_t(R->pos) - int64_t(L->pos) : -1; }
    // A missing point counts as mean 0, so a lone point decides for its end. Sums of 12 over 3
    // reads and 20 over 2 give means 4 and 10, and the 10 alone makes the end trusted.
    bool untrusted() const { return (L ? meanOf(*L) : 0.0) < 5 && (R ? meanOf(*R) : 0.0) < 5; }
    static double meanOf(const PointMtStruct& p) { return p.support ? double(p.mapqSum) / p.support : 0.0; }
};

// False when both points have the same side.
bool place(End& e, PointMtStruct& p) {
    // The slot keeps a pointer into the caller's vector, which must not grow or shrink while the
    // End is in use.
    PointMtStruct*& slot = p.side == 'L' ? e.L : e.R;
    if (slot) return false;
    slot = &p;
    return true;
}

std::string readOf(const PointMtStruct* p) { return p ? readText(*p) : std::string(); }

// Both ends tight: each end's anchors and clips are read against the other
// end's directly.
std::optional<JoinedFlanks> joinTight(const End& e1, const End& e2, int64_t w1, int64_t w2) {
    const std::string l1Anchor = anchorText(*e1.L), l2Anchor = anchorText(*e2.L);
    const std::string r1Anchor = anchorText(*e1.R), r2Anchor = anchorText(*e2.R);
    // The w bases between an end's two points lie in both anchors, so they are cut from each: with
    // a side-'R' anchor of 60 and a span of 4, its first 56 bases stay and the side-'L' anchor
    // loses its first 4.
    const int k1 = int(e1.R->anchorLen) - int(w1), k2 = int(e2.R->anchorLen) - int(w2);
    // Anchors shorter than their end's span leave no flank to compare.
    const auto p1 = tail(l1Anchor, int(w1)), p2 = tail(l2Anchor, int(w2));
    if (k1 < 0 || k2 < 0 || !p1 || !p2) return std::nullopt;

    const std::string r1Clip = reverseComplement(clipText(*e1.R));
    const std::string r2Clip = reverseComplement(clipText(*e2.R));
    int s1, s2, len;
    if (!prefixesAgree(reverseComplement(clipText(*e1.L)), *p2)) return std::nullopt;
    // The shift makes the clip's last base fall on base k2 - 1 of the anchor. With k2 = 56, a clip
    // of 20 is compared with bases 36 to 55; a clip of 70 gives shift -14 and its first 14 bases
    // are skipped.
    if (textOverlapDiffers(r2Anchor, r1Clip, k2 - int(r1Clip.size()), s1, s2, len)) return std::nullopt;
    if (!prefixesAgree(reverseComplement(clipText(*e2.L)), *p1)) return std::nullopt;
    if (textOverlapDiffers(r1Anchor, r2Clip, k1 - int(r2Clip.size()), s1, s2, len)) return std::nullopt;

    JoinedFlanks j;
    // Flanks of k1 = 56 and k2 = 40 give 96 bases with the breakpoint after base 56.
    j.seqA = r1Anchor.substr(0, size_t(k1)) + reverseComplement(r2Anchor.substr(0, size_t(k2)));
    j.lenA = unsigned(k1);
    j.seqB = reverseComplement(*p1);
    j.seqB += *p2;
    j.lenB = unsigned(p1->size());
    return j;
}

}  // namespace

bool adjacentPair(const std::vector<PointMtStruct>& points, size_t i, const std::vector<PMUGroup>& groups,
                  uint32_t limit) {
    if (i + 1 >= points.size()) return false;
    const PointMtStruct &a = points[i], &b = points[i + 1];
    // The distance test relies on the points being in ascending order of pos.
    return pointActive(a, groups) && pointActive(b, groups) && a.side != b.side && b.pos - a.pos <= limit;
}

std::optional<JoinedFlanks> joinFlanks(std::string_view r1, std::string_view l1, std::string_view r2,
                                       std::string_view l2, int anchorR1, int clipL1, int anchorR2, int clipL2,
                                       bool flag) {
    // With both reads present, o1 is where r1's breakpoint falls in r2. For r1 of 100 bases with
    // an anchor of 60, count is 40; agreement at shift -15 gives o1 = 55, so r2 contributes its
    // first 55 bases. With a read missing, the value only serves the sign test below.
    const int o1 = !r1.empty() && !r2.empty()
                       ? longestSuffixPrefixOverlap(reverseComplement(r1), r2, int(r1.size()) - anchorR1)
                       : int(r1.size()) - anchorR1;
    if (o1 < 0) return std::nullopt;
    // The same for the side-'L' reads, whose anchor follows the clip: count is l1's anchor length,
    // and l2's flank starts at o2.
    const int o2 = !l1.empty() && !l2.empty()
                       ? longestSuffixPrefixOverlap(reverseComplement(l1), l2, int(l1.size()) - clipL1)
                       : int(l1.size()) - clipL1;
    if (o2 < 0) return std::nullopt;

    JoinedFlanks j;
    if (!r1.empty() && !r2.empty()) {
        const auto r1Head = head(r1, anchorR1), r2Head = head(r2, o1);
        if (!r1Head || !r2Head) return std::nullopt;
        if (flag) {
            j.seqA = std::string(*r1Head) + reverseComplement(*r2Head);
            j.lenA = unsigned(anchorR1);
        } else {
            j.seqA = std::string(*r2Head) + reverseComplement(*r1Head);
            j.lenA = unsigned(o1);
        }
    } else if (!r1.empty()) {
        // A single read already crosses the junction. Turning it round moves the breakpoint to the
        // other side: an anchor of 60 in 100 bases becomes 40.
        j.seqA = flag ? std::string(r1) : reverseComplement(r1);
        j.lenA = unsigned(flag ? anchorR1 : int(r1.size()) - anchorR1);
    } else if (!r2.empty()) {
        j.seqA = flag ? reverseComplement(r2) : std::string(r2);
        j.lenA = unsigned(flag ? int(r2.size()) - anchorR2 : anchorR2);
    }

    if (!l1.empty() && !l2.empty()) {
        const auto l1Tail = tail(l1, clipL1), l2Tail = tail(l2, o2);
        if (!l1Tail || !l2Tail) return std::nullopt;
        if (flag) {
            j.seqB = reverseComplement(*l1Tail) + std::string(*l2Tail);
            j.lenB = unsigned(l1.size()) - unsigned(clipL1);
        } else {
            j.seqB = reverseComplement(*l2Tail) + std::string(*l1Tail);
            j.lenB = unsigned(l2.size()) - unsigned(o2);
        }
    } else if (!l1.empty()) {
        j.seqB = flag ? reverseComplement(l1) : std::string(l1);
        j.lenB = unsigned(flag ? int(l1.size()) - clipL1 : clipL1);
    } else if (!l2.empty()) {
        j.seqB = flag ? std::string(l2) : reverseComplement(l2);
        j.lenB = unsigned(flag ? clipL2 : int(l2.size()) - clipL2);
    }
    return j;
}

bool assembleInversion(std::vector<PointMtStruct>& points, size_t i, size_t j, const std::string& contig,
                       std::string_view svType, std::vector<PMUGroup>& groups, const InversionTargets& out,
                       bool firstSingle, bool secondSingle, int64_t minSize, int64_t maxSize, bool reportOther,
                       int64_t maxSpan) {
    // Two lone points of different sides would give each junction just one read, with nothing to
    // compare it against.
    if (firstSingle && secondSingle && points.at(i).side != points.at(j).side) return false;
    End e1, e2;
    if (!place(e1, points.at(i)) || (!firstSingle && !place(e1, points.at(i + 1)))) return false;
    if (!place(e2, points.at(j)) || (!secondSingle && !place(e2, points.at(j + 1)))) return false;

    const int64_t w1 = e1.span(), w2 = e2.span();
    if (w1 < -maxSpan || w1 > maxSpan || w2 < -maxSpan || w2 > maxSpan) return false;

    std::optional<JoinedFlanks> joined;
    if (w1 >= 0 && w1 <= 10 && w2 >= 0 && w2 <= 10) {
        joined = joinTight(e1, e2, w1, w2);
    } else {
        // A lone point's span of -1 counts as wide here.
        const bool tight1 = uint64_t(w1) <= 10, tight2 = uint64_t(w2) <= 10;
        // Two complete pairs need at least one tight end; a lone point is let through with a wide
        // or lone partner.
        if (!tight1 && !tight2 && !firstSingle && !secondSingle) return false;
        const std::string r1 = readOf(e1.R), l1 = readOf(e1.L), r2 = readOf(e2.R), l2 = readOf(e2.L);
        const int a1 = e1.R ? e1.R->anchorLen : 0, c1 = e1.L ? e1.L->clipLen : 0;
        const int a2 = e2.R ? e2.R->anchorLen : 0, c2 = e2.L ? e2.L->clipLen : 0;
        // The tight end goes first, because joinFlanks takes the breakpoint from the first pair's
        // anchor and clip lengths and finds it in the second pair by overlap.
        joined = tight1 ? joinFlanks(r1, l1, r2, l2, a1, c1, a2, c2, true)
                        : joinFlanks(r2, l2, r1, l1, a2, c2, a1, c1, false);
    }
    if (!joined) return false;
    const JoinedFlanks& f = *joined;
    // Both sequences are stored even when the size test at the end keeps the record from being
    // written. Two lone side-'L' points leave seqA empty, two lone side-'R' points seqB.
    out.joined->push_back({f.seqA, f.lenA});
    out.joined->push_back({f.seqB, f.lenB});

    const int64_t posA = e1.L ? e1.L->pos : e1.R->pos;
    const int64_t posB = int64_t(e2.L ? e2.L->end : e2.R->end) - 1;
    const bool untrusted1 = e1.untrusted(), untrusted2 = e2.untrusted();
    for (PointMtStruct* p : {e1.L, e1.R, e2.L, e2.R})
        if (p) retirePoint(*p, groups);

    // Near the contig's start the window shrinks: posA = 30 averages over 0 to 80.
    std::vector<float> cov1 = coverageVector(*out.readers, std::max<int64_t>(posA - 50, 0), posA + 50, contig, "=");
    std::vector<float> cov2 = coverageVector(*out.readers, std::max<int64_t>(posB - 50, 0), posB + 50, contig, "=");
    // The ratios are taken here because the vectors may be moved into a candidate below.
    const float ratio1 = coverageRatio(cov1), ratio2 = coverageRatio(cov2);

    char refBase = 'N';
    if (e1.L) {
        const std::string a = anchorText(*e1.L);
        if (!a.empty()) refBase = a[0];
    } else if (e2.L) {
        // The clip of the right end reads as the reverse complement of the left end's flank, so
        // its last base, complemented, is that flank's first.
        const std::string c = clipText(*e2.L);
        if (!c.empty()) refBase = complementBase(c.back());
    }

    if (untrusted1 || untrusted2) {
        ResolveCandidate c;
        c.contig = contig;
        c.coverage1 = std::move(cov1);
        c.coverage2 = std::move(cov2);
        c.refBase = refBase;
        c.pos1 = uint32_t(posA);
        c.pos2 = uint32_t(posB);
        // The left end read through its breakpoint, and the right end.
        auto leftEnd = [&] { return f.seqA.substr(0, f.lenA) + reverseComplement(f.seqB.substr(0, f.lenB)); };
        // seqA's second part and seqB's second part are the right end's two flanks. With seqA of
        // 115 bases and lenA = 60, this text breaks after base 55, the left end's after base 60.
        auto rightEnd = [&] { return reverseComplement(f.seqA.substr(f.lenA)) + f.seqB.substr(f.lenB); };
        if (untrusted1 && !untrusted2) {
            c.seq = leftEnd();
            c.ratio1 = ratio1;
            c.orientation = -1;
            c.offset1 = f.lenA;
            out.singleList->push_back(std::move(c));
        } else if (untrusted1) {
            c.seq = leftEnd();
            c.seq2 = rightEnd();
            c.orientation = 0;
            c.ratio1 = ratio1;
            c.ratio2 = ratio2;
            c.offset1 = f.lenA;
            c.offset2 = unsigned(f.seqA.size()) - f.lenA;
            out.pairList->push_back(std::move(c));
        } else {
            c.seq = rightEnd();
            c.offset1 = unsigned(f.seqA.size()) - f.lenA;
            c.ratio1 = ratio2;
            c.orientation = 1;
            // A single candidate keeps its untrusted end in pos1, with ratio1 and offset1
            // describing that same end.
            std::swap(c.pos1, c.pos2);
            out.singleList->push_back(std::move(c));
        }
        return true;
    }
    // Positions 1000 and 1999 give size 1000; a size outside the limits still returns true, since
    // the points are already retired.
    const int64_t size = std::abs(posB - posA + 1);
    if (minSize <= size && size <= maxSize)
        out.writer->writeSymbolic(svType, contig, posA, posB, refBase, reportOther, "=");
    return true;
}
