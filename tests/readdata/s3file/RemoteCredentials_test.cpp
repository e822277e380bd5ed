// A BAM input given as a URL with a password or a signature: no byte of
// either reaches a file the run writes or a message it prints, through the
// runs that succeed (shards and their merge), the failed opens and the
// refused merge; shards whose inputs differ only in the password are one run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "readdata/s3file/RemoteServers.h"

namespace RemoteCredentials_test {

using namespace olvex::test;

namespace {

const std::string kPassword = "SECRETPASS";
const std::string kOtherPassword = "OTHERSECRET";
const std::string kSignature = "SIGNATURE0123";
const std::string kCredential = "AKIACREDENTIAL0123";

}  // namespace

TEST(RemoteCredentials, NoSecretInAnyOutputOrMessage) {
    ASSERT_TRUE(requireProgram("nginx"));
    ASSERT_TRUE(requireProgram("bcftools"));
    PlainNginx nginx;
    const std::string local = dataPath("sim/sim.bam");
    nginx.writeFile("sim.bam", readFile(local));
    nginx.writeFile("sim.bam.bai", readFile(local + ".bai"));
    const std::string host = "127.0.0.1:" + std::to_string(nginx.port);
    auto withPassword = [&](const std::string& password, const std::string& path) {
        return "http://alice:" + password + "@" + host + path;
    };
    const std::string signedQuery =
        "?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + kCredential + "&X-Amz-Signature=" + kSignature;
    TempDir dir;
    const std::string temp = dir.file("tmp");
    std::filesystem::create_directory(temp);
    std::string messages;  // standard output and error of every run
    auto olvex = [&](const std::string& input, const std::vector<std::string>& words) {
        std::vector<std::string> argv = {olvexBin(), "-t", "2", "--temp_dir", temp};
        if (!input.empty()) argv.insert(argv.end(), {"-r", dataPath("sim/ref.fa"), "-i", input});
        argv.insert(argv.end(), words.begin(), words.end());
        CommandResult r = run(argv);
        messages += r.out + r.err;
        return r;
    };
    const std::string a = dir.file("a.vcf.gz"), b = dir.file("b.vcf.gz"), c = dir.file("c.vcf.gz");

    // Two shards of one run over chr1:1-3000, each reading with its own
    // password, merge into what a whole run over the local file calls.
    for (const auto& [password, shard, part] :
         {std::tuple{kPassword, "chr1:1-1500", a}, std::tuple{kOtherPassword, "chr1:1501-3000", b}}) {
        const CommandResult r = olvex(withPassword(password, "/sim.bam"),
                                      {"--interval", "chr1:1-3000", "--shard", shard, "--algo", "Pileupcall", part});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string merged = dir.file("merged.vcf.gz");
    CommandResult r = olvex("", {"--algo", "Pileupcall", "--merge", merged, a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = dir.file("whole.vcf.gz");
    r = olvex(local, {"--interval", "chr1:1-3000", "--algo", "Pileupcall", whole});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = runOk({"bcftools", "view", "-H", whole});
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(runOk({"bcftools", "view", "-H", merged}), calls);

    // A shard of another run (another option) is refused, its record shown.
    r = olvex(withPassword(kPassword, "/sim.bam"), {"--interval", "chr1:1-3000", "--shard", "chr1:1501-3000", "--algo",
                                                    "Pileupcall", "--call_conf", "20", c});
    ASSERT_EQ(r.status, 0) << r.err;
    r = olvex("", {"--algo", "Pileupcall", "--merge", dir.file("refused.vcf.gz"), a, c});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("differs from"), std::string::npos) << r.err;

    // A URL whose query is signed, read for a copy of its reads: its index
    // is looked for beside it, where a query's signature never fits.
    olvex("http://" + host + "/sim.bam" + signedQuery,
          {"--interval", "chr1:1-3000", "--algo", "Bamsink", dir.file("copy.bam")});

    // Failed opens name the URL, its secrets masked.
    const std::string missing = withPassword(kPassword, "/missing.bam");
    for (const std::string& input :
         {missing, withPassword(kPassword, "/e403"), "http://" + host + "/missing.bam" + signedQuery}) {
        r = olvex(input, {"--algo", "Pileupcall", dir.file("failed.vcf.gz")});
        EXPECT_NE(r.status, 0) << input;
        EXPECT_NE(r.err.find(host), std::string::npos) << input << ": " << r.err;
    }
    EXPECT_NE(messages.find("http://***@" + host + "/missing.bam"), std::string::npos) << messages;

    for (const std::string& secret : {kPassword, kOtherPassword, kSignature, kCredential}) {
        EXPECT_EQ(messages.find(secret), std::string::npos) << secret << " in:\n" << messages;
        for (const auto& [path, bytes] : filesUnder(dir.path()))
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << path;
    }
}

}  // namespace RemoteCredentials_test
