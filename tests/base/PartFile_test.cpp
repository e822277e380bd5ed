// Part and temporary files are created new and for the owner alone, whatever
// stood at their names: a planted link or a hard link to someone's file
// never receives a byte.
#include "base/PartFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace PartFile_test {

using olvex::test::readFile;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

// Read back after each case; any difference means that a create call wrote through or truncated
// the planted entry.
const char kVictimText[] = "someone else's data\n";

// Writes `text` through `fd` and closes it; false on any failure.
bool writeAndClose(int fd, const std::string& text) {
    // A short write counts as a failure; there is no retry for the rest.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The close comes first in the condition so that the descriptor is released even when the
    // write failed.
    return ::close(fd) == 0 && ok;
}

// The tests trace a case by its number here, so a failure traced as 3 is kDanglingLink.
enum class Standing { kNothing, kOldPart, kLinkToVictim, kDanglingLink, kHardLinkToVictim, kDirectory };

// Puts `what` at `path`; the victim is a file the run must never change.
void plant(Standing what, const std::string& path, const std::string& victim) {
    // A failed ASSERT returns from this function only; the calling test goes on with its case.
    switch (what) {
        case Standing::kNothing:
            break;
        case Standing::kOldPart:
            writeFile(path, "an earlier run's part\n");
            break;
        case Standing::kLinkToVictim:
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
            break;
        case Standing::kDanglingLink:
            // The target is a name beside the victim that does not exist. The tests check
            // afterwards that it still doesn't, because a plain O_CREAT open would follow the link
            // and create it.
            ASSERT_EQ(symlink((victim + ".absent").c_str(), path.c_str()), 0);
            break;
        case Standing::kHardLinkToVictim:
            // Both names now share one inode, so truncating or writing the file in place would
            // change the victim too.
            ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
            break;
        case Standing::kDirectory:
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            break;
    }
}

// One row serves both tests: the same planted entry, with the outcome expected of each create
// function.
struct PlantCase {
    Standing standing;
    bool partCreated;       // createPart succeeds
    bool exclusiveRefuses;  // createExclusive fails with EEXIST
};

// The two functions differ on an occupied name: createPart replaces everything but a directory,
// while createExclusive succeeds only where nothing stands.
const PlantCase kPlantCases[] = {
    {Standing::kNothing, true, false},         {Standing::kOldPart, true, true},
    {Standing::kLinkToVictim, true, true},     {Standing::kDanglingLink, true, true},
    {Standing::kHardLinkToVictim, true, true}, {Standing::kDirectory, false, true},
};

TEST(PartFile, CreatePartReplacesWhateverStoodAtItsName) {
    for (const PlantCase& c : kPlantCases) {
        TempDir dir;
        const std::string victim = dir.file("victim");
        writeFile(victim, kVictimText);
        const std::string part = dir.file("out_12.vcf.gz");
        plant(c.standing, part, victim);
        // With the umask at 0, the mode checked below is the one createPart asked for; a strict
        // umask could hide a request that was too wide. The umask belongs to the whole process, so
        // it is restored before any assertion can leave the test.
        const mode_t old = umask(0);
        const int fd = createPart(part);
        // Saved at once, as later calls may overwrite errno.
        const int err = errno;
        umask(old);
        SCOPED_TRACE(static_cast<int>(c.standing));
        if (!c.partCreated) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(err, EEXIST);
            struct stat st;
            ASSERT_EQ(lstat(part.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a directory is never removed";
        } else {
            ASSERT_GE(fd, 0) << strerror(err);
            ASSERT_TRUE(writeAndClose(fd, "part bytes\n"));
            struct stat st;
            // lstat does not follow links, so a symlink left in place would show as a link and
            // fail the regular-file check.
            ASSERT_EQ(lstat(part.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // A count of 2 would mean that the name still shares the victim's inode.
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(readFile(part), "part bytes\n");
        }
        EXPECT_EQ(readFile(victim), kVictimText);
        EXPECT_FALSE(access((victim + ".absent").c_str(), F_OK) == 0) << "a dangling link's target was created";
    }
}

TEST(PartFile, CreateExclusiveRefusesEveryExistingEntry) {
    for (const PlantCase& c : kPlantCases) {
        TempDir dir;
        const std::string victim = dir.file("victim");
        writeFile(victim, kVictimText);
        const std::string path = dir.file("tmp");
        plant(c.standing, path, victim);
        const int fd = createExclusive(path);
        const int err = errno;
        SCOPED_TRACE(static_cast<int>(c.standing));
        if (c.exclusiveRefuses) {
            EXPECT_LT(fd, 0);
            EXPECT_EQ(err, EEXIST);
        } else {
            ASSERT_GE(fd, 0) << strerror(err);
            ASSERT_TRUE(writeAndClose(fd, "x"));
            EXPECT_EQ(readFile(path), "x");
        }
        EXPECT_EQ(readFile(victim), kVictimText);
        EXPECT_FALSE(access((victim + ".absent").c_str(), F_OK) == 0);
    }
}

TEST(PartFile, UniqueNamesKeepStemAndSuffix) {
    TempDir dir;
    const std::string stem = dir.file("calls_3_");
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        std::string path;
        const int fd = createUnique(stem, ".vcf.gz", path);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(writeAndClose(fd, ""));
        // Six generated characters stand between the stem and the seven of ".vcf.gz".
        ASSERT_EQ(path.size(), stem.size() + 6 + 7) << path;
        EXPECT_EQ(path.compare(0, stem.size(), stem), 0) << path;
        EXPECT_EQ(path.compare(path.size() - 7, 7, ".vcf.gz"), 0) << path;
        for (size_t k = stem.size(); k < stem.size() + 6; ++k)
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(path[k]))) << path;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // The files stay in the directory, so each new name has to avoid those already made. The
        // set drops duplicates, and a size of 200 proves that none came twice.
        names.insert(path);
    }
    EXPECT_EQ(names.size(), 200u);
}

TEST(PartFile, UniqueNameFailureLeavesThePatternForTheMessage) {
    TempDir dir;
    // The old content must be gone after the failure: the caller gets the pattern with its X's,
    // which an error message can then name.
    std::string path = "stale";
    EXPECT_LT(createUnique(dir.file("missing/out_"), ".bam", path), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(path, dir.file("missing/out_XXXXXX.bam"));
}

// Appending a part: from the input's offset to its end, after what the
// output already holds, through the kernel between files and through a
// buffer into a pipe; a failure names its side.
TEST(PartFile, AppendFileCopiesTheRestAndNamesTheFailingSide) {
    TempDir dir;
    std::string big(3 << 20, 'x');
    // Each 4096-byte block starts with a letter that cycles from a to z, so a block lost, repeated
    // or moved by one place changes the text; a run of one character would show only a wrong
    // length.
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = char('a' + i / 4096 % 26);
    const std::string part = dir.file("part");
    writeFile(part, "skipped|" + big);

    auto openPart = [&] {
        int in = ::open(part.c_str(), O_RDONLY);
        EXPECT_GE(in, 0);
        // Skips the eight bytes of "skipped|", so a copy that started at the beginning of the file
        // would show them in the output.
        EXPECT_EQ(::lseek(in, 8, SEEK_SET), 8);
        return in;
    };

    {  // file to file: the output's earlier text stays, both offsets move to the ends
        const std::string out = dir.file("out");
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(o, 0);
        ASSERT_EQ(::write(o, "head|", 5), 5);
        int in = openPart();
        // The flag starts at the opposite of the expected result, here and in the blocks below, so
        // the check passes only if appendFile sets it.
        bool readFailed = true;
        EXPECT_EQ(appendFile(o, in, readFailed), 0);
        EXPECT_FALSE(readFailed);
        // Seeking by 0 reports the current offset: 8 + 3145728 = 3145736.
        EXPECT_EQ(::lseek(in, 0, SEEK_CUR), off_t(8 + big.size()));
        // Written through the same descriptor, this lands after the copy only if the output's
        // offset moved too; otherwise it would overwrite part of it.
        ASSERT_EQ(::write(o, "|tail", 5), 5);
        ::close(in);
        ::close(o);
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
        EXPECT_TRUE(readFile(out) == "head|" + big + "|tail");
    }
    {  // into a pipe, read back by a thread
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        std::string got;
        // The reader has to run before the copy starts. A pipe holds far less than 3 MiB, so
        // without it appendFile would block for good.
        std::thread reader([&] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        });
        int in = openPart();
        bool readFailed = true;
        EXPECT_EQ(appendFile(fds[1], in, readFailed), 0);
        ::close(fds[1]);
        // The write end must be closed before this join, since the reader's loop ends only when
        // read reports end of file. After the join, got can be read without a lock.
        reader.join();
        ::close(fds[0]);
        ::close(in);
        EXPECT_TRUE(got == big);
    }
    {  // reading fails: the input is a directory
        // A directory can be opened for reading, but read on it fails with EISDIR, so the failure
        // arises inside appendFile. The error number is the return value itself.
        int in = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(in, 0);
        int o = ::open(dir.file("out2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bool readFailed = false;
        EXPECT_EQ(appendFile(o, in, readFailed), EISDIR);
        EXPECT_TRUE(readFailed);
        ::close(in);
        ::close(o);
    }
    {  // writing fails: the output is open for reading only
        int in = openPart();
        // Opening succeeds and the first write fails with EBADF, which must be put down to the
        // output and not to the input.
        int o = ::open(part.c_str(), O_RDONLY);
        bool readFailed = true;
        EXPECT_EQ(appendFile(o, in, readFailed), EBADF);
        EXPECT_FALSE(readFailed);
        ::close(in);
        ::close(o);
    }
}

}  // namespace

}  // namespace PartFile_test
