// Read-name sets: the in-memory set and its text files, and LMDB sets
// checked against the LMDB tools (mdb_load writes a set we read, mdb_dump
// reads back a set we write).
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "readdata/ReadNameFilter/StringMdbSet.h"
#include "readdata/ReadNameFilter/StringSet.h"
#include "support/TestSupport.h"

namespace StringSet_test {

using olvex::test::requireProgram;
using olvex::test::run;
using olvex::test::TempDir;
using olvex::test::writeFile;

namespace {

std::vector<std::string> makeNames(int n, const char* prefix) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back(std::string(prefix) + ":" + std::to_string(i * 7919 % 100003) + ":" + std::to_string(i));
    return names;
}

// Keys of `mdb_dump -n -p`: after HEADER=END, key and value lines (each
// with one leading blank) alternate until DATA=END.
std::set<std::string> dumpKeys(const std::string& out) {
    std::set<std::string> keys;
    size_t pos = out.find("HEADER=END\n");
    EXPECT_NE(pos, std::string::npos) << out;
    if (pos == std::string::npos) return keys;
    pos += 11;
    bool isKey = true;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl - pos);
        pos = nl + 1;
        if (line == "DATA=END") break;
        EXPECT_FALSE(line.empty() || line[0] != ' ') << line;
        if (isKey)
            keys.insert(line.substr(1));
        else
            EXPECT_EQ(line, " ");  // every value is empty
        isKey = !isKey;
    }
    return keys;
}

}  // namespace

TEST(StringHashSet, StoresDistinctNamesAcrossManyBlocks) {
    StringHashSet set;
    // About 2.5 MiB of names: earlier blocks must stay valid as new ones start.
    auto names = makeNames(60000, "HWI-ST1234:8:1101:aaaaaaaaaa");
    for (const auto& n : names) EXPECT_TRUE(set.insert(n.c_str()));
    for (const auto& n : names) EXPECT_TRUE(set.insert(n.c_str()));
    EXPECT_EQ(set.size(), 60000);
    for (const auto& n : names) ASSERT_TRUE(set.contains(n.c_str())) << n;
    EXPECT_FALSE(set.contains("HWI-ST1234:8:1101:aaaaaaaaaa"));
    EXPECT_FALSE(set.contains(""));
    // A name longer than a block is kept whole.
    std::string huge(StringHashSet::blockSize + 10, 'x');
    set.insert(huge.c_str());
    set.insert("after-huge");
    EXPECT_TRUE(set.contains(huge.c_str()));
    EXPECT_TRUE(set.contains("after-huge"));
    EXPECT_TRUE(set.contains(names.front().c_str()));
}

TEST(StringHashSet, LoadFileLines) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> in;
        std::vector<std::string> out;
        long size;
    } cases[] = {
        {"blanks around, comments, empty line", "  r1  \n#r2\n\n #r3\n", {"r1", "", "#r3"}, {"#r2", "r2", " r1"}, 3},
        {"tabs and CRLF, no final newline", "\tq1\r\nq2", {"q1", "q2"}, {"q1\r", ""}, 2},
        {"empty file", "", {}, {""}, 0},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("names.txt");
        writeFile(path, c.text);
        StringHashSet set;
        ASSERT_NO_THROW(set.loadFile(path, "")) << c.what;
        for (const auto& n : c.in) EXPECT_TRUE(set.contains(n.c_str())) << c.what << ": " << n;
        for (const auto& n : c.out) EXPECT_FALSE(set.contains(n.c_str())) << c.what << ": " << n;
        EXPECT_EQ(set.size(), c.size) << c.what;
    }
}

TEST(StringHashSet, LoadFileLongLineWholeAndGzip) {
    TempDir dir;
    // A line longer than any read buffer is one name, not pieces of one.
    std::string longLine = std::string(65535, 'a') + std::string(100, 'b');
    std::string path = dir.file("long.txt");
    writeFile(path, "x1\n" + longLine + "\nx2\n");
    StringHashSet set;
    ASSERT_NO_THROW(set.loadFile(path, ""));
    EXPECT_TRUE(set.contains(longLine.c_str()));
    EXPECT_FALSE(set.contains(std::string(65535, 'a').c_str()));
    EXPECT_TRUE(set.contains("x2"));
    EXPECT_EQ(set.size(), 3);

    ASSERT_TRUE(requireProgram("gzip"));
    writeFile(dir.file("n.txt"), "g1\ng2\n#g3\n");
    ASSERT_EQ(run({"gzip", "-f", dir.file("n.txt")}).status, 0);
    StringHashSet gz;
    ASSERT_NO_THROW(gz.loadFile(dir.file("n.txt.gz"), ""));
    EXPECT_TRUE(gz.contains("g1"));
    EXPECT_TRUE(gz.contains("g2"));
    EXPECT_EQ(gz.size(), 2);

    StringHashSet missing;
    try {
        missing.loadFile(dir.file("absent.txt"), "--names");
        ADD_FAILURE() << "a missing file was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Failed to open --names " + dir.file("absent.txt") + ": No such file"),
                  std::string::npos)
            << e.what();
    }
}

TEST(StringMdbSet, ReadsASetWrittenByMdbLoad) {
    ASSERT_TRUE(requireProgram("mdb_load"));
    TempDir dir;
    auto names = makeNames(5000, "read");
    std::string text;
    for (const auto& n : names) text += n + "\n\n";  // key line, empty value line
    writeFile(dir.file("names.kv"), text);
    std::string db = dir.file("dups.db");
    auto r = run({"mdb_load", "-T", "-n", "-f", dir.file("names.kv"), db});
    ASSERT_EQ(r.status, 0) << r.err;

    StringMdbSet set(db, "r", 0);
    set.open();
    EXPECT_EQ(set.size(), 5000);
    for (const auto& n : names) ASSERT_TRUE(set.contains(n.c_str())) << n;
    EXPECT_FALSE(set.contains("read"));
    EXPECT_FALSE(set.contains(""));                             // no key can be empty
    EXPECT_FALSE(set.contains(std::string(600, 'r').c_str()));  // longer than any key

    // Lookups run from every worker thread at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = t; i < names.size(); i += 2) {
                if (!set.contains(names[i].c_str())) ++wrong;
                if (set.contains((names[i] + "/1").c_str())) ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(StringMdbSet, WrittenSetGrowsItsMapAndDumpsWithMdbDump) {
    TempDir dir;
    std::string db = dir.file("dups.db");
    auto names = makeNames(30000, "HWI-ST1234:8:1101");
    {
        // A 64 KiB map fills after a few hundred names: it must double itself
        // many times, both for single insertions and for whole lists.
        StringMdbSet set(db, "w", 1 << 16);
        set.open();
        for (size_t i = 0; i < 2000; ++i) EXPECT_TRUE(set.insert(names[i].c_str()));
        EXPECT_TRUE(set.insert(names[0].c_str()));
        std::vector<const char*> rest;
        // Both mates of a pair share their name: every name comes twice.
        for (size_t i = 1000; i < names.size(); ++i) {
            rest.push_back(names[i].c_str());
            rest.push_back(names[i].c_str());
        }
        EXPECT_TRUE(set.insertAll(rest));
        EXPECT_GT(set.mapsize, size_t(1) << 16);
        EXPECT_EQ(set.size(), 30000);
        for (const auto& n : names) ASSERT_TRUE(set.contains(n.c_str())) << n;
    }
    StringMdbSet reread(db, "r", 0);
    reread.open();
    EXPECT_EQ(reread.size(), 30000);

    ASSERT_TRUE(requireProgram("mdb_dump"));
    auto r = run({"mdb_dump", "-n", "-p", db});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dumpKeys(r.out), std::set<std::string>(names.begin(), names.end()));
}

TEST(StringMdbSet, FailuresReportTheCallAndThrow) {
    TempDir dir;
    {
        StringMdbSet set(dir.file("absent.db"), "r", 0);
        testing::internal::CaptureStderr();
        try {
            set.open();
            FAIL() << "opened a missing file";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error: mdb failed");
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(": mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664): "
                           "No such file or directory\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(set.env, nullptr);
    }
    {
        // A name LMDB cannot store fails the whole list instead of being
        // reported as stored.
        StringMdbSet set(dir.file("w.db"), "w", 10485760);
        set.open();
        std::string tooLong(600, 'n');
        std::vector<const char*> names = {"a", tooLong.c_str(), "b"};
        testing::internal::CaptureStderr();
        EXPECT_THROW(set.insertAll(names), std::runtime_error);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("mdb_put(txn, dbi, &key, &value, MDB_NODUPDATA): MDB_BAD_VALSIZE"), std::string::npos)
            << err;
        testing::internal::CaptureStderr();
        EXPECT_THROW(set.insert(""), std::runtime_error);
        testing::internal::GetCapturedStderr();
        // Nothing of the failed list was committed; the set stays usable.
        EXPECT_EQ(set.size(), 0);
        EXPECT_TRUE(set.insert("c"));
        EXPECT_EQ(set.size(), 1);
    }
    {
        // Writing to a set opened for reading.
        StringMdbSet set(dir.file("w.db"), "r", 0);
        set.open();
        testing::internal::CaptureStderr();
        EXPECT_THROW(set.insert("x"), std::runtime_error);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("mdb_txn_begin(env, NULL, 0, &txn)"), std::string::npos) << err;
    }
}

// Each set keeps its own last failure, whichever thread met it: a failure
// of one set never becomes the reason given for another.
TEST(StringMdbSet, FailureReasonBelongsToTheSet) {
    TempDir dir;
    StringMdbSet good(dir.file("good.db"), "w", 10485760);
    StringMdbSet missing(dir.file("absent.db"), "r", 0);
    good.open();
    EXPECT_STREQ(good.failureReason(), "");
    testing::internal::CaptureStderr();
    std::thread([&] { EXPECT_THROW(missing.open(), std::runtime_error); }).join();
    EXPECT_STREQ(missing.failureReason(), "No such file or directory");
    EXPECT_STREQ(good.failureReason(), "");
    EXPECT_THROW(good.insert(""), std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(good.failureReason()).rfind("MDB_BAD_VALSIZE", 0), 0u) << good.failureReason();
    EXPECT_STREQ(missing.failureReason(), "No such file or directory");
}

TEST(StringMdbSet, LoadFileInsertsEveryName) {
    TempDir dir;
    writeFile(dir.file("n.txt"), "  r1 \n#r2\nr3\nr1\n");
    StringMdbSet set(dir.file("s.db"), "w", 10485760);
    set.open();
    ASSERT_NO_THROW(set.loadFile(dir.file("n.txt"), ""));
    EXPECT_EQ(set.size(), 2);
    EXPECT_TRUE(set.contains("r1"));
    EXPECT_TRUE(set.contains("r3"));
    EXPECT_FALSE(set.contains("#r2"));
}

}  // namespace StringSet_test
