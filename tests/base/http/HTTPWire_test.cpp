// The wire protocol of one exchange, against a scripted server that sends
// prepared raw answers.
#include "base/http/HTTPWire.h"

#include <gtest/gtest.h>

#include "base/http/HTTPClient.h"
#include "base/http/HttpTestServers.h"

namespace HTTPWire_test {

using namespace olvex::test;

namespace {

struct WireCase {
    const char* name;
    std::string answer;
    bool ok;
    int status;
    std::string body;
    std::map<std::string, std::string> headers = {};  // expected among the response's
    bool hold = false;                                // server keeps the connection open after the answer
    const char* method = "GET";
    int version = 11;
};

std::string longHeaderTail() {
    // "x-long: " plus filler makes a line of exactly 1,022 bytes; the rest
    // of the line arrives as a second line.
    return "X-Long: " + std::string(1022 - 8, 'a');
}

std::vector<WireCase> wireCases() {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    return {
        {"length", ok + "Content-Length: 5\r\n\r\nhelloEXTRA", true, 200, "hello"},
        {"chunked", ok + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, 200,
         "hello world"},
        {"length_then_chunks", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nabcde3\r\nxyz\r\n0\r\n\r\n",
         true, 200, "abcdexyz"},
        {"no_content", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, "", {}, true},
        {"neither_header", ok + "X-A: 1\r\n\r\nnot read", true, 200, "", {}, true},
        // A body that ends before its last chunk is cut short, whatever it holds.
        {"truncated_chunks", ok + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, 200, "abc"},
        {"short_body", ok + "Content-Length: 10\r\n\r\nabc", false, 200, "abc"},
        {"head_ignores_length",
         ok + "Content-Length: 100\r\n\r\n",
         true,
         200,
         "",
         {{"content-length", "100"}},
         true,
         "HEAD"},
        {"http10", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok", {}, false, "GET", 10},
        {"http09", "HTTP/0.9 200 OK\r\n\r\n", true, 200, "", {}, false, "GET", 9},
        {"empty_reason", "HTTP/1.1 404 \r\n\r\n", true, 404, ""},
        // A status is three digits, read whole.
        {"code_with_garbage", "HTTP/1.1 200x Fine\r\n\r\n", false, 0, ""},
        {"code_of_two_digits", "HTTP/1.1 20 Fine\r\n\r\n", false, 0, ""},
        {"code_with_sign", "HTTP/1.1 +20 Fine\r\n\r\n", false, 0, ""},
        {"no_reason", "HTTP/1.1 200\r\n\r\n", false, 0, ""},
        {"version_2", "HTTP/2 200 OK\r\n\r\n", false, 0, ""},
        {"not_http", "ICY 200 OK\r\n\r\n", false, 0, ""},
        {"empty_answer", "", false, 0, ""},
        {"repeated_and_folded",
         ok + "X-Same: v\r\nx-same: v\r\nX-Folded: one\r\n\ttwo\r\n  three\r\nX-Tight:value\r\n"
              "X-Trailing: v  \r\n\r\n",
         true,
         200,
         "",
         {{"x-same", "v,v"}, {"x-folded", "one\ttwo  three"}, {"x-tight", "value"}, {"x-trailing", "v  "}}},
        {"fold_without_header", ok + " stray\r\n\r\n", false, 200, ""},
        {"header_without_colon", ok + "Bogus\r\n\r\n", false, 200, ""},
        // A line longer than the line buffer arrives as two lines: the tail
        // parses as a header of its own when it holds a colon...
        {"long_line_split",
         ok + longHeaderTail() + "Y-Tail: z\r\n\r\n",
         true,
         200,
         "",
         {{"x-long", std::string(1014, 'a')}, {"y-tail", "z"}}},
        // ...and fails the response when it does not.
        {"long_line_no_colon", ok + longHeaderTail() + "bbbb\r\n\r\n", false, 200, ""},
        // Lengths that are negative, overflow or are not numbers are refused.
        {"negative_length", ok + "Content-Length: -5\r\n\r\nhello", false, 200, ""},
        {"overflowing_length", ok + "Content-Length: 99999999999999999999\r\n\r\nhello", false, 200, ""},
        {"garbage_length", ok + "Content-Length: 5x\r\n\r\nhello", false, 200, ""},
        {"repeated_equal_length", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", true, 200, "hello"},
        {"conflicting_length", ok + "Content-Length: 5\r\nContent-Length: 4\r\n\r\nhello", false, 200, ""},
        {"negative_chunk", ok + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", false, 200, ""},
        {"overflowing_chunk", ok + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nhello\r\n0\r\n\r\n", false,
         200, ""},
        // A size line without digits would read as the last chunk, one with
        // text after them as a shorter chunk.
        {"chunk_size_missing", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n\r\nworld\r\n0\r\n\r\n", false,
         200, "hello"},
        {"chunk_size_with_text", ok + "Transfer-Encoding: chunked\r\n\r\n5zz\r\nhello\r\n0\r\n\r\n", false, 200, ""},
        // A huge announced length is not allocated up front: the body
        // grows as bytes arrive, and the early end fails the response.
        // The body is bounded by memory only.
        {"large_body", ok + "Content-Length: 3000000\r\n\r\n" + std::string(3000000, 'z'), true, 200,
         std::string(3000000, 'z')},
        {"huge_length_short_body", ok + "Content-Length: 1000000000000000\r\n\r\nhello", false, 200, "hello"},
    };
}

}  // namespace

TEST(HTTPWire, ResponseParsingTable) {
    ScriptedHttpServer server;
    HTTPClient client;
    client.selectOpener(nullptr);
    for (const WireCase& c : wireCases()) {
        SCOPED_TRACE(c.name);
        server.answer(c.name, c.answer);
        if (c.hold) server.hold(c.name);
        HTTPRequest req;
        req.setUrl(server.url(std::string("/") + c.name));
        req.method = c.method;
        HTTPResponse resp;
        EXPECT_EQ(client.exchange(req, resp), c.ok);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.body);
        if (c.ok) {
            EXPECT_EQ(resp.version, c.version);
        }
        for (const auto& [name, value] : c.headers) EXPECT_EQ(resp.headers[name], value) << name;
    }
    // Held connections were closed by the client: nothing read until the
    // server would have closed.
    for (const WireCase& c : wireCases()) {
        if (c.hold) {
            EXPECT_EQ(server.heldEnd(c.name), "client") << c.name;
        }
    }
}

TEST(HTTPWire, RequestLayout) {
    ScriptedHttpServer server;
    server.answer("put", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    HTTPClient client;
    client.selectOpener(nullptr);
    HTTPRequest req;
    req.setUrl(server.url("/put?a=1&b=%20"));
    req.method = "PUT";
    req.headers = {{"x-lower", "l"}, {"Host", "h"}, {"Authorization", "A"}, {"Content-Length", "4"}};
    req.body = "data";
    HTTPResponse resp;
    ASSERT_TRUE(client.exchange(req, resp));
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Headers in byte order of their names: capitals before lower case.
    EXPECT_EQ(requests[0],
              "PUT /put?a=1&b=%20 HTTP/1.1\r\nAuthorization: A\r\nContent-Length: 4\r\nHost: h\r\n"
              "x-lower: l\r\n\r\ndata");
}

TEST(HTTPWire, ChunkSizeAndLengthParsers) {
    long long v = -1;
    EXPECT_TRUE(parseChunkSize("1aF;name=value", v));
    EXPECT_EQ(v, 0x1af);
    EXPECT_TRUE(parseChunkSize(" 0 ", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(parseChunkSize("7fffffffffffffff", v));
    EXPECT_EQ(v, 0x7fffffffffffffffLL);
    EXPECT_FALSE(parseChunkSize("8000000000000000", v));
    // Nothing but a size read whole: no digits, a sign or text after them.
    for (const char* bad : {"-1", "+1", "", " ", "12xyz", "0x10", "1 2", "g"})
        EXPECT_FALSE(parseChunkSize(bad, v)) << bad;

    EXPECT_TRUE(parseContentLength("9223372036854775807", v));
    EXPECT_EQ(v, 9223372036854775807LL);
    EXPECT_TRUE(parseContentLength("12  ", v));
    EXPECT_EQ(v, 12);
    for (const char* bad : {"9223372036854775808", "-1", "+1", "", " ", "1 2", "0x10", "5,6"})
        EXPECT_FALSE(parseContentLength(bad, v)) << bad;
}

}  // namespace HTTPWire_test
