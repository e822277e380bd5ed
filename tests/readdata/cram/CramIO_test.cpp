#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <system_error>

#include "readdata/cram/container/ioh.h"
#include "support/TestSupport.h"

namespace CramIO_test {

using namespace olvex::test;

namespace {

// One call on an open handle and what it must give: the result, and the
// text that the call read (for reads).
struct Step {
    const char* what;
    std::function<long(IOHandle*, std::string*)> call;
    long result;
    const char* text;
};

void runSteps(IOHandle* h, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        std::string text;
        EXPECT_EQ(s.call(h, &text), s.result);
        if (s.text) {
            EXPECT_EQ(text, s.text);
        }
    }
}

long readN(IOHandle* h, std::string* out, size_t n) {
    std::string buf(n, '\0');
    const size_t got = ioh_read(buf.data(), 1, n, h);
    *out = buf.substr(0, got);
    return long(got);
}

long gets(IOHandle* h, std::string* out, int n) {
    char buf[64];
    memset(buf, 'z', sizeof buf);
    char* r = ioh_gets(buf, n, h);
    if (!r) return 0;
    *out = buf;
    return r == buf ? 1 : -1;
}

TEST(CramIO, ReadingCalls) {
    TempDir dir;
    writeFile(dir.file("f.txt"), "ab\nxyz\nlast");
    IOHandle* h = ioh_open(dir.file("f.txt").c_str(), "r");
    ASSERT_NE(h, nullptr);
    runSteps(h, {
                    {"read 3", [](IOHandle* h, std::string* t) { return readN(h, t, 3); }, 3, "ab\n"},
                    {"gets with room for nothing", [](IOHandle* h, std::string* t) { return gets(h, t, 1); }, 0, ""},
                    {"gets a line", [](IOHandle* h, std::string* t) { return gets(h, t, 64); }, 1, "xyz\n"},
                    {"gets cut by its size", [](IOHandle* h, std::string* t) { return gets(h, t, 3); }, 1, "la"},
                    {"tell", [](IOHandle* h, std::string*) { return ioh_tell(h); }, 9, nullptr},
                    {"getc", [](IOHandle* h, std::string*) { return long(ioh_getc(h)); }, 's', nullptr},
                    {"gets the unterminated end", [](IOHandle* h, std::string* t) { return gets(h, t, 64); }, 1, "t"},
                    {"getc at the end", [](IOHandle* h, std::string*) { return long(ioh_getc(h)); }, -1, nullptr},
                    {"gets at the end", [](IOHandle* h, std::string* t) { return gets(h, t, 64); }, 0, ""},
                    {"read at the end", [](IOHandle* h, std::string* t) { return readN(h, t, 4); }, 0, ""},
                    {"seek to the start", [](IOHandle* h, std::string*) { return long(ioh_seek(h, 0, SEEK_SET)); }, 0,
                     nullptr},
                    {"read all", [](IOHandle* h, std::string* t) { return readN(h, t, 100); }, 11, "ab\nxyz\nlast"},
                });
    // A clone reads the same file on its own.
    IOHandle* c = ioh_clone(h, dir.file("f.txt").c_str());
    ASSERT_NE(c, nullptr);
    std::string t;
    EXPECT_EQ(readN(c, &t, 2), 2);
    EXPECT_EQ(t, "ab");
    EXPECT_EQ(ioh_close(c), 0);
    EXPECT_EQ(ioh_close(h), 0);

    EXPECT_EQ(ioh_open(dir.file("missing").c_str(), "r"), nullptr);

    // Positions beyond 2^31 (a sparse file of 4 GiB).
    ASSERT_EQ(truncate(dir.file("f.txt").c_str(), 4L << 30), 0);
    IOHandle* big = ioh_open(dir.file("f.txt").c_str(), "r");
    ASSERT_NE(big, nullptr);
    runSteps(big, {
                      {"seek past 2^31",
                       [](IOHandle* h, std::string*) { return long(ioh_seek(h, 3L << 30, SEEK_SET)); }, 0, nullptr},
                      {"tell there", [](IOHandle* h, std::string*) { return ioh_tell(h); }, 3L << 30, nullptr},
                      {"read there", [](IOHandle* h, std::string* t) { return readN(h, t, 2); }, 2, nullptr},
                      {"seek before the start",
                       [](IOHandle* h, std::string*) { return long(ioh_seek(h, -5, SEEK_SET)); }, -1, nullptr},
                  });
    ioh_close(big);
}

TEST(CramIO, WritingCalls) {
    TempDir dir;
    const std::string path = dir.file("out.bin");
    IOHandle* h = ioh_open(path.c_str(), "w");
    ASSERT_NE(h, nullptr);
    runSteps(h, {
                    {"putc 255", [](IOHandle* h, std::string*) { return long(ioh_putc(255, h)); }, 255, nullptr},
                    {"putc 0", [](IOHandle* h, std::string*) { return long(ioh_putc(0, h)); }, 0, nullptr},
                    {"write 2 x 3", [](IOHandle* h, std::string*) { return long(ioh_write("abcdef", 2, 3, h)); }, 6,
                     nullptr},
                    {"tell", [](IOHandle* h, std::string*) { return ioh_tell(h); }, 8, nullptr},
                    {"flush", [](IOHandle* h, std::string*) { return long(ioh_flush(h)); }, 0, nullptr},
                });
    EXPECT_EQ(ioh_close(h), 0);
    EXPECT_EQ(readFile(path), std::string("\xff\0abcdef", 8));

    // An open descriptor: a writer when the mode says so.
    const int fd = open(dir.file("fd.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    IOHandle* d = ioh_dopen(fd, "wb");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ioh_write("CRAM", 1, 4, d), 4u);
    EXPECT_EQ(ioh_close(d), 0);
    EXPECT_EQ(readFile(dir.file("fd.bin")), "CRAM");
}

TEST(CramIO, GzipReaderGivesLines) {
    TempDir dir;
    const std::string gz = dir.file("t.crai");
    gzFile f = gzopen(gz.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    gzputs(f, "0\t1\t100\n1\t5\t9\n");
    ASSERT_EQ(gzclose(f), Z_OK);
    writeFile(dir.file("plain.crai"), "2\t3\t4\n");
    for (const auto& [path, lines] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {gz, {"0\t1\t100\n", "1\t5\t9\n"}}, {dir.file("plain.crai"), {"2\t3\t4\n"}}}) {
        SCOPED_TRACE(path);
        IOHandle* h = ioh_gzopen(path.c_str(), "r");
        ASSERT_NE(h, nullptr);
        char buf[64];
        std::vector<std::string> got;
        while (ioh_gets(buf, sizeof buf, h)) got.push_back(buf);
        EXPECT_EQ(got, lines);
        ioh_close(h);
    }
}

TEST(CramIO, OneSharedMutex) {
    std::mutex* m = cram_shared_mutex();
    EXPECT_EQ(m, cram_shared_mutex());
    cram_mutex_lock(m);
    EXPECT_FALSE(m->try_lock());
    cram_mutex_unlock(m);
    EXPECT_TRUE(m->try_lock());
    m->unlock();
    cram_shared_mutex_release(m);
    EXPECT_EQ(m, cram_shared_mutex());
}

}  // namespace

}  // namespace CramIO_test
