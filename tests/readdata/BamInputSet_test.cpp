/*
 * Exercises the header merge on headers given as SAM text, without opening a BAM file, and then
 * the comparison of the merged contigs with a reference. Text passes through header(), which
 * derives the target list from it, and mergeInto() runs the merge and gathers both the exception
 * and the printed lines. A failing merge is expected to print its problems first and throw a
 * single general error at the end, so the tests check the two separately. checkReference works on
 * the contigs a merge has left in the set and is therefore called after one. Sets are not reused
 * for a second merge.
 */
#include "readdata/BamInputSet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace BamInputSet_test {

using Header = BamInputSet::InputHeader;

namespace {

// An input header from SAM header text; the targets are its @SQ lines.
Header header(const std::string& path, const std::string& text) {
    Header h;
    h.path = path;
    h.text = text;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Other line types stay in `text` alone; only @SQ lines also describe a target.
        if (line.rfind("@SQ\t", 0) != 0) continue;
        std::string sn, ln;
        std::istringstream f(line);
        for (std::string field; std::getline(f, field, '\t');) {
            if (field.rfind("SN:", 0) == 0) sn = field.substr(3);
            if (field.rfind("LN:", 0) == 0) ln = field.substr(3);
        }
        // An @SQ line without SN yields no target but remains in the text, which is how the "M5
        // without SN" case reaches the merge. A line without LN gets length 0, as strtoul returns
        // 0 for an empty string.
        if (!sn.empty()) h.targets.emplace_back(sn, static_cast<uint32_t>(strtoul(ln.c_str(), nullptr, 10)));
    }
    return h;
}

// The least an input needs at its top: a merge refuses a header without @HD or with a sort order
// other than coordinate.
const std::string kHD = "@HD\tVN:1.6\tSO:coordinate\n";
const std::string kSQ = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";

// `err` is filled whether or not the merge threw; `what` only if it did.
struct MergeResult {
    bool threw = false;
    std::string what;
    std::string err;
};

// The set belongs to the caller and stays readable after a failure, which one test uses to look at
// the recorded length. An omitted `rewrite` is an empty function object, meaning that read groups
// are taken as they stand.
MergeResult mergeInto(BamInputSet& set, const std::vector<Header>& headers,
                      const BamInputSet::ReadGroupRewrite& rewrite = {}) {
    MergeResult r;
    testing::internal::CaptureStderr();
    try {
        set.mergeHeaders(headers, rewrite);
    } catch (const std::runtime_error& e) {
        r.threw = true;
        r.what = e.what();
    }
    // Runs after the try block on both paths, since the capture has to end before another one may
    // start.
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace

TEST(HeaderLine, IdFirstThenKeyOrder) {
    std::string line;
    // The tags are given out of order on purpose: ID moves to the front, and CN, LB and SM follow
    // by key.
    formatHeaderLine(&line, "RG", {{"SM", "s"}, {"ID", "x"}, {"LB", "l"}, {"CN", "c"}});
    EXPECT_EQ(line, "@RG\tID:x\tCN:c\tLB:l\tSM:s");
    // The same string is passed again and holds only the new line afterwards, so the formatter
    // replaces its content and does not append. CL sorts before PN, and the colon inside the value
    // "a:b" is kept.
    formatPGLine(&line, {{"PN", "bwa"}, {"CL", "a:b"}});
    EXPECT_EQ(line, "@PG\tCL:a:b\tPN:bwa");
}

// Two inputs that overlap in part. Group A differs between them only in its PG tag, which is not
// counted as a conflict; chr2 is shared, while chr1 and chr3 each occur in one input.
TEST(BamInputSetText, ConsistentInputsMerge) {
    BamInputSet set;
    MergeResult r = mergeInto(
        set, {header("a.bam", kHD + kSQ + "@RG\tSM:s1\tID:A\tPL:ILLUMINA\tPG:bwa\n@PG\tID:bwa\tPN:bwa\n@CO\thello\n"),
              header("b.bam", kHD + "@SQ\tSN:chr2\tLN:500\tM5:abc\n@SQ\tSN:chr3\tLN:70\n"
                                    "@RG\tID:A\tSM:s1\tPL:ILLUMINA\n@RG\tID:B\tSM:s2\tLB:lib\tPU:u\tCN:c\n"
                                    "@PG\tID:bwa\tPN:bwa\n@CO\thello\n@XX\tfoo:bar\n")});
    EXPECT_FALSE(r.threw) << r.what;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(set.contigs.size(), 3u);
    EXPECT_STREQ(set.contigs[2].name, "chr3");
    EXPECT_EQ(set.contigs[2].length, 70);
    // One row for each input, one column for each merged contig (chr1, chr2, chr3). a.bam has the
    // first two at 0 and 1; b.bam has chr2 at 0 and chr3 at 1; -1 marks a contig the input lacks.
    EXPECT_EQ(set.toInputTid, (std::vector<std::vector<int>>{{0, 1, -1}, {-1, 0, 1}}));
    // Here the second index is the input's own contig number: number 1 in b.bam is chr3.
    EXPECT_STREQ(set.tidNames[1][1], "chr3");
    // Compares addresses, not text. The name is the key's own buffer inside contigIndex, so it is
    // valid only as long as that entry exists.
    EXPECT_EQ(set.tidNames[1][1], set.contigIndex.find("chr3")->first.c_str());

    ASSERT_EQ(set.readGroups.size(), 2u);
    // A line that lost its PG tag is written again (ID first, then key order);
    // others are kept as the input has them.
    EXPECT_EQ(set.rgLines,
              (std::vector<std::string>{"@RG\tID:A\tPL:ILLUMINA\tSM:s1", "@RG\tID:B\tSM:s2\tLB:lib\tPU:u\tCN:c"}));
    const ReadGroup& b = set.readGroups[1];
    EXPECT_STREQ(b.id, "B");
    EXPECT_STREQ(b.sample, "s2");
    // s1 from group A took sample index 0, so s2 gets 1.
    EXPECT_EQ(b.sampleIndex, 1);
    EXPECT_EQ(b.index, 1);
    EXPECT_STREQ(b.library, "lib");
    EXPECT_STREQ(b.platformUnit, "u");
    EXPECT_STREQ(b.center, "c");
    // A missing tag gives a null pointer and not an empty string, so code that reads these fields
    // has to test for null.
    EXPECT_EQ(b.platform, nullptr);
    // The group points back at its set, so a group must not be used once the set is gone or has
    // been moved elsewhere.
    EXPECT_EQ(b.inputSet, &set);
    EXPECT_STREQ(set.readGroups[0].platform, "ILLUMINA");
    EXPECT_EQ(set.samples.size(), 2u);
    EXPECT_STREQ(set.samples[0], "s1");

    EXPECT_EQ(set.coLines, std::vector<std::string>{"@CO\thello"});
    // The identical @PG line is kept once here, while pgLinesByInput has an entry for each of the
    // two occurrences.
    EXPECT_EQ(set.pgLines, std::vector<std::string>{"@PG\tID:bwa\tPN:bwa"});
    EXPECT_EQ(set.pgLinesByInput.size(), 2u);
    EXPECT_EQ(set.pgLinesByInput[1].second, 1);
    EXPECT_EQ(set.otherLines, std::vector<std::string>{"@XX\tfoo:bar"});
    EXPECT_EQ(set.sqMd5.at("chr2"), "abc");
    // The stored line is the first one seen, from a.bam and without M5; the tag from b.bam is
    // added to `tags` only.
    EXPECT_EQ(set.sqTags.at("chr2").line, "@SQ\tSN:chr2\tLN:500");
    EXPECT_EQ(set.sqTags.at("chr2").tags.at("M5"), "abc") << "tags of later lines join the union";
}

// Each inconsistency prints its line; the merge then fails once.
TEST(BamInputSetText, FailuresAsTable) {
    // A complete read group, so that rows about other faults do not also report a missing one.
    const std::string rgA = "@RG\tID:A\tSM:s\n";
    struct Case {
        const char* what;
        std::vector<Header> headers;
        std::string err;
    };
    // `err` is the whole expected output, which makes the number of messages part of each check.
    // In the last row a.bam lacks @HD, and b.bam is both wrongly sorted and without a read group:
    // three lines, and still one exception.
    const std::vector<Case> cases = {
        {"read-group conflict names both files",
         {header("a.bam", kHD + kSQ + "@RG\tID:A\tSM:s\tLB:1\n"),
          header("b.bam", kHD + kSQ + "@RG\tID:A\tSM:s\tLB:2\n")},
         "Readgroup A with different attributes is present in multiple bam files: a.bam, b.bam.\n"},
        {"conflict inside one file names it twice",
         {header("a.bam", kHD + kSQ + rgA + "@RG\tID:A\tSM:t\n")},
         "Readgroup A with different attributes is present in multiple bam files: a.bam, a.bam.\n"},
        {"unsorted",
         {header("a.bam", "@HD\tVN:1.6\tSO:unsorted\n" + kSQ + rgA)},
         "Error: BAM file a.bam is not sorted by coordinate\n"},
        {"no SO",
         {header("a.bam", "@HD\tVN:1.6\n" + kSQ + rgA)},
         "Error: BAM file a.bam is not sorted by coordinate\n"},
        {"no @HD", {header("a.bam", kSQ + rgA)}, "Error: The header line (@HD) is missing in BAM file a.bam\n"},
        {"no @RG", {header("a.bam", kHD + kSQ)}, "Error: There is no readgroup (@RG) in BAM file a.bam\n"},
        {"contig lengths differ: reported once",
         {header("a.bam", kHD + "@SQ\tSN:chr1\tLN:1000\n" + rgA),
          header("b.bam", kHD + "@SQ\tSN:chr1\tLN:2000\n" + rgA)},
         "Error: Incompatible contig length (chr1) among input BAM files\n"},
        {"M5 without SN reported once",
         {header("a.bam", kHD + kSQ + "@SQ\tM5:abc\tLN:5\n" + rgA)},
         "Error: BAM file a.bam does not have SN at one @SQ line\n"},
        {"M5 mismatch",
         {header("a.bam", kHD + "@SQ\tSN:chr1\tLN:1000\tM5:aa\n" + rgA),
          header("b.bam", kHD + "@SQ\tSN:chr1\tLN:1000\tM5:bb\n" + rgA)},
         "Error: BAM file b.bam @SQ SN:chr1 M5:bb does not match M5:aa from previous input files\n"},
        {"AH present in one input only",
         {header("a.bam", kHD + "@SQ\tSN:chr1\tLN:1000\tAH:*\n" + rgA),
          header("b.bam", kHD + "@SQ\tSN:chr1\tLN:1000\n" + rgA)},
         "Error: Inconsistent AH tag in @SQ lines for SN:chr1 in the input headers\n"},
        {"read group without ID",
         {header("a.bam", kHD + kSQ + rgA + "@RG\tSM:s\n")},
         "Error: Readgroup from a.bam does not have ID\n"},
        {"read group without SM",
         {header("a.bam", kHD + kSQ + "@RG\tID:A\n")},
         "Error: Readgroup A from BAM file a.bam has no SM tag\n"},
        {"every problem of every input",
         {header("a.bam", kSQ + rgA), header("b.bam", "@HD\tSO:queryname\n" + kSQ)},
         "Error: The header line (@HD) is missing in BAM file a.bam\n"
         "Error: BAM file b.bam is not sorted by coordinate\n"
         "Error: There is no readgroup (@RG) in BAM file b.bam\n"},
    };
    for (const Case& c : cases) {
        // A new set for each row, so that contigs and groups of one row cannot cause conflicts in
        // the next.
        BamInputSet set;
        MergeResult r = mergeInto(set, c.headers);
        EXPECT_TRUE(r.threw) << c.what;
        EXPECT_EQ(r.what, "Error: Invalid input BAM files") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
    }

    // The merge throws here too, but its result can still be inspected: lengths 1000 and 2000 for
    // chr1 leave 2000 in the set.
    BamInputSet set;
    mergeInto(set, {header("a.bam", kHD + "@SQ\tSN:chr1\tLN:1000\n" + rgA),
                    header("b.bam", kHD + "@SQ\tSN:chr1\tLN:2000\n" + rgA)});
    EXPECT_EQ(set.contigs[0].length, 2000) << "the larger length is recorded";
}

// Repeats that are not conflicts: the same @RG line twice in one file, and once more in the other
// file with an added PG tag. The comments x, x, x and y reduce to x and y in first-seen order.
TEST(BamInputSetText, AcceptedRepeats) {
    BamInputSet set;
    MergeResult r = mergeInto(set, {header("a.bam", kHD + kSQ + "@RG\tID:A\tSM:s\n@RG\tID:A\tSM:s\n@CO\tx\n@CO\tx\n"),
                                    header("b.bam", kHD + kSQ + "@RG\tID:A\tSM:s\tPG:p\n@CO\tx\n@CO\ty\n")});
    EXPECT_FALSE(r.threw) << r.err;
    EXPECT_EQ(set.readGroups.size(), 1u);
    EXPECT_EQ(set.rgLines.size(), 1u);
    EXPECT_EQ(set.coLines, (std::vector<std::string>{"@CO\tx", "@CO\ty"}));
}

// Read-group modifiers rewrite @RG lines and may add one to an input.
TEST(BamInputSetText, ReadGroupRewrite) {
    // Works on the tags of one read group and the index of its input; true says that the tags were
    // changed. Looking up "ID" in an empty map inserts an empty entry, so after false the tags may
    // not be quite as they were passed in.
    auto rewrite = [](HeaderTags& tags, int input) {
        // Tags without an ID are the chance to add a group. Input 1 has no @RG line, and filling
        // in the tags here gives it one, which spares it the missing-read-group error.
        if (input == 1 && tags["ID"] == "") {
            tags = {{"ID", "new"}, {"SM", "n"}, {"PG", "x"}};
            return true;
        }
        if (input == 0 && tags["ID"] == "old") {
            tags = {{"ID", "renamed"}, {"SM", "r"}, {"PG", "x"}};
            return true;
        }
        // Clearing the tags and returning true removes the group altogether.
        if (tags["ID"] == "gone") {
            tags.clear();
            return true;
        }
        return false;
    };
    BamInputSet set;
    // b.bam has no @RG of its own and its text lacks the final newline.
    MergeResult r = mergeInto(set,
                              {header("a.bam", kHD + kSQ + "@RG\tID:old\tSM:o\n@RG\tID:gone\tSM:g\n"),
                               header("b.bam", kHD + "@SQ\tSN:chr1\tLN:1000")},
                              rewrite);
    EXPECT_FALSE(r.threw) << r.err;
    // "old" appears under its new name, "gone" is dropped, and "new" comes from the second input.
    // The PG tags set by the callback are absent, so PG is removed after the rewrite.
    EXPECT_EQ(set.rgLines, (std::vector<std::string>{"@RG\tID:renamed\tSM:r", "@RG\tID:new\tSM:n"}));
    EXPECT_EQ(set.sqTags.at("chr1").line, "@SQ\tSN:chr1\tLN:1000");
    // The dropped group must be missing from the lookup table as well as from the lines.
    EXPECT_EQ(set.readGroupIndex.count("gone"), 0u);
}

TEST(BamInputSetText, CheckReference) {
    std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 500}, {"chr3", 0, 70}};
    const std::string rg = "@RG\tID:A\tSM:s\n";
    {
        // chrX is unknown to the reference and chr1 has length 999 where 1000 is expected. Both
        // are reported, so the check does not stop at the first problem. Nothing is said about
        // chr2 preceding chr1, and the contigs keep their order.
        BamInputSet set;
        ASSERT_FALSE(mergeInto(set, {header("a.bam", kHD +
                                                         "@SQ\tSN:chr2\tLN:500\n@SQ\tSN:chrX\tLN:9\n"
                                                         "@SQ\tSN:chr1\tLN:999\n" +
                                                         rg)})
                         .threw);
        testing::internal::CaptureStderr();
        EXPECT_EQ(set.checkReference(ref, false), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: Contig chrX from the bam files is not present in the reference\n"
                  "Error: Contig chr1 has different size in the bam files than in the reference\n");
        EXPECT_STREQ(set.contigs[0].name, "chr2") << "unchanged";
    }
    {
        BamInputSet set;
        // Merged in first-seen order this gives chr3, chr2, chr1. a.bam and b.bam each run against
        // the reference order, whereas c.bam has chr1 before chr3 and passes: a gap is not an
        // order problem.
        ASSERT_FALSE(mergeInto(set, {header("a.bam", kHD + "@SQ\tSN:chr3\tLN:70\n@SQ\tSN:chr2\tLN:500\n" + rg),
                                     header("b.bam", kHD + "@SQ\tSN:chr2\tLN:500\n@SQ\tSN:chr1\tLN:1000\n" + rg),
                                     header("c.bam", kHD + "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr3\tLN:70\n" + rg)})
                         .threw);
        testing::internal::CaptureStderr();
        EXPECT_EQ(set.checkReference(ref, false), -1);
        const std::string tail =
            " are not in the same order as the reference contigs. The input bam file need be sorted in the reference "
            "order.\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Contigs in bam file a.bam" + tail + "Contigs in bam file b.bam" + tail);
        ASSERT_EQ(set.contigs.size(), 3u);
        EXPECT_STREQ(set.contigs[0].name, "chr1");
        EXPECT_STREQ(set.contigs[2].name, "chr3");
        // The name lookup has to follow the reordering, or it would still lead to the old position
        // 0 for chr3.
        EXPECT_EQ(set.contigIndex.at("chr3"), 2);
        // Columns are now chr1, chr2, chr3. a.bam lacks chr1 and has chr2 at 1 and chr3 at 0;
        // b.bam has chr1 at 1 and chr2 at 0; c.bam has chr1 at 0 and chr3 at 1.
        EXPECT_EQ(set.toInputTid, (std::vector<std::vector<int>>{{-1, 1, 0}, {1, 0, -1}, {0, -1, 1}}));
        testing::internal::CaptureStderr();
        // The set is already rearranged, but the inputs still list their contigs as before; with
        // true that is accepted and nothing is printed.
        EXPECT_EQ(set.checkReference(ref, true), 0) << "any order accepted";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(BamInputSetText, ReorderContigsList) {
    std::vector<Contig> ref = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
    std::vector<Contig> list = {{"chr2", 0, 500}, {"chrX", 0, 5}, {"chr1", 0, 1000}};
    testing::internal::CaptureStderr();
    // With true a contig the reference lacks is removed from the list with a plain message,
    // without the "Error: " prefix, and the call succeeds: chr2, chrX, chr1 becomes chr1, chr2.
    EXPECT_EQ(reorderContigs(&list, ref, true), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Contig chrX from the bam files is not present in the reference\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_STREQ(list[0].name, "chr1");
    std::vector<Contig> bad = {{"chr2", 0, 500}, {"chrX", 0, 5}};
    testing::internal::CaptureStderr();
    // With false the same unknown contig makes the call fail, and the list keeps both entries.
    EXPECT_EQ(reorderContigs(&bad, ref, false), -1);
    // Ends the capture and discards the text, since this case checks only the result and the list.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad.size(), 2u);
}

}  // namespace BamInputSet_test
