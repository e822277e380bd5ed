#include "readdata/s3file/S3File.h"

#include <cerrno>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/RedactUrl.h"
#include "base/http/AwsCredentials.h"
#include "base/http/HTTPClient.h"

bool parseS3Url(const std::string& url, HTTPRequest& out) {
    std::string scheme, bucket, port, user, password, path, query;
    parseUrl(url, scheme, bucket, port, user, password, path, query);
    // parseUrl finds a query only inside the path; one right after the
    // bucket would end up in the host.
    if (scheme != "s3" || bucket.empty() || !port.empty() || !user.empty() || !password.empty() || path.empty() ||
        !query.empty() || bucket.find('?') != std::string::npos)
        return false;
    out = HTTPRequest();
    out.method = "GET";
    AwsEndpoint endpoint;
    if (s3EndpointOverride(endpoint)) {
        // Path-style: a private store (or a loopback test server) cannot
        // carry the bucket as a subdomain.
        out.scheme = endpoint.scheme;
        out.host = endpoint.host;
        out.port = endpoint.port;
        out.path = "/" + bucket + path;
    } else {
        out.scheme = "https";
        out.host = bucket + ".s3.amazonaws.com";
        out.path = path;
    }
    out.headers["Connection"] = "close";
    return true;
}

S3File::S3File(HTTPClient* client, AwsCredentials* credentials) : HTTPFile(client, nullptr), signer(credentials, "s3") {
    // The base is built before signer exists, so it starts with a null auth and gets the pointer
    // here, ahead of any request.
    auth = &signer;
}

S3File::S3File(const std::string& url) : S3File(&sharedHttpClient, AwsCredentials::instance()) {
    // Must fill request before probe(), which sends it as a HEAD and puts its GET back for the
    // refills.
    if (!parseS3Url(url, request))
        throw std::runtime_error(errorMessage("Invalid s3 url %s\n", displayName(url).c_str()));
    probe(url);
}

HTTPFile* S3File::create() const { return new S3File(client, signer.credentials); }

IOHandle* S3File::open(const char* path, const char* mode) {
    if (mode[0] == 'w') return nullptr;
    HTTPRequest built;
    if (!parseS3Url(path, built)) {
        errno = EINVAL;
        return nullptr;
    }
    return openRequest(built);
}
