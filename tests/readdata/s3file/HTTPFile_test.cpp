// Remote files over plain HTTP against nginx (requests counted from its
// access log) and a scripted server for answers nginx never gives.
#include "readdata/s3file/HTTPFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <random>

#include "readdata/iohandle/IOHandle.h"
#include "readdata/s3file/RemoteServers.h"

namespace HTTPFile_test {

using namespace olvex::test;

namespace {

constexpr long MiB = 1048576;

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

std::string readAll(IOHandle& h, size_t chunk = 100000) {
    std::string out, buf(chunk, '\0');
    for (;;) {
        ssize_t got = h.read(&buf[0], chunk);
        if (got < 0) throw std::runtime_error("read failed");
        if (got == 0) return out;
        out.append(buf, 0, got);
    }
}

std::string rangeLine(const std::string& path, long first, long last) {
    return "GET " + path + " bytes=" + std::to_string(first) + "-" + std::to_string(last) + " 206";
}

std::string answer(const std::string& head, const std::string& body = "") { return head + "\r\n\r\n" + body; }

class NginxFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!requireProgram("nginx")) return;
        nginx = std::make_unique<PlainNginx>();
        data = randomBytes(5 * MiB / 2, 7);
        nginx->writeFile("data.bin", data);
    }
    static void TearDownTestSuite() { nginx.reset(); }
    void SetUp() override {
        ASSERT_TRUE(requireProgram("nginx"));
        ASSERT_TRUE(nginx) << "the suite's nginx did not start";
    }
    // The access-log lines that arrived since the last call.
    std::vector<std::string> newRequests() {
        std::vector<std::string> all = nginx->requests();
        std::vector<std::string> fresh(all.begin() + std::min(seen_, all.size()), all.end());
        seen_ = all.size();
        return fresh;
    }
    void SkipOldRequests() { newRequests(); }

    static inline std::unique_ptr<PlainNginx> nginx;
    static inline std::string data;
    size_t seen_ = 0;
};

// 2.5 buffers: a HEAD, then three ranged GETs of one buffer, one buffer and
// the rest; the end of data costs no request.
TEST_F(NginxFiles, ReadsByBufferSizedRanges) {
    SkipOldRequests();
    std::unique_ptr<IOHandle> h(openIOHandle(nginx->url("/data.bin").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), static_cast<long>(data.size()));
    struct stat info;
    ASSERT_EQ(stat(nginx->wwwPath("data.bin").c_str(), &info), 0);
    EXPECT_EQ(h->mtime(), info.st_mtime);  // from nginx's Last-Modified

    EXPECT_EQ(readAll(*h), data);
    char byte;
    EXPECT_EQ(h->read(&byte, 1), 0);
    EXPECT_EQ(newRequests(), (std::vector<std::string>{"HEAD /data.bin - 200", rangeLine("/data.bin", 0, MiB - 1),
                                                       rangeLine("/data.bin", MiB, 2 * MiB - 1),
                                                       rangeLine("/data.bin", 2 * MiB, 5 * MiB / 2 - 1)}));

    // Seeks: inside the buffer costs nothing, outside it the next read
    // asks for a range from the new position.
    EXPECT_EQ(h->seek(2 * MiB + 10, SEEK_SET), 2 * MiB + 10);
    std::string got(4, '\0');
    ASSERT_EQ(h->read(&got[0], 4), 4);
    EXPECT_EQ(got, data.substr(2 * MiB + 10, 4));
    EXPECT_EQ(h->seek(-1000, SEEK_END), static_cast<long>(data.size()) - 1000);
    ASSERT_EQ(h->read(&got[0], 4), 4);
    EXPECT_EQ(got, data.substr(data.size() - 1000, 4));
    EXPECT_EQ(newRequests(), std::vector<std::string>{});
    EXPECT_EQ(h->seek(1000, SEEK_SET), 1000);
    EXPECT_EQ(h->seek(0, SEEK_CUR), 1000);
    ASSERT_EQ(h->read(&got[0], 4), 4);
    EXPECT_EQ(got, data.substr(1000, 4));
    EXPECT_EQ(newRequests(), (std::vector<std::string>{rangeLine("/data.bin", 1000, 1000 + MiB - 1)}));

    // The end is a valid position; past it is not.
    EXPECT_EQ(h->seek(static_cast<long>(data.size()), SEEK_SET), static_cast<long>(data.size()));
    EXPECT_EQ(h->read(&got[0], 4), 0);
    EXPECT_EQ(h->seek(static_cast<long>(data.size()) + 1, SEEK_SET), -1);
    EXPECT_EQ(h->error(), EINVAL);
    EXPECT_EQ(h->seek(-1, SEEK_SET), -1);
    EXPECT_TRUE(newRequests().empty());

    // Writing and flushing a reader.
    EXPECT_EQ(h->write("x", 1), -1);
    EXPECT_EQ(h->error(), EBADF);
    EXPECT_EQ(h->flush(), -1);

    // A clone reads on its own from position 0.
    std::unique_ptr<IOHandle> c(h->clone());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->isShared());
    EXPECT_EQ(c->size(), h->size());
    EXPECT_EQ(c->mtime(), h->mtime());
    ASSERT_EQ(c->read(&got[0], 4), 4);
    EXPECT_EQ(got, data.substr(0, 4));
    EXPECT_EQ(newRequests(), (std::vector<std::string>{rangeLine("/data.bin", 0, MiB - 1)}));
}

TEST_F(NginxFiles, BufferSizeSetsTheRangeLength) {
    nginx->writeFile("big.bin", randomBytes(5 * MiB, 9));
    const std::string big = readFile(nginx->wwwPath("big.bin"));
    SkipOldRequests();
    std::unique_ptr<IOHandle> h(openIOHandle(nginx->url("/big.bin").c_str(), "r"));
    ASSERT_TRUE(h);
    ASSERT_EQ(h->set_bufsize(4 * MiB), 0);
    char byte;
    ASSERT_EQ(h->read(&byte, 1), 1);
    // A small size is raised to 1 MiB; the position stays where it was.
    ASSERT_EQ(h->set_bufsize(4096), 0);
    std::string got(MiB + 10, '\0');
    ASSERT_EQ(h->read(&got[0], got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, big.substr(1, got.size()));
    EXPECT_EQ(newRequests(),
              (std::vector<std::string>{"HEAD /big.bin - 200", rangeLine("/big.bin", 0, 4 * MiB - 1),
                                        rangeLine("/big.bin", 1, MiB), rangeLine("/big.bin", MiB + 1, 2 * MiB)}));
}

TEST_F(NginxFiles, OpenFailuresSetErrno) {
    struct Row {
        std::string url;
        int err;
        int heads;  // HEAD requests nginx saw (3 attempts for any failure)
    };
    const Row rows[] = {
        {nginx->url("/missing.bin"), ENOENT, 3},
        {nginx->url("/e403"), EACCES, 3},
        {nginx->url("/e500"), EIO, 3},
        // No connection: the system's own reason.
        {"http://127.0.0.1:" + std::to_string(freePort()) + "/x", ECONNREFUSED, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        SkipOldRequests();
        errno = 0;
        EXPECT_EQ(openIOHandle(row.url.c_str(), "r"), nullptr);
        EXPECT_EQ(errno, row.err);
        EXPECT_EQ(static_cast<int>(newRequests().size()), row.heads);
    }
    // Remote files are read-only: no handle, no request, errno untouched.
    errno = 0;
    EXPECT_EQ(openIOHandle(nginx->url("/data.bin").c_str(), "w"), nullptr);
    EXPECT_EQ(openIOHandle("https://127.0.0.1:1/data.bin", "w"), nullptr);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(newRequests().empty());
    // The size query opens with a HEAD only.
    EXPECT_EQ(fileSize(nginx->url("/data.bin").c_str()), static_cast<long>(data.size()));
    EXPECT_EQ(fileSize(nginx->url("/missing.bin").c_str()), -1);
}

// The handle keeps the redirected location for its reads.
TEST_F(NginxFiles, RedirectedHeadOpensTheTarget) {
    std::unique_ptr<IOHandle> h(openIOHandle(nginx->url("/moved").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(static_cast<HTTPFile*>(h.get())->currentRequest().path, "/data.bin");
    EXPECT_EQ(readAll(*h), data);
}

// A server that ignores Range answers every refill with the whole object:
// each is read from its offset, the bytes before it dropped and those past
// the buffer not read; one warning says why such reads are slow.
TEST_F(NginxFiles, ServerIgnoringRangesIsReadFromEachOffset) {
    SkipOldRequests();
    std::unique_ptr<IOHandle> h(openIOHandle(nginx->url("/whole/data.bin").c_str(), "r"));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), static_cast<long>(data.size()));
    testing::internal::CaptureStderr();
    EXPECT_EQ(readAll(*h), data);
    EXPECT_EQ(h->seek(2 * MiB + 10, SEEK_SET), 2 * MiB + 10);
    std::string got(4, '\0');
    ASSERT_EQ(h->read(&got[0], 4), 4);
    EXPECT_EQ(got, data.substr(2 * MiB + 10, 4));
    std::unique_ptr<IOHandle> again(openIOHandle(nginx->url("/whole/data.bin").c_str(), "r"));
    ASSERT_TRUE(again);
    ASSERT_EQ(again->seek(MiB + 3, SEEK_SET), MiB + 3);
    ASSERT_EQ(again->read(&got[0], 4), 4);
    EXPECT_EQ(got, data.substr(MiB + 3, 4));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string warning = "Warning: " + nginx->url("/whole/data.bin") +
                                " is served without byte ranges: each read fetches the object from its start up to "
                                "the bytes asked for\n";
    EXPECT_EQ(err.substr(0, warning.size()), warning);
    EXPECT_EQ(err.find("Warning", 1), std::string::npos) << err;
    // nginx answered every ranged GET with the whole file: three for the
    // whole read (the seek stays inside the last buffer), a HEAD and one GET
    // for the second handle.
    const std::vector<std::string> requests = newRequests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[1], "GET /whole/data.bin bytes=0-1048575 200");
    EXPECT_EQ(requests[3], "GET /whole/data.bin bytes=2097152-2621439 200");
}

// A ".gz" URL is block-compressed (bgzip's output) or plain gzip (gzip's),
// both read back to the original text.
TEST_F(NginxFiles, CompressedFilesOverHttp) {
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("gzip"));
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "line " + std::to_string(i) + "\tvalue\n";
    nginx->writeFile("t.txt", text);
    nginx->writeFile("t.bgzf.gz", run({"bgzip", "-c", nginx->wwwPath("t.txt")}).out);
    nginx->writeFile("t.plain.gz", run({"gzip", "-c", nginx->wwwPath("t.txt")}).out);
    for (const char* name : {"/t.bgzf.gz", "/t.plain.gz"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<IOHandle> h(openIOHandle(nginx->url(name).c_str(), "r"));
        ASSERT_TRUE(h);
        EXPECT_EQ(readAll(*h, 65536), text);
        EXPECT_EQ(h->close(), 0);
    }
}

TEST(HTTPFile, HttpDates) {
    const long instant = 784111777;  // 1994-11-06 08:49:37 UTC
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), instant);
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-1994 08:49:37 GMT"), instant);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), instant);
    EXPECT_EQ(parseHttpDate("yesterday"), -1);
    EXPECT_EQ(parseHttpDate(""), -1);

    // The same instant in both forms gives the same mtime; an unreadable
    // date gives -1.
    ScriptedHttpServer server;
    const char* dates[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "not a date"};
    for (int i = 0; i < 3; ++i) {
        std::string key = "d" + std::to_string(i);
        server.answer(key, answer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nLast-Modified: ") + dates[i]));
        std::unique_ptr<IOHandle> h(openIOHandle(server.url("/" + key).c_str(), "r"));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->mtime(), i < 2 ? instant : -1) << dates[i];
    }
}

// Answers nginx does not give: no length, a 200 to a ranged GET, a 206
// for other bytes, a shorter 206, refills that keep failing.
TEST(HTTPFile, UnusualAnswers) {
    ScriptedHttpServer server;
    // No Content-Length: the size is unknown and the open fails.
    server.answer("nolength", answer("HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT"));
    errno = 0;
    EXPECT_EQ(openIOHandle(server.url("/nolength").c_str(), "r"), nullptr);
    EXPECT_EQ(errno, EIO);
    // A Content-Range total stands in for the length.
    server.answer("rangeonly", answer("HTTP/1.1 200 OK\r\nContent-Range: bytes */42"));
    std::unique_ptr<IOHandle> ranged(openIOHandle(server.url("/rangeonly").c_str(), "r"));
    ASSERT_TRUE(ranged);
    EXPECT_EQ(ranged->size(), 42);

    // A server that ignores Range: every range is read from the whole
    // object, chunked or not.
    const std::string whole = randomBytes(MiB + MiB / 2, 3);
    server.answer("whole", answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()), whole));
    std::string chunked;
    for (size_t at = 0; at < whole.size(); at += 70000) {
        const std::string piece = whole.substr(at, 70000);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    server.answer("chunked", answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size())), 1);
    server.answer("chunked", answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", chunked + "0\r\n\r\n"));
    std::string got(2 * MiB, '\0');
    testing::internal::CaptureStderr();
    for (const char* key : {"/whole", "/chunked"}) {
        SCOPED_TRACE(key);
        std::unique_ptr<IOHandle> h(openIOHandle(server.url(key).c_str(), "r"));
        ASSERT_TRUE(h);
        EXPECT_EQ(readAll(*h, 300000), whole);
        ASSERT_EQ(h->seek(100, SEEK_SET), 100);
        const size_t before = server.requests().size();
        ASSERT_EQ(h->read(&got[0], 10), 10);
        EXPECT_EQ(got.substr(0, 10), whole.substr(100, 10));
        EXPECT_EQ(server.requests().size(), before + 1);
    }
    testing::internal::GetCapturedStderr();
    // An object shorter than its length said: the read fails, the answer's
    // bytes are not dumped, and a wrong answer is not asked again.
    server.answer("cut", answer("HTTP/1.1 200 OK\r\nContent-Length: 2000"), 1);
    server.answer("cut", answer("HTTP/1.1 200 OK\r\nContent-Length: 1000", std::string(1000, 'x')));
    std::unique_ptr<IOHandle> cut(openIOHandle(server.url("/cut").c_str(), "r"));
    ASSERT_TRUE(cut);
    ASSERT_EQ(cut->seek(1500, SEEK_SET), 1500);
    size_t before = server.requests().size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cut->read(&got[0], 10), -1);
    EXPECT_EQ(cut->error(), EIO);
    std::string dump = testing::internal::GetCapturedStderr();
    EXPECT_NE(dump.find("Range: bytes=1500-1999\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Response 200 OK\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("[the object's bytes up to offset 1500 only]"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("xxxx"), std::string::npos) << dump;
    EXPECT_EQ(server.requests().size(), before + 1);

    // A 206 for bytes other than those asked fails the read.
    server.answer("shifted", answer("HTTP/1.1 200 OK\r\nContent-Length: 100"), 1);
    server.answer(
        "shifted",
        answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 5-14/100", "0123456789"));
    std::unique_ptr<IOHandle> shifted(openIOHandle(server.url("/shifted").c_str(), "r"));
    ASSERT_TRUE(shifted);
    testing::internal::CaptureStderr();
    EXPECT_EQ(shifted->read(&got[0], 10), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(shifted->error(), EIO);

    // A shorter 206 is accepted; the next range continues after it.
    server.answer("short", answer("HTTP/1.1 200 OK\r\nContent-Length: 20"), 1);
    server.answer(
        "short",
        answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/20", "abcdefghij"), 2);
    server.answer(
        "short",
        answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: bytes 10-19/20", "klmnopqrst"), 3);
    std::unique_ptr<IOHandle> shortHandle(openIOHandle(server.url("/short").c_str(), "r"));
    ASSERT_TRUE(shortHandle);
    EXPECT_EQ(readAll(*shortHandle), "abcdefghijklmnopqrst");
    std::vector<std::string> log = server.requests();
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log[log.size() - 2].find("Range: bytes=0-19\r\n"), std::string::npos);
    EXPECT_NE(log[log.size() - 1].find("Range: bytes=10-19\r\n"), std::string::npos);

    // A refill answered 500 three times fails with EIO; the handle stays
    // usable and a later read tries again.
    server.answer("flaky", answer("HTTP/1.1 200 OK\r\nContent-Length: 4"), 1);
    server.answer("flaky", answer("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0"));
    std::unique_ptr<IOHandle> flaky(openIOHandle(server.url("/flaky").c_str(), "r"));
    ASSERT_TRUE(flaky);
    before = server.requests().size();
    testing::internal::CaptureStderr();
    EXPECT_EQ(flaky->read(&got[0], 4), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Response 500 Internal Server Error\n"), std::string::npos);
    EXPECT_EQ(flaky->error(), EIO);
    EXPECT_EQ(server.requests().size(), before + 3);
    server.answer("flaky",
                  answer("HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\nContent-Range: bytes 0-3/4", "okay"));
    ASSERT_EQ(flaky->read(&got[0], 4), 4);
    EXPECT_EQ(got.substr(0, 4), "okay");
}

// A 206 whose Content-Range does not fit the object opened (a range past
// its total, another total: the object changed since) or is not read whole
// fails the read; the range that fits is the control.
TEST(HTTPFile, RangeAnswersThatDoNotFitTheObjectFailTheRead) {
    ScriptedHttpServer server;
    const struct {
        const char* key;
        const char* range;
        bool ok;
    } rows[] = {
        {"fits", "bytes 0-9/10", true},
        {"past_total", "bytes 0-9/5", false},
        {"other_total", "bytes 0-9/50", false},
        {"last_not_whole", "bytes 0-9x/10", false},
        {"total_not_whole", "bytes 0-9/1e1", false},
        {"first_signed", "bytes +0-9/10", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        const std::string path = std::string("/") + row.key;
        server.answer(row.key, answer("HTTP/1.1 200 OK\r\nContent-Length: 10"), 1);
        server.answer(
            row.key,
            answer(std::string("HTTP/1.1 206 Partial Content\r\nContent-Length: 10\r\nContent-Range: ") + row.range,
                   "0123456789"));
        std::unique_ptr<IOHandle> h(openIOHandle(server.url(path).c_str(), "r"));
        ASSERT_TRUE(h);
        std::string got(10, '\0');
        testing::internal::CaptureStderr();
        const ssize_t n = h->read(&got[0], 10);
        testing::internal::GetCapturedStderr();
        if (row.ok) {
            EXPECT_EQ(n, 10);
            EXPECT_EQ(got, "0123456789");
        } else {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(h->error(), EIO);
        }
    }
}

TEST(HTTPFile, UrlConstructor) {
    ScriptedHttpServer server;
    server.answer("obj",
                  answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT"));
    HTTPFile file(server.url("/obj"));
    EXPECT_EQ(file.size(), 5);
    EXPECT_EQ(file.mtime(), 784111777);
    testing::internal::CaptureStderr();
    try {
        HTTPFile missing(server.url("/missing"));
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("HEAD request for " + server.url("/missing") + " failed"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Response 404"), std::string::npos);
    EXPECT_THROW(HTTPFile("ftp://host/x"), std::runtime_error);
    // Messages never show the URL's password.
    testing::internal::CaptureStderr();
    try {
        HTTPFile secret("http://user:hunter2@127.0.0.1:" + std::to_string(server.port) + "/missing");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("http://***@127.0.0.1:"), std::string::npos) << e.what();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("hunter2"), std::string::npos);
}

}  // namespace

}  // namespace HTTPFile_test
