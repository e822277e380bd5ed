// The files a run created are taken back when it ends early, and nothing
// else: not a file put in their place since, not a device, not a file the
// run only read.
#include "base/RunFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace

TEST(RunFilesDeathTest, RemovalTakesBackOnlyTheRunsOwnFiles) {
    TempDir dir;
    writeFile(dir.file("input.txt"), "read only\n");
    EXPECT_EXIT(removalKeepsWhatTheRunDidNotMake(dir), testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(dir.file("input.txt")), "read only\n");
}

}  // namespace RunFiles_test
