/*
 * Opens, reads, writes, seeks and clones file handles on real files in a temporary directory, and
 * checks return values, error codes and contents, failures included. Handles come from
 * openIOHandle by way of openOrFail, or from a prototype where a test needs a given class. readAll
 * drains them for comparison with the text that was written. The gzip program makes the compressed
 * input and decodes compressed output, so the handles are not checked against themselves alone.
 * Written handles are closed before their file is read back.
 */
#include "readdata/iohandle/IOHandle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/bgzfhandle/BGZFTestData.h"
#include "readdata/iohandle/GzipHandle.h"
#include "readdata/iohandle/POSIXIOHandle.h"
#include "support/TestSupport.h"

namespace IOHandle_test {

using namespace olvex::test;

namespace {

// A failed open is recorded but the null handle is still returned, so a caller that wants to stop
// there needs its own ASSERT_TRUE.
std::unique_ptr<IOHandle> openOrFail(const std::string& path, const char* mode) {
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), mode));
    EXPECT_TRUE(h) << path << ": " << strerror(errno);
    return h;
}

// A read may give fewer bytes than asked for, so the loop runs until 0 (end) or a negative value
// (error). On an error the expectation fails and the bytes read so far are returned.
std::string readAll(IOHandle* h) {
    std::string out;
    char chunk[5000];
    ssize_t n;
    while ((n = h->read(chunk, sizeof(chunk))) > 0) out.append(chunk, n);
    EXPECT_EQ(n, 0) << h->strerror();
    return out;
}

// A source that delivers `good` bytes, then fails.
class FailingSource : public IOHandle {
public:
    explicit FailingSource(std::string good) : data(std::move(good)) {}
    IOHandle* clone() override { return nullptr; }
    IOHandle* open(const char*, const char*) override { return nullptr; }
    int close() override { return 0; }
    // Once `data` is used up the calls give -1 rather than 0, so a caller cannot take the break
    // for the end of the file. With 10 bytes and n = 8 the calls return 8, 2, then -1.
    ssize_t read(void* dst, size_t n) override {
        if (at == data.size()) {
            err = EIO;
            return -1;
        }
        n = std::min(n, data.size() - at);
        memcpy(dst, data.data() + at, n);
        at += n;
        return n;
    }
    ssize_t write(const void*, size_t) override { return -1; }
    long seek(long, int) override { return -1; }
    ssize_t read_until(void*, size_t, char) override { return -1; }
    int flush() override { return -1; }

private:
    std::string data;
    // Bytes already delivered. Each read is clamped to what is left, so this stops exactly at
    // data.size().
    size_t at = 0;
};

}  // namespace

TEST(OpenIOHandle, PicksTheClassByName) {
    TempDir dir;
    // The case "d.gz/x" is a file inside this directory: a ".gz" in the directory part must not
    // choose BGZF.
    mkdir(dir.file("d.gz").c_str(), 0700);
    struct Case {
        const char* name;
        bool bgzf;
    } cases[] = {
        {"x.gz", true},  {"x.vcf.gz", true}, {".gz", true},       {"d.gz/x", false},
        {"x.GZ", false}, {"x.gzip", false},  {"x.gz.tbi", false}, {"x", false},
    };
    for (auto& c : cases) {
        std::string path = dir.file(c.name);
        {
            auto w = openOrFail(path, "w");
            ASSERT_TRUE(w);
            EXPECT_EQ(dynamic_cast<BGZFHandle*>(w.get()) != nullptr, c.bgzf) << c.name;
            // The count includes the newline: "x.gz" gives 5.
            EXPECT_EQ(w->printf("%s\n", c.name), (ssize_t)strlen(c.name) + 1);
            ASSERT_EQ(w->close(), 0);
        }
        auto r = openOrFail(path, "r");
        ASSERT_TRUE(r);
        // The .gz files hold BGZF here because the handle above wrote them. Plain gzip data under
        // such a name gives a GzipHandle, as the next test shows.
        EXPECT_EQ(dynamic_cast<BGZFHandle*>(r.get()) != nullptr, c.bgzf) << c.name;
        EXPECT_EQ(readAll(r.get()), std::string(c.name) + "\n");
    }
}

TEST(OpenIOHandle, PlainGzipNamedGzReadsAsAGzipStream) {
    ASSERT_TRUE(requireProgram("gzip"));
    TempDir dir;
    std::string data = genomicText(200000);
    writeFile(dir.file("names.txt"), data);
    // With -k gzip leaves names.txt in place and writes names.txt.gz beside it.
    ASSERT_EQ(run({"gzip", "-k", dir.file("names.txt")}).status, 0);
    // Two members, as `cat a.gz b.gz` makes.
    std::string gz = readFile(dir.file("names.txt.gz"));
    writeFile(dir.file("twice.gz"), gz + gz);

    auto h = openOrFail(dir.file("names.txt.gz"), "r");
    // The name alone would suggest BGZF, so the choice for reading has to come from the content.
    ASSERT_TRUE(dynamic_cast<GzipHandle*>(h.get()));
    EXPECT_TRUE(readAll(h.get()) == data);
    auto twice = openOrFail(dir.file("twice.gz"), "r");
    EXPECT_TRUE(readAll(twice.get()) == data + data);

    // A stream cut short is an error, not a short file.
    writeFile(dir.file("cut.gz"), gz.substr(0, gz.size() / 2));
    auto cut = openOrFail(dir.file("cut.gz"), "r");
    char buf[4096];
    ssize_t n;
    // Half a stream may still decode to some bytes, so these are drained first. The last n
    // decides: 0 would mean the cut had passed for a normal end.
    while ((n = cut->read(buf, sizeof(buf))) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_NE(cut->error(), 0);

    // Written through a gzip prototype, read back by gzip.
    GzipHandle prototype;
    std::unique_ptr<IOHandle> w(prototype.open(dir.file("w.gz").c_str(), "wb6"));
    ASSERT_TRUE(w);
    ASSERT_EQ(w->write(data.data(), data.size()), (ssize_t)data.size());
    // The gzip trailer with checksum and length goes out when the stream is finished, so gzip can
    // check the file only after the close.
    ASSERT_EQ(w->close(), 0);
    auto r = run({"gzip", "-dc", dir.file("w.gz")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == data);

    // The size query does not look inside.
    EXPECT_EQ(fileSize(dir.file("names.txt.gz").c_str()), (long)gz.size());
}

TEST(FileSize, ReportsRegularFilesOnly) {
    TempDir dir;
    writeFile(dir.file("f"), std::string(12345, 'x'));
    EXPECT_EQ(fileSize(dir.file("f").c_str()), 12345);
    EXPECT_EQ(fileSize(dir.file("missing").c_str()), -1);
    // A plain read-only open of a FIFO waits for a writer. There is none here, so such an open
    // would hang the test.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(fileSize(dir.file("fifo").c_str()), -1);  // opens without blocking
}

TEST(POSIXIOHandle, SeeksInsideAndOutsideTheBuffer) {
    TempDir dir;
    std::string data = genomicText(50000);
    long size = data.size();
    writeFile(dir.file("f"), data);
    auto h = openOrFail(dir.file("f"), "r");
    char c[10];
    ASSERT_EQ(h->read(c, 10), 10);
    long pos = 10;
    struct Case {
        long off;
        int whence;
    } cases[] = {
        {100, SEEK_SET},  {16384, SEEK_SET}, {-10, SEEK_END}, {-5000, SEEK_CUR},
        {size, SEEK_SET}, {20000, SEEK_SET}, {0, SEEK_SET},
    };
    for (auto& k : cases) {
        // `pos` follows the handle through the table. With 50000 bytes, SEEK_END -10 gives 49990
        // and the read moves to 50000; SEEK_CUR -5000 then gives 45000.
        long expect = k.whence == SEEK_SET ? k.off : k.whence == SEEK_CUR ? pos + k.off : size + k.off;
        ASSERT_EQ(h->seek(k.off, k.whence), expect);
        // A zero move reports the logical position, which must not be confused with how far the
        // buffer has read ahead.
        ASSERT_EQ(h->seek(0, SEEK_CUR), expect);
        // At the very end this is 0, so the read must return 0 and not an error.
        size_t want = std::min<size_t>(10, size - expect);
        ssize_t n = h->read(c, 10);
        ASSERT_EQ(n, (ssize_t)want);
        EXPECT_EQ(std::string(c, n), data.substr(expect, want));
        pos = expect + n;
    }
    // Seeking to `size` is allowed, as in the table, but one byte past it is refused, unlike
    // lseek, which permits it.
    EXPECT_EQ(h->seek(size + 1, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
}

TEST(POSIXIOHandle, ModeViolationsAreRefused) {
    TempDir dir;
    auto w = openOrFail(dir.file("w"), "w");
    char c = 0;
    EXPECT_EQ(w->read(&c, 1), -1);
    EXPECT_EQ(w->error(), EBADF);
    EXPECT_EQ(w->seek(0, SEEK_SET), -1);
    EXPECT_EQ(w->clone(), nullptr);
    EXPECT_EQ(w->write("abc", 3), 3);
    // On a writing handle the zero move from SEEK_CUR still works as a position query, though the
    // seek to the start was refused above.
    EXPECT_EQ(w->seek(0, SEEK_CUR), 3);
    w->close();
    EXPECT_EQ(w->write("abc", 3), -1);

    auto r = openOrFail(dir.file("w"), "r");
    EXPECT_EQ(r->write("x", 1), -1);
    EXPECT_EQ(r->flush(), -1);
    EXPECT_EQ(r->error(), EBADF);

    ASSERT_TRUE(requireProgram("gzip"));
    writeFile(dir.file("p.txt"), "hello\n");
    ASSERT_EQ(run({"gzip", dir.file("p.txt")}).status, 0);
    auto g = openOrFail(dir.file("p.txt.gz"), "r");
    EXPECT_EQ(g->clone(), nullptr);
    EXPECT_EQ(g->error(), EBADF);
}

TEST(POSIXIOHandle, ClonesReadIndependently) {
    TempDir dir;
    std::string data = genomicText(40000);
    writeFile(dir.file("f"), data);
    auto h = openOrFail(dir.file("f"), "r");
    char c[100];
    ASSERT_EQ(h->read(c, 100), 100);
    // Clones start at offset 0, not at the 100 bytes `h` has consumed: `b` reads the whole file
    // without a seek. Reading them to the end leaves `h` at 100.
    std::unique_ptr<IOHandle> a(h->clone()), b(h->clone());
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->seek(30000, SEEK_SET), 30000);
    EXPECT_TRUE(readAll(a.get()) == data.substr(30000));
    EXPECT_TRUE(readAll(b.get()) == data);
    EXPECT_TRUE(readAll(h.get()) == data.substr(100));
}

TEST(BufferIOHandle, ReadUntilSplitsLongLines) {
    TempDir dir;
    std::string line(20000, 'a');
    writeFile(dir.file("f"), line + "\nshort\nlast");
    auto h = openOrFail(dir.file("f"), "r");
    std::string got(30000, '\0');
    // The size is a hard limit, so the 20000-byte line comes in two parts: 15000 bytes without a
    // newline, then 5000 and the newline. The delimiter counts in the result; the last line has
    // none and gives 4.
    EXPECT_EQ(h->read_until(got.data(), 15000, '\n'), 15000);
    EXPECT_EQ(h->read_until(got.data(), 30000, '\n'), 5001);
    EXPECT_EQ(got.substr(0, 5001), std::string(5000, 'a') + "\n");
    EXPECT_EQ(h->read_until(got.data(), 30000, '\n'), 6);
    EXPECT_EQ(h->read_until(got.data(), 30000, '\n'), 4);
    EXPECT_EQ(got.substr(0, 4), "last");
    EXPECT_EQ(h->read_until(got.data(), 30000, '\n'), 0);
}

TEST(IOHandle, PrintfWritesLongTexts) {
    TempDir dir;
    std::string text(5000, 'z');
    {
        auto w = openOrFail(dir.file("p"), "w");
        EXPECT_EQ(w->printf("%s|%d", text.c_str(), 42), 5003);
        ASSERT_EQ(w->close(), 0);
    }
    EXPECT_EQ(readFile(dir.file("p")), text + "|42");
}

TEST(IOHandle, RangeCopyFailsWhenTheSourceIsShort) {
    TempDir dir;
    std::string data = genomicText(5000);
    writeFile(dir.file("src"), data);
    auto src = openOrFail(dir.file("src"), "r");
    auto dst = openOrFail(dir.file("dst"), "w");
    EXPECT_EQ(dst->copy(src.get(), 100, 4100), 0);
    // The range is half open and runs past the 5000-byte source. The result is -2, yet the 500
    // bytes from 4500 on have been written, as the final comparison shows.
    EXPECT_EQ(dst->copy(src.get(), 4500, 6000), -2);
    dst->close();
    EXPECT_EQ(readFile(dir.file("dst")), data.substr(100, 4000) + data.substr(4500));
}

TEST(GzipHandle, PumpedStreamReadsAndReportsAFailedSource) {
    ASSERT_TRUE(requireProgram("gzip"));
    TempDir dir;
    std::string data = genomicText(300000);
    writeFile(dir.file("t"), data);
    ASSERT_EQ(run({"gzip", dir.file("t")}).status, 0);
    std::string gz = readFile(dir.file("t.gz"));

    POSIXIOHandle prototype;
    // The source goes in as a raw pointer and nothing here deletes it. The second argument is the
    // name used in error messages.
    std::unique_ptr<IOHandle> h(GzipHandle::openPumped(prototype.open(dir.file("t.gz").c_str(), "r"), "t.gz"));
    ASSERT_TRUE(h);
    EXPECT_TRUE(readAll(h.get()) == data);
    EXPECT_EQ(h->close(), 0);

    std::unique_ptr<IOHandle> broken(
        GzipHandle::openPumped(new FailingSource(gz.substr(0, gz.size() / 3)), "remote.gz"));
    ASSERT_TRUE(broken);
    char buf[8192];
    ssize_t n;
    while ((n = broken->read(buf, sizeof(buf))) > 0) {
    }
    EXPECT_EQ(n, -1);
    EXPECT_STREQ(broken->strerror(), "Error: Failed to read from remote.gz\n");

    // A reader that stops early ends the pump instead of blocking it.
    std::unique_ptr<IOHandle> early(GzipHandle::openPumped(prototype.open(dir.file("t.gz").c_str(), "r"), "t.gz"));
    ASSERT_EQ(early->read(buf, 10), 10);
    early.reset();
}

}  // namespace IOHandle_test
