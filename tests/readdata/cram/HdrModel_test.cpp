/*
 * Checks the header model by feeding it SAM header text and comparing what it keeps, rebuilds and
 * reports. Parsed text lives in three forms that the tests compare with each other: the text
 * itself, the lines with their tags, and the tables of references, read groups and programs. Tag
 * updates reach only the lines until a rebuild writes them into the text, so most tests compare
 * text through a helper that rebuilds first. The last test runs the parser on a header printed by
 * samtools and needs that program and the simulated BAM file.
 */
#include "readdata/cram/container/hdr_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace HdrModel_test {

using namespace olvex::test;

namespace {

struct ModelDeleter {
    // unique_ptr skips the deleter for a null pointer, so a refused creation can be held in a
    // ModelPtr too.
    void operator()(hdr_model* h) const { hdr_model_release(h); }
};
using ModelPtr = std::unique_ptr<hdr_model, ModelDeleter>;

// The length comes from the model, not from a search for the terminating NUL, so a wrong stored
// length shows up as a text mismatch.
std::string textOf(const hdr_model* h) { return std::string(hdr_model_text(h), size_t(hdr_model_text_len(h))); }

// The rebuild replaces the text held by the model, so the old text can only be examined before
// this call. A failed rebuild is recorded but the text is still returned for comparison.
std::string rebuilt(hdr_model* h) {
    EXPECT_EQ(hdr_model_rebuild(h), 0);
    return textOf(h);
}

// The line text is a heap string that the caller must free. Null means that no line matched and
// becomes "(none)", which no real line can equal because lines start with '@'; free accepts the
// null.
std::string lineText(hdr_model* h, const char* type, const char* key, const char* value) {
    char* t = hdr_model_line_text(h, type, key, value);
    std::string s = t ? t : "(none)";
    free(t);
    return s;
}

TEST(HdrModel, ParsesAndReportsLineByLine) {
    const struct {
        const char* name;
        std::string text;
        // The message counts lines from 1 and quotes the whole offending line without its newline.
        std::string error;    // what standard error shows, "" for success
        // A failed parse keeps everything read before the fault. A line that breaks after its type
        // stays as a bare type: "@SQ SN:b" leaves "@SQ". One that breaks at a later field keeps
        // the earlier tags: "SN:a" survives the empty field after it. A line whose type is refused
        // leaves nothing.
        std::string rebuilt;  // the text rebuilt from what the model kept
        // References in the table, which can be fewer than the @SQ lines kept: with LN:1e3 the
        // line keeps both tags, but no entry is made, so the count stays 0.
        int nref;
    } cases[] = {
        {"header and one reference", "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n", "", "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n",
         1},
        {"no newline at the end", "@HD\tVN:1.5\n@SQ\tSN:a\tLN:5", "", "@HD\tVN:1.5\n@SQ\tSN:a\tLN:5\n", 1},
        {"a space instead of a tab", "@HD\tVN:1.5\n@SQ\tSN:a\tLN:5\n@SQ SN:b\tLN:6\n@SQ\tSN:c\tLN:7\n",
         "Missing tab at line 3: \"@SQ SN:b\tLN:6\"\n", "@HD\tVN:1.5\n@SQ\tSN:a\tLN:5\n@SQ\n", 1},
        {"a key without a colon", "@RG\tID\n", "Malformed key:value pair at line 1: \"@RG\tID\"\n", "@RG\n", 0},
        {"an empty value", "@RG\tID:\n", "", "@RG\tID:\n", 0},
        {"an empty field", "@SQ\tSN:a\t\tLN:1\n", "Malformed key:value pair at line 1: \"@SQ\tSN:a\t\tLN:1\"\n",
         "@SQ\tSN:a\n", 0},
        {"comments keep tabs and colons", "@HD\tVN:1.6\n@CO\tnote:\tx:y:z\t\n@CO\t\n", "",
         "@HD\tVN:1.6\n@CO\tnote:\tx:y:z\t\n@CO\t\n", 0},
        {"a bare type line is skipped but counted", "@SQ\n@XY\tfoo\n",
         "Malformed key:value pair at line 2: \"@XY\tfoo\"\n", "@XY\n", 0},
        {"a bare type at the end of the text", "@HD\tVN:1.5\n@SQ", "Missing tab at line 2: \"@SQ\"\n",
         "@HD\tVN:1.5\n@SQ\n", 0},
        {"a comment needs its tab", "@COx\n", "Missing tab at line 1: \"@COx\"\n", "@CO\n", 0},
        {"no @", "@HD\tVN:1\nSQ\tSN:x\n", "Header line does not start with '@' at line 2: \"SQ\tSN:x\"\n",
         "@HD\tVN:1\n", 0},
        {"an empty line", "@HD\tVN:1\n\n@SQ\tSN:x\n", "Header line does not start with '@' at line 2: \"\"\n",
         "@HD\tVN:1\n", 0},
        {"a digit in the type", "@S1\tx:y\n", "Header line does not have a two character key at line 1: \"@S1\tx:y\"\n",
         "", 0},
        {"a lone @", "@\n", "Header line does not have a two character key at line 1: \"@\"\n", "", 0},
        {"type characters between A and z", "@[_\tAB:c\n", "", "@[_\tAB:c\n", 0},
        {"empty text", "", "", "", 0},
        // A reference length is read whole, from 1 to 2^31 - 1.
        {"the largest length", "@SQ\tSN:a\tLN:2147483647\n", "", "@SQ\tSN:a\tLN:2147483647\n", 1},
        {"a length with an exponent", "@SQ\tSN:a\tLN:1e3\n", "Invalid LN value at line 1: \"@SQ\tSN:a\tLN:1e3\"\n",
         "@SQ\tSN:a\tLN:1e3\n", 0},
        {"a length with a tail", "@HD\tVN:1.6\n@SQ\tSN:a\tLN:12abc\n",
         "Invalid LN value at line 2: \"@SQ\tSN:a\tLN:12abc\"\n", "@HD\tVN:1.6\n@SQ\tSN:a\tLN:12abc\n", 0},
        {"a length of 0", "@SQ\tLN:0\tSN:a\n", "Invalid LN value at line 1: \"@SQ\tLN:0\tSN:a\"\n", "@SQ\tLN:0\tSN:a\n",
         0},
        {"a negative length", "@SQ\tSN:a\tLN:-5\n", "Invalid LN value at line 1: \"@SQ\tSN:a\tLN:-5\"\n",
         "@SQ\tSN:a\tLN:-5\n", 0},
        {"a length past 2^31 - 1", "@SQ\tSN:a\tLN:2147483648\n",
         "Invalid LN value at line 1: \"@SQ\tSN:a\tLN:2147483648\"\n", "@SQ\tSN:a\tLN:2147483648\n", 0},
        {"an empty length", "@SQ\tSN:a\tLN:\n", "Invalid LN value at line 1: \"@SQ\tSN:a\tLN:\"\n", "@SQ\tSN:a\tLN:\n",
         0},
        {"types after @HD in order of first appearance, first @HD only",
         "@SQ\tSN:a\tLN:1\n@CO\tc1\n@HD\tVN:1.6\n@SQ\tSN:b\tLN:2\n@HD\tVN:9\n@CO\tc2\n@RG\tID:r\n", "",
         "@HD\tVN:1.6\n@SQ\tSN:a\tLN:1\n@SQ\tSN:b\tLN:2\n@CO\tc1\n@CO\tc2\n@RG\tID:r\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelPtr h(hdr_model_new());
        testing::internal::CaptureStderr();
        // The model starts empty, so the line numbers in the messages count from the start of this
        // text.
        const int rc = hdr_model_add_text(h.get(), c.text.c_str(), int64_t(c.text.size()));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, c.error.empty() ? 0 : -1);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(h->nref, c.nref);
        EXPECT_EQ(rebuilt(h.get()), c.rebuilt);
        // Creation from text refuses what the parser refuses.
        testing::internal::CaptureStderr();
        // Standard error is captured again only to keep the expected messages out of the test
        // output; the result is judged by the null pointer alone.
        ModelPtr made(hdr_model_from_text(c.text.c_str(), int64_t(c.text.size())));
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(made != nullptr, c.error.empty());
    }
}

TEST(HdrModel, TablesFindByName) {
    ModelPtr h(
        hdr_model_from_text("@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:20\n@SQ\tSN:chr1\tLN:30\n"
                            "@RG\tID:r1\tSM:s\n@XY\tAA:1\n@XY\tAA:2\tBB:3\n",
                            0));
    ASSERT_TRUE(h);
    // A repeated name is not dropped: both chr1 lines get their own entry, at 0 and 2, and only
    // the lookup by name prefers one of them.
    ASSERT_EQ(h->nref, 3);
    EXPECT_STREQ(h->ref[0].name, "chr1");
    EXPECT_EQ(h->ref[0].len, 1000);
    EXPECT_EQ(h->ref[2].len, 30);
    // A repeated name finds the later entry.
    EXPECT_EQ(hdr_model_sq_index(h.get(), "chr1"), 2);
    EXPECT_EQ(hdr_model_sq_index(h.get(), "chr2"), 1);
    EXPECT_EQ(hdr_model_sq_index(h.get(), "chr3"), -1);
    ASSERT_NE(hdr_model_find_rg(h.get(), "r1"), nullptr);
    EXPECT_EQ(hdr_model_find_rg(h.get(), "r1")->name_len, 2);
    EXPECT_EQ(hdr_model_find_rg(h.get(), "r2"), nullptr);

    EXPECT_EQ(lineText(h.get(), "SQ", "SN", "chr2"), "@SQ\tSN:chr2\tLN:20");
    // A null key takes the first line of the type, so here the first chr1 is found, while the name
    // lookup above gives the later one.
    EXPECT_EQ(lineText(h.get(), "SQ", nullptr, nullptr), "@SQ\tSN:chr1\tLN:1000");
    // The match may be on a tag other than the first: BB:3 picks the second @XY line. Key and
    // value must match together, so AA with value 3 finds nothing.
    EXPECT_EQ(lineText(h.get(), "XY", "BB", "3"), "@XY\tAA:2\tBB:3");
    EXPECT_EQ(lineText(h.get(), "XY", "AA", "3"), "(none)");
    EXPECT_EQ(lineText(h.get(), "PG", nullptr, nullptr), "(none)");

    hdr_line* xy = hdr_model_find_line(h.get(), "XY", "AA", "2");
    ASSERT_NE(xy, nullptr);
    // The order counts from 0 within the line's own type; this is the second @XY line although it
    // is the seventh line of the header.
    EXPECT_EQ(xy->order, 1);
    // A non-null filler that is never dereferenced. If the search failed to write prev, the
    // comparison with the first tag below would fail.
    hdr_tag* prev = reinterpret_cast<hdr_tag*>(1);
    hdr_tag* bb = hdr_model_find_tag(h.get(), xy, "BB", &prev);
    ASSERT_NE(bb, nullptr);
    EXPECT_EQ(prev, xy->tag);
    EXPECT_EQ(hdr_model_find_tag(h.get(), xy, "AA", &prev), xy->tag);
    // The first tag has no predecessor, so null here tells the caller that it is the head of the
    // list.
    EXPECT_EQ(prev, nullptr);
    EXPECT_EQ(hdr_model_find_tag(h.get(), xy, "CC", &prev), nullptr);
    EXPECT_EQ(prev, bb);  // the last tag, where a new one goes
}

TEST(HdrModel, TagUpdatesShowAfterRebuild) {
    const std::string text = "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:20\n";
    ModelPtr h(hdr_model_from_text(text.c_str(), 0));
    hdr_line* sq = hdr_model_find_line(h.get(), "SQ", "SN", "chr1");
    ASSERT_NE(sq, nullptr);
    // Key and value pairs run up to the closing nullptr. M5 and UR are new and LN exists, so one
    // call covers both appending and replacing in place.
    ASSERT_EQ(hdr_model_update_tags(h.get(), sq, "M5", "0123abcd", "LN", "999", "UR", "file:/r.fa", nullptr), 0);
    // The text still shows the old line ...
    EXPECT_EQ(textOf(h.get()).substr(0, text.size()), text);
    // ... until it is rebuilt: LN replaced where it stood, the new tags last.
    EXPECT_EQ(rebuilt(h.get()), "@HD\tVN:1.5\n@SQ\tSN:chr1\tLN:999\tM5:0123abcd\tUR:file:/r.fa\n@SQ\tSN:chr2\tLN:20\n");
    // The tables are not touched.
    EXPECT_EQ(h->ref[0].len, 1000);

    // Added lines enter the text, the lines and the tables at once.
    EXPECT_EQ(hdr_model_add_line(h.get(), "RG", "ID", "UNKNOWN", "SM", "UNKNOWN", nullptr), 0);
    // The result is the new line's position within its type: chr1 is 0, chr2 is 1, so chr3 gives
    // 2, while the first @RG above gave 0.
    EXPECT_EQ(hdr_model_add_line(h.get(), "SQ", "SN", "chr3", "LN", "5", nullptr), 2);
    EXPECT_NE(hdr_model_find_rg(h.get(), "UNKNOWN"), nullptr);
    EXPECT_EQ(hdr_model_sq_index(h.get(), "chr3"), 2);
    const std::string added = textOf(h.get());
    // The two added lines take 26 and 17 characters, 43 together. They stand in the order they
    // were added, @RG before @SQ, because no rebuild has grouped them yet.
    EXPECT_EQ(added.substr(added.size() - 43), "@RG\tID:UNKNOWN\tSM:UNKNOWN\n@SQ\tSN:chr3\tLN:5\n");
    // A copy is the rebuilt text parsed again.
    ModelPtr copy(hdr_model_dup(h.get()));
    ASSERT_TRUE(copy);
    EXPECT_EQ(textOf(copy.get()), textOf(h.get()));
    EXPECT_EQ(copy->nref, 3);
    // The copy's table is parsed from text that already has LN:999, whereas the source's table
    // kept 1000 after the tag update.
    EXPECT_EQ(copy->ref[0].len, 999);
}

int addLineV(hdr_model* h, const char* type, ...) {
    va_list ap;
    va_start(ap, type);
    // Two lists meet here: the caller's pairs in ap and the direct pairs after it, each ended by
    // its own nullptr. After the call ap may only be passed to va_end.
    const int n = hdr_model_vadd_line(h, type, ap, "ID", "direct", nullptr);
    va_end(ap);
    return n;
}

TEST(HdrModel, ArgumentListPairsFollowTheDirectOnes) {
    ModelPtr h(hdr_model_new());
    EXPECT_EQ(addLineV(h.get(), "RG", "SM", "listed", "PL", "x", nullptr), 0);
    EXPECT_EQ(rebuilt(h.get()), "@RG\tID:direct\tSM:listed\tPL:x\n");
    EXPECT_NE(hdr_model_find_rg(h.get(), "direct"), nullptr);
}

// Chain ends are indices into pg of programs that no other program names in its PP. They are
// copied so that whole lists can be compared.
std::vector<int> chainEnds(const hdr_model* h) { return std::vector<int>(h->pg_end, h->pg_end + h->npg_end); }

TEST(HdrModel, ProgramChains) {
    ModelPtr h(hdr_model_from_text("@PG\tID:P1\n@PG\tID:P2\tPP:P1\n@PG\tID:P3\tPP:P1\n", 0));
    ASSERT_TRUE(h);
    // P2 and P3 both name P1, so P1 at index 0 is no end and the chain forks into ends 1 and 2.
    EXPECT_EQ(chainEnds(h.get()), (std::vector<int>{1, 2}));
    EXPECT_EQ(h->pg[1].prev_id, 0);
    EXPECT_EQ(h->pg[2].prev_id, 0);
    ASSERT_EQ(hdr_model_add_pg(h.get(), "X", "VN", "1.0", "CL", "x -a", nullptr), 0);
    // One new line per chain end, every one with the caller's pairs.
    EXPECT_EQ(rebuilt(h.get()),
              "@PG\tID:P1\n@PG\tID:P2\tPP:P1\n@PG\tID:P3\tPP:P1\n"
              "@PG\tID:X\tPN:X\tPP:P2\tVN:1.0\tCL:x -a\n@PG\tID:X.1\tPN:X\tPP:P3\tVN:1.0\tCL:x -a\n");
    EXPECT_EQ(chainEnds(h.get()), (std::vector<int>{3, 4}));
    // X.1 at index 4 continues P3, which is index 2; the new lines replace the programs they
    // continue as chain ends.
    EXPECT_EQ(h->pg[4].prev_id, 2);
    // X and X.1 are both taken by now, so the next free suffix is 2; an unused name comes back
    // without a suffix.
    EXPECT_STREQ(hdr_model_unique_pg_id(h.get(), "X"), "X.2");
    EXPECT_STREQ(hdr_model_unique_pg_id(h.get(), "Y"), "Y");

    // Without programs: one line without PP.
    ModelPtr empty(hdr_model_from_text("@HD\tVN:1.5\n", 0));
    ASSERT_EQ(hdr_model_add_pg(empty.get(), "olvex", "VN", "1", nullptr), 0);
    EXPECT_EQ(rebuilt(empty.get()), "@HD\tVN:1.5\n@PG\tID:olvex\tPN:olvex\tVN:1\n");

    // A PP naming a later program is linked at creation.
    ModelPtr forward(hdr_model_from_text("@PG\tID:B\tPP:A\n@PG\tID:A\n", 0));
    ASSERT_TRUE(forward);
    EXPECT_EQ(forward->pg[0].prev_id, 1);
    EXPECT_EQ(chainEnds(forward.get()), (std::vector<int>{0}));
    EXPECT_EQ(hdr_model_link_pg(forward.get()), 0);

    // A PP naming nothing: still created, the link reports it.
    ModelPtr dangling(hdr_model_from_text("@PG\tID:A\tPP:nothing\n@PG\tID:B\tPP:A\n", 0));
    ASSERT_TRUE(dangling);
    // An index of -1 marks a program without a linked predecessor. The link from B to A is still
    // made, so B remains the only end even after the failing link call.
    EXPECT_EQ(dangling->pg[0].prev_id, -1);
    EXPECT_EQ(dangling->pg[1].prev_id, 0);
    EXPECT_EQ(hdr_model_link_pg(dangling.get()), -1);
    EXPECT_EQ(chainEnds(dangling.get()), (std::vector<int>{1}));

    testing::internal::CaptureStdout();
    hdr_model_dump(h.get());
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_NE(dump.find("Type PG, count 5\n>>>0 \"ID\":\"P1\"\t\n"), std::string::npos) << dump;
    // Each chain is printed from its end back through prev_id to the root, so P1 appears in both.
    EXPECT_NE(dump.find("\n@PG chains:\n  0: 3(X)->1(P2)->0(P1)\n  1: 4(X.1)->2(P3)->0(P1)\n===END DUMP===\n"),
              std::string::npos)
        << dump;
}

// The header samtools writes for the simulated reads, with comments added
// (tabs and colons) and a program chain whose PP points forward.
TEST(HdrModel, ReadsSamtoolsHeaders) {
    ASSERT_TRUE(requireProgram("samtools"));
    std::string text = runOk({"samtools", "view", "-H", dataPath("sim/sim.bam")});
    text += "@PG\tID:late.1\tPN:late\tPP:late.2\n@PG\tID:late.2\tPN:late\n@CO\tfree text: with\ttabs:and:colons\n";
    ModelPtr h(hdr_model_from_text(text.c_str(), int64_t(text.size())));
    ASSERT_TRUE(h);
    std::vector<std::string> sq;
    // The @SQ lines are collected straight from the text, giving an expectation that does not
    // depend on the parser under test.
    for (const std::string& line : splitLines(text))
        if (line.rfind("@SQ\t", 0) == 0) sq.push_back(line);
    ASSERT_EQ(h->nref, int(sq.size()));
    // With a single reference the index checks below could not reveal entries in the wrong order.
    ASSERT_GT(h->nref, 1);
    for (int i = 0; i < h->nref; ++i) {
        const std::string expected = std::string("@SQ\tSN:") + h->ref[i].name + "\tLN:" + std::to_string(h->ref[i].len);
        // Only the start of the line is compared, since further tags may follow LN.
        EXPECT_EQ(sq[size_t(i)].substr(0, expected.size()), expected);
        EXPECT_EQ(hdr_model_sq_index(h.get(), h->ref[i].name), i);
    }
    // The two appended programs are the last in the table, so late.1 is at npg - 2 and its PP must
    // resolve to the entry right after it.
    const int late1 = h->npg - 2;
    EXPECT_EQ(h->pg[late1].prev_id, late1 + 1);
    // samtools groups each type's lines, so the rebuilt text is the text.
    EXPECT_EQ(rebuilt(h.get()), text);
}

}  // namespace

}  // namespace HdrModel_test
