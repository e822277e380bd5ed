// The list of what a run made (ZELKORIN_CREATED_LIST, base/RunFiles.h), by
// which the scripts tell a run's outputs from anything else in their folder:
// a run that ends well appends a record for each file and folder it created
// that still stands (its outputs and their indexes, none of its parts or its
// temporary folder), after whatever the list held; a run that fails or is
// interrupted before it keeps its outputs appends nothing; a list that
// cannot take the records, or that is a file the run reads or writes, ends
// the run before any output exists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/RunSupport.h"
#include "support/TestSupport.h"

namespace CreatedList_test {

using namespace olvex::test;

namespace {

// The records of a list, NUL-terminated; `rest` keeps any bytes after the
// last NUL (none in a list written whole).
std::vector<std::string> listRecords(const std::string& bytes, std::string& rest) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nul; (nul = bytes.find('\0', from)) != std::string::npos; from = nul + 1)
        out.push_back(bytes.substr(from, nul - from));
    rest = bytes.substr(from);
    return out;
}

// The record the list must hold for what stands at `path` (made by the run),
// named as `listed`.
std::string expectedRecord(const std::string& path, const std::string& listed) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "(nothing at " + path + ")";
    const bool dir = S_ISDIR(st.st_mode);
    return std::string(dir ? "d " : "f ") + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " +
           (dir ? "-" : std::to_string(st.st_size)) + " " + listed;
}

// The resolved path of a folder that exists.
std::string resolved(const std::string& folder) {
    char* real = realpath(folder.c_str(), nullptr);
    std::string out = real ? real : folder;
    free(real);
    return out;
}

std::string listVariable(const std::string& list) { return "ZELKORIN_CREATED_LIST=" + list; }

// A traversal with a shard part per shard and a temporary folder, writing
// FrameProbe's table and Pairtally's score file (with its index) into `out`.
std::vector<std::string> probeRun(const std::string& out) {
    return {"-t",
            "2",
            "-r",
            dataPath("sim/ref.fa"),
            "-i",
            dataPath("sim/sim.bam"),
            "--traverse_param",
            "20000/1000",
            "--algo",
            "FrameProbe",
            out + "/probe.txt",
            "--algo",
            "Pairtally",
            out + "/score.txt.gz"};
}

TEST(CreatedList, ListsWhatTheRunMadeAndKept) {
    TempDir work;
    const std::string out = work.file("out"), tmp = work.file("tmp"), list = work.file("made.list");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    // Reached through a symbolic link: the records name the folder resolved.
    ASSERT_EQ(symlink("out", work.file("via").c_str()), 0);
    // What the list held before stays in front.
    const std::string before = std::string("f 1 2 3 /earlier record") + '\0';
    writeFile(list, before);
    const CommandResult r =
        runOlvex(probeRun(work.file("via")), {listVariable(list), "ZELKORIN_TMPDIR=" + tmp}, olvexTestBin());
    ASSERT_EQ(r.status, 0) << r.err;

    // The run's outputs are all there is beside the list's folder, and each
    // is listed once, as it stands; its parts and temporary folder are gone
    // and not listed.
    const std::set<std::string> made = {"probe.txt", "score.txt.gz", "score.txt.gz.tbi"};
    ASSERT_EQ(entries(out), made);
    EXPECT_TRUE(entries(tmp).empty());
    const std::string bytes = readFile(list);
    ASSERT_EQ(bytes.substr(0, before.size()), before);
    std::string rest;
    std::vector<std::string> records = listRecords(bytes.substr(before.size()), rest);
    EXPECT_EQ(rest, "");
    std::multiset<std::string> expected;
    for (const std::string& name : made)
        expected.insert(expectedRecord(out + "/" + name, resolved(work.path()) + "/out/" + name));
    EXPECT_EQ(std::multiset<std::string>(records.begin(), records.end()), expected) << bytes;

    // Two runs at once into one list: each run's records whole, none lost.
    const std::string a = work.file("a"), b = work.file("b"), shared = work.file("shared.list");
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    writeFile(shared, "");
    CommandResult ra, rb;
    std::thread first([&] { ra = runOlvex(probeRun(a), {listVariable(shared)}, olvexTestBin()); });
    rb = runOlvex(probeRun(b), {listVariable(shared)}, olvexTestBin());
    first.join();
    ASSERT_EQ(ra.status, 0) << ra.err;
    ASSERT_EQ(rb.status, 0) << rb.err;
    records = listRecords(readFile(shared), rest);
    EXPECT_EQ(rest, "");
    expected.clear();
    for (const std::string& folder : {a, b})
        for (const std::string& name : made) expected.insert(expectedRecord(folder + "/" + name, folder + "/" + name));
    EXPECT_EQ(std::multiset<std::string>(records.begin(), records.end()), expected);
}

TEST(CreatedList, RunThatEndsEarlyListsNothing) {
    TempDir work;
    const std::string out = work.file("out"), list = work.file("made.list");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // A failure after the outputs were created, and an interrupt at each
    // step up to the keeping of the outputs, leave the list as it was; an
    // interrupt after it (the outputs stay) finds them listed.
    struct Case {
        const char* label;
        std::string env;
        const char* point;  // where the run is held and interrupted; null: not
        int status;
        bool listed;
    } cases[] = {
        {"failure in close", "ZELKORIN_FRAMEPROBE_FAULT=close", nullptr, 255, false},
        {"interrupt after done", "", "done", 128 + SIGTERM, false},
        {"interrupt after teardown", "", "teardown", 128 + SIGTERM, false},
        {"interrupt once the outputs stay", "", "exit", 0, true},
    };
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(list, "");
        const std::string marker = work.file("held" + std::to_string(k++));
        std::vector<std::string> argv = {"/usr/bin/env",     "-u", "ZELKORIN_FRAMEPROBE_FAULT", "-u",
                                         "ZELKORIN_HOLD_AT", "-u", "ZELKORIN_TMPDIR",           listVariable(list)};
        if (!c.env.empty()) argv.push_back(c.env);
        if (c.point) argv.push_back(std::string("ZELKORIN_HOLD_AT=") + c.point + "," + marker);
        argv.push_back(olvexTestBin());
        for (const std::string& word : probeRun(out)) argv.push_back(word);
        const CommandResult r = c.point ? runInterruptedWhen(
                                              argv, [&] { return access(marker.c_str(), F_OK) == 0; }, 1, SIGTERM)
                                        : run(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.point) {
            EXPECT_TRUE(r.signalled) << "the run ended before it held:\n" << r.err;
        }
        std::string rest;
        const std::vector<std::string> records = listRecords(readFile(list), rest);
        if (c.listed) {
            EXPECT_EQ(records.size(), 3u) << readFile(list);
            EXPECT_EQ(entries(out).size(), 3u);
        } else {
            EXPECT_TRUE(records.empty()) << readFile(list);
            EXPECT_TRUE(entries(out).empty()) << r.err;
        }
        for (const std::string& name : entries(out)) unlink((out + "/" + name).c_str());
    }
}

TEST(CreatedList, ListThatCannotTakeTheRecordsIsRefusedFirst) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir work;
    const std::string out = work.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    // An input the run reads, its index, and an output: the list must be
    // none of them (the input keeps every byte).
    const std::string bam = work.file("in.bam");
    runOk({"cp", dataPath("sim/sim.bam"), bam});
    runOk({"samtools", "index", bam});
    const std::string fifo = work.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(work.file("folder").c_str(), 0700), 0);
    const struct {
        const char* label;
        std::string list;
        std::string reason;  // after "ZELKORIN_CREATED_LIST: cannot append to the list NAME: "; or the whole message
    } cases[] = {
        {"missing", work.file("absent"), "No such file or directory"},
        {"blank", " ", "No such file or directory"},
        {"control byte", work.file("a\x01list"), "No such file or directory"},
        {"folder", work.file("folder"), "Is a directory"},
        {"device", "/dev/null", "not a regular file"},
        {"fifo without a reader", fifo, "No such device or address"},
        {"the input", bam, "Output file " + bam + " of ZELKORIN_CREATED_LIST is the input file " + bam},
        {"the input's index", bam + ".bai",
         "Output file " + bam + ".bai of ZELKORIN_CREATED_LIST is the input file " + bam + ".bai"},
        {"an output", out + "/probe.txt",
         "Output file " + out + "/probe.txt of FrameProbe is also the output file " + out +
             "/probe.txt of ZELKORIN_CREATED_LIST"},
    };
    const std::string bamBytes = readFile(bam), baiBytes = readFile(bam + ".bai");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args = probeRun(out);
        args[5] = bam;
        if (std::string(c.label) == "an output") writeFile(c.list, "");
        const CommandResult r = runOlvex(args, {listVariable(c.list)}, olvexTestBin());
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string shown = std::string(c.label) == "control byte" ? work.file("a\\x01list") : c.list;
        const std::string message = c.reason.rfind("Output file ", 0) == 0
                                        ? c.reason
                                        : "ZELKORIN_CREATED_LIST: cannot append to the list " + shown + ": " + c.reason;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        if (std::string(c.label) == "an output") unlink(c.list.c_str());
        EXPECT_TRUE(entries(out).empty()) << r.err;
    }
    EXPECT_EQ(readFile(bam), bamBytes);
    EXPECT_EQ(readFile(bam + ".bai"), baiBytes);

    // Set to nothing, the variable names no list: the run goes on.
    const CommandResult r = runOlvex(probeRun(out), {"ZELKORIN_CREATED_LIST="}, olvexTestBin());
    EXPECT_EQ(r.status, 0) << r.err;
}

// A list that cannot take the records when the run ends (its file system
// full) fails the run: its outputs are taken back, status 255, the message
// naming the list and the reason.
TEST(CreatedList, ListThatFillsUpTakesTheRunBack) {
    TempDir work;
    const std::string out = work.file("out"), full = work.file("full"), list = full + "/made.list";
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    SmallFileSystem small(full, 4096);
    if (!small.mounted()) GTEST_SKIP() << "no small file system: " << small.reason();
    writeFile(list, "");
    writeFile(full + "/filler", "x");
    // The fault took effect: not one more byte goes into the list.
    ASSERT_NE(run({"sh", "-c", "printf x >>\"$0\"", list}).status, 0);
    const CommandResult r = runOlvex(probeRun(out), {listVariable(list)}, olvexTestBin());
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("ZELKORIN_CREATED_LIST: cannot append to the list " + list + ": No space left on device"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(entries(out).empty()) << r.err;
    EXPECT_EQ(readFile(list), "");
}

}  // namespace

}  // namespace CreatedList_test
