#include "base/http/HTTPProxyOpener.h"

#include <openssl/bio.h>

#include <cctype>
#include <cstring>

#include "base/http/HTTPAuth.h"

namespace {

constexpr size_t maxToken = 1023;

bool isSeparator(char c) { return c == ' ' || c == '\t' || strchr("\"(),/:;<=>?@[\\]{}", c); }

std::string lowered(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

struct ChallengeReader {
    const std::string& text;
    size_t i = 0;

    bool atEnd() const { return i >= text.size(); }
    size_t skipBlanks() {
        size_t start = i;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        return i - start;
    }
    bool token(std::string& out) {
        size_t start = i;
        while (i < text.size() && text[i] != '\0' && !isSeparator(text[i])) ++i;
        if (i == start || i - start > maxToken) return false;
        out = text.substr(start, i - start);
        return true;
    }
    bool quoted(std::string& out) {
        out.clear();
        ++i;  // opening quote
        while (i < text.size()) {
            char c = text[i++];
            if (c == '"') return true;
            if (c == '\\') {
                if (i >= text.size()) return false;
                c = text[i++];
            }
            if (out.size() == maxToken) return false;
            out += c;
        }
        return false;
    }
};

}  // namespace

bool parseAuthChallenges(const std::string& value, std::vector<AuthChallenge>& challenges) {
    challenges.clear();
    ChallengeReader r{value};
    r.skipBlanks();
    // A parameter name not followed by "=" is the scheme of the next challenge.
    std::string pending;
    bool havePending = false, blanksAfterPending = false;
    while (havePending || !r.atEnd()) {
        AuthChallenge ch;
        bool blanks;
        if (havePending) {
            ch.scheme = pending;
            blanks = blanksAfterPending;
            havePending = false;
        } else {
            if (!r.token(ch.scheme)) return false;
            ch.scheme = lowered(ch.scheme);
            blanks = r.skipBlanks() > 0;
        }
        if (blanks) {
            while (!r.atEnd()) {
                if (r.text[r.i] == ',') {
                    ++r.i;
                    r.skipBlanks();
                    continue;
                }
                std::string name;
                if (!r.token(name)) return false;
                name = lowered(name);
                size_t nameBlanks = r.skipBlanks();
                if (r.atEnd()) return false;
                if (r.text[r.i] != '=') {
                    pending = name;
                    blanksAfterPending = nameBlanks > 0;
                    havePending = true;
                    break;
                }
                ++r.i;
                r.skipBlanks();
                std::string v;
                if (r.atEnd()) return false;
                if (r.text[r.i] == '"' ? !r.quoted(v) : !r.token(v)) return false;
                ch.params[name] = v;
                r.skipBlanks();
                if (r.atEnd()) break;
                if (r.text[r.i] != ',') return false;
                ++r.i;
                r.skipBlanks();
            }
        } else if (!r.atEnd()) {
            if (r.text[r.i] != ',') return false;
            ++r.i;
            r.skipBlanks();
        }
        challenges.push_back(std::move(ch));
    }
    return !challenges.empty();
}

std::string proxyDisplayName(const char* scheme, const std::string& host, const std::string& port,
                             const std::string& user, const std::string& password) {
    std::string name = std::string(scheme) + "://";
    if (!user.empty() || !password.empty()) name += user + ":" + (password.empty() ? "" : "****") + "@";
    name += host;
    if (!port.empty()) name += ":" + port;
    return name;
}

HTTPProxyOpener::HTTPProxyOpener(const HTTPClient& client, std::string host, std::string port, std::string user,
                                 std::string password)
    : HTTPOpener(client),
      proxyHost(std::move(host)),
      proxyPort(std::move(port)),
      proxyUser(std::move(user)),
      proxyPassword(std::move(password)) {}

HTTPProxyOpener::~HTTPProxyOpener() { delete proxyAuth.load(); }

std::string HTTPProxyOpener::name() const {
    return proxyDisplayName("http", proxyHost, proxyPort, proxyUser, proxyPassword);
}

// One CONNECT on a new connection to the proxy; the response is the proxy's.
HTTPConnection HTTPProxyOpener::connectRequest(const HTTPRequest& request, int port, HTTPResponse& response) {
    HTTPRequest connect;
    connect.method = "CONNECT";
    connect.scheme = "http";
    connect.host = proxyHost;
    connect.port = proxyPort;
    connect.user = proxyUser;
    connect.password = proxyPassword;
    connect.path = request.host + ":" + std::to_string(port);
    connect.headers["Host"] = request.host;
    HTTPConnection c = openDirect(connect, response);
    if (!c) return nullptr;
    if (HTTPAuth* auth = proxyAuth.load()) auth->authorize(connect);
    if (!writeRequest(c.get(), connect) || !readResponse(c.get(), response, false)) return nullptr;
    return c;
}

HTTPConnection HTTPProxyOpener::open(HTTPRequest& request, HTTPResponse& response) {
    if (bypassesProxy(request)) return openDirect(request, response);
    int port;
    if (!proxyTargetPort(request, port, response)) return nullptr;

    HTTPConnection c = connectRequest(request, port, response);
    if (!c) return nullptr;
    if (response.status == 407) {
        c.reset();
        auto challenge = response.headers.find("proxy-authenticate");
        if (challenge == response.headers.end()) return nullptr;
        std::vector<AuthChallenge> challenges;
        if (!parseAuthChallenges(challenge->second, challenges)) {
            response.body = "Failed to parse authentiation challenge: " + challenge->second + "\n";
            return nullptr;
        }
        if (proxyAuth.load()) {
            response.body = "Proxy authentiation failed\n";
            return nullptr;
        }
        response.body.clear();
        bool installed = false;
        for (const AuthChallenge& ch : challenges) {
            if (ch.scheme == "basic") {
                HTTPAuth* fresh = new BasicAuth(true);
                HTTPAuth* none = nullptr;
                // Another thread may have installed one meanwhile: keep theirs.
                if (!proxyAuth.compare_exchange_strong(none, fresh)) delete fresh;
                installed = true;
                break;
            }
            response.body += "Unsupported authentication scheme: " + ch.scheme;
        }
        if (!installed) return nullptr;
        response.headers.clear();
        response.body.clear();
        c = connectRequest(request, port, response);
        if (!c) return nullptr;
    }
    if (response.status != 200) return nullptr;

    // The tunnel is open; what follows is the exchange with the target.
    response.status = 0;
    response.reason.clear();
    response.headers.clear();
    response.body.clear();
    if (request.scheme == "https") {
        BIO* buffer = c.release();
        bool early = BIO_ctrl_pending(buffer) > 0;  // bytes from the target before our hello
        HTTPConnection tunnel(BIO_pop(buffer));
        BIO_free(buffer);
        if (early) return nullptr;
        c = startTls(std::move(tunnel), request.host, response);
        if (!c) return nullptr;
        c = addBuffer(std::move(c));
    }
    return c;
}
