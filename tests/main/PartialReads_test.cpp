// Parts of one run read side by side, through the executable. Twinflag's
// --shard runs write partial BAMs that are the whole run's BAM cut apart
// (samtools reads them and their record line); the next steps read them with
// -i once each: all of them, in any order, from another folder, give what
// the whole BAM gives; a set with a part left out, one given twice, a part
// of another run or the whole BAM beside its parts is refused before any
// output is made, naming the gap or the part. Pairtally's --shard runs write
// score parts, which Twinflag takes only all together.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace PartialReads_test {

using namespace olvex::test;

namespace {

// The runs every test reads, made once.
struct Fixture {
    TempDir dir;
    std::string ref = dataPath("sim/ref.fa"), bam;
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
        // The normal reads with a quarter of their pairs twice, under another name:
        // duplicates on every contig for Twinflag to mark and list.
        bam = file("dups.bam");
        const CommandResult copied = run({"sh", "-c",
                                          "samtools view -h " + dataPath("somatic/normal.bam") +
                                              " | awk 'BEGIN{FS=OFS=\"\\t\"} /^@/{print; next} {print} "
                                              "$1 ~ /[0-3]$/ {$1 = \"copy_\" $1; print}' | samtools sort -o " +
                                              bam + " - && samtools index " + bam});
        EXPECT_EQ(copied.status, 0) << copied.err;
        made = copied.status == 0;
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
        // The duplicates' names, whole and in the three ranges.
        twinflag("", {"score.txt.gz"}, "names.txt", {"--output_dup_read_name"});
        twinflag("chr1", {"score.txt.gz"}, "names.0.txt", {"--output_dup_read_name"});
        twinflag("chr2", {"score.txt.gz"}, "names.1.txt", {"--output_dup_read_name"});
        twinflag("chr3,NO_COOR", {"score.txt.gz"}, "names.2.txt", {"--output_dup_read_name"});
        // A calibration table and a calibration partial, a partial GVCF.
        const std::string simRef = dataPath("sim/ref.fa"), simBam = dataPath("sim/sim.bam");
        make({"-r", simRef, "-i", simBam, "--algo", "Phredmend", file("pmnd.table")});
        make({"-r", simRef, "-i", simBam, "--shard", "chr1", "--algo", "Phredmend", file("pmnd.0")});
        make({"-r", ref, "-i", bam, "--shard", "chr1:1-30000", "--algo", "Assemcall", "--emit_mode", "gvcf",
              file("part.g.vcf.gz")});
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
         "Input file {copy.1.bam} is given twice (also as {dedup.1.bam})"},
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

// Twinflag's lists of duplicate names from --shard runs end with their
// run's record and a count of their names; --dup_read_name takes them all,
// in any order, as the whole list, and refuses a set that is not the whole
// of one run, a list cut short, and a names set (.db) in a --shard run,
// which could hold no record.
TEST(PartialReads, NameListsAreTheWholeOfOneRun) {
    ASSERT_TRUE(requireProgram("samtools"));
    Fixture& f = fixture();
    ASSERT_TRUE(f.made);
    const std::string whole = readFile(f.file("names.txt")), middle = readFile(f.file("names.1.txt"));
    EXPECT_EQ(whole.find("ZelkorinPartial"), std::string::npos);
    const size_t record = middle.find("#ZelkorinPartial: regions=chr2:1-150000;cover=");
    ASSERT_NE(record, std::string::npos) << middle;
    size_t names = 0;
    for (size_t at = 0; at < record; at = middle.find('\n', at) + 1) ++names;
    EXPECT_EQ(middle.substr(middle.find('\n', record) + 1), "#END " + std::to_string(names) + "\n");
    size_t listed = 0;
    for (const char* part : {"names.0.txt", "names.1.txt", "names.2.txt"})
        for (const std::string& line : splitLines(readFile(f.file(part))))
            if (!line.empty() && line[0] != '#') ++listed;
    EXPECT_EQ(listed, splitLines(whole).size()) << "the parts list the whole list's names";
    EXPECT_GT(listed, 0u);

    auto mark = [&](const std::vector<std::string>& lists, const std::string& out) {
        std::vector<std::string> words = {"-i", f.bam, "--algo", "Twinflag"};
        for (const std::string& l : lists) words.insert(words.end(), {"--dup_read_name", l});
        words.push_back(out);
        return runOlvex(words, {}, olvexBin());
    };
    TempDir out;
    ASSERT_EQ(mark({f.file("names.txt")}, out.file("whole.bam")).status, 0);
    const CommandResult parts =
        mark({f.file("names.2.txt"), f.file("names.0.txt"), f.file("names.1.txt")}, out.file("parts.bam"));
    ASSERT_EQ(parts.status, 0) << parts.err;
    EXPECT_EQ(records({out.file("parts.bam")}), records({out.file("whole.bam")}));

    writeFile(out.file("cut.1.txt"), middle.substr(0, middle.rfind("#END")));
    const struct {
        const char* what;
        std::vector<std::string> lists;
        std::string message;
    } cases[] = {
        {"a list left out",
         {f.file("names.0.txt"), f.file("names.2.txt")},
         "Twinflag: --dup_read_name: the partial files leave a gap in their run's cover: none covers chr2:1-150000"},
        {"a list beside the whole list",
         {f.file("names.txt"), f.file("names.0.txt"), f.file("names.1.txt"), f.file("names.2.txt")},
         "Twinflag: --dup_read_name: partial file " + f.file("names.txt") + " records neither"},
        {"a list cut before its end line",
         {f.file("names.0.txt"), out.file("cut.1.txt"), f.file("names.2.txt")},
         "Twinflag: --dup_read_name: partial file " + out.file("cut.1.txt") + " is cut: its end line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        const CommandResult r = mark(c.lists, run.file("dedup.bam"));
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << r.err;
        EXPECT_EQ(entries(run.path()), std::set<std::string>());
    }
    TempDir run;
    const CommandResult db = runOlvex({"-i", f.bam, "--shard", "chr1", "--algo", "Twinflag", "--score_info",
                                       f.file("score.txt.gz"), "--output_dup_read_name", run.file("names.db")},
                                      {}, olvexBin());
    EXPECT_EQ(db.status, 1) << db.err;
    EXPECT_NE(db.err.find("a names set (.db) cannot: " + run.file("names.db")), std::string::npos) << db.err;
    EXPECT_EQ(entries(run.path()), std::set<std::string>());
}

// A part given where a whole file is read, by any way of naming it (an
// option, a key's text, a list on standard input), is refused before any
// output is made, naming the part and saying that --merge joins it; the
// whole file in its place is read.
TEST(PartialReads, PartsGivenAsWholeFilesAreRefused) {
    Fixture& f = fixture();
    ASSERT_TRUE(f.made);
    const std::string simRef = dataPath("sim/ref.fa"), simBam = dataPath("sim/sim.bam");
    const std::string pmnd = f.file("pmnd.0"), gvcf = f.file("part.g.vcf.gz"), score = f.file("score.0.txt.gz");
    const std::string joins = " is a part of a --shard run, not a whole file (its ";
    const struct {
        const char* what;
        std::vector<std::string> words;  // "{out}": the output
        std::string input;               // standard input
        std::string message;             // empty: read
    } cases[] = {
        {"a calibration partial as --phred_mend",
         {"-r", simRef, "-i", simBam, "-q", pmnd, "--algo", "Bamsink", "{out}"},
         "",
         "calibration table " + pmnd + joins + "last field records the run and its range): --merge joins"},
        {"a calibration partial in a read filter's table key",
         {"-r", simRef, "-i", simBam, "--read_filter", "PhredmendFilter,table=" + pmnd, "--algo", "Bamsink", "{out}"},
         "",
         "calibration table " + pmnd + joins},
        {"a calibration partial in plot mode",
         {"--algo", "Phredmend", "--plot", "--after", pmnd, "{out}"},
         "",
         "calibration table " + pmnd + joins},
        {"the calibration table as --phred_mend",
         {"-r", simRef, "-i", simBam, "-q", f.file("pmnd.table"), "--algo", "Bamsink", "{out}"},
         "",
         ""},
        {"a partial GVCF listed on standard input",
         {"-r", f.ref, "--algo", "Jointcall", "{out}", "-"},
         gvcf + "\n",
         "vcf file " + gvcf + joins + "line ##ZelkorinPartial= records the run and its range)"},
        {"a score part as known sites",
         {"-r", f.ref, "-i", f.bam, "--algo", "Pileupcall", "--dbsnp", score, "{out}"},
         "",
         "vcf file " + score + joins},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        std::vector<std::string> words = c.words;
        const bool bam = std::find(words.begin(), words.end(), "Bamsink") != words.end();
        const bool plot = std::find(words.begin(), words.end(), "--plot") != words.end();
        for (std::string& w : words)
            if (w == "{out}") w = run.file(bam ? "out.bam" : plot ? "plot.txt" : "out.vcf.gz");
        const CommandResult r = runOlvex(words, {}, olvexBin(), c.input);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << r.err;
        EXPECT_EQ(entries(run.path()), std::set<std::string>());
    }
}

}  // namespace PartialReads_test
