/*
 * Checks that a GQBlock survives being turned into text, read back and converted into a VCF
 * record. Small builders make blocks with known contents, and the tests compare their #FGQB line
 * with literal text, send the lines through plain and BGZF files, and feed damaged lines to the
 * reader. Blocks use 0-based half-open positions, while both text forms print start + 1. Three
 * shapes recur: a filled block with start below end, an empty one with start equal to end, and a
 * waiting one with end below start.
 */
#include "readdata/vcf/GQBlock.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>

#include "readdata/iohandle/IOHandle.h"
#include "support/TestSupport.h"

namespace GQBlock_test {

using namespace olvex::test;

namespace {

// The lists are taken by value and moved in. Nothing here checks that bases, DPs and GQs have end
// - start entries, so a caller must pass matching lengths, as in 9 to 14 with five of each.
GQBlock makeBlock(uint32_t start, uint32_t end, std::vector<char> bases, std::vector<int32_t> dps,
                  std::vector<int32_t> gqs, std::vector<int32_t> minPL, int low = 20, int high = 30) {
    GQBlock b;
    b.bandLow = low;
    b.bandHigh = high;
    b.start = start;
    b.end = end;
    b.bases = std::move(bases);
    b.DPs = std::move(dps);
    b.GQs = std::move(gqs);
    b.minPL = std::move(minPL);
    return b;
}

// The band limits keep their defaults, which the expected lines below show as -1 and -1.
GQBlock emptyBlock(uint32_t at) {
    GQBlock b;
    b.start = b.end = at;
    return b;
}

std::string fgqb(const GQBlock& b, const char* contig = "chr1") {
    std::string s;
    b.appendFGQB(s, contig);
    return s;
}

// EXPECT rather than ASSERT lets one run report each field that differs, and `what` says which
// block of the list it was.
void expectSameBlock(const GQBlock& a, const GQBlock& b, const std::string& what) {
    EXPECT_EQ(a.bandLow, b.bandLow) << what;
    EXPECT_EQ(a.bandHigh, b.bandHigh) << what;
    EXPECT_EQ(a.start, b.start) << what;
    EXPECT_EQ(a.end, b.end) << what;
    EXPECT_EQ(a.bases, b.bases) << what;
    EXPECT_EQ(a.DPs, b.DPs) << what;
    EXPECT_EQ(a.GQs, b.GQs) << what;
    EXPECT_EQ(a.minPL, b.minPL) << what;
}

// The returned pointer owns the handle and can be null when opening fails, so callers assert it
// before use.
std::unique_ptr<IOHandle> openFile(const std::string& path, const char* mode) {
    return std::unique_ptr<IOHandle>(openIOHandle(path.c_str(), mode));
}

// Collects what is left from the handle's current position, which makes it a probe for how much an
// earlier call consumed. A negative return from read ends the loop just as the end of input does.
std::string rest(IOHandle* h) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = h->read(buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
}

// A waiting block: left behind a one-base variant at position 100.
GQBlock waitingBlock() {
    GQBlock b;
    // With end below start the signed length end - start is 100 - 101 = -1, the first number of
    // its block line.
    b.end = 100;
    b.start = 101;
    b.bases = {'A'};
    return b;
}

}  // namespace

TEST(GQBlock, BlockLineText) {
    struct Case {
        const char* name;
        GQBlock block;
        const char* expected;
    };
    // The position column is start + 1 in 32 bits, so 50 prints as 51 and UINT32_MAX wraps to 0.
    // Repeat counts differ by column: a base is followed by its number of extra copies, so A C C C
    // T becomes AC2T, while depths and qualities give the full run length, so 30 30 30 31 31
    // becomes 30x3+31x2.
    const Case cases[] = {
        {"empty", emptyBlock(50), "#FGQB\t0\t-1\t-1\tchr1\t51\t\t\t\t\n"},
        {"waiting", waitingBlock(), "#FGQB\t-1\t-1\t-1\tchr1\t102\tA\t\t\t\n"},
        {"largest start", emptyBlock(UINT32_MAX), "#FGQB\t0\t-1\t-1\tchr1\t0\t\t\t\t\n"},
        {"runs", makeBlock(9, 14, {'A', 'C', 'C', 'C', 'T'}, {30, 30, 30, 31, 31}, {5, 7, 7, 5, 5}, {0, 33, 400}),
         "#FGQB\t5\t20\t30\tchr1\t10\tAC2T\t30x3+31x2\t5+7x2+5x2\t0,33,400\n"},
        {"single base, negative values", makeBlock(0, 1, {'A'}, {-3}, {-1}, {-7}, -1, 0),
         "#FGQB\t1\t-1\t0\tchr1\t1\tA\t-3\t-1\t-7\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(fgqb(c.block), c.expected) << c.name;

    // Runs of 120 need counts of three digits: the bases print as G119, one fewer than the 40x120
    // of the depths.
    GQBlock big = makeBlock(1000, 1120, std::vector<char>(120, 'G'), std::vector<int32_t>(120, 40),
                            std::vector<int32_t>(120, 99), {0, 99, 990}, 99, 100);
    EXPECT_EQ(fgqb(big), "#FGQB\t120\t99\t100\tchr1\t1001\tG119\t40x120\t99x120\t0,99,990\n");
}

// Block lines written into a part file read back as the same blocks, in
// plain and BGZF parts (where positions are virtual offsets), and a line that
// is not a block line leaves the handle where it was.
TEST(GQBlock, BlockLinesReadBack) {
    // Besides the three shapes, the list has lower case, '.' and ambiguity bases, negative values,
    // and PL lists of two, three and six entries.
    std::vector<GQBlock> blocks = {
        emptyBlock(50),
        waitingBlock(),
        emptyBlock(UINT32_MAX),
        makeBlock(9, 14, {'A', 'C', 'C', 'C', 'T'}, {30, 30, 30, 31, 31}, {5, 7, 7, 5, 5}, {0, 33, 400}),
        makeBlock(0, 3, {'n', '.', 'R'}, {-3, -3, 0}, {-1, 2, 2}, {-7, 0}, -1, 0),
        makeBlock(1000, 1120, std::vector<char>(120, 'G'), std::vector<int32_t>(120, 40), std::vector<int32_t>(120, 99),
                  {0, 99, 990, 1000, 2000, 3000}, 99, 100),
    };
    TempDir dir;
    for (const char* name : {"part.vcf", "part.vcf.gz"}) {
        std::string path = dir.file(name);
        {
            auto out = openFile(path, "w");
            ASSERT_TRUE(out);
            int i = 0;
            // Numbered contig names let the reading loop notice a line that is skipped or returned
            // twice.
            for (const GQBlock& b : blocks)
                ASSERT_TRUE(b.writeFGQB(out.get(), ("contig" + std::to_string(i++)).c_str()));
            const char* data = "chr1\t5\t.\tA\tC\t.\t.\t.\n";
            ASSERT_EQ(out->write(data, strlen(data)), (ssize_t)strlen(data));
            // The file must be closed before it is opened for reading, or buffered bytes could
            // still be absent from it.
            ASSERT_EQ(out->close(), 0);
        }
        auto in = openFile(path, "r");
        ASSERT_TRUE(in);
        char contig[1024];
        for (size_t i = 0; i < blocks.size(); ++i) {
            GQBlock got;
            ASSERT_TRUE(got.readFGQB(in.get(), contig, sizeof contig)) << name << " block " << i;
            expectSameBlock(got, blocks[i], std::string(name) + " block " + std::to_string(i));
            EXPECT_EQ(std::string(contig), "contig" + std::to_string(i));
        }
        // Filled with values beforehand, so the checks below prove that readFGQB resets the block.
        // Finding no block line still returns true; the caller recognises the case by the empty
        // block and empty contig name.
        GQBlock none = makeBlock(1, 2, {'A'}, {1}, {1}, {1});
        ASSERT_TRUE(none.readFGQB(in.get(), contig, sizeof contig));
        EXPECT_EQ(none.start, none.end);
        EXPECT_EQ(none.bandLow, -1);
        EXPECT_EQ(none.bandHigh, -1);
        EXPECT_TRUE(none.bases.empty() && none.DPs.empty() && none.GQs.empty() && none.minPL.empty());
        EXPECT_STREQ(contig, "");
        // The data line comes back from its first byte, so the look for a block line must not use
        // up input.
        EXPECT_EQ(rest(in.get()), "chr1\t5\t.\tA\tC\t.\t.\t.\n") << name;
        // At the end of the input there is no block either.
        ASSERT_TRUE(none.readFGQB(in.get(), contig, sizeof contig));
        EXPECT_TRUE(none.bases.empty());
    }
}

// Only the return value is checked. A line passes when its length field agrees with the number of
// bases, depths and qualities it expands to.
TEST(GQBlock, MalformedBlockLines) {
    // Both names are tried with a buffer of 1024 bytes: 1022 characters are accepted and 1023
    // refused.
    std::string name1022(1022, 'c'), name1023(1023, 'c');
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // A2 stands for three bases and 1x3 for three depths, which matches length 3; A1 gives two
    // bases and fails. A zero count is refused even where the total fits, as in 1x0+1x3. A waiting
    // block, length -1, has one base and may not have depths.
    const Case cases[] = {
        {"well formed", "#FGQB\t3\t0\t10\tchr1\t5\tA2\t1x3\t2x3\t0,5,9\n", true},
        {"without PLs", "#FGQB\t3\t0\t10\tchr1\t5\tA2\t1x3\t2x3\t\n", true},
        {"contig of 1022 bytes", "#FGQB\t1\t0\t10\t" + name1022 + "\t5\tA\t1\t2\t0\n", true},
        {"contig of 1023 bytes", "#FGQB\t1\t0\t10\t" + name1023 + "\t5\tA\t1\t2\t0\n", false},
        {"one depth fewer", "#FGQB\t3\t0\t10\tchr1\t5\tA2\t1x2\t2x3\t0\n", false},
        {"one depth more", "#FGQB\t3\t0\t10\tchr1\t5\tA2\t1x3+4\t2x3\t0\n", false},
        {"one quality more", "#FGQB\t3\t0\t10\tchr1\t5\tA2\t1x3\t2x4\t0\n", false},
        {"one base fewer", "#FGQB\t3\t0\t10\tchr1\t5\tA1\t1x3\t2x3\t0\n", false},
        {"one base more", "#FGQB\t3\t0\t10\tchr1\t5\tA2C\t1x3\t2x3\t0\n", false},
        {"zero repeat count", "#FGQB\t3\t0\t10\tchr1\t5\tA2\t1x0+1x3\t2x3\t0\n", false},
        {"waiting block with depths", "#FGQB\t-1\t-1\t-1\tchr1\t5\tA\t7\t\t\n", false},
        {"length without tab", "#FGQB\t3 0\t10\tchr1\t5\tA2\t1x3\t2x3\t0\n", false},
        {"truncated in the name", "#FGQB\t3\t0\t10\tchr", false},
        {"truncated in the bases", "#FGQB\t3\t0\t10\tchr1\t5\tA", false},
        {"truncated in the PLs", "#FGQB\t3\t0\t10\tchr1\t5\tA2\t1x3\t2x3\t0,5", false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::string path = dir.file("line.txt");
        writeFile(path, c.text);
        auto in = openFile(path, "r");
        ASSERT_TRUE(in);
        GQBlock b;
        char contig[1024];
        EXPECT_EQ(b.readFGQB(in.get(), contig, sizeof contig), c.ok) << c.name;
    }
}

// GQ comes from the PLs, not from the block's own GQs, which are 25 throughout: it is the second
// smallest PL minus the smallest, capped at 99, so 20,0,3 gives 3. DP is the upper median:
// 12,3,7,9 sorts to 3,7,9,12 and index 2 holds 9. The genotype has one allele fewer than there are
// PLs, and is empty for one PL or none.
TEST(GQBlock, ToRecordTable) {
    struct Case {
        const char* name;
        std::vector<int32_t> minPL;
        std::vector<int32_t> dps;
        const char* gt;
        int gq;
        int minDP;
        int dp;
    };
    const Case cases[] = {
        {"diploid", {0, 30, 450}, {12, 3, 7, 9}, "0/0", 30, 3, 9},
        {"GQ capped at 99", {0, 150, 900}, {5}, "0/0", 99, 5, 5},
        {"haploid", {0, 42}, {4, 1}, "0", 42, 1, 4},
        {"triploid", {0, 12, 40, 90}, {8, 8, 8}, "0/0/0", 12, 8, 8},
        {"equal smallest values", {5, 5, 40}, {2, 6, 4}, "0/0", 0, 2, 4},
        {"smallest not first", {20, 0, 3}, {1, 2}, "0/0", 3, 1, 2},
        {"one PL", {7}, {3}, "", 99, 3, 3},
        {"no PL", {}, {3, 1, 2}, "", 0, 1, 2},
    };
    for (const Case& c : cases) {
        GQBlock b = makeBlock(100, 100 + c.dps.size(), std::vector<char>(c.dps.size(), 'c'), c.dps,
                              std::vector<int32_t>(c.dps.size(), 25), c.minPL);
        VCFRecord r = b.toRecord("chr7", "NA1");
        EXPECT_EQ(r.chrom, "chr7") << c.name;
        EXPECT_EQ(r.pos, 100u) << c.name;
        EXPECT_EQ(r.end, 100u + c.dps.size()) << c.name;
        auto& f = r.format["NA1"];
        EXPECT_EQ(f["GT"], std::vector<std::string>{c.gt}) << c.name;
        EXPECT_EQ(f["GQ"], std::vector<std::string>{std::to_string(c.gq)}) << c.name;
        EXPECT_EQ(f["MIN_DP"], std::vector<std::string>{std::to_string(c.minDP)}) << c.name;
        EXPECT_EQ(f["DP"], std::vector<std::string>{std::to_string(c.dp)}) << c.name;
        std::vector<std::string> pl;
        for (int v : c.minPL) pl.push_back(std::to_string(v));
        // count looks without inserting, whereas operator[] would create the key, so presence is
        // tested before f["PL"] is touched.
        EXPECT_EQ(r.format["NA1"].count("PL"), c.minPL.empty() ? 0u : 1u) << c.name;
        if (!pl.empty()) {
            EXPECT_EQ(f["PL"], pl) << c.name;
        }
        EXPECT_EQ(r.info["END"], std::vector<std::string>{std::to_string(100 + c.dps.size())}) << c.name;
    }
}

// The first base becomes REF, upper-cased, and anything other than A, C, G or T turns into N.
// Start 100 prints as POS 101, while the exclusive end 104 prints unchanged because it equals the
// 1-based last position.
TEST(GQBlock, ToRecordWritesTheGvcfLine) {
    struct Case {
        char first;
        const char* ref;
    };
    for (Case c : {Case{'a', "A"}, Case{'R', "N"}, Case{'.', "N"}, Case{'T', "T"}}) {
        GQBlock b = makeBlock(100, 104, {c.first, 'A', 'A', 'A'}, {12, 3, 7, 9}, {30, 30, 31, 33}, {0, 30, 450});
        VCFRecord r = b.toRecord("chr1", "S");
        std::string out;
        r.appendText(out, {"S"});
        EXPECT_EQ(out, std::string("chr1\t101\t.\t") + c.ref +
                           "\t<NON_REF>\t.\t.\tEND=104\tGT:DP:GQ:MIN_DP:PL\t0/0:9:30:3:0,30,450\n");
    }
}

}  // namespace GQBlock_test
