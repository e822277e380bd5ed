#pragma once
// Read-only remote files. open() learns the object's size and modification
// time with a HEAD request; every refill of the 1 MiB read buffer is one
// ranged GET on a fresh connection, so a handle holds no connection, only
// a request record and its buffer. Seeks never touch the network.
#include <string>

#include "base/http/HTTPRequest.h"
#include "readdata/iohandle/BufferIOHandle.h"

class HTTPAuth;
class HTTPClient;

class HTTPFile : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 1048576;

    // A prototype for open(): requests go through `client`, authorised by
    // `auth` (neither owned).
    HTTPFile(HTTPClient* client, HTTPAuth* auth);
    // Opens `url` through the shared client without authorisation; throws
    // std::runtime_error when the URL does not parse or the HEAD fails.
    explicit HTTPFile(const std::string& url);

    IOHandle* clone() override;
    // A new open handle, or null with errno: 2 (HEAD answered 404), 13
    // (403), 5 (anything else, also no usable length). Mode "w" gives null
    // without errno: remote files are read-only.
    IOHandle* open(const char* path, const char* mode) override;
    int close() override;
    // Sizes below 1 MiB are raised to 1 MiB to keep requests large; the
    // read position is kept.
    int set_bufsize(size_t n) override;
    long seek(long off, int whence) override;
    int flush() override;
    long size() override { return size_; }
    long mtime() override { return mtime_; }
    int fill() override;

    // HEAD with up to 3 attempts; true on status 200. The request's method
    // is restored afterwards.
    static bool head(HTTPClient& client, HTTPAuth& auth, HTTPRequest& request, HTTPResponse& response);

    const HTTPRequest& currentRequest() const { return request; }

protected:
    // A new open handle of this handle's class over `request`.
    virtual HTTPFile* create() const;
    // Opens with a built request: the HEAD and the new handle.
    IOHandle* openRequest(HTTPRequest& request);
    // The HEAD of the URL constructors; throws when it fails.
    void probe(const std::string& url);

    HTTPClient* client;
    HTTPAuth* auth;
    HTTPRequest request;
    HTTPResponse response;  // reused by every refill
    long size_ = -1;        // from content-length at open
    long mtime_ = -1;       // from last-modified, -1 when absent or unreadable
    bool closed_ = false;
};

// An HTTP date (RFC 1123, RFC 850 or asctime) as seconds since the epoch
// (UTC), or -1.
long parseHttpDate(const char* text);
