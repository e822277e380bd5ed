// `olvex --help ...` as users see it, through olvex_testbin: the executable's
// registries (this test links the same objects, so its registry is the
// executable's, FrameProbe included).
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "base/HelpTopic.h"
#include "main/Run.h"
#include "support/ProductAlgos.h"
#include "support/TestSupport.h"

namespace Help_test {

using olvex::test::olvexBin;
using olvex::test::olvexTestBin;
using olvex::test::run;

namespace {

const std::string kTopicHint = "\nFor algo or other help information, type\n";

std::string topicLines() {
    std::string s;
    for (const auto& n : helpTopicNames(false)) s += "  olvex --help " + n + "\n";
    return s;
}

TEST(HelpTopics, AlgoListShowsVisibleAlgosOnly) {
    auto r = run({olvexTestBin(), "--help", "algo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The shipped algos but the hidden ones; test algos never listed.
    std::string expected = "\nAvailable algos:\n";
    for (const std::string& name : olvex::test::productAlgos())
        if (algoRegistry().at(name)->isVisible()) expected += "  " + name + "\n";
    expected += "\nFor specific algo help information, type\n  olvex --help algo algo_name\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.err.find("FrameProbe"), std::string::npos);
    // A group text beginning with '_' hides a shipped algo too.
    EXPECT_EQ(r.err.find("  Concordex\n"), std::string::npos);
}

TEST(HelpTopics, EveryRegisteredAlgoIsKnownToTheExecutable) {
    std::vector<std::string> args = {olvexTestBin(), "--help", "algo"};
    for (const auto& [name, builder] : algoRegistry()) args.push_back(name);
    ASSERT_GT(args.size(), 3u);
    auto r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("Unknown algo"), std::string::npos) << r.err;
    // An algo without options of its own prints its usage alone.
    for (const auto& [name, builder] : algoRegistry())
        EXPECT_TRUE(r.err.find("Options for " + name + ":\n") != std::string::npos ||
                    r.err.find("Usage for " + name + ":\n") != std::string::npos)
            << name;
}

TEST(HelpTopics, UnknownAlgoThenNamedAlgoOptions) {
    auto r = run({olvexTestBin(), "--help", "algo", "NoSuch", "FrameProbe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "Unknown algo NoSuch\n"
              "Options for FrameProbe:\n"
              "      --mode_mask       Run modes accepted, as a bit set (default 7):\n"
              "                        1 traversal, 2 sharded traversal, 4 non-traversal\n"
              "      --no_coor         Take part in the pass over reads without coordinates\n"
              "      --result_memory   Bytes each shard result holds while it waits to be merged\n"
              "                        (default 1024)\n");
}

TEST(HelpTopics, TopicWordsEndAtTheFirstAlgoSegment) {
    auto r = run({olvexTestBin(), "--help", "algo", "NoSuch", "--algo", "FrameProbe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Unknown algo NoSuch\n");
}

TEST(HelpTopics, CramOptionTopics) {
    struct Case {
        const char* topic;
        const char* text;
    } cases[] = {
        {"cram_read_options",
         "supported cram read options as key/value pairs, separated by \",\":\n"
         "  decode_md:   1/0 (default: 1)\n"},
        {"cram_write_options",
         "supported cram write options as key/value pairs, separated by \",\":\n"
         "  compressors: gzip, bzip2, lzma, rans (default: gzip)\n"},
    };
    for (const auto& c : cases) {
        auto r = run({olvexTestBin(), "--help", c.topic});
        EXPECT_EQ(r.status, 0) << c.topic;
        EXPECT_EQ(r.err, c.text) << c.topic;
    }
}

TEST(HelpTopics, UnknownTopicListsTheVisibleTopics) {
    auto r = run({olvexTestBin(), "--help", "nothing", "more"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unknown --help nothing\n" + kTopicHint + topicLines());
    for (const char* t : {"algo", "cram_read_options", "cram_write_options"})
        EXPECT_NE(r.err.find(std::string("  olvex --help ") + t + "\n"), std::string::npos) << t;
}

TEST(HelpTopics, UsageWithoutArguments) {
    auto r = run({olvexTestBin()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Usage: " + olvexTestBin() + " [options] --algo <algo_name> [algo_options]\n" +
                         "\nOptions:\n"
                         "  -r, --reference       Reference file (FASTA)\n"
                         "  -i, --input           Read sequence input file (BAM/CRAM)\n"
                         "  -q, --phred_mend      Base quality calibration table\n"
                         "  -t, --thread_count    Number of threads\n"
                         "      --interval        Interval string or file (BED/Picard)\n"
                         "      --interval_padding\n"
                         "                        Amount to pad all intervals\n"
                         "      --skip_no_coor    Skip unmapped reads\n"
                         "      --temp_dir        Directory for temporary files\n"
                         "      --cram_read_options\n"
                         "                        CRAM read options\n"
                         "      --version         Display version string\n"
                         "  -h, --help            Display help information\n"
                         "      --read_filter     Read filter name and params\n" +
                         kTopicHint + topicLines());
}

// Every "(default: X)" a listed option's help states is the value of the
// field the option sets, as its declaration describes it: for every shipped
// algo (constructed in help mode, so nothing is parsed) and for the
// executable's own options. The exceptions state a default that no field
// holds before parsing, each for the reason given.
// Both texts are whole decimal numbers of the same value.
bool sameNumber(const std::string& a, const std::string& b) {
    auto read = [](const std::string& text, double& value) {
        char* end = nullptr;
        value = strtod(text.c_str(), &end);
        return !text.empty() && end && *end == '\0';
    };
    double x, y;
    return read(a, x) && read(b, y) && x == y;
}

TEST(HelpTopics, EveryStatedDefaultIsTheBoundFieldsValue) {
    struct Exception {
        const char* option;
        std::vector<std::string> algos;
        const char* reason;
        int seen = 0;
    };
    std::vector<Exception> exceptions = {
        {"phasing", {"Assemcall", "Germscan"}, "-1 until construction decides: on for diploid samples"},
        {"bam_compression",
         {"Bamsink", "Indelshift", "Spliceclip", "Twinflag"},
         "handed to the writers as text; without it they take zlib's default level, 6"},
        {"output_format",
         {"Bamsink", "Indelshift", "Spliceclip", "Twinflag"},
         "empty: the output name decides, CRAM for a .cram name, else BAM"},
        {"partition", {"Depthgauge"}, "the partitions given gather in a set; none given means sample"},
        {"adapter_seq", {"Mapsummary"}, "the help counts the built-in adapters rather than listing them"},
        {"var_type", {"Mixfilter"}, "kept as text among the model parameters; absent, the model takes SNP"},
        {"max_gaussians", {"Mixscore"}, "-1 until the variant type resolves it: 8 for SNP, 4 for INDEL"},
        {"sv_mask_ext", {"Somscan"}, "1000 only in syn mode 4; outside it the mask is off unless given"},
    };
    const std::regex stated(R"(\(default:\s*([^)]*)\))");
    size_t compared = 0;
    auto check = [&](const std::string& owner, const std::vector<AlgoOptionInfo>& options) {
        for (const AlgoOptionInfo& option : options) {
            std::smatch m;
            if (!option.listed || !std::regex_search(option.help, m, stated)) continue;
            auto exception = std::find_if(exceptions.begin(), exceptions.end(), [&](const Exception& e) {
                return option.name == e.option && std::count(e.algos.begin(), e.algos.end(), owner);
            });
            if (exception != exceptions.end()) {
                ++exception->seen;
                continue;
            }
            ASSERT_TRUE(option.value) << owner << " --" << option.name << " states a default but binds no field";
            // A number may be written another way ("4.0", "10." for 4, 10).
            if (!sameNumber(*option.value, m[1].str())) {
                EXPECT_EQ(*option.value, m[1].str()) << owner << " --" << option.name;
            }
            ++compared;
        }
    };
    for (const std::string& name : olvex::test::productAlgos()) {
        AlgoContext help;
        help.mode = HELP_MODE;
        std::vector<char*> argv = {const_cast<char*>(name.c_str()), nullptr};
        testing::internal::CaptureStderr();
        std::unique_ptr<Algo> algo(algoRegistry().at(name)->create(&help, 1, argv.data()));
        testing::internal::GetCapturedStderr();
        check(name, algo->declaredOptions);
    }
    ::Run run;
    check("olvex", run.optionTable.describe());
    EXPECT_GE(compared, 50u);
    // An exception that no longer applies goes from the list.
    for (const Exception& e : exceptions)
        EXPECT_EQ(e.seen, static_cast<int>(e.algos.size())) << e.option << ": " << e.reason;
}

// Every help text of the shipped executable as recorded in tests/data/help
// (one file a command: its arguments, exit status, standard output and
// standard error). A change to options, their order, defaults or wording
// shows here first; record a deliberate change by rewriting the file.
TEST(HelpTopics, EveryHelpTextAsRecorded) {
    const std::string folder = olvex::test::dataPath("help");
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().extension() == ".txt") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 30u) << folder;
    for (const std::string& name : olvex::test::productAlgos())
        EXPECT_TRUE(std::filesystem::exists(folder + "/algo_" + name + ".txt")) << "no recorded help of " << name;
    const int online = get_nprocs();
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string text = olvex::test::readFile(file.string());
        auto take = [&](const std::string& tag) {
            EXPECT_EQ(text.compare(0, tag.size(), tag), 0) << "no " << tag;
            const size_t end = text.find('\n');
            std::string value = text.substr(tag.size(), end - tag.size());
            text.erase(0, end + 1);
            return value;
        };
        std::vector<std::string> argv = {olvexBin()};
        std::istringstream words(take("# args:"));
        for (std::string w; words >> w;) argv.push_back(w);
        const int status = std::stoi(take("# status: "));
        take("# stdout:");
        const size_t errAt = text.find("# stderr:\n");
        ASSERT_NE(errAt, std::string::npos);
        const std::string out = text.substr(0, errAt);
        std::string err = text.substr(errAt + 10);
        for (auto [token, value] : {std::pair<std::string, std::string>{"{BIN}", olvexBin()},
                                    {"{MAX}", std::to_string(4 * online)},
                                    {"{ONLINE}", std::to_string(online)}})
            for (size_t at; (at = err.find(token)) != std::string::npos;) err.replace(at, token.size(), value);
        auto r = run(argv);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
    }
}

}  // namespace

}  // namespace Help_test
