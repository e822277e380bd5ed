/*
 * Checks, without any connection, how a request takes a URL apart, builds it again, prints itself
 * beside a response and is rewritten by a redirect. Each test fills its requests through setUrl,
 * so a fault in the parsing tends to show in the later tests as well. The expectations are exact
 * strings, and a change to the dump format or to the handling of defaults has to be made here too.
 */
#include "base/http/HTTPRequest.h"

#include <gtest/gtest.h>

#include "base/http/HTTPClient.h"

namespace HTTPRequest_test {

namespace {

struct UrlCase {
    const char* url;
    const char *scheme, *host, *port, *user, *password, *path, *query;
};

// A part missing from the URL is expected as an empty string, and escapes such as %20 and %2F stay
// undecoded. The first "?" ends the path and later ones belong to the query: "/p?a?b" gives "/p"
// and "a?b".
const UrlCase urlCases[] = {
    {"http://bob:pw@example.org:8080/a/b%20c?x=1&y=%2F", "http", "example.org", "8080", "bob", "pw", "/a/b%20c",
     "x=1&y=%2F"},
    {"https://host/p", "https", "host", "", "", "", "/p", ""},
    {"host/path/x", "", "host", "", "", "", "/path/x", ""},
    {"/only/path", "", "", "", "", "", "/only/path", ""},
    {"http://host?q=1", "http", "host?q=1", "", "", "", "", ""},  // "?" counts only in the path
    {"http://user@host", "http", "host", "", "user", "", "", ""},
    {"s3://bucket/key/with:colon", "s3", "bucket", "", "", "", "/key/with:colon", ""},
    {"http://h:1/p?a?b", "http", "h", "1", "", "", "/p", "a?b"},
};

}  // namespace

TEST(HTTPRequest, ParseUrlTable) {
    for (const UrlCase& c : urlCases) {
        SCOPED_TRACE(c.url);
        HTTPRequest r;
        // Parsing has to overwrite what an earlier URL left behind; rows without a query would
        // otherwise still show this value.
        r.query = "stale";
        ASSERT_TRUE(r.setUrl(c.url));
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.scheme, c.scheme);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.user, c.user);
        EXPECT_EQ(r.password, c.password);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
    }
}

TEST(HTTPRequest, FormatUrlIsTheReverse) {
    for (const char* url : {"http://bob:pw@example.org:8080/a?x=1", "https://host/p", "http://u@h:1/"}) {
        HTTPRequest r;
        r.setUrl(url);
        EXPECT_EQ(formatUrl(r), url);
    }
}

TEST(HTTPRequest, DumpRedactsCredentials) {
    HTTPRequest r;
    r.setUrl("https://bucket.example/key");
    // The names differ in case on purpose: the lower-case proxy-authorization must be redacted
    // like the others, while Range stays readable.
    r.headers = {{"Authorization", "AWS4-HMAC-SHA256 Credential=AKID/x, Signature=abc"},
                 {"proxy-authorization", "Basic YWpsD1J7wwRnmtZ1"},
                 {"X-Amz-Security-Token", "token-secret"},
                 {"Cookie", "session=cookie-secret"},
                 {"Range", "bytes=0-9"}};
    HTTPResponse resp;
    resp.status = 403;
    resp.reason = "Forbidden";
    resp.headers["content-type"] = "text/plain";
    resp.body = "denied";
    testing::internal::CaptureStderr();
    r.dump(resp);
    std::string out = testing::internal::GetCapturedStderr();
    // Headers come out in byte order of their names, not in the order given above, so the
    // lower-case name is last.
    EXPECT_EQ(out,
              "Request GET\nHOST: bucket.example\nPATH: /key\n"
              "Authorization: <redacted>\nCookie: <redacted>\nRange: bytes=0-9\n"
              "X-Amz-Security-Token: <redacted>\nproxy-authorization: <redacted>\n"
              "Response 403 Forbidden\ncontent-type: text/plain\n\ndenied");
    // EXPECT_EQ does not end the test, so this loop still runs after a mismatch above and names
    // the credential that leaked.
    for (const char* secret : {"AKID", "YWpsD1J7wwRnmtZ1", "token-secret", "cookie-secret"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
}

TEST(HTTPRequest, RedirectTargets) {
    struct Case {
        const char* location;
        const char *scheme, *host, *port, *path, *query;
    } cases[] = {
        {"/next", "http", "h", "81", "/next", ""},  // same host, the old query goes
        {"/next?b=2", "http", "h", "81", "/next", "b=2"},
        {"https://other:8443/x/y?z", "https", "other", "8443", "/x/y", "z"},
        {"http://other/x:y", "http", "other", "", "/x:y", ""},  // a ":" after the "/" is no port
        {"http://bare", "http", "bare", "", "/", ""},           // no path: "/"
        {"http://bare:99", "http", "bare", "99", "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HTTPRequest r;
        r.setUrl("http://h:81/start?a=1");
        r.headers["X-Keep"] = "1";
        applyRedirect(r, c.location);
        EXPECT_EQ(r.scheme, c.scheme);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.headers.at("X-Keep"), "1");
    }
}

TEST(HTTPRequest, SameServiceComparesSchemeHostAndPort) {
    auto req = [](const char* url) {
        HTTPRequest r;
        r.setUrl(url);
        return r;
    };
    // A missing port counts as the scheme's default, 80 or 443, and the host is compared without
    // regard to case.
    EXPECT_TRUE(sameService(req("http://h/a"), req("http://H:80/b")));
    EXPECT_TRUE(sameService(req("https://h/a"), req("https://h:443/b")));
    EXPECT_FALSE(sameService(req("http://h/a"), req("https://h/a")));
    EXPECT_FALSE(sameService(req("http://h/a"), req("http://h:8080/a")));
    // One host being the beginning of the other is not a match.
    EXPECT_FALSE(sameService(req("http://h/a"), req("http://h.evil/a")));
}

}  // namespace HTTPRequest_test
