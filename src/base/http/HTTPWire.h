#pragma once
// The wire halves of an HTTP/1.1 exchange over a connection: an OpenSSL BIO
// chain topped by a buffering filter (buffer, then TLS for "https", then
// the socket). Freeing the chain closes the socket.
#include <openssl/types.h>

#include <memory>
#include <string>

#include "base/http/HTTPRequest.h"

struct BioChainFree {
    void operator()(BIO* chain) const;
};
using HTTPConnection = std::unique_ptr<BIO, BioChainFree>;

// Response lines are read into a buffer of this size, so one read returns
// at most 1,022 bytes and the line end; a longer line arrives as two or
// more lines and is parsed as such.
constexpr int httpLineBuffer = 1023;

// Request line, headers in map order, the blank line and the body, then a
// flush. True only when every byte was taken.
bool writeRequest(BIO* connection, const HTTPRequest& request);

// The bytes [first, first + length) of an object, asked for with one
// "Range: bytes=FIRST-LAST".
struct HTTPByteRange {
    long long first = 0;
    long long length = 0;
};

// Status line and headers, then (unless `headOnly`) the body as far as
// "content-length" and the chunked coding say; with neither the body is
// empty and nothing waits for the connection to close. With `range`, a
// status 200 (a server that ignores ranges sends the whole object) keeps
// only the range's bytes of the body: those before it are read and
// dropped, and reading stops once the range is in (the connection is not
// reused); `bodyOffset` is then the range's first byte.
bool readResponse(BIO* connection, HTTPResponse& response, bool headOnly, const HTTPByteRange* range = nullptr);

// The range of a "Range" header value "bytes=FIRST-LAST" (one range, both
// ends given); false for any other value.
bool parseByteRange(const std::string& value, HTTPByteRange& range);

bool readStatusLine(BIO* connection, HTTPResponse& response);
bool readHeaders(BIO* connection, HTTPResponse& response);

// A "content-length" value: decimal digits (a comma-joined list of equal
// values, as repeated headers arrive, counts as one), trailing blanks
// allowed. Signs, other text and values beyond 63 bits are refused.
bool parseContentLength(const std::string& value, long long& length);
// The hexadecimal size of a chunk-size line: blanks, at least one hex
// digit, blanks, then the end or a ';' and extensions (ignored). Anything
// else (no digits, a sign, other text after the digits) and sizes beyond
// 63 bits are refused.
bool parseChunkSize(const char* line, long long& size);
