/*
 * Merges clip points whose reads overlap and joins right-clipped with left-clipped points into
 * junctions. A merge decodes both reads, finds their shift, cuts the union at each point's own
 * split and packs the pieces back, so the points then carry the same bases. Groups are referred to
 * by their index in the shared vector, and retiring one member switches off the whole group. A
 * junction claims its two points first and then yields a realignment candidate, a symbolic record
 * or neither.
 */
#include "algo/sv/PointGroups.h"

#include <algorithm>
#include <unordered_set>

#include "algo/sv/PackedMatch.h"

namespace {

struct Parts {
    std::string pLeft, pRight, qLeft, qRight;
};

// Both reads cut at their own split points out of their union, with B's
// base i under A's base i + d.
Parts cutAt(std::string_view A, int a, std::string_view B, int b, int d) {
    Parts p;
    // The left part comes from the read that starts first. With a = 5, b = 3 and d = 2, B starts
    // at A's base 2, so both splits fall on A's base 5.
    if (d >= 0) {
        p.pLeft = A.substr(0, size_t(a));
        p.qLeft = A.substr(0, size_t(d + b));
    } else {
        p.pLeft = B.substr(0, size_t(a - d));
        p.qLeft = B.substr(0, size_t(b));
    }
    // The right part comes from the read that reaches farther, A on a tie. The casts keep a
    // negative d from wrapping in unsigned arithmetic. With d = 2, an A of 10 bases ends at B's
    // base 8, so a B of 12 supplies the right part, from its base a - d.
    if (static_cast<long long>(A.size()) - d < static_cast<long long>(B.size())) {
        p.pRight = B.substr(size_t(a - d));
        p.qRight = B.substr(size_t(b));
    } else {
        p.pRight = A.substr(size_t(a));
        p.qRight = A.substr(size_t(d + b));
    }
    return p;
}

}  // namespace

void retirePoint(PointMtStruct& p, std::vector<PMUGroup>& groups) {
    if (p.group >= 0)
        groups[size_t(p.group)].active = 0;
    else
        p.active = 0;
}

bool mergePoints(PointMtStruct& P, PointMtStruct& Q, std::vector<PMUGroup>& groups, const PointId& idP,
                 const PointId& idQ, SeqPool& pool) {
    // Tested before the reads are decoded, which spares that work for two grouped points.
    if (P.group >= 0 && Q.group >= 0) return false;
    return mergePoints(P, Q, groups, idP, idQ, pool, readTextsWithSplits(P), readTextsWithSplits(Q));
}

bool mergePoints(PointMtStruct& P, PointMtStruct& Q, std::vector<PMUGroup>& groups, const PointId& idP,
                 const PointId& idQ, SeqPool& pool, const SplitTexts& p, const SplitTexts& q) {
    if (P.group >= 0 && Q.group >= 0) return false;
    // The texts must match the points as they are now: a successful merge re-packs both reads, so
    // a caller that keeps decoded texts has to decode them again.
    const int a = int(p.split);
    Parts parts;
    if (auto d = splitPointShift(p.text, a, q.text, int(q.split))) {
        parts = cutAt(p.text, a, q.text, int(q.split), *d);
    } else if (auto r = splitPointShift(p.text, a, q.reverse, int(q.reverseSplit))) {
        parts = cutAt(p.text, a, q.reverse, int(q.reverseSplit), *r);
        // Back into Q's own orientation.
        std::string left = reverseComplement(parts.qRight);
        parts.qRight = reverseComplement(parts.qLeft);
        parts.qLeft = std::move(left);
    } else {
        return false;
    }

    int32_t group = P.group >= 0 ? P.group : Q.group;
    if (group < 0) {
        // The index is taken before the group is appended, so it names the new entry.
        group = static_cast<int32_t>(groups.size());
        groups.emplace_back();
    }
    packPointParts(P, parts.pLeft, parts.pRight, pool);
    packPointParts(Q, parts.qLeft, parts.qRight, pool);
    for (auto [point, id] : {std::pair{&P, &idP}, std::pair{&Q, &idQ}}) {
        // A point already in the group is not listed again, or groupSupport would add its support
        // twice.
        if (point->group == group) continue;
        groups[size_t(group)].members.push_back(*id);
        point->group = group;
    }
    return true;
}

uint64_t groupSupport(const std::vector<PMUGroup>& groups, const PointTable& points, const PointMtStruct& p) {
    if (p.group < 0) return p.support;
    uint64_t sum = 0;
    // Members are found by contig and index, so the point vectors must not be reordered or
    // shortened once groups exist.
    for (const PointId& m : groups[size_t(p.group)].members) sum += points.at(m.contig).at(m.index).support;
    return sum;
}

bool pairJunction(PointMtStruct& R, PointMtStruct& L, const std::string& contigR, const std::string& contigL,
                  std::vector<PMUGroup>& groups, const JunctionTargets& out, bool checkQuality, int64_t minSize,
                  int64_t maxSize) {
    if (!pointActive(R, groups) || !pointActive(L, groups) || R.side != 'R' || L.side != 'L') return false;
    const std::string rRead = readText(R), lRead = readText(L);
    const int v = R.anchorLen, w = L.clipLen;
    // The shift v + n - w puts the end of L's clip at the end of R's anchor when n is 0. With v =
    // 60 and w = 20 the shifts tried run from 40 down to 30; n reaches -11 when none fits.
    int n = 0, s1, s2, len;
    while (n >= -10 && textOverlapDiffers(rRead, lRead, v + n - w, s1, s2, len)) --n;
    if (n < -10) return false;

    retirePoint(R, groups);
    retirePoint(L, groups);
    const std::string rAnchor = anchorText(R), lAnchor = anchorText(L);
    out.joined->push_back({rAnchor + lAnchor, unsigned(v)});
    const char refBase = lAnchor.empty() ? 'N' : lAnchor[0];
    const double mR = double(R.mapqSum) / R.support, mL = double(L.mapqSum) / L.support;

    if (checkQuality && (mR < 5 || mL < 5)) {
        ResolveCandidate c;
        c.contig = contigR;
        // n is 0 or negative and the field is unsigned, so -3 is stored as 4294967293.
        c.offset1 = static_cast<uint32_t>(n);
        c.refBase = refBase;
        c.orientation = 1;
        c.pos1 = R.pos;
        c.pos2 = L.pos;
        // The poorly mapped side supplies the sequence, and pos1 belongs to the well mapped one,
        // hence the swap in the next case. When both are poor, both anchors are kept.
        if (mR >= 5) {
            c.seq = lAnchor;
            out.singleList->push_back(std::move(c));
        } else if (mL >= 5) {
            c.seq = rAnchor;
            c.orientation = -1;
            std::swap(c.pos1, c.pos2);
            out.singleList->push_back(std::move(c));
        } else {
            c.seq = rAnchor;
            c.seq2 = lAnchor;
            out.pairList->push_back(std::move(c));
        }
        return true;
    }

    // The anchors share -n bases, which H steps over. With R at 1000, L at 1500 and n = -3, H is
    // 1504, the size is 504 and a DEL is written from 1000 to 1503.
    const int64_t D = R.pos, H = int64_t(L.pos) - n + 1;
    const char* type = nullptr;
    if (contigL != contigR && contigL != "=") {
        type = "FUS";
    } else {
        const int64_t size = H > D ? H - D : D - H;
        // A size outside the limits leaves the type null: no record is written, yet the points
        // stay retired and the call returns true.
        if (minSize <= size && size <= maxSize) type = D < int64_t(L.pos) ? "DEL" : "DUP";
    }
    if (type) out.writer->writeSymbolic(type, contigR, std::min(H, D), std::max(H, D) - 1, refBase, true, "=");
    return true;
}

size_t countPoints(const PointTable& points) {
    size_t n = 0;
    for (const auto& [contig, list] : points) n += list.size();
    return n;
}

ContigIds contigIds(const std::vector<std::string>& referenceContigs, const PointTable& points) {
    const std::unordered_set<std::string> known(referenceContigs.begin(), referenceContigs.end());
    ContigIds ids;
    for (const auto& [contig, list] : points) {
        if (!known.count(contig)) continue;
        // The id is the name's index in `names`, so it must be taken before the name is appended.
        ids.ids.emplace(contig, static_cast<uint32_t>(ids.names.size()));
        ids.names.push_back(contig);
    }
    return ids;
}
