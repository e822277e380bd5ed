// Every output that records the run's command line reads back whole when an
// output name and an option hold a line break, a tab and a double quote:
// the header keeps the command line on its line (and, in SAM, in its
// field) with those characters escaped, so bcftools, samtools and the
// system's own merges read every such output, each kind against its oracle.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace RecordedCommandLine_test {

using namespace olvex::test;

namespace {

// The scratch folder of one case: output names and a --temp_dir holding a
// line break, a tab and a double quote, and the text those names take in a
// recorded command line.
struct Hostile {
    TempDir dir;
    const std::string stem = dir.file("calls\nx\t\"q");
    const std::string temp = dir.file("tmp\nx\t\"q");
    // The escaped stem as a header's plain text (SAM, tables) shows it.
    const std::string shownStem = dir.path() + "/calls\\nx\\t\"q";
    // The same inside a VCF header's quoted value, where '\' and '"' are
    // escaped once more.
    const std::string quotedStem = dir.path() + "/calls\\\\nx\\\\t\\\"q";

    Hostile() { EXPECT_EQ(mkdir(temp.c_str(), 0700), 0); }

    // olvex with the hostile --temp_dir before `words`; the run must succeed.
    void olvex(const std::vector<std::string>& words) const {
        std::vector<std::string> argv = {olvexBin(), "-t", "2", "--temp_dir", temp};
        argv.insert(argv.end(), words.begin(), words.end());
        const CommandResult r = run(argv);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

std::vector<std::string> simRun() {
    return {"-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-3000"};
}

std::vector<std::string> plus(std::vector<std::string> words, const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// bcftools reads the whole file: its records are those of the same run
// under a plain name, and the algo's command-line line holds the escaped
// output name inside its quoted value.
void expectVcfReadsBack(const Hostile& h, const std::string& vcf, const std::string& plainVcf,
                        const std::string& algo) {
    const CommandResult view = run({"bcftools", "view", "-H", vcf});
    ASSERT_EQ(view.status, 0) << view.err;
    EXPECT_EQ(view.err, "");
    EXPECT_FALSE(view.out.empty());
    EXPECT_EQ(view.out, runOk({"bcftools", "view", "-H", plainVcf}));
    bool found = false;
    for (const std::string& line : splitLines(runOk({"bcftools", "view", "-h", vcf}))) {
        if (line.rfind("##ZelkorinCommandLine." + algo + "=", 0) != 0) continue;
        found = true;
        EXPECT_NE(line.find(h.quotedStem), std::string::npos) << line;
        EXPECT_EQ(line.back(), '>') << line;
    }
    EXPECT_TRUE(found);
}

// samtools reads the whole file, as many records as the plain run's, and
// the system's @PG line ends its CL field with the escaped output name.
void expectBamReadsBack(const Hostile& h, const std::string& bam, const std::string& plainBam, const std::string& algo,
                        const std::string& lastWord) {
    const CommandResult check = run({"samtools", "quickcheck", "-v", bam});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    const std::vector<std::string> ref = {"-T", dataPath("sim/ref.fa")};
    EXPECT_EQ(samtoolsView(plus(ref, {bam})), samtoolsView(plus(ref, {plainBam})));
    bool found = false;
    for (const std::string& line : splitLines(samtoolsView({"-H", bam}))) {
        if (line.rfind("@PG\tID:zelkorin-" + algo, 0) != 0) continue;
        found = true;
        const size_t cl = line.find("\tCL:");
        ASSERT_NE(cl, std::string::npos) << line;
        const std::string field = line.substr(cl + 4, line.find('\t', cl + 4) - cl - 4);
        EXPECT_NE(field.find("--temp_dir " + h.dir.path() + "/tmp\\nx\\t\"q"), std::string::npos) << field;
        EXPECT_TRUE(endsWith(field, lastWord)) << field;
    }
    EXPECT_TRUE(found);
}

struct RecordedCase {
    const char* name;
    std::function<void(const Hostile&, const std::string& plainDir)> check;
};

std::vector<RecordedCase> recordedCases() {
    return {
        {"Vcf",
         [](const Hostile& h, const std::string& plain) {
             h.olvex(plus(simRun(), {"--algo", "Pileupcall", h.stem + ".vcf.gz"}));
             runOk(plus(withOlvex(simRun()), {"--algo", "Pileupcall", plain + "/calls.vcf.gz"}));
             expectVcfReadsBack(h, h.stem + ".vcf.gz", plain + "/calls.vcf.gz", "Pileupcall");
         }},
        // Partials of two shards and their merge, each under a hostile name.
        {"VcfPartialsMerged",
         [](const Hostile& h, const std::string& plain) {
             std::vector<std::string> merge = {"--algo", "Pileupcall", "--merge", h.stem + ".vcf.gz"};
             for (const char* shard : {"chr1:1-1500", "chr1:1501-3000"}) {
                 const std::string part = h.stem + "." + shard + ".vcf.gz";
                 h.olvex(plus(simRun(), {"--shard", shard, "--algo", "Pileupcall", part}));
                 merge.push_back(part);
             }
             h.olvex(merge);
             runOk(plus(withOlvex(simRun()), {"--algo", "Pileupcall", plain + "/calls.vcf.gz"}));
             expectVcfReadsBack(h, h.stem + ".vcf.gz", plain + "/calls.vcf.gz", "Pileupcall");
         }},
        // A GVCF and the realigned reads of the assembly caller.
        {"GvcfAndRealignedBam",
         [](const Hostile& h, const std::string& plain) {
             h.olvex(plus(simRun(), {"--algo", "Assemcall", "--emit_mode", "gvcf", "--bam_output", h.stem + ".bam",
                                     h.stem + ".g.vcf.gz"}));
             runOk(plus(withOlvex(simRun()), {"--algo", "Assemcall", "--emit_mode", "gvcf", "--bam_output",
                                              plain + "/calls.bam", plain + "/calls.g.vcf.gz"}));
             expectVcfReadsBack(h, h.stem + ".g.vcf.gz", plain + "/calls.g.vcf.gz", "Assemcall");
             expectBamReadsBack(h, h.stem + ".bam", plain + "/calls.bam", "Assemcall", h.shownStem + ".g.vcf.gz");
         }},
        {"BamAndCram",
         [](const Hostile& h, const std::string& plain) {
             h.olvex(plus(simRun(), {"--algo", "Bamsink", h.stem + ".bam", "--algo", "Bamsink", h.stem + ".cram"}));
             runOk(plus(withOlvex(simRun()),
                        {"--algo", "Bamsink", plain + "/reads.bam", "--algo", "Bamsink", plain + "/reads.cram"}));
             expectBamReadsBack(h, h.stem + ".bam", plain + "/reads.bam", "Bamsink", h.shownStem + ".bam");
             expectBamReadsBack(h, h.stem + ".cram", plain + "/reads.cram", "Bamsink", h.shownStem + ".cram");
         }},
        // A metrics table: its first line is the command line, the rest the
        // plain run's table.
        {"MetricsTable",
         [](const Hostile& h, const std::string& plain) {
             h.olvex(plus(simRun(), {"--algo", "Phredhist", h.stem + ".txt"}));
             runOk(plus(withOlvex(simRun()), {"--algo", "Phredhist", plain + "/hist.txt"}));
             const std::vector<std::string> got = splitLines(readFile(h.stem + ".txt")),
                                            want = splitLines(readFile(plain + "/hist.txt"));
             ASSERT_EQ(got.size(), want.size());
             EXPECT_EQ(got[0].rfind("#ZelkorinCommandLine: ", 0), 0u) << got[0];
             EXPECT_TRUE(endsWith(got[0], "--algo Phredhist " + h.shownStem + ".txt")) << got[0];
             EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
                       std::vector<std::string>(want.begin() + 1, want.end()));
         }},
        // Duplicate-marking metrics of two shards under hostile names, read
        // by their own merge: the table of the same partials under plain
        // names.
        {"TwinflagPartialsMerged",
         [](const Hostile& h, const std::string& plain) {
             const std::string score = h.stem + ".score.txt.gz";
             h.olvex({"-i", dataPath("sim/sim.bam"), "--algo", "Pairtally", score});
             std::vector<std::string> merge = {"--algo", "Twinflag", "--merge", h.stem + ".txt"},
                                      plainMerge = {olvexBin(), "--algo", "Twinflag", "--merge", plain + "/m.txt"};
             for (const char* shard : {"chr1", "chr2"}) {
                 const std::string part = h.stem + "." + shard;
                 // The run covers chr1 and chr2, one shard each.
                 h.olvex({"-i", dataPath("sim/sim.bam"), "--interval", "chr1,chr2", "--shard", shard, "--algo",
                          "Twinflag", "--score_info", score, "--metrics", part + ".txt", part + ".bam"});
                 EXPECT_EQ(samtoolsView({part + ".bam"}).empty(), false);
                 merge.push_back(part + ".txt");
                 plainMerge.push_back(plain + "/" + shard + ".txt");
                 writeFile(plainMerge.back(), readFile(part + ".txt"));
             }
             h.olvex(merge);
             runOk(plainMerge);
             const std::vector<std::string> got = splitLines(readFile(h.stem + ".txt")),
                                            want = splitLines(readFile(plain + "/m.txt"));
             ASSERT_EQ(got.size(), want.size());
             ASSERT_GT(got.size(), 2u);
             EXPECT_TRUE(endsWith(
                 got[0], "--merge " + h.shownStem + ".txt " + h.shownStem + ".chr1.txt " + h.shownStem + ".chr2.txt"))
                 << got[0];
             EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()),
                       std::vector<std::string>(want.begin() + 1, want.end()));
         }},
    };
}

class RecordedCommandLine : public ::testing::TestWithParam<RecordedCase> {};

TEST_P(RecordedCommandLine, HostileNamesReadBackWhole) {
    for (const char* tool : {"bcftools", "samtools"}) ASSERT_TRUE(requireProgram(tool));
    Hostile h;
    TempDir plain;
    GetParam().check(h, plain.path());
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordedCommandLine, ::testing::ValuesIn(recordedCases()),
                         [](const ::testing::TestParamInfo<RecordedCase>& info) { return info.param.name; });

}  // namespace

}  // namespace RecordedCommandLine_test
