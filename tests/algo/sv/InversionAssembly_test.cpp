// Inversion ends from clip points cut out of a genome with G[300, 600)
// inverted: the adjacency test, the tight and loose joins with their
// junction sequences, records and candidates, and the detector's three
// patterns of offers.
#include <gtest/gtest.h>

#include <string>

#include "algo/sv/SvDetectors.h"
#include "support/TestSupport.h"

namespace InversionAssembly_test {

using namespace olvex::test;

const std::string G = randomBases(1000, 41);
constexpr size_t X = 300, Y = 600;  // the inverted stretch, 0-based

std::string g(size_t from, size_t to) { return G.substr(from, to - from); }

struct Lengths {
    size_t a1 = 30, c1 = 25, al1 = 28, cl1 = 22, a2 = 26, c2 = 24, al2 = 32, cl2 = 21;
};

PointMtStruct point(SeqPool& pool, char side, uint32_t pos, const std::string& left, const std::string& right,
                    uint32_t mapqSum = 300) {
    PointMtStruct p;
    p.side = side;
    p.pos = pos;
    p.end = int32_t(pos + (side == 'L' ? right.size() : 0));
    p.support = 5;
    p.mapqSum = mapqSum;
    packPointParts(p, left, right, pool);
    return p;
}

// L1, R1 at the left end (X), L2, R2 at the right end (Y), in position
// order, each R point w1 (w2) after its L point.
std::vector<PointMtStruct> ends(SeqPool& pool, const Lengths& n, uint32_t w1 = 0, uint32_t w2 = 0) {
    return {
        point(pool, 'L', X + 1, reverseComplement(g(Y, Y + n.cl1)), g(X, X + n.al1)),
        point(pool, 'R', X + 1 + w1, g(X - n.a1, X), reverseComplement(g(Y - n.c1, Y))),
        point(pool, 'L', Y + 1, reverseComplement(g(X, X + n.cl2)), g(Y, Y + n.al2)),
        point(pool, 'R', Y + 1 + w2, g(Y - n.a2, Y), reverseComplement(g(X - n.c2, X))),
    };
}

TEST(InversionAssembly, AdjacentPair) {
    struct Case {
        const char* what;
        uint32_t pos0, pos1;
        char side0, side1;
        bool active1;
        size_t i;
        bool adjacent;
    };
    const Case cases[] = {
        {"100 and 110, opposite sides", 100, 110, 'R', 'L', true, 0, true},
        {"100 and 111", 100, 111, 'R', 'L', true, 0, false},
        {"equal sides", 100, 100, 'L', 'L', true, 0, false},
        {"second point retired", 100, 105, 'L', 'R', true, 0, true},
        {"second point retired", 100, 105, 'L', 'R', false, 0, false},
        {"last point", 100, 105, 'L', 'R', true, 1, false},
    };
    for (const Case& c : cases) {
        std::vector<PointMtStruct> points(2);
        points[0].pos = c.pos0;
        points[0].side = c.side0;
        points[1].pos = c.pos1;
        points[1].side = c.side1;
        points[1].active = c.active1;
        EXPECT_EQ(adjacentPair(points, c.i, {}, 10), c.adjacent) << c.what;
    }
}

struct Outcome {
    bool result = false;
    std::string lines;
    JoinedSeqs joined;
    std::vector<ResolveCandidate> single, pair;
};

Outcome assemble(std::vector<PointMtStruct>& points, size_t i, size_t j, bool firstSingle, bool secondSingle,
                 int64_t minSize = 50, int64_t maxSpan = 20) {
    Outcome o;
    std::vector<PMUGroup> groups;
    std::vector<CoverageReader> readers;
    o.lines = streamText([&](FILE* f) {
        SvRecordWriter writer(f);
        writer.setNormalColumn(false);
        const InversionTargets out{&writer, &o.joined, &readers, &o.single, &o.pair};
        o.result = assembleInversion(points, i, j, "chr1", "INV", groups, out, firstSingle, secondSingle, minSize,
                                     1000000, false, maxSpan);
    });
    return o;
}

TEST(InversionAssembly, Ends) {
    const Lengths n;
    // The sample's two junctions, each with its breakpoint.
    const JoinedSeqs junctions = {{g(X - n.a1, X) + reverseComplement(g(Y - n.a2, Y)), unsigned(n.a1)},
                                  {reverseComplement(g(X, X + n.al1)) + g(Y, Y + n.al2), unsigned(n.al1)}};
    const std::string record = "chr1\t301\t.\t" + g(X, X + 1) +
                               "\t<INV>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=INV;SVLEN=332;SOMATIC;"
                               "CIEND=-100,100;END=633\tGT\t./.\n";
    struct Case {
        const char* what;
        uint32_t w1, w2;
        size_t i, j;
        bool firstSingle, secondSingle;
        int64_t minSize;
        bool result;
        bool joined;  // the two junctions above
        bool written;
    };
    const Case cases[] = {
        {"tight ends", 0, 0, 0, 2, false, false, 50, true, true, true},
        {"w1 3 and w2 12: loose", 3, 12, 0, 2, false, false, 50, true, true, true},
        {"w1 12 and w2 3: loose the other way", 12, 3, 0, 2, false, false, 50, true, true, true},
        {"both wide", 12, 12, 0, 2, false, false, 50, false, false, false},
        {"span beyond maxSpan", 0, 21, 0, 2, false, false, 50, false, false, false},
        {"size below minSize: retired, nothing written", 0, 0, 0, 2, false, false, 400, true, true, false},
        {"lone points of sides 'L' and 'R'", 0, 0, 0, 3, true, true, 50, false, false, false},
        {"lone 'L' points: the right junction only", 0, 0, 0, 2, true, true, 50, true, false, true},
        {"lone L1 before the right pair", 0, 0, 0, 2, true, false, 50, true, false, true},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        std::vector<PointMtStruct> points = ends(pool, n, c.w1, c.w2);
        const Outcome o = assemble(points, c.i, c.j, c.firstSingle, c.secondSingle, c.minSize);
        EXPECT_EQ(o.result, c.result) << c.what;
        EXPECT_EQ(o.lines, c.written ? record : "") << c.what;
        if (c.joined) {
            ASSERT_EQ(o.joined.size(), 2u) << c.what;
            for (size_t k = 0; k < 2; ++k) {
                EXPECT_EQ(o.joined[k].text, junctions[k].text) << c.what;
                EXPECT_EQ(o.joined[k].split, junctions[k].split) << c.what;
            }
        }
        if (!c.result) {
            EXPECT_TRUE(o.joined.empty()) << c.what;
        }
        EXPECT_TRUE(o.single.empty() && o.pair.empty()) << c.what;
        const size_t used = c.firstSingle ? 1 : 2;
        EXPECT_EQ(points[c.i].active == 0, c.result) << c.what;
        EXPECT_EQ(points[c.i + 1].active == 0, c.result && used == 2) << c.what;
    }
    // Only the left ('L') point's junction is joined from two lone points.
    SeqPool pool;
    std::vector<PointMtStruct> points = ends(pool, n);
    const Outcome o = assemble(points, 0, 2, true, true);
    ASSERT_EQ(o.joined.size(), 2u);
    EXPECT_EQ(o.joined[0].text, "");
    EXPECT_EQ(o.joined[1].text, junctions[1].text);
}

// Clips that do not read as the other end's flanks leave everything as it
// was; so do anchors shorter than their end's span.
TEST(InversionAssembly, Mismatch) {
    const Lengths n;
    for (const char* what : {"L1's clip against L2's anchor", "R1's clip against R2's anchor", "short L1 anchor"}) {
        SeqPool pool;
        std::vector<PointMtStruct> points = ends(pool, n, std::string(what) == "short L1 anchor" ? 9 : 0);
        if (std::string(what) == "L1's clip against L2's anchor") {
            std::string clip = reverseComplement(g(Y, Y + n.cl1));
            clip.back() = clip.back() == 'A' ? 'C' : 'A';
            points[0] = point(pool, 'L', X + 1, clip, g(X, X + n.al1));
        } else if (std::string(what) == "R1's clip against R2's anchor") {
            std::string clip = reverseComplement(g(Y - n.c1, Y));
            clip[3] = clip[3] == 'A' ? 'C' : 'A';
            points[1] = point(pool, 'R', X + 1, g(X - n.a1, X), clip);
        } else {
            // R1 9 bases after L1, whose anchor has 7: nothing to read from
            // index 9 of it.
            points[0] = point(pool, 'L', X + 1, reverseComplement(g(Y, Y + n.cl1)), g(X, X + 7));
        }
        const Outcome o = assemble(points, 0, 2, false, false);
        EXPECT_FALSE(o.result) << what;
        EXPECT_EQ(o.lines, "") << what;
        EXPECT_TRUE(o.joined.empty() && o.single.empty() && o.pair.empty()) << what;
        for (const PointMtStruct& p : points) EXPECT_EQ(p.active, 1) << what;
    }
}

// An end whose points both have a mean mapping quality below 5 makes a
// candidate of the reference around its breakpoint instead of a record.
TEST(InversionAssembly, UntrustedEnds) {
    const Lengths n;
    struct Case {
        const char* what;
        bool left, right;  // untrusted
        size_t singles, pairs;
        std::string seq, seq2;
        uint32_t pos1, pos2, offset1, offset2;
        int orientation;
    };
    const Case cases[] = {
        {"left end", true, false, 1, 0, g(X - n.a1, X + n.al1), "", 301, 632, unsigned(n.a1), 0, -1},
        {"right end", false, true, 1, 0, g(Y - n.a2, Y + n.al2), "", 632, 301, unsigned(n.a2), 0, 1},
        {"both ends", true, true, 0, 1, g(X - n.a1, X + n.al1), g(Y - n.a2, Y + n.al2), 301, 632, unsigned(n.a1),
         unsigned(n.a2), 0},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        std::vector<PointMtStruct> points = ends(pool, n);
        // One point of the other end trusted is enough for it.
        points[2].mapqSum = 10;
        if (c.left) points[0].mapqSum = points[1].mapqSum = 20;
        if (c.right) points[3].mapqSum = 20;
        const Outcome o = assemble(points, 0, 2, false, false);
        EXPECT_TRUE(o.result) << c.what;
        EXPECT_EQ(o.lines, "") << c.what;
        ASSERT_EQ(o.single.size(), c.singles) << c.what;
        ASSERT_EQ(o.pair.size(), c.pairs) << c.what;
        const ResolveCandidate& r = c.singles ? o.single[0] : o.pair[0];
        EXPECT_EQ(r.seq, c.seq) << c.what;
        EXPECT_EQ(r.seq2, c.seq2) << c.what;
        EXPECT_EQ(r.pos1, c.pos1) << c.what;
        EXPECT_EQ(r.pos2, c.pos2) << c.what;
        EXPECT_EQ(r.offset1, c.offset1) << c.what;
        EXPECT_EQ(r.offset2, c.offset2) << c.what;
        EXPECT_EQ(r.orientation, c.orientation) << c.what;
        EXPECT_EQ(r.refBase, G[X]) << c.what;
        EXPECT_EQ(r.ratio1, -1.0f) << c.what;
        for (const PointMtStruct& p : points) EXPECT_EQ(p.active, 0) << c.what;
    }
}

// The branches of the loose join: both reads of a side overlap, or one
// stands alone, read forward (flag 1) or reverse-complemented (flag 0).
TEST(InversionAssembly, JoinFlanks) {
    const std::string r1 = "AAAACCCCGG", l1 = "TTGGGGAAAA";
    struct Case {
        const char* what;
        std::string r1, l1, r2, l2;
        bool flag;
        const char *seqA, *seqB;
        unsigned lenA, lenB;
    };
    // r1 = anchor AAAACCCC + clip GG; l1 = clip TT + anchor GGGGAAAA.
    const Case cases[] = {
        {"only r1 and l1, flag 1", r1, l1, "", "", true, "AAAACCCCGG", "TTTTCCCCAA", 8, 8},
        {"only r1 and l1, flag 0", r1, l1, "", "", false, "CCGGGGTTTT", "TTGGGGAAAA", 2, 2},
        {"only r2 and l2, flag 1", "", "", r1, l1, true, "CCGGGGTTTT", "TTGGGGAAAA", 2, 2},
        {"only r2 and l2, flag 0", "", "", r1, l1, false, "AAAACCCCGG", "TTTTCCCCAA", 8, 8},
    };
    for (const Case& c : cases) {
        const auto j = joinFlanks(c.r1, c.l1, c.r2, c.l2, c.r1.empty() ? 0 : 8, c.l1.empty() ? 0 : 2,
                                  c.r2.empty() ? 0 : 8, c.l2.empty() ? 0 : 2, c.flag);
        ASSERT_TRUE(j) << c.what;
        EXPECT_EQ(j->seqA, c.seqA) << c.what;
        EXPECT_EQ(j->lenA, c.lenA) << c.what;
        EXPECT_EQ(j->seqB, c.seqB) << c.what;
        EXPECT_EQ(j->lenB, c.lenB) << c.what;
    }
    // Anchors longer than their reads leave no junction.
    EXPECT_FALSE(joinFlanks(r1, "", "", "", 11, 0, 0, 0, true));
    EXPECT_FALSE(joinFlanks("", l1, "", "", 0, 11, 0, 0, true));
}

// Which ends the detector offers, and in which order: each inner loop stops
// at the first offer taken.
TEST(InversionAssembly, DetectorPatterns) {
    struct Case {
        const char* what;
        size_t n;
        bool take;
        std::string offers;  // i,j with L for a lone first point, R for a lone second one
    };
    const Case cases[] = {
        {"3 points: patterns 2 and 3 once each", 3, false, "0L1 0,2R "},
        {"4 points, nothing taken", 4, false, "0,2 0L1 0L2 1L2 0,2R 0,3R 1,3R "},
        {"5 points, every offer taken", 5, true, "0,2 1,3 0L1 1L2 2L3 0,2R 1,3R 2,4R "},
        {"2 points: none", 2, false, ""},
    };
    for (const Case& c : cases) {
        std::string offers;
        auto yes = [](size_t) { return true; };
        forEachInversionTrial(c.n, 20, yes, yes, yes, [&](size_t i, size_t j, bool a, bool b, int64_t span) {
            EXPECT_EQ(span, a || b ? 10 : 20) << c.what;
            offers += std::to_string(i) + (a ? "L" : ",") + std::to_string(j) + (b ? "R " : " ");
            return c.take;
        });
        EXPECT_EQ(offers, c.offers) << c.what;
    }
}

}  // namespace InversionAssembly_test
