#pragma once
// Tunnels every exchange through an HTTP proxy with CONNECT, answering a
// 407 once with Basic proxy authentication.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "base/http/HTTPOpener.h"

class HTTPAuth;

class HTTPProxyOpener : public HTTPOpener {
public:
    HTTPProxyOpener(const HTTPClient& client, std::string host, std::string port, std::string user,
                    std::string password);
    ~HTTPProxyOpener() override;
    HTTPConnection open(HTTPRequest& request, HTTPResponse& response) override;
    // "http://user:****@host:port": the password never shows.
    std::string name() const override;

    const std::string proxyHost, proxyPort, proxyUser, proxyPassword;
    // None at first; a proxy-flagged BasicAuth once the proxy asked for
    // Basic. Installed once only, so a thread still using it never sees it
    // replaced; owned.
    std::atomic<HTTPAuth*> proxyAuth{nullptr};

private:
    HTTPConnection connectRequest(const HTTPRequest& request, int port, HTTPResponse& response);
};

// One challenge of a "proxy-authenticate" value: the scheme lower-cased and
// its parameters (names lower-cased).
struct AuthChallenge {
    std::string scheme;
    std::map<std::string, std::string> params;
};

// Parses a challenge list such as `Basic realm="x", Digest realm="y",
// nonce=1`. True when the whole text parses into at least one challenge.
bool parseAuthChallenges(const std::string& value, std::vector<AuthChallenge>& challenges);

// Display form of a proxy URL with the password masked.
std::string proxyDisplayName(const char* scheme, const std::string& host, const std::string& port,
                             const std::string& user, const std::string& password);
