// A password in a URL an option takes may hold a blank, a '/', a '#' and a
// '?', and a request to S3 is signed in its headers: nothing a run prints
// (on either stream) or writes (any file, decompressed) holds any piece of
// such a password, of the AWS keys or of a signature, through one
// URL-reading path of every family (reads, a reference, known sites, a
// calibration table, a model, a list of read names, a Python algo and an
// S3 object), on success and on failure, where a server's refusal echoes
// the signature and the session token.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "algo/ModelFile.h"
#include "readdata/s3file/RemoteServers.h"
#include "support/TestSupport.h"

namespace UrlSecrets_test {

using namespace olvex::test;

namespace {

// A password of the family `tag`: words parted by a blank, a '/', a '#' and
// a '?', so that a piece cut off at any of them is found on its own.
std::vector<std::string> piecesOf(const std::string& tag) {
    return {tag + "Alpha1", tag + "Bravo2", tag + "Charlie3", tag + "Delta4", tag + "Echo5"};
}

std::string passwordOf(const std::string& tag) {
    const std::vector<std::string> p = piecesOf(tag);
    return p[0] + " " + p[1] + "/" + p[2] + "#" + p[3] + "?" + p[4];
}

const char* const kFamilies[] = {"Rd", "Rf", "Ks", "Tb", "Md", "Ls", "Py"};

const std::string kAccessKey = "AKIAECHOEDKEYID01234";
const std::string kSecretKey = "SecretKeyNeverSent0123456789abcdef";
const std::string kToken = "SessionTokenEchoedBack0123456789";

// A Python algo that reads the run's reads and prints the URL it is given
// on both streams; in mode "raise" it fails with the URL in its exception,
// in mode "exit" it exits with the URL as its text.
const char kScript[] = R"(
import sys
class Engine:
    def __init__(self, ctx, algo): self.ctx, self.algo = ctx, algo
    def start(self): self.n = 0
    def step(self, start, end):
        self.n += len(self.ctx.fetch_reads(start, end))
        if self.algo.mode == 'raise': raise ValueError('cannot read ' + self.algo.url)
        if self.algo.mode == 'exit': sys.exit('gave up on ' + self.algo.url)
    def stop(self): return self.n
class Algo:
    def __init__(self, ctx, url, mode, output):
        self.url, self.mode, self.output = url, mode, output
        print('reading', url)
        print('from', url, file=sys.stderr)
    def open(self): self.total = 0
    def engine(self, ctx): return Engine(ctx, self)
    def accumulate(self, n): self.total += n
    def close(self):
        with open(self.output, 'w') as f: f.write('%d reads\n' % self.total)
)";

}  // namespace

TEST(UrlSecrets, NoPieceOfAnySecretInAnyOutputOrMessage) {
    ASSERT_TRUE(requireProgram("nginx"));
    ASSERT_TRUE(requireProgram("bcftools"));
    ASSERT_TRUE(requireProgram("bgzip"));
    ASSERT_TRUE(requireProgram("tabix"));
    ASSERT_TRUE(requirePython("botocore"));
    TempDir dir;
    const std::string temp = dir.file("tmp");
    std::filesystem::create_directory(temp);

    // What the servers serve: the reads and reference, known sites, a
    // calibration table and a model made here, a list of read names.
    PlainNginx nginx;
    const std::string ref = dataPath("sim/ref.fa"), bam = dataPath("sim/sim.bam");
    for (const char* name : {"sim/ref.fa", "sim/ref.fa.fai", "sim/sim.bam", "sim/sim.bam.bai"})
        nginx.writeFile(std::filesystem::path(name).filename(), readFile(dataPath(name)));
    // The known sites with IDs, which the calls at their positions take.
    const std::string known = dir.file("known.vcf");
    std::istringstream sites(readFile(dataPath("sim/sim.mutations.vcf")));
    std::string withIds;
    for (std::string line; std::getline(sites, line);) {
        const size_t pos = line.find('\t'), id = line.find('\t', pos + 1);
        if (line[0] != '#' && id != std::string::npos && line.compare(id + 1, 2, ".\t") == 0)
            line.replace(id + 1, 1, "rs" + line.substr(pos + 1, id - pos - 1));
        withIds += line + "\n";
    }
    writeFile(known, withIds);
    runOk({"bgzip", "-f", known});
    runOk({"tabix", "-p", "vcf", known + ".gz"});
    nginx.writeFile("known.vcf.gz", readFile(known + ".gz"));
    nginx.writeFile("known.vcf.gz.tbi", readFile(known + ".gz.tbi"));
    const std::string model = dir.file("calls.model");
    ASSERT_TRUE(writeModelFile(model, "#a model any input may use", R"({"model_ID":""})"));
    nginx.writeFile("calls.model", readFile(model));
    nginx.writeFile("names.txt", "no_such_read\n");
    const std::string script = dir.file("urls.py");
    writeFile(script, kScript);

    const std::string host = "127.0.0.1:" + std::to_string(nginx.port);
    auto url = [&](const std::string& tag, const std::string& path) {
        return "http://alice:" + passwordOf(tag) + "@" + host + path;
    };
    std::string messages;  // standard output and error of every run
    auto olvex = [&](const std::vector<std::string>& words) {
        std::vector<std::string> argv = {olvexBin(), "-t", "2", "--temp_dir", temp};
        argv.insert(argv.end(), words.begin(), words.end());
        CommandResult r = run(argv);
        messages += r.out + r.err;
        return r;
    };
    auto failure = [&](const std::string& label, const std::vector<std::string>& words, const std::string& named) {
        const CommandResult r = olvex(words);
        EXPECT_NE(r.status, 0) << label << ": " << r.err;
        // The URL the run could not read is named, its user information
        // masked whole however many blanks and slashes its password holds.
        EXPECT_NE(r.err.find("http://***@" + host + named), std::string::npos) << label << ": " << r.err;
    };
    const std::vector<std::string> region = {"--interval", "chr1:1-20000"};

    // A calibration table of the reads, made locally, then served.
    const std::string table = dir.file("sim.table");
    CommandResult r =
        olvex({"-r", ref, "-i", bam, region[0], region[1], "--algo", "Phredmend", "-k", known + ".gz", table});
    ASSERT_EQ(r.status, 0) << r.err;
    nginx.writeFile("sim.table", readFile(table));

    // Success: reads, a table and known sites, each from a URL with a
    // password of its own, call what the run over local files calls; a
    // model read from a URL sets up its caller.
    const std::string local = dir.file("local.vcf.gz"), remote = dir.file("remote.vcf.gz");
    r = olvex({"-r", ref, "-q", table, "-i", bam, region[0], region[1], "--algo", "Pileupcall", "--dbsnp",
               known + ".gz", local});
    ASSERT_EQ(r.status, 0) << r.err;
    r = olvex({"-r", ref, "-q", url("Tb", "/sim.table"), "-i", url("Rd", "/sim.bam"), region[0], region[1], "--algo",
               "Pileupcall", "--dbsnp", url("Ks", "/known.vcf.gz"), remote});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string calls = runOk({"bcftools", "view", "-H", local});
    EXPECT_NE(calls.find("\trs"), std::string::npos) << "known sites' IDs expected among the calls";
    EXPECT_EQ(runOk({"bcftools", "view", "-H", remote}), calls);
    r = olvex({"-r", ref, "-i", bam, region[0], region[1], "--algo", "Assemcall", "--model", url("Md", "/calls.model"),
               dir.file("modelled.vcf.gz")});
    EXPECT_EQ(r.status, 0) << r.err;

    // A list of read names and a Python algo, each over reads from a URL.
    r = olvex({"-r", ref, "-i", url("Ls", "/sim.bam"), region[0], region[1], "--algo", "Twinflag", "--fun", "twinflag",
               "--dup_read_name", url("Ls", "/names.txt"), dir.file("flagged.bam")});
    EXPECT_EQ(r.status, 0) << r.err;
    r = olvex({"-r", ref, "-i", url("Py", "/sim.bam"), region[0], region[1], "--algo", "Python", script, "Algo",
               url("Py", "/sim.bam"), "count", dir.file("count.txt")});
    EXPECT_EQ(r.status, 0) << r.err;
    // What the script printed came out on its streams, the URL masked.
    EXPECT_NE(r.out.find("reading http://***@" + host + "/sim.bam\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("from http://***@" + host + "/sim.bam\n"), std::string::npos) << r.err;

    // Failure of every family: a missing object, or a reference whose index
    // the run can only find beside a local file.
    failure("reads", {"-r", ref, "-i", url("Rd", "/missing.bam"), "--algo", "Pileupcall", dir.file("f1.vcf.gz")},
            "/missing.bam");
    failure("reference", {"-r", url("Rf", "/ref.fa"), "-i", bam, "--algo", "Pileupcall", dir.file("f2.vcf.gz")},
            "/ref.fa");
    failure("known sites",
            {"-r", ref, "-i", bam, region[0], region[1], "--algo", "Pileupcall", "--dbsnp",
             url("Ks", "/missing.vcf.gz"), dir.file("f3.vcf.gz")},
            "/missing.vcf.gz");
    failure("table", {"-r", ref, "-q", url("Tb", "/missing.table"), "-i", bam, "--algo", "Bamsink", dir.file("f4.bam")},
            "/missing.table");
    failure(
        "model",
        {"-r", ref, "-i", bam, "--algo", "Assemcall", "--model", url("Md", "/missing.model"), dir.file("f5.vcf.gz")},
        "/missing.model");
    failure("list",
            {"-r", ref, "-i", bam, "--algo", "Twinflag", "--fun", "twinflag", "--dup_read_name",
             url("Ls", "/missing.txt"), dir.file("f6.bam")},
            "/missing.txt");
    for (const char* mode : {"raise", "exit"}) {
        failure(std::string("python ") + mode,
                {"-r", ref, "-i", url("Py", "/sim.bam"), region[0], region[1], "--algo", "Python", script, "Algo",
                 url("Py", "/sim.bam"), mode, dir.file(std::string("f7") + mode + ".txt")},
                "/sim.bam");
    }
    EXPECT_NE(messages.find("Traceback (most recent call last)"), std::string::npos) << messages;
    EXPECT_NE(messages.find("ValueError: cannot read http://***@" + host + "/sim.bam"), std::string::npos);
    EXPECT_NE(messages.find("saying \"gave up on http://***@" + host + "/sim.bam\""), std::string::npos);

    // S3, signed in the headers: an object read whole, and one whose every
    // read is refused with a page that echoes the request.
    {
        S3Stub stub(kAccessKey, kSecretKey, kToken, "us-east-1");
        stub.writeObject("bucket/sim.bam", readFile(bam));
        stub.writeObject("bucket/sim.bam.bai", readFile(bam + ".bai"));
        stub.writeObject("denied-reads/sim.bam", readFile(bam));
        stub.writeObject("denied-reads/sim.bam.bai", readFile(bam + ".bai"));
        TempDir home;
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const char* name :
             {"AWS_PROFILE", "AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "http_proxy", "HTTP_PROXY"})
            env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        const std::string metadata = "127.0.0.1:" + std::to_string(freePort());
        for (const auto& [name, value] :
             std::vector<std::pair<const char*, std::string>>{{"HOME", home.path()},
                                                              {"AWS_ACCESS_KEY_ID", kAccessKey},
                                                              {"AWS_SECRET_ACCESS_KEY", kSecretKey},
                                                              {"AWS_SESSION_TOKEN", kToken},
                                                              {"AWS_DEFAULT_REGION", "us-east-1"},
                                                              {"ZELKORIN_AWS_METADATA_ENDPOINT", metadata},
                                                              {"ZELKORIN_S3_ENDPOINT", stub.endpoint()}})
            env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        r = olvex({"-r", ref, "-i", "s3://bucket/sim.bam", region[0], region[1], "--algo", "Pileupcall",
                   dir.file("s3.vcf.gz")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(runOk({"bcftools", "view", "-H", dir.file("s3.vcf.gz")}).empty());
        r = olvex({"-r", ref, "-i", "s3://denied-reads/sim.bam", region[0], region[1], "--algo", "Pileupcall",
                   dir.file("s3denied.vcf.gz")});
        EXPECT_NE(r.status, 0) << r.err;
        // The refusal was dumped, echo and all, with what it echoed masked.
        EXPECT_NE(r.err.find("<SignatureProvided>***</SignatureProvided>"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("x-amz-security-token:***"), std::string::npos) << r.err;
        const std::vector<std::string> requests = stub.requests();
        EXPECT_NE(std::find(requests.begin(), requests.end(), "GET /denied-reads/sim.bam bytes=0-1048575 denied"),
                  requests.end())
            << testing::PrintToString(requests);
        for (const std::string& signature : stub.signatures()) {
            if (signature == "-") continue;
            EXPECT_EQ(messages.find(signature), std::string::npos) << "signature " << signature;
            for (const auto& [path, bytes] : filesUnder(dir.path()))
                EXPECT_EQ(bytes.find(signature), std::string::npos) << "signature " << signature << " in " << path;
        }
    }

    std::vector<std::string> secrets = {kAccessKey, kSecretKey, kToken};
    for (const char* tag : kFamilies)
        for (const std::string& piece : piecesOf(tag)) secrets.push_back(piece);
    const auto files = filesUnder(dir.path());
    for (const std::string& secret : secrets) {
        EXPECT_EQ(messages.find(secret), std::string::npos) << secret << " in:\n" << messages;
        for (const auto& [path, bytes] : files)
            EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << path;
    }
}

}  // namespace UrlSecrets_test
