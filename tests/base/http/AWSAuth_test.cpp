// The Signature Version 4 signer against botocore's on the same requests
// at a frozen time, and the rule that lets a signature follow a redirect.
#include "base/http/AWSAuth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/Sha256.h"
#include "base/http/HttpTestServers.h"
#include "support/TestSupport.h"

namespace AWSAuth_test {

using namespace olvex::test;

namespace {

// Signs a table of requests with signAwsV4, hands each signed request to a Python helper as JSON
// and compares the returned canonical text, the header list and the signature. The signer writes
// its headers into the request it is given, so the tests read them back after the call. A second
// test pins header lists, trimming and line hashing without Python, and the last runs pairs of
// URLs through the redirect rule, whose answer depends on ZELKORIN_S3_ENDPOINT.
struct SignCase {
    const char* name;
    const char* method;
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
    const char* token;
    const char* region;
};

// Keeps empty pieces, so n separators give n + 1 pieces and a text without one comes back whole.
// The separator must not be empty: find would match at start forever.
std::vector<std::string> splitOn(const std::string& text, const std::string& sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = text.find(sep, start)) != std::string::npos; start = pos + sep.size())
        out.push_back(text.substr(start, pos - start));
    out.push_back(text.substr(start));
    return out;
}

}  // namespace

TEST(AWSAuth, SignatureMatchesBotocore) {
    ASSERT_TRUE(requirePython("botocore"));
    // Range and Connection must stay out of the signature, "head" must be signed as HEAD, and the
    // padded note must be trimmed as botocore trims it.
    const SignCase cases[] = {
        {"plain GET", "GET", "https://bucket.s3.amazonaws.com/dir/key.bam", {}, "", "", "us-east-1"},
        {"ranged GET with token",
         "GET",
         "https://bucket.s3.amazonaws.com/key",
         {{"Range", "bytes=0-1048575"}, {"Connection", "close"}},
         "",
         "FwoGZXIvYXdzEXAMPLETOKEN//+=",
         "eu-west-2"},
        {"lower-case method", "head", "http://127.0.0.1:9000/bucket/a%20b/c~d", {}, "", "", "us-west-2"},
        {"blanks around a value",
         "GET",
         "https://bucket.s3.amazonaws.com/k",
         {{"X-Amz-Meta-Note", "  padded value\t"}, {"Content-Type", "text/plain"}},
         "",
         "tok",
         "ap-south-1"},
        {"query and body",
         "PUT",
         "https://bucket.s3.amazonaws.com/k",
         {{"Content-Type", "application/json"}},
         "{\"a\": 1}",
         "",
         "us-east-1"},
    };
    const AwsKeys keysNoToken{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    // Changing this means changing the date written out in the expected header, in the credential
    // scope and in the helper's amz_date.
    const time_t frozen = 1700000000;  // 20231114T221320Z
    for (const SignCase& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest request;
        request.setUrl(c.url);
        request.method = c.method;
        request.body = c.body;
        for (const auto& [name, value] : c.headers) request.headers[name] = value;
        AwsKeys keys = keysNoToken;
        keys.sessionToken = c.token;
        std::string canonical = signAwsV4(request, "s3", c.region, keys, frozen);
        EXPECT_EQ(request.headers["X-Amz-Date"], "20231114T221320Z");
        EXPECT_EQ(request.method, toUpperAscii(c.method));

        const std::string auth = request.headers["Authorization"];
        // 14 is the length of "SignedHeaders=". If that starts at p and the list is the 15
        // characters "host;x-amz-date", ", Signature=" starts at p + 29, and p + 29 - p - 14 gives
        // 15.
        const std::string signedList =
            auth.substr(auth.find("SignedHeaders=") + 14, auth.find(", Signature=") - auth.find("SignedHeaders=") - 14);
        const std::string signature = auth.substr(auth.find("Signature=") + 10);
        EXPECT_EQ(auth.substr(0, auth.find(", SignedHeaders")),
                  std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/") + c.region + "/s3/aws4_request");

        // botocore signs every header it is given: hand it only ours.
        nlohmann::json spec;
        spec["method"] = c.method;
        // Built from the parsed parts, so both sides sign what setUrl made of the text. An empty
        // port or query drops its ":" or "?" as well.
        std::string url = request.scheme + "://" + request.host + (request.port.empty() ? "" : ":" + request.port) +
                          request.path + (request.query.empty() ? "" : "?" + request.query);
        spec["url"] = url;
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [name, value] : request.headers) {
            std::string lower = toLowerAscii(name);
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            // Range and Connection fall out here.
            if (lower == "host" || lower == "content-type" || lower.rfind("x-amz-", 0) == 0) headers[name] = value;
        }
        spec["headers"] = headers;
        spec["body"] = c.body;
        spec["access_key"] = keys.accessKeyId;
        spec["secret_key"] = keys.secretAccessKey;
        spec["token"] = keys.sessionToken;
        spec["region"] = c.region;
        spec["service"] = "s3";
        spec["amz_date"] = "20231114T221320Z";
        CommandResult oracle =
            run({python3(), std::string(OLVEX_TEST_SRC) + "/base/http/sigv4_oracle.py"}, spec.dump());
        ASSERT_EQ(oracle.status, 0) << oracle.err;
        std::vector<std::string> parts = splitOn(oracle.out, "\n----\n");
        ASSERT_EQ(parts.size(), 3u) << oracle.out;
        EXPECT_EQ(canonical, parts[0]);
        EXPECT_EQ(signedList, parts[1]);
        // The helper ends its output with a newline, which splitOn leaves on the last piece.
        EXPECT_EQ(signature + "\n", parts[2]);
    }
}

TEST(AWSAuth, SignedHeaderListsAndTrimming) {
    HTTPRequest request;
    request.setUrl("https://b.s3.amazonaws.com/k");
    request.headers["Range"] = "bytes=0-9";
    request.headers["Connection"] = "close";
    signAwsV4(request, "s3", "us-east-1", AwsKeys{"id", "secret", ""}, 0);
    // The comma closes the list in the searched text, so one more signed header after x-amz-date
    // would break the match.
    EXPECT_NE(request.headers["Authorization"].find("SignedHeaders=host;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
    EXPECT_EQ(request.headers.count("X-Amz-Security-Token"), 0u);
    // The hash of the empty body.
    EXPECT_EQ(request.headers["X-Amz-Content-SHA256"],
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // Signs the same request again: headers left by the first call must be replaced, and the old
    // Authorization must not enter the list.
    signAwsV4(request, "s3", "us-east-1", AwsKeys{"id", "secret", "tok"}, 0);
    EXPECT_NE(request.headers["Authorization"].find(
                  "SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos);
    EXPECT_EQ(request.headers["X-Amz-Security-Token"], "tok");

    EXPECT_EQ(trimBlanks(" \t a b \t"), "a b");
    EXPECT_EQ(trimBlanks(" \t "), "");
    // Lines are joined by a newline with none after the last, so a single line hashes exactly like
    // the bare text.
    EXPECT_EQ(toHexLower(hmacSha256Lines("key", {"a", "b"})), toHexLower(hmacSha256("key", "a\nb")));
    EXPECT_EQ(toHexLower(sha256Lines({"abc"})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AWSAuth, SignatureFollowsOnlyHttpsRedirectsBetweenS3Hosts) {
    // A null value clears the variable; an override set in the shell would otherwise change which
    // hosts count as S3.
    ScopedEnv noOverride("ZELKORIN_S3_ENDPOINT", nullptr);
    struct Row {
        const char* from;
        const char* to;
        bool allowed;
    };
    // Both ends must be https and S3 hosts. Region after a dot or a dash, dualstack and upper case
    // pass; a host that merely starts with "s3", or merely lies under amazonaws.com, does not.
    const Row rows[] = {
        {"https://bucket.s3.amazonaws.com/k", "https://bucket.s3.eu-west-1.amazonaws.com/k", true},
        {"https://bucket.s3.amazonaws.com/k", "https://bucket.s3-us-west-2.amazonaws.com/k", true},
        {"https://bucket.s3.amazonaws.com/k", "https://s3.us-gov-west-1.amazonaws.com/bucket/k", true},
        {"https://bucket.s3.amazonaws.com/k", "https://a.b.s3.dualstack.eu-central-1.amazonaws.com/k", true},
        {"https://bucket.s3.amazonaws.com/k", "https://BUCKET.S3.EU-WEST-1.AMAZONAWS.COM/k", true},
        {"https://bucket.s3.amazonaws.com/k", "http://bucket.s3.eu-west-1.amazonaws.com/k", false},
        {"http://bucket.s3.amazonaws.com/k", "https://bucket.s3.eu-west-1.amazonaws.com/k", false},
        {"https://bucket.s3.amazonaws.com/k", "https://evil.example.com/k", false},
        {"https://bucket.s3.amazonaws.com/k", "https://bucket.s3.amazonaws.com.evil.com/k", false},
        {"https://bucket.s3.amazonaws.com/k", "https://s3-x-12.us-east-1.elb.amazonaws.com/k", false},
        {"https://bucket.s3.amazonaws.com/k", "https://abc.execute-api.us-east-1.amazonaws.com/k", false},
        {"https://bucket.s3.amazonaws.com/k", "https://s3.amazonaws.evil.com/k", false},
        {"https://example.com/k", "https://bucket.s3.amazonaws.com/k", false},
    };
    // The redirect rule is asked with null credentials, so it must work without keys. The "ec2"
    // signer refuses even the pairs that S3 allows.
    AWSAuth s3(nullptr, "s3"), other(nullptr, "ec2");
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.from) + " -> " + row.to);
        HTTPRequest from, to;
        from.setUrl(row.from);
        to.setUrl(row.to);
        EXPECT_EQ(s3RedirectAllowed(from, to), row.allowed);
        EXPECT_EQ(s3.authorizesRedirect(from, to), row.allowed);
        EXPECT_FALSE(other.authorizesRedirect(from, to));
    }

    // With an endpoint override the domain is the override's host.
    ScopedEnv endpoint("ZELKORIN_S3_ENDPOINT", "https://store.example.org:9000");
    HTTPRequest from, inside, outside, plain;
    from.setUrl("https://store.example.org:9000/bucket/k");
    inside.setUrl("https://eu.store.example.org/bucket/k");
    outside.setUrl("https://bucket.s3.eu-west-1.amazonaws.com/k");
    plain.setUrl("http://eu.store.example.org/bucket/k");
    // A subdomain of the override's host passes although its URL lacks port 9000, so the port is
    // not compared. The usual S3 domain no longer counts.
    EXPECT_TRUE(s3.authorizesRedirect(from, inside));
    EXPECT_FALSE(s3.authorizesRedirect(from, outside));
    EXPECT_FALSE(s3.authorizesRedirect(from, plain));
}

}  // namespace AWSAuth_test
