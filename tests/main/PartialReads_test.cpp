// Parts of one run read side by side, through the executable. Twinflag's
// --shard runs write partial BAMs that are the whole run's BAM cut apart
// (samtools reads them and their record line); the next steps read them with
// -i once each: all of them, in any order, from another folder, give what
// the whole BAM gives; a set with a part left out, one given twice, a part
// of another run or the whole BAM beside its parts is refused before any
// output is made, naming the gap or the part. Pairtally's --shard runs write
// score parts, which Twinflag takes only all together.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace PartialReads_test {

using namespace olvex::test;

namespace {

// The runs every test reads, made once.
struct Fixture {
    TempDir dir;
    std::string ref = dataPath("sim/ref.fa"), bam = dataPath("somatic/normal.bam");
    bool made = true;

    std::string file(const std::string& name) const { return dir.file(name); }

    void make(const std::vector<std::string>& words) {
        const CommandResult r = runOlvex(words, {}, olvexBin());
        EXPECT_EQ(r.status, 0) << r.err;
        made = made && r.status == 0;
    }

    void twinflag(const std::string& shard, const std::vector<std::string>& scores, const std::string& out,
                  const std::vector<std::string>& extra = {}) {
        std::vector<std::string> words = {"-t", "2", "-i", bam};
        if (!shard.empty()) words.insert(words.end(), {"--shard", shard});
        words.insert(words.end(), {"--algo", "Twinflag"});
        for (const std::string& s : scores) words.insert(words.end(), {"--score_info", file(s)});
        words.insert(words.end(), extra.begin(), extra.end());
        words.push_back(file(out));
        make(words);
    }

    Fixture() {
        make({"-i", bam, "--algo", "Pairtally", file("score.txt.gz")});
        make({"-i", bam, "--shard", "chr1", "--algo", "Pairtally", file("score.0.txt.gz")});
        make({"-i", bam, "--shard", "chr2,chr3", "--algo", "Pairtally", file("score.1.txt.gz")});
        twinflag("", {"score.txt.gz"}, "dedup.bam");
        // Three ranges; the second is chr2.
        twinflag("chr1", {"score.txt.gz"}, "dedup.0.bam");
        twinflag("chr2", {"score.txt.gz"}, "dedup.1.bam");
        twinflag("chr3,NO_COOR", {"score.txt.gz"}, "dedup.2.bam");
        // Another run: duplicates dropped.
        twinflag("chr2", {"score.txt.gz"}, "rmdup.1.bam", {"--rmdup"});
        // The whole run from the score parts, given in another order.
        twinflag("", {"score.1.txt.gz", "score.0.txt.gz"}, "fromparts.bam");
        std::filesystem::create_directory(file("elsewhere"));
    }
};

Fixture& fixture() {
    static Fixture made;
    return made;
}

// The records of a BAM (or of several, one after the other) as samtools
// shows them.
std::string records(const std::vector<std::string>& bams) {
    std::string text;
    for (const std::string& b : bams) text += samtoolsView({b});
    return text;
}

// A VCF's records, without its header.
std::string vcfRecords(const std::string& path) { return runOk({"bcftools", "view", "-H", path}); }

// `words` run by olvex from `folder`.
CommandResult runIn(const std::string& folder, const std::vector<std::string>& words) {
    std::vector<std::string> args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", folder, olvexBin()};
    args.insert(args.end(), words.begin(), words.end());
    return runOlvex(args, {}, "/bin/sh");
}

const std::vector<std::string> kCallsOver = {"--interval", "chr1:1-30000,chr2:1-30000,chr3:1-30000"};

// Assemcall over the BAMs `inputs` (fixture names), from `folder` when given.
CommandResult assemcall(const std::vector<std::string>& inputs, const std::string& out,
                        const std::vector<std::string>& extra = {}, const std::string& folder = "") {
    Fixture& f = fixture();
    std::vector<std::string> words = {"-t", "2", "-r", f.ref};
    for (const std::string& in : inputs) words.insert(words.end(), {"-i", folder.empty() ? f.file(in) : "../" + in});
    words.insert(words.end(), kCallsOver.begin(), kCallsOver.end());
    words.insert(words.end(), extra.begin(), extra.end());
    words.insert(words.end(), {"--algo", "Assemcall", out});
    return folder.empty() ? runOlvex(words, {}, olvexBin()) : runIn(folder, words);
}

}  // namespace

// The partial BAMs are the whole BAM cut apart, each with one record of its
// run and range that samtools passes over; the reads of all of them, in any
// order and from another folder, call what the whole BAM calls, and copy
// into its reads; the copy records no run of its own.
TEST(PartialReads, AllPartsReadAsTheWholeBam) {
    for (const char* p : {"samtools", "bcftools"}) ASSERT_TRUE(requireProgram(p));
    Fixture& f = fixture();
    ASSERT_TRUE(f.made);
    const std::vector<std::string> parts = {f.file("dedup.0.bam"), f.file("dedup.1.bam"), f.file("dedup.2.bam")};
    EXPECT_EQ(records(parts), records({f.file("dedup.bam")}));
    const std::string head = runOk({"samtools", "view", "-H", parts[1]});
    const size_t at = head.find(
        "@CO\tZelkorinPartial=regions=chr2:1-150000;cover=chr1:1-220000,chr2:1-150000,"
        "chr3:1-60000,NO_COOR;options=");
    EXPECT_NE(at, std::string::npos) << head;
    EXPECT_EQ(head.find("@CO\tZelkorinPartial=", at + 1), std::string::npos) << "one record";
    const std::string record = at == std::string::npos ? "" : head.substr(at, head.find('\n', at) - at);
    EXPECT_EQ(record.find(f.bam), std::string::npos) << record;
    EXPECT_NE(record.find(";options=--input=bam:size="), std::string::npos) << "the input is recorded by its identity";
    EXPECT_EQ(runOk({"samtools", "view", "-H", f.file("dedup.bam")}).find("ZelkorinPartial"), std::string::npos);

    TempDir out;
    ASSERT_EQ(assemcall({"dedup.bam"}, out.file("whole.vcf.gz")).status, 0);
    const CommandResult fromParts =
        assemcall({"dedup.2.bam", "dedup.0.bam", "dedup.1.bam"}, out.file("parts.vcf.gz"), {}, f.file("elsewhere"));
    ASSERT_EQ(fromParts.status, 0) << fromParts.err;
    const std::string calls = vcfRecords(out.file("whole.vcf.gz"));
    // The fixture's reads lie on chr1 and chr3.
    EXPECT_EQ(calls.rfind("chr1\t", 0), 0u) << calls;
    EXPECT_NE(calls.find("\nchr3\t"), std::string::npos) << calls;
    EXPECT_EQ(vcfRecords(out.file("parts.vcf.gz")), calls);

    const CommandResult copy = runOlvex(
        {"-i", parts[1], "-i", parts[2], "-i", parts[0], "--algo", "Bamsink", out.file("copy.bam")}, {}, olvexBin());
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(records({out.file("copy.bam")}), records({f.file("dedup.bam")}));
    EXPECT_EQ(runOk({"samtools", "view", "-H", out.file("copy.bam")}).find("ZelkorinPartial"), std::string::npos);
    // A --shard copy records its own run, not the parts'.
    const CommandResult shardCopy = runOlvex({"-i", parts[0], "-i", parts[1], "-i", parts[2], "--shard", "chr3",
                                              "--algo", "Bamsink", out.file("copy.2.bam")},
                                             {}, olvexBin());
    ASSERT_EQ(shardCopy.status, 0) << shardCopy.err;
    const std::string shardHead = runOk({"samtools", "view", "-H", out.file("copy.2.bam")});
    EXPECT_NE(shardHead.find("@CO\tZelkorinPartial=regions=chr3:1-60000;"), std::string::npos) << shardHead;
    EXPECT_EQ(shardHead.find("ZelkorinPartial=regions=chr2"), std::string::npos) << shardHead;
}

// What does not make the whole of one run over what a step reads is refused
// before its output is made, naming the first gap or the part; a step that
// reads one contig needs only that contig's part.
TEST(PartialReads, SetsThatAreNotTheWholeRunAreRefused) {
    ASSERT_TRUE(fixture().made);
    Fixture& f = fixture();
    for (const char* index : {"", ".bai"})
        if (std::filesystem::exists(f.file(std::string("dedup.1.bam") + index)))
            std::filesystem::copy_file(f.file(std::string("dedup.1.bam") + index),
                                       f.file(std::string("copy.1.bam") + index),
                                       std::filesystem::copy_options::skip_existing);
    const struct {
        const char* what;
        std::vector<std::string> inputs;
        std::vector<std::string> extra;
        std::string message;  // empty: read
    } cases[] = {
        {"the middle range left out (no read lies on chr2)",
         {"dedup.0.bam", "dedup.2.bam"},
         {},
         "--input: the partial files leave a gap in their run's cover: none covers chr2:1-150000"},
        {"the last range left out, with its reads",
         {"dedup.1.bam", "dedup.0.bam"},
         {},
         "--input: the partial files leave a gap in their run's cover: none covers chr3:1-60000"},
        {"a part given twice, by a copy",
         {"dedup.0.bam", "dedup.1.bam", "copy.1.bam", "dedup.2.bam"},
         {},
         "--input: partial files {dedup.1.bam} and {copy.1.bam} overlap: both cover chr2:1-150000"},
        {"a part of another run",
         {"dedup.0.bam", "rmdup.1.bam", "dedup.2.bam"},
         {},
         "--input: partial file {rmdup.1.bam} differs from {dedup.0.bam} in its options"},
        {"the whole BAM beside its parts",
         {"dedup.bam", "dedup.0.bam", "dedup.1.bam", "dedup.2.bam"},
         {},
         "--input: partial file {dedup.0.bam} shares its read group"},
        {"a shard over chr2 without chr2's part",
         {"dedup.0.bam", "dedup.2.bam"},
         {"--shard", "chr2:1-20000"},
         "--input: the partial files leave a gap in their run's cover: none covers chr2:1-150000"},
        {"a shard over chr1 with chr1's part", {"dedup.0.bam"}, {"--shard", "chr1:1-20000"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        const CommandResult r = assemcall(c.inputs, out.file("calls.vcf.gz"), c.extra);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        std::string message = c.message;
        for (size_t open; (open = message.find('{')) != std::string::npos;) {
            const size_t close = message.find('}', open);
            message.replace(open, close - open + 1, f.file(message.substr(open + 1, close - open - 1)));
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << "\n" << r.err;
        EXPECT_EQ(entries(out.path()), std::set<std::string>()) << "no output is left";
    }
}

// Score parts carry their run's record in a header line tabix reads past;
// Twinflag takes them all, in any order, as the whole score file, and
// refuses one left out or one beside the whole file.
TEST(PartialReads, ScorePartsAreTheWholeOfOneRun) {
    for (const char* p : {"samtools", "tabix"}) ASSERT_TRUE(requireProgram(p));
    Fixture& f = fixture();
    ASSERT_TRUE(f.made);
    EXPECT_NE(runOk({"tabix", "-H", f.file("score.1.txt.gz")}).find("\n##ZelkorinPartial=regions=chr2:1-150000,chr3:"),
              std::string::npos);
    EXPECT_EQ(runOk({"tabix", "-H", f.file("score.txt.gz")}).find("ZelkorinPartial"), std::string::npos);
    EXPECT_EQ(records({f.file("fromparts.bam")}), records({f.file("dedup.bam")}));
    const struct {
        const char* what;
        std::vector<std::string> scores;
        std::string message;
    } cases[] = {
        {"a part left out",
         {"score.0.txt.gz"},
         "Twinflag: --score_info: the partial files leave a gap in their run's cover: none covers chr2:1-150000"},
        {"a part beside the whole file",
         {"score.txt.gz", "score.1.txt.gz", "score.0.txt.gz"},
         "Twinflag: --score_info: partial file {score.txt.gz} records neither its regions nor its options"},
        {"a part given twice",
         {"score.0.txt.gz", "score.1.txt.gz", "score.0.txt.gz"},
         "Twinflag: --score_info: partial files {score.0.txt.gz} and {score.0.txt.gz} overlap: both cover "
         "chr1:1-220000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir out;
        std::vector<std::string> words = {"-i", f.bam, "--algo", "Twinflag"};
        for (const std::string& s : c.scores) words.insert(words.end(), {"--score_info", f.file(s)});
        words.push_back(out.file("dedup.bam"));
        const CommandResult r = runOlvex(words, {}, olvexBin());
        std::string message = c.message;
        for (size_t open; (open = message.find('{')) != std::string::npos;) {
            const size_t close = message.find('}', open);
            message.replace(open, close - open + 1, f.file(message.substr(open + 1, close - open - 1)));
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(message), std::string::npos) << "expected: " << message << "\n" << r.err;
        EXPECT_EQ(entries(out.path()), std::set<std::string>());
    }
}

}  // namespace PartialReads_test
