// Damaged and hostile inputs through the executable: each ends the run with
// a non-zero status and a message naming the file, and leaves nothing in
// the user's folder (no output, no index of one, no part) that could pass
// for a result. The damaged BAM files are made from the simulated fixture
// with an index that still fits them, as a file damaged after indexing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace DamagedInputRun_test {

namespace {

using namespace olvex::test;

std::string setText(const std::set<std::string>& s) {
    std::string out;
    for (const std::string& e : s) out += e + " ";
    return out;
}

// A damaged copy of the fixture (damage_bam.py) as `name` with its index.
std::string damaged(const TempDir& dir, const std::string& kind) {
    std::string out = dir.file("in_" + kind + ".bam");
    CommandResult r = run({python3(), std::string(OLVEX_TEST_SRC) + "/main/damage_bam.py", simBam(), out, kind});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

std::string copyOf(const TempDir& dir, const std::string& name) {
    std::string path = dir.file(name);
    writeFile(path, readFile(simBam()));
    writeFile(path + ".bai", readFile(simBam() + ".bai"));
    return path;
}

}  // namespace

// One run of the table: the arguments, and the input its message names.
struct RunSetup {
    std::vector<std::string> args;
    std::string input;
};

RunSetup copyRun(const std::string& input, const TempDir& dir) {
    return {
        {"-t", "4", "--traverse_param", "20000", "-r", simRef(), "-i", input, "--algo", "Bamsink", dir.file("out.bam")},
        input};
}

TEST(DamagedInputRun, EndsWithAMessageAndLeavesNothingBehind) {
    ASSERT_TRUE(requireProgram("samtools"));
    struct Case {
        const char* name;
        std::function<RunSetup(const TempDir& dir)> setup;  // makes the inputs in `dir`
        int status;
        std::string message;   // found in standard error; %s stands for the input
        bool tempDir = false;  // with ZELKORIN_TMPDIR inside the folder
    };
    auto damagedRun = [](const char* kind) {
        return [kind](const TempDir& dir) { return copyRun(damaged(dir, kind), dir); };
    };
    auto withProbe = [](const TempDir& dir) {
        RunSetup s = copyRun(copyOf(dir, "in.bam"), dir);
        for (const char* a : {"--algo", "FrameProbe"}) s.args.push_back(a);
        s.args.push_back(dir.file("probe.txt"));
        return s;
    };
    const std::string kRead = "read chr1_147813_147624_1_0_0_0_2:0:0_2:0:0_332";
    const std::vector<Case> cases = {
        {"cigar operation code 12", damagedRun("op"), 255,
         "Error: Corrupt bam: " + kRead + " at chr1:147624 has unknown cigar operation code 12 in bam file %s\n"},
        {"cigar query length against the bases", damagedRun("qlen"), 255,
         "Error: Corrupt bam: " + kRead +
             " at chr1:147624 has a cigar of query length 102 but 101 bases in bam file %s\n"},
        {"position past the contig", damagedRun("pos"), 255,
         "Error: Corrupt bam: " + kRead +
             " at chr1:1073741825 lies outside its contig of length 220000 in bam file %s\n"},
        {"tid past the header", damagedRun("tid"), 255,
         "Error: Corrupt bam: " + kRead + " has out of bound tid 7 in bam file %s\n"},
        {"record out of coordinate order", damagedRun("order"), 255,
         "Error: Corrupt bam: " + kRead + " at chr1:1 is out of coordinate order after chr1:147623 in bam file %s\n"},
        {"block CRC-32", damagedRun("crc"), 255, "Error: Failed to read %s: block data does not match its CRC-32\n"},
        {"cut at a block boundary, the whole file's index", damagedRun("cut"), 255,
         "Error: Failed to read %s: its index points past the end of the data; the file is probably truncated\n"},
        {"damaged, parts in the temporary directory", damagedRun("op"), 255, "has unknown cigar operation code 12",
         true},
        {"index of another file",
         [](const TempDir& dir) {
             std::string in = copyOf(dir, "in.bam");
             writeFile(dir.file("other.sam"), "@SQ\tSN:c1\tLN:1000\nr\t0\tc1\t1\t0\t4M\t*\t0\t0\tACGT\t*\n");
             runOk({"samtools", "view", "-b", "-o", dir.file("other.bam"), dir.file("other.sam")});
             runOk({"samtools", "index", dir.file("other.bam")});
             writeFile(in + ".bai", readFile(dir.file("other.bam.bai")));
             return copyRun(in, dir);
         },
         1,
         "Error: Index %s.bai does not match %s: the index lists 1 contigs, the file's header 3 (is the index stale? "
         "rebuild it)\n"},
        {"missing index",
         [](const TempDir& dir) {
             std::string in = copyOf(dir, "in.bam");
             unlink((in + ".bai").c_str());
             return copyRun(in, dir);
         },
         1, "Error: Failed to open the index of BAM file %s (%s.bai or "},
        {"output is the input",
         [](const TempDir& dir) {
             std::string in = copyOf(dir, "in.bam");
             return RunSetup{{"-r", simRef(), "-i", in, "--algo", "Bamsink", dir.path() + "/./in.bam"}, in};
         },
         1, "/./in.bam of Bamsink is the input file %s\n"},
        {"output is the input through a link",
         [](const TempDir& dir) {
             std::string in = copyOf(dir, "in.bam");
             EXPECT_EQ(symlink(in.c_str(), dir.file("link.bam").c_str()), 0);
             return RunSetup{{"-r", simRef(), "-i", in, "--algo", "Bamsink", dir.file("link.bam")}, in};
         },
         1, "link.bam of Bamsink is the input file %s\n"},
        {"output is the reference",
         [](const TempDir& dir) {
             std::string in = copyOf(dir, "in.bam");
             writeFile(dir.file("ref.fa"), readFile(simRef()));
             writeFile(dir.file("ref.fa.fai"), readFile(simRef() + ".fai"));
             return RunSetup{{"-r", dir.file("ref.fa"), "-i", in, "--algo", "Bamsink", dir.file("ref.fa")},
                             dir.file("ref.fa")};
         },
         1, "Output file %s of Bamsink is the input file %s\n"},
        {"two outputs are one file",
         [](const TempDir& dir) {
             std::string in = copyOf(dir, "in.bam");
             std::string leaf = dir.path().substr(dir.path().rfind('/') + 1);
             return RunSetup{{"-r", simRef(), "-i", in, "--algo", "Bamsink", dir.file("out.bam"), "--algo", "Bamsink",
                              dir.path() + "/../" + leaf + "/out.bam"},
                             dir.file("out.bam")};
         },
         1, "/out.bam of Bamsink is also the output file %s of Bamsink\n"},
        {"an algo fails while closing", withProbe, 255, "Error: FrameProbe: injected fault in close"},
        {"an algo fails while closing, parts in the temporary directory", withProbe, 255,
         "Error: FrameProbe: injected fault in close", true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        RunSetup s = c.setup(dir);
        std::set<std::string> before = entries(dir.path());
        std::vector<std::string> env = {"ZELKORIN_FRAMEPROBE_FAULT=close"};
        if (c.tempDir) {
            ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
            env.push_back("ZELKORIN_TMPDIR=" + dir.file("tmp"));
            before.insert("tmp");
        }
        CommandResult r = runOlvex(s.args, env);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        std::string message = c.message;
        for (size_t at; (at = message.find("%s")) != std::string::npos;) message.replace(at, 2, s.input);
        EXPECT_NE(r.err.find(message), std::string::npos) << c.name << "\nexpected: " << message << "\n" << r.err;
        // Only what was there before the run; in the temporary directory at
        // most the run's own job directory, empty.
        EXPECT_EQ(setText(entries(dir.path())), setText(before)) << c.name;
        if (c.tempDir) {
            for (const std::string& job : entries(dir.file("tmp"))) {
                EXPECT_EQ(job.rfind("job", 0), 0u) << c.name;
                EXPECT_EQ(setText(entries(dir.file("tmp/" + job))), "") << c.name;
            }
        }
    }
}

TEST(DamagedInputRun, ADeviceGivenAsTheOutputIsNeverRemoved) {
    TempDir dir;
    std::string in = copyOf(dir, "in.bam");
    CommandResult r = runOlvex({"-r", simRef(), "-i", in, "--algo", "FrameProbe", "/dev/null"},
                               {"ZELKORIN_FRAMEPROBE_FAULT=close", "ZELKORIN_TMPDIR=" + dir.path()});
    EXPECT_EQ(r.status, 255) << r.err;
    struct stat st;
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(DamagedInputRun, AnInterruptedRunRemovesItsFiles) {
    // FrameProbe's engines hang in their first step, so the run is surely
    // still working when SIGINT comes, once its first parts exist.
    TempDir dir;
    std::string in = copyOf(dir, "in.bam");
    std::set<std::string> before = entries(dir.path());
    std::vector<std::string> args = {olvexTestBin(),
                                     "-t",
                                     "2",
                                     "-r",
                                     simRef(),
                                     "-i",
                                     in,
                                     "--algo",
                                     "Bamsink",
                                     dir.file("out.bam"),
                                     "--algo",
                                     "FrameProbe",
                                     dir.file("probe.txt")};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        unsetenv("ZELKORIN_TMPDIR");
        setenv("ZELKORIN_FRAMEPROBE_FAULT", "hang", 1);
        // A shell starts a background job with SIGINT ignored, and an
        // ignored signal never reaches the run's signal watcher: this run
        // must take the interrupt whoever started the test.
        signal(SIGINT, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    bool partSeen = false;
    // Bounded: parts appear within moments; the loop gives up after a minute.
    for (int i = 0; i < 6000 && !partSeen; ++i) {
        for (const std::string& e : entries(dir.path()))
            if (e.rfind("out.bam_", 0) == 0) partSeen = true;
        if (!partSeen) usleep(10000);
    }
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(partSeen);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(setText(entries(dir.path())), setText(before));
}

}  // namespace DamagedInputRun_test
