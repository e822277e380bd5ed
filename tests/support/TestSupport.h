#pragma once
// Helpers shared by the tests: scratch directories, running commands with
// an argument vector, and reading whole files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace olvex::test {

// A fresh private directory under $TMPDIR (or /tmp), removed with its
// contents when the object goes out of scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct CommandResult {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
    // runInterrupted, runInterruptedWhen: every signal was sent before the
    // program was seen to end.
    bool signalled = false;
};

// Runs argv[0] (looked up in PATH) with the given arguments, no shell.
// `input` is written to its standard input.
CommandResult run(const std::vector<std::string>& argv, const std::string& input = "");

// run() without input, whose standard output and error go to files in
// memory while the program runs and are read when it ends: a program that
// prints megabytes a few bytes a write (a debug trace) costs a pipe's
// reader a wake-up per write.
CommandResult runToFiles(const std::vector<std::string>& argv);
// runToFiles(), sending SIGINT `seconds` after the start unless the program
// has ended by then; `signals` of them back to back (a second Ctrl-C, or a
// tool that signals a child and then its group).
CommandResult runInterrupted(const std::vector<std::string>& argv, double seconds, int signals = 1);
// The same, sending the `signals` signals `sig` as soon as `ready()` is true
// (asked every few milliseconds while the program runs): a test that holds
// the program at a known step (a marker file it writes there) interrupts it
// exactly there.
CommandResult runInterruptedWhen(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                                 int signals = 1, int sig = SIGINT);

// A tmpfs of `bytes` mounted at `path` (made when missing) for the life of
// the object, to fill up on purpose. Mounting needs root: where it cannot
// be done, mounted() is false and reason() says why (the test skips).
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, size_t bytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string reason_;
};

// run() that expects status 0 (a test failure otherwise); the output.
std::string runOk(const std::vector<std::string>& argv);
// `samtools view --no-PG ARGS`; the output.
std::string samtoolsView(const std::vector<std::string>& args);
// SAM text without the records' PG:Z aux fields.
std::string withoutPgTags(const std::string& sam);
// The command line of `picard-tools TOOL ARGS...` (toolAndArgs), its JVM set
// for a short run: the client compiler alone and one garbage collector
// thread take a third off the CPU time of a run on the tests' small files.
std::vector<std::string> picardTools(std::vector<std::string> toolAndArgs);

// True when the program is found in PATH.
bool haveProgram(const std::string& name);

// Oracles are test dependencies (scripts/setup.sh installs every one): a
// missing one fails the test with its name, it never turns into a skip.
//   ASSERT_TRUE(requireProgram("samtools"));
//   ASSERT_TRUE(requirePython("scipy"));
testing::AssertionResult requireProgram(const std::string& name);
// True when python3() imports the module.
testing::AssertionResult requirePython(const std::string& module);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);

// Every regular file below `dir` as (path, bytes) for a search of what a
// run left: a gzip or BGZF file's bytes are followed by its decompressed
// text, so that a secret is found whichever way a reader sees the file.
std::vector<std::pair<std::string, std::string>> filesUnder(const std::string& dir);

// Path of a fixture under tests/data.
std::string dataPath(const std::string& name);
// Path of the shipped olvex executable under test.
std::string olvexBin();
// `words` after the path of the shipped olvex executable.
std::vector<std::string> withOlvex(std::vector<std::string> words);
// Writes NAME.vcf.gz of `text` (bgzipped, tabix-indexed) into `dir`; its path.
std::string writeIndexedVcf(const TempDir& dir, const std::string& name, const std::string& text);
// `olvex --algo ALGO --merge OUT P1 P2` over two indexed partial VCFs (one
// sample, records on two contigs, the second part going on along the first's
// contig) writes the records `bcftools concat P1 P2` writes, and its index
// answers region queries as one tabix builds over the same bytes.
void expectMergeLikeBcftoolsConcat(const std::string& algo);
// Path of olvex_testbin: the same executable with the test algos
// (tests/support/algos) registered beside the product's.
std::string olvexTestBin();
// The system's Python 3 (Debian's numpy/scipy/pysam live there).
std::string python3();

// The lines of a text without their line breaks; a last line without a
// break counts too.
std::vector<std::string> splitLines(const std::string& text);

// Whether `text` holds `word` anywhere (a message naming an option, a key,
// a file).
bool textNames(const std::string& text, const std::string& word);

// The what() of the exception `fn` throws, or "(no failure)".
std::string failureOf(const std::function<void()>& fn);

// Cigar elements (length << 4 | operator code of "MIDNSHP=XB") of a cigar
// text such as "10M2I5M".
std::vector<uint32_t> cigarFromText(const std::string& text);

// `length` bases of A, C, G and T from a linear congruential generator
// started at `seed`: the same reference for the same seed on every machine.
std::string randomBases(size_t length, uint32_t seed);

// What `write` writes to the stream it is given.
std::string streamText(const std::function<void(FILE*)>& write);

}  // namespace olvex::test
