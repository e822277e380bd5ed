#include "base/http/SOCKS5Opener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>

#include "base/http/HTTPProxyOpener.h"

namespace {

bool sendMessage(BIO* b, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = BIO_write(b, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return BIO_flush(b) == 1;
}

bool receive(BIO* b, unsigned char* out, size_t count) {
    size_t done = 0;
    while (done < count) {
        int n = BIO_read(b, out + done, static_cast<int>(count - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string versionText(const char* format, int value) {
    char buf[64];
    snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

const char* socks5ReplyText(int code) {
    static const char* const texts[] = {"Succeeded",
                                        "General SOCKS server failure",
                                        "Connection not allowed by ruleset",
                                        "Network unreachable",
                                        "Host unreachable",
                                        "Connection refused",
                                        "TTL expired",
                                        "Command not supported",
                                        "Address type not supported"};
    return code >= 0 && code <= 8 ? texts[code] : nullptr;
}

SOCKS5Opener::SOCKS5Opener(const HTTPClient& client, std::string host, std::string port, std::string user,
                           std::string password)
    : HTTPOpener(client),
      proxyHost(std::move(host)),
      proxyPort(std::move(port)),
      proxyUser(std::move(user)),
      proxyPassword(std::move(password)) {}

std::string SOCKS5Opener::name() const {
    return proxyDisplayName("socks5", proxyHost, proxyPort, proxyUser, proxyPassword);
}

HTTPConnection SOCKS5Opener::open(HTTPRequest& request, HTTPResponse& response) {
    if (bypassesProxy(request)) return openDirect(request, response);
    int port;
    if (!proxyTargetPort(request, port, response)) return nullptr;

    // Names and credentials travel with a one-byte length.
    if (proxyUser.size() > 255 || proxyPassword.size() > 255) {
        openFailure(response, "SOCKS5 user name or password longer than 255 bytes\n");
        return nullptr;
    }
    unsigned char addr[16];
    std::string address;
    if (inet_pton(AF_INET, request.host.c_str(), addr) == 1) {
        address = std::string("\x01", 1) + std::string(reinterpret_cast<char*>(addr), 4);
    } else if (inet_pton(AF_INET6, request.host.c_str(), addr) == 1) {
        address = std::string("\x04", 1) + std::string(reinterpret_cast<char*>(addr), 16);
    } else if (request.host.size() > 255) {
        openFailure(response, "SOCKS5 host name longer than 255 bytes\n");
        return nullptr;
    } else {
        address = std::string("\x03", 1) + static_cast<char>(request.host.size()) + request.host;
    }

    const std::string& service = proxyPort.empty() ? std::string("socks5") : proxyPort;
    HTTPConnection c = connectTcp(proxyHost.c_str(), service.c_str(), response, connectTimeoutMs, ioTimeoutMs);
    if (!c) return nullptr;
    c = addBuffer(std::move(c));
    if (!c) return nullptr;
    BIO* b = c.get();
    unsigned char reply[4];

    std::string greeting = proxyUser.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
    if (!sendMessage(b, greeting) || !receive(b, reply, 2)) return nullptr;
    if (reply[0] != 5) {
        openFailure(response, versionText("Unknown SOCKS version %d\n", reply[0]));
        return nullptr;
    }
    if (reply[1] == 2) {
        std::string login(1, '\x01');
        login += static_cast<char>(proxyUser.size());
        login += proxyUser;
        login += static_cast<char>(proxyPassword.size());
        login += proxyPassword;
        if (!sendMessage(b, login) || !receive(b, reply, 2)) return nullptr;
        if (reply[0] != 1) {
            openFailure(response, versionText("Unknown basic auth version %d\n", reply[0]));
            return nullptr;
        }
        if (reply[1] != 0) {
            openFailure(response, "Basic auth failed\n");
            return nullptr;
        }
    } else if (reply[1] != 0) {
        openFailure(response, "Auth methods not supported\n");
        return nullptr;
    }

    std::string connect("\x05\x01\x00", 3);
    connect += address;
    connect += static_cast<char>(port >> 8);
    connect += static_cast<char>(port & 0xff);
    if (!sendMessage(b, connect) || !receive(b, reply, 4)) return nullptr;
    if (reply[0] != 5) {
        openFailure(response, versionText("Unknown SOCKS version %d\n", reply[0]));
        return nullptr;
    }
    if (reply[1] != 0) {
        const char* text = socks5ReplyText(reply[1]);
        openFailure(response, text ? std::string(text) + "\n" : "SOCKS protocol error\n");
        return nullptr;
    }
    if (reply[2] != 0) {
        openFailure(response, "SOCKS protocol error\n");
        return nullptr;
    }
    unsigned char bound[258];
    size_t rest = 0;
    if (reply[3] == 1) {
        rest = 6;
    } else if (reply[3] == 4) {
        rest = 18;
    } else if (reply[3] == 3) {
        if (!receive(b, bound, 1)) return nullptr;
        rest = bound[0] + 2u;
    }
    if (rest && !receive(b, bound, rest)) return nullptr;

    if (request.scheme == "https") {
        BIO* buffer = c.release();
        bool early = BIO_ctrl_pending(buffer) > 0;
        HTTPConnection socket(BIO_pop(buffer));
        BIO_free(buffer);
        if (early) return nullptr;
        c = startTls(std::move(socket), request.host, response);
        if (!c) return nullptr;
        c = addBuffer(std::move(c));
    }
    return c;
}
