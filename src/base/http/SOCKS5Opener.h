#pragma once
// Connects through a SOCKS version 5 proxy, with or without user name and
// password; "https" requests run TLS over the proxied socket.
#include <string>

#include "base/http/HTTPOpener.h"

class SOCKS5Opener : public HTTPOpener {
public:
    SOCKS5Opener(const HTTPClient& client, std::string host, std::string port, std::string user, std::string password);
    HTTPConnection open(HTTPRequest& request, HTTPResponse& response) override;
    // "socks5://user:****@host:port": the password never shows.
    std::string name() const override;

    const std::string proxyHost, proxyPort, proxyUser, proxyPassword;
};

// The text of a SOCKS5 reply code 0 to 8 ("Succeeded", "Connection
// refused", ...); null for other codes.
const char* socks5ReplyText(int code);
