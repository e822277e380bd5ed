// The merges that join text or table partials (call statistics, duplication
// metrics, calibration counts) through the executable, over partials made
// by real --shard runs of the bundled fixtures: a partial that does not
// belong with the first (another sample or library, another column set or
// layout), one file named twice by any spelling, an empty partial and one
// cut at a line end are each refused naming the partial, no output is left
// and every partial keeps its bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "main/RunSupport.h"
#include "support/TestSupport.h"

namespace TableMerges_test {

using namespace olvex::test;

namespace {

// The partials of one merge kind, made by sharded runs.
struct Kind {
    std::string what;
    std::vector<std::string> merge;     // the algo segment before the output
    std::string first, second;          // two partials of one run
    std::string otherSample;            // a partial of another sample or library
    std::string otherColumns;           // a partial of another column set or layout
    std::string sampleWhy, columnsWhy;  // what the refusals say after the partial's name
};

// The bytes of `path` up to its last line end before the end: the file as a
// crash at a line end leaves it (a binary file without one: its first half).
std::string cutAtALineEnd(const std::string& bytes) {
    const size_t end = bytes.size() > 1 ? bytes.rfind('\n', bytes.size() - 2) : std::string::npos;
    return end == std::string::npos ? bytes.substr(0, bytes.size() / 2) : bytes.substr(0, end + 1);
}

class TableMerges : public testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* p : {"samtools", "tabix"})
            if (!requireProgram(p)) GTEST_FAIL() << p << " is missing";
        dir_ = new TempDir();
        kinds_ = new std::vector<Kind>();
        const std::string ref = dataPath("sim/ref.fa"), tumor = dataPath("somatic/tumor.bam"),
                          normal = dataPath("somatic/normal.bam");

        // Call statistics of the tumor/normal pair; the other sample's swaps
        // the two roles.
        auto pileup = [&](const std::string& shard, const char* t, const char* n, const std::string& out) {
            runOk({olvexBin(), "-r", ref, "-i", tumor, "-i", normal, "--shard", shard, "--algo", "Somapile",
                   "--tumor_sample", t, "--normal_sample", n, "--call_stats_out", file(out), file(out + ".vcf.gz")});
            return file(out);
        };
        Kind stats{"Somapile --merge_txt", {"--algo", "Somapile", "--merge", "--merge_txt"}};
        stats.first = pileup("chr1:1-3000", "T", "N", "csA.txt");
        stats.second = pileup("chr3:1-2000", "T", "N", "csB.txt");
        stats.otherSample = pileup("chr3:1-2000", "N", "T", "csOther.txt");
        // Another column set: the last column of every row and header gone.
        std::string narrow;
        for (const std::string& line : splitLines(readFile(stats.second)))
            narrow += (line[0] == '#' ? line : line.substr(0, line.rfind('\t'))) + "\n";
        stats.otherColumns = file("csNarrow.txt");
        writeFile(stats.otherColumns, narrow);
        stats.sampleWhy = ", line 3: tumor_name is \"N\" where " + stats.first + ", line 3 has \"T\"";
        stats.columnsWhy = " has 50 columns where " + stats.first + " has 51";
        kinds_->push_back(stats);

        // Duplication metrics of the tumor's library; the other library is
        // the normal's; a whole run's final table has other columns.
        auto dups = [&](const std::string& bam, const std::string& shard, const std::string& out) {
            const std::string score = file(out + ".score.txt.gz");
            runOk({olvexBin(), "-i", bam, "--algo", "Pairtally", score});
            std::vector<std::string> argv = {olvexBin(), "-i", bam};
            if (!shard.empty()) argv.insert(argv.end(), {"--shard", shard});
            argv.insert(argv.end(),
                        {"--algo", "Twinflag", "--score_info", score, "--metrics", file(out), file(out + ".bam")});
            runOk(argv);
            return file(out);
        };
        Kind metrics{"Twinflag --merge", {"--algo", "Twinflag", "--merge"}};
        metrics.first = dups(tumor, "chr1", "dupA.txt");
        metrics.second = dups(tumor, "chr3", "dupB.txt");
        metrics.otherSample = dups(normal, "chr3", "dupOther.txt");
        metrics.otherColumns = dups(tumor, "", "dupFinal.txt");
        metrics.sampleWhy = " names library \"libN\", which " + metrics.first + " does not name";
        metrics.columnsWhy = " is a final metrics table, not the partial form a --shard run writes";
        kinds_->push_back(metrics);

        // Calibration counts of the small fixture; the other sample's read
        // groups are renamed, the other layout counts cycles up to 300.
        const std::string pmRef = dataPath("pmnd/small/ref.fa"), known = dataPath("pmnd/small/known.vcf.gz");
        const std::string renamed = file("renamed.bam");
        writeFile(file("renamed.sam"), [&] {
            std::string sam = runOk({"samtools", "view", "-h", "--no-PG", dataPath("pmnd/small/small.bam")});
            for (size_t at = sam.find("rgA"); at != std::string::npos; at = sam.find("rgA", at)) sam[at + 2] = 'X';
            return sam;
        }());
        runOk({"samtools", "view", "-b", "--no-PG", "-o", renamed, file("renamed.sam")});
        runOk({"samtools", "index", renamed});
        auto counts = [&](const std::string& bam, const std::string& shard, const std::vector<std::string>& extra,
                          const std::string& out) {
            std::vector<std::string> argv = {olvexBin(), "-r",     pmRef,       "-i", bam,  "--shard",
                                             shard,      "--algo", "Phredmend", "-k", known};
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(file(out));
            runOk(argv);
            return file(out);
        };
        const std::string small = dataPath("pmnd/small/small.bam");
        Kind calibration{"Phredmend --merge", {"--algo", "Phredmend", "--merge"}};
        calibration.first = counts(small, "ctgA:1-7777", {}, "pmA");
        calibration.second = counts(small, "ctgA:7778-15000", {}, "pmB");
        calibration.otherSample = counts(renamed, "ctgA:7778-15000", {}, "pmOther");
        calibration.otherColumns = counts(small, "ctgA:7778-15000", {"--cycle_val_max", "300"}, "pmWide");
        calibration.sampleWhy = " does not belong with " + calibration.first + ": its read groups are ";
        calibration.columnsWhy = " does not belong with " + calibration.first +
                                 ": its maximum_cycle_value is 300, that of " + calibration.first + " 500";
        kinds_->push_back(calibration);
    }
    static void TearDownTestSuite() {
        delete kinds_;
        delete dir_;
        kinds_ = nullptr;
        dir_ = nullptr;
    }
    static std::string file(const std::string& name) { return dir_->file(name); }

    static TempDir* dir_;
    static std::vector<Kind>* kinds_;
};
TempDir* TableMerges::dir_ = nullptr;
std::vector<Kind>* TableMerges::kinds_ = nullptr;

CommandResult mergeRun(const Kind& kind, const std::string& out, const std::vector<std::string>& partials) {
    std::vector<std::string> argv = {olvexBin()};
    argv.insert(argv.end(), kind.merge.begin(), kind.merge.end());
    argv.push_back(out);
    argv.insert(argv.end(), partials.begin(), partials.end());
    return run(argv);
}

}  // namespace

// The two partials of one run merge; each partial that does not belong, or
// is named twice, empty or cut, is refused naming it.
TEST_F(TableMerges, PartialsThatDoNotBelongAreRefusedNamingThem) {
    ASSERT_NE(kinds_, nullptr);
    for (const Kind& kind : *kinds_) {
        SCOPED_TRACE(kind.what);
        const std::string out = file("merged.out");
        const CommandResult whole = mergeRun(kind, out, {kind.first, kind.second});
        ASSERT_EQ(whole.status, 0) << whole.err;
        std::filesystem::remove(out);

        const std::string base = file(std::filesystem::path(kind.first).filename().string());
        const std::string link = base + ".link", hard = base + ".hard", empty = base + ".empty", cut = base + ".cut";
        std::filesystem::remove(link);
        std::filesystem::remove(hard);
        ASSERT_EQ(symlink(kind.first.c_str(), link.c_str()), 0);
        ASSERT_EQ(::link(kind.first.c_str(), hard.c_str()), 0);
        writeFile(empty, "");
        writeFile(cut, cutAtALineEnd(readFile(kind.second)));
        const std::string prefix = kind.merge[1] + ": " + kind.merge.back() + ": partial file ";
        struct Case {
            const char* what;
            std::string partial;  // the refused one, given after kind.first
            std::string why;      // after its name
        } cases[] = {
            {"another sample or library", kind.otherSample, kind.sampleWhy},
            {"another column set", kind.otherColumns, kind.columnsWhy},
            {"the same path twice", kind.first, " is given twice"},
            {"a symbolic link to the first", link, " is the same file as " + kind.first},
            {"a hard link to the first", hard, " is the same file as " + kind.first},
            {"an empty partial", empty, " is empty"},
            {"a partial cut at a line end", cut, " is cut: "},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::vector<std::string> partials = {kind.first, c.partial};
            std::map<std::string, std::string> before;
            for (const std::string& p : partials) before[p] = readFile(p);
            const CommandResult r = mergeRun(kind, out, partials);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(prefix + c.partial + c.why), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
            for (const auto& [p, bytes] : before) EXPECT_EQ(readFile(p), bytes) << p;
        }
    }
}

// A merge and a --shard run whose output cannot be written (a full file
// system) fail naming the output and the system's reason, and leave nothing.
TEST_F(TableMerges, FullDiskLeavesNoOutput) {
    ASSERT_NE(kinds_, nullptr);
    const std::string dir = file("full");
    SmallFileSystem small(dir, 4096);
    if (!small.mounted()) GTEST_SKIP() << "no small file system: " << small.reason();
    // One byte takes the file system's only page: nothing more fits.
    writeFile(dir + "/filler", "x");
    auto expectNothingLeft = [&](const CommandResult& r, const std::string& out) {
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(out), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        EXPECT_EQ(entries(dir), std::set<std::string>{"filler"});
    };
    for (const Kind& kind : *kinds_) {
        SCOPED_TRACE(kind.what);
        const std::string out = dir + "/merged.out";
        expectNothingLeft(mergeRun(kind, out, {kind.first, kind.second}), out);
    }
    const std::string partial = dir + "/pm.partial";
    expectNothingLeft(
        run({olvexBin(), "-r", dataPath("pmnd/small/ref.fa"), "-i", dataPath("pmnd/small/small.bam"), "--shard",
             "ctgA:1-7777", "--algo", "Phredmend", "-k", dataPath("pmnd/small/known.vcf.gz"), partial}),
        partial);
}

}  // namespace TableMerges_test
