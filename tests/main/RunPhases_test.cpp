// A run from start-up to teardown: the run header as one block, the
// temporary directory, the phases and where they run, the statistics and the
// profile.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemInfo.h"
#include "main/RunSupport.h"
#include "support/TestSupport.h"

namespace RunPhases_test {

using namespace olvex::test;

namespace {

std::vector<std::string> listDir(const std::string& path) {
    return splitLines(runOk({"/usr/bin/find", path, "-mindepth", "1", "-printf", "%f\n"}));
}

// Reads in the BAM index as samtools counts them: mapped and unmapped of
// every contig and of the reads without coordinates.
long idxstatsTotal(const std::string& bam) {
    auto r = run({"samtools", "idxstats", bam});
    EXPECT_EQ(r.status, 0) << r.err;
    long total = 0;
    for (const std::string& line : splitLines(r.out)) {
        std::istringstream f(line);
        std::string name;
        long length, mapped, unmapped;
        f >> name >> length >> mapped >> unmapped;
        total += mapped + unmapped;
    }
    return total;
}

// The statistics lines: after "reads:" (or "algo:") and before the first
// profile line.
std::vector<std::string> statisticsLines(const std::string& err) {
    std::vector<std::string> all = splitLines(err), stats;
    bool in = false;
    for (const std::string& l : all) {
        if (l.rfind("reads: ", 0) == 0) {
            in = true;
            continue;
        }
        if (!in) continue;
        if (l.rfind("contig: ", 0) == 0 || l.find(" calls ") != std::string::npos) break;
        stats.push_back(l);
    }
    return stats;
}

std::vector<std::string> profileTimers(const std::string& err) {
    std::vector<std::string> names;
    for (const std::string& l : splitLines(err))
        if (l.find(" calls ") != std::string::npos) names.push_back(l.substr(0, l.find(':')));
    return names;
}

TEST(RunPhases, HeaderIsOneBlock) {
    const std::string tumor = dataPath("somatic/tumor.bam"), normal = dataPath("somatic/normal.bam");
    std::vector<std::string> args = {"-t", "3",    "-r",     dataPath("sim/ref.fa"), "-i",     tumor,
                                     "-i", normal, "--algo", "FrameProbe",           "--algo", "FrameProbe"};
    auto r = runOlvex(args, {"ZELKORIN_JOB_TAG=nightly-42"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string header = std::string("sw version: olvex-") + OLVEX_VERSION + "\n" + systemInfo() + "threads: 3 max " +
                         std::to_string(get_nprocs()) + "\njob tag: nightly-42\nalgo: FrameProbe FrameProbe\nreads: " +
                         std::to_string(idxstatsTotal(tumor) + idxstatsTotal(normal)) + "\n";
    EXPECT_EQ(r.err.substr(0, cmdlineLine(args).size() + header.size()), cmdlineLine(args) + header) << r.err;

    // Without a job tag there is no such line; without inputs 0 reads.
    auto plain = runOlvex({"--passthru", "-t", "1", "--algo", "FrameProbe"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.err.find("job tag:"), std::string::npos);
    EXPECT_NE(plain.err.find("threads: 1 max " + std::to_string(get_nprocs()) + "\nalgo: FrameProbe\nreads: 0\n"),
              std::string::npos)
        << plain.err;
}

TEST(RunPhases, PassthruOpensAndClosesOnTheMainThread) {
    auto r = runOlvex({"--passthru", "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--algo",
                       "FrameProbe", "--algo", "FrameProbe"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Sorted by key, whatever order main and the algos added them in.
    std::vector<std::string> expected = {
        "input file size: 2806128", "probe close thread: main main", "probe open thread: main main",
        "probe shards: 0 0",        "probe threads at open: 1 1",
    };
    EXPECT_EQ(statisticsLines(r.err), expected) << r.err;
    EXPECT_EQ(r.err.find("contig:"), std::string::npos);
    EXPECT_EQ(profileTimers(r.err), (std::vector<std::string>{"done", "idle", "init"})) << r.err;
    EXPECT_TRUE(endsWith(splitLines(r.err).back(), " real")) << r.err;
    EXPECT_EQ(splitLines(r.err).back().rfind("overall: ", 0), 0u) << r.err;
}

TEST(RunPhases, TraversalModeStartsThePoolBeforeOpening) {
    auto r = runOlvex({"-t", "2", "-r", dataPath("sim/ref.fa"), "--algo", "FrameProbe"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> stats = statisticsLines(r.err);
    // Two pool threads besides the main thread while the algos open.
    EXPECT_NE(std::find(stats.begin(), stats.end(), "probe threads at open: 3"), stats.end()) << r.err;
    EXPECT_NE(r.err.find("contig: 3 intervals 430000 bases\n"), std::string::npos) << r.err;
    auto timers = profileTimers(r.err);
    for (const char* t : {"done", "execute", "idle", "init"})
        EXPECT_NE(std::find(timers.begin(), timers.end(), t), timers.end()) << t << "\n" << r.err;
}

TEST(RunPhases, TempDirUnderTheVariableOrTheOption) {
    TempDir fromEnv, fromOption;
    // A normal run creates job<pid> and removes it at the end.
    auto ok = runOlvex({"-t", "2", "-r", dataPath("sim/ref.fa"), "--algo", "FrameProbe"},
                       {"ZELKORIN_TMPDIR=" + fromEnv.path()});
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(listDir(fromEnv.path()).empty());

    // While a run works, job<pid> stands under --temp_dir, else under the
    // variable, private to the user; a run that fails or is interrupted
    // takes it back as one that ends well does.
    for (bool option : {false, true}) {
        SCOPED_TRACE(option ? "--temp_dir" : "ZELKORIN_TMPDIR");
        std::vector<std::string> args = {"-t", "2", "-r", dataPath("sim/ref.fa"), "--algo", "FrameProbe"};
        if (option) args.insert(args.begin(), {"--temp_dir", fromOption.path()});
        const std::string& dir = option ? fromOption.path() : fromEnv.path();
        CommandResult interrupted;
        std::thread runner([&] {
            std::vector<std::string> argv = {"/usr/bin/env",
                                             "-u",
                                             "ZELKORIN_TMPDIR",
                                             "-u",
                                             "ZELKORIN_JOB_TAG",
                                             "ZELKORIN_TMPDIR=" + fromEnv.path(),
                                             "ZELKORIN_FRAMEPROBE_FAULT=hang",
                                             olvexTestBin()};
            argv.insert(argv.end(), args.begin(), args.end());
            interrupted = runInterrupted(argv, 120);
        });
        std::vector<std::string> made;
        for (int wait = 0; wait < 3000 && made.empty(); ++wait) {
            made = listDir(dir);
            if (made.empty()) usleep(10000);
        }
        if (made.size() != 1) {
            ADD_FAILURE() << made.size() << " entries in " << dir << " while the run works";
            runner.join();
            continue;
        }
        EXPECT_EQ(made[0].rfind("job", 0), 0u);
        const long pid = std::stol(made[0].substr(3));
        EXPECT_GT(pid, 0);
        struct stat st;
        EXPECT_EQ(lstat((dir + "/" + made[0]).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        kill(pid_t(pid), SIGINT);
        runner.join();
        EXPECT_EQ(interrupted.status, 128 + SIGINT) << interrupted.err;
        EXPECT_TRUE(listDir(dir).empty());

        auto failed = runOlvex(args, {"ZELKORIN_TMPDIR=" + fromEnv.path(), "ZELKORIN_FRAMEPROBE_FAULT=open"});
        EXPECT_EQ(failed.status, 255);
        EXPECT_TRUE(listDir(dir).empty());
    }
    EXPECT_TRUE(listDir(fromEnv.path()).empty());
}

// A run held by the test hook at each of its steps and interrupted there.
// Before it keeps its outputs, the handler takes back every file it made
// (outputs, index, temporary folder) and the signal ends it; once it has kept
// them, it ends with status 0 and outputs the same as an uninterrupted run's.
// A second signal while the first is handled changes neither outcome; a hold
// at a step the run never names leaves it alone.
TEST(RunPhases, InterruptAtEachStepTakesAllOrNothing) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir work;
    const std::string dir = work.file("out"), parts = work.file("parts");
    mkdir(dir.c_str(), 0700);
    mkdir(parts.c_str(), 0700);
    const std::string out = dir + "/out.bam";
    const std::vector<std::string> args = {"-t",
                                           "2",
                                           "-r",
                                           dataPath("sim/ref.fa"),
                                           "-i",
                                           dataPath("sim/sim.bam"),
                                           "--interval",
                                           "chr1:1-4000,chr3:1-3000",
                                           "--traverse_param",
                                           "500/100",
                                           "--algo",
                                           "Bamsink",
                                           out};
    // Records and index as an uninterrupted run leaves them.
    auto readBack = [&] { return samtoolsView({out}) + runOk({"samtools", "idxstats", out}); };
    const CommandResult plain = runOlvex(args, {"ZELKORIN_TMPDIR=" + parts}, olvexBin());
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string expected = readBack();
    ASSERT_NE(samtoolsView({out}), "");
    const std::set<std::string> outputs = {"out.bam", "out.bam.bai"};
    ASSERT_EQ(entries(dir), outputs);
    for (const std::string& name : outputs) unlink((dir + "/" + name).c_str());

    struct Case {
        const char* point;
        int signals;
        int sig;
        int status;
        bool closed;  // the outputs are closed at the point: all there, whole
    } cases[] = {
        {"init", 1, SIGINT, 128 + SIGINT, false},
        // The pool's threads still run: the second signal reaches one of them.
        {"execute", 2, SIGINT, 128 + SIGINT, false},
        {"done", 1, SIGTERM, 128 + SIGTERM, true},
        {"teardown", 2, SIGHUP, 128 + SIGHUP, true},
        {"exit", 1, SIGINT, 0, true},
        {"exit", 2, SIGTERM, 0, true},
        {"nowhere", 1, SIGINT, 0, false},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.point) + ", " + std::to_string(c.signals) + " x " + strsignal(c.sig));
        const std::string marker = work.file("held" + std::to_string(k++));
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "-u",
                                         "ZELKORIN_TMPDIR",
                                         "-u",
                                         "ZELKORIN_JOB_TAG",
                                         "-u",
                                         "ZELKORIN_HOLD_AT",
                                         "ZELKORIN_TMPDIR=" + parts,
                                         std::string("ZELKORIN_HOLD_AT=") + c.point + "," + marker,
                                         olvexBin()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::set<std::string> held;
        const CommandResult r = runInterruptedWhen(
            argv,
            [&] {
                if (access(marker.c_str(), F_OK) != 0) return false;
                held = entries(dir);
                return true;
            },
            c.signals, c.sig);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(entries(parts).empty()) << r.err;
        if (std::string(c.point) == "nowhere") {
            EXPECT_FALSE(r.signalled);
            EXPECT_NE(access(marker.c_str(), F_OK), 0);
        } else {
            ASSERT_TRUE(r.signalled) << "the run ended before it held:\n" << r.err;
            EXPECT_EQ(readFile(marker), std::string(c.point) + "\n");
        }
        // Every output stood there while the run held, whole once closed.
        if (c.closed) {
            EXPECT_EQ(held, outputs);
        }
        if (c.status != 0) {
            EXPECT_NE(
                r.err.find("Interrupted by SIG" + std::string(sigabbrev_np(c.sig)) + ": the run's files are removed\n"),
                std::string::npos)
                << r.err;
            EXPECT_TRUE(entries(dir).empty()) << r.err;
            continue;
        }
        EXPECT_EQ(r.err.find("Interrupted by "), std::string::npos) << r.err;
        if (r.signalled) {
            EXPECT_NE(r.err.find("ZELKORIN_HOLD_AT: interrupted at exit\n"), std::string::npos) << r.err;
        }
        ASSERT_EQ(entries(dir), outputs) << r.err;
        EXPECT_EQ(readBack(), expected);
        for (const std::string& name : outputs) unlink((dir + "/" + name).c_str());
    }
}

}  // namespace

}  // namespace RunPhases_test
