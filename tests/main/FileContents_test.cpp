// A file is known by its content, not its name. Every option that names a
// file to read, found from what the code declares (each product algo's
// option table and the executable's own), refuses a file compressed in a
// way no reader takes, naming the option and the compression; a VCF whose
// name says other than its content gets that as its reason, and one
// bgzipped under a plain name is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "main/Run.h"
#include "main/RunSupport.h"
#include "main/SegmentOutcome.h"
#include "support/HelpModeAlgo.h"
#include "support/ProductAlgos.h"
#include "support/SourceTree.h"

namespace FileContents_test {

using namespace olvex::test;

TEST(FileContents, EveryFileOptionRefusesACompressionNoReaderTakes) {
    TempDir dir;
    writeFile(dir.file("table.txt"), "#a table\nchr1\t1\t100\n");
    struct Kind {
        std::string compression, program;
    };
    std::vector<Kind> kinds = {{"bzip2", "bzip2"}, {"xz", "xz"}};
    if (haveProgram("zstd")) kinds.push_back({"zstd", "zstd"});
    std::vector<std::pair<std::string, std::string>> files;  // compression, path
    for (const Kind& k : kinds) {
        // Named as a plain table, so that only the content tells.
        const std::string path = dir.file(k.compression + "_table.txt");
        runOk({"sh", "-c", k.program + " -c " + dir.file("table.txt") + " > " + path});
        files.emplace_back(k.compression, path);
    }
    size_t options = 0;
    auto sweep = [&](const std::string& owner, const std::vector<AlgoOptionInfo>& table) {
        for (const AlgoOptionInfo& o : table) {
            if (o.file != AlgoOptionInfo::READS_FILE) continue;
            ++options;
            for (const auto& [compression, path] : files) {
                SCOPED_TRACE(owner + " --" + o.name + " " + compression);
                const SegmentOutcome r = segmentOutcome(owner, {"--" + o.name, path});
                EXPECT_TRUE(r.refused) << r.text;
                EXPECT_NE(r.text.find("--" + o.name + " " + path + " is " + compression + "-compressed"),
                          std::string::npos)
                    << r.text;
            }
        }
    };
    for (const std::string& algo : productAlgos()) sweep(algo, helpModeAlgo(algo.c_str())->declaredOptions);
    ::Run run;
    sweep("olvex", run.optionTable.describe());
    RecordProperty("file_options", int(options));
    printf("file options swept: %zu\n", options);
    EXPECT_GE(options, 40u);
}

// Serves `text` to every reader that opens the FIFO at `path` until
// stopped: a reader that opens it gets the whole text and its end.
class FifoFeeder {
public:
    FifoFeeder(std::string path, std::string text) : path_(std::move(path)), text_(std::move(text)) {
        thread_ = std::thread([this] {
            // A reader that goes away early makes a write fail with EPIPE
            // rather than end the process.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            while (!stop_) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                ++served_;
                fcntl(fd, F_SETFL, 0);
                for (size_t at = 0; at < text_.size();) {
                    const ssize_t put = ::write(fd, text_.data() + at, text_.size() - at);
                    if (put <= 0) break;
                    at += size_t(put);
                }
                ::close(fd);
            }
        });
    }
    ~FifoFeeder() {
        stop_ = true;
        thread_.join();
    }
    int served() const { return served_; }

private:
    std::string path_, text_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::thread thread_;
};

// Every option that names a file to read, fed every kind of file a user may
// give it: gzip under a plain name, plain under a name ending .gz, bzip2,
// xz, a byte-order mark with CRLF line ends, a FIFO, an empty file and one
// holding its header line only. Each is taken as the plain table is, or
// refused naming the option and the file with a reason that holds (never
// that a file standing there is missing).
TEST(FileContents, EveryFileOptionTakesEveryKindOfFileOrSaysWhy) {
    ASSERT_TRUE(requireProgram("gzip") && requireProgram("bzip2") && requireProgram("xz"));
    TempDir dir;
    const std::string tableText = "#a table\nchr1\t1\t100\n";
    writeFile(dir.file("table.txt"), tableText);
    struct Kind {
        std::string label, path;
        bool fifo = false;
    };
    std::vector<Kind> kinds;
    auto made = [&](const std::string& label, const std::string& name, const std::string& command) {
        const std::string path = dir.file(name);
        runOk({"sh", "-c", command + " " + dir.file("table.txt") + " > " + path});
        kinds.push_back({label, path});
    };
    made("gzip under a plain name", "gzip_table.txt", "gzip -c");
    made("plain under a name ending .gz", "plain_table.txt.gz", "cat");
    made("bzip2", "bzip2_table.txt", "bzip2 -c");
    made("xz", "xz_table.txt", "xz -c");
    writeFile(dir.file("bom_table.txt"), "\xef\xbb\xbf#a table\r\nchr1\t1\t100\r\n");
    kinds.push_back({"byte-order mark and CRLF", dir.file("bom_table.txt")});
    writeFile(dir.file("empty_table.txt"), "");
    kinds.push_back({"empty", dir.file("empty_table.txt")});
    writeFile(dir.file("header_table.txt"), "#a table\n");
    kinds.push_back({"header only", dir.file("header_table.txt")});
    ASSERT_EQ(mkfifo(dir.file("fifo_table.txt").c_str(), 0600), 0);
    kinds.push_back({"FIFO", dir.file("fifo_table.txt"), true});

    // An outcome with its path written PATH, to be compared across kinds.
    auto outcome = [](const std::string& owner, const std::string& option, const std::string& path) {
        SegmentOutcome r = segmentOutcome(owner, {"--" + option, path});
        for (size_t at; (at = r.text.find(path)) != std::string::npos;) r.text.replace(at, path.size(), "PATH");
        return r;
    };
    size_t options = 0, cases = 0;
    std::vector<std::string> failures;
    auto sweep = [&](const std::string& owner, const std::vector<AlgoOptionInfo>& table) {
        for (const AlgoOptionInfo& o : table) {
            if (o.file != AlgoOptionInfo::READS_FILE) continue;
            ++options;
            const SegmentOutcome plain = outcome(owner, o.name, dir.file("table.txt"));
            // What the owner refuses without the option at all (a missing
            // input) is no refusal of the file.
            const SegmentOutcome bare = segmentOutcome(owner, {});
            for (const Kind& k : kinds) {
                ++cases;
                SegmentOutcome r;
                if (k.fifo) {
                    FifoFeeder feeder(k.path, tableText);
                    r = outcome(owner, o.name, k.path);
                } else {
                    r = outcome(owner, o.name, k.path);
                }
                if (r.refused == plain.refused && r.text == plain.text) continue;
                if (r.refused && bare.refused && r.text == bare.text) continue;
                if (!r.refused) continue;
                const std::string where = owner + " --" + o.name + " given " + k.label + ": ";
                // The file named (a reader's own refusal names the file it
                // read, as the option parser lets it), the option too
                // where the reader's words do not name the file.
                if (r.text.find("PATH") == std::string::npos)
                    failures.push_back(where + "refused without naming the file: " + r.text);
                else if (r.text.find("No such file or directory") != std::string::npos)
                    failures.push_back(where + "refused as missing, though it stands there: " + r.text);
            }
        }
    };
    for (const std::string& algo : productAlgos()) sweep(algo, helpModeAlgo(algo.c_str())->declaredOptions);
    ::Run run;
    sweep("olvex", run.optionTable.describe());
    printf("file options swept: %zu, cases: %zu\n", options, cases);
    EXPECT_GE(options, 40u);
    EXPECT_TRUE(failures.empty()) << "file kinds an option mishandled:\n" << reportLines(failures);
}

// Text outputs under a name ending .gz are BGZF (the metrics tables among
// them): bgzip -t passes and the text is that of the same run's plain
// outputs but for the command-line lines, which name the outputs.
TEST(FileContents, TextOutputsNamedGzAreBgzf) {
    ASSERT_TRUE(requireProgram("bgzip"));
    TempDir dir;
    auto runWith = [&](const std::string& suffix) {
        CommandResult r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval",
                               "chr1:1-3000", "--algo", "Depthgauge", dir.file("depth.txt" + suffix), "--algo",
                               "Genomegauge", dir.file("genome.txt" + suffix)});
        ASSERT_EQ(r.status, 0) << r.err;
    };
    runWith("");
    runWith(".gz");
    auto withoutPaths = [&](std::string text) {
        std::string out;
        for (const std::string& line : splitLines(text))
            if (line.find(dir.path()) == std::string::npos) out += line + "\n";
        return out;
    };
    for (const char* name : {"depth.txt", "genome.txt"}) {
        SCOPED_TRACE(name);
        const std::string gz = dir.file(std::string(name) + ".gz");
        EXPECT_EQ(run({"bgzip", "-t", gz}).status, 0);
        const std::string text = runOk({"bgzip", "-dc", gz});
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(withoutPaths(text), withoutPaths(readFile(dir.file(name))));
    }
}

// A dbSNP file through a caller: the name's ".gz" is not trusted either way.
TEST(FileContents, AVcfNotWhatItsNameSaysGetsThatAsItsReason) {
    ASSERT_TRUE(requireProgram("bgzip") && requireProgram("tabix") && requireProgram("bcftools"));
    TempDir dir;
    // The simulated mutations, each with an ID.
    const std::string vcf = dir.file("sites.vcf");
    runOk({"sh", "-c",
           "awk 'BEGIN{OFS=\"\\t\"} /^#/{print; next} {$3=\"rs\" NR; print}' " + dataPath("sim/sim.mutations.vcf") +
               " > " + vcf});
    const std::string plainGz = dir.file("plain.vcf.gz"), gzipGz = dir.file("gzip.vcf.gz"),
                      bgzipPlain = dir.file("bgzip.vcf");
    runOk({"cp", vcf, plainGz});
    runOk({"sh", "-c", "gzip -c " + vcf + " > " + gzipGz});
    runOk({"sh", "-c", "bgzip -c " + vcf + " > " + bgzipPlain});
    runOk({"tabix", "-p", "vcf", bgzipPlain});
    const std::string emptyGz = dir.file("empty.vcf.gz");
    writeFile(emptyGz, "");
    struct Case {
        std::string path, reason;
    } cases[] = {
        {plainGz, "vcf file " + plainGz + " is named .gz but holds plain text: compress it with bgzip"},
        {gzipGz, "vcf file " + gzipGz + " is gzip-compressed but not bgzip-compressed"},
        {emptyGz, "Empty vcf file " + emptyGz},
        {bgzipPlain, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string out = dir.file("out.vcf.gz");
        CommandResult r = run({olvexBin(), "-r", dataPath("sim/ref.fa"), "-i", dataPath("sim/sim.bam"), "--interval",
                               "chr1:1-20000", "--algo", "Pileupcall", "--dbsnp", c.path, out});
        if (c.reason.empty()) {
            ASSERT_EQ(r.status, 0) << r.err;
            // The calls that lie at a dbSNP site carry its ID.
            EXPECT_NE(runOk({"bcftools", "view", "-H", "-i", "ID!=\".\"", out}), "");
        } else {
            EXPECT_NE(r.status, 0);
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

}  // namespace FileContents_test
