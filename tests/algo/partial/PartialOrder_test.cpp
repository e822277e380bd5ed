// The genome order of a merge run's partial files, read from the files
// themselves: partial GVCFs whose reference blocks ("#FGQB" lines) come
// before their first record or stand alone, overlaps found through the
// index, and merges that interleave records, which need no index.
#include "algo/partial/PartialOrder.h"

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

// The header of a shard's partial file that covers `regions`.
std::string header(const std::string& regions) {
    std::string text = kHeader;
    return text.insert(text.find("#CHROM"), "##ZelkorinPartial=regions=" + regions + ";options=--algo=X\n");
}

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
    const std::string a = writeIndexedVcf(dir, "a", header("chr1:1-999") + record("chr1", 100) + record("chr1", 300));
    // Only a reference block: placed by it.
    const std::string b =
        writeIndexedVcf(dir, "b", header("chr1:1000-1499") + block("chr1", 1000, 500) + block("", 0, 0));
    // A block before the first record, an empty one leading.
    const std::string c = writeIndexedVcf(
        dir, "c",
        header("chr1:1500-1999") + block("", 0, 0) + block("chr1", 1500, 100) + record("chr1", 1600) + block("", 0, 0));
    const std::string d = writeIndexedVcf(dir, "d", header("chr2:1-4999") + record("chr2", 10));
    const std::string empty = writeIndexedVcf(dir, "empty", header("chr2:9000-9000"));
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
    const std::string e = writeIndexedVcf(dir, "e", header("chr1:2000-2999") + record("chr1", 1550));
    EXPECT_EQ(failureOf([&] {
                  orderVcfPartials("X", "--merge", out, {e, c}, PartialJoin::APPEND);
              }),
              "X: --merge: partial files " + c + " and " + e + " overlap: " + e + " begins at chr1:1550, where " + c +
                  " still has records");
    // Interleaving needs no index and takes overlaps.
    const std::string bare = dir.file("bare.vcf");
    writeFile(bare, header("chr1:3000-3999") + record("chr1", 50));
    EXPECT_EQ(orderVcfPartials("X", "--merge_sv_data", out, {d, a, bare}, PartialJoin::INTERLEAVE),
              (std::vector{bare, a, d}));
    const std::string unindexed = writeIndexedVcf(dir, "unindexed", header("chr2:5000-8999") + record("chr2", 5000));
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
    const std::string a = writeIndexedVcf(dir, "a", header("chr1:1-999") + record("chr1", 100));
    const std::string b = writeIndexedVcf(dir, "b", header("chr2:1-999") + record("chr2", 100));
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

// Whichever way a merge joins its files, they must be the partials of one
// run by their records: a byte copy covers the regions of its original, a
// file without a record comes from no --shard run of this olvex.
TEST(PartialOrder, PartialsOfOneRunByTheirRecords) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir dir;
    const std::string out = dir.file("out.vcf.gz");
    const std::string a = writeIndexedVcf(dir, "a", header("chr1:1-999") + record("chr1", 100));
    const std::string b = writeIndexedVcf(dir, "b", header("chr2:1-999") + record("chr2", 100));
    const std::string copy = dir.file("copy.vcf.gz");
    writeFile(copy, readFile(a));
    writeFile(copy + ".tbi", readFile(a + ".tbi"));
    const std::string bare = writeIndexedVcf(dir, "bare", kHeader + record("chr2", 500));
    std::string misspelt = header("chr2:1-999");
    misspelt.replace(misspelt.find("regions="), 8, "region=");
    const std::string damaged = writeIndexedVcf(dir, "damaged", misspelt + record("chr2", 5));
    struct Case {
        const char* what;
        std::vector<std::string> given;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"a byte copy",
         {copy, b, a},
         "X: --merge: partial files " + copy + " and " + a + " overlap: both cover chr1:1-999"},
        {"a file without a record",
         {a, bare},
         "X: --merge: partial file " + bare +
             " records neither its regions nor its options: it is no partial file of a --shard run, or an older olvex "
             "wrote it"},
        {"a damaged record",
         {a, damaged},
         "X: --merge: partial file " + damaged + " is damaged: its line ##ZelkorinPartial= records no run"},
    };
    for (const Case& c : cases)
        for (const PartialJoin join : {PartialJoin::APPEND, PartialJoin::INTERLEAVE}) {
            SCOPED_TRACE(std::string(c.what) + (join == PartialJoin::APPEND ? ", appended" : ", interleaved"));
            EXPECT_EQ(failureOf([&] { orderVcfPartials("X", "--merge", out, c.given, join); }), c.refusal);
        }
    EXPECT_EQ(orderVcfPartials("X", "--merge", out, {b, a}, PartialJoin::APPEND), (std::vector{a, b}));
}

}  // namespace PartialOrder_test
