// Where the AWS keys and region come from: profile files under a temporary
// HOME, AWS_* variables, and an instance-metadata stub on loopback (the
// metadata endpoint always points at 127.0.0.1, so no test reaches the
// link-local service).
#include "base/http/AwsCredentials.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>

#include "base/http/HTTPRequest.h"
#include "base/http/HttpTestServers.h"
#include "support/TestSupport.h"

namespace AwsCredentials_test {

using namespace olvex::test;

namespace {

// Builds AwsCredentials records in a controlled environment and checks the keys, region, path and
// stamp they end up with, then how refresh replaces them. A record reads its sources while it is
// constructed, so a test first starts the metadata stub if it needs one, then creates the
// AwsEnvironment, then writes files and variables. The stamp is a file's modification time for
// file keys and the expiry time for instance keys; tests overwrite it to make a refresh due. The
// remaining tests cover profile parsing, signing during refreshes, the shared instance and
// endpoint parsing.
const char* const awsVariables[] = {"AWS_PROFILE",        "AWS_CONFIG_FILE",       "AWS_SHARED_CREDENTIALS_FILE",
                                    "AWS_ACCESS_KEY_ID",  "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                                    "AWS_DEFAULT_REGION", "ZELKORIN_S3_ENDPOINT",  "http_proxy",
                                    "HTTP_PROXY"};

// A temporary HOME (with an empty .aws), no AWS_* variables, and the
// metadata endpoint at `metadata` (by default a loopback port nobody
// listens on, so lookups fail at once).
class AwsEnvironment {
public:
    explicit AwsEnvironment(const std::string& metadata = "") {
        // Whatever is missing from this list leaks in from the shell that runs the tests. HOME and
        // the metadata endpoint are not in it because they get values just below.
        for (const char* name : awsVariables) saved_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        saved_.push_back(std::make_unique<ScopedEnv>("HOME", home_.path().c_str()));
        std::string endpoint = metadata.empty() ? "127.0.0.1:" + std::to_string(freePort()) : metadata;
        saved_.push_back(std::make_unique<ScopedEnv>("ZELKORIN_AWS_METADATA_ENDPOINT", endpoint.c_str()));
        mkdir((home_.path() + "/.aws").c_str(), 0700);
    }
    // Restores the variables in reverse order, so that one set twice gets
    // back its original value.
    ~AwsEnvironment() {
        while (!saved_.empty()) saved_.pop_back();
    }
    // Stacks a further override on the earlier ones, so the latest value for a name is in force
    // until the whole environment is destroyed.
    void set(const std::string& name, const std::string& value) {
        saved_.push_back(std::make_unique<ScopedEnv>(name.c_str(), value.c_str()));
    }
    std::string aws(const std::string& name) const { return home_.path() + "/.aws/" + name; }
    std::string home() const { return home_.path(); }

private:
    // Declared before saved_, because the constructor needs its path for HOME. It also outlives
    // the overrides, so HOME is restored before the directory object goes.
    TempDir home_;
    std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

// Sets a file's modification time to `secondsAgo` before now.
void ageFile(const std::string& path, long secondsAgo) {
    // utimes takes the access time first and the modification time second; the second is the one
    // the credentials code compares.
    timeval times[2];
    gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= secondsAgo;
    times[1] = times[0];
    // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

// Secret and token are derived from the id, so "IMDSID" comes with "IMDSID-secret" and
// "IMDSID-token" and a mix of two documents would show. The id is pasted in unescaped and must
// hold no quote or backslash. Count is a number, to show that members other than strings do no
// harm.
std::string roleDocument(const std::string& id, const std::string& expiration) {
    return "{\"Code\": \"Success\", \"LastUpdated\": \"2026-12-13T08:00:00Z\", \"Type\": \"AWS-HMAC\", "
           "\"AccessKeyId\": \"" +
           id + "\", \"SecretAccessKey\": \"" + id + "-secret\", \"Token\": \"" + id + "-token\", \"Expiration\": \"" +
           expiration + "\", \"Count\": 3}";
}

std::string okAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A metadata service on loopback with one role.
struct MetadataStub {
    // The answers are named after the request path with "_" in place of "/". The first returns the
    // role's name, which the client appends to the same path to ask for the role's document.
    explicit MetadataStub(const std::string& zone = "eu-west-2b", const std::string& id = "IMDSID") {
        server.answer("latest_meta-data_iam_security-credentials_", okAnswer("role1"));
        setRole(id, "2099-01-01T00:00:00Z");
        server.answer("latest_meta-data_placement_availability-zone", okAnswer(zone));
    }
    // Replaces the earlier answer, so a test can change the keys between two refreshes of one
    // record.
    void setRole(const std::string& id, const std::string& expiration) {
        server.answer("latest_meta-data_iam_security-credentials_role1", okAnswer(roleDocument(id, expiration)));
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server.port); }
    // Counts the role list and the role document alike, so one full lookup adds 2. Requests for
    // the zone do not contain the searched text and are left out.
    int credentialRequests() const {
        int n = 0;
        for (const std::string& r : server.requests()) n += r.find("security-credentials") != std::string::npos;
        return n;
    }
    ScriptedHttpServer server;
};

}  // namespace

// Keys from the environment win over files and the instance service. AWS_DEFAULT_REGION decides
// the region first; the config file or the zone may supply it otherwise, and us-east-1 is the
// fallback.
TEST(AwsCredentials, SourcePrecedence) {
    struct Row {
        const char* name;
        const char* config;       // ~/.aws/config, null: none
        const char* credentials;  // ~/.aws/credentials, null: none
        std::vector<std::pair<std::string, std::string>> env;
        const char* zone;  // instance-metadata stub's zone; null: no service
        // expected
        const char* id;
        const char* secret;
        const char* token;
        const char* region;
        // Names what the record remembers for later refreshes, not where its keys came from: with
        // environment keys over a credentials file the keys are "envid", yet the source is "file".
        const char* source;  // "file", "instance" or ""
        // When set, the expected values above are not looked at.
        const char* error;   // the construction's message, when it throws
    };
    // The region here must have no effect: rows using this text expect the config file's region,
    // the zone's, or us-east-1.
    const char* bothKeys =
        "[default]\naws_access_key_id = credid\naws_secret_access_key = credsecret\n"
        "aws_session_token = credtok\nregion = ignored-1\n";
    // The zone loses what follows its digits: "eu-west-2b" gives "eu-west-2", while "local" has no
    // digit and falls back to us-east-1. [profile default] counts only when the profile is named
    // through AWS_PROFILE. A file named by a variable must load even if the environment holds both
    // keys, whereas a broken file at the default place is passed over and leaves credentialsPath
    // empty.
    const Row rows[] = {
        {"environment keys only",
         nullptr,
         nullptr,
         {{"AWS_ACCESS_KEY_ID", "envid"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
         nullptr,
         "envid",
         "envsecret",
         "",
         "us-east-1",
         "",
         nullptr},
        {"environment keys and region",
         nullptr,
         nullptr,
         {{"AWS_ACCESS_KEY_ID", "envid"},
          {"AWS_SECRET_ACCESS_KEY", "envsecret"},
          {"AWS_SESSION_TOKEN", "envtok"},
          {"AWS_DEFAULT_REGION", "ap-south-1"}},
         nullptr,
         "envid",
         "envsecret",
         "envtok",
         "ap-south-1",
         "",
         nullptr},
        {"only the key id",
         nullptr,
         nullptr,
         {{"AWS_ACCESS_KEY_ID", "envid"}},
         nullptr,
         "",
         "",
         "",
         "",
         "",
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"},
        {"only the secret",
         nullptr,
         nullptr,
         {{"AWS_SECRET_ACCESS_KEY", "envsecret"}},
         nullptr,
         "",
         "",
         "",
         "",
         "",
         "Both environment variables AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY has to be set"},
        {"nothing", nullptr, nullptr, {}, nullptr, "", "", "", "", "", "No aws credential configured"},
        {"config keys and region",
         "[default]\nregion = eu-north-1\naws_access_key_id = cfgid\naws_secret_access_key = cfgsecret\n",
         nullptr,
         {},
         nullptr,
         "cfgid",
         "cfgsecret",
         "",
         "eu-north-1",
         "",
         nullptr},
        {"credentials file over config",
         "[default]\nregion = eu-north-1\naws_access_key_id = cfgid\naws_secret_access_key = cfgsecret\n",
         bothKeys,
         {},
         nullptr,
         "credid",
         "credsecret",
         "credtok",
         "eu-north-1",
         "file",
         nullptr},
        {"environment over credentials file",
         nullptr,
         bothKeys,
         {{"AWS_ACCESS_KEY_ID", "envid"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
         nullptr,
         "envid",
         "envsecret",
         "",
         "us-east-1",
         "file",
         nullptr},
        {"named profile",
         "[default]\nregion = us-west-1\n[profile dev]\nregion = sa-east-1\n",
         "[default]\naws_access_key_id = d\naws_secret_access_key = d\n[dev]\naws_access_key_id  =  devid # note\n"
         "aws_secret_access_key=devsecret\n",
         {{"AWS_PROFILE", "dev"}},
         nullptr,
         "devid",
         "devsecret",
         "",
         "sa-east-1",
         "file",
         nullptr},
        {"profile named default",
         "[default]\nregion = us-west-1\n[profile default]\nregion = ca-central-1\n",
         bothKeys,
         {{"AWS_PROFILE", "default"}},
         nullptr,
         "credid",
         "credsecret",
         "credtok",
         "ca-central-1",
         "file",
         nullptr},
        {"unnamed profile ignores [profile default]",
         "[default]\nregion = us-west-1\n[profile default]\nregion = ca-central-1\n",
         bothKeys,
         {},
         nullptr,
         "credid",
         "credsecret",
         "credtok",
         "us-west-1",
         "file",
         nullptr},
        {"instance credentials and zone",
         nullptr,
         nullptr,
         {},
         "eu-west-2b",
         "IMDSID",
         "IMDSID-secret",
         "IMDSID-token",
         "eu-west-2",
         "instance",
         nullptr},
        {"zone without digits",
         nullptr,
         nullptr,
         {},
         "local",
         "IMDSID",
         "IMDSID-secret",
         "IMDSID-token",
         "us-east-1",
         "instance",
         nullptr},
        {"environment over instance credentials",
         nullptr,
         nullptr,
         {{"AWS_ACCESS_KEY_ID", "envid"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
         "us-east-2a",
         "envid",
         "envsecret",
         "",
         "us-east-2",
         "instance",
         nullptr},
        {"credentials file keeps the service out",
         nullptr,
         bothKeys,
         {},
         "eu-west-3c",
         "credid",
         "credsecret",
         "credtok",
         "eu-west-3",
         "file",
         nullptr},
        {"AWS_CONFIG_FILE must load",
         nullptr,
         nullptr,
         {{"AWS_CONFIG_FILE", "/nonexistent/config"}, {"AWS_ACCESS_KEY_ID", "e"}, {"AWS_SECRET_ACCESS_KEY", "e"}},
         nullptr,
         "",
         "",
         "",
         "",
         "",
         "Failed to load from AWS_CONFIG_FILE /nonexistent/config"},
        {"AWS_SHARED_CREDENTIALS_FILE must load",
         nullptr,
         nullptr,
         {{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
          {"AWS_ACCESS_KEY_ID", "e"},
          {"AWS_SECRET_ACCESS_KEY", "e"}},
         nullptr,
         "",
         "",
         "",
         "",
         "",
         "Failed to load from AWS_SHARED_CREDENTIALS_FILE /nonexistent/credentials"},
        {"broken default credentials file is skipped",
         nullptr,
         "[default]\nregion\n",
         {{"AWS_ACCESS_KEY_ID", "envid"}, {"AWS_SECRET_ACCESS_KEY", "envsecret"}},
         nullptr,
         "envid",
         "envsecret",
         "",
         "us-east-1",
         "",
         nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Started before the environment, which needs its port, and destroyed after it, so the
        // endpoint variable is restored while the stub still exists.
        std::optional<MetadataStub> stub;
        if (row.zone) stub.emplace(row.zone);
        AwsEnvironment env(stub ? stub->endpoint() : "");
        // Null writes no file at all, which is a different case from an empty file.
        if (row.config) writeFile(env.aws("config"), row.config);
        if (row.credentials) writeFile(env.aws("credentials"), row.credentials);
        for (const auto& [name, value] : row.env) env.set(name, value);
        if (row.error) {
            // Written out instead of EXPECT_THROW because the message is compared too. An
            // exception not derived from std::runtime_error escapes and fails the test.
            try {
                AwsCredentials record(7, nullptr);
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), row.error);
            }
            continue;
        }
        AwsCredentials record(7, nullptr);
        EXPECT_EQ(record.accessKeyId, row.id);
        EXPECT_EQ(record.secretAccessKey, row.secret);
        EXPECT_EQ(record.sessionToken, row.token);
        EXPECT_EQ(record.region, row.region);
        std::string source = row.source;
        // Instance credentials have no file, and the record marks them with "." as the path.
        EXPECT_EQ(record.credentialsPath, source == "file"       ? env.aws("credentials")
                                          : source == "instance" ? std::string(".")
                                                                 : std::string());
        if (source == "instance") {
            EXPECT_EQ(record.stamp, 4070908800L);  // 2099-01-01T00:00:00Z
        }
        // With keys in the file the role must not be asked for, though the same stub still
        // supplies the zone from which that row gets eu-west-3.
        if (stub && source == "file") {
            EXPECT_EQ(stub->credentialRequests(), 0);
        }
    }
}

TEST(AwsCredentials, ExplicitProfileAndSourceBits) {
    AwsEnvironment env;
    writeFile(env.aws("config"), "[profile ci]\nregion = us-west-2\n");
    writeFile(env.aws("credentials"), "[ci]\naws_access_key_id = ciid\naws_secret_access_key = cisecret\n");
    // No section has this name, so a record that followed the variable would find no keys in the
    // files.
    env.set("AWS_PROFILE", "ignored");
    // A profile given by the caller wins over AWS_PROFILE.
    AwsCredentials files(AwsCredentials::SOURCE_FILES | AwsCredentials::SOURCE_ENVIRONMENT, "ci");
    EXPECT_EQ(files.profile, "ci");
    // The config file puts "profile " before the name in its section headings; the credentials
    // file uses the bare name.
    EXPECT_EQ(files.configSection, "profile ci");
    EXPECT_EQ(files.accessKeyId, "ciid");
    EXPECT_EQ(files.region, "us-west-2");
    EXPECT_EQ(files.credentialsPath, env.aws("credentials"));

    // Set only now, so that the record above shows the files alone and the next one shows the
    // environment winning over the same files.
    env.set("AWS_ACCESS_KEY_ID", "envid");
    env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    env.set("AWS_DEFAULT_REGION", "eu-west-1");
    AwsCredentials withEnvironment(AwsCredentials::SOURCE_FILES | AwsCredentials::SOURCE_ENVIRONMENT, "ci");
    EXPECT_EQ(withEnvironment.accessKeyId, "envid");
    EXPECT_EQ(withEnvironment.region, "eu-west-1");

    // Without the environment bit no AWS_* variable is read, and HOME comes
    // from the password database. A child process takes a user whose home
    // holds no AWS files ("nobody", when the test runs as root; else the
    // user's own home must hold none): no credential is found at all.
    const passwd* self = getpwuid(geteuid());
    ASSERT_TRUE(self);
    const std::string ownAws = std::string(self->pw_dir) + "/.aws/";
    // Only root can switch to another user; any other user keeps its own account and depends on
    // the check below.
    const bool asNobody = geteuid() == 0;
    if (!asNobody &&
        (access((ownAws + "config").c_str(), F_OK) == 0 || access((ownAws + "credentials").c_str(), F_OK) == 0))
        GTEST_SKIP() << "needs root, or no files in " << ownAws << ", to check the lookup without the environment";
    // The statement runs in a child process, so the change of user cannot affect later tests. HOME
    // and the AWS_* variables set above are still present there, and a lookup that read them would
    // find keys and print the other message.
    EXPECT_EXIT(
        {
            if (asNobody) {
                const passwd* nobody = getpwnam("nobody");
                // The group is changed first, since after giving up the root user id the process
                // may no longer change it. Status 2 fails the expected exit code of 0.
                if (!nobody || setegid(nobody->pw_gid) != 0 || seteuid(nobody->pw_uid) != 0) _exit(2);
            }
            try {
                AwsCredentials plain(AwsCredentials::SOURCE_FILES, "ci");
                std::fprintf(stderr, "found key %s, region %s", plain.accessKeyId.c_str(), plain.region.c_str());
            } catch (const std::runtime_error& e) {
                // EXPECT_EXIT matches its pattern against the child's stderr. The _exit below runs
                // no destructors, so the child leaves the parent's temporary HOME alone.
                std::fprintf(stderr, "%s", e.what());
            }
            std::fflush(stderr);
            _exit(0);
        },
        testing::ExitedWithCode(0), "^No aws credential configured$");
}

TEST(AwsCredentials, ProfileFileLines) {
    TempDir dir;
    const std::string path = dir.file("creds");
    // Covers blanks inside the brackets, a trailing comment, a second "=" that belongs to the
    // value, a repeated key whose last value wins, and a heading that differs only in case and is
    // another section.
    writeFile(path,
              "# leading comment\n"
              "[other]\nregion\nnot a pair at all\n"
              "[ wanted ]\n"
              "aws_access_key_id   =   AKID # trailing comment\n"
              "\t aws_secret_access_key=se=cret\t\n"
              "\n"
              "aws_access_key_id = AKID2\n"
              "[Wanted]\nfoo = bar\n");
    std::map<std::string, std::string> out;
    // Returns 0 when the file was read, 1 when the stamp made reading unnecessary and -1 on
    // failure. The malformed lines under [other] do not matter while another section is wanted.
    ASSERT_EQ(loadProfileSection(path, "wanted", out, nullptr), 0);
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"aws_access_key_id", "AKID2"},
                                                       {"aws_secret_access_key", "se=cret"}}));
    // The next check expects an empty map, so the pairs found above have to go first.
    out.clear();
    // A section that does not exist is no failure; the map simply stays empty.
    EXPECT_EQ(loadProfileSection(path, "absent", out, nullptr), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(loadProfileSection(path, "other", out, nullptr), -1);  // "region" without "="
    EXPECT_EQ(loadProfileSection(dir.file("missing"), "wanted", out, nullptr), -1);

    // With a stamp: a recorded time less than 300 s old is not looked at;
    // an older one reads only a newer file and records its time.
    long stamp = time(nullptr) - 10;
    // The path does not exist, so 1 instead of -1 proves that the file was not even looked for.
    EXPECT_EQ(loadProfileSection(dir.file("missing"), "wanted", out, &stamp), 1);
    // Moves the file 1000 s back, so that a stamp equal to its time is past the 300 s wait and the
    // comparison of times decides.
    ageFile(path, 1000);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    stamp = info.st_mtime;  // the file is not newer than the recorded time
    EXPECT_EQ(loadProfileSection(path, "wanted", out, &stamp), 1);
    // Now the stamp is about 1005 s old and the file 5 s newer than it, so both conditions for
    // reading hold.
    stamp -= 5;
    EXPECT_EQ(loadProfileSection(path, "wanted", out, &stamp), 0);
    EXPECT_EQ(stamp, info.st_mtime);
}

// Keys taken from the environment give way to the first refresh that
// reads new data from the credentials file.
TEST(AwsCredentials, RefreshReplacesEnvironmentKeysWithNewFileData) {
    AwsEnvironment env;
    const std::string path = env.aws("credentials");
    writeFile(path, "[default]\naws_access_key_id = old\naws_secret_access_key = oldsecret\n");
    // At 2000 s the recorded time is past the 300 s wait, and the replacement aged 1000 s further
    // down is still newer.
    ageFile(path, 2000);
    env.set("AWS_ACCESS_KEY_ID", "envid");
    env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    env.set("AWS_DEFAULT_REGION", "us-east-1");
    AwsCredentials record(7, nullptr);
    EXPECT_EQ(record.accessKeyId, "envid");
    // The path is recorded although the keys came from the environment; this is what lets a later
    // refresh turn to the file.
    EXPECT_EQ(record.credentialsPath, path);

    // True means that nothing failed, not that new keys were read.
    EXPECT_TRUE(record.refresh());  // the file is not newer: nothing read
    EXPECT_EQ(record.accessKeyId, "envid");

    writeFile(path, "[default]\naws_access_key_id = new\naws_secret_access_key = newsecret\naws_session_token = t\n");
    ageFile(path, 1000);
    EXPECT_TRUE(record.refresh());
    AwsKeys keys = record.keys();
    EXPECT_EQ(keys.accessKeyId, "new");
    EXPECT_EQ(keys.secretAccessKey, "newsecret");
    EXPECT_EQ(keys.sessionToken, "t");

    // A change within 300 s of the recorded time waits.
    record.stamp = time(nullptr) - 100;
    writeFile(path, "[default]\naws_access_key_id = newer\naws_secret_access_key = s\n");
    EXPECT_TRUE(record.refresh());
    EXPECT_EQ(record.keys().accessKeyId, "new");

    // A broken file fails the refresh and keeps the keys.
    writeFile(path, "[default]\nbroken\n");
    // Puts the recorded time beyond the wait again; otherwise the broken file would not be opened
    // and the refresh would succeed.
    record.stamp = time(nullptr) - 1000;
    EXPECT_FALSE(record.refresh());
    EXPECT_EQ(record.keys().accessKeyId, "new");
}

TEST(AwsCredentials, InstanceCredentialsRefreshNearExpiry) {
    MetadataStub stub;
    AwsEnvironment env(stub.endpoint());
    env.set("AWS_DEFAULT_REGION", "us-east-1");
    stub.setRole("FIRST", "20991231T000000Z");  // the compact form is read too
    AwsCredentials record(7, nullptr);
    EXPECT_EQ(record.accessKeyId, "FIRST");
    EXPECT_EQ(record.stamp, 4102358400L);  // 2099-12-31T00:00:00Z
    int asked = stub.credentialRequests();
    EXPECT_EQ(asked, 2);  // role name, then the role's document

    stub.setRole("SECOND", "2099-01-01T00:00:00Z");
    EXPECT_TRUE(record.refresh());  // expiry far ahead: not due
    EXPECT_EQ(stub.credentialRequests(), asked);
    EXPECT_EQ(record.accessKeyId, "FIRST");

    // An expiry only 100 s ahead already counts as due, so the keys are replaced before they
    // lapse.
    record.stamp = time(nullptr) + 100;
    EXPECT_TRUE(record.refresh());
    EXPECT_EQ(record.keys().accessKeyId, "SECOND");
    EXPECT_EQ(record.keys().sessionToken, "SECOND-token");
    // The stamp moves to the new document's expiry, which puts the next lookup far off again.
    EXPECT_EQ(record.stamp, 4070908800L);

    // A document that is not a success fails and keeps the keys.
    stub.server.answer("latest_meta-data_iam_security-credentials_role1",
                       okAnswer("{\"Code\": \"Failure\", \"AccessKeyId\": \"X\"}"));
    // An expiry long past makes the lookup due, so the call has to meet the failing document.
    record.stamp = 0;
    EXPECT_FALSE(record.refresh());
    EXPECT_EQ(record.keys().accessKeyId, "SECOND");
    stub.server.answer("latest_meta-data_iam_security-credentials_role1", okAnswer("[1, 2]"));
    // The stamp is not reset before this call: the failed refresh must have left the lookup due,
    // or this one would return true without asking. Valid JSON that is not an object has to fail
    // as well.
    EXPECT_FALSE(record.refresh());
}

// Signers copy the keys under the mutex while refreshes replace them.
TEST(AwsCredentials, SigningWhileRefreshing) {
    AwsEnvironment env;
    const std::string path = env.aws("credentials");
    // Id and secret carry the same number in each version of the file, which lets a signer work
    // out the secret from the id it sees.
    writeFile(path, "[default]\naws_access_key_id = k0\naws_secret_access_key = s0\n");
    env.set("AWS_DEFAULT_REGION", "us-east-1");
    AwsCredentials record(7, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> signers;
    for (int t = 0; t < 4; ++t)
        signers.emplace_back([&] {
            // Each thread has its own signer and request; the record is what they share with the
            // refreshing thread.
            AWSAuth auth(&record, "s3");
            HTTPRequest request;
            request.setUrl("https://b.s3.amazonaws.com/k");
            while (!stop.load()) {
                auth.authorize(request);
                // The id and the secret of one signature belong together:
                // signing again with the pair the id names gives the same.
                const std::string signedWith = request.headers["Authorization"];
                const std::string prefix = "AWS4-HMAC-SHA256 Credential=k";
                // A failed ASSERT returns from the lambda, which ends this signer while the others
                // go on.
                ASSERT_EQ(signedWith.rfind(prefix, 0), 0u) << signedWith;
                // Takes the digits between the prefix and the first "/": "Credential=k17/" gives
                // "17", so the pair to check is k17 and s17.
                std::string n = signedWith.substr(prefix.size(), signedWith.find('/') - prefix.size());
                struct tm when = {};
                // Reads the signing time back from the header; timegm takes it as UTC, so the
                // second signature uses the same second even if the clock has moved on.
                strptime(request.headers["X-Amz-Date"].c_str(), "%Y%m%dT%H%M%SZ", &when);
                HTTPRequest again = request;
                // Had the signer combined k5 with s6, this signature made from k5 and s5 would
                // differ. The region must equal the AWS_DEFAULT_REGION set above.
                signAwsV4(again, "s3", "us-east-1", AwsKeys{"k" + n, "s" + n, ""}, timegm(&when));
                ASSERT_EQ(again.headers["Authorization"], signedWith);
            }
        });
    for (int i = 1; i <= 200; ++i) {
        // Replaced whole (rename), as tools that rotate keys do: a reader
        // never sees a half-written file.
        const std::string next = path + ".next";
        writeFile(next, "[default]\naws_access_key_id = k" + std::to_string(i) + "\naws_secret_access_key = s" +
                            std::to_string(i) + "\n");
        // File times rise by about a second per round, from 9999 s ago at i = 1 to 9800 s at i =
        // 200. They are set before the rename, which keeps them.
        ageFile(next, 10000 - i);
        ASSERT_EQ(rename(next.c_str(), path.c_str()), 0);
        {
            // The signers use the record at the same time, so the stamp is written under the lock.
            // The block ends before refresh is called, because a std::mutex cannot be locked twice
            // by one thread.
            std::lock_guard<std::mutex> lock(credentialsMutex);
            // Zero is older than the 300 s wait and than the file, so each round really reads it.
            record.stamp = 0;
        }
        record.refresh();
    }
    // Must come before the joins, since the signers loop until they see it.
    stop = true;
    for (auto& t : signers) t.join();
    EXPECT_EQ(record.keys().accessKeyId, "k200");
}

TEST(AwsCredentials, InstanceIsPublishedOnce) {
    AwsEnvironment env;
    env.set("AWS_ACCESS_KEY_ID", "envid");
    env.set("AWS_SECRET_ACCESS_KEY", "envsecret");
    env.set("AWS_DEFAULT_REGION", "us-east-1");
    // Sized before the threads start, so each writes its own slot and the vector does not
    // reallocate; no lock is needed.
    std::vector<AwsCredentials*> seen(8);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing i while the threads run.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = AwsCredentials::instance(); });
    for (auto& t : threads) t.join();
    for (AwsCredentials* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(AwsCredentials::instance(), seen[0]);
}

TEST(AwsCredentials, EndpointSettings) {
    AwsEnvironment env;
    AwsEndpoint e;
    EXPECT_FALSE(s3EndpointOverride(e));
    env.set("ZELKORIN_S3_ENDPOINT", "http://127.0.0.1:9000");
    ASSERT_TRUE(s3EndpointOverride(e));
    EXPECT_EQ(e.scheme, "http");
    EXPECT_EQ(e.host, "127.0.0.1");
    EXPECT_EQ(e.port, "9000");
    // Without a scheme https is assumed, which also shows that the earlier "http" in e is
    // overwritten. The brackets are stripped from the host, and the port is what follows the
    // closing one, not the first colon.
    env.set("ZELKORIN_S3_ENDPOINT", "[::1]:8443");
    ASSERT_TRUE(s3EndpointOverride(e));
    EXPECT_EQ(e.scheme, "https");
    EXPECT_EQ(e.host, "::1");
    EXPECT_EQ(e.port, "8443");
    // The trailing slash must not end up in the port.
    env.set("ZELKORIN_AWS_METADATA_ENDPOINT", "https://127.0.0.1:81/");
    e = instanceMetadataEndpoint();
    EXPECT_EQ(e.scheme, "http");  // the metadata service is plain http
    EXPECT_EQ(e.host, "127.0.0.1");
    EXPECT_EQ(e.port, "81");
    // An empty value counts as not set and gives the standard link-local host.
    env.set("ZELKORIN_AWS_METADATA_ENDPOINT", "");
    EXPECT_EQ(instanceMetadataEndpoint().host, "169.254.169.254");
}

}  // namespace AwsCredentials_test
