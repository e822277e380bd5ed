#include "base/http/HTTPClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/EnvNumber.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPOpener.h"
#include "base/http/HTTPProxyOpener.h"
#include "base/http/HTTPWire.h"
#include "base/http/SOCKS5Opener.h"

namespace {

constexpr int maxAttempts = 5;

int errorQueueLine(const char* text, size_t length, void* out) {
    static_cast<std::string*>(out)->append(text, length);
    return 1;
}

// OpenSSL's error queue of this thread as text, emptied.
std::string errorQueueText() {
    std::string text;
    ERR_print_errors_cb(errorQueueLine, &text);
    return text;
}

std::string standardPort(const HTTPRequest& r) {
    if (!r.port.empty()) return r.port;
    if (strcasecmp(r.scheme.c_str(), "https") == 0) return "443";
    if (strcasecmp(r.scheme.c_str(), "http") == 0) return "80";
    return r.scheme;
}

// The one line that says why no connection was made (connectFailure): the
// opener's first line with the system's reason (a refused or timed-out
// connect, a name lookup, a TLS verification) naming the host and port, or
// what the proxy answered; through a proxy, the proxy is named too.
void describeConnectFailure(const HTTPRequest& request, HTTPResponse& response, const std::string& proxy) {
    std::string host = request.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string target = host + ":" + standardPort(request);
    std::string detail = response.body.substr(0, response.body.find('\n'));
    if (response.status != 400 || response.reason != "Failed to open connection")
        detail = "the proxy answered " + std::to_string(response.status) +
                 (response.reason.empty() ? "" : " " + response.reason);
    if (!proxy.empty())
        response.connectFailure =
            "Failed to connect to " + target + " via proxy " + proxy + (detail.empty() ? "" : ": " + detail);
    else if (detail.rfind("Failed to ", 0) == 0)
        response.connectFailure = detail;
    else
        response.connectFailure = "Failed to connect to " + target + (detail.empty() ? "" : ": " + detail);
}

// Time limits in whole seconds. A client may be built before main (the
// shared one, below in this file, so that these are constructed first),
// where nothing can refuse a run: a bad value is ignored with a warning, at
// each client built.
const EnvNumber kHttpConnectTimeout("ZELKORIN_HTTP_CONNECT_TIMEOUT", kHttpConnectTimeoutMs / 1000, 1, 86400,
                                    EnvNumber::IGNORE, "whole seconds");
const EnvNumber kHttpIoTimeout("ZELKORIN_HTTP_IO_TIMEOUT", kHttpIoTimeoutMs / 1000, 1, 86400, EnvNumber::IGNORE,
                               "whole seconds");

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307; }

// Removes everything that would let the next service act as the caller.
void dropCredentials(HTTPRequest& r) {
    for (auto it = r.headers.begin(); it != r.headers.end();) {
        const std::string& name = it->first;
        bool secret = strcasecmp(name.c_str(), "Authorization") == 0 ||
                      strcasecmp(name.c_str(), "Proxy-Authorization") == 0 || strcasecmp(name.c_str(), "Cookie") == 0 ||
                      strncasecmp(name.c_str(), "X-Amz-", 6) == 0;
        it = secret ? r.headers.erase(it) : std::next(it);
    }
    r.user.clear();
    r.password.clear();
    r.credentialsDropped = 1;
}

}  // namespace

HTTPClient::HTTPClient()
    : tooManyRequestsWait(std::chrono::milliseconds(10 * (getpid() % 100))),
      connectTimeoutMs(int(kHttpConnectTimeout.readNow() * 1000)),
      ioTimeoutMs(int(kHttpIoTimeout.readNow() * 1000)) {}

HTTPClient::~HTTPClient() = default;

void HTTPClient::selectOpener() {
    const char* setting = getenv("http_proxy");
    if (!setting) setting = getenv("HTTP_PROXY");
    selectOpener(setting);
}

void HTTPClient::selectOpener(const char* setting) {
    // An empty setting names no proxy (the common way to switch one off).
    if (!setting || !*setting) {
        opener = std::make_unique<HTTPOpener>(*this);
        return;
    }
    std::string rest = setting, scheme = "http", user, password, host, port;
    size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        scheme = rest.substr(0, sep);
        rest.erase(0, sep + 3);
    }
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    size_t at = rest.find('@');
    if (at != std::string::npos) {
        std::string userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        size_t colon = userInfo.find(':');
        user = userInfo.substr(0, colon);
        if (colon != std::string::npos) password = userInfo.substr(colon + 1);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        // No port: the scheme names the service ("http", "socks5").
        host = rest;
        port = scheme;
    }
    if (scheme == "http")
        opener = std::make_unique<HTTPProxyOpener>(*this, host, port, user, password);
    else if (scheme == "socks" || scheme == "socks5")
        opener = std::make_unique<SOCKS5Opener>(*this, host, port, user, password);
    else
        opener = std::make_unique<HTTPOpener>(*this);
}

bool HTTPClient::exchange(HTTPRequest& request, HTTPResponse& response) {
    // Before the connection: its release may write (a TLS close) too.
    SocketSignalHold holdSigpipe;
    if (request.scheme != "http" && request.scheme != "https") {
        response.status = 400;
        response.reason = "Unknown scheme " + request.scheme;
        return false;
    }
    response.status = 0;
    response.reason.clear();
    response.headers.clear();
    response.body.clear();
    response.timedOut = false;
    response.bodyOffset = 0;
    response.connectFailure.clear();
    response.connectError = 0;
    ERR_clear_error();
    HTTPConnection connection;
    if (opener) connection = opener->open(request, response);
    if (!connection) {
        if (response.status == 0) {
            response.status = 400;
            response.reason = "Failed to open connection";
            response.body += errorQueueText();
        }
        describeConnectFailure(request, response, opener ? opener->proxyFor(request) : std::string());
        return false;
    }
    errno = 0;
    // A server that ignores the range answers with the whole object: only
    // the range is kept of it.
    HTTPByteRange range;
    auto asked = request.headers.find("Range");
    const bool ranged = asked != request.headers.end() && parseByteRange(asked->second, range);
    if (writeRequest(connection.get(), request) &&
        readResponse(connection.get(), response, request.method == "HEAD", ranged ? &range : nullptr))
        return true;
    // A blocking socket "should retry" only when its time limit ran out.
    if (BIO_should_retry(connection.get()) || errno == EAGAIN || errno == EWOULDBLOCK) {
        response.status = 400;
        response.reason = "Timed out";
        response.headers.clear();
        response.body = "No answer within " + std::to_string(ioTimeoutMs / 1000) + " s\n";
        response.timedOut = true;
    }
    return false;
}

bool HTTPClient::execute(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth) {
    request.headers["Connection"] = "close";
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        request.headers["Host"] = request.host;
        if (!request.credentialsDropped) auth.authorize(request);
        if (!exchange(request, response)) return false;

        if (isRedirect(response.status)) {
            auto location = response.headers.find("location");
            HTTPRequest target = request;
            applyRedirect(target, location == response.headers.end() ? std::string() : location->second);
            if (!sameService(request, target)) {
                if (request.scheme == "https" && target.scheme != "https") {
                    response.status = 400;
                    response.reason = "Refused redirect";
                    response.headers.clear();
                    response.body = "Refused redirect from https to " + target.scheme + "\n";
                    return false;
                }
                if (!request.credentialsDropped && !auth.authorizesRedirect(request, target)) dropCredentials(target);
            }
            request = std::move(target);
        } else if (response.status == 429) {
            std::this_thread::sleep_for(tooManyRequestsWait);
        } else {
            return true;
        }
        response.headers.clear();
        response.body.clear();
    }
    return true;
}

void applyRedirect(HTTPRequest& request, const std::string& location) {
    std::string target = location;
    size_t sep = target.find("://");
    if (sep != std::string::npos) {
        request.scheme = target.substr(0, sep);
        std::string rest = target.substr(sep + 3);
        size_t slash = rest.find('/');
        size_t colon = rest.find(':');
        std::string hostPart = rest.substr(0, slash);
        if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) {
            request.host = rest.substr(0, colon);
            request.port = hostPart.substr(colon + 1);
        } else {
            request.host = hostPart;
            request.port.clear();
        }
        target = slash == std::string::npos ? std::string("/") : rest.substr(slash);
    }
    size_t q = target.find('?');
    if (q != std::string::npos) {
        request.query = target.substr(q + 1);
        target.resize(q);
    } else {
        request.query.clear();
    }
    request.path = target;
}

bool sameService(const HTTPRequest& a, const HTTPRequest& b) {
    return strcasecmp(a.scheme.c_str(), b.scheme.c_str()) == 0 && strcasecmp(a.host.c_str(), b.host.c_str()) == 0 &&
           standardPort(a) == standardPort(b);
}

namespace {
// OpenSSL registers its clean-up with atexit on its first initialisation;
// doing that before sharedHttpClient exists makes the clean-up run after the
// client's destructor has freed its TLS context. Any option but none
// registers it: the asynchronous-job one costs nothing, while the error
// texts and the configuration file (a few million instructions, most of a
// start-up) wait for the first TLS connection or digest that needs them.
const bool tlsLibraryReady = OPENSSL_init_crypto(OPENSSL_INIT_ASYNC, nullptr) == 1;
}  // namespace

HTTPClient sharedHttpClient;

namespace {
// Runs right after sharedHttpClient is constructed (same translation unit).
struct SharedClientSetUp {
    SharedClientSetUp() { sharedHttpClient.selectOpener(); }
} sharedClientSetUp;
}  // namespace
