#pragma once
// AWS Signature Version 4: the authoriser that signs every attempt of an
// S3 request, and the hashing and text steps it is built from.
#include <ctime>
#include <string>
#include <vector>

#include "base/http/HTTPAuth.h"

class AwsCredentials;

// The keys one signature is made with (a consistent copy of the record's).
struct AwsKeys {
    std::string accessKeyId, secretAccessKey, sessionToken;
};

// Signs `request` for `service` in `region` with the record's keys (copied
// under credentialsMutex) at the current time: sets "X-Amz-Date",
// "X-Amz-Content-SHA256", "Host", "X-Amz-Security-Token" (with a session
// token) and "Authorization"; upper-cases the method. The keys and the
// signature are noted for every message to mask (base/RedactUrl.h), since a
// server's refusal may echo them.
void signAwsV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AwsCredentials& credentials);
// The same with given keys at a given time (seconds since the epoch, UTC).
// Returns the canonical request, for diagnostics and tests.
std::string signAwsV4(HTTPRequest& request, const std::string& service, const std::string& region, const AwsKeys& keys,
                      time_t now);

class AWSAuth : public HTTPAuth {
public:
    AWSAuth(AwsCredentials* credentials, std::string service) : credentials(credentials), service(std::move(service)) {}
    // Refreshes the credentials when due (a failed refresh signs with the
    // keys in force), then signs.
    void authorize(HTTPRequest& request) override;
    // S3 answers a request for a bucket of another region with a redirect
    // to the bucket's regional endpoint: the signature may follow an https
    // redirect from one S3 endpoint host to another (see s3RedirectAllowed).
    bool authorizesRedirect(const HTTPRequest& from, const HTTPRequest& to) const override;

    AwsCredentials* credentials;  // not owned: the process-wide record
    std::string service;          // "s3"
};

// Whether a signed request may be re-signed after a redirect from `from`
// to `to`: both https, and both hosts in the S3 endpoint domain. Without an
// endpoint override that domain is S3's on amazonaws.com ("s3.amazonaws.com",
// "BUCKET.s3.amazonaws.com", "[BUCKET.]s3[.-][dualstack.]REGION.amazonaws.com");
// with one it is the override's host and its subdomains.
bool s3RedirectAllowed(const HTTPRequest& from, const HTTPRequest& to);

// Text and HMAC helpers of the signer (OpenSSL SHA-256; the digests and
// toHexLower are base/Sha256.h's). HMACs return raw bytes.
std::string toLowerAscii(const std::string& text);
std::string toUpperAscii(const std::string& text);
// Without leading and trailing spaces and tabs.
std::string trimBlanks(const std::string& text);
std::string hmacSha256(const std::string& key, const std::string& data);
std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines);
