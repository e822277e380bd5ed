#include "readdata/s3file/HTTPFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"
#include "base/http/HTTPWire.h"

namespace {

constexpr int maxAttempts = 3;

// A non-negative decimal number filling the whole text.
bool parseLength(const std::string& text, long& out) {
    if (text.empty() || text.size() > 18) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), or "bytes */TOTAL" with
// first and last -1. Total -1 when unknown; a known one lies past LAST.
bool parseContentRange(const std::string& text, long& first, long& last, long& total) {
    if (text.compare(0, 6, "bytes ") != 0) return false;
    std::string rest = text.substr(6);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return false;
    std::string range = rest.substr(0, slash), size = rest.substr(slash + 1);
    total = -1;
    if (size != "*" && !parseLength(size, total)) return false;
    if (range == "*") {
        first = last = -1;
        return total >= 0;
    }
    size_t dash = range.find('-');
    // A range past the object's size is a part larger than its whole.
    return dash != std::string::npos && parseLength(range.substr(0, dash), first) &&
           parseLength(range.substr(dash + 1), last) && first <= last && (total < 0 || last < total);
}

std::string header(const HTTPResponse& response, const char* name) {
    auto it = response.headers.find(name);
    return it == response.headers.end() ? std::string() : it->second;
}

// The object's length from a HEAD answer: "content-length", else the total
// of a "content-range". False when neither gives one: an object whose size
// is unknown cannot be read by ranges.
bool objectLength(const HTTPResponse& response, long& size) {
    auto length = response.headers.find("content-length");
    if (length != response.headers.end()) {
        // Read as the body's length is: repeated equal values are one.
        long long n = 0;
        if (!parseContentLength(length->second, n)) return false;
        size = long(n);
        return true;
    }
    long first, last, total;
    auto range = response.headers.find("content-range");
    if (range != response.headers.end() && parseContentRange(range->second, first, last, total) && total >= 0) {
        size = total;
        return true;
    }
    return false;
}

// Once a process: every refill from a server that ignores ranges reads the
// object from its start again, which a user should know of.
void warnRangesIgnored(const HTTPRequest& request) {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    const std::string url =
        request.scheme + "://" + request.host + (request.port.empty() ? "" : ":" + request.port) + request.path;
    printMessage(
        "Warning: %s is served without byte ranges: each read fetches the object from its start up to the bytes "
        "asked for\n",
        displayName(url).c_str());
}

// What a dumped response shows in place of object bytes: data, never text
// for the terminal. Built by appending: g++ 12 takes `"[" + std::string&&`
// for an overlapping copy when it inlines the insert (-Wrestrict).
std::string objectDataNote(size_t bytes) {
    std::string note = "[";
    note += std::to_string(bytes);
    note += " bytes of object data]\n";
    return note;
}

}  // namespace

long parseHttpDate(const char* text) {
    for (const char* format : {"%a, %d %b %Y %H:%M:%S %Z", "%A, %d-%b-%Y %H:%M:%S %Z", "%a %b %e %H:%M:%S %Y"}) {
        struct tm when;
        memset(&when, 0, sizeof when);
        if (strptime(text, format, &when)) return timegm(&when);
    }
    return -1;
}

HTTPFile::HTTPFile(HTTPClient* client, HTTPAuth* auth)
    : BufferIOHandle(false, kBufferSize), client(client), auth(auth) {}

HTTPFile::HTTPFile(const std::string& url) : HTTPFile(&sharedHttpClient, &noAuth) {
    request.setUrl(url);
    if ((request.scheme != "http" && request.scheme != "https") || request.host.empty())
        throw std::runtime_error(errorMessage("Failed to parse url %s\n", displayName(url).c_str()));
    probe(url);
}

void HTTPFile::probe(const std::string& url) {
    if (!head(*client, *auth, request, response) || !objectLength(response, size_)) {
        request.dump(response);
        // No connection: the system's reason, and the proxy when one was asked.
        if (!response.connectFailure.empty())
            throw std::runtime_error(errorMessage("HEAD request for %s failed: %s\n", displayName(url).c_str(),
                                                  redactUrlCredentials(response.connectFailure).c_str()));
        throw std::runtime_error(errorMessage("HEAD request for %s failed\n", displayName(url).c_str()));
    }
    auto modified = response.headers.find("last-modified");
    mtime_ = modified == response.headers.end() ? -1 : parseHttpDate(modified->second.c_str());
}

HTTPFile* HTTPFile::create() const { return new HTTPFile(client, auth); }

IOHandle* HTTPFile::clone() {
    HTTPFile* copy = create();
    copy->request = request;
    copy->size_ = size_;
    copy->mtime_ = mtime_;
    copy->shared = 1;
    return copy;
}

bool HTTPFile::head(HTTPClient& client, HTTPAuth& auth, HTTPRequest& request, HTTPResponse& response) {
    std::string method = request.method;
    request.method = "HEAD";
    bool ok = false;
    for (int attempt = 0; attempt < maxAttempts && !ok; ++attempt) {
        response.headers.clear();
        response.body.clear();
        ok = client.execute(request, response, auth) && response.status == 200;
        // A peer that let a whole time limit pass is not asked again.
        if (response.timedOut) break;
    }
    request.method = method;
    return ok;
}

IOHandle* HTTPFile::open(const char* path, const char* mode) {
    if (mode[0] == 'w') return nullptr;
    HTTPRequest built;
    built.setUrl(path);
    return openRequest(built);
}

IOHandle* HTTPFile::openRequest(HTTPRequest& built) {
    HTTPResponse answer;
    if (!head(*client, *auth, built, answer)) {
        if (!answer.connectFailure.empty()) {
            // No connection: the system's reason (refused, no such host,
            // timed out, a certificate refused), the proxy when one was
            // asked; errno says the same to the caller.
            std::string url =
                built.scheme + "://" + built.host + (built.port.empty() ? "" : ":" + built.port) + built.path;
            printMessage(errorFormat("Failed to open URL %s: %s\n"), displayName(url).c_str(),
                         redactUrlCredentials(answer.connectFailure).c_str());
            errno = answer.connectError ? answer.connectError : answer.timedOut ? ETIMEDOUT : EIO;
            return nullptr;
        }
        if (answer.timedOut) {
            std::string url =
                built.scheme + "://" + built.host + (built.port.empty() ? "" : ":" + built.port) + built.path;
            printMessage(errorFormat("Failed to open URL %s: %s\n"), displayName(url).c_str(), "timed out");
            errno = ETIMEDOUT;
            return nullptr;
        }
        errno = answer.status == 404 ? ENOENT : answer.status == 403 ? EACCES : EIO;
        return nullptr;
    }
    long length;
    if (!objectLength(answer, length)) {
        errno = EIO;
        return nullptr;
    }
    std::unique_ptr<HTTPFile> file(create());
    file->request = built;
    file->request.method = "GET";
    file->size_ = length;
    auto modified = answer.headers.find("last-modified");
    file->mtime_ = modified == answer.headers.end() ? -1 : parseHttpDate(modified->second.c_str());
    return file.release();
}

int HTTPFile::close() {
    closed_ = true;
    cur = buf.get();
    avail = 0;
    return err ? -1 : 0;
}

int HTTPFile::set_bufsize(size_t n) {
    if (n > 0 && n < kBufferSize) n = kBufferSize;
    long position = tell();
    if (BufferIOHandle::set_bufsize(n) < 0) return -1;
    // The base drops the unread bytes; a remote file reads them again.
    offset = position;
    return 0;
}

long HTTPFile::seek(long off, int whence) {
    if (off == 0 && whence == SEEK_CUR) return tell();
    long target;
    switch (whence) {
        case SEEK_SET:
            target = off;
            break;
        case SEEK_CUR:
            target = off + tell();
            break;
        case SEEK_END:
            target = off + size_;
            break;
        default:
            err = EINVAL;
            return -1;
    }
    if (target < 0 || target > size_) {
        err = EINVAL;
        return -1;
    }
    reposition(target);
    return target;
}

int HTTPFile::flush() {
    err = EBADF;
    return -1;
}

int HTTPFile::fill() {
    if (closed_) {
        err = EBADF;
        return -1;
    }
    // Called with avail 0; `cur` stays put until new bytes arrive, so the
    // bytes already in the buffer remain reachable by a seek.
    const long end = std::min<long>(size_, offset + static_cast<long>(bufsize));
    if (offset >= end) return 0;
    char range[64];
    snprintf(range, sizeof range, "bytes=%ld-%ld", offset, end - 1);
    request.headers["Range"] = range;

    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        response.headers.clear();
        response.body.clear();
        if (!client->execute(request, response, *auth) || response.status < 200 || response.status > 299) {
            if (response.timedOut) break;
            continue;
        }
        // Only the asked bytes may enter the buffer: a 206 must say which
        // bytes it carries, and a 200 (the server ignored "Range") carries
        // the whole object, of which the client kept the asked bytes.
        size_t keep = response.body.size();
        long first, last, total;
        if (response.status == 206) {
            // A total other than the length at opening: the object changed
            // since, and its bytes would mix two versions.
            if (!parseContentRange(header(response, "content-range"), first, last, total) || first != offset ||
                last >= end || static_cast<size_t>(last - first + 1) != response.body.size() ||
                (total >= 0 && total != size_)) {
                response.body = objectDataNote(response.body.size());
                break;
            }
        } else if (response.status == 200 && response.bodyOffset == offset && keep > 0) {
            keep = std::min<size_t>(keep, end - offset);
            if (offset > 0) warnRangesIgnored(request);
        } else if (response.status == 200) {
            // The object ended before the asked bytes: it is shorter than
            // its length said when it was opened.
            response.body = "[the object's bytes up to offset ";
            response.body += std::to_string(offset);
            response.body += " only]\n";
            break;
        } else {
            // The object's bytes at the wrong place: data, never text for
            // the terminal.
            response.body = objectDataNote(response.body.size());
            break;
        }
        memcpy(buf.get(), response.body.data(), keep);
        cur = buf.get();
        avail = keep;
        offset += keep;
        return 0;
    }
    request.dump(response);
    err = response.timedOut ? ETIMEDOUT : EIO;
    return -1;
}
