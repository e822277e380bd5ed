// Running requests: retries, redirects, 429 waits, credentials on
// redirects, and how connection failures are reported.
#include "base/http/HTTPClient.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "base/http/HTTPAuth.h"
#include "base/http/HTTPOpener.h"
#include "base/http/HttpTestServers.h"

namespace HTTPClient_test {

using namespace olvex::test;

namespace {

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string redirect(int status, const std::string& location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 4\r\n\r\nmove";
}

bool hasHeader(const std::string& request, const std::string& line) {
    return request.find("\r\n" + line + "\r\n") != std::string::npos;
}

struct DirectClient : HTTPClient {
    DirectClient() {
        selectOpener(nullptr);
        tooManyRequestsWait = std::chrono::milliseconds(1);
    }
};

// An authoriser that signs every attempt and may follow redirects to
// other services (as the S3 signer does for its own endpoints).
struct StampAuth : HTTPAuth {
    explicit StampAuth(bool follow) : follow(follow) {}
    void authorize(HTTPRequest& r) override {
        r.headers["Authorization"] = "Stamp " + std::to_string(++calls);
        r.headers["X-Amz-Date"] = "20260101T000000Z";
    }
    bool authorizesRedirect(const HTTPRequest&, const HTTPRequest& to) const override { return follow; }
    bool follow;
    int calls = 0;
};

}  // namespace

TEST(HTTPClient, ExecuteAddsHostConnectionAndBasicAuth) {
    ScriptedHttpServer server;
    server.answer("a", okAnswer);
    DirectClient client;
    HTTPRequest req;
    req.setUrl("http://alice:s3cret@127.0.0.1:" + std::to_string(server.port) + "/a");
    HTTPResponse resp;
    BasicAuth auth;
    ASSERT_TRUE(client.execute(req, resp, auth));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0],
              "GET /a HTTP/1.1\r\nAuthorization: Basic YWxpY2U6czNjcmV0\r\nConnection: close\r\n"
              "Host: 127.0.0.1\r\n\r\n");
}

TEST(HTTPClient, RelativeRedirectChainAndAttemptLimit) {
    ScriptedHttpServer server;
    server.answer("r1", redirect(301, "/r2"));
    server.answer("r2", redirect(302, "/r3?x=1"));
    server.answer("r3", redirect(303, "/r4"));
    server.answer("r4", redirect(307, "/done"));
    server.answer("done", okAnswer);
    DirectClient client;
    HTTPRequest req;
    req.setUrl(server.url("/r1"));
    req.method = "HEAD";  // 303 keeps the method
    HTTPResponse resp;
    ASSERT_TRUE(client.execute(req, resp, noAuth));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(req.path, "/done");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[2].substr(0, 22), "HEAD /r3?x=1 HTTP/1.1\r");
    EXPECT_EQ(requests[4].substr(0, 21), "HEAD /done HTTP/1.1\r\n");

    // Four redirects and a fifth: true with the last 302, headers and body empty.
    server.answer("loop", redirect(302, "/loop"));
    HTTPRequest loop;
    loop.setUrl(server.url("/loop"));
    ASSERT_TRUE(client.execute(loop, resp, noAuth));
    EXPECT_EQ(resp.status, 302);
    EXPECT_TRUE(resp.headers.empty());
    EXPECT_TRUE(resp.body.empty());
    EXPECT_EQ(server.requests().size(), 10u);
}

TEST(HTTPClient, TooManyRequestsWaitsAndRetries) {
    ScriptedHttpServer server;
    const std::string busy = "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\n\r\nbusy";
    server.answer("busy", busy);
    server.answer("later", busy, 1);
    server.answer("later", busy, 2);
    server.answer("later", okAnswer, 3);
    DirectClient client;
    HTTPResponse resp;

    HTTPRequest later;
    later.setUrl(server.url("/later"));
    ASSERT_TRUE(client.execute(later, resp, noAuth));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");

    HTTPRequest always;
    always.setUrl(server.url("/busy"));
    ASSERT_TRUE(client.execute(always, resp, noAuth));
    EXPECT_EQ(resp.status, 429);
    EXPECT_TRUE(resp.body.empty());
    EXPECT_EQ(server.requests().size(), 3u + 5u);

    // The default wait is (pid % 100) x 10 ms.
    HTTPClient fresh;
    EXPECT_EQ(fresh.tooManyRequestsWait, std::chrono::milliseconds(10 * (getpid() % 100)));
}

TEST(HTTPClient, CredentialsNeverFollowARedirectToAnotherService) {
    ScriptedHttpServer origin, other;
    other.answer("land", okAnswer);
    other.answer("again", redirect(302, "/land"));
    origin.answer("start", redirect(302, other.url("/again")));
    origin.answer("local", redirect(302, "/local2"));
    origin.answer("local2", okAnswer);
    DirectClient client;
    HTTPResponse resp;

    // Same service: the authoriser signs every attempt.
    StampAuth stamp(false);
    HTTPRequest same;
    same.setUrl(origin.url("/local"));
    ASSERT_TRUE(client.execute(same, resp, stamp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_TRUE(hasHeader(origin.requests().back(), "Authorization: Stamp 2"));

    // Another port: credentials, X-Amz-* and cookies dropped, never re-signed.
    HTTPRequest req;
    req.setUrl("http://alice:s3cret@127.0.0.1:" + std::to_string(origin.port) + "/start");
    req.headers["Cookie"] = "session=1";
    req.headers["Proxy-Authorization"] = "Basic eHg6eXk=";
    req.headers["X-Amz-Security-Token"] = "tok";
    req.headers["Range"] = "bytes=0-1";
    ASSERT_TRUE(client.execute(req, resp, stamp));
    EXPECT_EQ(resp.status, 200);
    auto landed = other.requests();
    ASSERT_EQ(landed.size(), 2u);
    for (const std::string& r : landed) {
        for (const char* secret : {"Authorization", "Cookie", "X-Amz-", "Stamp", "alice"})
            EXPECT_EQ(r.find(secret), std::string::npos) << secret << " in\n" << r;
        EXPECT_TRUE(hasHeader(r, "Range: bytes=0-1"));
        EXPECT_TRUE(hasHeader(r, "Host: 127.0.0.1"));
    }
    EXPECT_TRUE(hasHeader(origin.requests().back(), "Authorization: Stamp 3"));
    EXPECT_TRUE(req.user.empty() && req.password.empty());
    // The request record keeps its dropped state for later reads.
    EXPECT_EQ(req.credentialsDropped, 1);
    int calls = stamp.calls;
    ASSERT_TRUE(client.execute(req, resp, stamp));
    EXPECT_EQ(stamp.calls, calls);

    // An authoriser that vouches for the target signs it again.
    StampAuth follower(true);
    HTTPRequest signedReq;
    signedReq.setUrl(origin.url("/start"));
    ASSERT_TRUE(client.execute(signedReq, resp, follower));
    EXPECT_TRUE(hasHeader(other.requests().back(), "Authorization: Stamp 3"));
}

TEST(HTTPClient, ConnectionFailuresAreDescribed) {
    DirectClient client;
    HTTPResponse resp;

    HTTPRequest ftp;
    ftp.setUrl("ftp://127.0.0.1/x");
    EXPECT_FALSE(client.execute(ftp, resp, noAuth));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Unknown scheme ftp");

    HTTPRequest refused;
    const std::string place = "127.0.0.1:" + std::to_string(freePort());
    refused.setUrl("http://" + place + "/x");
    EXPECT_FALSE(client.execute(refused, resp, noAuth));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Failed to open connection");
    EXPECT_EQ(resp.body, "Failed to connect to " + place + ": " + strerror(ECONNREFUSED) + "\n");
    EXPECT_EQ(resp.connectFailure, "Failed to connect to " + place + ": " + strerror(ECONNREFUSED));
    EXPECT_EQ(resp.connectError, ECONNREFUSED);
}

TEST(HTTPClient, ConnectingFallsBackToTheNextAddress) {
    ScriptedHttpServer server;
    server.answer("x", okAnswer);
    sockaddr_in closed{}, open{};
    closed.sin_family = open.sin_family = AF_INET;
    closed.sin_addr.s_addr = open.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closed.sin_port = htons(static_cast<uint16_t>(freePort()));
    open.sin_port = htons(static_cast<uint16_t>(server.port));
    addrinfo second{};
    second.ai_family = AF_INET;
    second.ai_socktype = SOCK_STREAM;
    second.ai_addr = reinterpret_cast<sockaddr*>(&open);
    second.ai_addrlen = sizeof open;
    addrinfo first = second;
    first.ai_addr = reinterpret_cast<sockaddr*>(&closed);
    first.ai_next = &second;

    HTTPResponse resp;
    HTTPConnection c = connectAddresses(&first, resp);
    ASSERT_TRUE(c);
    c = HTTPOpener::addBuffer(std::move(c));
    HTTPRequest req;
    req.setUrl(server.url("/x"));
    ASSERT_TRUE(writeRequest(c.get(), req));
    ASSERT_TRUE(readResponse(c.get(), resp, false));
    EXPECT_EQ(resp.body, "ok");

    second.ai_addr = reinterpret_cast<sockaddr*>(&closed);
    HTTPResponse failed;
    EXPECT_FALSE(connectAddresses(&first, failed));
    // Without a name from the caller, the last address tried is named.
    EXPECT_EQ(failed.body, "Failed to connect to 127.0.0.1:" + std::to_string(ntohs(closed.sin_port)) + ": " +
                               strerror(ECONNREFUSED) + "\n");
}

TEST(HTTPClient, Ipv6Loopback) {
    ScriptedHttpServer server("::1");
    server.answer("six", okAnswer);
    DirectClient client;
    HTTPRequest req;
    req.scheme = "http";
    req.method = "GET";
    req.host = "::1";
    req.port = std::to_string(server.port);
    req.path = "/six";
    HTTPResponse resp;
    ASSERT_TRUE(client.execute(req, resp, noAuth));
    EXPECT_EQ(resp.body, "ok");
}

// Built before main with the opener the environment asks for: the tests run
// with no proxy set, so it fetches directly.
TEST(HTTPClient, SharedClientExistsBeforeMain) {
    ASSERT_TRUE(sharedHttpClient.opener);
    ScriptedHttpServer server;
    server.answer("shared", okAnswer);
    HTTPRequest req;
    req.setUrl(server.url("/shared"));
    HTTPResponse resp;
    ASSERT_TRUE(sharedHttpClient.execute(req, resp, noAuth)) << resp.body;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace HTTPClient_test
