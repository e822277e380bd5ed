#include "base/http/HTTPWire.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

void BioChainFree::operator()(BIO* chain) const { BIO_free_all(chain); }

namespace {

constexpr size_t bodyReadSize = 1024;

bool writeAll(BIO* b, const char* p, size_t n) {
    while (n > 0) {
        int step = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
        int w = BIO_write(b, p, step);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool writeText(BIO* b, const std::string& s) { return writeAll(b, s.data(), s.size()); }

// One buffered line read: >0 bytes read, 0 end of stream, <0 error. The
// line ends (CR and LF) are stripped from `line`.
int readLine(BIO* b, std::string& line) {
    char buf[httpLineBuffer];
    int n = BIO_gets(b, buf, sizeof buf);
    if (n <= 0) {
        line.clear();
        return n;
    }
    size_t len = strnlen(buf, static_cast<size_t>(n));
    while (len > 0 && (buf[len - 1] == '\r' || buf[len - 1] == '\n')) --len;
    line.assign(buf, len);
    return n;
}

// Where the body's bytes go: with a range, those before it are dropped
// and those after it are not wanted.
struct BodySink {
    std::string& out;
    long long skip = 0;   // bytes still to drop
    long long room = -1;  // bytes still wanted; -1 without limit
    bool full() const { return room == 0; }
    void take(const char* p, long long n) {
        const long long dropped = std::min(n, skip);
        skip -= dropped;
        p += dropped;
        n -= dropped;
        if (room >= 0) n = std::min(n, room);
        out.append(p, static_cast<size_t>(n));
        if (room >= 0) room -= n;
    }
};

// Reads exactly `count` bytes into `sink`, or fewer once it is full; a
// failed or empty read before that fails. Dropped bytes go through a larger
// buffer: a server that ignores ranges may send megabytes before them.
bool readInto(BIO* b, long long count, BodySink& sink) {
    char buf[64 * 1024];
    while (count > 0 && !sink.full()) {
        const size_t size = sink.skip > 0 ? sizeof buf : bodyReadSize;
        int want = count < static_cast<long long>(size) ? static_cast<int>(count) : static_cast<int>(size);
        int n = BIO_read(b, buf, want);
        if (n <= 0) return false;
        sink.take(buf, n);
        count -= n;
    }
    return true;
}

bool parseDecimal(const std::string& s, long long& out) {
    if (s.empty()) return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        int d = c - '0';
        if (v > (LLONG_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

std::string trimSpacesAndTabs(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}

}  // namespace

bool writeRequest(BIO* b, const HTTPRequest& r) {
    std::string head = r.method + " " + r.path;
    if (!r.query.empty()) head += "?" + r.query;
    head += " HTTP/1.1\r\n";
    for (const auto& [name, value] : r.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    if (!writeText(b, head)) return false;
    if (!r.body.empty() && !writeText(b, r.body)) return false;
    return BIO_flush(b) == 1;
}

bool parseContentLength(const std::string& value, long long& length) {
    // Repeated headers arrive joined with ","; equal values are one length.
    bool first = true;
    long long result = 0;
    size_t start = 0;
    for (;;) {
        size_t comma = value.find(',', start);
        std::string item =
            trimSpacesAndTabs(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        long long v;
        if (!parseDecimal(item, v)) return false;
        if (!first && v != result) return false;
        result = v;
        first = false;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    length = result;
    return true;
}

bool parseChunkSize(const char* line, long long& size) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    const char* digits = p;
    long long v = 0;
    for (; isxdigit(static_cast<unsigned char>(*p)); ++p) {
        int d = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
        if (v > (LLONG_MAX >> 4)) return false;
        v = v * 16 + d;
    }
    // No digits would read as the last chunk, and "12xyz" as a chunk of 18
    // bytes: both end the body short without a word.
    if (p == digits) return false;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0' && *p != ';') return false;
    size = v;
    return true;
}

bool readStatusLine(BIO* b, HTTPResponse& response) {
    std::string line;
    if (readLine(b, line) <= 0) return false;
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) return false;
    std::string version = line.substr(5, sp1 - 5);
    if (version == "1.1")
        response.version = 11;
    else if (version == "1.0")
        response.version = 10;
    else if (version == "0.9")
        response.version = 9;
    else
        return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) return false;
    // Three digits: "2xx" or "20O" is no status, not 2 or 20.
    std::string code = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string::npos) return false;
    response.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
    response.reason = line.substr(sp2 + 1);
    return true;
}

bool readHeaders(BIO* b, HTTPResponse& response) {
    std::string line;
    auto previous = response.headers.end();
    for (;;) {
        if (readLine(b, line) <= 0) return true;
        if (line.empty()) return true;
        if (line[0] == ' ' || line[0] == '\t') {
            if (previous == response.headers.end()) return false;
            previous->second += line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) return false;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
        std::string value = line.substr(v);
        auto [it, inserted] = response.headers.emplace(name, value);
        if (!inserted) it->second += "," + value;
        previous = it;
    }
}

namespace {

bool readChunks(BIO* b, BodySink& sink) {
    std::string line;
    for (;;) {
        // A connection that ends before the last chunk (size 0) has cut the
        // body short.
        int n = readLine(b, line);
        if (n <= 0) return false;
        long long size;
        if (!parseChunkSize(line.c_str(), size)) return false;
        if (!readInto(b, size, sink)) return false;
        if (sink.full()) return true;
        if (readLine(b, line) <= 0) return false;
        if (size == 0) return true;
    }
}

}  // namespace

bool readResponse(BIO* b, HTTPResponse& response, bool headOnly, const HTTPByteRange* range) {
    if (!readStatusLine(b, response)) return false;
    if (!readHeaders(b, response)) return false;
    if (headOnly) return true;
    BodySink sink{response.body};
    response.bodyOffset = 0;
    if (range && response.status == 200) {
        sink.skip = range->first;
        sink.room = range->length;
        response.bodyOffset = range->first;
    }
    auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
        // A negative or overflowing length is refused: read as a number it
        // would make the object look empty or wrap around.
        long long count;
        if (!parseContentLength(length->second, count)) return false;
        if (!readInto(b, count, sink)) return false;
    }
    auto coding = response.headers.find("transfer-encoding");
    if (coding != response.headers.end() && coding->second == "chunked" && !sink.full()) return readChunks(b, sink);
    return true;
}

bool parseByteRange(const std::string& value, HTTPByteRange& range) {
    if (value.compare(0, 6, "bytes=") != 0) return false;
    const size_t dash = value.find('-', 6);
    long long first, last;
    if (dash == std::string::npos || !parseDecimal(value.substr(6, dash - 6), first) ||
        !parseDecimal(value.substr(dash + 1), last) || last < first || last == LLONG_MAX)
        return false;
    range.first = first;
    range.length = last - first + 1;
    return true;
}
