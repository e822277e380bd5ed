/*
 * Gathers AWS keys and a region from profile files, the instance-metadata service and the
 * environment, and keeps them current. The constructor asks the sources in turn and leaves in
 * credentialsPath where later refreshes read: a file, the metadata service or nowhere. instance()
 * publishes one record through an atomic pointer. After that refresh() and keys() share the key
 * fields under credentialsMutex, while file and network access happens outside it. The meaning of
 * stamp follows the source: a file's modification time or the expiry of role credentials.
 */
#include "base/http/AwsCredentials.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/http/HTTPClient.h"

std::mutex credentialsMutex;

const char* const awsDefaultRegion = "us-east-1";

namespace {

// Never freed: signers on any thread may use the record until exit.
std::atomic<AwsCredentials*> published{nullptr};

// A missing entry reads as empty, so assigning from a map also clears a value that an earlier
// source had set.
std::string valueOf(const std::map<std::string, std::string>& map, const char* key) {
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

const char* environment(const char* name) {
    const char* value = getenv(name);
    return value;
}

std::string homeDirectory(bool fromEnvironment) {
    if (fromEnvironment) {
        const char* home = environment("HOME");
        if (home) return home;
    }
    struct passwd entry, *found = nullptr;
    char buffer[4096];
    // The call also returns 0 when the user has no entry, hence the test of found. pw_dir points
    // into the local buffer; the returned string is a copy.
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

// Trims any white space at both ends.
std::string trimSpace(const std::string& text) {
    // Keeps the half-open range [first, last). The casts are needed because isspace is undefined
    // for negative char values.
    size_t first = 0, last = text.size();
    while (first < last && isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    return text.substr(first, last - first);
}

// "[scheme://]host[:port][/...]"; an IPv6 host is written in brackets.
bool parseEndpoint(const std::string& setting, const char* defaultScheme, AwsEndpoint& out) {
    std::string rest = trimSpace(setting);
    if (rest.empty()) return false;
    out.scheme = defaultScheme;
    size_t sep = rest.find("://");
    if (sep != std::string::npos) {
        out.scheme = rest.substr(0, sep);
        rest.erase(0, sep + 3);
    }
    // Cut only after the scheme is gone, or the slashes of "://" would be found first.
    size_t slash = rest.find('/');
    if (slash != std::string::npos) rest.resize(slash);
    out.port.clear();
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string::npos) return false;
        out.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size() && rest[close + 1] == ':') out.port = rest.substr(close + 2);
    } else {
        size_t colon = rest.find(':');
        out.host = rest.substr(0, colon);
        if (colon != std::string::npos) out.port = rest.substr(colon + 1);
    }
    return !out.host.empty();
}

// One plain-http GET to the instance-metadata service, never through a
// proxy and without credentials. The body on status 200.
bool metadataGet(const std::string& path, std::string& body) {
    AwsEndpoint endpoint = instanceMetadataEndpoint();
    HTTPClient client;
    // HTTPClient::exchange connects only through an opener, so one must be chosen before execute.
    client.selectOpener();
    HTTPRequest request;
    request.method = "GET";
    request.scheme = "http";
    request.host = endpoint.host;
    request.port = endpoint.port;
    request.path = path;
    request.direct = 1;
    HTTPResponse response;
    // execute also returns true for answers such as 404, so the status needs its own test. On
    // failure body keeps its old content.
    if (!client.execute(request, response, noAuth) || response.status != 200) return false;
    body = response.body;
    return true;
}

// The expiry of role credentials: "%Y%m%dT%H%M%SZ", or the extended ISO
// 8601 form "%Y-%m-%dT%H:%M:%SZ" that the metadata service writes.
bool parseExpiration(const std::string& text, long& out) {
    for (const char* format : {"%Y%m%dT%H%M%SZ", "%Y-%m-%dT%H:%M:%SZ"}) {
        struct tm when;
        // Cleared for each format, since strptime sets only the fields it parses and a failed try
        // may leave some behind.
        memset(&when, 0, sizeof when);
        const char* end = strptime(text.c_str(), format, &when);
        // The whole text must match; anything after the "Z" rejects it.
        if (end && *end == '\0') {
            // timegm reads the fields as UTC, whatever the local time zone.
            out = timegm(&when);
            return true;
        }
    }
    return false;
}

}  // namespace

bool s3EndpointOverride(AwsEndpoint& out) {
    const char* setting = environment("ZELKORIN_S3_ENDPOINT");
    return setting && parseEndpoint(setting, "https", out);
}

AwsEndpoint instanceMetadataEndpoint() {
    AwsEndpoint endpoint;
    const char* setting = environment("ZELKORIN_AWS_METADATA_ENDPOINT");
    // A setting that cannot be parsed falls back to the default just as an unset one does.
    if (!setting || !parseEndpoint(setting, "http", endpoint)) endpoint = {"http", "169.254.169.254", ""};
    endpoint.scheme = "http";
    return endpoint;
}

int loadProfileSection(const std::string& path, const std::string& section, std::map<std::string, std::string>& out,
                       long* stamp) {
    if (stamp) {
        // With a stamp of 1000 nothing is checked up to time 1300; from 1301 on each call stats
        // the file. A stamp of 0 passes at once, which makes the first load read the file.
        if (*stamp + 300 >= time(nullptr)) return 1;
        struct stat info;
        if (stat(path.c_str(), &info) != 0) return -1;
        if (info.st_mtime <= *stamp) return 1;
        *stamp = info.st_mtime;
    }
    FILE* file = fopen(path.c_str(), "r");
    if (!file) return -1;
    char line[1024];
    bool wanted = false;
    while (fgets(line, sizeof line, file)) {
        std::string text = line;
        // A "#" starts a comment anywhere in the line, even within a value.
        size_t hash = text.find('#');
        if (hash != std::string::npos) text.resize(hash);
        text = trimSpace(text);
        if (text.empty()) continue;
        if (text.front() == '[' && text.back() == ']') {
            // "[ profile dev ]" is compared as "profile dev". A section that appears twice
            // contributes both times.
            wanted = trimSpace(text.substr(1, text.size() - 2)) == section;
            continue;
        }
        if (!wanted) continue;
        size_t eq = text.find('=');
        // Lines of other sections were skipped above, so only the wanted section can fail the
        // load. Entries read before the bad line stay in out.
        if (eq == std::string::npos) {
            fclose(file);
            return -1;
        }
        // Splits at the first "=", so a value may itself contain "=". For a repeated name the last
        // line wins.
        out[trimSpace(text.substr(0, eq))] = trimSpace(text.substr(eq + 1));
    }
    fclose(file);
    return 0;
}

int fetchInstanceCredentials(std::map<std::string, std::string>& out, long* expiry) {
    // With an expiry of 1000, time 700 is not yet due (999 < 1000) and 701 is. An expiry of 0
    // always fetches.
    if (time(nullptr) + 299 < *expiry) return 1;
    const std::string base = "/latest/meta-data/iam/security-credentials/";
    std::string role, document;
    // The first answer is the role's name, which completes the path of the second request.
    if (!metadataGet(base, role) || !metadataGet(base + role, document)) return -1;
    // With false as last argument a syntax error yields a discarded value instead of an exception.
    nlohmann::json parsed = nlohmann::json::parse(document, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return -1;
    for (const auto& [name, value] : parsed.items())
        if (value.is_string()) out[name] = value.get<std::string>();
    // The service can answer with status 200 and still report a failure in the document.
    if (valueOf(out, "Code") != "Success") return -1;
    long when;
    std::string expiration = valueOf(out, "Expiration");
    // A missing or unreadable expiry leaves the old value, so credentials that were due are due
    // again at the next refresh.
    if (!expiration.empty() && parseExpiration(expiration, when)) *expiry = when;
    return 0;
}

// Takes no lock: instance() publishes a record only after its constructor has finished.
AwsCredentials::AwsCredentials(int sources, const char* profileName) : sources(sources) {
    const bool useEnvironment = sources & SOURCE_ENVIRONMENT;
    const char* name = profileName;
    // A profile passed by the caller takes precedence over AWS_PROFILE.
    if (!name && useEnvironment) name = environment("AWS_PROFILE");
    profile = name ? name : "default";
    // The two files name sections differently: profile "dev" is "[profile dev]" in the config file
    // and "[dev]" in the credentials file.
    configSection = name ? "profile " + profile : "default";
    const std::string home = homeDirectory(useEnvironment);

    if (sources & SOURCE_FILES) {
        std::map<std::string, std::string> config;
        const char* configFile = useEnvironment ? environment("AWS_CONFIG_FILE") : nullptr;
        if (configFile) {
            configPath = configFile;
            // The null stamp makes this an unconditional read. A file named by the environment
            // must load, while the one in the home directory is optional.
            if (loadProfileSection(configPath, configSection, config, nullptr) != 0)
                throw std::runtime_error("Failed to load from AWS_CONFIG_FILE " + configPath);
        } else if (!home.empty()) {
            configPath = home + "/.aws/config";
            if (loadProfileSection(configPath, configSection, config, nullptr) != 0) configPath.clear();
        }
        if (!config.empty()) {
            accessKeyId = valueOf(config, "aws_access_key_id");
            secretAccessKey = valueOf(config, "aws_secret_access_key");
            sessionToken = valueOf(config, "aws_session_token");
            region = valueOf(config, "region");
        }

        std::map<std::string, std::string> credentials;
        const char* credentialsFile = useEnvironment ? environment("AWS_SHARED_CREDENTIALS_FILE") : nullptr;
        if (credentialsFile) {
            credentialsPath = credentialsFile;
            if (loadProfileSection(credentialsPath, profile, credentials, &stamp) != 0)
                throw std::runtime_error("Failed to load from AWS_SHARED_CREDENTIALS_FILE " + credentialsPath);
        } else if (!home.empty()) {
            credentialsPath = home + "/.aws/credentials";
            // The emptied path tells the instance step below, and later refresh(), that no
            // credentials file is in force.
            if (loadProfileSection(credentialsPath, profile, credentials, &stamp) != 0) credentialsPath.clear();
        }
        if (!credentials.empty()) {
            // All three are replaced together, so a session token from the config file is not
            // paired with these keys. The region stays.
            accessKeyId = valueOf(credentials, "aws_access_key_id");
            secretAccessKey = valueOf(credentials, "aws_secret_access_key");
            sessionToken = valueOf(credentials, "aws_session_token");
        }
    }

    // A credentials file that loaded, even without the wanted section, keeps the metadata service
    // from being asked; keys from the config file alone do not.
    if ((sources & SOURCE_INSTANCE) && credentialsPath.empty()) {
        credentialsPath = ".";
        std::map<std::string, std::string> role;
        if (fetchInstanceCredentials(role, &stamp) != 0) credentialsPath.clear();
        if (!role.empty()) {
            accessKeyId = valueOf(role, "AccessKeyId");
            secretAccessKey = valueOf(role, "SecretAccessKey");
            sessionToken = valueOf(role, "Token");
        }
    }

    if (useEnvironment) {
        const char* id = environment("AWS_ACCESS_KEY_ID");
        const char* secret = environment("AWS_SECRET_ACCESS_KEY");
        if (id || secret) {
            if (!id || !secret)
                throw std::runtime_error(
                    "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set");
            accessKeyId = id;
            secretAccessKey = secret;
            const char* token = environment("AWS_SESSION_TOKEN");
            // An unset token clears the one from earlier sources, which belongs to other keys.
            sessionToken = token ? token : "";
        }
    }

    if (accessKeyId.empty() || secretAccessKey.empty()) throw std::runtime_error("No aws credential configured");

    if (useEnvironment) {
        const char* value = environment("AWS_DEFAULT_REGION");
        // A variable set to nothing empties the region, and the steps below then look for another.
        if (value) region = value;
    }
    std::string zone;
    // The region test comes first, so the network is asked only when no other source named one.
    if (region.empty() && (sources & SOURCE_INSTANCE) &&
        metadataGet("/latest/meta-data/placement/availability-zone", zone)) {
        // Cuts the zone letter: in "us-east-1a" the last digit is at 8, which leaves "us-east-1".
        // A zone without digits leads to the default region.
        size_t lastDigit = zone.find_last_of("0123456789");
        region = lastDigit == std::string::npos ? std::string() : zone.substr(0, lastDigit + 1);
    }
    if (region.empty()) region = awsDefaultRegion;
}

AwsCredentials* AwsCredentials::instance() {
    if (AwsCredentials* existing = published.load(std::memory_order_acquire)) return existing;
    // Built before taking the lock, since loading may wait on files and the network. If it throws,
    // nothing is published and the next call tries again.
    auto fresh = std::make_unique<AwsCredentials>(SOURCE_INSTANCE | SOURCE_FILES | SOURCE_ENVIRONMENT, nullptr);
    std::lock_guard<std::mutex> lock(credentialsMutex);
    // Another thread may have published meanwhile; its record wins and fresh is destroyed on
    // return.
    if (AwsCredentials* existing = published.load(std::memory_order_acquire)) return existing;
    // Pairs with the acquire loads, so a thread that sees the pointer also sees the finished
    // record.
    published.store(fresh.get(), std::memory_order_release);
    return fresh.release();
}

AwsKeys AwsCredentials::keys() const {
    std::lock_guard<std::mutex> lock(credentialsMutex);
    return AwsKeys{accessKeyId, secretAccessKey, sessionToken};
}

bool AwsCredentials::refresh() {
    // credentialsPath and profile are fixed after construction.
    if (credentialsPath.empty()) return true;
    long recorded;
    {
        std::lock_guard<std::mutex> lock(credentialsMutex);
        // Works on a copy: the load may advance it and then fail, and the untouched stamp lets a
        // later call try again.
        recorded = stamp;
    }
    std::map<std::string, std::string> map;
    const bool fromFile = credentialsPath != ".";
    int result = fromFile ? loadProfileSection(credentialsPath, profile, map, &recorded)
                          : fetchInstanceCredentials(map, &recorded);
    if (result < 0) return false;
    if (result > 0) return true;
    std::lock_guard<std::mutex> lock(credentialsMutex);
    // Two threads may refresh at once: the one that read older data (an
    // earlier file time or expiry) must not undo the other's update.
    if (recorded < stamp) return true;
    // Stamp and keys change under one lock, so keys() cannot return a mixture of old and new.
    stamp = recorded;
    accessKeyId = valueOf(map, fromFile ? "aws_access_key_id" : "AccessKeyId");
    secretAccessKey = valueOf(map, fromFile ? "aws_secret_access_key" : "SecretAccessKey");
    sessionToken = valueOf(map, fromFile ? "aws_session_token" : "Token");
    return true;
}
