// "s3://" objects: URL parsing, and reads against a loopback S3 stub that
// verifies every signature with botocore (path-style through the endpoint
// override). The process-wide credentials come from AWS_* variables under a
// temporary HOME; every test here sets the same keys, since the record is
// built once per process.
#include "readdata/s3file/S3File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <random>

#include "readdata/iohandle/IOHandle.h"
#include "readdata/s3file/RemoteServers.h"

namespace S3File_test {

using namespace olvex::test;

namespace {

constexpr long MiB = 1048576;
const char* const accessKey = "AKIDS3STUB";
const char* const secretKey = "stub/secret+key";
const char* const sessionToken = "stub-session-token";
const char* const region = "eu-west-2";

// The AWS environment of these tests; the S3 endpoint is set per stub.
class S3Environment {
public:
    S3Environment() {
        const char* cleared[] = {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "http_proxy",
                                 "HTTP_PROXY"};
        for (const char* name : cleared) set(name, nullptr);
        set("HOME", home_.path().c_str());
        set("AWS_ACCESS_KEY_ID", accessKey);
        set("AWS_SECRET_ACCESS_KEY", secretKey);
        set("AWS_SESSION_TOKEN", sessionToken);
        set("AWS_DEFAULT_REGION", region);
        // No credentials file: the loader asks the metadata service, here a
        // loopback port nobody listens on.
        set("ZELKORIN_AWS_METADATA_ENDPOINT", ("127.0.0.1:" + std::to_string(freePort())).c_str());
    }
    ~S3Environment() {
        while (!saved_.empty()) saved_.pop_back();
    }
    void set(const char* name, const char* value) { saved_.push_back(std::make_unique<ScopedEnv>(name, value)); }

private:
    TempDir home_;
    std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

}  // namespace

TEST(S3File, UrlParsing) {
    S3Environment env;
    env.set("ZELKORIN_S3_ENDPOINT", nullptr);
    HTTPRequest r;
    ASSERT_TRUE(parseS3Url("s3://my-bucket/dir/a b%20c.bam", r));
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.scheme, "https");
    EXPECT_EQ(r.host, "my-bucket.s3.amazonaws.com");
    EXPECT_EQ(r.port, "");
    EXPECT_EQ(r.path, "/dir/a b%20c.bam");  // as written
    EXPECT_EQ(r.headers["Connection"], "close");
    ASSERT_TRUE(parseS3Url("s3://my-bucket/", r));
    EXPECT_EQ(r.path, "/");
    for (const char* bad :
         {"s3://my-bucket", "s3://my-bucket/k?versionId=1", "s3://my-bucket?x=1", "s3://user@my-bucket/k",
          "s3://user:pw@my-bucket/k", "s3://my-bucket:443/k", "s3:///k", "https://my-bucket/k"})
        EXPECT_FALSE(parseS3Url(bad, r)) << bad;

    env.set("ZELKORIN_S3_ENDPOINT", "http://127.0.0.1:9000");
    ASSERT_TRUE(parseS3Url("s3://my-bucket/dir/key", r));
    EXPECT_EQ(r.scheme, "http");
    EXPECT_EQ(r.host, "127.0.0.1");
    EXPECT_EQ(r.port, "9000");
    EXPECT_EQ(r.path, "/my-bucket/dir/key");

    errno = 0;
    EXPECT_EQ(openIOHandle("s3://my-bucket", "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(S3File, ReadsSignedRangesFromTheStub) {
    ASSERT_TRUE(requirePython("botocore"));
    S3Environment env;
    S3Stub stub(accessKey, secretKey, sessionToken, region);
    env.set("ZELKORIN_S3_ENDPOINT", stub.endpoint().c_str());
    const std::string data = randomBytes(5 * MiB / 2, 11);
    stub.writeObject("bucket/dir/obj.bin", data);

    std::unique_ptr<IOHandle> h(openIOHandle("s3://bucket/dir/obj.bin", "r"));
    ASSERT_TRUE(h) << "errno " << errno;
    EXPECT_NE(dynamic_cast<S3File*>(h.get()), nullptr);
    EXPECT_EQ(h->size(), static_cast<long>(data.size()));
    std::string got(data.size() + 10, '\0');
    ASSERT_EQ(h->read(&got[0], got.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(got.substr(0, data.size()), data);

    // A clone signs with its own signer over the same credentials.
    std::unique_ptr<IOHandle> c(h->clone());
    ASSERT_TRUE(c);
    ASSERT_EQ(c->seek(MiB * 2, SEEK_SET), MiB * 2);
    ASSERT_EQ(c->read(&got[0], 5), 5);
    EXPECT_EQ(got.substr(0, 5), data.substr(MiB * 2, 5));

    EXPECT_EQ(stub.requests(), (std::vector<std::string>{
                                   "HEAD /bucket/dir/obj.bin - ok",
                                   "GET /bucket/dir/obj.bin bytes=0-1048575 ok",
                                   "GET /bucket/dir/obj.bin bytes=1048576-2097151 ok",
                                   "GET /bucket/dir/obj.bin bytes=2097152-2621439 ok",
                                   "GET /bucket/dir/obj.bin bytes=2097152-2621439 ok",
                               }));

    // A missing object (validly signed) is ENOENT.
    errno = 0;
    EXPECT_EQ(openIOHandle("s3://bucket/dir/none.bin", "r"), nullptr);
    EXPECT_EQ(errno, ENOENT);

    // The URL constructor opens the same object.
    S3File direct("s3://bucket/dir/obj.bin");
    EXPECT_EQ(direct.size(), static_cast<long>(data.size()));
    EXPECT_THROW(S3File("s3://bucket"), std::runtime_error);
}

// The stub refuses a signature made with other keys: the open is EACCES.
TEST(S3File, WrongSecretIsRefused) {
    ASSERT_TRUE(requirePython("botocore"));
    S3Environment env;
    S3Stub stub(accessKey, "another secret", sessionToken, region);
    env.set("ZELKORIN_S3_ENDPOINT", stub.endpoint().c_str());
    stub.writeObject("bucket/obj.bin", "payload");
    errno = 0;
    EXPECT_EQ(openIOHandle("s3://bucket/obj.bin", "r"), nullptr);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(stub.requests(), std::vector<std::string>(3, "HEAD /bucket/obj.bin - bad-signature"));
}

}  // namespace S3File_test
