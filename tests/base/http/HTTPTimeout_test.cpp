// Time limits of the HTTP client: a peer that accepts and never answers, or
// never completes the connection, ends the exchange after the client's
// limit with the response marked as timed out; the limits come from the
// environment, and a dump never sends binary bodies to the terminal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <string>
#include <vector>

#include "base/http/HTTPClient.h"
#include "base/http/HTTPOpener.h"
#include "base/http/HTTPRequest.h"
#include "base/http/HttpTestServers.h"

namespace HTTPTimeout_test {

using namespace olvex::test;

namespace {

// A listening socket on 127.0.0.1 that never accepts: the kernel completes
// up to `backlog` + 1 connections, and the peer never says a word.
class SilentPeer {
public:
    explicit SilentPeer(int backlog) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zero initialisation leaves sin_port at 0, so the kernel picks a free port; getsockname
        // below writes that port back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The steps depend on each other and the chain stops at the first that fails, so the port
        // is read only from a socket that is bound and listening.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, backlog) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(addr.sin_port);
    }
    ~SilentPeer() {
        for (int c : fillers_) close(c);
        close(fd_);
    }
    // Connects without ever being accepted, to fill the queue.
    void fill(int n) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(uint16_t(port));
        for (int k = 0; k < n; ++k) {
            // Non-blocking, so that connect returns at once; a blocking one would hang here as
            // soon as the queue is full.
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            fillers_.push_back(c);
        }
        // Gives the kernel time to finish the handshakes it will accept, so that the queue is full
        // before the test itself connects.
        usleep(200000);
    }
    int port = 0;

private:
    int fd_ = -1;
    std::vector<int> fillers_;
};

// Takes its limits from the test instead of the environment. They are set before selectOpener
// because the opener carries limits of its own, which LimitsFromTheEnvironment compares with the
// client's.
struct DirectTimedClient : HTTPClient {
    DirectTimedClient(int connectMs, int ioMs) {
        connectTimeoutMs = connectMs;
        ioTimeoutMs = ioMs;
        selectOpener(nullptr);
    }
};

}  // namespace

TEST(HTTPTimeout, PeerThatNeverAnswersTimesOut) {
    // With room in the queue the kernel completes the connection, so it is the 300 ms limit on
    // reading that expires, not the 2000 ms one on connecting.
    SilentPeer peer(8);
    DirectTimedClient client(2000, 300);
    HTTPRequest request;
    request.setUrl("http://127.0.0.1:" + std::to_string(peer.port) + "/x");
    for (const char* method : {"GET", "HEAD"}) {
        request.method = method;
        HTTPResponse response;
        EXPECT_FALSE(client.exchange(request, response)) << method;
        EXPECT_TRUE(response.timedOut) << method;
        // No server sent this status: the client fills in 400 and the reason itself when an
        // exchange fails.
        EXPECT_EQ(response.status, 400) << method;
        EXPECT_EQ(response.reason, "Timed out") << method;
    }
    // A refused connection is a failure, not a time-out.
    HTTPRequest closed;
    // Nobody listens on this port, so the connection is refused at once and the time limits play
    // no part.
    closed.setUrl("http://127.0.0.1:" + std::to_string(freePort()) + "/x");
    HTTPResponse refused;
    EXPECT_FALSE(client.exchange(closed, refused));
    EXPECT_FALSE(refused.timedOut);
    EXPECT_EQ(refused.reason, "Failed to open connection");
}

TEST(HTTPTimeout, ConnectionThatIsNeverCompletedTimesOut) {
    // A queue of one that is already full: new handshakes are left hanging.
    SilentPeer peer(0);
    // More attempts than the queue holds, so the client's own handshake below finds no place.
    peer.fill(4);
    DirectTimedClient client(300, 300);
    HTTPRequest request;
    request.setUrl("http://127.0.0.1:" + std::to_string(peer.port) + "/x");
    HTTPResponse response;
    EXPECT_FALSE(client.exchange(request, response));
    EXPECT_TRUE(response.timedOut) << response.reason << " " << response.body;
    // The system's text for ETIMEDOUT is looked up instead of written out, since it depends on the
    // platform.
    EXPECT_EQ(response.body,
              "Failed to connect to 127.0.0.1:" + std::to_string(peer.port) + ": " + strerror(ETIMEDOUT) + "\n");
    EXPECT_EQ(response.connectError, ETIMEDOUT);
}

TEST(HTTPTimeout, LimitsFromTheEnvironment) {
    // A null leaves the variable unset. Values are whole seconds and the limits milliseconds, so
    // "5" becomes 5000 and the largest, 86400, becomes 86400000, which still fits an int. A
    // refused value falls back to its default, 30000 or 120000, and leaves the other limit alone:
    // "abc" with "2" gives 30000 and 2000.
    const struct {
        const char* connect;
        const char* io;
        int connectMs, ioMs;
        std::string warning;
    } rows[] = {
        {nullptr, nullptr, 30000, 120000, ""},
        {"5", "7", 5000, 7000, ""},
        {"abc", "2", 30000, 2000,
         "Warning: ignoring ZELKORIN_HTTP_CONNECT_TIMEOUT=abc, whole seconds from 1 to 86400 expected\n"},
        {"1", "0", 1000, 120000,
         "Warning: ignoring ZELKORIN_HTTP_IO_TIMEOUT=0, whole seconds from 1 to 86400 expected\n"},
        {"1.5", "-3", 30000, 120000,
         "Warning: ignoring ZELKORIN_HTTP_CONNECT_TIMEOUT=1.5, whole seconds from 1 to 86400 expected\n"
         "Warning: ignoring ZELKORIN_HTTP_IO_TIMEOUT=-3, whole seconds from 1 to 86400 expected\n"},
        {"99999999999999999999", "86400", 30000, 86400000,
         "Warning: ignoring ZELKORIN_HTTP_CONNECT_TIMEOUT=99999999999999999999, whole seconds from 1 to 86400 "
         "expected\n"},
    };
    for (const auto& row : rows) {
        ScopedEnv connect("ZELKORIN_HTTP_CONNECT_TIMEOUT", row.connect);
        ScopedEnv io("ZELKORIN_HTTP_IO_TIMEOUT", row.io);
        // Capturing starts before the client is built, so a warning is caught whether the
        // constructor or selectOpener prints it, and one printed twice would fail the comparison.
        testing::internal::CaptureStderr();
        HTTPClient client;
        client.selectOpener(nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.warning);
        EXPECT_EQ(client.connectTimeoutMs, row.connectMs);
        EXPECT_EQ(client.ioTimeoutMs, row.ioMs);
        // The opener must have received the same limits as the client.
        EXPECT_EQ(client.opener->connectTimeoutMs, row.connectMs);
        EXPECT_EQ(client.opener->ioTimeoutMs, row.ioMs);
    }
}

TEST(HTTPTimeout, DumpShowsTextBodiesOnly) {
    HTTPRequest request;
    request.setUrl("http://h/k");
    const std::string head = "Request GET\nHOST: h\nPATH: /k\nResponse 200 OK\n";
    // A body is shown up to 4096 bytes; one byte more and only its size is given. Bytes outside
    // ASCII also hide it: the accented letter takes two bytes, hence 5 for four letters. The
    // explicit length 6 keeps the zero bytes, at which the literal would otherwise end.
    const struct {
        std::string body;
        std::string shown;
    } rows[] = {
        {"plain error text\n", "\nplain error text\n"},
        {std::string("BAM\1\0\0", 6), "\n[6 bytes of body not shown]\n"},
        {"caf\xc3\xa9", "\n[5 bytes of body not shown]\n"},
        {std::string(4096, 'x'), "\n" + std::string(4096, 'x')},
        {std::string(4097, 'x'), "\n[4097 bytes of body not shown]\n"},
        {"", "\n"},
    };
    for (const auto& row : rows) {
        HTTPResponse response;
        response.status = 200;
        response.reason = "OK";
        response.body = row.body;
        testing::internal::CaptureStderr();
        request.dump(response);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), head + row.shown);
    }
}

}  // namespace HTTPTimeout_test
