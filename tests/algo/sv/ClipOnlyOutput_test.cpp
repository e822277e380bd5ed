// Clip-only breakend pairs and insertions: which are written next to
// breakends already written, with what QUAL, and which points retire; the
// insertion candidate of two neighbouring points; the breakpoint base with
// and without a reference.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "algo/sv/ClipOnlyOutput.h"
#include "algo/sv/SvKit.h"
#include "readdata/FastaReference.h"
#include "support/TestSupport.h"

namespace ClipOnlyOutput_test {

using namespace olvex::test;

const std::string G = randomBases(400, 23);

// A point of `side` with a 25-base clip and a 15-base anchor cut out of G;
// every score term but the distance ones stays at 0 for it (mean mapping
// quality 0, anchor below 20, support 3).
PointMtStruct point(SeqPool& pool, char side, uint32_t pos, size_t at = 0, uint16_t clip = 25) {
    PointMtStruct p = clipPoint(pool, side, pos, G.substr(at, clip + 15u), clip);
    p.support = 3;
    p.depth = 10;
    return p;
}

std::unique_ptr<BNDIndex> pair(PointMtStruct& A, PointMtStruct& B, uint32_t markedPairs = 0) {
    auto m = std::make_unique<BNDIndex>();
    m->pointA = &A;
    m->pointB = &B;
    m->posA = A.pos;
    m->posB = B.pos;
    m->markedPairs = markedPairs;
    return m;
}

const std::vector<std::string> kContigs = {"chr1"};

TEST(ClipOnlyOutput, Breakends) {
    struct Written {
        char side;
        uint32_t pos;
    };
    struct Case {
        const char* what;
        char sideA;
        uint32_t markedPairs;
        std::vector<Written> written;
        int64_t maxDistance;
        bool secondPairSharesA;  // a second pair of A with a third point
        std::string lines;       // CHROM POS QUAL FILTER of each line
        bool retired;
    };
    // A at 1000, B at 3000: 2000 apart, too far for the distance term
    // between them. The distance to a written breakend d scores
    // (600 - d) / 60.
    const Case cases[] = {
        {"read pairs behind it: left to the read-pair resolution", 'L', 1, {{'R', 1040}}, 50, false, "", false},
        {"A ('L') 40 before a written 'R': 9.33",
         'L',
         0,
         {{'R', 1040}},
         50,
         false,
         "chr1:1000 9 q30\nchr1:3000 9 q30\n",
         true},
        {"a written 'R' before A ('L') is not near it", 'L', 0, {{'R', 990}}, 50, false, "", false},
        {"A ('R') has only a later 'L'; B ('L') 48 before a written 'R': 9.2",
         'R',
         0,
         {{'L', 1010}, {'R', 3048}},
         50,
         false,
         "chr1:1000 9 q30\nchr1:3000 9 q30\n",
         true},
        {"A ('R') 10 after a written 'L': 9.83",
         'R',
         0,
         {{'L', 990}},
         50,
         false,
         "chr1:1000 10 q30\nchr1:3000 10 q30\n",
         true},
        {"at maxDistance: left", 'L', 0, {{'R', 1050}}, 50, false, "", false},
        {"a pair whose point the first pair retired is skipped",
         'L',
         0,
         {{'R', 1040}},
         50,
         true,
         "chr1:1000 9 q30\nchr1:3000 9 q30\n",
         true},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        PointMtStruct A = point(pool, c.sideA, 1000), B = point(pool, 'L', 3000, 100), C = point(pool, 'R', 3500, 200);
        WrittenBreakends written;
        for (const Written& w : c.written) written.add(w.side, "chr1", w.pos);
        BndPairsMap pairs;
        pairs["chr1"][0].push_back(pair(A, B, c.markedPairs));
        if (c.secondPairSharesA) pairs["chr1"][0].push_back(pair(A, C));
        std::vector<PMUGroup> groups;
        const QualScore scores;
        const std::string out = streamText([&](FILE* f) {
            SvRecordWriter writer(f);
            writeClipOnlyBreakends(pairs, written, writer, c.maxDistance, groups, scores, 30, false, nullptr, kContigs);
        });
        EXPECT_EQ(recordQualities(out), c.lines) << c.what;
        EXPECT_EQ(A.active == 0, c.retired) << c.what;
        EXPECT_EQ(B.active == 0, c.retired) << c.what;
        EXPECT_EQ(C.active, 1) << c.what;
    }
}

// The base at a breakpoint: the reference's, else the point's own base
// just inside its anchor, complemented for side 'R' (whose packed sequence
// is the reverse complement of clip and anchor).
TEST(ClipOnlyOutput, BreakpointBase) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    writeFile(dir.file("ref.fa"), ">chr1\nACGTTGCA\n");
    runOk({"samtools", "faidx", dir.file("ref.fa")});
    FastaReference ref;
    ref.open(dir.file("ref.fa").c_str());
    SeqPool pool;
    PointMtStruct R, L;
    R.side = 'R';
    packPointParts(R, "CTAAAAG", "TC", pool);  // packed GA|CTTTTAG
    L.side = 'L';
    packPointParts(L, "TC", "AGGG", pool);
    struct Case {
        const char* what;
        FastaReference* reference;
        const char* contig;
        uint32_t pos;
        const PointMtStruct* p;
        char base;
    };
    const Case cases[] = {
        {"no reference, side 'R': complement of packed base 2", nullptr, "chr1", 3, &R, 'G'},
        {"no reference, side 'L': first anchor base", nullptr, "chr1", 3, &L, 'A'},
        {"reference base at 1-based 3", &ref, "chr1", 3, &R, 'G'},
        {"reference base at 1-based 6", &ref, "chr1", 6, &L, 'G'},
        {"contig the reference lacks: the point's base", &ref, "chrZ", 3, &L, 'A'},
        {"past the contig's end: the point's base", &ref, "chr1", 20, &R, 'G'},
    };
    for (const Case& c : cases)
        EXPECT_EQ(breakpointBase(c.reference, c.contig, c.pos, *c.p, c.p->clipLen), c.base) << c.what;
}

TEST(ClipOnlyOutput, InsertionCandidate) {
    struct Case {
        const char* what;
        uint32_t posR, posL;
        uint16_t clipR, clipL;
        uint32_t support;
        bool rFirst;  // R offered as A
        bool made;
        uint32_t posA;
    };
    const Case cases[] = {
        {"R at 5000, L at 5003", 5000, 5003, 25, 25, 6, true, true, 5000},
        {"R at 5000, L at 5000: the base before L", 5000, 5000, 25, 25, 6, true, true, 4999},
        {"offered the other way round", 5000, 5003, 25, 25, 6, false, true, 5000},
        {"L's clip of 19", 5000, 5003, 25, 19, 6, true, false, 0},
        {"R's clip of 19", 5000, 5003, 19, 25, 6, false, false, 0},
        {"clips of 20", 5000, 5003, 20, 20, 6, true, true, 5000},
        {"support at minSupport", 5000, 5003, 25, 25, 3, true, false, 0},
        {"L at 0: the unsigned base before it never wins", 5000, 0, 25, 25, 6, true, true, 5000},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        PointMtStruct R = point(pool, 'R', c.posR, 0, c.clipR), L = point(pool, 'L', c.posL, 100, c.clipL);
        R.support = L.support = c.support;
        std::vector<BNDIndex> out;
        const bool made = c.rFirst ? insertionCandidate(R, L, 7, 3, out) : insertionCandidate(L, R, 7, 3, out);
        ASSERT_EQ(made, c.made) << c.what;
        ASSERT_EQ(out.size(), c.made ? 1u : 0u) << c.what;
        if (!made) continue;
        EXPECT_EQ(out[0].pointA, &L) << c.what;
        EXPECT_EQ(out[0].pointB, &R) << c.what;
        EXPECT_EQ(out[0].contigA, 7u) << c.what;
        EXPECT_EQ(out[0].posA, c.posA) << c.what;
    }
}

TEST(ClipOnlyOutput, Insertions) {
    struct Case {
        const char* what;
        int64_t maxDistance;
        uint32_t run1, run2;
        int second;  // 0: one candidate; 1: a second of two other points; 2: one sharing the first one's L
        std::string lines;
    };
    // Written breakends at 4990 ('L') and 5020 ('R') around candidates at
    // 5000 (and 5005): distances 10 and 20 (15 and 15).
    const Case cases[] = {
        {"distances 10 and 20 within 50: written", 50, 0, 0, 0, "chr1 5000 <ctg0>\n"},
        {"maxDistance 15: after 20 is too far", 15, 0, 0, 0, ""},
        {"maxDistance 15 but 10 read pairs after", 15, 0, 10, 0, "chr1 5000 <ctg0>\n"},
        {"two in a row: contigs 0 and 1", 50, 0, 0, 1, "chr1 5000 <ctg0>\nchr1 5005 <ctg1>\n"},
        {"a retired point skips the second", 50, 0, 0, 2, "chr1 5000 <ctg0>\n"},
    };
    for (const Case& c : cases) {
        SeqPool pool;
        std::vector<PointMtStruct> points = {point(pool, 'R', 5000), point(pool, 'L', 5001, 50), point(pool, 'R', 5005),
                                             point(pool, 'L', 5006, 150)};
        for (PointMtStruct& p : points) p.support = 6;
        InsertionTable table;
        std::vector<BNDIndex>& list = table["chr1"][0];
        ASSERT_TRUE(insertionCandidate(points[0], points[1], 0, 3, list));
        list[0].run1 = c.run1;
        list[0].run2 = c.run2;
        if (c.second == 1) {
            ASSERT_TRUE(insertionCandidate(points[2], points[3], 0, 3, table["chr1"][2]));
        } else if (c.second == 2) {
            ASSERT_TRUE(insertionCandidate(points[2], points[1], 0, 3, table["chr1"][1]));
        }
        WrittenBreakends written;
        written.add('L', "chr1", 4990);
        written.add('R', "chr1", 5020);
        std::vector<PMUGroup> groups;
        const QualScore scores;
        const std::string out = streamText([&](FILE* f) {
            SvRecordWriter writer(f);
            writeClipOnlyInsertions(table, written, writer, c.maxDistance, groups, scores, 30, 10, nullptr, kContigs);
        });
        std::string got;
        for (const std::string& line : splitLines(out)) {
            const size_t alt = line.find('<');
            got += line.substr(0, line.find('\t', 5)) + " " + line.substr(alt, line.find('>') - alt + 1) + "\n";
            for (char& ch : got)
                if (ch == '\t') ch = ' ';
        }
        EXPECT_EQ(got, c.lines) << c.what;
        EXPECT_EQ(points[0].active == 0, !c.lines.empty()) << c.what;
    }
}

// The insertion line of a candidate: REF from the side-'L' point without a
// reference, ALT its first clip base, QUAL from the distances.
TEST(ClipOnlyOutput, InsertionLine) {
    SeqPool pool;
    PointMtStruct R = point(pool, 'R', 5000), L = point(pool, 'L', 5003, 100);
    BNDIndex c;
    c.pointA = &L;
    c.pointB = &R;
    c.posA = 5000;
    std::vector<PMUGroup> groups;
    const QualScore scores;
    const std::string out = streamText([&](FILE* f) {
        SvRecordWriter writer(f);
        writer.setNormalColumn(false);
        // The weaker side, 30 from a written breakend, scores 570 / 60,
        // the clips of 25 add 5 / 3 and the points 3 apart take 0.45.
        writeClipOnlyInsertion(c, writer, {10, 30}, groups, scores, 30, nullptr, kContigs);
    });
    const std::string ref(1, G[100 + 25]), alt(1, G[100]);
    EXPECT_EQ(out, "chr1\t5000\t.\t" + ref + "\t" + alt + "<ctg0>\t11\tq30\tSVTYPE=INS;SOMATIC\tGT:AD\t./.:14,6\n");
    EXPECT_EQ(L.active, 0);
    EXPECT_EQ(R.active, 0);
}

}  // namespace ClipOnlyOutput_test
