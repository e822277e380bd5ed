#pragma once
// Authorisers: called by HTTPClient::execute before every attempt to add
// or replace the request's credential headers.
#include "base/http/HTTPRequest.h"

class HTTPAuth {
public:
    constexpr HTTPAuth() = default;
    virtual ~HTTPAuth() = default;
    // Adds or replaces headers of the request; the base class adds nothing.
    virtual void authorize(HTTPRequest& request) {}
    // Whether this authoriser may go on signing a request that a redirect
    // moved from `from` to another service `to` (another scheme, host or
    // port). By default credentials never follow such a redirect; a signer
    // overrides this for the hosts of its own service (an S3 request
    // redirected over https to another endpoint of the same domain).
    virtual bool authorizesRedirect(const HTTPRequest& from, const HTTPRequest& to) const { return false; }
};

// The process-wide authoriser that adds nothing.
extern HTTPAuth noAuth;

// "Basic " + base64(user ":" password) under "Authorization", or under
// "Proxy-Authorization" for a proxy; a header already present stays.
class BasicAuth : public HTTPAuth {
public:
    explicit BasicAuth(bool proxy = false) : proxy(proxy) {}
    void authorize(HTTPRequest& request) override;

    bool proxy;
};
