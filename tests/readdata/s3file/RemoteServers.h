#pragma once
// Loopback servers for the remote-file tests: nginx serving plain HTTP with
// an access log of methods and ranges, and an S3 stub that checks every
// signature with botocore. The generic pieces (ServerProcess, ScopedEnv,
// ScriptedHttpServer) are the HTTP client tests' own.
#include <memory>
#include <string>
#include <vector>

#include "base/http/HttpTestServers.h"
#include "support/TestSupport.h"

namespace olvex::test {

// nginx on 127.0.0.1 over plain http serving www/. /e403 and /e500 answer
// with those statuses and /moved redirects (302) to /data.bin. Under /whole/
// it serves www/ again ignoring Range, as some servers do: every GET gets
// the whole file with status 200.
class PlainNginx {
public:
    PlainNginx();
    void writeFile(const std::string& name, const std::string& data);
    std::string url(const std::string& path) const;
    std::string wwwPath(const std::string& name) const { return dir_.path() + "/www/" + name; }
    // The access log, one "METHOD URI RANGE STATUS" line per request (RANGE
    // "-" when the request had none), with every request answered so far.
    std::vector<std::string> requests() const;
    int port = 0;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
    mutable size_t markers_ = 0;  // log marker requests made
};

// s3_stub_server.py: serves ROOT/BUCKET/KEY path-style for HEAD and ranged
// GET, answering 403 to any request whose AWS Signature Version 4 (checked
// by botocore) does not match the given keys and region, and to every GET
// in the bucket "denied-reads", with S3's page that echoes the request (its
// key id, signature and canonical request).
class S3Stub {
public:
    S3Stub(const std::string& accessKey, const std::string& secretKey, const std::string& token,
           const std::string& region);
    void writeObject(const std::string& bucketAndKey, const std::string& data);
    // "METHOD PATH RANGE RESULT" per request; RESULT is "ok" or the reason
    // of the refusal.
    std::vector<std::string> requests() const;
    // The signature of every request, in order ("-" for an unsigned one).
    std::vector<std::string> signatures() const;
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
    int port = 0;

private:
    TempDir dir_;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace olvex::test
