// The merged output of the combined caller on hand-written VCFs, read back
// by bcftools and tabix: which structural variants are kept, which small
// variants their masks drop, the order of the records, the merged header;
// and the removal of temporary files with their indexes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "algo/onco/somscan/SomscanMerge.h"
#include "support/TestSupport.h"

namespace SomscanMerge_test {

using namespace olvex::test;

namespace {

// Ends in a newline, so the records of a case can be appended directly. It declares neither the
// LowQual filter nor any structural-variant INFO key; the merged header has to take those from
// kSvHeader.
const char kSmallHeader[] =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##contig=<ID=chr1,length=20000>\n"
    "##contig=<ID=chr2,length=20000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n";

// The sample columns carry names of their own and stand in the other order, normal first, so a
// merged header that took its column line from here would show it. DP is absent, which leaves
// kSmallHeader as its only source.
const char kSvHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=20000>\n"
    "##contig=<ID=chr2,length=20000>\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise\">\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Start interval\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"End interval\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tN_sv\tT_sv\n";

// A small variant: one reference base at POS.
std::string snv(const std::string& contig, int pos1, const std::string& id) {
    // The tumor column comes first, matching kSmallHeader. POS is 1-based while masks are 0-based:
    // a variant at POS 4201 occupies [4200, 4201).
    return contig + "\t" + std::to_string(pos1) + "\t" + id + "\tA\tC\t50\tPASS\tDP=10\tGT\t0/1\t0/0\n";
}

// A deletion record from POS to END.
std::string del(const std::string& contig, int pos1, int end, const std::string& id, const std::string& filter,
                const std::string& extra = "") {
    // `extra` is glued on right after END, so it must bring its own leading semicolon. A 1-based
    // inclusive END equals the 0-based exclusive end: POS 5001 with END 5300 covers [5000, 5300).
    return contig + "\t" + std::to_string(pos1) + "\t" + id + "\tA\t<DEL>\t60\t" + filter +
           "\tSVTYPE=DEL;END=" + std::to_string(end) + extra + "\tGT\t0/1\t0/1\n";
}

// The merged output's records as "CHROM:POS:ID" words, through bcftools.
std::string mergedIds(const std::string& output) {
    // The format ends in a space and no newline, so the records come out on one line and each
    // expected string ends in a space too.
    return runOk({"bcftools", "query", "-f", "%CHROM:%POS:%ID ", output});
}

// Inputs and settings of one merge. The constructor only writes the two VCFs and fills in `m`; the
// test runs the merge itself, so it can still change a setting first.
struct Merge {
    // Kept as a member because the paths in `m` point into it and are used after the constructor
    // returns.
    TempDir dir;
    SomaticCallMerge m;
    Merge(const std::string& small, const std::string& sv, int extension) {
        writeFile(dir.file("small.vcf"), kSmallHeader + small);
        writeFile(dir.file("sv.vcf"), kSvHeader + sv);
        m.name = "Somscan";
        m.smallVcf = dir.file("small.vcf");
        m.svVcf = dir.file("sv.vcf");
        m.output = dir.file("out.vcf.gz");
        // The reference order: chr1 records must precede chr2 records whatever the order of the
        // input, and a contig outside this list is refused.
        m.contigs = {"chr1", "chr2"};
        m.maskExtension = extension;
    }
};

}  // namespace

TEST(SomscanMerge, KeptRecordsMasksAndOrder) {
    ASSERT_TRUE(requireProgram("bcftools"));
    struct Case {
        std::string what;
        std::string small, sv;
        int extension;
        std::string expected;
    };
    // The PASS deletion at 0-based 5000 with end 5300 masks [4000, 6300)
    // with an extension of 1000.
    const std::string around = snv("chr1", 4000, "s3999") + snv("chr1", 4201, "s4200") + snv("chr1", 6300, "s6299") +
                               snv("chr1", 6301, "s6300");
    // In the IMPRECISE case the mask starts at 5000 - 50 - 100 = 4850 and stops at 5300 + 80 + 100
    // = 5480, so POS 4850 (0-based 4849) and POS 5481 (0-based 5480) survive just outside it. In
    // the last case `a` masks [900, 3100) and `b` masks [1300, 1550): m2 at 0-based 2000 is past
    // the later mask but still inside the earlier, longer one, so looking only at the latest mask
    // would wrongly keep it.
    const std::vector<Case> cases = {
        {"the mask drops what overlaps it", around, del("chr1", 5001, 5300, "d", "PASS"), 1000,
         "chr1:4000:s3999 chr1:5001:d chr1:6301:s6300 "},
        {"no extension drops nothing", around, del("chr1", 5001, 5300, "d", "PASS"), 0,
         "chr1:4000:s3999 chr1:4201:s4200 chr1:5001:d chr1:6300:s6299 chr1:6301:s6300 "},
        {"FILTER . is kept", around, del("chr1", 5001, 5300, "d", "."), 1000,
         "chr1:4000:s3999 chr1:5001:d chr1:6301:s6300 "},
        {"another FILTER is dropped with its mask", around, del("chr1", 5001, 5300, "d", "LowQual"), 1000,
         "chr1:4000:s3999 chr1:4201:s4200 chr1:6300:s6299 chr1:6301:s6300 "},
        {"IMPRECISE widens by CIPOS and CIEND",
         snv("chr1", 4850, "in") + snv("chr1", 4851, "out") + snv("chr1", 5480, "out2") + snv("chr1", 5481, "in2"),
         del("chr1", 5001, 5300, "d", "PASS", ";IMPRECISE;CIPOS=-50,50;CIEND=-30,80"), 100,
         "chr1:4850:in chr1:5001:d chr1:5481:in2 "},
        {"structural variant first at equal positions, sorted by reference contigs",
         snv("chr1", 101, "s1") + snv("chr2", 50, "s2"),
         del("chr2", 10, 20, "d2", "PASS") + del("chr1", 101, 200, "d1", "PASS"), 0,
         "chr1:101:d1 chr1:101:s1 chr2:10:d2 chr2:50:s2 "},
        {"a header-only structural-variant VCF", snv("chr1", 101, "s1") + snv("chr2", 50, "s2"), "", 1000,
         "chr1:101:s1 chr2:50:s2 "},
        {"structural variants after the last small variant, the last two masking",
         snv("chr1", 10, "s") + snv("chr2", 950, "m1") + snv("chr2", 2001, "m2") + snv("chr2", 3200, "k"),
         del("chr2", 1001, 3000, "a", "PASS") + del("chr2", 1401, 1450, "b", "PASS"), 100,
         "chr1:10:s chr2:1001:a chr2:1401:b chr2:3200:k "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Merge merge(c.small, c.sv, c.extension);
        mergeSomaticCalls(merge.m);
        EXPECT_EQ(mergedIds(merge.m.output), c.expected);
    }
}

// The header: the small-variant header with what the other lacks, its own
// samples; tabix answers region queries through the output's index.
TEST(SomscanMerge, MergedHeaderAndIndex) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    // The extension of 0 keeps every small variant here, and `e` fails its filter, so chr2 is left
    // with s3 alone.
    Merge merge(snv("chr1", 101, "s1") + snv("chr1", 9000, "s2") + snv("chr2", 50, "s3"),
                del("chr1", 5001, 5300, "d", "PASS") + del("chr2", 10, 20, "e", "LowQual"), 0);
    mergeSomaticCalls(merge.m);
    const std::string header = runOk({"bcftools", "view", "-h", merge.m.output});
    // DP is declared only by the small-variant header, the other three only by the
    // structural-variant header.
    for (const char* line : {"##INFO=<ID=SVTYPE", "##INFO=<ID=DP", "##FILTER=<ID=LowQual", "##INFO=<ID=CIEND"})
        EXPECT_NE(header.find(line), std::string::npos) << line;
    EXPECT_NE(header.find("\tFORMAT\tT\tN\n"), std::string::npos);
    EXPECT_EQ(header.find("T_sv"), std::string::npos);
    EXPECT_EQ(runOk({"tabix", "-l", merge.m.output}), "chr1\nchr2\n");
    // The region lies inside the deletion but well past its POS, so the record is found only if
    // the index covers it up to END.
    const std::string hits = runOk({"tabix", merge.m.output, "chr1:5200-5250"});
    // del() ends its line with a newline and `hits` may too; both sides are cut at the same length
    // to compare the record alone.
    EXPECT_EQ(hits.substr(0, hits.find('\n')), del("chr1", 5001, 5300, "d", "PASS").substr(0, hits.find('\n')));
    EXPECT_EQ(runOk({"tabix", merge.m.output, "chr2"}), snv("chr2", 50, "s3"));
}

TEST(SomscanMerge, RefusalsLeaveNoOutput) {
    struct Case {
        std::string what;
        std::string small, sv;
        std::string error;  // the start of the message
    };
    const std::vector<Case> cases = {
        {"a contig the reference lacks", snv("chr1", 10, "s"), del("chrX", 10, 20, "x", "PASS"),
         "Error: Somscan: contig chrX of "},
        {"END before POS", snv("chr1", 10, "s"), del("chr1", 100, 20, "x", "PASS"), "Error: Corrupt vcf file "},
        {"a small-variant line with too few columns", "chr1\t10\ts\tA\tC\n", "", "Error: Corrupt vcf file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Merge merge(c.small, c.sv, 0);
        const std::string failure = failureOf([&] { mergeSomaticCalls(merge.m); });
        EXPECT_EQ(failure.substr(0, c.error.size()), c.error) << failure;
        EXPECT_FALSE(std::filesystem::exists(merge.m.output));
        EXPECT_FALSE(std::filesystem::exists(merge.m.output + ".tbi"));
    }
    // Valid headers without records, so the missing file is the only cause of failure.
    Merge missing("", "", 0);
    missing.m.svVcf = missing.dir.file("none.vcf");
    const std::string opening = "Failed to open file " + missing.m.svVcf + ", No such file or directory\n";
    const std::string failure = failureOf([&] { mergeSomaticCalls(missing.m); });
    // Only the end of the message is compared. The min keeps the unsigned subtraction from
    // wrapping when the message is shorter than `opening`, which would make substr throw instead
    // of failing the comparison.
    EXPECT_EQ(failure.substr(failure.size() - std::min(failure.size(), opening.size())), opening);
}

TEST(SomscanMerge, StructuralVariantMask) {
    struct Case {
        std::string info;
        // 0-based, with `end` exclusive, as are the expected `start` and `stop`.
        long pos, end;
        int extension;
        long start, stop;
    };
    // Without IMPRECISE the intervals are ignored, and a missing CIEND adds nothing. The start is
    // clamped at zero: 30 - 50 - 10 gives 0, while the stop is 40 + 10 = 50.
    const std::vector<Case> cases = {
        {"SVTYPE=DEL;END=5300", 5000, 5300, 1000, 4000, 6300},
        {"IMPRECISE;CIPOS=-50,50;CIEND=-30,80", 5000, 5300, 100, 4850, 5480},
        {"IMPRECISE;CIPOS=-50,50", 30, 40, 10, 0, 50},
        {"CIPOS=-50,50;CIEND=-30,80", 5000, 5300, 0, 5000, 5300},
        {"SVTYPE=BND", 20, 21, 100, 0, 121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        // No case expects -1, so a result that was never set fails the comparison.
        long start = -1, stop = -1;
        structuralVariantMask(DataPlace(), c.info, c.pos, c.end, c.extension, start, stop);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(stop, c.stop);
    }
    // An interval that does not hold its position (LOW above 0 or HIGH
    // below it) would move the mask off the variant: refused.
    for (const char* info : {"IMPRECISE;CIPOS=5,-3", "IMPRECISE;CIEND=-30,-10", "IMPRECISE;CIPOS=-5",
                             "IMPRECISE;CIPOS=x,5", "IMPRECISE;CIEND=-2147483648,3"}) {
        // Beyond the misplaced intervals, the list has one with a single value, one that is not a
        // number, and one whose LOW is the smallest 32-bit integer, refused although it does hold
        // its position.
        SCOPED_TRACE(info);
        long start = -1, stop = -1;
        EXPECT_THROW(structuralVariantMask(DataPlace(), info, 5000, 5300, 100, start, stop), DataValueError);
    }
}

}  // namespace SomscanMerge_test
