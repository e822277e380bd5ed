#pragma once
#include <string>

#include "base/http/AWSAuth.h"
#include "readdata/s3file/HTTPFile.h"

class AwsCredentials;

// An "s3://BUCKET/KEY" object, every request signed with AWS Signature
// Version 4 for "s3" over the process-wide credentials.
class S3File : public HTTPFile {
public:
    // A prototype; `credentials` not owned.
    S3File(HTTPClient* client, AwsCredentials* credentials);
    // Opens `url` through the shared client and the process-wide
    // credentials; throws std::runtime_error on a bad URL or a failed HEAD.
    explicit S3File(const std::string& url);

    IOHandle* open(const char* path, const char* mode) override;

    AWSAuth signer;

protected:
    HTTPFile* create() const override;
};

// "s3://BUCKET/PATH" (no port, user, password or query; the path at least
// "/") as a GET request: https to BUCKET + ".s3.amazonaws.com" with the path
// as written, or, with the S3 endpoint override, to the override's scheme,
// host and port with the path "/BUCKET" + PATH.
bool parseS3Url(const std::string& url, HTTPRequest& out);
