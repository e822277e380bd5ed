// What the executable's own options set, seen from inside a run that
// starts up and ends normally.
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "algo/partial/InputIdentity.h"
#include "main/Run.h"
#include "readdata/ReadCache.h"
#include "support/TestSupport.h"

namespace RunOptions_test {

using olvex::test::dataPath;
using olvex::test::requireProgram;
using olvex::test::run;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

// Starts a run in this process with `args` (the executable's name first is
// added), hands it to `check`, then runs its phases and teardown.
template <class Check>
void withRun(std::vector<std::string> args, Check check) {
    // Goes in before the pointers below are taken: inserting shifts the strings, which would leave
    // earlier pointers aimed at the wrong text. `args` is a by-value copy, so the caller's list is
    // unchanged.
    args.insert(args.begin(), "olvex");
    // Pointers into the strings of `args`, which stays untouched until teardown. The closing null
    // follows the argv convention and isn't part of the count passed to startUp, which is
    // args.size().
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::Run run;
    // Standard error is held from before start-up until after teardown, and the text is then
    // dropped, so the run's own output stays out of the test log. gtest permits one stderr capture
    // at a time, so GetCapturedStderr has to end this one before the next withRun.
    testing::internal::CaptureStderr();
    run.startUp(static_cast<int>(args.size()), argv.data());
    run.initPhase();
    // With --passthru, or without a reference and inputs, there is nothing to traverse, and the
    // run goes straight from the init phase to the done phase.
    if (run.mode() != NON_TRAVERSAL_MODE) run.executePhase();
    run.donePhase();
    // Called after the phases but before teardown, while the run's options, work list and
    // temporary folder still exist. A failed ASSERT inside `check` returns from that callable
    // alone, so teardown and the end of the capture still happen.
    check(run);
    run.teardown();
    testing::internal::GetCapturedStderr();
    // The level is process-wide and --progress changes it; back to 1, the default that
    // DefaultsOfANonTraversalRun expects, whatever order the tests run in.
    progressLevel = 1;
}

// Suffixes are binary multiples in either case: "3m" is 3 * 1048576 = 3145728 and "5k" is 5 * 1024
// = 5120. Exactly one suffix letter may follow the digits, so "2gb" is refused, as is a suffix
// with no number.
TEST(RunOptions, MemorySizes) {
    struct Case {
        const char* text;
        bool ok;
        int64_t bytes;
    } cases[] = {
        {"0", true, 0},
        {"6442450944", true, 6442450944},
        {"2g", true, 2147483648},
        {"2G", true, 2147483648},
        {"3m", true, 3145728},
        {"3M", true, 3145728},
        {"5k", true, 5120},
        {"5K", true, 5120},
        {"2x", false, 0},
        {"2gb", false, 0},
        {"g", false, 0},
        {"", false, 0},
        {"99999999999G", false, 0},  // overflows int64
        // The one decimal reading of every option's number.
        {"+3m", true, 3145728},
        {"010", true, 10},
        {"-5", false, 0},
        {"-1k", false, 0},
        {" 5", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {"-", false, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no accepted row expects, so a parser that returned true without
        // storing a result would fail even on the "0" row.
        int64_t bytes = -1;
        EXPECT_EQ(parseMemorySize(c.text, bytes), c.ok) << c.text;
        // For refused text only the return value is checked; what is left in `bytes` is not part
        // of the test.
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(RunOptions, DefaultsOfANonTraversalRun) {
    // The variable would otherwise supply a temporary folder from the caller's environment, and
    // the check for an empty tempDir would depend on who runs the test.
    unsetenv("ZELKORIN_TMPDIR");
    withRun({"--algo", "FrameProbe"}, [](::Run& run) {
        const RunOptions& o = run.options;
        EXPECT_EQ(o.mode, NON_TRAVERSAL_MODE);
        EXPECT_EQ(o.shardSize, 1000000u);
        EXPECT_EQ(o.windowSize, 1000u);
        EXPECT_EQ(o.groupLengthLimit, 1000000);
        EXPECT_EQ(o.groupContigLimit, 10);
        EXPECT_EQ(o.withinGroupPolicy, STEAL_LAST);
        EXPECT_EQ(o.betweenGroupPolicy, STEAL_RANDOM_GROUP);
        EXPECT_EQ(o.threadCount, get_nprocs());
        EXPECT_EQ(o.schedulerCapacity, 1000000u);
        // 6 GiB: 6 * 1073741824.
        EXPECT_EQ(o.schedulerMemoryCapacity, 6442450944);
        EXPECT_FALSE(o.skipNoCoor);
        EXPECT_TRUE(o.tempDir.empty());
        EXPECT_EQ(progressLevel, 1);
        EXPECT_EQ(run.context.mode, NON_TRAVERSAL_MODE);
        EXPECT_EQ(run.context.commandLine, "olvex --algo FrameProbe");
        // The context borrows this pointer; the run keeps ownership.
        EXPECT_EQ(run.context.coop, run.coop.get());
        EXPECT_TRUE(run.contigs.empty());
        EXPECT_EQ(run.context.cache, nullptr);
        ASSERT_EQ(run.algos.size(), 1u);
        EXPECT_EQ(run.algos[0]->name, "FrameProbe");
    });
}

TEST(RunOptions, EveryOptionTakesEffect) {
    TempDir tmp;
    // Set to a different folder so that the tempDir check shows --temp_dir winning over the
    // variable. It must stay set for the whole run and is removed afterwards for the tests that
    // follow.
    setenv("ZELKORIN_TMPDIR", "/ignored/by/option", 1);
    // Numbers in any decimal spelling the algos' options take: a sign, a
    // leading zero.
    withRun(
        {"-t",
         "+2",
         "-r",
         dataPath("sim/ref.fa"),
         "--traverse_param",
         "500000/200",
         "--traverse_group_ref_len",
         "0",
         "--traverse_group_chr_num",
         "04",
         "--inter_traverse_group_steal_policy",
         "MOST",
         "--intra_traverse_group_steal_policy",
         "First",
         "--scheduler_capacity",
         "77",
         "--scheduler_memory_capacity",
         "2g",
         "--skip_no_coor",
         "--progress",
         "2",
         "--temp_dir",
         tmp.path(),
         "--cram_read_options",
         "decode_md=0,ignore_md5=1",
         "--algo",
         "FrameProbe"},
        [&](::Run& run) {
            const RunOptions& o = run.options;
            EXPECT_EQ(o.mode, TRAVERSAL_MODE);
            EXPECT_EQ(o.threadCount, 2);
            EXPECT_EQ(o.shardSize, 500000u);
            EXPECT_EQ(o.windowSize, 200u);
            EXPECT_EQ(o.groupLengthLimit, 1);  // below 1 becomes 1
            EXPECT_EQ(o.groupContigLimit, 4);
            // "inter" maps to the policy between groups and "intra" to the one within a group. The
            // two values differ from each other and from the defaults, so swapped or ignored
            // options would show. The spellings "MOST" and "First" also show that upper and mixed
            // case are accepted.
            EXPECT_EQ(o.betweenGroupPolicy, STEAL_MOST);
            EXPECT_EQ(o.withinGroupPolicy, STEAL_FIRST);
            EXPECT_EQ(o.schedulerCapacity, 77u);
            EXPECT_EQ(o.schedulerMemoryCapacity, 2147483648);
            EXPECT_TRUE(o.skipNoCoor);
            EXPECT_EQ(progressLevel, 2);
            // The run lives in this process, so the pid in the folder's name is the test's own.
            EXPECT_EQ(o.tempDir, tmp.path() + "/job" + std::to_string(getpid()));
            EXPECT_EQ(run.context.tempDir, o.tempDir);
            EXPECT_EQ(access(o.tempDir.c_str(), F_OK), 0);
            EXPECT_EQ(o.cramReadOptions, (std::map<std::string, std::string>{{"decode_md", "0"}, {"ignore_md5", "1"}}));
            EXPECT_EQ(run.context.reference, o.reference);
            // Three reference contigs; --skip_no_coor keeps "NO_COOR" out.
            EXPECT_EQ(run.contigs.size(), 3u);
            EXPECT_EQ(run.workList.items.size(), 3u);
            EXPECT_NE(o.commandLine.find("decode_md=0,ignore_md5=1 --algo"), std::string::npos);
        });
    unsetenv("ZELKORIN_TMPDIR");
    // Teardown has finished by now: the job folder that existed inside the check must be gone,
    // while `tmp` itself is still alive.
    EXPECT_EQ(access((tmp.path() + "/job" + std::to_string(getpid())).c_str(), F_OK), -1);
}

// The value is shard/window, and either side may be missing: "300" sets the shard size and keeps
// the window of 1000, "/50" sets the window and keeps the shard size of 1000000.
TEST(RunOptions, TraverseParamKeepsWhatIsLeftOut) {
    withRun({"--traverse_param", "300", "--passthru", "--algo", "FrameProbe"}, [](::Run& run) {
        EXPECT_EQ(run.options.shardSize, 300u);
        EXPECT_EQ(run.options.windowSize, 1000u);
    });
    withRun({"--traverse_param", "/50", "--passthru", "--algo", "FrameProbe"}, [](::Run& run) {
        EXPECT_EQ(run.options.shardSize, 1000000u);
        EXPECT_EQ(run.options.windowSize, 50u);
    });
}

TEST(RunOptions, ModesAndShards) {
    withRun({"-i", dataPath("sim/sim.bam"), "--shard", "chr1:1-1000", "--shard", "chr2", "--algo", "FrameProbe"},
            [](::Run& run) {
                EXPECT_EQ(run.options.mode, SHARDED_TRAVERSAL_MODE);
                EXPECT_EQ(run.context.mode, SHARDED_TRAVERSAL_MODE);
                // Fatal on null, because the checks below dereference the cache.
                ASSERT_NE(run.options.cache, nullptr);
                EXPECT_EQ(run.context.cache, run.options.cache);
                EXPECT_EQ(run.options.inputSet, run.options.cache->getInputSet());
                EXPECT_EQ(run.options.shardMap.size(), 2u);
                // The inputs' merged contigs; FrameProbe needs no unmapped pass.
                EXPECT_EQ(run.contigs.size(), 3u);
                EXPECT_EQ(run.workList.items.size(), 2u);
                // Regions are 1-based and inclusive, so chr1:1-1000 gives 1000 bases; chr2 without
                // a range counts in full, 150000.
                EXPECT_EQ(run.workList.totalBases, 1000 + 150000);
            });
    // --passthru overrides the reference, which without it would make this a traversal run.
    withRun({"-r", dataPath("sim/ref.fa"), "--passthru", "--algo", "FrameProbe"},
            [](::Run& run) { EXPECT_EQ(run.options.mode, NON_TRAVERSAL_MODE); });
}

// What a sharded run hands its partial files to record: its options that
// change what is counted, in command-line order under their long names (not
// the thread count, the temporary folder, shard and window sizes, progress
// lines or the shards) with the files it reads by their identity, the work
// list's regions: the shards within the padded intervals, neighbours joined,
// the unmapped pass as NO_COOR (which a run with intervals leaves out), and
// the whole run's cover. A run that is not sharded records nothing.
TEST(RunOptions, PartialRunRecord) {
    TempDir tmp;
    const std::string bam = dataPath("sim/sim.bam"), bed = tmp.file("t.bed");
    // BED starts are 0-based and ends exclusive. With the padding of 10 used below, chr1 becomes
    // 490-810, while chr2 already spans its whole contig and is cut back to 0-150000.
    writeFile(bed, "chr1\t500\t800\nchr2\t0\t150000\n");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> options;
        std::vector<PartialRegion> regions;
        std::vector<PartialRegion> cover;
    };
    const std::string bamId = inputIdentity(bam, nullptr), bedId = inputIdentity(bed, nullptr);
    // In the first case chr1:1-1000 and chr1:1001-3000 are 0-1000 and 1000-3000, which touch and
    // join into 0-3000. In the second, chr1 is cut to its interval 490-810, chr2:1-100 to 0-100,
    // and chr3 drops out because no interval lies on it. The cover ignores the shards, so there
    // chr2 keeps all 150000 bases.
    const std::vector<Case> cases = {
        {"shards that touch, and the unmapped pass",
         {"-t", "2", "--temp_dir", tmp.path(), "--traverse_param", "5000/500", "--progress", "2", "-i", bam, "--shard",
          "chr1:1-1000", "--shard", "chr1:1001-3000,NO_COOR", "--algo", "FrameProbe", "--no_coor"},
         {"--input=" + bamId},
         {{"chr1", 0, 3000}, {"NO_COOR", 0, 0}},
         {{"chr1", 0, 220000}, {"chr2", 0, 150000}, {"chr3", 0, 60000}, {"NO_COOR", 0, 0}}},
        {"shards within the padded intervals",
         {"-i", bam, "--interval", bed, "--interval_padding", "10", "--shard", "chr1,chr2:1-100,chr3", "--algo",
          "FrameProbe"},
         {"--input=" + bamId, "--interval=" + bedId, "--interval_padding=10"},
         {{"chr1", 490, 810}, {"chr2", 0, 100}},
         {{"chr1", 490, 810}, {"chr2", 0, 150000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withRun(c.args, [&](::Run& run) {
            // The context points at the run's own record, so the record is valid only as long as
            // the run.
            ASSERT_EQ(run.context.partialRun, &run.partialRun);
            EXPECT_EQ(run.partialRun.options, c.options);
            EXPECT_EQ(run.partialRun.regions, c.regions);
            EXPECT_EQ(run.partialRun.cover, c.cover);
        });
    }
    withRun({"-i", bam, "--algo", "FrameProbe"}, [](::Run& run) { EXPECT_EQ(run.context.partialRun, nullptr); });
}

TEST(RunOptions, IntervalsFromFilesOrStringsPaddedAndMerged) {
    TempDir tmp;
    // A readable file is loaded even when its name reads as a region.
    std::string bed = tmp.file("chr1:1-100");
    // The lines overlap: 0-100 and 50-300 merge into 0-300, hence one entry of 300 bases rather
    // than 350. Had the file's name been taken as a region, the result would be 100 bases of chr1.
    writeFile(bed, "chr2\t0\t100\nchr2\t50\t300\n");
    withRun({"-r", dataPath("sim/ref.fa"), "--interval", bed, "--algo", "FrameProbe"}, [](::Run& run) {
        ASSERT_NE(run.context.intervals, nullptr);
        EXPECT_EQ(run.context.intervals, run.options.intervals.get());
        EXPECT_EQ(run.workList.entries.size(), 1u);
        EXPECT_EQ(run.workList.totalBases, 300);
    });
    // A gzipped file is read as its text.
    ASSERT_TRUE(requireProgram("gzip"));
    // `run` here is the test helper that starts a program, not the lambdas' parameter. With -c
    // gzip writes to standard output and leaves `bed` in place.
    writeFile(tmp.file("x.bed.gz"), run({"gzip", "-c", bed}).out);
    withRun({"-r", dataPath("sim/ref.fa"), "--interval", tmp.file("x.bed.gz"), "--algo", "FrameProbe"}, [](::Run& run) {
        ASSERT_EQ(run.workList.entries.size(), 1u);
        EXPECT_EQ(run.workList.entries[0].contig, std::string("chr2"));
        EXPECT_EQ(run.workList.totalBases, 300);
    });
    // Padding widens before merging.
    withRun({"-r", dataPath("sim/ref.fa"), "--interval", "chr1:101-200,chr1:301-400", "--interval_padding", "50",
             "--algo", "FrameProbe"},
            [](::Run& run) {
                ASSERT_EQ(run.options.intervalMap.size(), 1u);
                ASSERT_EQ(run.workList.entries.size(), 1u);
                // 101-200 is 100-200 in 0-based form and widens to 50-250; 301-400 widens to
                // 250-450. They meet at 250 and become one entry, 50-450. Merging before padding
                // would have left two, since the unpadded intervals are 100 bases apart.
                EXPECT_EQ(run.workList.entries[0].start, 50u);
                EXPECT_EQ(run.workList.entries[0].end, 450u);
            });
}

}  // namespace

}  // namespace RunOptions_test
