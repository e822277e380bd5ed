// Remote files from servers that misbehave: one that never answers ends the
// open with a time-out message and errno ETIMEDOUT after one attempt; one
// that ignores Range never gets its object bytes echoed to the terminal.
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

TEST(HTTPFileHostile, ServerThatIgnoresRangeIsNotEchoed) {
    ScriptedHttpServer server;
    std::mt19937 gen(11);
    std::string whole(1048576 + 300000, '\0');
    for (char& c : whole) c = static_cast<char>(gen() & 0xff);
    server.answer("whole", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole);
    std::unique_ptr<IOHandle> h(openIOHandle(server.url("/whole").c_str(), "r"));
    ASSERT_TRUE(h);
    ASSERT_EQ(h->seek(1048576, SEEK_SET), 1048576);
    std::string got(100, '\0');
    testing::internal::CaptureStderr();
    EXPECT_EQ(h->read(&got[0], got.size()), -1);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h->error(), EIO);
    EXPECT_NE(printed.find("Response 200 OK\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("\n[" + std::to_string(whole.size()) + " bytes of object data]\n"), std::string::npos)
        << printed;
    // Nothing but text reaches the terminal.
    for (unsigned char c : printed) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << int(c);
}

}  // namespace HTTPFileHostile_test
