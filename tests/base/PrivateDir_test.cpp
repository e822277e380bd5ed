// The per-run temporary directory is the run's own or the run does not start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/PrivateDir.h"
#include "support/TestSupport.h"

namespace PrivateDir_test {

using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

// lstat reports on the entry itself and not on a link's target; the mask drops the file type and
// keeps the permission and special bits.
mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(PrivateDir, CreatedForTheOwnerOnlyWhateverTheUmask) {
    TempDir tmp;
    // With nothing masked out, 0700 can only come from makePrivateDir itself.
    mode_t old = umask(0);
    std::string dir = tmp.file("job1");
    int err = makePrivateDir(dir.c_str());
    umask(old);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST(PrivateDir, ExistingDirectoryCases) {
    TempDir tmp;
    std::string own = tmp.file("own");
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    std::string loose = tmp.file("loose");
    ASSERT_EQ(mkdir(loose.c_str(), 0700), 0);
    // The mode is set again with chmod because mkdir's mode is cut by the umask: 0777 under 022
    // would give 0755, a case that is accepted.
    ASSERT_EQ(chmod(loose.c_str(), 0777), 0);
    std::string groupWritable = tmp.file("group");
    ASSERT_EQ(mkdir(groupWritable.c_str(), 0700), 0);
    ASSERT_EQ(chmod(groupWritable.c_str(), 0770), 0);
    std::string readable = tmp.file("readable");
    ASSERT_EQ(mkdir(readable.c_str(), 0755), 0);
    ASSERT_EQ(chmod(readable.c_str(), 0755), 0);
    std::string link = tmp.file("link");
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    std::string dangling = tmp.file("dangling");
    ASSERT_EQ(symlink(tmp.file("nowhere").c_str(), dangling.c_str()), 0);
    std::string file = tmp.file("file");
    writeFile(file, "x");

    // Write permission for group or others decides: 0755 passes, 0770 and 0777 give EPERM. The
    // error is the return value, so the rows compare it without reading errno.
    struct Case {
        std::string path;
        int err;
    } cases[] = {
        {own, 0},          {readable, 0},
        {loose, EPERM},    {groupWritable, EPERM},
        {link, ELOOP},      // even to a directory of ours
        {dangling, ELOOP},  // mkdir does not create through it either
        {file, ENOTDIR},   {tmp.file("missing/job1"), ENOENT},
    };
    for (const Case& c : cases) EXPECT_EQ(makePrivateDir(c.path.c_str()), c.err) << c.path;
    // The refused dangling link must not have had its target created.
    EXPECT_EQ(access(tmp.file("nowhere").c_str(), F_OK), -1);
}

TEST(PrivateDir, DirectoryOfAnotherOwnerIsRefused) {
    // Only the owner is wrong in this case, as the mode is 0700; changing the owner takes root on
    // Linux, so other users skip the test.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    TempDir tmp;
    std::string dir = tmp.file("foreign");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 12345, 12345), 0);
    EXPECT_EQ(makePrivateDir(dir.c_str()), EPERM);
}

}  // namespace

}  // namespace PrivateDir_test
