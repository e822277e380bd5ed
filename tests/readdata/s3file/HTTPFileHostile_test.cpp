// Remote files from servers that misbehave: one that never answers ends the
// open with a time-out message and errno ETIMEDOUT after one attempt; an
// answer without the asked bytes never gets object bytes echoed to the
// terminal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/http/HTTPClient.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/s3file/RemoteServers.h"

namespace HTTPFileHostile_test {

using namespace olvex::test;

namespace {

// The shared client with short limits for the lifetime of the object.
class ShortLimits {
public:
    ShortLimits(int connectMs, int ioMs)
        : connect_(sharedHttpClient.connectTimeoutMs), io_(sharedHttpClient.ioTimeoutMs) {
        sharedHttpClient.connectTimeoutMs = connectMs;
        sharedHttpClient.ioTimeoutMs = ioMs;
        sharedHttpClient.selectOpener(nullptr);
    }
    ~ShortLimits() {
        sharedHttpClient.connectTimeoutMs = connect_;
        sharedHttpClient.ioTimeoutMs = io_;
        sharedHttpClient.selectOpener();
    }

private:
    int connect_, io_;
};

// Accepts every connection on 127.0.0.1, counts it and never says a word.
class SilentServer {
public:
    SilentServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                int c = accept(fd_, nullptr, nullptr);
                if (c >= 0) held_.push_back(c);
            }
        });
    }
    ~SilentServer() {
        stopAccepting();
        for (int c : held_) close(c);
        close(fd_);
    }
    // Stops accepting; the connections accepted until then.
    size_t connections() {
        stopAccepting();
        return held_.size();
    }
    int port = 0;

private:
    void stopAccepting() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace

TEST(HTTPFileHostile, ServerThatNeverAnswersTimesOutOnce) {
    SilentServer server;
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/data.bin";
    {
        ShortLimits limits(1000, 300);
        testing::internal::CaptureStderr();
        errno = 0;
        std::unique_ptr<IOHandle> h(openIOHandle((url + "?X-Sig=secret").c_str(), "r"));
        const int err = errno;
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(err, ETIMEDOUT);
        // The URL without its query: signatures stay off the terminal.
        EXPECT_EQ(printed, "Error: Failed to open URL " + url + ": timed out\n");
    }
    // One HEAD, not three: the peer already had a whole time limit.
    EXPECT_EQ(server.connections(), 1u);
}

// Answers that do not carry the asked bytes fail the read without echoing
// object bytes to the terminal: a 206 for other bytes, and a whole object
// (a server that ignores Range) that ends before them.
TEST(HTTPFileHostile, WrongBytesAreNotEchoed) {
    ScriptedHttpServer server;
    std::mt19937 gen(11);
    std::string whole(1048576 + 300000, '\0');
    for (char& c : whole) c = static_cast<char>(gen() & 0xff);
    const std::string length = "Content-Length: " + std::to_string(whole.size() + 1000) + "\r\n\r\n";
    server.answer("shifted", "HTTP/1.1 200 OK\r\n" + length, 1);
    server.answer("shifted", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" +
                                 std::to_string(whole.size() - 1) + "/" + std::to_string(whole.size() + 1000) +
                                 "\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole);
    server.answer("short", "HTTP/1.1 200 OK\r\n" + length, 1);
    server.answer("short", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole);
    const struct {
        const char* key;
        std::string said;
    } cases[] = {
        {"/shifted", "\n[" + std::to_string(whole.size()) + " bytes of object data]\n"},
        {"/short", "\n[the object's bytes up to offset " + std::to_string(whole.size() + 10) + " only]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::unique_ptr<IOHandle> h(openIOHandle(server.url(c.key).c_str(), "r"));
        ASSERT_TRUE(h);
        const long at = long(whole.size()) + 10;
        ASSERT_EQ(h->seek(at, SEEK_SET), at);
        std::string got(100, '\0');
        testing::internal::CaptureStderr();
        EXPECT_EQ(h->read(&got[0], got.size()), -1);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h->error(), EIO);
        EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
        // Nothing but text reaches the terminal.
        for (unsigned char ch : printed) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << int(ch);
    }
}

}  // namespace HTTPFileHostile_test
