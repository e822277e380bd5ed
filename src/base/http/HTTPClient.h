#pragma once
// A small HTTP/1.1 client: every exchange opens a fresh connection through
// the client's opener (direct, HTTP proxy or SOCKS5 proxy), sends one
// request with "Connection: close" and reads one response. Failures never
// throw: the operations return false and describe the failure in the
// response (status 400, a reason and a body text).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/http/HTTPRequest.h"

class HTTPAuth;
class HTTPOpener;

class HTTPClient {
public:
    HTTPClient();
    ~HTTPClient();
    HTTPClient(const HTTPClient&) = delete;
    HTTPClient& operator=(const HTTPClient&) = delete;

    // Chooses and builds the opener from "http_proxy" (or "HTTP_PROXY"):
    // none or empty gives a direct opener. Never fails.
    void selectOpener();
    // The same from an explicit proxy setting (null: direct).
    void selectOpener(const char* proxySetting);

    // One connection, one request, one response. False when the exchange
    // failed; the response then describes the failure. A request with one
    // "Range: bytes=FIRST-LAST" answered with the whole object (200) gets
    // only that range of it as its body, `bodyOffset` FIRST (readResponse).
    bool exchange(HTTPRequest& request, HTTPResponse& response);
    // Adds "Connection: close" and "Host", lets `auth` authorise every
    // attempt, follows redirects (301, 302, 303, 307) and waits on 429, for
    // at most 5 attempts. True means a response arrived; the caller looks
    // at its status. Credentials never follow a redirect to another
    // service and an https-to-http redirect is refused.
    bool execute(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);

    // TLS material in DER, read when the opener is built.
    std::string caCert, clientCert, clientKey;
    const std::vector<std::string>* extraCaCerts = nullptr;  // not owned

    std::unique_ptr<HTTPOpener> opener;

    // The wait after a 429: (process id modulo 100) x 10 ms, the same for
    // every wait of one process.
    std::chrono::nanoseconds tooManyRequestsWait;

    // Time limits of every exchange, in milliseconds: to establish the
    // connection, and for any one read or write on it. The constructor
    // takes ZELKORIN_HTTP_CONNECT_TIMEOUT and ZELKORIN_HTTP_IO_TIMEOUT
    // (whole seconds, at least 1) when set, else 30 s and 120 s; the opener
    // copies them when it is built. An exchange that runs out of time fails
    // with the response's `timedOut` set.
    int connectTimeoutMs;
    int ioTimeoutMs;
};

// The process-wide client of remote files and instance-metadata requests,
// built before main with no TLS material.
extern HTTPClient sharedHttpClient;

// Moves the request to a redirect target (the "location" value): an
// absolute target sets scheme, host, port (empty when the target has none)
// and path; anything else is a path on the same host. The target's query,
// when it has one, replaces the request's; an absolute target without a
// path gets "/".
void applyRedirect(HTTPRequest& request, const std::string& location);

// Whether two requests address the same service: scheme and port (an
// empty port is the scheme's standard one) equal, host equal without
// regard to case.
bool sameService(const HTTPRequest& a, const HTTPRequest& b);
