// TLS through nginx with a CA made for the test: verification against
// SSL_CERT_FILE or the client's own CA, the host name and SNI, HEAD and
// Range.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"
#include "base/http/HttpTestServers.h"

namespace HTTPTls_test {

using namespace olvex::test;

namespace {

// The step 7919 leaves 15 modulo 26, which shares no factor with 26, so the text runs through all
// 26 letters before it repeats: "a", "p", "e" and so on. A range that starts one byte off
// therefore never compares equal.
std::string payload() {
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + (i * 7919) % 26);
    return data;
}

// The CA and nginx are started once and shared by all tests of the suite, which only read from
// them; each test builds its own client.
class HTTPTls : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ca = std::make_unique<TestCA>();
        // The server is built from the CA, so the CA comes first here and goes last in
        // TearDownTestSuite.
        nginx = std::make_unique<NginxServer>(*ca);
        nginx->writeFile("data.bin", payload());
    }
    static void TearDownTestSuite() {
        nginx.reset();
        ca.reset();
    }
    static std::string url(const std::string& host, const std::string& path) {
        return "https://" + host + ":" + std::to_string(nginx->port) + path;
    }
    // A client built while SSL_CERT_FILE names `trustFile`.
    static std::unique_ptr<HTTPClient> client(const std::string& trustFile, const std::string& caDer = "") {
        // Both variables are restored when this function returns, so the trust settings have to be
        // picked up by the constructor or selectOpener. The directory that does not exist keeps
        // the system's certificates from being trusted beside the file.
        ScopedEnv trust("SSL_CERT_FILE", trustFile.c_str());
        ScopedEnv noDir("SSL_CERT_DIR", "/nonexistent");
        auto c = std::make_unique<HTTPClient>();
        // Has to be in place before selectOpener, like the environment above.
        c->caCert = caDer;
        c->selectOpener(nullptr);
        return c;
    }
    static inline std::unique_ptr<TestCA> ca;
    static inline std::unique_ptr<NginxServer> nginx;
};

TEST_F(HTTPTls, VerifiedGetHeadAndRange) {
    auto c = client(ca->caFile());
    HTTPRequest req;
    req.setUrl(url("localhost", "/data.bin"));
    HTTPResponse resp;
    ASSERT_TRUE(c->execute(req, resp, noAuth)) << resp.body;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, payload());

    // The response object is reused, so the body of the GET before must be cleared: HEAD announces
    // 3000 bytes and delivers none.
    req.method = "HEAD";
    ASSERT_TRUE(c->execute(req, resp, noAuth));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.headers["content-length"], "3000");
    EXPECT_TRUE(resp.body.empty());

    req.method = "GET";
    // Both ends of a range are inclusive, so 1000-1099 is 100 bytes.
    req.headers["Range"] = "bytes=1000-1099";
    ASSERT_TRUE(c->execute(req, resp, noAuth));
    EXPECT_EQ(resp.status, 206);
    EXPECT_EQ(resp.body, payload().substr(1000, 100));
    EXPECT_EQ(resp.headers["content-range"], "bytes 1000-1099/3000");
}

TEST_F(HTTPTls, SendsTheHostNameAsSni) {
    auto c = client(ca->caFile());
    HTTPRequest req;
    req.setUrl(url("localhost", "/sni"));
    HTTPResponse resp;
    ASSERT_TRUE(c->execute(req, resp, noAuth)) << resp.body;
    EXPECT_EQ(resp.body, "localhost");
}

TEST_F(HTTPTls, FailedVerificationFailsTheExchange) {
    // Each failing row breaks one thing only: the first has the right CA and the wrong name, the
    // second the right name and the wrong CA. The third repeats the second with the CA given to
    // the client, which must turn it into a success.
    struct Case {
        const char* name;
        std::string host, trust, caDer;
        bool ok;
    } cases[] = {
        // An address gets the default certificate (default.invalid): no match.
        {"wrong_name", "127.0.0.1", ca->caFile(), "", false},
        {"untrusted_ca", "localhost", ca->rogueCaFile(), "", false},
        // The client's own CA material is trusted besides the store.
        {"own_ca", "localhost", ca->rogueCaFile(), ca->caDer(), true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        auto c = client(t.trust, t.caDer);
        HTTPRequest req;
        req.setUrl(url(t.host, "/data.bin"));
        HTTPResponse resp;
        EXPECT_EQ(c->execute(req, resp, noAuth), t.ok);
        if (!t.ok) {
            EXPECT_EQ(resp.status, 400);
            EXPECT_EQ(resp.reason, "Failed to open connection");
            EXPECT_NE(resp.body.find("certificate verify failed"), std::string::npos) << resp.body;
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the host.
            EXPECT_EQ(resp.body.rfind("TLS verification of " + t.host + " failed: ", 0), 0u) << resp.body;
        }
    }
}

TEST_F(HTTPTls, RedirectsKeepTlsAndRefuseHttp) {
    auto c = client(ca->caFile());
    HTTPRequest up;
    up.setUrl(url("localhost", "/up"));
    HTTPResponse resp;
    ASSERT_TRUE(c->execute(up, resp, noAuth));
    EXPECT_EQ(resp.body, "localhost");

    HTTPRequest down;
    down.setUrl(url("localhost", "/down"));
    // Following the redirect would put this header on an unencrypted connection; the refusal is
    // reported as a failed exchange.
    down.headers["Authorization"] = "Bearer secret";
    EXPECT_FALSE(c->execute(down, resp, noAuth));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.reason, "Refused redirect");
    EXPECT_EQ(resp.body, "Refused redirect from https to http\n");
}

TEST_F(HTTPTls, ConcurrentRequestsShareOneClient) {
    auto c = client(ca->caFile());
    std::vector<std::thread> threads;
    // Each thread counts in its own element, and the vector is not resized while they run, so no
    // lock is needed.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The loop variable changes while the threads run, so it is captured by value.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                HTTPRequest req;
                req.setUrl(url("localhost", "/data.bin"));
                // Every thread asks for a different range, so an answer that reached the wrong
                // thread would not match: thread 2 wants bytes 20-29.
                req.headers["Range"] = "bytes=" + std::to_string(t * 10) + "-" + std::to_string(t * 10 + 9);
                HTTPResponse resp;
                if (c->execute(req, resp, noAuth) && resp.body == payload().substr(t * 10, 10)) ++good[t];
            }
        });
    }
    // The counts may be read only after all threads have ended.
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, std::vector<int>(4, 5));
}

}  // namespace

}  // namespace HTTPTls_test
