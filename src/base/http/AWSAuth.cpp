/*
 * Computes AWS Signature Version 4 for an HTTPRequest and decides which redirects may be signed
 * again. AWSAuth::authorize refreshes the credentials, then goes through the overload that copies
 * the keys and reads the clock to the one that does the signing. That one sets the headers first,
 * since the signature covers them, then works from canonical request to string to sign to derived
 * key, and writes Authorization last. The redirect check stands apart and looks only at the
 * service, both schemes, both hosts and the endpoint override.
 */
#include "base/http/AWSAuth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <strings.h>

#include <cstdio>
#include <map>

#include "base/RedactUrl.h"
#include "base/Sha256.h"
#include "base/http/AwsCredentials.h"

std::string toLowerAscii(const std::string& text) {
    std::string out = text;
    // Plain range checks keep the result independent of the locale; bytes outside A-Z pass
    // unchanged.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string toUpperAscii(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string trimBlanks(const std::string& text) {
    size_t first = text.find_first_not_of(" \t");
    // Text of blanks alone ends here, because substr would throw on npos.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

namespace {
std::string joinLines(const std::vector<std::string>& lines) {
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The newline goes between lines, not after the last. An empty entry yields an empty line:
        // {"a", "", "b"} becomes "a\n\nb".
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}
}  // namespace

std::string hmacSha256(const std::string& key, const std::string& data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &length);
    // The MAC is binary and may hold zero bytes, so its length (32 for SHA-256) must be given.
    return std::string(reinterpret_cast<char*>(mac), length);
}

std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines) {
    return hmacSha256(key, joinLines(lines));
}

std::string signAwsV4(HTTPRequest& request, const std::string& service, const std::string& region, const AwsKeys& keys,
                      time_t now) {
    struct tm utc;
    gmtime_r(&now, &utc);
    char amzDate[32];
    strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &utc);
    // The day alone: "20240131" of "20240131T080910Z". Scope and key derivation must agree with
    // X-Amz-Date, so it is cut from the same text.
    const std::string date(amzDate, 8);
    const std::string payloadHash = toHexLower(sha256(request.body));

    // Set before the loop below collects the headers to sign. On a repeated attempt these replace
    // the earlier values; an old Authorization header is not among the names collected.
    request.headers["X-Amz-Date"] = amzDate;
    request.headers["X-Amz-Content-SHA256"] = payloadHash;
    request.headers["Host"] = request.host;
    if (!keys.sessionToken.empty()) request.headers["X-Amz-Security-Token"] = keys.sessionToken;
    // Changed in the request itself, so that the method sent is the method signed.
    request.method = toUpperAscii(request.method);

    // Lower-cased names in order; of two names that lower-case alike the
    // later one in header order wins.
    std::map<std::string, std::string> signedHeaders;
    for (const auto& [name, value] : request.headers) {
        std::string lower = toLowerAscii(name);
        if (lower == "host" || lower == "content-type" || lower.compare(0, 6, "x-amz-") == 0)
            signedHeaders[lower] = trimBlanks(value);
    }
    // Path and query go in as they stand, neither encoded nor sorted here, so they must arrive in
    // canonical form.
    std::vector<std::string> canonical{request.method, request.path, request.query};
    std::string signedList;
    for (const auto& [name, value] : signedHeaders) {
        canonical.push_back(name + ":" + value);
        if (!signedList.empty()) signedList += ';';
        signedList += name;
    }
    // The canonical form needs an empty line between the headers and the list of their names.
    canonical.push_back("");
    canonical.push_back(signedList);
    canonical.push_back(payloadHash);

    const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
    const std::string canonicalText = joinLines(canonical);
    const std::string stringToSign = joinLines({"AWS4-HMAC-SHA256", amzDate, scope, toHexLower(sha256(canonicalText))});
    // Each raw HMAC result is the key of the next step. Date, region, service and terminator must
    // be the same, in the same order, as in the scope.
    std::string key = hmacSha256("AWS4" + keys.secretAccessKey, date);
    key = hmacSha256(key, region);
    key = hmacSha256(key, service);
    key = hmacSha256(key, "aws4_request");
    const std::string signature = toHexLower(hmacSha256(key, stringToSign));
    // A server that refuses the request may echo any of these in its answer.
    for (const std::string* secret : {&keys.accessKeyId, &keys.secretAccessKey, &keys.sessionToken})
        if (!secret->empty()) noteSecret(*secret);
    noteSignature(signature);

    request.headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=" + keys.accessKeyId + "/" + scope +
                                       ", SignedHeaders=" + signedList + ", Signature=" + signature;
    return canonicalText;
}

void signAwsV4(HTTPRequest& request, const std::string& service, const std::string& region,
               const AwsCredentials& credentials) {
    // keys() holds the mutex only while copying, so hashing runs without it.
    signAwsV4(request, service, region, credentials.keys(), time(nullptr));
}

void AWSAuth::authorize(HTTPRequest& request) {
    credentials->refresh();
    // refresh() replaces keys and stamp but not the region, which is therefore read without the
    // mutex.
    signAwsV4(request, service, credentials->region, *credentials);
}

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test comes first, since the subtraction would wrap around for a text shorter than
    // the suffix.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// A region name such as "us-east-1", "ap-southeast-2" or "us-gov-west-1":
// letters, then dash-separated words, ending in "-" and digits.
bool isRegionName(const std::string& text) {
    // For "us-gov-west-1" the last dash is at 11: "1" must be all digits, and "us-gov-west" only
    // lower-case letters and dashes.
    size_t dash = text.rfind('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 == text.size()) return false;
    for (size_t i = dash + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    if (text[0] < 'a' || text[0] > 'z') return false;
    for (size_t i = 0; i < dash; ++i)
        if (!((text[i] >= 'a' && text[i] <= 'z') || text[i] == '-')) return false;
    return true;
}

// S3's own host names on amazonaws.com; hosts of other services on that
// domain (some named by their customers) never qualify.
bool isAmazonS3Host(const std::string& mixedCase) {
    const std::string host = toLowerAscii(mixedCase);
    const std::string domain = ".amazonaws.com";
    if (!endsWith(host, domain)) return false;
    for (char c : host)
        if (!isLabelChar(c) && c != '.') return false;
    std::string name = host.substr(0, host.size() - domain.size());
    // The S3 part is the last label(s) before the domain: "s3",
    // "s3.REGION", "s3-REGION", "s3.dualstack.REGION"; before it the bucket.
    auto s3Part = [](const std::string& tail) {
        if (tail == "s3") return true;
        if (tail.compare(0, 3, "s3-") == 0) return isRegionName(tail.substr(3)) || tail == "s3-external-1";
        if (tail.compare(0, 3, "s3.") != 0) return false;
        std::string rest = tail.substr(3);
        if (rest.compare(0, 10, "dualstack.") == 0) rest.erase(0, 10);
        return isRegionName(rest);
    };
    if (s3Part(name)) return true;
    // Tries the rest after each dot, so bucket names may contain dots: "my.bucket.s3.us-west-2"
    // fails at "bucket.s3.us-west-2" and matches at "s3.us-west-2".
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
        if (dot == 0) return false;
        if (s3Part(name.substr(dot + 1))) return true;
    }
    return false;
}

bool inOverrideDomain(const std::string& mixedCase, const std::string& domain) {
    const std::string host = toLowerAscii(mixedCase), d = toLowerAscii(domain);
    // The added dot makes the match end at a label boundary: "a.example.com" is in "example.com",
    // "myexample.com" is not.
    return !d.empty() && (host == d || endsWith(host, "." + d));
}

}  // namespace

bool s3RedirectAllowed(const HTTPRequest& from, const HTTPRequest& to) {
    if (strcasecmp(from.scheme.c_str(), "https") != 0 || strcasecmp(to.scheme.c_str(), "https") != 0) return false;
    AwsEndpoint endpoint;
    // An override replaces the Amazon rule instead of adding to it. Only its host counts here, not
    // its scheme or port.
    if (s3EndpointOverride(endpoint))
        return inOverrideDomain(from.host, endpoint.host) && inOverrideDomain(to.host, endpoint.host);
    return isAmazonS3Host(from.host) && isAmazonS3Host(to.host);
}

bool AWSAuth::authorizesRedirect(const HTTPRequest& from, const HTTPRequest& to) const {
    return service == "s3" && s3RedirectAllowed(from, to);
}
