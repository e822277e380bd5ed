/*
 * Turns a request into a ready connection, a chain of OpenSSL BIOs with a buffer on top, TLS
 * beneath it for https, and the TCP socket at the bottom. A direct open resolves the host, tries
 * its addresses in turn under a time limit, runs the handshake if the scheme asks for it, then
 * adds the buffer. An empty connection means failure, and the steps that can explain it write into
 * the response. The no-proxy list is shared by the whole process and read once, while the TLS
 * context belongs to one opener and is built by its first handshake. Proxy decisions and target
 * ports are worked out here too, apart from the connecting.
 */
#include "base/http/HTTPOpener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "base/http/HTTPClient.h"

namespace {

std::vector<std::string>& noProxyStorage() {
    // A function-local static is constructed on first call, so an opener built during static
    // initialisation, before main, still finds a live list.
    static std::vector<std::string> list;
    return list;
}

// The no-proxy list: once per process, by the first opener (normally the
// shared client's, before main). The TLS library is readied by the first
// TLS context; OpenSSL 3 locks itself, no lock callbacks are needed.
void processSetUp() {
    static std::once_flag once;
    // The environment is read only inside this call, so later changes to the variable have no
    // effect. NO_PROXY is looked at only when no_proxy is unset; a no_proxy that is set but empty
    // still wins.
    std::call_once(once, [] {
        const char* noProxy = getenv("no_proxy");
        if (!noProxy) noProxy = getenv("NO_PROXY");
        if (noProxy) noProxyStorage() = splitByChar(noProxy, ',');
    });
}

std::string systemError(int err) {
    char buf[256];
    // This form of strerror_r returns the text's address, which need not be buf, so the result is
    // taken from the return value and copied before buf goes away.
    return strerror_r(err, buf, sizeof buf);
}

bool isIpLiteral(const std::string& host) {
    unsigned char addr[sizeof(in6_addr)];
    // The buffer has the size of an IPv6 address, 16 bytes, which also holds the 4 bytes of an
    // IPv4 one. An IPv6 address in brackets does not count as a literal here.
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};

X509* parseDer(const std::string& der) {
    // d2i_X509 advances the pointer it is given, so it works on a local copy. The result is null
    // when the bytes do not parse, and otherwise belongs to the caller.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

}  // namespace

SocketSignalHold::SocketSignalHold() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocking comes before the pending check: from here on a new SIGPIPE stays pending instead of
    // reaching the handler, so the check sees a settled state.
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    sigset_t pending;
    wasPending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

SocketSignalHold::~SocketSignalHold() {
    // The calls below may change errno, and code that leaves the hold's scope after a failed write
    // may still want to read it.
    const int err = errno;
    sigset_t pending;
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        // The SIGPIPE a write to a closed connection raised in this thread:
        // taken, the write's EPIPE says the same.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec now{0, 0};
        // The zero time-out makes this a poll: it takes the signal if it is there and otherwise
        // returns at once. Only an interruption by another signal repeats it.
        while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    // The mask goes back only after the signal has been taken; the other way round, the pending
    // SIGPIPE would be delivered to the process's handler.
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    errno = err;
}

void openFailure(HTTPResponse& response, const std::string& body) {
    response.status = 400;
    response.reason = "Failed to open connection";
    response.body = body;
}

const std::vector<std::string>& noProxyList() {
    processSetUp();
    return noProxyStorage();
}

bool bypassesProxy(const HTTPRequest& request, const std::vector<std::string>& noProxy) {
    if (request.direct) return true;
    for (const std::string& entry : noProxy) {
        if (entry == "*") return true;
        // The size check keeps the start of the comparison inside the host. For a host of 12
        // characters and an entry of 5, the last 5 characters are compared, from offset 7.
        if (entry.size() <= request.host.size() &&
            strcasecmp(request.host.c_str() + request.host.size() - entry.size(), entry.c_str()) == 0)
            return true;
    }
    return false;
}

bool bypassesProxy(const HTTPRequest& request) { return bypassesProxy(request, noProxyList()); }

bool proxyTargetPort(const HTTPRequest& request, int& port, HTTPResponse& response) {
    const std::string& text = request.port.empty() ? request.scheme : request.port;
    // At most five digits count as a number. "443" is used as it is, while "https", taken from the
    // scheme when the port is empty, goes to the service lookup below.
    bool numeric = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    long long number = 0;
    if (numeric && readDecimalInteger(text.c_str(), number) == 0 && number <= 65535) {
        port = int(number);
        return true;
    }
    // A number that was out of range, such as "70000", skips the lookup and ends in the failure.
    if (!numeric) {
        servent entry, *found = nullptr;
        char buf[1024];
        if (getservbyname_r(text.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
            // The services database gives the port in network byte order.
            port = ntohs(static_cast<uint16_t>(found->s_port));
            return true;
        }
    }
    openFailure(response, "Unknown port " + text + "\n");
    return false;
}

bool createTlsContext(HTTPOpener& opener, const std::string& caCert, const std::string& clientCert,
                      const std::string& clientKey, const std::vector<std::string>* extraCaCerts) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return false;
    // The opener owns the context from this point, so the early returns below leave it to the
    // opener's destructor instead of freeing it.
    opener.tlsContext = ctx;
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // Servers are always verified: the system trust store (which honours
    // SSL_CERT_FILE and SSL_CERT_DIR) plus the CA material of the client.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);

    if (!caCert.empty()) {
        std::unique_ptr<X509, X509Free> ca(parseDer(caCert));
        if (!ca) return false;
        // The store takes its own reference, so the local owner can release its one at the end of
        // the block.
        X509_STORE_add_cert(store, ca.get());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        SSL_CTX_add_client_CA(ctx, ca.get());
    }
    if (!clientCert.empty()) {
        if (SSL_CTX_use_certificate_ASN1(ctx, static_cast<int>(clientCert.size()),
                                         reinterpret_cast<const unsigned char*>(clientCert.data())) != 1)
            return false;
    }
    if (!clientKey.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(clientKey.data());
        EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(clientKey.size()));
        if (!key) return false;
        // With a certificate already set, OpenSSL also checks that the key belongs to it, which is
        // why the certificate is loaded first. The context keeps its own reference, so the key is
        // freed whatever the result.
        int ok = SSL_CTX_use_PrivateKey(ctx, key);
        EVP_PKEY_free(key);
        if (ok != 1) return false;
    }
    if (extraCaCerts) {
        for (const std::string& der : *extraCaCerts) {
            std::unique_ptr<X509, X509Free> ca(parseDer(der));
            if (ca) X509_STORE_add_cert(store, ca.get());
        }
    }
    // Skipped extra certificates leave entries in this thread's error queue, where a later TLS
    // failure would seem to be caused by them.
    ERR_clear_error();
    return true;
}

HTTPOpener::HTTPOpener(const HTTPClient& client)
    : connectTimeoutMs(client.connectTimeoutMs), ioTimeoutMs(client.ioTimeoutMs) {
    processSetUp();
    // OpenSSL supplies the names of the variables and the built-in defaults. A variable that is
    // set but empty gives an empty path, which startTls skips.
    const char* file = getenv(X509_get_default_cert_file_env());
    const char* dir = getenv(X509_get_default_cert_dir_env());
    trustFile = file ? file : X509_get_default_cert_file();
    trustDir = dir ? dir : X509_get_default_cert_dir();
    caCert_ = client.caCert;
    clientCert_ = client.clientCert;
    clientKey_ = client.clientKey;
    // The list is copied because the client does not own it and the context is built only later,
    // at the first handshake.
    if (client.extraCaCerts) extraCaCerts_ = *client.extraCaCerts;
}

HTTPOpener::~HTTPOpener() { SSL_CTX_free(tlsContext); }

std::string HTTPOpener::name() const { return "DIRECT"; }

std::string HTTPOpener::proxyFor(const HTTPRequest& request) const {
    // name() is virtual, so a derived opener reports its own proxy here, and "DIRECT" serves as
    // the mark for having none.
    const std::string proxy = name();
    return proxy == "DIRECT" || bypassesProxy(request) ? std::string() : proxy;
}

namespace {

// connect() that waits at most `timeoutMs` for the peer: 0, or -1 with
// errno (ETIMEDOUT when the time ran out). The socket is blocking again
// afterwards.
int connectWithin(int fd, const sockaddr* addr, socklen_t len, int timeoutMs) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    int rc = connect(fd, addr, len);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        do {
            rc = poll(&p, 1, timeoutMs);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (rc < 0) return -1;
        int soError = 0;
        socklen_t soLen = sizeof soError;
        // poll reports the socket as ready when the connect failed as well as when it succeeded;
        // SO_ERROR tells which, and its value is passed on through errno.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen) != 0) return -1;
        if (soError != 0) {
            errno = soError;
            return -1;
        }
        rc = 0;
    }
    if (rc != 0) return -1;
    // The socket's read and write time limits act on blocking calls, so the original flags must be
    // back before the connection is used.
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

}  // namespace

HTTPConnection connectAddresses(const addrinfo* addresses, HTTPResponse& response, int connectTimeoutMs,
                                int ioTimeoutMs, const std::string& target) {
    const char* failedStep = "connect";
    // These starting values are what an empty address list reports. Otherwise each failure
    // overwrites both, so the message describes the last address tried.
    int err = ECONNREFUSED;
    for (const addrinfo* a = addresses; a; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            failedStep = "create socket";
            err = errno;
            continue;
        }
        // Each address gets the full limit, so two silent addresses at 30 s each can take 60 s.
        if (connectWithin(fd, a->ai_addr, a->ai_addrlen, connectTimeoutMs) != 0) {
            failedStep = "connect";
            err = errno;
            close(fd);
            continue;
        }
        // A peer that accepts and then says nothing must not hold the run
        // forever: every read and write waits at most this long.
        timeval io{ioTimeoutMs / 1000, (ioTimeoutMs % 1000) * 1000};
        // The limit is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &io, sizeof io) != 0 ||
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &io, sizeof io) != 0) {
            failedStep = "set time-outs";
            err = errno;
            close(fd);
            continue;
        }
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
            failedStep = "turn on keepalive";
            err = errno;
            close(fd);
            continue;
        }
        // Keep-alive probes find a peer that vanished between exchanges.
        int idle = 600, interval = 75, count = 8;
        // An idle connection to a vanished peer is given up after about 600 + 8 x 75 = 1200 s. The
        // results are ignored because the connection also works with the system's own probe
        // timing.
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
        // BIO_CLOSE hands the descriptor to the BIO, which closes it when freed; only when no BIO
        // was made must it be closed here.
        BIO* bio = BIO_new_socket(fd, BIO_CLOSE);
        if (!bio) close(fd);
        return HTTPConnection(bio);
    }
    // The place as the caller named it, else the last address tried.
    std::string place = target;
    if (place.empty() && addresses) {
        const addrinfo* last = addresses;
        while (last->ai_next) last = last->ai_next;
        char host[NI_MAXHOST], port[NI_MAXSERV];
        // Numeric output avoids a name lookup while reporting an error. If it fails, the message
        // simply leaves the place out.
        if (getnameinfo(last->ai_addr, last->ai_addrlen, host, sizeof host, port, sizeof port,
                        NI_NUMERICHOST | NI_NUMERICSERV) == 0)
            place = (strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host)) + ":" + port;
    }
    openFailure(response, std::string("Failed to ") + failedStep + (place.empty() ? "" : " to " + place) + ": " +
                              systemError(err) + "\n");
    response.connectError = err;
    response.timedOut = err == ETIMEDOUT;
    return nullptr;
}

HTTPConnection connectTcp(const char* host, const char* service, HTTPResponse& response, int connectTimeoutMs,
                          int ioTimeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(host, service, &hints, &list);
    if (rc != 0) {
        // Saved first, since building the message can change errno. It carries the reason only for
        // EAI_SYSTEM; other results have their own texts.
        const int err = errno;
        openFailure(response, std::string("Failed to resolve hostname ") + host + ": " +
                                  (rc == EAI_SYSTEM ? systemError(err) : gai_strerror(rc)) + "\n");
        if (rc == EAI_SYSTEM) response.connectError = err;
        return nullptr;
    }
    // Brackets keep an IPv6 address apart from the port, as in "[::1]:443".
    const std::string place = (strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host)) + ":" + service;
    HTTPConnection c = connectAddresses(list, response, connectTimeoutMs, ioTimeoutMs, place);
    freeaddrinfo(list);
    return c;
}

HTTPConnection HTTPOpener::startTls(HTTPConnection connection, const std::string& host, HTTPResponse& response) const {
    // Threads that share the opener wait here until the first has finished. The flag is spent even
    // when no context could be created, so later calls then fail at the check below without trying
    // again.
    std::call_once(tlsReady_, [this] {
        createTlsContext(const_cast<HTTPOpener&>(*this), caCert_, clientCert_, clientKey_, &extraCaCerts_);
        if (!tlsContext) return;
        // Missing files or directories only leave the store smaller.
        X509_STORE* store = SSL_CTX_get_cert_store(tlsContext);
        if (!trustFile.empty()) X509_STORE_load_file(store, trustFile.c_str());
        if (!trustDir.empty()) X509_STORE_load_path(store, trustDir.c_str());
        ERR_clear_error();
    });
    if (!tlsContext) return nullptr;
    BIO* tls = BIO_new_ssl(tlsContext, 1);
    if (!tls) return nullptr;
    SSL* ssl = nullptr;
    BIO_get_ssl(tls, &ssl);
    // Refuses certificate names whose wildcard is only part of a label, such as "w*.example.com";
    // "*.example.com" still matches.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool configured;
    if (isIpLiteral(host)) {
        // Addresses are checked against the certificate's IP entries and
        // never sent as a server name.
        configured = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        configured = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    // The layers are joined before the check on `configured`, so that one owner releases both TLS
    // and socket on every failure below. `ssl` is borrowed from the chain and valid only while it
    // lives.
    HTTPConnection chain(BIO_push(tls, connection.release()));
    if (!configured) return nullptr;
    if (BIO_do_handshake(chain.get()) <= 0) {
        // A failed handshake with a good verify result has another cause, such as a time-out or a
        // protocol error, and the body is then left as it was.
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            response.body = "TLS verification of " + host + " failed: " + X509_verify_cert_error_string(verify) + "\n";
        return nullptr;
    }
    return chain;
}

HTTPConnection HTTPOpener::addBuffer(HTTPConnection connection) {
    // The buffer gathers small writes, which reach the peer only once it fills or is flushed, and
    // allows reading by line, which a socket BIO does not offer.
    BIO* buffer = BIO_new(BIO_f_buffer());
    if (!buffer) return nullptr;
    return HTTPConnection(BIO_push(buffer, connection.release()));
}

HTTPConnection HTTPOpener::openDirect(HTTPRequest& request, HTTPResponse& response) {
    // The resolver accepts a service name as well as a number, so an empty port with scheme
    // "https" connects to 443.
    const std::string& service = request.port.empty() ? request.scheme : request.port;
    HTTPConnection c = connectTcp(request.host.c_str(), service.c_str(), response, connectTimeoutMs, ioTimeoutMs);
    if (!c) return nullptr;
    if (request.scheme == "https") {
        c = startTls(std::move(c), request.host, response);
        if (!c) return nullptr;
    }
    // The buffer goes above TLS, so that it holds plain text and small writes are joined before
    // they are encrypted.
    return addBuffer(std::move(c));
}

HTTPConnection HTTPOpener::open(HTTPRequest& request, HTTPResponse& response) { return openDirect(request, response); }
