// Merging clip points into groups, group support, junction pairing and the
// point-table helpers, on reads cut out of one random text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "algo/sv/PointGroups.h"
#include "support/TestSupport.h"

namespace PointGroups_test {

using namespace olvex::test;

// Fixed text for the whole test: apart from the short literal reads, each read is a slice of it,
// so expected results can be written as coordinates in G.
const std::string G = randomBases(200, 17);

// Half-open slice: g(10, 30) is the 20 bases G[10] to G[29], so g(10, 30) + g(30, 60) is g(10, 60)
// with no base lost or doubled.
std::string g(size_t from, size_t to) { return G.substr(from, to - from); }

// A point of `side` whose forward-strand read is left + right.
PointMtStruct point(SeqPool& pool, char side, const std::string& left, const std::string& right, uint32_t pos = 100,
                    uint32_t support = 1, uint32_t mapqSum = 60) {
    // mapqSum is a total over the supporting reads, so a wanted mean has to be multiplied by
    // support; the defaults give one read with mean 60.
    PointMtStruct p;
    p.side = side;
    p.pos = pos;
    p.support = support;
    p.mapqSum = mapqSum;
    packPointParts(p, left, right, pool);
    return p;
}

struct Split {
    std::string left, right;
};
// Reads the split back from the stored lengths, which a merge changes. On side 'L' the clip comes
// first in forward-strand text, on side 'R' the anchor does, so the length of the left part is
// clipLen or anchorLen accordingly.
Split parts(const PointMtStruct& p) {
    std::string text = readText(p);
    unsigned split = p.side == 'L' ? p.clipLen : p.anchorLen;
    return {text.substr(0, split), text.substr(split)};
}

TEST(PointGroups, Merge) {
    SeqPool pool;
    // P reads G[10, 60) split at 30; Q reads G[20, 80) split at 33: their
    // union is G[10, 80).
    struct Case {
        const char* what;
        int groupP, groupQ;  // -1: none; else an existing group
        bool reverseQ;       // Q given as the reverse complement of its read
        bool merged;
        int group;  // the group both end in
        size_t groupsAfter;
    };
    const Case cases[] = {
        {"neither grouped: a new group", -1, -1, false, true, 2, 3},
        {"P grouped: Q joins P's group", 1, -1, false, true, 1, 2},
        {"Q grouped: P joins Q's group", -1, 0, false, true, 0, 2},
        {"both grouped: refused", 0, 1, false, false, -1, 2},
        {"agreement only on Q's reverse complement", -1, -1, true, true, 2, 3},
    };
    for (const Case& c : cases) {
        // Two groups exist in each case, so a new group must get index 2 and bring the size to 3,
        // while joining one leaves the size at 2.
        std::vector<PMUGroup> groups(2);
        PointMtStruct P = point(pool, 'L', g(10, 30), g(30, 60));
        // Reverse complementing swaps the two parts, so the clip G[33, 80) now comes first and the
        // point's side becomes 'L' instead of 'R'.
        PointMtStruct Q = c.reverseQ ? point(pool, 'L', reverseComplement(g(33, 80)), reverseComplement(g(20, 33)))
                                     : point(pool, 'R', g(20, 33), g(33, 80));
        P.group = c.groupP;
        Q.group = c.groupQ;
        const PointId idP{"chr1", 4}, idQ{"chr1", 9};
        // A point that starts in a group is also listed as its member, so that the order check
        // below can tell an appended id from one already there.
        if (c.groupP >= 0) groups[size_t(c.groupP)].members.push_back(idP);
        if (c.groupQ >= 0) groups[size_t(c.groupQ)].members.push_back(idQ);
        const std::string qBefore = readText(Q);

        ASSERT_EQ(mergePoints(P, Q, groups, idP, idQ, pool), c.merged) << c.what;
        EXPECT_EQ(groups.size(), c.groupsAfter) << c.what;
        if (!c.merged) {
            // A refused merge must leave no half-done work: Q keeps its read and P its group.
            EXPECT_EQ(readText(Q), qBefore) << c.what;
            EXPECT_EQ(P.group, c.groupP) << c.what;
            continue;
        }
        EXPECT_EQ(P.group, c.group) << c.what;
        EXPECT_EQ(Q.group, c.group) << c.what;
        // The point that was already in the group comes first and the newcomer is appended; a new
        // group lists P, then Q.
        EXPECT_EQ(groups[size_t(c.group)].members,
                  (std::vector<PointId>{c.groupQ >= 0 ? idQ : idP, c.groupQ >= 0 ? idP : idQ}))
            << c.what;
        // Both hold the union, split at their own breakpoints, each in its own
        // orientation.
        Split p = parts(P), q = parts(Q);
        // The union has 70 bases. P splits it after 20 and Q after 23, or after 47 when Q is
        // reversed, so each keeps its own breakpoint although they now share one text.
        EXPECT_EQ(p.left, g(10, 30)) << c.what;
        EXPECT_EQ(p.right, g(30, 80)) << c.what;
        if (c.reverseQ) {
            EXPECT_EQ(q.left, reverseComplement(g(33, 80))) << c.what;
            EXPECT_EQ(q.right, reverseComplement(g(10, 33))) << c.what;
        } else {
            EXPECT_EQ(q.left, g(10, 33)) << c.what;
            EXPECT_EQ(q.right, g(33, 80)) << c.what;
        }
        EXPECT_EQ(P.side, 'L') << c.what;
    }

    // Q starting first: the left parts come from Q's read.
    std::vector<PMUGroup> groups;
    // P covers G[40, 90) and Q covers G[20, 75), so the union is G[20, 90). P's anchor grows from
    // 30 to 50 bases on the left, while Q's clip stays at 40 and only its right part grows.
    PointMtStruct P = point(pool, 'R', g(40, 70), g(70, 90));
    PointMtStruct Q = point(pool, 'L', g(20, 60), g(60, 75));
    ASSERT_TRUE(mergePoints(P, Q, groups, {"chr1", 0}, {"chr1", 1}, pool));
    EXPECT_EQ(readText(P), g(20, 90));
    EXPECT_EQ(P.anchorLen, 50);
    EXPECT_EQ(readText(Q), g(20, 90));
    EXPECT_EQ(Q.clipLen, 40);

    // Group indexes past 32,767 stay distinct.
    std::vector<PMUGroup> many(40000);
    // The new group gets the old size, 40000, as its index, a value that would turn negative in a
    // signed 16-bit field.
    PointMtStruct P2 = point(pool, 'L', g(10, 30), g(30, 60)), Q2 = point(pool, 'R', g(20, 33), g(33, 80));
    ASSERT_TRUE(mergePoints(P2, Q2, many, {"chr1", 0}, {"chr1", 1}, pool));
    EXPECT_EQ(P2.group, 40000);
    // Retiring group 0 must not touch Q2, which shows that its activity is looked up through its
    // own group.
    many[0].active = 0;
    EXPECT_TRUE(pointActive(Q2, many));

    // Reads from elsewhere do not merge.
    PointMtStruct far = point(pool, 'L', g(120, 140), g(140, 190));
    // P is grouped by now but far is not, so the refusal comes from the reads, G[20, 90) against
    // G[120, 190), and not from the rule against joining two groups.
    EXPECT_FALSE(mergePoints(P, far, groups, {"chr1", 0}, {"chr1", 2}, pool));
    EXPECT_EQ(far.group, -1);
}

TEST(PointGroups, SupportCountAndContigIds) {
    SeqPool pool;
    PointTable table;
    // The supports 3, 5, 7 and 11 all differ, so a sum shows which points went into it.
    table["chr2"] = {point(pool, 'L', "ACGT", "ACGT", 10, 3), point(pool, 'R', "ACGT", "ACGT", 20, 5)};
    table["chr1"] = {point(pool, 'L', "ACGT", "ACGT", 30, 7)};
    table["chrUn"] = {point(pool, 'L', "ACGT", "ACGT", 30, 11)};
    std::vector<PMUGroup> groups(1);
    // Membership is kept on both sides: the group lists contig and index, and each point holds the
    // group's index. Both must be set by hand here, since no merge does it.
    groups[0].members = {{"chr2", 1}, {"chr1", 0}};
    table["chr2"][1].group = 0;
    table["chr1"][0].group = 0;

    // An ungrouped point counts only its own 3 reads; either member of the group yields 5 + 7 =
    // 12, across contigs.
    EXPECT_EQ(groupSupport(groups, table, table["chr2"][0]), 3u);
    EXPECT_EQ(groupSupport(groups, table, table["chr2"][1]), 12u);
    EXPECT_EQ(groupSupport(groups, table, table["chr1"][0]), 12u);
    EXPECT_EQ(countPoints(table), 4u);

    // Retiring one member retires the group.
    retirePoint(table["chr1"][0], groups);
    EXPECT_FALSE(pointActive(table["chr2"][1], groups));
    EXPECT_TRUE(pointActive(table["chr2"][0], groups));

    // Only names found in both the list and the table are kept: chr3 has no points and chrUn is
    // not listed. The ids are positions among the kept names.
    ContigIds ids = contigIds({"chr1", "chr2", "chr3"}, table);
    EXPECT_EQ(ids.names, (std::vector<std::string>{"chr1", "chr2"}));
    EXPECT_EQ(ids.ids, (std::map<std::string, uint32_t>{{"chr1", 0}, {"chr2", 1}}));
}

TEST(PointGroups, JunctionFromThePartsExample) {
    SeqPool pool;
    // R's clip TTGCA begins L's anchor, and L's clip TACGT ends R's anchor, so each read confirms
    // the other side. The join is R's anchor followed by L's anchor, split after the 8 bases of
    // the first.
    PointMtStruct R = point(pool, 'R', "ACGTACGT", "TTGCA", 1000, 2, 80);
    PointMtStruct L = point(pool, 'L', "TACGT", "TTGCAGG", 1000 + 500, 2, 80);
    std::vector<PMUGroup> groups;
    JoinedSeqs joined;
    std::vector<ResolveCandidate> single, pair;
    std::string lines = streamText([&](FILE* f) {
        SvRecordWriter writer(f);
        writer.setNormalColumn(false);
        EXPECT_TRUE(pairJunction(R, L, "chr1", "chr1", groups, {&writer, &joined, &single, &pair}, true, 50, 10000));
    });
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].text, "ACGTACGTTTGCAGG");
    EXPECT_EQ(joined[0].split, 8u);
    EXPECT_FALSE(pointActive(R, groups));
    EXPECT_FALSE(pointActive(L, groups));
    // D 1000, H 1501: a deletion from 1000 to 1500.
    EXPECT_EQ(
        lines,
        "chr1\t1000\t.\tT\t<DEL>\t100\tPASS\tCIPOS=-100,100;IMPRECISE;SVTYPE=DEL;SVLEN=501;SOMATIC;CIEND=-100,100;"
        "END=1501\tGT\t./.\n");
}

TEST(PointGroups, JunctionPairing) {
    // R's read is G[0, 60) with its breakpoint at 30 (anchor left); L's
    // breakpoint lies `at` bases later in G, its clip the 15 bases before it.
    struct Case {
        const char* what;
        // Zero or negative when joined: at -10, L's anchor starts at G[20], so the 10 bases G[20,
        // 30) lie in both anchors and appear twice in the joined text.
        int at;  // L's breakpoint minus R's, in G
        char sideR = 'R', sideL = 'L';
        bool activeR = true;
        uint32_t mapqR = 30, mapqL = 30;  // mean mapping qualities
        bool checkQuality = true;
        uint32_t posR = 1000, posL = 3000;
        std::string contigL = "chr1";
        bool joined;
        // Must be set in each joined case, as a string is built from it below. Only "DS" and "DD"
        // are compared; a record's type is checked through line.
        const char* list;  // "DS", "DD" or the record line's type
        int orientation = 0;
        const char* seq = "";  // "R" or "L": whose anchor is the candidate's seq
        std::string line = {};
    };
    // The end grows with the overlap: 3000 + 1 for n 0, and 3000 + 1 + 10 = 3011 for n -10. SVLEN
    // is end minus pos, so the duplication from 1001 to 3000 has 1999.
    auto symbolic = [](const char* type, int pos, int end) {
        // '%' stands for the reference base, the first of L's anchor.
        return "chr1\t" + std::to_string(pos) + "\t.\t%\t<" + type + ">\t100\tPASS\t" +
               "CIPOS=-100,100;IMPRECISE;SVTYPE=" + type + ";SVLEN=" + std::to_string(end - pos) +
               ";SOMATIC;CIEND=-100,100;END=" + std::to_string(end) + "\tGT\t./.\n";
    };
    // Fields left out keep their defaults: both points strong, on one contig, 2000 bases apart.
    // Each case thus changes just what it is about.
    const Case cases[] = {
        {.what = "n 0: deletion", .at = 0, .joined = true, .list = "DEL", .line = symbolic("DEL", 1000, 3001)},
        {.what = "n -10", .at = -10, .joined = true, .list = "DEL", .line = symbolic("DEL", 1000, 3011)},
        {.what = "n -11: no junction", .at = -11, .joined = false, .list = ""},
        {.what = "a later breakpoint is never tried", .at = 1, .joined = false, .list = ""},
        {.what = "L before R: duplication",
         .at = 0,
         .posR = 3000,
         .posL = 1000,
         .joined = true,
         .list = "DUP",
         .line = symbolic("DUP", 1001, 3000)},
        {.what = "outside the size limits: nothing written",
         .at = 0,
         .posR = 1000,
         .posL = 1020,
         .joined = true,
         .list = "",
         .line = ""},
        {.what = "another contig: fusion, any size",
         .at = 0,
         .posR = 1000,
         .posL = 1020,
         .contigL = "chr2",
         .joined = true,
         .list = "FUS",
         .line = symbolic("FUS", 1000, 1021)},
        {.what = "R weak: R's anchor, the points exchanged",
         .at = 0,
         .mapqR = 4,
         .mapqL = 30,
         .joined = true,
         .list = "DS",
         .orientation = -1,
         .seq = "R"},
        {.what = "L weak",
         .at = 0,
         .mapqR = 30,
         .mapqL = 4,
         .joined = true,
         .list = "DS",
         .orientation = 1,
         .seq = "L"},
        {.what = "both weak", .at = -3, .mapqR = 4, .mapqL = 4, .joined = true, .list = "DD", .orientation = 1},
        {.what = "both weak, quality not checked",
         .at = 0,
         .mapqR = 4,
         .mapqL = 4,
         .checkQuality = false,
         .joined = true,
         .list = "DEL",
         .line = symbolic("DEL", 1000, 3001)},
        {.what = "R retired", .at = 0, .activeR = false, .joined = false, .list = ""},
        {.what = "R of side L", .at = 0, .sideR = 'L', .joined = false, .list = ""},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        const int bp = 30 + c.at;
        PointMtStruct R = point(pool, c.sideR, g(0, 30), g(30, 60), c.posR, 2, 2 * c.mapqR);
        // The clip starts at bp - 15, so `at` may not go below -45; at -11 the clip is G[4, 19).
        PointMtStruct L = point(pool, c.sideL, g(bp - 15, bp), g(bp, bp + 40), c.posL, 3, 3 * c.mapqL);
        R.active = c.activeR;
        std::vector<PMUGroup> groups;
        JoinedSeqs joined;
        std::vector<ResolveCandidate> single, pair;
        bool found = false;
        std::string lines = streamText([&](FILE* f) {
            SvRecordWriter writer(f);
            writer.setNormalColumn(false);
            found = pairJunction(R, L, "chr1", c.contigL, groups, {&writer, &joined, &single, &pair}, c.checkQuality,
                                 50, 10000);
        });
        ASSERT_EQ(found, c.joined) << c.what;
        if (!c.joined) {
            // A refusal leaves no output and keeps L active for other partners. R is not checked,
            // because one case starts with it retired.
            EXPECT_TRUE(joined.empty() && lines.empty()) << c.what;
            EXPECT_EQ(pointActive(L, groups), true) << c.what;
            continue;
        }
        const int n = c.at;
        ASSERT_EQ(joined.size(), 1u) << c.what;
        EXPECT_EQ(joined[0].text, g(0, 30) + g(bp, bp + 40)) << c.what;
        EXPECT_EQ(joined[0].split, 30u) << c.what;
        // Both points are used up even when the size limits suppress the record, as with length
        // 1021 - 1000 = 21 against the minimum of 50.
        EXPECT_FALSE(pointActive(R, groups) || pointActive(L, groups)) << c.what;
        std::string line = c.line;
        if (size_t pct = line.find('%'); pct != std::string::npos) line[pct] = G[size_t(bp)];
        // Candidate cases have an empty expected line, so this also checks that a weak pair is put
        // off without writing a record.
        EXPECT_EQ(lines, line) << c.what;
        const std::string list = c.list;
        EXPECT_EQ(single.size(), list == "DS" ? 1u : 0u) << c.what;
        EXPECT_EQ(pair.size(), list == "DD" ? 1u : 0u) << c.what;
        const ResolveCandidate* cand = list == "DS" ? &single[0] : list == "DD" ? &pair[0] : nullptr;
        if (!cand) continue;
        EXPECT_EQ(cand->contig, "chr1") << c.what;
        // Read as signed, since the offset can be negative, as -3 is in the "both weak" case.
        EXPECT_EQ(static_cast<int32_t>(cand->offset1), n) << c.what;
        EXPECT_EQ(cand->refBase, G[size_t(bp)]) << c.what;
        EXPECT_EQ(cand->orientation, c.orientation) << c.what;
        EXPECT_TRUE(cand->coverage1.empty() && cand->coverage2.empty()) << c.what;
        if (list == "DD") {
            EXPECT_EQ(cand->seq, g(0, 30)) << c.what;
            EXPECT_EQ(cand->seq2, g(bp, bp + 40)) << c.what;
        } else {
            // A single candidate carries the anchor of the weak point, the one still to be placed;
            // seq2 stays empty.
            EXPECT_EQ(cand->seq, std::string(c.seq) == "R" ? g(0, 30) : g(bp, bp + 40)) << c.what;
            EXPECT_EQ(cand->seq2, "") << c.what;
        }
        // With one weak side, pos1 belongs to the strong point and pos2 to the weak one. When R is
        // weak this exchanges them: pos1 is 3000 and pos2 is 1000.
        const bool swapped = c.orientation == -1;
        EXPECT_EQ(cand->pos1, swapped ? c.posL : c.posR) << c.what;
        EXPECT_EQ(cand->pos2, swapped ? c.posR : c.posL) << c.what;
    }
}

}  // namespace PointGroups_test
