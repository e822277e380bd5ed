// The merges that join text or table partials (call statistics, duplication
// metrics, calibration counts) through the executable, over partials made
// by real --shard runs of the bundled fixtures: a partial that does not
// belong with the first (another sample or library, another column set or
// layout, a run with other options, a byte copy covering the regions of its
// original, a partial without the record of its run), one file named twice
// by any spelling, an empty partial and one cut at a line end are each
// refused naming the partial, no output is left and every partial keeps its
// bytes. The shards of one run, whatever their thread counts and shard
// sizes, join into what one run over the whole genome writes.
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

// The partials of one merge kind, made by sharded runs.
struct Kind {
    std::string what;
    std::vector<std::string> merge;     // the algo segment before the output
    std::string first, second;          // two partials of one run, together its whole genome
    std::string otherSample;            // a partial of another sample or library
    std::string otherColumns;           // a partial of another column set or layout
    std::string sampleWhy, columnsWhy;  // what the refusals say after the partial's name
    std::string firstRegion;            // the regions `first` covers, as a refusal names them
    std::string otherOptions;           // second's shard with a read filter more
    std::vector<std::string> tiles;     // partials of one run over the whole genome, one with other threads and sizes
    std::string middleGap;              // what the first and last tiles leave between them
    std::string whole;                  // what one run over the whole genome writes
    int wholeSkips = 0;                 // leading lines of `whole` that name its run, not compared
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
        // Options a partial does not record: thread count, shard and window
        // sizes, the temporary folder, the progress lines.
        const std::string temp = file("tmp");
        std::filesystem::create_directory(temp);
        const std::vector<std::string> otherSizes = {"-t",         "3",  "--traverse_param", "457/61",
                                                     "--temp_dir", temp, "--progress",       "2"};
        const std::vector<std::string> readFilter = {"--read_filter", "MapQualFilter,min_map_qual=20"};
        auto with = [](std::vector<std::string> words, const std::vector<std::string>& extra) {
            words.insert(words.begin() + 1, extra.begin(), extra.end());
            return words;
        };

        // Call statistics of the tumor/normal pair; the other sample's swaps
        // the two roles.
        auto pileup = [&](const std::string& shard, const char* t, const char* n, const std::string& out,
                          const std::vector<std::string>& extra = {}) {
            std::vector<std::string> argv = {olvexBin(), "-r", ref, "-i", tumor, "-i", normal};
            if (!shard.empty()) argv.insert(argv.end(), {"--shard", shard});
            argv.insert(argv.end(), {"--algo", "Somapile", "--tumor_sample", t, "--normal_sample", n,
                                     "--call_stats_out", file(out), file(out + ".vcf.gz")});
            runOk(with(argv, extra));
            return file(out);
        };
        Kind stats;
        stats.what = "Somapile --merge_txt";
        stats.merge = {"--algo", "Somapile", "--merge", "--merge_txt"};
        stats.first = pileup("chr1,chr2", "T", "N", "csA.txt");
        stats.second = pileup("chr3", "T", "N", "csB.txt");
        stats.otherSample = pileup("chr3", "N", "T", "csOther.txt");
        // Another column set: the last column of every row and header gone.
        std::string narrow;
        for (const std::string& line : splitLines(readFile(stats.second)))
            narrow += (line[0] == '#' ? line : line.substr(0, line.rfind('\t'))) + "\n";
        stats.otherColumns = file("csNarrow.txt");
        writeFile(stats.otherColumns, narrow);
        stats.sampleWhy = ", line 3: tumor_name is \"N\" where " + stats.first + ", line 3 has \"T\"";
        stats.columnsWhy = " has 50 columns where " + stats.first + " has 51";
        stats.firstRegion = "chr1:1-220000";
        stats.otherOptions = pileup("chr3", "T", "N", "csFiltered.txt", readFilter);
        // A text partial is appended whole, its rows one stretch of the
        // genome; its files tell the order of contigs: the middle one has
        // rows on chr1 and chr3 (chr2 has none).
        stats.tiles = {pileup("chr1:1-10000", "T", "N", "csTile1.txt"),
                       pileup("chr1:10001-220000,chr2,chr3:1-1000", "T", "N", "csTile2.txt", otherSizes),
                       pileup("chr3:1001-60000", "T", "N", "csTile3.txt")};
        stats.middleGap = "chr1:10001-220000";
        stats.whole = pileup("", "T", "N", "csWhole.txt");
        kinds_->push_back(stats);

        // Duplication metrics of the tumor's library; the other library is
        // the normal's; a whole run's final table has other columns. The
        // shards of one run read one score file.
        std::map<std::string, std::string> scores;
        for (const std::string& bam : {tumor, normal}) {
            scores[bam] = file(std::filesystem::path(bam).stem().string() + ".score.txt.gz");
            runOk({olvexBin(), "-i", bam, "--algo", "Pairtally", scores[bam]});
        }
        auto dups = [&](const std::string& bam, const std::string& shard, const std::string& out,
                        const std::vector<std::string>& extra = {}) {
            std::vector<std::string> argv = {olvexBin(), "-i", bam};
            if (!shard.empty()) argv.insert(argv.end(), {"--shard", shard});
            argv.insert(argv.end(), {"--algo", "Twinflag", "--score_info", scores.at(bam), "--metrics", file(out),
                                     file(out + ".bam")});
            runOk(with(argv, extra));
            return file(out);
        };
        Kind metrics;
        metrics.what = "Twinflag --merge";
        metrics.merge = {"--algo", "Twinflag", "--merge"};
        metrics.first = dups(tumor, "chr1", "dupA.txt");
        metrics.second = dups(tumor, "chr2,chr3,NO_COOR", "dupB.txt");
        metrics.otherSample = dups(normal, "chr2,chr3,NO_COOR", "dupOther.txt");
        metrics.otherColumns = dups(tumor, "", "dupFinal.txt");
        metrics.sampleWhy = " names library \"libN\", which " + metrics.first + " does not name";
        metrics.columnsWhy = " is a final metrics table, not the partial form a --shard run writes";
        metrics.firstRegion = "chr1:1-220000";
        metrics.otherOptions = dups(tumor, "chr2,chr3,NO_COOR", "dupFiltered.txt", readFilter);
        metrics.tiles = {metrics.first, dups(tumor, "chr3", "dupC.txt"),
                         dups(tumor, "chr2,NO_COOR", "dupRest.txt", otherSizes)};
        metrics.middleGap = "chr3:1-60000";
        metrics.whole = metrics.otherColumns;
        metrics.wholeSkips = 1;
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
                          const std::string& out, const std::vector<std::string>& runExtra = {}) {
            std::vector<std::string> argv = {olvexBin(), "-r", pmRef, "-i", bam};
            if (!shard.empty()) argv.insert(argv.end(), {"--shard", shard});
            argv.insert(argv.end(), {"--algo", "Phredmend", "-k", known});
            argv.insert(argv.end(), extra.begin(), extra.end());
            argv.push_back(file(out));
            runOk(with(argv, runExtra));
            return file(out);
        };
        const std::string small = dataPath("pmnd/small/small.bam");
        Kind calibration;
        calibration.what = "Phredmend --merge";
        calibration.merge = {"--algo", "Phredmend", "--merge"};
        calibration.first = counts(small, "ctgA:1-7777", {}, "pmA");
        calibration.second = counts(small, "ctgA:7778-24000", {}, "pmB");
        calibration.otherSample = counts(renamed, "ctgA:7778-24000", {}, "pmOther");
        calibration.otherColumns = counts(small, "ctgA:7778-24000", {"--cycle_val_max", "300"}, "pmWide");
        calibration.sampleWhy = " does not belong with " + calibration.first + ": its read groups are ";
        calibration.columnsWhy = " does not belong with " + calibration.first +
                                 ": its maximum_cycle_value is 300, that of " + calibration.first + " 500";
        calibration.firstRegion = "ctgA:1-7777";
        calibration.otherOptions = counts(small, "ctgA:7778-24000", {}, "pmFiltered", readFilter);
        calibration.tiles = {calibration.first, counts(small, "ctgA:7778-15000", {}, "pmC"),
                             counts(small, "ctgA:15001-24000", {}, "pmRest", otherSizes)};
        calibration.middleGap = "ctgA:7778-15000";
        calibration.whole = counts(small, "", {}, "pmWhole.table");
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

// A merge of `partials` into `out` that must be refused: exit status 1, the
// message `message` (and `also` after it) on standard error, no output, and
// every partial keeps its bytes.
void expectRefused(const Kind& kind, const std::string& out, const std::vector<std::string>& partials,
                   const std::string& message, const std::string& also = {}) {
    std::map<std::string, std::string> before;
    for (const std::string& p : partials) before[p] = readFile(p);
    const CommandResult r = mergeRun(kind, out, partials);
    EXPECT_EQ(r.status, 1) << r.err;
    const size_t at = r.err.find(message);
    EXPECT_NE(at, std::string::npos) << message << "\n" << r.err;
    if (at != std::string::npos) {
        EXPECT_NE(r.err.find(also, at), std::string::npos) << also << "\n" << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(out));
    for (const auto& [p, bytes] : before) EXPECT_EQ(readFile(p), bytes) << p;
}

// The bytes of a partial without the record of its run, as an older olvex
// wrote it: a text partial without its record line, a calibration partial
// without its last field (the record's length and text).
std::string withoutRecord(const std::string& bytes) {
    const size_t text = bytes.find("#ZelkorinPartial: ");
    if (text != std::string::npos) return bytes.substr(0, text) + bytes.substr(bytes.find('\n', text) + 1);
    const size_t field = bytes.rfind("regions=");
    return field == std::string::npos || field < 4 ? bytes : bytes.substr(0, field - 4);
}

// A text partial without its end line; empty for a binary one.
std::string withoutEndLine(const std::string& bytes) {
    const size_t end = bytes.rfind("\n#END ");
    return end == std::string::npos ? std::string() : bytes.substr(0, end + 1);
}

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
            {"a partial cut at a line end", cut, " is cut"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            expectRefused(kind, out, {kind.first, c.partial}, prefix + c.partial + c.why);
        }
    }
}

// Partials that are no shards of one run by their records: a byte copy of
// the first (its regions counted twice), a shard of a run with a read filter
// more, a partial an older olvex wrote (no record), a text partial without
// its end line, a set with a shard left out. Each is refused naming both
// files where two are at odds, or the first gap in the run's cover; no
// output is left and every partial keeps its bytes.
TEST_F(TableMerges, PartialsOfOtherRunsOrRegionsAreRefused) {
    ASSERT_NE(kinds_, nullptr);
    for (const Kind& kind : *kinds_) {
        SCOPED_TRACE(kind.what);
        const std::string out = file("merged.out");
        const std::string base = file(std::filesystem::path(kind.second).filename().string());
        const std::string copy = file(std::filesystem::path(kind.first).filename().string()) + ".copy";
        const std::string older = base + ".older", noEnd = base + ".noend";
        writeFile(copy, readFile(kind.first));
        writeFile(older, withoutRecord(readFile(kind.second)));
        ASSERT_NE(readFile(older), readFile(kind.second)) << "the record is found";
        const std::string cutEnd = withoutEndLine(readFile(kind.second));
        writeFile(noEnd, cutEnd);
        const std::string lead = kind.merge[1] + ": " + kind.merge.back() + ": ";
        struct Case {
            const char* what;
            std::vector<std::string> partials;
            std::string message;  // after "NAME: OPTION: "
            std::string also;     // further in it
        } cases[] = {
            {"a byte copy of the first",
             {kind.first, kind.second, copy},
             "partial files " + kind.first + " and " + copy + " overlap: both cover " + kind.firstRegion,
             {}},
            {"a byte copy given first",
             {copy, kind.second, kind.first},
             "partial files " + copy + " and " + kind.first + " overlap: both cover " + kind.firstRegion,
             {}},
            {"a shard of a run with a read filter more",
             {kind.first, kind.otherOptions},
             "partial file " + kind.otherOptions + " differs from " + kind.first + " in its options (",
             "--read_filter=MapQualFilter,min_map_qual=20, "},
            {"a partial an older olvex wrote",
             {kind.first, older},
             "partial file " + older +
                 " records neither its regions nor its options: it is no partial file of a --shard run, or an older "
                 "olvex wrote it",
             {}},
            {"a partial without its end line",
             {kind.first, noEnd},
             "partial file " + noEnd + " is cut, or an older olvex wrote it: its end line \"#END N\" is missing",
             {}},
            {"the middle shard left out",
             {kind.tiles.back(), kind.tiles.front()},
             "the partial files leave a gap in their run's cover: none covers " + kind.middleGap + "\n",
             {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (c.partials.back() == noEnd && cutEnd.empty()) continue;  // a binary partial has no end line
            expectRefused(kind, out, c.partials, lead + c.message, c.also);
        }
    }
}

// The shards of one run, one of them run with other thread counts, shard
// and window sizes, temporary folder and progress lines, given in any
// order: their merge holds what one run over the whole genome writes.
TEST_F(TableMerges, ShardsOfOneRunJoinAsTheWholeRun) {
    ASSERT_NE(kinds_, nullptr);
    for (const Kind& kind : *kinds_) {
        SCOPED_TRACE(kind.what);
        const std::vector<std::string>& given = kind.tiles;
        const std::vector<std::string> orders[] = {given, {given.rbegin(), given.rend()}};
        std::vector<std::string> want = splitLines(readFile(kind.whole));
        ASSERT_GT(want.size(), size_t(kind.wholeSkips) + 1);
        want.erase(want.begin(), want.begin() + kind.wholeSkips);
        for (const auto& partials : orders) {
            const std::string out = file("joined.out");
            std::filesystem::remove(out);
            const CommandResult r = mergeRun(kind, out, partials);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> got = splitLines(readFile(out));
            ASSERT_GE(got.size(), size_t(kind.wholeSkips));
            got.erase(got.begin(), got.begin() + kind.wholeSkips);
            EXPECT_EQ(got, want);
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
