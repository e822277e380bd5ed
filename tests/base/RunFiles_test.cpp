// The files a run created are taken back when it ends early, and nothing
// else: not a file put in their place since, not a device, not a file the
// run only read.
#include "base/RunFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/PartFile.h"
#include "support/TestSupport.h"

namespace RunFiles_test {

using olvex::test::readFile;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The checks run in a child process: removal ends the registry for good,
// as it does in a run that is ending.
void removalKeepsWhatTheRunDidNotMake(const TempDir& dir) {
    auto check = [](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "failed: %s\n", what);
            _exit(1);
        }
    };
    std::string out = dir.file("out.bam"), part = dir.file("out.bam_3"), replaced = dir.file("replaced.txt");
    std::string input = dir.file("input.txt");
    int fd = openCreated(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    check(fd >= 0 && close(fd) == 0, "output created");
    fd = createExclusive(part);
    check(fd >= 0 && close(fd) == 0, "part created");
    FILE* f = fopenCreated(replaced);
    check(f && fclose(f) == 0, "file created");
    // Replaced by another file of the same name: not the run's any more.
    // (Moved aside, not unlinked, so the new file cannot reuse its inode.)
    check(rename(replaced.c_str(), dir.file("moved.txt").c_str()) == 0, "replaced moved");
    writeFile(replaced, "someone else's\n");
    // A device and a file only read are never noted.
    fd = openCreated("/dev/null", O_WRONLY, 0);
    check(fd >= 0 && close(fd) == 0, "device opened");
    fd = open(input.c_str(), O_RDONLY);
    check(fd >= 0 && close(fd) == 0, "input opened");
    check(makeCreatedDir(dir.file("sub"), 0700), "directory made");
    fd = createExclusive(dir.file("sub/part_1"));
    check(fd >= 0 && close(fd) == 0, "part in the directory created");
    std::string unique = dir.file("tmp_XXXXXX");
    check(makeUniqueDir(unique) && unique != dir.file("tmp_XXXXXX") && exists(unique), "unique directory made");
    // A directory the run made but that holds a file it did not make stays.
    std::string held = dir.file("held");
    check(makeCreatedDir(held, 0700), "held directory made");
    writeFile(held + "/theirs.txt", "not the run's\n");
    // A file renamed is taken back under its new name; a file kept on
    // failure (a dump that records why) stays, renamed or not.
    std::string chunk = dir.file("chunk.tmp"), sorted = dir.file("chunk");
    fd = createExclusive(chunk);
    check(fd >= 0 && close(fd) == 0, "chunk created");
    check(renameCreated(chunk, sorted) && !exists(chunk) && exists(sorted), "chunk renamed");
    std::string dump = dir.file("dump.txt"), dumpMoved = dir.file("dump_moved.txt");
    FILE* kept = fopenCreated(dump, OnFailure::keep);
    check(kept && fclose(kept) == 0, "dump created");
    check(renameCreated(dump, dumpMoved), "dump renamed");

    // One file taken back alone: only a file the run made and that still
    // stands there.
    std::string single = dir.file("single.txt");
    fd = openCreated(single, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    check(fd >= 0 && close(fd) == 0, "single created");
    check(removeCreatedFile(single) && !exists(single), "a created file is removed alone");
    check(!removeCreatedFile(single), "a file already gone is not");
    check(!removeCreatedFile(replaced) && exists(replaced), "a replaced file stays");
    check(!removeCreatedFile(input) && exists(input), "a file only read stays");

    check(removeCreatedFiles() == 4, "four files removed");
    check(!exists(out) && !exists(part) && !exists(dir.file("sub")) && !exists(unique) && !exists(sorted),
          "the run's files are gone");
    check(exists(held + "/theirs.txt") && exists(dumpMoved), "what the run did not make, or kept, stays");
    check(readFile(replaced) == "someone else's\n", "the replacing file stays");
    check(exists("/dev/null") && exists(input), "device and input stay");
    // Nothing more is created once the run is being taken back.
    errno = 0;
    check(openCreated(dir.file("late"), O_WRONLY | O_CREAT, 0666) == -1 && errno == ECANCELED, "late refused");
    check(!exists(dir.file("late")), "no late file");
    errno = 0;
    check(!makeCreatedDir(dir.file("lateDir"), 0700) && errno == ECANCELED && !exists(dir.file("lateDir")),
          "late directory refused");
    errno = 0;
    check(!renameCreated(dumpMoved, dump) && errno == ECANCELED && exists(dumpMoved), "late rename refused");
    _exit(0);
}

// The state letter of thread `tid` of this process ('R' running, 'S'
// sleeping), '?' when unknown.
char threadState(pid_t tid) {
    FILE* f = fopen(("/proc/self/task/" + std::to_string(tid) + "/stat").c_str(), "r");
    if (!f) return '?';
    char text[512];
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* paren = strrchr(text, ')');
    return paren && paren[1] == ' ' ? paren[2] : '?';
}

enum class Ending { kSignal, kFailure };

// A run's file claimed for removal on another thread (by its interrupt
// handler, or by a failure), then the main thread keeps the run's files as
// a run that ended well does: keeping must not return (it would end the
// process with status 0), so the other thread ends the process once the
// main thread sleeps in it, by the signal or with the failure's status.
void keepAfterTakingBack(const TempDir& dir, Ending ending) {
    const int fd = openCreated(dir.file("out.txt"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || close(fd) != 0) _exit(2);
    const pid_t mainThread = pid_t(syscall(SYS_gettid));
    std::atomic<bool> claimed{false}, keeping{false};
    std::thread other([&] {
        if (ending == Ending::kSignal) {
            if (!claimCreatedFilesInSignalHandler()) _exit(3);
            removeCreatedFilesInSignalHandler();
        } else {
            removeCreatedFiles();
        }
        claimed = true;
        while (!keeping) {
        }
        while (threadState(mainThread) != 'S') {
        }
        if (ending == Ending::kFailure) _exit(255);
        signal(SIGINT, SIG_DFL);
        raise(SIGINT);
    });
    while (!claimed) {
    }
    keeping = true;
    keepCreatedFiles();
    _exit(0);
}

// Kept first: a signal handler then finds nothing to take back.
void takeBackAfterKeeping(const TempDir& dir) {
    const std::string out = dir.file("kept.txt");
    const int fd = openCreated(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || close(fd) != 0) _exit(2);
    keepCreatedFiles();
    if (claimCreatedFilesInSignalHandler()) _exit(3);
    _exit(exists(out) ? 0 : 4);
}

}  // namespace

// A run's files are either kept or taken back, whichever comes first, and a
// run being taken back never ends as one that ended well.
TEST(RunFilesDeathTest, KeepingAndTakingBackExcludeEachOther) {
    TempDir dir;
    EXPECT_EXIT(takeBackAfterKeeping(dir), testing::ExitedWithCode(0), "");
    EXPECT_TRUE(exists(dir.file("kept.txt")));
    EXPECT_EXIT(keepAfterTakingBack(dir, Ending::kSignal), testing::KilledBySignal(SIGINT), "");
    EXPECT_FALSE(exists(dir.file("out.txt")));
    EXPECT_EXIT(keepAfterTakingBack(dir, Ending::kFailure), testing::ExitedWithCode(255), "");
    EXPECT_FALSE(exists(dir.file("out.txt")));
}

TEST(RunFilesDeathTest, RemovalTakesBackOnlyTheRunsOwnFiles) {
    TempDir dir;
    writeFile(dir.file("input.txt"), "read only\n");
    EXPECT_EXIT(removalKeepsWhatTheRunDidNotMake(dir), testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(dir.file("input.txt")), "read only\n");
}

}  // namespace RunFiles_test
