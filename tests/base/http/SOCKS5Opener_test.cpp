// SOCKS5 through microsocks (with and without user/password) and a
// scripted server for the protocol's failure answers.
#include "base/http/SOCKS5Opener.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"
#include "base/http/HttpTestServers.h"

namespace SOCKS5Opener_test {

using namespace olvex::test;

namespace {

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::unique_ptr<HTTPClient> socksClient(const std::string& userInfo, int port) {
    auto c = std::make_unique<HTTPClient>();
    std::string setting = "socks5://" + userInfo + "127.0.0.1:" + std::to_string(port);
    c->selectOpener(setting.c_str());
    return c;
}

}  // namespace

TEST(SOCKS5Opener, MicrosocksWithoutAndWithPassword) {
    ASSERT_TRUE(requireProgram("microsocks"));
    ScriptedHttpServer target;
    target.answer("s", okAnswer);
    HTTPRequest req;
    req.setUrl(target.url("/s"));
    HTTPResponse resp;

    MicroSocks open;
    auto plain = socksClient("", open.port);
    ASSERT_TRUE(plain->execute(req, resp, noAuth)) << resp.body;
    EXPECT_EQ(resp.body, "ok");

    MicroSocks guarded("sam", "pw123");
    struct Case {
        const char* userInfo;
        bool ok;
        const char* body;
    } cases[] = {
        {"sam:pw123@", true, "ok"},
        {"sam:nope@", false, "Basic auth failed\n"},
        {"", false, "Auth methods not supported\n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.userInfo);
        auto c = socksClient(t.userInfo, guarded.port);
        EXPECT_EQ(c->execute(req, resp, noAuth), t.ok);
        EXPECT_EQ(resp.body, t.body);
        if (!t.ok) {
            EXPECT_EQ(resp.reason, "Failed to open connection");
        }
    }

    ASSERT_TRUE(requireProgram("curl"));
    auto r =
        run({"curl", "-sS", "-x", "socks5://sam:pw123@127.0.0.1:" + std::to_string(guarded.port), target.url("/s")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
}

TEST(SOCKS5Opener, ProtocolFailures) {
    struct Case {
        const char* mode;
        const char* arg;
        const char* body;
    } cases[] = {
        {"greeting", "05ff", "Auth methods not supported\n"}, {"greeting", "0400", "Unknown SOCKS version 4\n"},
        {"reply", "1", "General SOCKS server failure\n"},     {"reply", "5", "Connection refused\n"},
        {"reply", "8", "Address type not supported\n"},       {"reply", "9", "SOCKS protocol error\n"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.mode) + " " + t.arg);
        ScriptedSocks5Server server(t.mode, t.arg);
        auto c = socksClient("", server.port);
        HTTPRequest req;
        req.setUrl("http://10.1.2.3:8080/x");
        HTTPResponse resp;
        EXPECT_FALSE(c->execute(req, resp, noAuth));
        EXPECT_EQ(resp.status, 400);
        EXPECT_EQ(resp.reason, "Failed to open connection");
        EXPECT_EQ(resp.body, t.body);
        if (std::string(t.mode) == "reply") {
            EXPECT_EQ(server.requests(), std::vector<std::string>{"1 10.1.2.3 8080"});
        }
    }
}

TEST(SOCKS5Opener, AddressTypes) {
    ScriptedSocks5Server server("reply", "5");
    auto c = socksClient("", server.port);
    HTTPResponse resp;
    for (const char* host : {"::1", "named.host"}) {
        HTTPRequest req;
        req.scheme = "http";
        req.method = "GET";
        req.host = host;
        req.port = "81";
        req.path = "/";
        c->execute(req, resp, noAuth);
    }
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"4 ::1 81", "3 named.host 81"}));

    HTTPRequest longName;
    longName.setUrl("http://" + std::string(256, 'h') + "/");
    EXPECT_FALSE(c->execute(longName, resp, noAuth));
    EXPECT_EQ(resp.body, "SOCKS5 host name longer than 255 bytes\n");
}

TEST(SOCKS5Opener, HttpsByNameOverTheProxiedSocket) {
    ASSERT_TRUE(requireProgram("nginx"));
    TestCA ca;
    NginxServer nginx(ca);
    // The scripted proxy relays every connection to nginx, whatever port
    // was asked for, so the standard https port can be checked.
    ScriptedSocks5Server server("forward", std::to_string(nginx.port));
    ScopedEnv trust("SSL_CERT_FILE", ca.caFile().c_str());
    auto c = socksClient("", server.port);
    HTTPRequest req;
    req.setUrl("https://localhost/sni");
    HTTPResponse resp;
    ASSERT_TRUE(c->execute(req, resp, noAuth)) << resp.body;
    EXPECT_EQ(resp.body, "localhost");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"3 localhost 443"});

    // Verification holds over the proxied socket too: an address gets the
    // default server's certificate, which does not name it.
    HTTPRequest byAddress;
    byAddress.setUrl("https://127.0.0.1/sni");
    EXPECT_FALSE(c->execute(byAddress, resp, noAuth));
    EXPECT_NE(resp.body.find("certificate verify failed"), std::string::npos) << resp.body;
    EXPECT_EQ(server.requests().back(), "1 127.0.0.1 443");
}

}  // namespace SOCKS5Opener_test
