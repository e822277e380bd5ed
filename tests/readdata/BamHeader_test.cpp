/*
 * Checks how the headers of one or more inputs become the single header of an output BAM. Most
 * tests build input headers from SAM text, merge them into a BamInputSet and put a BamHeader on
 * top of it; the last one merges an opened BAM instead. addProgram then adds the program's own @PG
 * line, and makeHeaderRec turns the result into a record. The order matters: merge first, add the
 * program next, make the record last. Records are compared directly or after being written to a
 * BAM and read back by samtools, which must be installed.
 */
#include "readdata/BamHeader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/Bamsink.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"
#include "support/TestSupport.h"

namespace BamHeader_test {

using namespace olvex::test;

namespace {

// The inputs say VN:1.6, yet the merged header is expected to say VN:1.5, which shows that the
// output's @HD line is not copied from an input.
const std::string kHD = "@HD\tVN:1.6\tSO:coordinate\n";
const std::string kSQ = "@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n";
const std::string kRG = "@RG\tID:rg1\tSM:s1\n";

// An input header from SAM header text; the targets are its @SQ lines.
BamInputSet::InputHeader input(const std::string& path, const std::string& text) {
    // The targets are derived from the text, so the two views of the contigs agree, as they do in
    // a real BAM header.
    BamInputSet::InputHeader h;
    h.path = path;
    h.text = text;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // rfind with position 0 is a prefix test: it matches at the start of the line or not at
        // all.
        if (line.rfind("@SQ\t", 0) != 0) continue;
        std::string sn, ln;
        std::istringstream f(line);
        // Fields are matched by tag, so SN and LN may come in either order and other tags such as
        // UR or M5 are passed over.
        for (std::string field; std::getline(f, field, '\t');) {
            if (field.rfind("SN:", 0) == 0) sn = field.substr(3);
            if (field.rfind("LN:", 0) == 0) ln = field.substr(3);
        }
        // "@SQ\tSN:chr1\tLN:1000" gives the pair chr1 and 1000. A line without LN would give
        // length 0, which is what strtoul returns for text without digits.
        h.targets.emplace_back(sn, uint32_t(std::strtoul(ln.c_str(), nullptr, 10)));
    }
    return h;
}

// Input headers with the given @PG lines (and an optional @SQ override).
std::vector<BamInputSet::InputHeader> inputsWithPg(const std::vector<std::string>& pgBlocks) {
    // Inputs are named by position, in0.bam, in1.bam and so on; the expected error messages below
    // rely on these names.
    std::vector<BamInputSet::InputHeader> out;
    for (size_t i = 0; i < pgBlocks.size(); ++i)
        out.push_back(input("in" + std::to_string(i) + ".bam", kHD + kSQ + kRG + pgBlocks[i]));
    return out;
}

// Writes a BAM holding only `header` and returns `samtools view -H` of it.
std::string samtoolsHeader(bam_header_rec* header) {
    TempDir dir;
    std::string out = dir.file("h.bam");
    std::unique_ptr<Bamsink> w(Bamsink::create(out, nullptr, {}, "bam"));
    w->open(nullptr, header, 1, 1);
    // The file has to be finished before samtools opens it.
    w->close();
    // Without --no-PG samtools would add a @PG line for this very command, and the comparisons of
    // @PG lines would fail.
    CommandResult r = run({"samtools", "view", "--no-PG", "-H", out});
    // An ASSERT cannot be used here, because it returns without a value and this function returns
    // a string.
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Keeps the order of the text and drops the newlines, so expected lines are written without them.
std::vector<std::string> linesOf(const std::string& text, const std::string& type) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(type, 0) == 0) out.push_back(line);
    return out;
}

// Starts with a tab so that it can be appended to a line as its last field. Taking the version
// from the build keeps the expectations valid when it changes.
const std::string kVN = std::string("\tVN:") + OLVEX_VERSION;

}  // namespace

// Each case: the @PG lines of every input, and the @PG lines of the output
// after addProgram("zelkorin-Bamsink", "olvex --algo Bamsink", "").
struct PgCase {
    const char* name;
    // One string per input, holding zero or more whole lines with their newlines.
    std::vector<std::string> inputs;
    std::vector<std::string> expected;
};

// Lines that agree in full are merged into one. A line whose ID is taken by a different line is
// renamed after its PN with a number: the second bwa becomes bwa_1, and the second md, whose PN is
// markdup, becomes markdup_1. The own line is added once for each chain end, with PP naming that
// end, so two separate chains give zelkorin-Bamsink and zelkorin-Bamsink_1. Inputs without @PG
// lines have no chain end, and no own line is expected.
TEST(BamHeader, ProgramLinesMergeAndOwnLine) {
    // PP and VN are left out because PP differs by case; the cases append both, in the order in
    // which they are written.
    const std::string own = "@PG\tID:zelkorin-Bamsink\tCL:olvex --algo Bamsink\tPN:zelkorin-Bamsink";
    // The tags are in the order PN, VN, CL here but CL, PN, VN in the expected output, where ID
    // comes first and the rest are sorted.
    const std::string bwa = "@PG\tID:bwa\tPN:bwa\tVN:0.7\tCL:bwa mem ref.fa r1.fq\n";
    const PgCase cases[] = {
        {"no @PG line anywhere", {"", ""}, {}},
        {"one chain",
         {bwa + "@PG\tID:samtools\tPN:samtools\tPP:bwa\tCL:samtools sort\n"},
         {"@PG\tID:bwa\tCL:bwa mem ref.fa r1.fq\tPN:bwa\tVN:0.7",
          "@PG\tID:samtools\tCL:samtools sort\tPN:samtools\tPP:bwa", own + "\tPP:samtools" + kVN}},
        {"same program in two inputs",
         {bwa, bwa},
         {"@PG\tID:bwa\tCL:bwa mem ref.fa r1.fq\tPN:bwa\tVN:0.7", own + "\tPP:bwa" + kVN}},
        {"same ID, other command line",
         {bwa, "@PG\tID:bwa\tPN:bwa\tVN:0.7\tCL:bwa mem ref.fa r2.fq\n"},
         {"@PG\tID:bwa\tCL:bwa mem ref.fa r1.fq\tPN:bwa\tVN:0.7",
          "@PG\tID:bwa_1\tCL:bwa mem ref.fa r2.fq\tPN:bwa\tVN:0.7", own + "\tPP:bwa" + kVN,
          "@PG\tID:zelkorin-Bamsink_1\tCL:olvex --algo Bamsink\tPN:zelkorin-Bamsink\tPP:bwa_1" + kVN}},
        {"same program under other parents",
         {bwa + "@PG\tID:md\tPN:markdup\tPP:bwa\n",
          "@PG\tID:bwa2\tPN:bwa\tVN:0.7\tCL:bwa mem ref.fa r9.fq\n@PG\tID:md\tPN:markdup\tPP:bwa2\n"},
         {"@PG\tID:bwa\tCL:bwa mem ref.fa r1.fq\tPN:bwa\tVN:0.7",
          "@PG\tID:bwa2\tCL:bwa mem ref.fa r9.fq\tPN:bwa\tVN:0.7", "@PG\tID:md\tPN:markdup\tPP:bwa",
          "@PG\tID:markdup_1\tPN:markdup\tPP:bwa2", own + "\tPP:markdup_1" + kVN,
          "@PG\tID:zelkorin-Bamsink_1\tCL:olvex --algo Bamsink\tPN:zelkorin-Bamsink\tPP:md" + kVN}},
        {"own ID already used by an input",
         {"@PG\tID:zelkorin-Bamsink\tPN:x\n"},
         {"@PG\tID:zelkorin-Bamsink\tPN:x",
          "@PG\tID:zelkorin-Bamsink_1\tCL:olvex --algo Bamsink\tPN:zelkorin-Bamsink\tPP:zelkorin-Bamsink" + kVN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh set for each case, so that IDs used by one case are not already taken in the
        // next.
        BamInputSet set;
        set.mergeHeaders(inputsWithPg(c.inputs));
        BamHeader header(&set);
        header.addProgram("zelkorin-Bamsink", "olvex --algo Bamsink", "");
        BamHeaderPtr rec = header.makeHeaderRec();
        // Compares the complete list, so a missing, extra or reordered @PG line fails.
        EXPECT_EQ(linesOf(samtoolsHeader(rec.get()), "@PG"), c.expected);
    }
}

// Merging happens outside the try block: it must accept these lines, and the error has to come
// from addProgram. A repeated ID is an error within one file, while two files may share one.
TEST(BamHeader, InconsistentProgramLinesThrow) {
    const struct {
        const char* pg;
        const char* message;
    } cases[] = {
        {"@PG\tPN:bwa\n", "BAM file in0.bam has \"@PG\" line that doesn't contain 'ID'\n"},
        {"@PG\tID:a\tPN:x\n@PG\tID:a\tPN:y\n", "BAM file in0.bam has duplicated \"@PG\" lines for 'ID' a\n"},
        {"@PG\tID:a\tPP:nope\n", "BAM file in0.bam has \"@PG\" line that has invalid 'PP' nope\n"},
        {"@PG\tID:a\tPP:b\n@PG\tID:b\tPP:a\n",
         "BAM file in0.bam has \"@PG\" lines that contains 'PP' attributes that create a cycle\n"},
        {"@PG\tID:a\tPP:a\n", "BAM file in0.bam has \"@PG\" lines that contains 'PP' attributes that create a cycle\n"},
    };
    // A CRAM input is named as one.
    for (const char* format : {"BAM", "CRAM"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(format) + " " + c.pg);
            std::vector<BamInputSet::InputHeader> inputs = inputsWithPg({c.pg});
            std::string message = c.message;
            if (std::string(format) == "CRAM") {
                inputs[0].format = format;
                inputs[0].path = "in0.cram";
                // Swaps the 16 characters of "BAM file in0.bam" for the CRAM wording and keeps the
                // rest of the message.
                message = "CRAM file in0.cram" + message.substr(strlen("BAM file in0.bam"));
            }
            BamInputSet set;
            set.mergeHeaders(inputs);
            BamHeader header(&set);
            try {
                header.addProgram("zelkorin-X", "cl", "");
                // Without this a call that throws nothing would pass unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "Error: " + message);
            }
        }
    }
}

// The chain c, b, a has three entries, so it exceeds 2 but not 3: the limit itself is still
// allowed. An unknown ID counts as an empty chain, and a single entry already exceeds 0.
TEST(BamHeader, PpChainExceeds) {
    std::map<std::string, std::map<std::string, std::string>> e = {
        {"a", {{"ID", "a"}}}, {"b", {{"ID", "b"}, {"PP", "a"}}}, {"c", {{"ID", "c"}, {"PP", "b"}}}};
    EXPECT_FALSE(ppChainExceeds(e, "c", 3));
    EXPECT_TRUE(ppChainExceeds(e, "c", 2));
    EXPECT_FALSE(ppChainExceeds(e, "zz", 1));
    EXPECT_TRUE(ppChainExceeds(e, "a", 0));
}

// The second input lists just the first contig, and the tags of both chr1 lines are united: AS
// from b.bam, UR from a.bam and the shared M5, sorted after SN and LN. The comment and read group
// present in both inputs appear once, and the unknown @XY line is kept at the end.
TEST(BamHeader, RecordFromInputsAndOverrides) {
    BamInputSet set;
    set.mergeHeaders({input("a.bam", kHD + "@SQ\tSN:chr1\tLN:1000\tUR:file:ref.fa\tM5:0123\n@SQ\tSN:chr2\tLN:500\n" +
                                         kRG + "@CO\tfirst\n@XY\tk:v\n"),
                      input("b.bam", kHD + "@SQ\tSN:chr1\tLN:1000\tAS:hg\tM5:0123\n" + kRG + "@CO\tfirst\n")});
    BamHeader header(&set);
    BamHeaderPtr rec = header.makeHeaderRec();
    EXPECT_EQ(std::string(rec->text, rec->l_text),
              "@HD\tVN:1.5\tSO:coordinate\n"
              "@SQ\tSN:chr1\tLN:1000\tAS:hg\tM5:0123\tUR:file:ref.fa\n"
              "@SQ\tSN:chr2\tLN:500\n"
              "@RG\tID:rg1\tSM:s1\n"
              "@CO\tfirst\n"
              "@XY\tk:v\n");
    // Stops before target_name[1] is read if there are fewer targets.
    ASSERT_EQ(rec->n_targets, 2);
    EXPECT_STREQ(rec->target_name[1], "chr2");
    EXPECT_EQ(rec->target_len[0], 1000u);
    EXPECT_EQ(samtoolsHeader(rec.get()), std::string(rec->text, rec->l_text));

    // Lists set on the header replace the inputs'; @PG lines set directly
    // get their repeated IDs numbered.
    BamHeader custom(&set);
    custom.hdLine = "@HD\tVN:1.6\tSO:coordinate";
    custom.contigs = {Contig{"chrM", 0, 16569}};
    custom.rgLines = {"@RG\tID:x\tSM:y"};
    custom.coLines = {"@CO\tc"};
    // The second p would become p-1, but another line already has that ID, so it becomes p-1-1;
    // the third p becomes p-2. Lines that shared an ID are written together, which puts PN:d
    // before PN:c, and the line without an ID is dropped.
    custom.pgLines = {"@PG\tID:p\tPN:a", "@PG\tID:p\tPN:b", "@PG\tID:p-1\tPN:c", "@PG\tPN:noid", "@PG\tID:p\tPN:d"};
    BamHeaderPtr rec2 = custom.makeHeaderRec();
    // @XY still comes from the inputs, since no list set above replaces it.
    EXPECT_EQ(std::string(rec2->text, rec2->l_text),
              "@HD\tVN:1.6\tSO:coordinate\n"
              "@SQ\tSN:chrM\tLN:16569\n"
              "@RG\tID:x\tSM:y\n"
              "@PG\tID:p\tPN:a\n@PG\tID:p-1-1\tPN:b\n@PG\tID:p-2\tPN:d\n@PG\tID:p-1\tPN:c\n"
              "@CO\tc\n"
              "@XY\tk:v\n");
}

// The usual flow of an algo writing reads: the header of the run's inputs
// with the system's line after the chain bwa -> samtools.
TEST(BamHeader, OwnLineFollowsTheInputChain) {
    std::unique_ptr<BAMHandle> in(BAMHandle::open(dataPath("sim/sim.bam").c_str(), nullptr, false));
    BamInputSet set;
    // Takes the header from the opened file instead of from text; the handle stays owned by this
    // test.
    set.merge({in.get()}, nullptr);
    BamHeader header(&set);
    header.addProgram("zelkorin-Bamsink", "olvex -i sim.bam --algo Bamsink out.bam", "");
    BamHeaderPtr rec = header.makeHeaderRec();
    std::string text = samtoolsHeader(rec.get());

    CommandResult orig = run({"samtools", "view", "--no-PG", "-H", dataPath("sim/sim.bam")});
    ASSERT_EQ(orig.status, 0);
    // Contigs and read groups must pass through unchanged, so they are compared with what samtools
    // reads from the input itself.
    EXPECT_EQ(linesOf(text, "@SQ"), linesOf(orig.out, "@SQ"));
    EXPECT_EQ(linesOf(text, "@RG"), linesOf(orig.out, "@RG"));
    EXPECT_EQ(linesOf(text, "@HD"), std::vector<std::string>{"@HD\tVN:1.5\tSO:coordinate"});
    auto pg = linesOf(text, "@PG");
    // Two lines from the input and the own one; the count must hold before the three are indexed.
    ASSERT_EQ(pg.size(), 3u) << text;
    // The first 15 characters are enough to show the ID and that CL now follows it.
    EXPECT_EQ(pg[0].substr(0, 15), "@PG\tID:bwa\tCL:b");
    EXPECT_EQ(pg[1], "@PG\tID:samtools\tCL:samtools sort -o sim.bam -\tPN:samtools\tPP:bwa\tVN:1.16.1");
    // PP names samtools, the end of the chain, and not bwa at its start.
    EXPECT_EQ(pg[2],
              "@PG\tID:zelkorin-Bamsink\tCL:olvex -i sim.bam --algo Bamsink out.bam\tPN:zelkorin-Bamsink"
              "\tPP:samtools" +
                  kVN);
}

}  // namespace BamHeader_test
