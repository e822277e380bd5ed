/*
 * Provides the shared authoriser that adds nothing, and Basic authentication from the request's
 * own user and password.
 */
#include "base/http/HTTPAuth.h"

#include "base/TextCodec.h"

constinit HTTPAuth noAuth;

void BasicAuth::authorize(HTTPRequest& request) {
    const char* name = proxy ? "Proxy-Authorization" : "Authorization";
    if (request.headers.count(name)) return;
    request.headers[name] = "Basic " + base64Encode(request.user + ":" + request.password);
}
