// The door every file a run reads comes through: each kind of file, under
// a name that says otherwise, read by its content or refused naming who
// named it, the file and the true reason.
#include "readdata/iohandle/OpenToRead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/BgzfStream.h"
#include "base/RunFiles.h"
#include "support/TestSupport.h"

namespace OpenToRead_test {

using namespace olvex::test;

namespace {

const char kText[] = "#head\nchr1\t1\t100\nchr2\t5\t9\n";

std::string readAll(IOHandle& h) {
    std::string out;
    char piece[7];  // small pieces: the prefix a stream keeps is crossed
    for (ssize_t n; (n = h.read(piece, sizeof piece)) != 0;) {
        EXPECT_GT(n, 0) << h.strerror();
        if (n < 0) break;
        out.append(piece, size_t(n));
    }
    return out;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Writes `text` into the FIFO at `path` once a reader opens it.
std::thread feedFifo(const std::string& path, const std::string& text) {
    return std::thread([path, text] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        size_t at = 0;
        while (at < text.size()) {
            const ssize_t put = ::write(fd, text.data() + at, text.size() - at);
            if (put <= 0) break;
            at += size_t(put);
        }
        ::close(fd);
    });
}

struct Refusal {
    bool refused = false;
    std::string text;
};

template <typename F>
Refusal refusalOf(F f) {
    Refusal r;
    try {
        f();
    } catch (const std::exception& e) {
        r.refused = true;
        r.text = e.what();
    }
    return r;
}

}  // namespace

// Every content under a name that does not say it, through a stream kind
// and a positioned one: read as the content is, or refused for the true
// reason, naming who named the file and the file.
TEST(OpenToRead, KnowsAFileByItsContentWhateverItsName) {
    ASSERT_TRUE(requireProgram("gzip") && requireProgram("bgzip") && requireProgram("bzip2") && requireProgram("xz"));
    TempDir dir;
    writeFile(dir.file("plain.txt"), kText);
    struct Made {
        std::string label, path;
        std::string stream;      // what a stream reads, or "!" and the refusal's words
        std::string positioned;  // what a positioned reader reads, or "!" and the refusal's words
    };
    std::vector<Made> made;
    auto make = [&](const std::string& label, const std::string& name, const std::string& command,
                    const std::string& stream, const std::string& positioned) {
        const std::string path = dir.file(name);
        runOk({"sh", "-c", command + " " + dir.file("plain.txt") + " > " + path});
        made.push_back({label, path, stream, positioned});
    };
    make("plain named .gz", "plain.txt.gz", "cat", kText, kText);
    make("gzip named plain", "gzip.txt", "gzip -c", kText,
         "!is gzip-compressed but not bgzip-compressed, which cannot be read by position: compress it with bgzip");
    make("bgzip named plain", "bgzip.txt", "bgzip -c", kText, kText);
    make("bzip2", "bzip2.txt", "bzip2 -c", "!is bzip2-compressed, which is not read",
         "!is bzip2-compressed, which is not read");
    make("xz named .gz", "xz.txt.gz", "xz -c", "!is xz-compressed, which is not read",
         "!is xz-compressed, which is not read");
    if (haveProgram("zstd"))
        make("zstd", "zstd.txt", "zstd -q -c", "!is zstd-compressed, which is not read",
             "!is zstd-compressed, which is not read");
    writeFile(dir.file("bom.txt"), "\xef\xbb\xbf" + std::string(kText));
    made.push_back({"byte-order mark", dir.file("bom.txt"), kText,
                    "!line 1 begins with a UTF-8 byte-order mark, which a file read by position cannot skip"});
    runOk({"sh", "-c", "printf '\\357\\273\\277#head\\n' | gzip -c > " + dir.file("bomgz.txt")});
    made.push_back(
        {"byte-order mark in gzip", dir.file("bomgz.txt"), "#head\n", "!is gzip-compressed but not bgzip-compressed"});
    writeFile(dir.file("empty.txt.gz"), "");
    made.push_back({"empty named .gz", dir.file("empty.txt.gz"), "", ""});
    writeFile(dir.file("short.txt"), "B");
    made.push_back({"one byte", dir.file("short.txt"), "B", "B"});
    ::mkdir(dir.file("folder.txt").c_str(), 0700);
    made.push_back({"folder", dir.file("folder.txt"), "!: Is a directory", "!: Is a directory"});
    made.push_back({"missing", dir.file("absent.txt"), "!: No such file or directory", "!: No such file or directory"});

    for (const Made& m : made) {
        for (const bool positioned : {false, true}) {
            SCOPED_TRACE(m.label + (positioned ? " by position" : " as a stream"));
            const ReadRole role(positioned ? readkind::kVcf : readkind::kNameList, "--names");
            const std::string& want = positioned ? m.positioned : m.stream;
            std::string got;
            const Refusal r = refusalOf([&] {
                std::unique_ptr<IOHandle> h = openToRead(m.path, role);
                got = readAll(*h);
            });
            if (!want.empty() && want[0] == '!') {
                ASSERT_TRUE(r.refused) << got;
                EXPECT_NE(r.text.find("--names " + m.path), std::string::npos) << r.text;
                EXPECT_NE(r.text.find(want.substr(1)), std::string::npos) << r.text;
            } else {
                ASSERT_FALSE(r.refused) << r.text;
                EXPECT_EQ(got, want);
            }
        }
    }
}

// A FIFO is read once as a stream, plain or gzipped, its first bytes given
// back after the door has looked at them; a reader by position is refused
// for the true reason before the pipe is opened (its writer still waits).
TEST(OpenToRead, APipeIsAStreamAndNeverReadByPosition) {
    ASSERT_TRUE(requireProgram("gzip"));
    TempDir dir;
    const std::string fifo = dir.file("names.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = [] {
        std::string s;
        for (int i = 0; i < 20000; ++i) s += "read" + std::to_string(i) + "\r\n";
        return s;
    }();
    writeFile(dir.file("big.txt"), big);
    const std::string gz = runOk({"sh", "-c", "gzip -c " + dir.file("big.txt")});
    for (const std::string* content : {&big, &gz}) {
        std::thread writer = feedFifo(fifo, *content);
        std::vector<std::string> lines;
        TextLines text(fifo, ReadRole(readkind::kNameList, "--names"));
        for (std::string line; text.next(line);) lines.push_back(line);
        writer.join();
        ASSERT_EQ(lines.size(), 20000u);
        EXPECT_EQ(lines.front(), "read0");
        EXPECT_EQ(lines.back(), "read19999");
    }
    for (const ReadKind* kind : {&readkind::kVcf, &readkind::kIndex}) {
        const Refusal r = refusalOf([&] { openToRead(fifo, ReadRole(*kind, "--vcf")); });
        ASSERT_TRUE(r.refused);
        EXPECT_EQ(r.text, "Error: --vcf " + fifo +
                              " is a pipe or device, which cannot be read by position or twice: give a "
                              "regular file\n");
    }
}

// Line ends of every kind, and none at the end: the lines are the same.
TEST(OpenToRead, TextLinesTakesEveryLineEnd) {
    TempDir dir;
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"LF", "a\nbb\n\nccc\n"},        {"CRLF", "a\r\nbb\r\n\r\nccc\r\n"}, {"CR", "a\rbb\r\rccc\r"},
        {"no last end", "a\nbb\n\nccc"}, {"mixed", "a\r\nbb\r\rccc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(dir.file("t.txt"), c.text);
        TextLines lines(dir.file("t.txt"), ReadRole(readkind::kIntervalList));
        std::vector<std::string> got;
        for (std::string line; lines.next(line);) got.push_back(line);
        EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "", "ccc"}));
        EXPECT_EQ(lines.lineNumber(), 4);
    }
    // A "\r" at the end of one read and "\n" at the start of the next are
    // one line end.
    std::string edge = std::string((1 << 16) - 1, 'x') + "\r\nend\n";
    writeFile(dir.file("edge.txt"), edge);
    TextLines lines(dir.file("edge.txt"), ReadRole(readkind::kIntervalList));
    std::vector<std::string> got;
    for (std::string line; lines.next(line);) got.push_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{std::string((1 << 16) - 1, 'x'), "end"}));
}

// A gzip stream cut short is a read failure naming the file, not a shorter
// text.
TEST(OpenToRead, ACutGzipFailsNamingTheFile) {
    ASSERT_TRUE(requireProgram("gzip"));
    TempDir dir;
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + "\n";
    writeFile(dir.file("t.txt"), text);
    const std::string gz = runOk({"sh", "-c", "gzip -c " + dir.file("t.txt")});
    writeFile(dir.file("cut.txt"), gz.substr(0, gz.size() / 2));
    const Refusal r = refusalOf([&] {
        TextLines lines(dir.file("cut.txt"), ReadRole(readkind::kNameList, "--names"));
        for (std::string line; lines.next(line);) {
        }
    });
    ASSERT_TRUE(r.refused);
    EXPECT_NE(r.text.find(dir.file("cut.txt")), std::string::npos) << r.text;
    const Refusal whole = refusalOf([&] { readWholeFile(dir.file("cut.txt"), ReadRole(readkind::kModel)); });
    ASSERT_TRUE(whole.refused);
    EXPECT_NE(whole.text.find(dir.file("cut.txt")), std::string::npos) << whole.text;
}

// Every kind the door knows is listed once, with a name for messages.
TEST(OpenToRead, EveryKindIsListedOnce) {
    std::vector<const ReadKind*> seen;
    for (const ReadKind* k : readKinds()) {
        EXPECT_TRUE(k->name && *k->name);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), k), 0);
        seen.push_back(k);
    }
    EXPECT_GE(seen.size(), 20u);
}

// A text output named .gz is BGZF: bgzip -d and zcat read back exactly what
// was written, across many blocks; the same text under a plain name is
// written as it is.
TEST(BgzfStream, ATextOutputNamedGzIsBgzf) {
    ASSERT_TRUE(requireProgram("bgzip") && requireProgram("gzip"));
    TempDir dir;
    std::string text;
    for (int i = 0; i < 40000; ++i) text += "chr1\t" + std::to_string(i) + "\t" + std::to_string(i * 7 % 1013) + "\n";
    for (const std::string name : {"t.tsv.gz", "t.tsv"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        FILE* f = fopenCreated(path);
        ASSERT_TRUE(f);
        // Uneven pieces, as a writer's lines come.
        for (size_t at = 0; at < text.size();) {
            const size_t n = std::min<size_t>(text.size() - at, 1 + at % 977);
            ASSERT_EQ(fwrite(text.data() + at, 1, n, f), n);
            at += n;
        }
        ASSERT_EQ(fclose(f), 0);
        if (namesGzip(path)) {
            EXPECT_EQ(runOk({"bgzip", "-t", path}), "");
            EXPECT_EQ(runOk({"sh", "-c", "bgzip -dc " + path}), text);
            EXPECT_EQ(runOk({"sh", "-c", "gzip -dc " + path}), text);
            EXPECT_EQ(std::string(contentOfFile(path)), "bgzip");
            EXPECT_EQ(readWholeFile(path, ReadRole(readkind::kCoverageTable)), text);
        } else {
            EXPECT_EQ(fileText(path), text);
        }
    }
    // An empty output named .gz is the end-of-file block alone.
    FILE* f = fopenCreated(dir.file("empty.gz"));
    ASSERT_TRUE(f);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(fileText(dir.file("empty.gz")).size(), 28u);
    EXPECT_EQ(runOk({"sh", "-c", "bgzip -dc " + dir.file("empty.gz")}), "");
}

// A failed write shows at fclose (the block is written when it fills or at
// the end): the full disk is /dev/full, whose writes fail with ENOSPC.
TEST(BgzfStream, AFailedWriteFailsTheClose) {
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FILE* f = bgzfWriteStream(fd);
    ASSERT_TRUE(f);
    const std::string line(1000, 'x');
    fputs(line.c_str(), f);
    errno = 0;
    EXPECT_NE(fclose(f), 0);
    EXPECT_EQ(errno, ENOSPC);
}

TEST(BgzfStream, NamesGzipByTheLastExtension) {
    const struct {
        const char* path;
        bool gz;
    } cases[] = {{"a.tsv.gz", true}, {"dir.gz/a.tsv", false}, {"a.gzip", false}, {".gz", true},
                 {"a.GZ", false},    {"a.tsv", false},        {"a.gz/", false}};
    for (const auto& c : cases) EXPECT_EQ(namesGzip(c.path), c.gz) << c.path;
}

}  // namespace OpenToRead_test
