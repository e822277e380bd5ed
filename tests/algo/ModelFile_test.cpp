// Sealed model files: round trips under the installed key, the header/body
// split of the reader, envelopes opened and built by the openssl command
// line and Python's zlib, damaged and crafted envelopes, key and I/O errors.
#include "algo/ModelFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/TextCodec.h"
#include "support/TestSupport.h"

namespace ModelFile_test {

using namespace olvex::test;

namespace {

// Sets (or unsets, with nullopt) ZELKORIN_MODEL_KEY for one scope.
class KeySetting {
public:
    explicit KeySetting(const std::optional<std::string>& value) {
        if (const char* old = getenv("ZELKORIN_MODEL_KEY")) saved_ = old;
        if (value)
            setenv("ZELKORIN_MODEL_KEY", value->c_str(), 1);
        else
            unsetenv("ZELKORIN_MODEL_KEY");
    }
    ~KeySetting() {
        if (saved_)
            setenv("ZELKORIN_MODEL_KEY", saved_->c_str(), 1);
        else
            unsetenv("ZELKORIN_MODEL_KEY");
    }

private:
    std::optional<std::string> saved_;
};

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xff);
    return s;
}

struct ReadResult {
    bool ok = false;
    std::string header, body, err;
};

ReadResult readBack(const std::string& path) {
    ReadResult r;
    testing::internal::CaptureStderr();
    r.ok = readModelFile(path, r.header, r.body);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

struct WriteResult {
    bool ok = false;
    std::string err;
};

WriteResult writeCaptured(const std::string& path, const std::string& header, const std::string& payload) {
    WriteResult w;
    testing::internal::CaptureStderr();
    w.ok = writeModelFile(path, header, payload);
    w.err = testing::internal::GetCapturedStderr();
    return w;
}

// The base64 body of a file (its text after the leading '#' lines).
std::string bodyText(const std::string& fileText) {
    size_t at = 0;
    while (at < fileText.size() && fileText[at] == '#') at = fileText.find('\n', at) + 1;
    return fileText.substr(at);
}

std::vector<unsigned char> decodedEnvelope(const std::string& fileText) {
    std::vector<unsigned char> env;
    int n = base64Decode(bodyText(fileText), env);
    EXPECT_GT(n, 0);
    env.resize(n > 0 ? n : 0);
    return env;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The default key is the one installed beside the executables; every test
// here that does not name a key file runs without the setting.
class ModelFileTest : public testing::Test {
protected:
    TempDir dir;
    KeySetting noSetting{std::nullopt};
};

TEST_F(ModelFileTest, PayloadsReadBackByteIdentical) {
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"one NUL byte", std::string(1, '\0')},
        {"json text", "{\"trees\":[1,2,3],\"name\":\"m\"}\n"},
        {"1 MB of random bytes", randomBytes(1 << 20, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("m.model");
        WriteResult w = writeCaptured(path, "# model\n", c.payload);
        ASSERT_TRUE(w.ok) << w.err;
        EXPECT_EQ(w.err, "");
        ReadResult r = readBack(path);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.header, "# model\n");
        EXPECT_EQ(r.body.size(), c.payload.size());
        EXPECT_TRUE(r.body == c.payload);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(ModelFileTest, BodyIsBase64InLinesOf64) {
    std::string path = dir.file("m.model");
    ASSERT_TRUE(writeCaptured(path, "", randomBytes(3000, 1)).ok);
    std::string text = readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines = splitByChar(text.substr(0, text.size() - 1), '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i + 1 < lines.size()) {
            EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
        }
        EXPECT_EQ(lines[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
    // K, the key size of a 2048-bit RSA key, leads the envelope.
    std::vector<unsigned char> env = decodedEnvelope(text);
    ASSERT_GE(env.size(), 4u + 256 + 16 + 16);
    EXPECT_EQ(env[0] | env[1] << 8 | env[2] << 16 | env[3] << 24, 256);
    EXPECT_EQ((env.size() - 4 - 256 - 16) % 16, 0u);
}

TEST_F(ModelFileTest, TwoWritesOfOnePayloadDifferAndBothReadBack) {
    const std::string payload = "{\"a\":1}";
    std::string p1 = dir.file("1.model"), p2 = dir.file("2.model");
    ASSERT_TRUE(writeCaptured(p1, "# h\n", payload).ok);
    ASSERT_TRUE(writeCaptured(p2, "# h\n", payload).ok);
    std::vector<unsigned char> e1 = decodedEnvelope(readFile(p1)), e2 = decodedEnvelope(readFile(p2));
    ASSERT_EQ(e1.size(), e2.size());
    // New content key (so a new encrypted key) and a new IV each time.
    EXPECT_NE(std::vector<unsigned char>(e1.begin() + 4, e1.begin() + 260),
              std::vector<unsigned char>(e2.begin() + 4, e2.begin() + 260));
    EXPECT_NE(std::vector<unsigned char>(e1.begin() + 260, e1.begin() + 276),
              std::vector<unsigned char>(e2.begin() + 260, e2.begin() + 276));
    for (const std::string& p : {p1, p2}) {
        ReadResult r = readBack(p);
        ASSERT_TRUE(r.ok) << r.err;
        EXPECT_EQ(r.body, payload);
    }
}

TEST_F(ModelFileTest, HeaderAndBodySplit) {
    // Long enough for a body line longer than one read piece.
    const std::string payload = randomBytes(5000, 11);
    const std::string longLine = "# " + std::string(5000, 'h') + "\n";
    struct Case {
        const char* name;
        std::string header;                              // given to the writer
        std::function<std::string(std::string)> change;  // applied to the written text
        std::string fileStart;                           // how the written file begins
        bool readsBack;
        std::string headerRead;
        std::string inBody;  // a text the body read must hold (on failure: the raw text read)
    };
    auto same = [](std::string t) { return t; };
    const Case cases[] = {
        {"header lines kept", "# one\n# two\n", same, "# one\n# two\n", true, "# one\n# two\n", ""},
        {"final newline added", "# made by test", same, "# made by test\n", true, "# made by test\n", ""},
        {"empty header writes nothing", "", same, "", true, "", ""},
        {"header line longer than a read piece", longLine, same, longLine, true, longLine, ""},
        {"last line without newline", "# h\n", [](std::string t) { return t.substr(0, t.size() - 1); }, "# h\n", true,
         "# h\n", ""},
        {"body as one line longer than a read piece", "# h\n",
         [](std::string t) {
             std::string out = "# h\n";
             for (char c : bodyText(t))
                 if (c != '\n') out += c;
             return out;
         },
         "# h\n", true, "# h\n", ""},
        {"a '#' line after the body began stays in the body", "# h\n",
         [](std::string t) {
             size_t firstBodyLineEnd = t.find('\n', 4);
             return t.substr(0, firstBodyLineEnd + 1) + "# late\n" + t.substr(firstBodyLineEnd + 1);
         },
         "# h\n", false, "# h\n", "\n# late\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("m.model");
        ASSERT_TRUE(writeCaptured(path, c.header, payload).ok);
        std::string written = readFile(path);
        EXPECT_EQ(written.substr(0, c.fileStart.size()), c.fileStart);
        EXPECT_NE(written[c.fileStart.size()], '#');
        writeFile(path, c.change(written));
        ReadResult r = readBack(path);
        EXPECT_EQ(r.ok, c.readsBack) << r.err;
        EXPECT_EQ(r.header, c.headerRead);
        if (c.readsBack) {
            EXPECT_TRUE(r.body == payload);
        }
        if (!c.inBody.empty()) {
            EXPECT_NE(r.body.find(c.inBody), std::string::npos) << r.body;
        }
    }
}

TEST_F(ModelFileTest, HeaderLinesAreAppendedToTheCallersText) {
    std::string path = dir.file("m.model");
    ASSERT_TRUE(writeCaptured(path, "# h\n", "p").ok);
    std::string header = "kept\n", body = "old";
    testing::internal::CaptureStderr();
    ASSERT_TRUE(readModelFile(path, header, body));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(header, "kept\n# h\n");
    EXPECT_EQ(body, "p");
}

TEST_F(ModelFileTest, ZlibCompressGivesOneStreamOfItsInput) {
    ASSERT_TRUE(requirePython("zlib"));
    for (size_t n : {0u, 1u, 4096u, 300000u}) {
        SCOPED_TRACE(n);
        std::string data = randomBytes(n, static_cast<unsigned>(n));
        std::vector<unsigned char> in(data.begin(), data.end());
        std::vector<unsigned char> out(10, 'x');  // emptied first
        ASSERT_TRUE(zlibCompress(in, out));
        std::string z(out.begin(), out.end());
        TempDir t;
        writeFile(t.file("z"), z);
        writeFile(t.file("raw"), data);
        CommandResult r = run({python3(), "-c",
                               "import sys, zlib\n"
                               "z = open(sys.argv[1], 'rb').read()\n"
                               "d = zlib.decompressobj()\n"
                               "out = d.decompress(z)\n"
                               "assert d.eof and d.unused_data == b'', 'not one whole stream'\n"
                               "assert out == open(sys.argv[2], 'rb').read(), 'content differs'\n",
                               t.file("z"), t.file("raw")});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// Our files opened step by step by the openssl command line and Python, and
// an envelope built by them opened by us, under a key made here.
class ModelFileOracle : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(requireProgram("openssl"));
        ASSERT_TRUE(requirePython("zlib"));
        key = dir.file("key.pem");
        CommandResult r = run({"openssl", "genrsa", "-out", key, "2048"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string py(const std::string& code, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {python3(), "-c", code};
        argv.insert(argv.end(), args.begin(), args.end());
        return runOk(argv);
    }
    // A model file at `name` whose envelope holds the zlib stream in `zPath`,
    // sealed under `key` by the openssl command line with a content key and
    // IV from Python.
    std::string sealed(const std::string& zPath, const std::string& name) {
        std::string keyIv = py("import os\nprint(os.urandom(16).hex(), os.urandom(16).hex(), end='')\n", {});
        std::vector<std::string> parts = splitByChar(keyIv, ' ');
        EXPECT_EQ(parts.size(), 2u);
        py("import sys\nopen(sys.argv[2], 'wb').write(bytes.fromhex(sys.argv[1]))\n", {parts[0], dir.file("ck.bin")});
        runOk({"openssl", "pkeyutl", "-encrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
               dir.file("ck.bin"), "-out", dir.file("ek.bin")});
        runOk({"openssl", "enc", "-aes-128-cbc", "-K", parts[0], "-iv", parts[1], "-in", zPath, "-out",
               dir.file("ct.bin")});
        py("import sys, struct\n"
           "ek = open(sys.argv[1], 'rb').read()\n"
           "ct = open(sys.argv[2], 'rb').read()\n"
           "open(sys.argv[4], 'wb').write(struct.pack('<i', len(ek)) + ek + bytes.fromhex(sys.argv[3]) + ct)\n",
           {dir.file("ek.bin"), dir.file("ct.bin"), parts[1], dir.file("env.bin")});
        runOk({"openssl", "base64", "-in", dir.file("env.bin"), "-out", dir.file("body.b64")});
        const std::string path = dir.file(name);
        writeFile(path, "# from openssl\n" + readFile(dir.file("body.b64")));
        return path;
    }

    TempDir dir;
    std::string key;
    KeySetting noSetting{std::nullopt};
};

TEST_F(ModelFileOracle, OurFileOpensWithOpensslAndZlib) {
    KeySetting setting(key);
    const std::string payload = "{\"model\":\"" + std::string(10000, 'a') + "\"}\n" + randomBytes(5000, 3);
    std::string path = dir.file("m.model");
    ASSERT_TRUE(writeCaptured(path, "# created by a test\n", payload).ok);
    writeFile(dir.file("body.b64"), bodyText(readFile(path)));

    runOk({"openssl", "base64", "-d", "-in", dir.file("body.b64"), "-out", dir.file("env.bin")});
    std::string ivHex =
        py("import sys, struct\n"
           "env = open(sys.argv[1], 'rb').read()\n"
           "k = struct.unpack('<i', env[:4])[0]\n"
           "assert k == 256, k\n"
           "open(sys.argv[2], 'wb').write(env[4:4 + k])\n"
           "open(sys.argv[3], 'wb').write(env[4 + k + 16:])\n"
           "assert (len(env) - 4 - k - 16) % 16 == 0\n"
           "print(env[4 + k:4 + k + 16].hex(), end='')\n",
           {dir.file("env.bin"), dir.file("ek.bin"), dir.file("ct.bin")});
    runOk({"openssl", "pkeyutl", "-decrypt", "-inkey", key, "-pkeyopt", "rsa_padding_mode:pkcs1", "-in",
           dir.file("ek.bin"), "-out", dir.file("ck.bin")});
    std::string contentKey = readFile(dir.file("ck.bin"));
    ASSERT_EQ(contentKey.size(), 16u);
    runOk({"openssl", "enc", "-d", "-aes-128-cbc", "-K", hex(contentKey), "-iv", ivHex, "-in", dir.file("ct.bin"),
           "-out", dir.file("z.bin")});
    py("import sys, zlib\n"
       "open(sys.argv[2], 'wb').write(zlib.decompress(open(sys.argv[1], 'rb').read()))\n",
       {dir.file("z.bin"), dir.file("payload.out")});
    EXPECT_TRUE(readFile(dir.file("payload.out")) == payload);
}

TEST_F(ModelFileOracle, EnvelopeBuiltByOpensslReadsBack) {
    KeySetting setting(key);
    const std::string payload = "{\"built\":\"elsewhere\"}" + randomBytes(20000, 9);
    writeFile(dir.file("payload"), payload);
    py("import sys, zlib\n"
       "open(sys.argv[2], 'wb').write(zlib.compress(open(sys.argv[1], 'rb').read()))\n",
       {dir.file("payload"), dir.file("z.bin")});
    std::string path = sealed(dir.file("z.bin"), "m.model");

    ReadResult r = readBack(path);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.header, "# from openssl\n");
    EXPECT_TRUE(r.body == payload);
}

// A few hundred kilobytes that inflate past the stated bound are refused
// while inflating, before the payload is held.
TEST_F(ModelFileOracle, PayloadPastTheLimitIsRefusedWhileInflating) {
    KeySetting setting(key);
    py("import sys, zlib\n"
       "open(sys.argv[1], 'wb').write(zlib.compress(bytes((256 << 20) + 1), 9))\n",
       {dir.file("z.bin")});
    EXPECT_LT(readFile(dir.file("z.bin")).size(), 300000u);
    ReadResult r = readBack(sealed(dir.file("z.bin"), "bomb.model"));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("Model payload inflates past the limit of 268435456 bytes\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Failed to decode model data\n"), std::string::npos) << r.err;
}

TEST_F(ModelFileOracle, FileSealedUnderAnotherKeyDoesNotOpen) {
    std::string path = dir.file("m.model");
    {
        KeySetting setting(key);
        ASSERT_TRUE(writeCaptured(path, "", "secret").ok);
        ASSERT_TRUE(readBack(path).ok);
    }
    // The installed key is another key pair.
    ReadResult r = readBack(path);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.err.find("Failed to decode model data\n"), std::string::npos) << r.err;
}

TEST_F(ModelFileTest, DamagedAndCraftedEnvelopesFailToDecode) {
    std::string good = dir.file("good.model");
    ASSERT_TRUE(writeCaptured(good, "# h\n", randomBytes(2000, 5)).ok);
    const std::string text = readFile(good);
    const std::vector<unsigned char> env = decodedEnvelope(text);
    ASSERT_GT(env.size(), 4u + 256 + 16 + 32);

    auto withK = [&](int32_t k) {
        std::vector<unsigned char> e = env;
        uint32_t u = static_cast<uint32_t>(k);
        for (int i = 0; i < 4; ++i) e[i] = static_cast<unsigned char>(u >> (8 * i));
        return e;
    };
    auto cut = [&](size_t n) { return std::vector<unsigned char>(env.begin(), env.begin() + n); };
    auto flip = [&](size_t at) {
        std::vector<unsigned char> e = env;
        e[at] ^= 0x40;
        return e;
    };
    struct Case {
        const char* name;
        std::vector<unsigned char> envelope;
    };
    const Case cases[] = {
        {"negative K", withK(-1)},
        {"most negative K", withK(INT32_MIN)},
        {"zero K", withK(0)},
        {"huge K", withK(INT32_MAX)},
        {"K one past what the envelope holds", withK(static_cast<int32_t>(env.size() - 4 - 16 + 1))},
        {"K smaller than the key", withK(255)},
        {"shorter than K", cut(3)},
        {"encrypted key cut", cut(4 + 100)},
        {"short IV", cut(4 + 256 + 8)},
        {"no ciphertext", cut(4 + 256 + 16)},
        {"ciphertext not a multiple of 16", cut(env.size() - 3)},
        {"last ciphertext block dropped", cut(env.size() - 16)},
        {"encrypted key damaged", flip(4 + 100)},
        {"ciphertext damaged", flip(env.size() - 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("bad.model");
        writeFile(path, "# h\n" + base64Encode(c.envelope.data(), c.envelope.size(), false));
        ReadResult r = readBack(path);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find("Failed to decode model data\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.header, "# h\n");
    }

    // Files cut short at several places, inside a line and at line ends.
    const size_t bodyStart = 4;
    for (size_t keep : {bodyStart, bodyStart + 10, bodyStart + 65, bodyStart + 65 * 5, text.size() / 2,
                        text.size() - 70, text.size() - 10}) {
        SCOPED_TRACE("truncated to " + std::to_string(keep));
        std::string path = dir.file("cut.model");
        writeFile(path, text.substr(0, keep));
        ReadResult r = readBack(path);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find("Failed to decode model data\n"), std::string::npos) << r.err;
    }
}

TEST_F(ModelFileTest, DefaultKeyIsTheProjectsKeyInstalledBesideTheExecutables) {
    const std::string path = modelKeyPath();
    EXPECT_NE(path.find("/share/olvex/model_key.pem"), std::string::npos) << path;
    const std::string shipped = readFile(std::string(OLVEX_TEST_SRC) + "/../share/olvex/model_key.pem");
    ASSERT_FALSE(shipped.empty());
    EXPECT_TRUE(readFile(path) == shipped);
    // An empty setting is no setting.
    KeySetting empty(std::string(""));
    EXPECT_EQ(modelKeyPath(), path);
}

TEST_F(ModelFileTest, KeyFileErrorsNameTheSettingAndNeverTheKey) {
    std::string path = dir.file("m.model");
    ASSERT_TRUE(writeCaptured(path, "", "payload").ok);
    writeFile(dir.file("notakey.pem"), "hello\n");
    writeFile(dir.file("public.pem"), runOk({"openssl", "rsa", "-in", modelKeyPath(), "-pubout"}));
    mkdir(dir.file("adir").c_str(), 0700);
    struct Case {
        std::string keyFile;
        const char* why;
    };
    const Case cases[] = {
        {dir.file("missing.pem"), "No such file or directory"},
        {dir.file("notakey.pem"), "No PEM private key"},
        {dir.file("public.pem"), "No PEM private key"},
        {dir.file("adir"), "Is a directory"},
    };
    const std::string installedKey = readFile(modelKeyPath());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyFile);
        KeySetting setting(c.keyFile);
        const std::string keyLine = "Cannot load the model key " + c.keyFile + " (ZELKORIN_MODEL_KEY): " + c.why + "\n";
        WriteResult w = writeCaptured(dir.file("new.model"), "", "payload");
        EXPECT_FALSE(w.ok);
        EXPECT_NE(w.err.find(keyLine), std::string::npos) << w.err;
        EXPECT_NE(w.err.find("Failed to encode model data\n"), std::string::npos) << w.err;
        ReadResult r = readBack(path);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.err.find(keyLine), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Failed to decode model data\n"), std::string::npos) << r.err;
        EXPECT_EQ(w.err.find("PRIVATE"), std::string::npos);
        EXPECT_EQ(r.err.find("PRIVATE"), std::string::npos);
    }
    // A setting naming the installed key reads files written under the
    // default.
    KeySetting setting(modelKeyPath());
    EXPECT_TRUE(readBack(path).ok);
    EXPECT_EQ(installedKey.find("-----BEGIN PRIVATE KEY-----"), 0u);
}

// A model file is known by its content: gzipped whatever its name, it reads
// back as the plain one.
TEST_F(ModelFileTest, GzippedFileReadsBackAsThePlainOne) {
    const std::string path = dir.file("m.model");
    const std::string payload = randomBytes(5000, 3);
    ASSERT_TRUE(writeCaptured(path, "# h\n", payload).ok);
    runOk({"sh", "-c", "gzip -c '" + path + "' >'" + dir.file("z.model") + "'"});
    ASSERT_EQ(readFile(dir.file("z.model")).substr(0, 2), "\x1f\x8b");
    ReadResult r = readBack(dir.file("z.model"));
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.header, "# h\n");
    EXPECT_TRUE(r.body == payload);
}

TEST_F(ModelFileTest, FileErrorsAreReportedWithTheirCause) {
    mkdir(dir.file("adir").c_str(), 0700);
    struct Case {
        const char* name;
        bool write;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"write to a full device", true, "/dev/full",
         "Failed to write to model file /dev/full: No space left on device\n"},
        {"create in a missing folder", true, dir.file("no/m.model"),
         "Failed to create model file " + dir.file("no/m.model") + ": No such file or directory\n"},
        {"open a missing file", false, dir.file("none.model"),
         "Failed to open model file " + dir.file("none.model") + ": No such file or directory\n"},
        {"read a folder", false, dir.file("adir"),
         "Failed to open model file " + dir.file("adir") + ": Is a directory\n"},
        {"read an empty file", false, dir.file("empty.model"),
         "Failed to decode model data\nError: Model file " + dir.file("empty.model") +
             " is empty, cut short, changed or sealed under another key than the installed one\n"},
        {"read a bzip2 file", false, dir.file("bz.model"),
         dir.file("bz.model") + " is bzip2-compressed, which is not read"},
    };
    writeFile(dir.file("empty.model"), "");
    writeFile(dir.file("bz.model"), std::string("BZh91AY&SY", 10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        bool ok;
        if (c.write) {
            WriteResult w = writeCaptured(c.path, "# h\n", randomBytes(100000, 2));
            ok = w.ok;
            err = w.err;
        } else {
            ReadResult r = readBack(c.path);
            ok = r.ok;
            err = r.err;
        }
        EXPECT_FALSE(ok);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

}  // namespace

}  // namespace ModelFile_test
