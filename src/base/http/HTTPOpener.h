#pragma once
// Connection openers: each HTTPClient gets the connection for every
// exchange from its opener. HTTPOpener connects directly; the proxy
// openers (HTTPProxyOpener, SOCKS5Opener) derive from it. Every opener
// owns a TLS client context that verifies servers: against the system
// trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the
// client's own CA material, with the host name checked and sent as SNI.
// The context is built for the first TLS connection: a process that never
// speaks TLS (every run without remote inputs) does not pay for it.
#include <openssl/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/http/HTTPWire.h"

#include <signal.h>

class HTTPClient;
struct addrinfo;

// Holds off, on the calling thread and for the object's life, the SIGPIPE
// that a write to a connection the peer closed raises: the write fails with
// EPIPE instead, and the signal it raised is taken at the end. The process
// keeps SIGPIPE's handler (a run ends on one sent from outside), and a
// SIGPIPE that was pending before stays pending. Every exchange of
// HTTPClient, from the connection's opening to its release, runs under one.
class SocketSignalHold {
public:
    SocketSignalHold();
    ~SocketSignalHold();
    SocketSignalHold(const SocketSignalHold&) = delete;
    SocketSignalHold& operator=(const SocketSignalHold&) = delete;

private:
    sigset_t old_;
    bool wasPending_ = false;
};

// How long a connection may take to be established, and how long any one
// read or write on it may wait for the peer, unless a client says
// otherwise (HTTPClient's settings).
constexpr int kHttpConnectTimeoutMs = 30000;
constexpr int kHttpIoTimeoutMs = 120000;

class HTTPOpener {
public:
    // Runs the one-time process set-up on first use (the no-proxy list)
    // and takes the client's CA material and
    // the place of the system trust store; the TLS context follows on first
    // use.
    explicit HTTPOpener(const HTTPClient& client);
    virtual ~HTTPOpener();
    HTTPOpener(const HTTPOpener&) = delete;
    HTTPOpener& operator=(const HTTPOpener&) = delete;

    // A connection for the request, or none with the failure described in
    // the response (status 0 when OpenSSL's error queue holds the reason).
    virtual HTTPConnection open(HTTPRequest& request, HTTPResponse& response);
    // "DIRECT", or the proxy URL with its password masked.
    virtual std::string name() const;
    // The proxy URL (password masked) that `request` goes through, or
    // empty when it goes directly.
    std::string proxyFor(const HTTPRequest& request) const;

    // Puts a TLS layer (client mode, this opener's context) over an
    // existing connection and runs the handshake, verifying `host`. Frees
    // the connection and returns none on failure.
    HTTPConnection startTls(HTTPConnection connection, const std::string& host, HTTPResponse& response) const;
    // Puts a buffering filter over a connection; frees it on failure.
    static HTTPConnection addBuffer(HTTPConnection connection);

    // Owned; none before the first TLS connection and when creating it
    // failed.
    mutable SSL_CTX* tlsContext = nullptr;
    // The client's time limits, taken when the opener is built.
    int connectTimeoutMs = kHttpConnectTimeoutMs;
    int ioTimeoutMs = kHttpIoTimeoutMs;
    // The system trust store (SSL_CERT_FILE / SSL_CERT_DIR as they were
    // when the opener was built), loaded into the context before the
    // first handshake: clients that never speak TLS never parse it.
    std::string trustFile, trustDir;

protected:
    HTTPConnection openDirect(HTTPRequest& request, HTTPResponse& response);

private:
    // The client's CA material, kept for the context.
    std::string caCert_, clientCert_, clientKey_;
    std::vector<std::string> extraCaCerts_;
    mutable std::once_flag tlsReady_;
};

// Builds `opener.tlsContext` (the trust store is loaded later, from
// `opener.trustFile` and `opener.trustDir`). False when the context cannot
// be created or `caCert`, `clientCert` or `clientKey` does not parse (DER);
// a text of `extraCaCerts` that does not parse is skipped.
bool createTlsContext(HTTPOpener& opener, const std::string& caCert, const std::string& clientCert,
                      const std::string& clientKey, const std::vector<std::string>* extraCaCerts);

// Resolves `host` and connects to the first address that takes a TCP
// connection with keep-alive (600 s idle, 75 s between probes, 8 probes).
// Each address gets `connectTimeoutMs` to accept; on the connection every
// read and write gives up after `ioTimeoutMs` without progress. A connect
// that ran out of time sets `response.timedOut`.
HTTPConnection connectTcp(const char* host, const char* service, HTTPResponse& response,
                          int connectTimeoutMs = kHttpConnectTimeoutMs, int ioTimeoutMs = kHttpIoTimeoutMs);
// The connecting half of connectTcp over an address list. A failure's text
// names `target` ("HOST:PORT"), else the last address tried, and gives the
// system's reason ("Failed to connect to HOST:PORT: Connection refused");
// `response.connectError` keeps its errno value.
HTTPConnection connectAddresses(const addrinfo* addresses, HTTPResponse& response,
                                int connectTimeoutMs = kHttpConnectTimeoutMs, int ioTimeoutMs = kHttpIoTimeoutMs,
                                const std::string& target = "");

// Whether a request goes around the proxy: `direct` set, a "*" entry, or a
// host ending with an entry (compared without regard to case; an empty
// entry matches every host).
bool bypassesProxy(const HTTPRequest& request);
bool bypassesProxy(const HTTPRequest& request, const std::vector<std::string>& noProxy);

// "no_proxy" (or "NO_PROXY") split at every ",", read once per process.
const std::vector<std::string>& noProxyList();

// The port a proxy is asked to connect to: `request.port`, or when empty
// the scheme, as a number or a service name. On failure the response says
// "Unknown port ...".
bool proxyTargetPort(const HTTPRequest& request, int& port, HTTPResponse& response);

// Describes an open failure: status 400, reason "Failed to open connection".
void openFailure(HTTPResponse& response, const std::string& body);
