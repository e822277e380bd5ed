// The genome order of a merge run's partial files, read from the files
// themselves: partial GVCFs whose reference blocks ("#FGQB" lines) come
// before their first record or stand alone, overlaps found through the
// index, and merges that interleave records, which need no index.
#include "algo/PartialOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/TestSupport.h"

namespace PartialOrder_test {

using namespace olvex::test;

namespace {

const char kHeader[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=9000>\n##contig=<ID=chr2,length=9000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";

std::string record(const std::string& contig, int pos) {
    return contig + "\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\t.\n";
}

// A partial GVCF's reference block line: length, band, contig, 1-based start.
std::string block(const std::string& contig, int start, int length) {
    return "#FGQB\t" + std::to_string(length) + "\t0\t10\t" + contig + "\t" + std::to_string(start) + "\tA\t.\t.\t.\n";
}

}  // namespace

TEST(PartialOrder, VcfPartialsInEveryOrder) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    const std::string a = writeIndexedVcf(dir, "a", kHeader + record("chr1", 100) + record("chr1", 300));
    // Only a reference block: placed by it.
    const std::string b = writeIndexedVcf(dir, "b", kHeader + block("chr1", 1000, 500) + block("", 0, 0));
    // A block before the first record, an empty one leading.
    const std::string c = writeIndexedVcf(
        dir, "c", kHeader + block("", 0, 0) + block("chr1", 1500, 100) + record("chr1", 1600) + block("", 0, 0));
    const std::string d = writeIndexedVcf(dir, "d", kHeader + record("chr2", 10));
    const std::string empty = writeIndexedVcf(dir, "empty", kHeader);
    // Every rotation of the genome order and of its reverse.
    std::vector<std::string> given = {a, b, c, d, empty};
    for (int reversed = 0; reversed < 2; ++reversed) {
        for (size_t k = 0; k < given.size(); ++k) {
            std::rotate(given.begin(), given.begin() + 1, given.end());
            EXPECT_EQ(orderVcfPartials("X", "--merge", out, given, PartialJoin::APPEND),
                      (std::vector{a, b, c, d, empty}));
        }
        std::reverse(given.begin(), given.end());
    }

    // A block that begins before the first record puts the file first, and
    // its records then overlap the file beginning between the two.
    const std::string e = writeIndexedVcf(dir, "e", kHeader + record("chr1", 1550));
    EXPECT_EQ(failureOf([&] {
                  orderVcfPartials("X", "--merge", out, {e, c}, PartialJoin::APPEND);
              }),
              "X: --merge: partial files " + c + " and " + e + " overlap: " + e + " begins at chr1:1550, where " + c +
                  " still has records");
    // Interleaving needs no index and takes overlaps.
    const std::string bare = dir.file("bare.vcf");
    writeFile(bare, kHeader + record("chr1", 50));
    EXPECT_EQ(orderVcfPartials("X", "--merge_sv_data", out, {d, a, bare}, PartialJoin::INTERLEAVE),
              (std::vector{bare, a, d}));
    const std::string unindexed = writeIndexedVcf(dir, "unindexed", kHeader + record("chr2", 5000));
    ASSERT_EQ(unlink((unindexed + ".tbi").c_str()), 0);
    EXPECT_NE(failureOf([&] {
                  orderVcfPartials("X", "--merge", out, {d, a, unindexed}, PartialJoin::APPEND);
              }).find("X: Failed to load index for file " + unindexed),
              std::string::npos);
    EXPECT_NE(failureOf([&] {
                  orderVcfPartials("X", "--merge", out, {a, dir.file("none.vcf.gz")}, PartialJoin::APPEND);
              }).find("X: Failed to open file " + dir.file("none.vcf.gz") + ": No such file or directory"),
              std::string::npos);
}

// A merge given one file twice would count its records twice, whatever the
// spelling that names it again.
TEST(PartialOrder, OneFileNamedTwiceIsRefused) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    const std::string a = writeIndexedVcf(dir, "a", kHeader + record("chr1", 100));
    const std::string b = writeIndexedVcf(dir, "b", kHeader + record("chr2", 100));
    const std::string text = dir.file("t.txt");
    writeFile(text, "contig\tposition\nchr1\t5\n");
    ASSERT_EQ(symlink(a.c_str(), dir.file("link.vcf.gz").c_str()), 0);
    ASSERT_EQ(link(a.c_str(), dir.file("hard.vcf.gz").c_str()), 0);
    ASSERT_EQ(symlink(text.c_str(), dir.file("link.txt").c_str()), 0);
    const std::string dotted = dir.path() + "/./" + a.substr(a.rfind('/') + 1);
    for (const std::string& again : {a, dotted, dir.file("link.vcf.gz"), dir.file("hard.vcf.gz")}) {
        for (const PartialJoin join : {PartialJoin::APPEND, PartialJoin::INTERLEAVE})
            EXPECT_EQ(
                failureOf([&] {
                    orderVcfPartials("X", "--merge", out, {a, b, again}, join);
                }),
                "X: --merge: partial file " + again + (again == a ? " is given twice" : " is the same file as " + a))
                << again;
    }
    EXPECT_EQ(failureOf([&] {
                  orderTextPartials("X", "--merge_txt", {text, dir.file("link.txt")}, 1);
              }),
              "X: --merge_txt: partial file " + dir.file("link.txt") + " is the same file as " + text);
}

}  // namespace PartialOrder_test
