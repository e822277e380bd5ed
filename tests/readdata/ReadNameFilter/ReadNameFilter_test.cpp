// The read-name filter's option texts and how it keeps, drops and marks
// reads, over in-memory and LMDB name sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "readdata/ReadFilterTestUtil.h"
#include "readdata/ReadNameFilter/ReadNameFilter.h"
#include "readdata/ReadNameFilter/StringMdbSet.h"
#include "support/TestSupport.h"

namespace ReadNameFilter_test {

using olvex::test::makeRead;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

// "k" kept as it is, "d" dropped, "m" kept as a new read marked duplicate.
std::string outcome(ReadNameFilter& f, const char* name, uint16_t flag = 0) {
    auto read = makeRead(name, flag, 60, "20M");
    Read* out = f.filter(read.get());
    if (!out) return "d";
    if (out == read.get()) return "k";
    std::unique_ptr<Read> owned(out);
    EXPECT_STREQ(out->name, name);
    EXPECT_EQ(out->flag, flag | 0x400);
    EXPECT_EQ(out->pos, read->pos);
    EXPECT_EQ(out->cigarString(), "20M");
    return "m";
}

std::string outcomes(ReadNameFilter& f, const std::vector<const char*>& names) {
    std::string s;
    for (const char* n : names) s += outcome(f, n);
    return s;
}

}  // namespace

TEST(ReadNameFilter, OptionTexts) {
    TempDir dir;
    writeFile(dir.file("names.txt"), "  f1  \n#f2\n\nf3\n");
    std::string file = dir.file("names.txt");
    struct Case {
        std::string text;
        std::string kept;  // outcome for the reads a, b, c, f1, f2, f3
        size_t includes, excludes;
    } cases[] = {
        {"read_name=a|b", "kkdddd", 1, 0},
        {"read_name=a|b;read_name=c,exclude=true", "kkdddd", 1, 1},
        {"read_name=a|c;read_name=c,exclude=true", "kddddd", 1, 1},
        {"read_name=c,exclude=true", "kkdkkk", 0, 1},
        {"read_name=c,exclude=TRUE,include=true", "ddkddd", 1, 0},  // include wins
        {"read_name=c,include=false", "kkdkkk", 0, 1},
        {"read_name=a;read_name=b", "kkdddd", 1, 0},  // one in-memory set
        {"read_name_file=" + file, "dddkdk", 1, 0},
        {"read_name_file=" + file + "|" + file + ",read_name=b", "dkdkdk", 1, 0},
        {"read_name=f1,exclude=true,mark_dup=1", "kkkmkk", 0, 1},
        {"", "kkkkkk", 0, 0},
    };
    for (const auto& c : cases) {
        ReadNameFilter f;
        ASSERT_TRUE(f.parseOptions(c.text.c_str())) << c.text;
        EXPECT_EQ(outcomes(f, {"a", "b", "c", "f1", "f2", "f3"}), c.kept) << c.text;
        EXPECT_EQ(f.includeSets.size(), c.includes) << c.text;
        EXPECT_EQ(f.excludeSets.size(), c.excludes) << c.text;
    }
    ReadNameFilter none;
    EXPECT_TRUE(none.parseOptions(nullptr));
    EXPECT_EQ(outcome(none, "a"), "k");
}

TEST(ReadNameFilter, BadItemsAreReportedAndTheSetsStillAttached) {
    TempDir dir;
    struct Case {
        std::string text;
        std::string messages;
        std::string kept;  // outcome for the reads a, b, x
    } cases[] = {
        {"exclude=maybe,read_name=x", "Error: ReadNameFilter: Invalid exclude value maybe\n", "ddk"},
        {"read_name=,read_name_file=",
         "Error: ReadNameFilter: Empty read_name param\nError: ReadNameFilter: Empty read_name_file param\n", "kkk"},
        {"read_name_file=,read_name=a", "Error: ReadNameFilter: Empty read_name_file param\n", "kdd"},
        {"foo=1,read_name=b", "Error: ReadNameFilter: Unknown option foo\n", "dkd"},
        {"read_name_file=" + dir.file("absent.txt") + "|" + dir.file("absent2.txt") + ",read_name=a",
         "Error: ReadNameFilter: Failed to open file " + dir.file("absent.txt") + ", No such file or directory\n",
         "kdd"},
    };
    for (const auto& c : cases) {
        ReadNameFilter f;
        testing::internal::CaptureStderr();
        bool ok = f.parseOptions(c.text.c_str());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok) << c.text;
        EXPECT_EQ(err, c.messages) << c.text;
        EXPECT_EQ(outcomes(f, {"a", "b", "x"}), c.kept) << c.text;
    }
}

TEST(ReadNameFilter, LmdbSetExcludesOrMarks) {
    TempDir dir;
    std::string db = dir.file("dups.db");
    {
        StringMdbSet set(db, "w", 0xa00000);
        set.open();
        set.insertAll({"dup1", "dup2", "dup2"});
    }
    ReadNameFilter exclude;
    ASSERT_TRUE(exclude.parseOptions(("read_name_file=" + db + ",exclude=true").c_str()));
    EXPECT_EQ(outcomes(exclude, {"dup1", "dup2", "keep"}), "ddk");

    ReadNameFilter mark;
    ASSERT_TRUE(mark.parseOptions(("read_name_file=" + db + ",exclude=true,mark_dup=1").c_str()));
    EXPECT_EQ(outcomes(mark, {"dup1", "dup2", "keep"}), "mmk");
    EXPECT_EQ(outcome(mark, "dup1", 0x63), "m");

    ReadNameFilter include;
    ASSERT_TRUE(include.parseOptions(("read_name_file=" + db + ";read_name=keep").c_str()));
    EXPECT_EQ(outcomes(include, {"dup1", "dup2", "keep", "other"}), "kkkd");

    ReadNameFilter missing;
    testing::internal::CaptureStderr();
    EXPECT_THROW(missing.parseOptions(("read_name_file=" + dir.file("absent.db")).c_str()), std::runtime_error);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("mdb_env_open"), std::string::npos);
}

}  // namespace ReadNameFilter_test
