#pragma once
// The process-wide AWS credentials: keys and region from the AWS profile
// files, the instance-metadata service and the environment, and the two
// endpoint settings for private S3-compatible stores and for tests.
#include <map>
#include <mutex>
#include <string>

#include "base/http/AWSAuth.h"

// Guards the publication of the process-wide record and every update or
// copy of its keys and `stamp`.
extern std::mutex credentialsMutex;

// The region when no source names one.
extern const char* const awsDefaultRegion;

class AwsCredentials {
public:
    enum { SOURCE_INSTANCE = 1, SOURCE_FILES = 2, SOURCE_ENVIRONMENT = 4 };

    // Loads from the sources in order, each later one overriding: config
    // file, credentials file, instance-metadata service (only when no
    // credentials file was read), the access-key environment variables.
    // Throws std::runtime_error when a file named by the environment does
    // not load, when only one of the two key variables is set, or when no
    // keys were found. `profile` null: AWS_PROFILE, else "default".
    AwsCredentials(int sources, const char* profile);

    // The process-wide record, built on first use from every source.
    static AwsCredentials* instance();

    // Re-reads the credentials file, or fetches new instance credentials,
    // when due. False when that failed (the keys in force stay).
    bool refresh();

    // A consistent copy of the keys, taken under credentialsMutex.
    AwsKeys keys() const;

    std::string accessKeyId, secretAccessKey, sessionToken, region;
    std::string configPath, configSection;
    // The credentials file in force, "." for instance credentials, or
    // empty (keys never re-read).
    std::string credentialsPath;
    std::string profile;
    // Modification time of the credentials file, or the expiry of the
    // instance credentials; 0 until known. Guarded by credentialsMutex.
    long stamp = 0;
    int sources;
};

// Reads the entries of `section` of an INI-style profile file into `out`.
// With `stamp`: 1 without reading when the recorded modification time is
// at most 300 s old or the file is not newer; otherwise the new time is
// recorded. 0 read (also when the section is absent), 1 nothing to do, -1
// failure (no file, or a line without "=" in the section).
int loadProfileSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                       long* stamp);

// Role credentials from the instance-metadata service: the string members
// of the document into `out`, the "Expiration" into `expiry`. 0 fetched, 1
// not due (expiry more than 299 s ahead), -1 failure.
int fetchInstanceCredentials(std::map<std::string, std::string>& out, long* expiry);

// Where a service is reached: scheme ("http" or "https"), host, port
// (empty: the scheme's standard one).
struct AwsEndpoint {
    std::string scheme, host, port;
};

// ZELKORIN_S3_ENDPOINT ("[scheme://]host[:port]", scheme "https" when not
// given): S3 requests go there with path-style addressing (/BUCKET/KEY).
// False when unset or empty.
bool s3EndpointOverride(AwsEndpoint& out);

// The instance-metadata service: ZELKORIN_AWS_METADATA_ENDPOINT
// ("[http://]host[:port]") when set, else the link-local address
// 169.254.169.254. Always plain http, never through a proxy.
AwsEndpoint instanceMetadataEndpoint();
