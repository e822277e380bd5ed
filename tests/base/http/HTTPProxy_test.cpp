// Choosing the opener, the no-proxy rules, challenge parsing and CONNECT
// tunnels through tinyproxy and a scripted proxy.
#include "base/http/HTTPProxyOpener.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <functional>
#include <memory>

#include "base/TextCodec.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"
#include "base/http/HttpTestServers.h"
#include "base/http/SOCKS5Opener.h"

namespace HTTPProxy_test {

using namespace olvex::test;

namespace {

const std::string okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::unique_ptr<HTTPClient> proxied(const std::string& setting) {
    auto c = std::make_unique<HTTPClient>();
    c->selectOpener(setting.c_str());
    return c;
}

std::string proxyUrl(const std::string& userInfo, int port) {
    return "http://" + userInfo + "127.0.0.1:" + std::to_string(port);
}

}  // namespace

TEST(HTTPProxy, SelectOpenerFromSetting) {
    struct Case {
        const char* setting;
        const char* kind;  // "direct", "http", "socks5"
        const char *host, *port, *user, *password, *name;
    } cases[] = {
        {nullptr, "direct", "", "", "", "", "DIRECT"},
        {"", "direct", "", "", "", "", "DIRECT"},
        {"proxy.lan:3128", "http", "proxy.lan", "3128", "", "", "http://proxy.lan:3128"},
        {"http://proxy.lan", "http", "proxy.lan", "http", "", "", "http://proxy.lan:http"},
        {"http://u:pw@proxy.lan:8080/ignored", "http", "proxy.lan", "8080", "u", "pw", "http://u:****@proxy.lan:8080"},
        {"socks5://sam:secret@10.0.0.1:1080", "socks5", "10.0.0.1", "1080", "sam", "secret",
         "socks5://sam:****@10.0.0.1:1080"},
        {"socks5://gw", "socks5", "gw", "socks5", "", "", "socks5://gw:socks5"},
        {"socks://gw:9", "socks5", "gw", "9", "", "", "socks5://gw:9"},
        {"ftp://gw:21", "direct", "", "", "", "", "DIRECT"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.setting ? t.setting : "(unset)");
        HTTPClient c;
        c.selectOpener(t.setting);
        ASSERT_TRUE(c.opener);
        EXPECT_EQ(c.opener->name(), t.name);
        if (std::string(t.kind) == "http") {
            auto* p = dynamic_cast<HTTPProxyOpener*>(c.opener.get());
            ASSERT_TRUE(p);
            EXPECT_EQ(p->proxyHost, t.host);
            EXPECT_EQ(p->proxyPort, t.port);
            EXPECT_EQ(p->proxyUser, t.user);
            EXPECT_EQ(p->proxyPassword, t.password);
        } else if (std::string(t.kind) == "socks5") {
            auto* p = dynamic_cast<SOCKS5Opener*>(c.opener.get());
            ASSERT_TRUE(p);
            EXPECT_EQ(p->proxyHost, t.host);
            EXPECT_EQ(p->proxyPort, t.port);
            EXPECT_EQ(p->proxyUser, t.user);
            EXPECT_EQ(p->proxyPassword, t.password);
        } else {
            EXPECT_EQ(typeid(*c.opener), typeid(HTTPOpener));
        }
    }
}

TEST(HTTPProxy, SelectOpenerReadsTheEnvironment) {
    {
        ScopedEnv lower("http_proxy", "socks5://h:1");
        ScopedEnv upper("HTTP_PROXY", "http://other:2");
        HTTPClient c;
        c.selectOpener();
        EXPECT_EQ(c.opener->name(), "socks5://h:1");
    }
    ScopedEnv lower("http_proxy", nullptr);
    ScopedEnv upper("HTTP_PROXY", "http://other:2");
    HTTPClient c;
    c.selectOpener();
    EXPECT_EQ(c.opener->name(), "http://other:2");
}

TEST(HTTPProxy, NoProxySuffixRules) {
    struct Case {
        const char* noProxy;
        const char* host;
        bool bypass;
    } cases[] = {
        {"b.c,local", "a.b.c", true}, {"b.c,local", "ab.c", true}, {"b.c,local", "LOCAL", true},
        {"b.c,local", "b.c", true},   {"b.c,local", "c", false},   {"b.c,local", "b.cd", false},
        {"b.c,", "elsewhere", true},                           // an empty last entry matches every host
        {" b.c", "a.b.c", false},                              // a leading blank stays part of the entry
        {"x,*", "anything", true},    {"", "anything", true},  // "" splits into one empty entry
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.noProxy) + " / " + t.host);
        HTTPRequest r;
        r.host = t.host;
        EXPECT_EQ(bypassesProxy(r, splitByChar(t.noProxy, ',')), t.bypass);
    }
    HTTPRequest direct;
    direct.host = "far.away";
    EXPECT_FALSE(bypassesProxy(direct, {"near"}));
    direct.direct = 1;
    EXPECT_TRUE(bypassesProxy(direct, {"near"}));
}

TEST(HTTPProxy, ChallengeTable) {
    using Params = std::map<std::string, std::string>;
    struct Case {
        std::string value;
        bool ok;
        std::vector<AuthChallenge> challenges;
    } cases[] = {
        {"Basic", true, {{"basic", {}}}},
        {"  Basic  ", true, {{"basic", {}}}},
        {"Basic realm=\"tinyproxy\"", true, {{"basic", Params{{"realm", "tinyproxy"}}}}},
        {"Basic, Digest realm=\"x y\"", true, {{"basic", {}}, {"digest", Params{{"realm", "x y"}}}}},
        {"Digest realm=\"a\\\"b\", nonce=abc, QOP=\"auth\", Basic realm=r",
         true,
         {{"digest", Params{{"realm", "a\"b"}, {"nonce", "abc"}, {"qop", "auth"}}}, {"basic", Params{{"realm", "r"}}}}},
        {"Negotiate, NTLM", true, {{"negotiate", {}}, {"ntlm", {}}}},
        {"Basic realm=", false, {}},
        {"Basic realm", false, {}},         // a name at the very end
        {"Basic realm=\"open", false, {}},  // unterminated quoted string
        {"Basic realm=a b", false, {}},     // text after a value
        {"Basic;", false, {}},
        {"", false, {}},
        {"Basic realm=\"" + std::string(1024, 'x') + "\"", false, {}},  // too long
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.value.substr(0, 60));
        std::vector<AuthChallenge> got;
        EXPECT_EQ(parseAuthChallenges(t.value, got), t.ok);
        if (!t.ok) continue;
        ASSERT_EQ(got.size(), t.challenges.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].scheme, t.challenges[i].scheme);
            EXPECT_EQ(got[i].params, t.challenges[i].params);
        }
    }
}

TEST(HTTPProxy, TinyproxyTunnelsWithBasicAuthentication) {
    ASSERT_TRUE(requireProgram("tinyproxy"));
    TinyProxy proxy("alice", "s3cret");
    ScriptedHttpServer target;
    target.answer("t", okAnswer);

    auto c = proxied(proxyUrl("alice:s3cret@", proxy.port));
    auto* opener = dynamic_cast<HTTPProxyOpener*>(c->opener.get());
    ASSERT_TRUE(opener);
    HTTPRequest req;
    req.setUrl(target.url("/t"));
    HTTPResponse resp;
    ASSERT_TRUE(c->execute(req, resp, noAuth)) << resp.status << " " << resp.body;
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "ok");
    // The first CONNECT met the 407; the learned credentials are sent at once afterwards.
    ASSERT_TRUE(opener->proxyAuth.load());
    ASSERT_TRUE(c->execute(req, resp, noAuth));
    EXPECT_EQ(resp.body, "ok");
    // The proxy tunnels: the target sees an origin-form request, not a proxy request.
    auto requests = target.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, 15), "GET /t HTTP/1.1");
    EXPECT_EQ(requests[0].find("Proxy-Authorization"), std::string::npos);

    // tinyproxy answers wrong credentials with 401; the proxy's answer is final.
    auto wrong = proxied(proxyUrl("alice:wrong@", proxy.port));
    EXPECT_FALSE(wrong->execute(req, resp, noAuth));
    EXPECT_EQ(resp.status, 401);
    EXPECT_EQ(target.requests().size(), 2u);

    // curl through the same proxy reads what we read.
    ASSERT_TRUE(requireProgram("curl"));
    auto r = run({"curl", "-sS", "-p", "-x", proxyUrl("alice:s3cret@", proxy.port), target.url("/t")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
}

TEST(HTTPProxy, TinyproxyTunnelsTlsWithVerification) {
    ASSERT_TRUE(requireProgram("tinyproxy"));
    ASSERT_TRUE(requireProgram("nginx"));
    TestCA ca;
    NginxServer nginx(ca);
    nginx.writeFile("f.txt", "through the tunnel");
    TinyProxy proxy;
    ScopedEnv trust("SSL_CERT_FILE", ca.caFile().c_str());
    auto c = proxied(proxyUrl("", proxy.port));
    HTTPRequest req;
    req.setUrl("https://localhost:" + std::to_string(nginx.port) + "/f.txt");
    HTTPResponse resp;
    ASSERT_TRUE(c->execute(req, resp, noAuth)) << resp.body;
    EXPECT_EQ(resp.body, "through the tunnel");
    req.setUrl("https://localhost:" + std::to_string(nginx.port) + "/sni");
    ASSERT_TRUE(c->execute(req, resp, noAuth));
    EXPECT_EQ(resp.body, "localhost");

    // The name is verified over the tunnel as well.
    req.setUrl("https://127.0.0.1:" + std::to_string(nginx.port) + "/f.txt");
    EXPECT_FALSE(c->execute(req, resp, noAuth));
    EXPECT_NE(resp.body.find("certificate verify failed"), std::string::npos) << resp.body;

    ASSERT_TRUE(requireProgram("curl"));
    auto r = run({"curl", "-sS", "-x", proxyUrl("", proxy.port), "--cacert", ca.caFile(),
                  "https://localhost:" + std::to_string(nginx.port) + "/f.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "through the tunnel");
}

TEST(HTTPProxy, ScriptedProxyAnswers) {
    ScriptedHttpServer proxy;
    auto c = proxied(proxyUrl("pat:pw@", proxy.port));
    HTTPResponse resp;
    HTTPRequest req;
    req.setUrl("http://tunnel.test/inside");
    proxy.answer("inside", okAnswer);

    // Basic with a realm: a second CONNECT carries the credentials, then
    // the tunnel (into the same scripted server) serves the request.
    proxy.answer("CONNECT",
                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Basic realm=\"scripted\"\r\nContent-Length: 6\r\n\r\ndenied",
                 1);
    proxy.answer("CONNECT", "HTTP/1.1 200 Connection established\r\n\r\n", 2);
    ASSERT_TRUE(c->execute(req, resp, noAuth)) << resp.body;
    EXPECT_EQ(resp.body, "ok");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0], "CONNECT tunnel.test:80 HTTP/1.1\r\nHost: tunnel.test\r\n\r\n");
    EXPECT_EQ(requests[1],
              "CONNECT tunnel.test:80 HTTP/1.1\r\nHost: tunnel.test\r\n"
              "Proxy-Authorization: Basic " +
                  base64Encode(std::string("pat:pw")) + "\r\n\r\n");
    EXPECT_EQ(requests[2].substr(0, 20), "GET /inside HTTP/1.1");

    // Once credentials are learned, a further 407 is final.
    proxy.answer("CONNECT",
                 "HTTP/1.1 407 Proxy Authentication Required\r\n"
                 "Proxy-Authenticate: Basic realm=\"scripted\"\r\nContent-Length: 0\r\n\r\n",
                 3);
    EXPECT_FALSE(c->execute(req, resp, noAuth));
    EXPECT_EQ(resp.status, 407);
    EXPECT_EQ(resp.body, "Proxy authentiation failed\n");
    EXPECT_EQ(proxy.requests().size(), 4u);

    struct Case {
        const char* name;
        std::string answer;
        int status;
        std::string body;
    } cases[] = {
        {"digest_only",
         "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
         "Content-Length: 0\r\n\r\n",
         407, "Unsupported authentication scheme: digest"},
        {"two_unsupported", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n\r\n",
         407, "Unsupported authentication scheme: negotiateUnsupported authentication scheme: ntlm"},
        {"bad_challenge", "HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\r\n\r\n", 407,
         "Failed to parse authentiation challenge: Basic realm=\n"},
        {"no_challenge", "HTTP/1.1 407 Auth\r\nContent-Length: 3\r\n\r\nno!", 407, "no!"},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope", 403, "nope"},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ScriptedHttpServer p;
        p.answer("CONNECT", t.answer);
        auto client = proxied(proxyUrl("", p.port));
        HTTPRequest r;
        r.setUrl("https://secure.test/x");
        EXPECT_FALSE(client->execute(r, resp, noAuth));
        EXPECT_EQ(resp.status, t.status);
        EXPECT_EQ(resp.body, t.body);
        EXPECT_EQ(p.requests().at(0), "CONNECT secure.test:443 HTTP/1.1\r\nHost: secure.test\r\n\r\n");
    }
}

// The system's own reason for a lookup of `host`, as getaddrinfo gives it
// here (no network is needed: a .invalid name never resolves).
std::string lookupFailure(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), "80", &hints, &list);
    if (rc == 0) {
        freeaddrinfo(list);
        return "(resolved)";
    }
    return rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
}

// A connection that cannot be made says why in the system's words (a
// refused connect, a name that does not resolve), names the host and port
// it tried, and names the proxy (password masked) when one was asked: one
// that is down, one that cannot be found, one that refuses the tunnel, one
// whose own connection to the target fails. Every case fails (the fault
// took effect) and says so in connectFailure.
TEST(HTTPProxy, ConnectionFailuresGiveTheSystemsReasonAndNameTheProxy) {
    ASSERT_TRUE(requireProgram("tinyproxy"));
    ASSERT_TRUE(requireProgram("microsocks"));
    const std::string refused = strerror(ECONNREFUSED);
    const std::string closed = std::to_string(freePort());
    const std::string nowhere = "no-such-host.invalid";
    ScriptedHttpServer forbidding;
    forbidding.answer("CONNECT", "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope");
    TinyProxy tiny;
    MicroSocks socks;
    const std::string tinyName = "http://127.0.0.1:" + std::to_string(tiny.port);
    const std::string socksName = "socks5://127.0.0.1:" + std::to_string(socks.port);
    struct Case {
        const char* what;
        std::string proxy;  // the setting; empty: direct
        std::string url;
        std::string failure;  // connectFailure exactly, or its start when `prefix`
        bool prefix;
        int error;  // connectError
    } cases[] = {
        {"a closed port", "", "http://127.0.0.1:" + closed + "/x",
         "Failed to connect to 127.0.0.1:" + closed + ": " + refused, false, ECONNREFUSED},
        {"a host that does not resolve", "", "https://" + nowhere + "/x",
         "Failed to resolve hostname " + nowhere + ": " + lookupFailure(nowhere), false, 0},
        {"an HTTP proxy that is down", "http://u:pw@127.0.0.1:" + closed, "http://tunnel.test/x",
         "Failed to connect to tunnel.test:80 via proxy http://u:****@127.0.0.1:" + closed +
             ": Failed to connect to 127.0.0.1:" + closed + ": " + refused,
         false, ECONNREFUSED},
        {"an HTTP proxy that does not resolve", "http://" + nowhere + ":3128", "https://tunnel.test/x",
         "Failed to connect to tunnel.test:443 via proxy http://" + nowhere + ":3128: Failed to resolve hostname " +
             nowhere + ": " + lookupFailure(nowhere),
         false, 0},
        {"an HTTP proxy that refuses the tunnel", "http://127.0.0.1:" + std::to_string(forbidding.port),
         "https://secure.test/x",
         "Failed to connect to secure.test:443 via proxy http://127.0.0.1:" + std::to_string(forbidding.port) +
             ": the proxy answered 403 Forbidden",
         false, 0},
        {"tinyproxy to a closed port", tinyName, "http://127.0.0.1:" + closed + "/x",
         "Failed to connect to 127.0.0.1:" + closed + " via proxy " + tinyName + ": the proxy answered 5", true, 0},
        {"a SOCKS5 proxy that is down", "socks5://127.0.0.1:" + closed, "http://tunnel.test/x",
         "Failed to connect to tunnel.test:80 via proxy socks5://127.0.0.1:" + closed +
             ": Failed to connect to 127.0.0.1:" + closed + ": " + refused,
         false, ECONNREFUSED},
        {"microsocks to a closed port", socksName, "http://127.0.0.1:" + closed + "/x",
         "Failed to connect to 127.0.0.1:" + closed + " via proxy " + socksName + ": ", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = proxied(c.proxy);
        HTTPRequest req;
        req.setUrl(c.url);
        HTTPResponse resp;
        EXPECT_FALSE(client->execute(req, resp, noAuth));
        if (c.prefix)
            EXPECT_EQ(resp.connectFailure.rfind(c.failure, 0), 0u) << resp.connectFailure;
        else
            EXPECT_EQ(resp.connectFailure, c.failure);
        EXPECT_EQ(resp.connectError, c.error);
        EXPECT_EQ(resp.connectFailure.find("pw@"), std::string::npos);
    }
}

TEST(HTTPProxy, DirectRequestsAndUnknownPorts) {
    ScriptedHttpServer target;
    target.answer("d", okAnswer);
    // The proxy address takes no connections: only a direct request works.
    auto c = proxied(proxyUrl("", freePort()));
    HTTPRequest req;
    req.setUrl(target.url("/d"));
    HTTPResponse resp;
    EXPECT_FALSE(c->execute(req, resp, noAuth));
    EXPECT_EQ(resp.reason, "Failed to open connection");
    req.direct = 1;
    ASSERT_TRUE(c->execute(req, resp, noAuth));
    EXPECT_EQ(resp.body, "ok");

    HTTPRequest odd;
    odd.setUrl("http://somewhere:no-such-service/");
    EXPECT_FALSE(c->execute(odd, resp, noAuth));
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, "Unknown port no-such-service\n");
}

}  // namespace HTTPProxy_test
