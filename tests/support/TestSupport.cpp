/*
 * Helpers the tests share: starting programs and collecting what they print, files and directories
 * for one test, checks that outside tools are installed, and small generators and parsers of
 * genomic text. Programs start through one of two paths. run feeds input and drains output through
 * pipes, while runToFilesUntil lets the program write into memory files, read once it has ended,
 * and can signal it on the way. Both report a program that cannot start as status 127 and one
 * killed by a signal as 128 plus its number. Most tool helpers go through run, many by way of
 * runOk, which turns a nonzero status into a test failure.
 */
#include "support/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace olvex::test {

// An unset and an empty TMPDIR both lead to /tmp. mkdtemp replaces the six X in place with the
// name it made, so it needs a writable, NUL-terminated buffer, and the path is taken from that
// buffer afterwards.
TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/olvex-test-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
    path_ = buf.data();
}

// The error_code overload keeps a failed removal from throwing out of a destructor; what could not
// be removed is left behind silently.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Returns once the input is written or given up, both output pipes are at their end and the
// program is reaped. The end of a pipe comes only when every process holding it has closed it, so
// a background child that inherited the output keeps this call waiting. `args` must hold at least
// the program name.
CommandResult run(const std::vector<std::string>& args, const std::string& input) {
    CommandResult res;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps these ends out of the program; the copies dup2 makes at 0, 1 and 2 do
    // not carry the flag and stay open there.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The program has its own copies now. If the parent kept the write ends of the output pipes,
    // its reads would never see the end of the output.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        // posix_spawnp returns the error number instead of setting errno, hence strerror(rc). 127
        // is also what a shell reports for a command it cannot find.
        res.status = 127;
        res.err = "cannot start " + args[0] + ": " + std::string(strerror(rc));
        return res;
    }
    size_t written = 0;
    // With no input the pipe is closed at once, so a program that reads its standard input sees
    // the end instead of waiting.
    if (input.empty()) {
        close(inPipe[1]);
        inPipe[1] = -1;
    } else {
        // A blocking write of a large input could deadlock: the program stops on a full output
        // pipe while this side waits for it to read. Non-blocking, a write takes what fits and the
        // loop goes back to draining output.
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    }
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {inPipe[1], POLLOUT, 0}};
    // Counts the output pipes not yet at their end; the input pipe is tracked apart, by inPipe[1]
    // being -1 once closed.
    int open = 2;
    char buf[65536];
    while (open > 0 || inPipe[1] >= 0) {
        // poll skips entries with a negative descriptor, so closed pipes can keep their place in
        // the array.
        fds[2].fd = inPipe[1];
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hangup can arrive without POLLIN once the pipe is empty. Reading then returns 0,
            // which closes the descriptor; without POLLHUP here the loop would spin on it.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? res.out : res.err).append(buf, n);
                } else if (n == 0 || errno != EINTR) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        if (inPipe[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(inPipe[1], input.data() + written, input.size() - written);
            if (n > 0) written += n;
            // Any other error gives up the rest of the input by counting it as written, so the
            // next test closes the pipe. A full pipe or an interruption leaves the count alone and
            // the write is tried again.
            if (n < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written == input.size()) {
                close(inPipe[1]);
                inPipe[1] = -1;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by SIGINT, signal 2, gives 130, as in a shell.
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return res;
}

namespace {

// The whole content of the open file `path`, from its start, in one piece
// into a string of the size it has: a string stream grows by doubling and
// copies, which under AddressSanitizer (fresh pages for every block, old
// blocks held in quarantine) costs the tests more than the reading. What
// lies past that size (a file that grew, a file that tells no size) is
// appended.
std::string readWhole(int fd, const std::string& path) {
    struct stat st;
    std::string text(fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? size_t(st.st_size) : 0, '\0');
    size_t done = 0;
    char more[4096];
    while (true) {
        // True once the expected size has been read, and from then on, as appending keeps the size
        // equal to `done`. A file of 10 bytes takes one read into the string and one into `more`,
        // which returns 0 and ends the loop.
        const bool past = done == text.size();
        // pread leaves the file offset alone and does not depend on it. The memory files need
        // this: the program shares their offset, which its writes have moved to the end.
        const ssize_t n = past ? pread(fd, more, sizeof more, off_t(done))
                               : pread(fd, text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
        if (n == 0) break;
        if (past) text.append(more, size_t(n));
        done += size_t(n);
    }
    // Cuts the zero bytes left over when the file turned out shorter than fstat said.
    text.resize(done);
    return text;
}

}  // namespace

namespace {

// runToFiles, and with `ready` `signals` signals `sig` once it returns true,
// unless the program ended before. The program starts with every signal at
// its default action and none blocked, whoever started the test (a shell
// starts a background job with SIGINT ignored, nohup ignores SIGHUP).
CommandResult runToFilesUntil(const std::vector<std::string>& args, const std::function<bool()>& ready, int signals,
                              int sig) {
    CommandResult res;
    // Files in memory: no disk behind the many small writes. Appending, as
    // a pipe does: the writes of a program's threads share one offset, and
    // without O_APPEND two of them may land at the same place.
    const int outFd = memfd_create("olvex-test-out", MFD_CLOEXEC), errFd = memfd_create("olvex-test-err", MFD_CLOEXEC);
    if (outFd < 0 || errFd < 0) throw std::runtime_error("memfd_create failed: " + std::string(strerror(errno)));
    if (fcntl(outFd, F_SETFL, O_APPEND) != 0 || fcntl(errFd, F_SETFL, O_APPEND) != 0)
        throw std::runtime_error("fcntl O_APPEND failed: " + std::string(strerror(errno)));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A program that reads its standard input gets the end of file at once rather than the
    // terminal or the input of the test.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigfillset(&defaults);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // The two sets above take effect only through these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        close(outFd);
        close(errFd);
        res.status = 127;
        res.err = "cannot start " + args[0] + ": " + std::string(strerror(rc));
        return res;
    }
    int status = 0;
    bool ended = false;
    if (ready) {
        while (!ended) {
            // Asks about the program before calling `ready`, so a program seen to have ended is
            // neither waited for nor signalled.
            const pid_t done = waitpid(pid, &status, WNOHANG);
            ended = done == pid || (done < 0 && errno != EINTR);
            if (ended || ready()) break;
            usleep(2000);
        }
        // `signalled` ends true only if every kill succeeded. The program has not been reaped
        // here, so its pid cannot belong to another process; if it ended in the last moment, kill
        // still succeeds on the zombie, and `signalled` does not prove that the program handled
        // the signal.
        for (int k = 0; k < signals && !ended; ++k) res.signalled = kill(pid, sig) == 0 && (k == 0 || res.signalled);
    }
    // Skipped when the loop above has already reaped the program, as its status can be collected
    // only once.
    while (!ended && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    res.out = readWhole(outFd, "the standard output of " + args[0]);
    res.err = readWhole(errFd, "the standard error of " + args[0]);
    close(outFd);
    close(errFd);
    return res;
}

}  // namespace

// With no `ready` there is no polling: the call blocks in waitpid until the program ends.
CommandResult runToFiles(const std::vector<std::string>& args) { return runToFilesUntil(args, nullptr, 0, 0); }

// The time counts from before the program starts, so its startup is part of `seconds`. The
// deadline is checked about every 2 ms, and the signals go out back to back without a pause.
CommandResult runInterrupted(const std::vector<std::string>& args, double seconds, int signals) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    return runToFilesUntil(
        args, [deadline] { return std::chrono::steady_clock::now() >= deadline; }, signals, SIGINT);
}

// `ready` runs on the calling thread, about every 2 ms until it returns true or the program ends,
// so it should be quick and may watch for a file or other trace the program leaves.
CommandResult runInterruptedWhen(const std::vector<std::string>& args, const std::function<bool()>& ready, int signals,
                                 int sig) {
    return runToFilesUntil(args, ready, signals, sig);
}

// Does not throw when the mount is impossible; the cause goes into reason_ instead. The directory
// is created either way.
SmallFileSystem::SmallFileSystem(const std::string& path, size_t bytes) : path_(path) {
    std::filesystem::create_directories(path_);
    if (geteuid() != 0) {
        reason_ = "mounting a file system needs root";
        return;
    }
    const CommandResult r =
        run({"mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes) + ",mode=0700", "olvex-test", path_});
    mounted_ = r.status == 0;
    if (!mounted_) reason_ = "mount -t tmpfs failed: " + r.err;
}

SmallFileSystem::~SmallFileSystem() {
    // The lazy unmount detaches the file system even while a file on it is still open. The
    // directory itself stays.
    if (mounted_) run({"umount", "-l", path_});
}

bool haveProgram(const std::string& name) {
    const char* path = getenv("PATH");
    if (!path) return false;
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Used inside ASSERT_TRUE, a missing tool fails the test with a hint rather than skipping it.
testing::AssertionResult requireProgram(const std::string& name) {
    if (haveProgram(name)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "test oracle missing: " << name
                                       << " is not in PATH (bash scripts/setup.sh installs it)";
}

testing::AssertionResult requirePython(const std::string& module) {
    // A module found stays found for the process: each check starts python,
    // a fifth of a second under scipy, and a suite asks in every test.
    static std::mutex mutex;
    static std::set<std::string> found;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (found.count(module)) return testing::AssertionSuccess();
    }
    // Python runs outside the lock, so threads do not wait for each other's imports; two may check
    // the same module, and inserting it twice does no harm. A failed import is not remembered and
    // is tried again on the next call.
    CommandResult r = run({python3(), "-c", "import " + module});
    if (r.status == 0) {
        std::lock_guard<std::mutex> lock(mutex);
        found.insert(module);
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "test oracle missing: python module " << module << " (" << python3()
                                       << "): " << r.err << " (bash scripts/setup.sh installs it)";
}

std::string readFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path + ": " + strerror(errno));
    try {
        std::string text = readWhole(fd, path);
        close(fd);
        return text;
    } catch (...) {
        close(fd);
        throw;
    }
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << data;
    // Small data may still sit in the stream's buffer, so a full disk can show only at the flush.
    // Left to the destructor, that error would be lost.
    if (!out.flush()) throw std::runtime_error("write failed: " + path);
}

// The order is whatever the directory iteration gives, so callers should not rely on it.
std::vector<std::pair<std::string, std::string>> filesUnder(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        std::string bytes = readFile(path);
        // These two bytes open every gzip file, BGZF included. The unpacked content is appended to
        // the packed bytes, so a search of the result covers both. A failed gzip is recorded as a
        // test failure, and what it did unpack is kept.
        if (bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b') {
            const CommandResult plain = run({"gzip", "-dc", path});
            EXPECT_EQ(plain.status, 0) << path << ": " << plain.err;
            bytes += plain.out;
        }
        files.emplace_back(path, std::move(bytes));
    }
    return files;
}

std::string dataPath(const std::string& name) { return std::string(OLVEX_TEST_DATA) + "/" + name; }

// The environment variable, when set and not empty, overrides the path built in.
std::string olvexBin() {
    const char* env = getenv("OLVEX_BIN");
    return env && *env ? env : OLVEX_BIN;
}

std::string olvexTestBin() {
    const char* env = getenv("OLVEX_TESTBIN");
    return env && *env ? env : OLVEX_TESTBIN;
}

std::vector<std::string> withOlvex(std::vector<std::string> words) {
    words.insert(words.begin(), olvexBin());
    return words;
}

// The records in `text` must already be sorted by position, or tabix refuses to index them. bgzip
// replaces the plain file by the .gz, whose path is returned with its index beside it.
std::string writeIndexedVcf(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string plain = dir.file(name + ".vcf");
    writeFile(plain, text);
    runOk({"bgzip", "-f", plain});
    runOk({"tabix", "-f", "-p", "vcf", plain + ".gz"});
    return plain + ".gz";
}

// An ASSERT that fails here returns only from this function; the calling test goes on unless it
// checks for failures itself.
void expectMergeLikeBcftoolsConcat(const std::string& algo) {
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("tabix"));
    ASSERT_TRUE(requireProgram("bgzip"));
    TempDir dir;
    const std::string header =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n##contig=<ID=chr2,length=150000>\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsampleA\n";
    // Each records the shard it covers, as a --shard run's partial does.
    std::string first = header, second = header;
    // The line goes in ahead of #CHROM because the column line must be the last of a VCF header.
    first.insert(first.find("#CHROM"), "##ZelkorinPartial=regions=chr1:1-59999;options=--algo=" + algo + "\n");
    second.insert(second.find("#CHROM"),
                  "##ZelkorinPartial=regions=chr1:60000-220000,chr2:1-150000;options=--algo=" + algo + "\n");
    // Positions run from 100 to 100 + 39 * 997 = 38983, inside the first shard.
    for (int i = 0; i < 40; ++i)
        first += "chr1\t" + std::to_string(100 + i * 997) + "\t.\tA\tC\t50\tPASS\t.\tGT\t0/1\n";
    // Ten records on chr1 from 60000 to 73500, then twenty on chr2 from 1000 + 10 * 4001 = 41010
    // to 117029. Both inputs stay sorted and neither leaves its shard.
    for (int i = 0; i < 30; ++i) {
        const std::string pos = std::to_string(i < 10 ? 60000 + i * 1500 : 1000 + i * 4001);
        second += std::string(i < 10 ? "chr1" : "chr2") + "\t" + pos + "\t.\tG\tGTT\t40\tPASS\t.\tGT\t1/1\n";
    }
    const std::string p1 = writeIndexedVcf(dir, "p1", first), p2 = writeIndexedVcf(dir, "p2", second);
    const std::string out = dir.file("out.vcf.gz");
    CommandResult r = run(withOlvex({"--algo", algo, "--merge", out, p1, p2}));
    ASSERT_EQ(r.status, 0) << r.err;
    runOk({"bcftools", "concat", "--no-version", "-Oz", "-o", dir.file("concat.vcf.gz"), p1, p2});
    EXPECT_EQ(runOk({"bcftools", "view", "--no-version", "-H", out}),
              runOk({"bcftools", "view", "--no-version", "-H", dir.file("concat.vcf.gz")}));

    // The same bytes indexed by tabix: every region query answers alike.
    const std::string copy = dir.file("copy.vcf.gz");
    writeFile(copy, readFile(out));
    runOk({"tabix", "-p", "vcf", copy});
    for (const char* region : {"chr1", "chr1:1-5000", "chr1:39000-70000", "chr2:30000-90000", "chr2:149000-150000"}) {
        SCOPED_TRACE(region);
        // No index is built for `out` here, so this query depends on the one the merge wrote.
        const std::string ours = runOk({"tabix", out, region});
        EXPECT_EQ(ours, runOk({"tabix", copy, region}));
        // Guards against two empty answers passing as equal. chr1:39000-70000, for instance, must
        // find the seven records from 60000 to 69000; only the last region lies past every record,
        // the last being at 117029.
        EXPECT_FALSE(ours.empty() && std::string(region) != "chr2:149000-150000");
    }
}

std::vector<std::string> picardTools(std::vector<std::string> toolAndArgs) {
    // The two flags hold the JVM to its quick first compiler and the single-threaded collector,
    // which suits short runs.
    std::vector<std::string> argv = {"picard-tools", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC"};
    argv.insert(argv.end(), std::make_move_iterator(toolAndArgs.begin()), std::make_move_iterator(toolAndArgs.end()));
    return argv;
}

// Prefers the system's interpreter over whichever python3 comes first in PATH, such as that of an
// active virtual environment.
std::string python3() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// The check is an EXPECT, so after a failure the test continues with whatever output there was.
std::string runOk(const std::vector<std::string>& argv) {
    CommandResult r = run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
    return r.out;
}

std::string samtoolsView(const std::vector<std::string>& args) {
    // --no-PG keeps samtools from adding a @PG header line with its own command line, which would
    // differ between runs being compared.
    std::vector<std::string> argv = {"samtools", "view", "--no-PG"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runOk(argv);
}

std::string withoutPgTags(const std::string& sam) {
    // Whole stretches between the tags are copied: a text of tens of
    // thousands of records is copied a character at a time too slowly under
    // the sanitizers.
    std::string out;
    out.reserve(sam.size());
    for (size_t i = 0;;) {
        const size_t tag = sam.find("\tPG:Z:", i);
        if (tag == std::string::npos) {
            out.append(sam, i, std::string::npos);
            break;
        }
        out.append(sam, i, tag - i);
        // `i` stops on the tab or newline that ends the tag, so that character is copied with the
        // next stretch: "r1\tPG:Z:a\tNM:i:0\n" becomes "r1\tNM:i:0\n". A tag that runs to the end
        // of the text leaves nothing more to copy.
        i = sam.find_first_of("\t\n", tag + 1);
        if (i == std::string::npos) break;
    }
    return out;
}

// Packs each operation as BAM does, the length above a four-bit code that is the letter's place in
// kOps: "10M2I" gives 10 * 16 + 0 = 160 and 2 * 16 + 1 = 33. Each letter must be one of kOps and
// have its length before it.
std::vector<uint32_t> cigarFromText(const std::string& text) {
    static const std::string kOps = "MIDNSHP=XB";
    std::vector<uint32_t> c;
    uint32_t n = 0;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            n = n * 10 + uint32_t(ch - '0');
        } else {
            c.push_back(n << 4 | uint32_t(kOps.find(ch)));
            n = 0;
        }
    }
    return c;
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool textNames(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

// Only exceptions derived from std::exception are turned into text; others pass through to the
// caller.
std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

// The same seed gives the same bases on every platform, as the unsigned arithmetic wraps modulo
// 2^32. Bits 16 and 17 choose the base because the lowest bits of such a generator repeat after a
// few steps. Seed 1 gives x = 1103527590, whose upper half is 16838, and 16838 & 3 = 2 selects G.
std::string randomBases(size_t length, uint32_t seed) {
    std::string bases;
    bases.reserve(length);
    uint32_t x = seed;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        bases += "ACGT"[(x >> 16) & 3];
    }
    return bases;
}

std::string streamText(const std::function<void(FILE*)>& write) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    if (!f) throw std::runtime_error("open_memstream failed");
    write(f);
    // open_memstream sets `buf` and `size` reliably only at a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the caller and is freed here.
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

}  // namespace olvex::test
