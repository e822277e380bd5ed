// `olvex --help ...` as users see it, through olvex_testbin: the executable's
// registries (this test links the same objects, so its registry is the
// executable's, FrameProbe included).
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// Shared tail of the unknown-topic answer and of the plain usage. The leading newline leaves a
// blank line before the hint, and topicLines() has to follow directly, as callers join the two and
// compare the whole text.
const std::string kTopicHint = "\nFor algo or other help information, type\n";

// Builds the expected topic list from the program's own helpTopicNames(), so a topic added or
// renamed needs no edit here. The order counts too, since callers compare complete strings.
std::string topicLines() {
    std::string s;
    for (const auto& n : helpTopicNames(false)) s += "  olvex --help " + n + "\n";
    return s;
}

// Help goes to standard error and leaves standard output empty, so both streams are checked.
TEST(HelpTopics, AlgoListShowsVisibleAlgosOnly) {
    auto r = run({olvexTestBin(), "--help", "algo"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The shipped algos but the hidden ones; test algos never listed.
    std::string expected = "\nAvailable algos:\n";
    // The names must come in the order the program prints them, because the result is compared as
    // one string. A name missing from the registry makes at() throw, which fails the test.
    for (const std::string& name : olvex::test::productAlgos())
        if (algoRegistry().at(name)->isVisible()) expected += "  " + name + "\n";
    expected += "\nFor specific algo help information, type\n  olvex --help algo algo_name\n";
    EXPECT_EQ(r.err, expected);
    // These two names are checked outright, so the test does not rest only on productAlgos() and
    // isVisible(), from which the expected text was built.
    EXPECT_EQ(r.err.find("FrameProbe"), std::string::npos);
    // A group text beginning with '_' hides a shipped algo too.
    EXPECT_EQ(r.err.find("  Concordex\n"), std::string::npos);
}

// All registered names go into one command line, so a single run covers the registry. The loop at
// the end then looks for a heading for each name, which also shows that no name stops the ones
// after it.
TEST(HelpTopics, EveryRegisteredAlgoIsKnownToTheExecutable) {
    std::vector<std::string> args = {olvexTestBin(), "--help", "algo"};
    for (const auto& [name, builder] : algoRegistry()) args.push_back(name);
    // Three words are fixed, so more than three means at least one algo was registered. Without
    // this an empty registry would pass, as the loop below would check nothing.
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

// An unknown name does not end the answer: it gets its own line, the next name is still served,
// and the status stays 0. Comparing the whole text also fixes the column layout and the wrapping
// of long options.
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

// The --algo word closes the list of names, so FrameProbe after it is not looked up as a help
// word. Only NoSuch is answered, where the test above gets the options of FrameProbe as well.
TEST(HelpTopics, TopicWordsEndAtTheFirstAlgoSegment) {
    auto r = run({olvexTestBin(), "--help", "algo", "NoSuch", "--algo", "FrameProbe"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Unknown algo NoSuch\n");
}

// The texts are spelled out in full here, so a changed default or range must be changed in this
// test as well. EveryListedKeyIsAccepted reads the same rows and relies on their layout.
TEST(HelpTopics, CramOptionTopics) {
    struct Case {
        const char* topic;
        const char* text;
    } cases[] = {
        {"cram_read_options",
         "supported cram read options as key/value pairs, separated by \",\":\n"
         "  decode_md:            1: MD and NM rebuilt from the reference where the file dropped them (default: 1)\n"
         "  ignore_md5:           1: a slice whose reference digest differs is read all the same (default: 0)\n"
         "  ignore_crc32:         1: block and container checksums of CRAM 3.x not checked (default: 0)\n"
         "  verbose:              1: the codec's notes on standard error (default: 0)\n"
         "a key given without a value means 1\n"},
        {"cram_write_options",
         "supported cram write options as key/value pairs, separated by \",\":\n"
         "  version:              1.0, 2.0, 2.1 or 3.0 (default: 2.1)\n"
         "  compressor:           gzip, bzip2, lzma, rans, joined by '+'; rans is always on at 3.0 (default: gzip)\n"
         "  compression_level:    0 to 9 (default: 5)\n"
         "  reads_per_slice:      1 to 1000000 (default: 10000)\n"
         "  slices_per_container: 1 to 1000, at most 1000000 reads a container (default: 10)\n"
         "  bases_per_container:  bases after which a container is cut, 1 to 10485760 (default: 10485760)\n"
         "  multi_ref_per_slice:  -1 automatic, 0 off, 1 on (default: -1)\n"
         "  embed_ref:            1: each slice carries its reference bases (default: 0)\n"
         "  no_ref:               1: bases stored without a reference, so a reader needs none (default: 0)\n"
         "  prefix:               the prefix of read names a reader makes up (default: the output's file name)\n"
         "  verbose:              0 to 9: the codec's notes on standard error (default: 0)\n"
         "  output_index_file:    the one index to write, instead of both .crai and .bai beside the output (default: "
         "both)\n"},
    };
    for (const auto& c : cases) {
        auto r = run({olvexTestBin(), "--help", c.topic});
        EXPECT_EQ(r.status, 0) << c.topic;
        EXPECT_EQ(r.err, c.text) << c.topic;
    }
}

// Every key a help topic lists is one its parser takes: each listed key of
// the CRAM option sets at its stated default (or a value where the default
// is none) in one run writing and one reading a CRAM file, every flag name
// of the read-flag rules in one rule, and every key of every read filter's
// help line with a value for its placeholder. A key the help spells other
// than the parser ends its run naming it.
TEST(HelpTopics, EveryListedKeyIsAccepted) {
    using olvex::test::dataPath;
    // One folder serves all the runs of this test, and later runs read what earlier ones wrote:
    // the CRAM file, its index and the calibration table. The order of the steps therefore
    // matters.
    olvex::test::TempDir dir;
    // Asks for help on the given topic words and returns standard error split into lines. Two
    // words are put in front, so topic[2] is the topic itself. A bad status is recorded but does
    // not stop the test, and the caller works on whatever lines came back.
    auto lines = [](std::vector<std::string> topic) {
        topic.insert(topic.begin(), {olvexBin(), "--help"});
        const auto r = run(topic);
        EXPECT_EQ(r.status, 0) << topic[2];
        std::vector<std::string> out;
        std::istringstream in(r.err);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    };
    // Runs the executable on the given arguments and expects success. On failure it shows what was
    // being tried along with standard error, where the refused key is named.
    auto runs = [&](const std::string& what, std::vector<std::string> args) {
        args.insert(args.begin(), olvexBin());
        const auto r = run(args);
        EXPECT_EQ(r.status, 0) << what << ":\n" << r.err;
    };

    // The CRAM sets: a key without a default value gets one here.
    const std::string cram = dir.file("out.cram");
    std::map<std::string, std::string> noDefault = {{"prefix", "r"}, {"output_index_file", dir.file("only.crai")}};
    auto cramOptions = [&](const char* topic) {
        // Captures the key and the text in the closing "(default: ...)". The version row, for
        // example, gives "version" and "2.1". The heading and the remark about keys without a
        // value do not match and are skipped.
        const std::regex row(R"(^  ([a-z0-9_]+): +.*\(default: ([^)]*)\)$)");
        std::string joined;
        size_t keys = 0;
        for (const std::string& l : lines({topic})) {
            std::smatch m;
            if (!std::regex_match(l, m, row)) continue;
            // An entry in noDefault takes precedence over the text the help states, so prefix is
            // passed as "r".
            auto given = noDefault.find(m[1].str());
            const std::string value = given != noDefault.end() ? given->second : m[2].str();
            if (given != noDefault.end()) noDefault.erase(given);
            // The counter is tested before it is raised, so the first key gets no comma. The read
            // topic becomes decode_md=1,ignore_md5=0,ignore_crc32=0,verbose=0.
            joined += (keys++ ? "," : "") + m[1].str() + "=" + value;
        }
        // The shorter of the two topics, the read options, has four keys. Fewer matches would mean
        // that the rows no longer fit the pattern and that keys were skipped unnoticed.
        EXPECT_GE(keys, 4u) << topic;
        return joined;
    };
    const std::string ref = dataPath("sim/ref.fa");
    const std::string writeKeys = cramOptions("cram_write_options");
    // This run has to come first: it writes the CRAM file that the reading run takes as input. The
    // small interval keeps it short.
    runs("--cram_write_options " + writeKeys, {"-r", ref, "-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-3000",
                                               "--algo", "Bamsink", "--cram_write_options", writeKeys, cram});
    // The write run was told to put its one index at only.crai, so a copy is placed under the name
    // that belongs beside the CRAM file. copy_file throws if the source is missing, so this also
    // shows that output_index_file took effect.
    std::filesystem::copy_file(dir.file("only.crai"), cram + ".crai");
    const std::string readKeys = cramOptions("cram_read_options");
    runs("--cram_read_options " + readKeys,
         {"-r", ref, "-i", cram, "--cram_read_options", readKeys, "--algo", "Bamsink", dir.file("from_cram.bam")});
    for (const auto& [key, value] : noDefault) ADD_FAILURE() << key << " is not listed any more";

    // The flag names of the read-flag rules.
    std::string flags;
    // A flag row is an indented name in capitals, a tab, a hexadecimal value, a tab and a
    // description. Only the name is kept.
    const std::regex flagRow(R"(^ +([A-Z_]+)\t0x[0-9a-f]+\t.*$)");
    for (const std::string& l : lines({"read_flag_mask"})) {
        std::smatch m;
        // Joins the names with '+', so that one rule carries every flag the help lists.
        if (std::regex_match(l, m, flagRow)) flags += (flags.empty() ? "" : "+") + m[1].str();
    }
    // Guards against a pattern that matches no row, which would leave an empty rule and test no
    // flag name at all.
    EXPECT_NE(flags.find("SUPPLEMENTARY"), std::string::npos) << flags;
    runs("--read_flag_mask drop=" + flags, {"-i", dataPath("sim/sim.bam"), "--interval", "chr1:1-3000", "--algo",
                                            "Bamsink", "--read_flag_mask", "drop=" + flags, dir.file("flags.bam")});

    // Every read filter's help lines, on the calibration fixture with a
    // table of its own.
    const std::string small = dataPath("pmnd/small/small.bam"), smallRef = dataPath("pmnd/small/ref.fa");
    const std::string table = dir.file("small.table");
    // The table has to exist before the filters are tried, as the pmndtable_file placeholder below
    // stands for its path.
    runs("the calibration table",
         {"-r", smallRef, "-i", small, "--algo", "Phredmend", "-k", dataPath("pmnd/small/known.vcf.gz"), table});
    // Keyed by the text that follows '=' in a help line: a word "key=INT" is tried as "key=1". A
    // placeholder newly used in the help needs an entry here.
    const std::map<std::string, std::string> placeholder = {
        {"INT", "1"},     {"FLOAT", "0.5"},         {"true/false", "true"},
        {"true", "true"}, {"l1/l2/l3", "10/20/30"}, {"pmndtable_file", table}};
    size_t filters = 0;
    // A filter is listed as two blanks and letters alone, so prose lines fall out. A usage line
    // must carry at least one ",key=placeholder" after the name, and its first group is the whole
    // specification, from which the arguments are rebuilt.
    const std::regex filterName(R"(^  ([A-Za-z]+)$)"), usage(R"(^  --read_filter ([A-Za-z]+(,[a-z_]+=[^,]+)+)$)");
    for (const std::string& name : lines({"read_filter"})) {
        std::smatch n;
        if (!std::regex_match(name, n, filterName)) continue;
        ++filters;
        // Counts the usage lines found for this filter. Each of them is tried in a run of its own,
        // since one filter may list several forms.
        size_t forms = 0;
        for (const std::string& l : lines({"read_filter", n[1].str()})) {
            std::smatch m;
            if (!std::regex_match(l, m, usage)) continue;
            ++forms;
            std::string spec;
            std::istringstream words(m[1].str());
            // Goes through the words between commas. The first is the filter's name, which has no
            // '=' and is kept as it stands.
            for (std::string w; std::getline(words, w, ',');) {
                const size_t eq = w.find('=');
                if (eq != std::string::npos) {
                    auto v = placeholder.find(w.substr(eq + 1));
                    // This must end the test, because the next line reads through the iterator.
                    ASSERT_NE(v, placeholder.end()) << "no value for " << w << " of " << l;
                    w = w.substr(0, eq + 1) + v->second;
                }
                spec += (spec.empty() ? "" : ",") + w;
            }
            // Each form writes to the same output name, replacing the file before it. Only the
            // exit status matters here, not which reads were kept.
            runs("--read_filter " + spec,
                 {"-r", smallRef, "-i", small, "--read_filter", spec, "--algo", "Bamsink", dir.file("filtered.bam")});
        }
        EXPECT_GE(forms, 1u) << n[1].str() << " lists no --read_filter line";
    }
    // Together with the check on forms, this keeps the test from passing because the help's layout
    // changed and the patterns matched nothing.
    EXPECT_GE(filters, 3u);
}

// An unknown topic ends with status 1, unlike an unknown algo name under the algo topic, which
// leaves it at 0. Only the first word is reported; "more" does not appear in the answer.
TEST(HelpTopics, UnknownTopicListsTheVisibleTopics) {
    auto r = run({olvexTestBin(), "--help", "nothing", "more"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Unknown --help nothing\n" + kTopicHint + topicLines());
    // The expected list comes from helpTopicNames(), so a topic lost there would vanish from both
    // sides of the comparison. These three are therefore asked for by name.
    for (const char* t : {"algo", "cram_read_options", "cram_write_options"})
        EXPECT_NE(r.err.find(std::string("  olvex --help ") + t + "\n"), std::string::npos) << t;
}

// Calling the program with nothing prints the usage and counts as success. The first line repeats
// the path the program was started with, so the expected text is built from olvexTestBin().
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
    // strtod sets end to the first character it did not use, so the text counts as a number only
    // if end is the terminator: "10." is taken and "10x" is not. Empty text needs its own test, as
    // end would be at the terminator there too.
    auto read = [](const std::string& text, double& value) {
        char* end = nullptr;
        value = strtod(text.c_str(), &end);
        return !text.empty() && end && *end == '\0';
    };
    double x, y;
    // The order matters: x and y hold nothing until read() has set them, and && stops before
    // comparing them if either text is no number. Two equal words therefore give false, and the
    // caller compares them as strings.
    return read(a, x) && read(b, y) && x == y;
}

TEST(HelpTopics, EveryStatedDefaultIsTheBoundFieldsValue) {
    // One option whose stated default is not compared, with the algos it applies to. check()
    // counts each meeting in seen, and the end of the test expects exactly one for each algo
    // named.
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
    // Finds the first "(default: X)" anywhere in a help text, even with a line break after the
    // colon, as \s takes one. X ends at the first closing parenthesis. A default written without
    // the colon, as in "(default 1024)", is not compared.
    const std::regex stated(R"(\(default:\s*([^)]*)\))");
    size_t compared = 0;
    auto check = [&](const std::string& owner, const std::vector<AlgoOptionInfo>& options) {
        for (const AlgoOptionInfo& option : options) {
            std::smatch m;
            if (!option.listed || !std::regex_search(option.help, m, stated)) continue;
            auto exception = std::find_if(exceptions.begin(), exceptions.end(), [&](const Exception& e) {
                return option.name == e.option && std::count(e.algos.begin(), e.algos.end(), owner);
            });
            // The meeting is counted before the comparison is skipped, which is how an entry that
            // has gone stale is noticed later.
            if (exception != exceptions.end()) {
                ++exception->seen;
                continue;
            }
            // The value is read through next, so an option without one must not go on. The
            // assertion leaves only this lambda: the owner's remaining options are skipped, but
            // the loop goes on to the next algo.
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
        // Laid out like the arguments of main: the name alone, then a null pointer, with a count
        // of 1. The cast is there because create() takes char pointers that are not const.
        std::vector<char*> argv = {const_cast<char*>(name.c_str()), nullptr};
        // Whatever construction prints is caught and dropped. GoogleTest allows one capture of
        // standard error at a time, so each must be ended before the next algo starts another.
        testing::internal::CaptureStderr();
        std::unique_ptr<Algo> algo(algoRegistry().at(name)->create(&help, 1, argv.data()));
        testing::internal::GetCapturedStderr();
        check(name, algo->declaredOptions);
    }
    ::Run run;
    // No exception names the owner "olvex", so every default stated among the executable's own
    // options is compared.
    check("olvex", run.optionTable.describe());
    // Fails if the help changes how it writes defaults, so that the pattern finds few or none and
    // hardly anything is compared.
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
    // A directory is read in no fixed order. Sorting makes the runs, and so the failures, come in
    // the same order each time.
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 30u) << folder;
    // A newly shipped algo therefore needs a recorded file before this test passes, and so does a
    // hidden one, since productAlgos() includes those.
    for (const std::string& name : olvex::test::productAlgos())
        EXPECT_TRUE(std::filesystem::exists(folder + "/algo_" + name + ".txt")) << "no recorded help of " << name;
    const int online = get_nprocs();
    for (const auto& file : files) {
        SCOPED_TRACE(file.filename().string());
        std::string text = olvex::test::readFile(file.string());
        // Cuts the first line off the text and returns what follows the tag: "# status: 0" gives
        // "0". Each call consumes its line, so the calls must follow the order of the lines in the
        // file.
        auto take = [&](const std::string& tag) {
            EXPECT_EQ(text.compare(0, tag.size(), tag), 0) << "no " << tag;
            const size_t end = text.find('\n');
            std::string value = text.substr(tag.size(), end - tag.size());
            text.erase(0, end + 1);
            return value;
        };
        std::vector<std::string> argv = {olvexBin()};
        // The arguments are split at blanks, so a recorded argument cannot contain one. A line
        // with nothing after the tag runs the program without arguments.
        std::istringstream words(take("# args:"));
        for (std::string w; words >> w;) argv.push_back(w);
        const int status = std::stoi(take("# status: "));
        take("# stdout:");
        // Everything between the stdout line and this marker is the expected standard output,
        // compared to the last newline. The marker is 10 characters long, hence the step of 10
        // when the rest is taken as standard error.
        const size_t errAt = text.find("# stderr:\n");
        ASSERT_NE(errAt, std::string::npos);
        const std::string out = text.substr(0, errAt);
        std::string err = text.substr(errAt + 10);
        // Fills in what differs between machines: with 8 processors online, {MAX} becomes 32 and
        // {ONLINE} 8. Only the expected standard error is treated this way. The search starts over
        // after each replacement, so a value must not contain its own token.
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
