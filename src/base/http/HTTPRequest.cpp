#include "base/http/HTTPRequest.h"

#include <strings.h>

#include <cstdio>

#include "base/Printer.h"
#include "base/RedactUrl.h"

bool parseUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port, std::string& user,
              std::string& password, std::string& path, std::string& query) {
    scheme.clear();
    host.clear();
    port.clear();
    user.clear();
    password.clear();
    path.clear();
    query.clear();
    // Whatever URL the client is handed (an input, a proxy, a redirect's
    // target), its secrets are masked in every message from now on.
    noteUrlSecrets(url);

    std::string rest = url;
    size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        scheme = rest.substr(0, sep);
        rest.erase(0, sep + 3);
    }
    // The user information ends as the masking of URLs says, so that what
    // is sent as a password is what a message would mask.
    size_t at = urlUserInfoEnd(rest);
    if (at != std::string::npos) {
        std::string userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        size_t colon = userInfo.find(':');
        if (colon == std::string::npos) {
            user = userInfo;
        } else {
            user = userInfo.substr(0, colon);
            password = userInfo.substr(colon + 1);
        }
    }
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        path = rest.substr(slash);
        rest.resize(slash);
    }
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        host = rest;
    }
    size_t q = path.find('?');
    if (q != std::string::npos) {
        query = path.substr(q + 1);
        path.resize(q);
    }
    return true;
}

std::string formatUrl(const HTTPRequest& r) {
    std::string url = r.scheme + "://";
    if (!r.user.empty()) {
        url += r.user;
        if (!r.password.empty()) url += ":" + r.password;
        url += "@";
    }
    url += r.host;
    if (!r.port.empty()) url += ":" + r.port;
    url += r.path;
    if (!r.query.empty()) url += "?" + r.query;
    return url;
}

bool HTTPRequest::setUrl(const std::string& url) {
    parseUrl(url, scheme, host, port, user, password, path, query);
    method = "GET";
    return true;
}

bool isSecretHeader(const std::string& name) {
    static const char* const secret[] = {"Authorization", "Proxy-Authorization", "X-Amz-Security-Token", "Cookie"};
    for (const char* s : secret)
        if (strcasecmp(name.c_str(), s) == 0) return true;
    return false;
}

namespace {
constexpr size_t kDumpBodyLimit = 4096;
}  // namespace

void HTTPRequest::dump(const HTTPResponse& response) const {
    printMessage("Request %s\n", method.c_str());
    printMessage("HOST: %s\n", host.c_str());
    printMessage("PATH: %s\n", path.c_str());
    for (const auto& [name, value] : headers)
        printMessage("%s: %s\n", name.c_str(), isSecretHeader(name) ? "<redacted>" : value.c_str());
    printMessage("Response %d %s\n", response.status, response.reason.c_str());
    // A server may echo the request's secrets (an error page's signature, a
    // refused redirect's signed Location): they are masked.
    const std::string url = formatUrl(*this);
    for (const auto& [name, value] : response.headers)
        printMessage("%s: %s\n", name.c_str(), withoutSecretsOf(redactUrlCredentials(value), url).c_str());
    // A body of text (an error page) helps; anything else (object data, a
    // binary answer) is only counted, never sent to a terminal.
    const std::string& body = response.body;
    bool text = body.size() <= kDumpBodyLimit;
    for (size_t i = 0; text && i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        text = (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t';
    }
    if (text)
        printMessage("\n%s", withoutSecretsOf(body, url).c_str());
    else
        printMessage("\n[%zu bytes of body not shown]\n", body.size());
}
