// A failure that names a file gives the system's reason for it. Runs made
// to fail at one file (a link into a missing folder fails only when the
// file is opened, after every check before it passed) name the file and the
// reason, and leave nothing behind; so do side outputs on a full file
// system, and every way a Python step can end the run names what ended it;
// so does every signal that ends a process (the whole set the system
// defines), and an input at a URL that cannot be reached gives the system's
// reason, the host and port and the proxy.
// The message catalogue holds the rest to it: every registered message
// saying that a file could not be opened, created, written, flushed, closed
// or renamed has room for the reason after the file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/RunEndingSignals.h"
#include "main/RunSupport.h"
#include "support/RunCases.h"
#include "support/TestSupport.h"

namespace FailureReasons_test {

using namespace olvex::test;

namespace {

// A link at `dir`/`name` into a folder that does not exist: the run's
// checks find a writable folder, and creating the file fails.
std::string danglingLink(const TempDir& dir, const std::string& name) {
    const std::string link = dir.file(name);
    EXPECT_EQ(symlink(dir.file("missing/" + name).c_str(), link.c_str()), 0) << link;
    return link;
}

std::vector<std::string> simRun(std::vector<std::string> segment) {
    std::vector<std::string> args = {"-r",         dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"),
                                     "--interval", "chr1:1-3000"};
    args.insert(args.end(), segment.begin(), segment.end());
    return args;
}

const char kNoEntry[] = "No such file or directory";

TEST(FailureReasons, RunsNameTheFileAndTheReason) {
    const std::vector<RunCase> cases = {
        {"a VCF output that cannot be created",
         [](const TempDir& dir) {
             return simRun({"--algo", "Pileupcall", danglingLink(dir, "calls.vcf.gz")});
         },
         255, std::string("Pileupcall: Failed to open output file {dir}/calls.vcf.gz: ") + kNoEntry},
        {"a BAM output that cannot be created",
         [](const TempDir& dir) {
             return simRun({"--algo", "Bamsink", danglingLink(dir, "out.bam")});
         },
         255, std::string("Failed to open file {dir}/out.bam, ") + kNoEntry},
        {"a CRAM index that cannot be created",
         [](const TempDir& dir) {
             danglingLink(dir, "out.cram.crai");
             return simRun({"--algo", "Bamsink", dir.file("out.cram")});
         },
         255, std::string("Failed to open file {dir}/out.cram.crai, ") + kNoEntry},
        {"a duplicate-name set that cannot be created",
         [](const TempDir& dir) {
             return std::vector<std::string>{"-r",
                                             dataPath("metrics/ref.fa"),
                                             "-i",
                                             dataPath("metrics/metrics.bam"),
                                             "--algo",
                                             "Twinflag",
                                             "--score_info",
                                             dataPath("metrics/score300.txt.gz"),
                                             "--output_dup_read_name",
                                             danglingLink(dir, "names.db")};
         },
         255, std::string("Twinflag: cannot open file {dir}/names.db, ") + kNoEntry},
    };
    expectRunCases(cases);
}

// A port on the loopback that takes no connection: bound, then closed.
int closedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(fd);
    return ntohs(addr.sin_port);
}

// An input at a URL that cannot be reached ends the run with the system's
// own reason, the host and port it tried, and the proxy (its password
// masked) when one was asked; nothing is left behind.
TEST(FailureReasons, UnreachableRemoteInputsSayWhy) {
    const std::string port = std::to_string(closedLoopbackPort());
    const auto remoteRun = [](const std::string& url) {
        return [url](const TempDir& dir) {
            return std::vector<std::string>{"-r",     dataPath("sim/ref.fa"), "-i",
                                            url,      "--interval",           "chr1:1-3000",
                                            "--algo", "Mapsummary",           dir.file("summary.txt")};
        };
    };
    const std::string refused = strerror(ECONNREFUSED);
    expectRunCases({
        {"a closed port", remoteRun("http://127.0.0.1:" + port + "/sim.bam"), 1,
         "Failed to open URL http://127.0.0.1:" + port + "/sim.bam: Failed to connect to 127.0.0.1:" + port + ": " +
             refused + "\n"},
        {"a host that does not resolve", remoteRun("https://data.invalid/sim.bam"), 1,
         "Failed to open URL https://data.invalid/sim.bam: Failed to resolve hostname data.invalid: "},
    });
    expectRunCases({{"a proxy that is down", remoteRun("http://data.invalid/sim.bam"), 1,
                     "Failed to open URL http://data.invalid/sim.bam: Failed to connect to data.invalid:80 via proxy "
                     "http://***@127.0.0.1:" +
                         port + ": Failed to connect to 127.0.0.1:" + port + ": " + refused + "\n"}},
                   {"http_proxy=http://user:s3cret@127.0.0.1:" + port});
}

// A Python step that ends the run in one of the ways a script can, once the
// other algos' outputs stand (so that there is something to take back).
const char kEndingStep[] = R"(import os, signal, sys
class Engine:
    def __init__(s, how, watched): s.how, s.watched = how, watched
    def start(s): pass
    def step(s, a, b):
        if not os.path.exists(s.watched): return
        if s.how == 'raise': raise ValueError('the step failed')
        if s.how == 'sys.exit': sys.exit(0)
        if s.how == 'os._exit': os._exit(2)
        if s.how == 'abort': os.abort()
        if s.how.startswith('SIG'): os.kill(os.getpid(), getattr(signal, s.how))
    def stop(s): return None
class Algo:
    def __init__(s, ctx, how, watched): s.how, s.watched = how, watched
    def open(s): pass
    def engine(s, ctx): return Engine(s.how, s.watched)
    def accumulate(s, result): pass
    def close(s): pass
)";

// Every way a Python step can end the run names what ended it and takes
// back the run's files: the other algos' outputs and their shard parts.
TEST(FailureReasons, AnEndingPythonStepNamesItAndLeavesNothing) {
    const auto endingRun = [](const std::string& how) {
        return [how](const TempDir& dir) {
            const std::string script = dir.file("ends.py");
            writeFile(script, kEndingStep);
            return simRun({"-t", "2", "--algo", "Mapsummary", dir.file("summary.txt"), "--algo", "Pileupcall",
                           "--ploidy", "1", dir.file("calls.vcf.gz"), "--algo", "Python", script, "Algo", how,
                           dir.file("calls.vcf.gz")});
        };
    };
    const std::vector<RunCase> cases = {
        {"an exception", endingRun("raise"), 255, "ValueError: the step failed\nPython: python execution error\n"},
        {"sys.exit(0)", endingRun("sys.exit"), 255,
         "Python: python execution error: the script exited with status 0 (sys.exit in step)\n"},
        {"os._exit(2)", endingRun("os._exit"), 255,
         "Python: python execution error: the script exited with status 2 (os._exit in step)\n"},
        {"a SIGUSR1", endingRun("SIGUSR1"), 128 + SIGUSR1, "Interrupted by SIGUSR1: the run's files are removed\n"},
        {"os.abort()", endingRun("abort"), 128 + SIGABRT, "Ended by SIGABRT: the run's files are removed\n"},
    };
    expectRunCases(cases);
}

// Every signal that ends a process by default and that a handler can take
// (the whole set the system defines, real-time signals among them), sent to
// a run that holds once its outputs and its temporary folder stand: named
// on standard error ("Interrupted by", or "Ended by" for a crash signal,
// which the crash report takes), the run ends by that very signal, and
// nothing it made is left. The runs go a few at a time.
TEST(SignalEndings, EverySignalThatEndsARunIsNamedAndLeavesNothing) {
    const std::vector<int>& set = runEndingSignals();
    ASSERT_GT(set.size(), 40u);  // the real-time signals too
    // No core file from a core-dumping signal (inherited by the runs).
    struct rlimit oldCore;
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &oldCore), 0);
    struct rlimit noCore = {0, oldCore.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCore), 0);
    struct Outcome {
        CommandResult result;
        bool held = false;
        std::set<std::string> heldOutputs, outputsLeft, partsLeft;
    };
    std::vector<Outcome> outcomes(set.size());
    TempDir work;
    auto runOne = [&](size_t k) {
        const int sig = set[k];
        const std::string tag = std::to_string(sig);
        const std::string dir = work.file("out" + tag), parts = work.file("parts" + tag),
                          marker = work.file("held" + tag);
        mkdir(dir.c_str(), 0700);
        mkdir(parts.c_str(), 0700);
        std::vector<std::string> argv = {
            "/usr/bin/env", "-u", "ZELKORIN_JOB_TAG", "ZELKORIN_TMPDIR=" + parts, "ZELKORIN_HOLD_AT=init," + marker,
            olvexBin()};
        for (const std::string& a :
             simRun({"--algo", "Mapsummary", dir + "/summary.txt", "--algo", "Bamsink", dir + "/out.bam"}))
            argv.push_back(a);
        Outcome& o = outcomes[k];
        o.result = runInterruptedWhen(
            argv,
            [&] {
                if (access(marker.c_str(), F_OK) != 0) return false;
                o.held = true;
                o.heldOutputs = entries(dir);
                return true;
            },
            1, sig);
        o.outputsLeft = entries(dir);
        o.partsLeft = entries(parts);
    };
    constexpr size_t kAtOnce = 8;
    for (size_t first = 0; first < set.size(); first += kAtOnce) {
        std::vector<std::thread> batch;
        for (size_t k = first; k < set.size() && k < first + kAtOnce; ++k) batch.emplace_back(runOne, k);
        for (std::thread& t : batch) t.join();
    }
    setrlimit(RLIMIT_CORE, &oldCore);

    const std::set<std::string> outputs = {"summary.txt", "out.bam"};
    for (size_t k = 0; k < set.size(); ++k) {
        const int sig = set[k];
        const Outcome& o = outcomes[k];
        SCOPED_TRACE(signalName(sig));
        // The fault took effect: the run held with its outputs made, and
        // the signal was sent while it ran.
        ASSERT_TRUE(o.held) << o.result.err;
        ASSERT_TRUE(o.result.signalled) << o.result.err;
        EXPECT_EQ(o.heldOutputs, outputs) << o.result.err;
        EXPECT_EQ(o.result.status, 128 + sig) << o.result.err;
        const std::string named = std::string(isCrashSignal(sig) ? "Ended by " : "Interrupted by ") + signalName(sig) +
                                  ": the run's files are removed\n";
        EXPECT_NE(o.result.err.find(named), std::string::npos) << o.result.err;
        EXPECT_TRUE(o.outputsLeft.empty()) << o.result.err;
        EXPECT_TRUE(o.partsLeft.empty()) << o.result.err;
    }
}

// Side outputs on a full file system: each case writes one side output (or
// its shard parts, beside it) into a tmpfs whose only page a filler takes.
// The run fails naming a file there and the system's reason, and leaves
// nothing behind, there or beside its main output.
struct SideOutputCase {
    const char* what;
    const char* algo;  // named on the line that gives the reason (null: the file alone)
    // The run's arguments: its main output in `dir`, the side output in
    // `full`.
    std::function<std::vector<std::string>(const TempDir& dir, const std::string& full)> args;
};

TEST(FailureReasons, SideOutputsOnAFullFileSystemGiveTheSystemsReason) {
    TempDir mounts;
    const std::string full = mounts.file("full");
    SmallFileSystem small(full, 4096);
    if (!small.mounted()) GTEST_SKIP() << "no small file system: " << small.reason();
    writeFile(full + "/filler", "x");
    const auto somscan = [](const std::vector<std::string>& words) {
        std::vector<std::string> args = {"-r",
                                         dataPath("sv/ref.fa"),
                                         "-i",
                                         dataPath("sv/tumor.bam"),
                                         "-i",
                                         dataPath("sv/normal.bam"),
                                         "--interval",
                                         "chr1:1-15000",
                                         "--algo",
                                         "Somscan",
                                         "--tumor_sample",
                                         "T",
                                         "--normal_sample",
                                         "N"};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    };
    const std::vector<SideOutputCase> cases = {
        {"Somscan --sv_mate_tmp_output, its parts beside it", "Somscan",
         [&](const TempDir& dir, const std::string& on) {
             return somscan({"--sv_data_tmp_output", dir.file("d.vcf.gz"), "--sv_mate_tmp_output", on + "/m.vcf.gz",
                             dir.file("calls.vcf.gz")});
         }},
        // The part named with the reason by perror, the line before
        // "Somapile: failed to close tmp file".
        {"Somapile --power_out, its parts beside it", nullptr,
         [](const TempDir& dir, const std::string& on) {
             return somaticPairRun(dir, "Somapile",
                                   {"--tumor_sample", "T", "--normal_sample", "N", "--power_out", on + "/power.wig"});
         }},
        {"Assemcall --bam_output, its parts beside it", nullptr,
         [](const TempDir& dir, const std::string& on) {
             return simRun({"--algo", "Assemcall", "--bam_output", on + "/haplotypes.bam", dir.file("calls.vcf.gz")});
         }},
        {"Skewgauge --summary", "Skewgauge",
         [](const TempDir& dir, const std::string& on) {
             return simRun({"--algo", "Skewgauge", "--summary", on + "/summary.txt", dir.file("skew.txt")});
         }},
    };
    for (const SideOutputCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(std::filesystem::exists(full + "/filler"));
        std::vector<std::string> argv = {"env", "-u", "ZELKORIN_TMPDIR", olvexBin()};
        for (const std::string& a : c.args(dir, full)) argv.push_back(a);
        const CommandResult r = run(argv);
        EXPECT_NE(r.status, 0) << r.err;
        // The reason stands on a line that names the algo and a file on the
        // full system.
        bool named = false;
        for (const std::string& line : splitLines(r.err))
            named = named || ((!c.algo || line.find(std::string(c.algo) + ": ") != std::string::npos) &&
                              line.find(full + "/") != std::string::npos &&
                              line.find(": No space left on device") != std::string::npos);
        EXPECT_TRUE(named) << r.err;
        EXPECT_EQ(entries(full), std::set<std::string>{"filler"});
        EXPECT_TRUE(entries(dir.path()).empty());
    }
}

// The formats of the catalogue, as --query_error_format prints them on
// standard error: each after "-1\t" (no format is numbered in this product).
std::vector<std::string> catalogueFormats() {
    const CommandResult r = runOlvex({"--query_error_format"}, {}, olvexBin());
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> formats;
    for (size_t at = r.err.find("-1\t"); at != std::string::npos;) {
        const size_t next = r.err.find("-1\t", at + 3);
        formats.push_back(r.err.substr(at + 3, next == std::string::npos ? std::string::npos : next - at - 3));
        at = next;
    }
    return formats;
}

// Messages that say a file could not be opened (created, written ...) and
// give no reason after it, each with why that is right.
const struct {
    const char* format;
    const char* why;
} kWithoutReason[] = {
    {"%s: failed to save index for file %s\n", "the index writer printed the file and the reason a line before"},
    {"Failed to create bam index for BAM file %s, contig length out of range\n", "the reason is the contig length"},
};

TEST(FailureReasons, EveryCatalogueMessageAboutAFileHasTheReason) {
    // A failure verb, the file's %s after it, and no conversion after that.
    static const std::regex kFileFailure(
        R"((fail|cannot|can't|unable|could not)[^%]*\b(open|creat|writ|clos|flush|renam|sav)\w*\b[^%]*%s)",
        std::regex::icase);
    const std::vector<std::string> formats = catalogueFormats();
    ASSERT_GT(formats.size(), 300u);
    std::vector<std::string> missing;
    std::vector<bool> used(std::size(kWithoutReason), false);
    for (const std::string& f : formats) {
        std::smatch m;
        if (!std::regex_search(f, m, kFileFailure)) continue;
        if (f.find('%', size_t(m.position(0) + m.length(0))) != std::string::npos) continue;
        bool allowed = false;
        for (size_t k = 0; k < std::size(kWithoutReason); ++k)
            if (f == kWithoutReason[k].format) allowed = used[k] = true;
        if (!allowed) missing.push_back(f);
    }
    std::string shown;
    for (const std::string& f : missing) shown += "  " + f + (f.empty() || f.back() != '\n' ? "\n" : "");
    EXPECT_TRUE(missing.empty()) << "messages about a file without the system's reason:\n" << shown;
    for (size_t k = 0; k < std::size(kWithoutReason); ++k)
        EXPECT_TRUE(used[k]) << "no message is \"" << kWithoutReason[k].format << "\" any more: remove it";
}

}  // namespace

}  // namespace FailureReasons_test
