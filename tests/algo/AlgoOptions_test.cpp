// The algo-segment parser: one table of option cases (unknown, missing
// value, repeated, numbers out of range or not whole, positional counts)
// that holds for every algo, since every algo parses through it; the help
// layout; and, for each product algo, that its segment goes through the
// parser and answers the shared cases with its own name.
#include "algo/AlgoOptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/AlgoBuilder.h"
#include "base/OptionKeys.h"
#include "base/StringUtils.h"
#include "support/ProductAlgos.h"

namespace AlgoOptions_test {

namespace {

// The probe's options write straight into these fields, so a field's initial value is also its
// option's default. The defaults case and the "(default: ...)" texts of the help repeat some of
// these values as separate literals, and a change here has to be made there too.
struct Param {
    bool merge = false;
    std::string dbsnp;
    std::vector<std::string> annotations;
    int ploidy = 2;
    int minBaseQual = 17;
    // The row's own kind allows 0 up to LLONG_MAX, so it is the width of this field that sets the
    // real upper end: 4294967295 is stored and 4294967296 is refused, not wrapped to 0.
    uint32_t mask = 0x50704;
    int64_t big = 0;
    double callConf = 30.0;
    float fraction = 0.3f;
    std::string mode = "variant";
};

// An algo whose options cover every kind the parser offers.
class OptionProbe : public Algo {
public:
    // Declares the whole table and parses it inside the constructor, so a refused segment throws
    // from here and no probe comes to exist. The first word becomes the algo's name, which opens
    // its messages. The two counts bound the positional words, and a maximum of -1 leaves them
    // without an upper limit.
    OptionProbe(AlgoContext* ctx, int argc, char** argv, int minArgs = 1, int maxArgs = 1) : Algo(ctx, argv[0]) {
        // Only the traversal bit is set here. The help test finds the HELP_MODE bit as well, and
        // that one has to come from parse().
        modeMask = modeBit(TRAVERSAL_MODE);
        AlgoOptions options;
        // Calls such as letter(), kind() and invalidText() change the row declared just before
        // them, so moving one in the chain gives it to another option. The rows without a help
        // text (merge, mask, big and fraction) are parsed like the rest but left out of the
        // printed help.
        options.flag("merge", param.merge)
            .text("dbsnp", param.dbsnp, "dbSNP file")
            .letter('d')
            .list("annotation", param.annotations, "Annotations to include")
            .integer("ploidy", param.ploidy, "Sample ploidy (default: 2)")
            .kind(NumberKind::ploidy())
            .invalidText(": invalid ploidy ")
            .integer("min_base_qual", param.minBaseQual, "Minimum base quality (default: 17)")
            .kind(NumberKind::baseQuality())
            .integer("mask", param.mask)
            .kind(NumberKind::own("a mask of bits", 0, LLONG_MAX))
            .integer("big", param.big)
            .kind(NumberKind::seed())
            .real("call_conf", param.callConf, "Call confidence level (default: 30)")
            .kind(NumberKind::phredConfidence())
            .real("fraction", param.fraction)
            .kind(NumberKind::ratio())
            .custom("emit_mode", 1, "Emit mode: variant, confident or all\n(default: variant)",
                    [this](const char* arg) {
                        // The reader refuses by throwing, and does so before it assigns, so a
                        // refused word leaves the mode as it was. The parser keeps this message
                        // and adds a second line that names the option.
                        if (std::string(arg) != "variant" && std::string(arg) != "all")
                            throw std::invalid_argument(name + ": unknown emit mode " + arg);
                        param.mode = arg;
                    })
            .usage("Usage for %s:\n  olvex --algo %s [algo_options] output.vcf\n\n")
            .outputs(minArgs, maxArgs);
        // A false return means help mode: the help was printed and no word was read. The fields
        // then keep their defaults and args stays empty.
        if (!options.parse(*this, argc, argv)) return;
        // The table is a local of this constructor, so the positional words are copied out for the
        // tests to read later.
        args = options.args();
    }
    // The result belongs to this method once passed in, hence the delete although nothing is added
    // up.
    void accumulate(const Shard*, Algo::Result* result) override { delete result; }
    Algo::Engine* newEngine(AlgoContext*, int) override { return nullptr; }

    Param param;
    std::vector<std::string> args;
};

// Turns a list of words into the argc and argv pair of a main function. The pointers lead into the
// object's own strings, so it must outlive the parse, and the words must not be added to or
// changed in length afterwards. A copy would still point into the words of the Segment it was
// copied from.
struct Segment {
    std::vector<std::string> words;
    std::vector<char*> argv;
    explicit Segment(std::vector<std::string> w) : words(std::move(w)) {
        // The loop goes by reference because the pointers must lead to the stored strings. With a
        // copy for each turn they would dangle as soon as that turn ended.
        for (auto& word : words) argv.push_back(word.data());
        // Closes the array with a null pointer, as argv has in main.
        argv.push_back(nullptr);
    }
    // Counted from the words and not from argv, which is one longer: {"Probe", "out.vcf"} gives 2
    // while argv holds three entries.
    int argc() const { return int(words.size()); }
};

// An algo with no options of its own, to parse a table for.
class FrameAlgo : public Algo {
public:
    // The name is fixed, whatever the segment's first word is. The table is declared by the test
    // and not by this class, and parse() leaves its findings in the algo's inputPaths, outputPaths
    // and declaredOptions.
    explicit FrameAlgo(AlgoContext* ctx) : Algo(ctx, "Probe") {}
    void accumulate(const Shard*, Algo::Result* result) override { delete result; }
    Algo::Engine* newEngine(AlgoContext*, int) override { return nullptr; }
};

// Returns the text of a refusal, or an empty string when the call came through, which is how the
// tables below spell "accepted". Only std::invalid_argument is caught: an exception of another
// type passes on and fails the test instead of being taken for a refusal.
std::string failureOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Builds a new probe for each row, compares the whole refusal text, and runs the row's check on
// the fields when the segment was accepted. The wording, line breaks included, is thus part of
// what is tested.
TEST(AlgoOptions, SharedCases) {
    // The label only shows up in a failure report. A refused row has a null check, since its
    // constructor threw and there are no fields to look at.
    struct Case {
        const char* what;
        std::vector<std::string> words;  // after the algo name
        std::string error;               // empty: accepted
        std::function<void(const OptionProbe&)> check;
    };
    // Two kinds of number refusal appear below. A text that is a number but lies outside the
    // bounds gets "val ... is" with the bounds, as for 94 in [0, 93]; a text that is no number
    // gets "Invalid ... value" and a line on what the option takes. The ploidy row has its own
    // invalid text, so 0 and abc both get that text and the line after it.
    const Case cases[] = {
        {"defaults",
         {"out.vcf"},
         "",
         [](const OptionProbe& p) {
             EXPECT_FALSE(p.param.merge);
             EXPECT_EQ(p.param.ploidy, 2);
             EXPECT_EQ(p.param.callConf, 30.0);
             // The single output shows that argv[0] is not counted among the positional words.
             EXPECT_EQ(p.args, std::vector<std::string>{"out.vcf"});
         }},
        {"every kind applied, options after the output too",
         {"--merge", "out.vcf", "-d", "db.vcf", "--annotation", "A,B", "--ploidy", "3", "--min_base_qual", "0",
          "--mask", "4294967295", "--big", "-9223372036854775808", "--call_conf", "1e-3", "--emit_mode", "all"},
         "",
         [](const OptionProbe& p) {
             EXPECT_TRUE(p.param.merge);
             EXPECT_EQ(p.param.dbsnp, "db.vcf");
             // One argument of a list option is split at the commas, so "A,B" gives two items.
             EXPECT_EQ(p.param.annotations, (std::vector<std::string>{"A", "B"}));
             EXPECT_EQ(p.param.ploidy, 3);
             EXPECT_EQ(p.param.minBaseQual, 0);
             // This is the largest value a uint32_t holds. Read through a signed 32-bit type it
             // would be refused or come out as -1.
             EXPECT_EQ(p.param.mask, 4294967295u);
             // The lowest 64-bit value has no positive counterpart in the type, so a reader that
             // took the digits first and negated them after would overflow here.
             EXPECT_EQ(p.param.big, INT64_MIN);
             EXPECT_EQ(p.param.callConf, 1e-3);
             EXPECT_EQ(p.param.mode, "all");
             // The output stands between --merge and -d in the segment. Words after the first
             // positional one are still read as options and do not become further outputs.
             EXPECT_EQ(p.args, std::vector<std::string>{"out.vcf"});
         }},
        {"long form of a lettered option",
         {"--dbsnp=x.vcf", "out.vcf"},
         "",
         [](const OptionProbe& p) { EXPECT_EQ(p.param.dbsnp, "x.vcf"); }},
        // An option taken once is refused given twice with different
        // values, before any is applied; alike, it is taken.
        {"given twice, with different values",
         {"--ploidy", "3", "--ploidy", "4", "out.vcf"},
         "Probe: --ploidy is given twice, as \"3\" and as \"4\": it takes one value",
         nullptr},
        {"a letter and its long name are one option",
         {"-d", "a", "--dbsnp", "b", "out.vcf"},
         "Probe: --dbsnp is given twice, as \"a\" and as \"b\": it takes one value",
         nullptr},
        {"the refusal comes before any value is read",
         {"--ploidy", "x", "--ploidy", "y", "out.vcf"},
         "Probe: --ploidy is given twice, as \"x\" and as \"y\": it takes one value",
         nullptr},
        {"given twice alike",
         {"--ploidy", "3", "--ploidy", "3", "-d", "a", "-d", "a", "out.vcf"},
         "",
         [](const OptionProbe& p) {
             // The rule on repeated options compares the arguments, so 3 and 3 pass where 3 and 4
             // are refused. The same holds for an option given by its letter.
             EXPECT_EQ(p.param.ploidy, 3);
             EXPECT_EQ(p.param.dbsnp, "a");
         }},
        {"repeated list: items accumulate",
         {"--annotation", "A", "--annotation", "B,C", "out.vcf"},
         "",
         [](const OptionProbe& p) {
             // Lists are exempt from the rule that an option takes one value: each further use
             // appends its items, in the order of the command line.
             EXPECT_EQ(p.param.annotations, (std::vector<std::string>{"A", "B", "C"}));
         }},
        {"the kind's bounds accepted",
         {"--min_base_qual", "93", "out.vcf"},
         "",
         [](const OptionProbe& p) { EXPECT_EQ(p.param.minBaseQual, 93); }},
        {"unknown long option", {"--no_such", "out.vcf"}, "Probe: unknown option", nullptr},
        {"unknown short option", {"-z", "out.vcf"}, "Probe: unknown option", nullptr},
        {"missing value", {"out.vcf", "--ploidy"}, "Probe: unknown option", nullptr},
        {"value given to a flag", {"--merge=yes", "out.vcf"}, "Probe: unknown option", nullptr},
        {"below range",
         {"--min_base_qual", "-1", "out.vcf"},
         "Error: Probe: min_base_qual val -1 is out of range [0, 93]\n",
         nullptr},
        {"above range",
         {"--min_base_qual", "94", "out.vcf"},
         "Error: Probe: min_base_qual val 94 is out of range [0, 93]\n",
         nullptr},
        {"own invalid text",
         {"--ploidy", "0", "out.vcf"},
         "Probe: invalid ploidy 0\nProbe: --ploidy takes a ploidy, a whole number from 1 up",
         nullptr},
        {"not a number",
         {"--ploidy", "abc", "out.vcf"},
         "Probe: invalid ploidy abc\nProbe: --ploidy takes a ploidy, a whole number from 1 up",
         nullptr},
        {"trailing text",
         {"--ploidy", "2x", "out.vcf"},
         "Probe: invalid ploidy 2x\nProbe: --ploidy takes a ploidy, a whole number from 1 up",
         nullptr},
        {"exponent in an integer",
         {"--ploidy", "1e3", "out.vcf"},
         "Probe: invalid ploidy 1e3\nProbe: --ploidy takes a ploidy, a whole number from 1 up",
         nullptr},
        {"leading blank",
         {"--ploidy", " 2", "out.vcf"},
         "Probe: invalid ploidy  2\nProbe: --ploidy takes a ploidy, a whole number from 1 up",
         nullptr},
        {"empty number",
         {"--ploidy=", "out.vcf"},
         "Probe: invalid ploidy \nProbe: --ploidy takes a ploidy, a whole number from 1 up",
         nullptr},
        {"past the field's type",
         {"--mask", "4294967296", "out.vcf"},
         "Error: Probe: mask val 4294967296 is not an integer >= 0\n",
         nullptr},
        {"past 64 bits",
         {"--big", "9223372036854775808", "out.vcf"},
         "Error: Probe: big val 9223372036854775808 is out of range\n",
         nullptr},
        {"real with trailing text",
         {"--call_conf", "30x", "out.vcf"},
         "Error: Probe: Invalid call_conf value 30x\nProbe: --call_conf takes a Phred-scaled confidence, a number from "
         "0 up\n",
         nullptr},
        // A real is a finite decimal number.
        {"real not a number",
         {"--call_conf", "nan", "out.vcf"},
         "Error: Probe: call_conf val nan is not a double >= 0.000000\n",
         nullptr},
        {"real infinite",
         {"--call_conf", "-inf", "out.vcf"},
         "Error: Probe: call_conf val -inf is not a double >= 0.000000\n",
         nullptr},
        {"real past the doubles",
         {"--call_conf", "1e999", "out.vcf"},
         "Error: Probe: call_conf val 1e999 is not a double >= 0.000000\n",
         nullptr},
        {"real in hexadecimal",
         {"--call_conf", "0x1p3", "out.vcf"},
         "Error: Probe: Invalid call_conf value 0x1p3\nProbe: --call_conf takes a Phred-scaled confidence, a number "
         "from 0 up\n",
         nullptr},
        {"real with an exponent",
         {"--call_conf", "+1e1", "out.vcf"},
         "",
         [](const OptionProbe& p) { EXPECT_EQ(p.param.callConf, 10.0); }},
        // A float field keeps the float nearest the decimal text, not the
        // double narrowed twice or left at 0 for a bad text.
        {"float field rounds the double once",
         {"--fraction", "2.2", "out.vcf"},
         "",
         [](const OptionProbe& p) {
             EXPECT_EQ(p.param.fraction, 2.2f);
             // Widened to double, 2.2f is about 4.8e-8 above 2.2. The exact comparison therefore
             // fails if the stored value is any neighbouring float.
             EXPECT_EQ(double(p.param.fraction), 2.200000047683716);
         }},
        {"float field, not a number",
         {"--fraction", "abc", "out.vcf"},
         "Error: Probe: Invalid fraction value abc\nProbe: --fraction takes a ratio, a number from 0 up\n",
         nullptr},
        {"float field, trailing text",
         {"--fraction", "0.3f", "out.vcf"},
         "Error: Probe: Invalid fraction value 0.3f\nProbe: --fraction takes a ratio, a number from 0 up\n",
         nullptr},
        // Followed by a line naming the option, which it does not.
        {"custom option's own message",
         {"--emit_mode", "some", "out.vcf"},
         "Probe: unknown emit mode some\nProbe: --emit_mode takes a value as its help says (emit mode: variant, "
         "confident or all), not \"some\"",
         nullptr},
        {"an empty item of a list",
         {"--annotation", "A,,B", "out.vcf"},
         "Probe: --annotation holds an empty item in \"A,,B\": it takes one or more items separated by ','",
         nullptr},
        {"a control character",
         {"--annotation", "A\tB", "out.vcf"},
         "Probe: --annotation holds the control character \\t: it takes a value without tabs, line breaks or other "
         "control characters",
         nullptr},
        {"no output", {"--ploidy", "3"}, "Probe: missing output file", nullptr},
        {"two outputs", {"a.vcf", "b.vcf"}, "Probe: extra argument after output", nullptr},
    };
    // Left as constructed, the context is not in help mode, so the rows are really parsed.
    AlgoContext ctx;
    for (const Case& c : cases) {
        // The first word plays the part of argv[0], and the expected messages open with it.
        std::vector<std::string> words = {"Probe"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Segment segment(words);
        // Declared outside the lambda so that the probe lives on for the check. It stays null when
        // the constructor throws.
        std::unique_ptr<OptionProbe> probe;
        std::string error =
            failureOf([&] { probe = std::make_unique<OptionProbe>(&ctx, segment.argc(), segment.argv.data()); });
        // A failed comparison does not stop the loop, so one run reports every row that differs.
        EXPECT_EQ(error, c.error) << c.what;
        // The test for null matters when a row expected to pass is refused: the comparison above
        // has then already failed, and the check must not be run on a missing probe.
        if (probe && c.check) c.check(*probe);
    }
}

// The same probe under different limits: fewer words than the minimum is a missing output, more
// than the maximum an extra argument. With 2 and 2, a single output is still "missing"; with 1 and
// -1, five are accepted.
TEST(AlgoOptions, PositionalCounts) {
    struct Case {
        int min, max;
        int given;
        std::string error;
    };
    const Case cases[] = {
        {0, 1, 0, ""},
        {0, 1, 1, ""},
        {0, 1, 2, "Probe: extra argument after output"},
        {1, -1, 5, ""},
        {1, -1, 0, "Probe: missing output file"},
        {2, 2, 1, "Probe: missing output file"},
    };
    AlgoContext ctx;
    for (const Case& c : cases) {
        std::vector<std::string> words = {"Probe"};
        // Gives distinct names, out0, out1 and so on. A count of 0 leaves the algo name as the
        // only word.
        for (int i = 0; i < c.given; ++i) words.push_back("out" + std::to_string(i));
        Segment segment(words);
        std::string error =
            failureOf([&] { OptionProbe probe(&ctx, segment.argc(), segment.argv.data(), c.min, c.max); });
        EXPECT_EQ(error, c.error) << c.min << ".." << c.max << " given " << c.given;
    }
}

// Pins the help text character by character. Of the ten declared rows, the six with a help text
// are printed, in the order of declaration.
TEST(AlgoOptions, HelpModePrintsUsageAndListedOptionsOnly) {
    AlgoContext ctx;
    // Must be set before the probe is built, since the constructor is what parses.
    ctx.mode = HELP_MODE;
    Segment segment({"Probe", "--no_such", "--ploidy", "0"});  // nothing is parsed in help mode
    // The capture starts before the constructor because the help is written to stderr from inside
    // it.
    testing::internal::CaptureStderr();
    OptionProbe probe(&ctx, segment.argc(), segment.argv.data());
    std::string help = testing::internal::GetCapturedStderr();
    // Both %s of the usage text take the algo's name. A row without a letter is indented as far as
    // the long name of a lettered one, and every help text starts 24 characters in. The line break
    // inside the emit_mode text is followed by the same indent, so its second line stays in the
    // column.
    EXPECT_EQ(help,
              "Usage for Probe:\n  olvex --algo Probe [algo_options] output.vcf\n\n"
              "Options for Probe:\n"
              "  -d, --dbsnp           dbSNP file\n"
              "      --annotation      Annotations to include\n"
              "      --ploidy          Sample ploidy (default: 2)\n"
              "      --min_base_qual   Minimum base quality (default: 17)\n"
              "      --call_conf       Call confidence level (default: 30)\n"
              "      --emit_mode       Emit mode: variant, confident or all\n"
              "                        (default: variant)\n");
    EXPECT_TRUE(probe.modeMask & modeBit(HELP_MODE));
    // The segment held "--ploidy 0", which a run would refuse. The untouched default shows that
    // the value was neither stored nor checked.
    EXPECT_EQ(probe.param.ploidy, 2);
    EXPECT_TRUE(probe.args.empty());
    // An ASSERT, because the lines below index into the list. The count takes in the four rows
    // that the help does not show.
    ASSERT_EQ(probe.declaredOptions.size(), 10u);
    EXPECT_EQ(probe.declaredOptions[1].letter, 'd');
    // Row 0 is --merge, which was declared without a help text.
    EXPECT_FALSE(probe.declaredOptions[0].listed);
    // Row 3 gave its own invalid text. Row 4 did not, and gets one made of ": invalid ", the
    // option's name and a blank.
    EXPECT_EQ(probe.declaredOptions[3].invalidText, ": invalid ploidy ");
    EXPECT_EQ(probe.declaredOptions[4].invalidText, ": invalid min_base_qual ");
}

// The parser outside an algo, as the executable's own words use it: the
// message settings, the one reading of numbers, repeated and checked options
// and the kind of every refusal.
TEST(AlgoOptions, SettingsOutsideAnAlgo) {
    // The starting values differ from what the cases store: capacity begins at 7 so that a stored
    // 0 can be told from a field never written, and "unset" marks a size that was not accepted.
    struct Fields {
        std::vector<std::string> inputs;
        int threads = 1;
        int padding = 0;
        uint32_t capacity = 7;
        std::string size = "unset";
    };
    struct Case {
        const char* what;
        std::vector<std::string> words;  // after the program name
        std::string error;               // empty: accepted
        // An accepted row says POSITIONAL, which is only the value the loop starts from. It stands
        // for "nothing was thrown" there.
        OptionError::Kind kind;
        std::function<void(const Fields&, const AlgoOptions&)> check;
    };
    const Case cases[] = {
        {"repeated items are kept whole, in order",
         {"-i", "a,b", "--input", "c", "topic"},
         "",
         OptionError::POSITIONAL,
         [](const Fields& f, const AlgoOptions& o) {
             // A repeated option keeps each argument as it is, so "a,b" remains one item. A list
             // option would have made two of it.
             EXPECT_EQ(f.inputs, (std::vector<std::string>{"a,b", "c"}));
             EXPECT_EQ(o.args(), std::vector<std::string>{"topic"});
         }},
        {"checked option accepted",
         {"--size", "2g"},
         "",
         OptionError::POSITIONAL,
         [](const Fields& f, const AlgoOptions&) { EXPECT_EQ(f.size, "2g"); }},
        {"checked option refused, field kept",
         {"--size", "2x"},
         "Invalid size 2x",
         OptionError::INVALID_VALUE,
         nullptr},
        {"own invalid text with an empty prefix",
         {"-t", "0"},
         "Invalid thread count 0\n--thread_count takes a number of threads, a whole number from 1 to 64",
         OptionError::INVALID_VALUE,
         nullptr},
        // One reading for every option: a sign, '+' included, then decimal
        // digits; "-0" is 0 wherever 0 is.
        {"a '+' is a sign",
         {"-t", "+2", "--capacity", "-0", "--padding", "-5"},
         "",
         OptionError::POSITIONAL,
         [](const Fields& f, const AlgoOptions&) {
             // The '+' is dropped, "-0" is taken even by an unsigned field, and -5 passes because
             // the padding's kind runs from -100 to 100.
             EXPECT_EQ(f.threads, 2);
             EXPECT_EQ(f.capacity, 0u);
             EXPECT_EQ(f.padding, -5);
         }},
        {"leading zeros are decimal",
         {"-t", "010"},
         "",
         OptionError::POSITIONAL,
         [](const Fields& f, const AlgoOptions&) { EXPECT_EQ(f.threads, 10); }},
        {"no hexadecimal",
         {"-t", "0x10"},
         "Invalid thread count 0x10\n--thread_count takes a number of threads, a whole number from 1 to 64",
         OptionError::INVALID_VALUE,
         nullptr},
        {"no blank before",
         {"-t", " 2"},
         "Invalid thread count  2\n--thread_count takes a number of threads, a whole number from 1 to 64",
         OptionError::INVALID_VALUE,
         nullptr},
        {"no exponent",
         {"--capacity", "1e2"},
         "Invalid capacity 1e2\n--capacity takes a count, a whole number from 0 up",
         OptionError::INVALID_VALUE,
         nullptr},
        {"a negative count",
         {"--capacity", "-1"},
         "Invalid capacity -1\n--capacity takes a count, a whole number from 0 up",
         OptionError::INVALID_VALUE,
         nullptr},
        {"past the type's range",
         {"--capacity", "4294967296"},
         "Invalid capacity 4294967296\n--capacity takes a count, a whole number from 0 up",
         OptionError::INVALID_VALUE,
         nullptr},
        {"unknown option text", {"--bogus"}, "Unknown option", OptionError::UNKNOWN_OPTION, nullptr},
        {"missing value", {"-t"}, "Unknown option", OptionError::UNKNOWN_OPTION, nullptr},
    };
    for (const Case& c : cases) {
        // Fresh fields and a fresh table for each row: the options hold on to the fields they
        // write into, and a value left by one row would hide a missing one in the next.
        Fields fields;
        AlgoOptions options;
        // The calls before the first option set the wording and the positional count for the whole
        // table; those after an option concern that option alone. A refusal is the lead, the
        // option's name and the argument, as in "Invalid capacity -1", unless the row has a text
        // of its own. With this lead, a number out of bounds is worded like a text that is no
        // number.
        options.invalidLead("Invalid ")
            .unknownOptionText("Unknown option")
            .outputs(0, -1)
            .repeated("input", fields.inputs, "Inputs")
            .letter('i')
            .integer("thread_count", fields.threads, "Threads")
            .kind(NumberKind::threads().most(64))
            .letter('t')
            .invalidText("Invalid thread count ")
            .integer("padding", fields.padding)
            .kind(NumberKind::own("a padding in bases", -100, 100))
            .integer("capacity", fields.capacity)
            .kind(NumberKind::count())
            .checked("size", nullptr, [&fields](const char* arg) {
                // A checked option refuses by returning false, and the table then words the
                // message. The field is set only after the test, so a refused argument does not
                // reach it. There is no help text here, which is why "Invalid size 2x" has no
                // second line on what the option takes.
                if (std::string(arg) != "2g") return false;
                fields.size = arg;
                return true;
            });
        std::vector<std::string> words = {"olvex"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Segment segment(words);
        testing::internal::CaptureStderr();  // getopt's own complaints
        std::string error;
        // The starting value is overwritten only in the handler, so it must agree with the kind
        // given in the accepted rows.
        OptionError::Kind kind = OptionError::POSITIONAL;
        try {
            // This overload takes no algo, so there is no algo name to open the messages with. The
            // word "olvex" in argv[0] does not appear in them either.
            options.parse(segment.argc(), segment.argv.data());
        } catch (const OptionError& e) {
            error = e.what();
            kind = e.kind;
        }
        // Ends the capture within the same turn, since GoogleTest allows one stderr capture at a
        // time and the next row starts another.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(kind, c.kind) << c.what;
        if (c.error.empty() && c.check) c.check(fields, options);
        // Only --size writes this field, so in the row that refuses "2x" this shows that the
        // refused text was not stored.
        if (c.kind == OptionError::INVALID_VALUE) {
            EXPECT_EQ(fields.size, "unset") << c.what;
        }
    }
}

// A declared range: the argument is one decimal number within it, as the
// field stores it, or one of the two number messages, which say the range.
TEST(AlgoOptions, DeclaredRanges) {
    // The fields differ in width and type because the parser judges a number by what the field can
    // hold as well as by the declared range.
    struct Fields {
        int count = 5;
        uint8_t quality = 20;
        int64_t wide = 0;
        double share = 0.5;
        double step = 1;
        double positive = 1;
        double any = 0;
        float lod = 2;
        // 1e-50 is an ordinary double above 0, but as a float it becomes 0. The range (0, 1]
        // excludes 0, so the argument is refused.
        float tiny = 0.3f;
        std::string text;
    };
    struct Case {
        std::vector<std::string> words;
        std::string error;  // empty: accepted, then `check`
        // The empty default lets the refused rows leave the check out.
        std::function<void(const Fields&)> check = {};
    };
    // The reason depends on which ends are bounded. A bound below alone gives "not an integer >=
    // 0", bounds on both sides give "out of range [1, 10000]", and no bound gives plain "out of
    // range". Whole numbers too long for 64 bits are still numbers, so they get the range message
    // and not the "Invalid" one. Round brackets mark an end that is itself excluded.
    const std::vector<Case> cases = {
        {{"--count", "-1"}, "Error: Tool: count val -1 is not an integer >= 0\n"},
        {{"--count", "7x"},
         "Error: Tool: Invalid count value 7x\nTool: --count takes a count, a whole number from 0 up\n"},
        {{"--count", "1.5"},
         "Error: Tool: Invalid count value 1.5\nTool: --count takes a count, a whole number from 0 up\n"},
        {{"--count", ""}, "Error: Tool: Invalid count value \nTool: --count takes a count, a whole number from 0 up\n"},
        {{"--count", " 3"},
         "Error: Tool: Invalid count value  3\nTool: --count takes a count, a whole number from 0 up\n"},
        {{"--count", "99999999999"}, "Error: Tool: count val 99999999999 is not an integer >= 0\n"},
        {{"--count", "-99999999999999999999"}, "Error: Tool: count val -99999999999999999999 is not an integer >= 0\n"},
        {{"--count", "007", "--wide", "+12"},
         "",
         [](const Fields& f) {
             EXPECT_EQ(f.count, 7);  // leading zeros are decimal
             EXPECT_EQ(f.wide, 12);
         }},
        {{"--quality", "256"}, "Error: Tool: quality val 256 is out of range [0, 255]\n"},
        {{"--wide", "0"}, "Error: Tool: wide val 0 is out of range [1, 10000]\n"},
        {{"--share", "nan"}, "Error: Tool: share val nan is out of range [0.000000, 1.000000]\n"},
        {{"--share", "-inf"}, "Error: Tool: share val -inf is out of range [0.000000, 1.000000]\n"},
        {{"--share", "2"}, "Error: Tool: share val 2 is out of range [0.000000, 1.000000]\n"},
        {{"--share", "0x1p-1"},
         "Error: Tool: Invalid share value 0x1p-1\nTool: --share takes a fraction, a number from 0 to 1\n"},
        {{"--share", "0.5x"},
         "Error: Tool: Invalid share value 0.5x\nTool: --share takes a fraction, a number from 0 to 1\n"},
        {{"--share", "1", "--step", "0.25"},
         "",
         [](const Fields& f) {
             // A fraction includes both its ends, so 1 is accepted.
             EXPECT_EQ(f.share, 1.0);
             EXPECT_EQ(f.step, 0.25);
         }},
        {{"--step", "0"}, "Error: Tool: step val 0 is out of range (0.000000, 1.000000]\n"},
        {{"--positive", "0"}, "Error: Tool: positive val 0 is not a double > 0.000000\n"},
        {{"--any", "1e999"}, "Error: Tool: any val 1e999 is out of range\n"},
        {{"--any", "-1e300"}, "", [](const Fields& f) { EXPECT_EQ(f.any, -1e300); }},
        // What the field stores counts: a float past its largest value, or
        // one that rounds to 0.
        {{"--lod", "1e39"}, "Error: Tool: lod val 1e39 is not a double >= 0.000000\n"},
        {{"--lod", "3e38"}, "", [](const Fields& f) { EXPECT_EQ(f.lod, 3e38f); }},
        {{"--tiny", "1e-50"}, "Error: Tool: tiny val 1e-50 is out of range (0.000000, 1.000000]\n"},
    };
    for (const Case& c : cases) {
        // Reads the second word without a check, so each row needs an option and its argument.
        SCOPED_TRACE(c.words.front() + " " + c.words[1]);
        Fields f;
        AlgoOptions options;
        // With outputs(0, 0) the segments need no output word and may not have one. The prefix is
        // "Tool" while argv[0] is "tool", so a message built from the wrong one of the two would
        // not match.
        options.prefix("Tool")
            .outputs(0, 0)
            .integer("count", f.count)
            .kind(NumberKind::count())
            .integer("quality", f.quality)
            .kind(NumberKind::mappingQuality())
            .integer("wide", f.wide)
            .kind(NumberKind::own("a width", 1, 10000))
            .real("share", f.share)
            .kind(NumberKind::fraction())
            .real("step", f.step)
            .kind(NumberKind::positiveFraction())
            .real("positive", f.positive)
            .kind(NumberKind::ownReal("a positive number", 0, DBL_MAX, true))
            .real("any", f.any)
            .kind(NumberKind::logOdds())
            .real("lod", f.lod)
            .kind(NumberKind::lodScore())
            .real("tiny", f.tiny)
            .kind(NumberKind::positiveFraction());
        std::vector<std::string> words = {"tool"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Segment segment(words);
        std::string error;
        OptionError::Kind kind = OptionError::POSITIONAL;
        try {
            options.parse(segment.argc(), segment.argv.data());
        } catch (const OptionError& e) {
            error = e.what();
            kind = e.kind;
        }
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) {
            // A number past the range and a text that is no number are the same kind of refusal;
            // only the wording tells them apart.
            EXPECT_EQ(kind, OptionError::INVALID_VALUE);
        } else if (c.check) {
            c.check(f);
        }
    }
    // The range is the declaration's, for the help and the tests.
    Fields f;
    // This table is described and never parsed: the ranges are known as soon as the rows are
    // declared.
    AlgoOptions options;
    options.real("share", f.share).kind(NumberKind::fraction()).real("any", f.any).kind(NumberKind::logOdds());
    const std::vector<AlgoOptionInfo> info = options.describe();
    // Checked before the range is read, since dereferencing an empty optional is undefined.
    ASSERT_TRUE(info[0].range.has_value());
    EXPECT_EQ(info[0].range->doubleReason(), "out of range [0.000000, 1.000000]");
    // An option with no bound on either side still has a range. Its reason names no numbers,
    // because the ends are merely the limits of the type.
    EXPECT_EQ(info[1].range->doubleReason(), "out of range");
    // Only a number has a range.
    EXPECT_THROW(options.text("name", f.text).kind(NumberKind::logOdds()), std::logic_error);
}

// The reasons of the number messages: the bounds a range and its type's
// leave, open ends and one-sided ranges.
TEST(OptionNumbers, RangeReasons) {
    // The two arguments are the limits of the field's type. The range gives no upper end and
    // INT_MAX does not count as one worth stating, so only the lower bound is named.
    EXPECT_EQ(OptionRange::count().integerReason(INT_MIN, INT_MAX), "not an integer >= 0");
    // The same range over a type that ends at 255: that end is now stated, and the reason shows
    // both.
    EXPECT_EQ(OptionRange::count().integerReason(0, 255), "out of range [0, 255]");
    // Above 0, with 0 excluded, means from 1 for whole numbers, and the reason names the first
    // number that is accepted.
    EXPECT_EQ(OptionRange::above(0).integerReason(INT_MIN, INT_MAX), "not an integer >= 1");
    EXPECT_EQ(OptionRange::atLeast(-1).integerReason(INT64_MIN, INT64_MAX), "not an integer >= -1");
    // The four values are the lower end, the upper end, and whether each of them is excluded. An
    // excluded 10 leaves 9 as the largest whole number.
    EXPECT_EQ(OptionRange({-DBL_MAX, 10, false, true}).integerReason(INT_MIN, INT_MAX), "not an integer <= 9");
    EXPECT_EQ(OptionRange::finite().integerReason(INT_MIN, INT_MAX), "out of range");
    EXPECT_EQ(OptionRange::between(2, 5).integerReason(INT_MIN, INT_MAX), "out of range [2, 5]");
    EXPECT_EQ(OptionRange::atLeast(0).doubleReason(), "not a double >= 0.000000");
    // Reals cannot be moved to a next value as whole numbers can, so an excluded end is shown by a
    // round bracket. Bounds are printed with six decimals.
    EXPECT_EQ(OptionRange({0, 0.5, true, true}).doubleReason(), "out of range (0.000000, 0.500000)");
    EXPECT_EQ(OptionRange({-DBL_MAX, 1, false, false}).doubleReason(), "not a double <= 1.000000");
    // The finite range has no bounds to name, yet it still refuses NaN and both infinities. NaN
    // needs care in holds(): each ordered comparison with it is false, so a test for "too small or
    // too large" would let it through.
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) EXPECT_FALSE(OptionRange::finite().holds(v));
    EXPECT_TRUE(OptionRange::fraction().holds(0) && OptionRange::fraction().holds(1));
    // 0 is the one value on which the two fraction ranges differ.
    EXPECT_FALSE(OptionRange::positiveFraction().holds(0));
}

// Number rows worded as sentences read as every other number row does
// (decimal and whole) and keep the clamping of a number past its type: "out
// of range" alone where the range is open on that side, the range's own
// reason where it is bounded.
TEST(AlgoOptions, SentenceNumbers) {
    struct Fields {
        // twoToFive starts at 0, outside its own range, and the other rows still parse. Only an
        // argument that was given is checked, not the field's starting value.
        int atLeast1 = 0, twoToFive = 0, any = 0;
        double fraction = 0.5, open = 0.25;
    };
    struct Case {
        std::vector<std::string> words;
        std::string error;  // empty: accepted
        std::function<void(const Fields&)> check = {};
    };
    // Sentences say "value" instead of "val" and end with a full stop. For --least, 99999999999 is
    // past the int on the open side and gets plain "out of range", while a huge negative number is
    // past the bounded side and gets "not an integer >= 1". A real too small for a double is read
    // as 0, so 1e-400 is accepted by [0, 1], whereas 1e400 overflows and is refused.
    const Case cases[] = {
        {{"--least", "0x10"},
         "Error: Tool: Invalid least value 0x10.\nTool: --least takes a count of at least 1, a whole number from 1 "
         "up.\n"},
        {{"--least", "010"}, "", [](const Fields& f) { EXPECT_EQ(f.atLeast1, 10); }},
        {{"--least", "+7"}, "", [](const Fields& f) { EXPECT_EQ(f.atLeast1, 7); }},
        {{"--least", " +7"},
         "Error: Tool: Invalid least value  +7.\nTool: --least takes a count of at least 1, a whole number from 1 "
         "up.\n"},
        {{"--least", "1e2"},
         "Error: Tool: Invalid least value 1e2.\nTool: --least takes a count of at least 1, a whole number from 1 "
         "up.\n"},
        {{"--least", "0"}, "Error: Tool: least value 0 is not an integer >= 1.\n"},
        {{"--least", "99999999999"}, "Error: Tool: least value 99999999999 is out of range.\n"},
        {{"--least", "-99999999999999999999999"},
         "Error: Tool: least value -99999999999999999999999 is not an integer >= 1.\n"},
        {{"--least", "3O"},
         "Error: Tool: Invalid least value 3O.\nTool: --least takes a count of at least 1, a whole number from 1 "
         "up.\n"},
        {{"--least", "1.5"},
         "Error: Tool: Invalid least value 1.5.\nTool: --least takes a count of at least 1, a whole number from 1 "
         "up.\n"},
        {{"--two_five", "6"}, "Error: Tool: two_five value 6 is out of range [2, 5].\n"},
        {{"--two_five", "99999999999"}, "Error: Tool: two_five value 99999999999 is out of range [2, 5].\n"},
        {{"--any", "-2147483648"}, "", [](const Fields& f) { EXPECT_EQ(f.any, INT_MIN); }},
        {{"--any", "2147483648"}, "Error: Tool: any value 2147483648 is out of range.\n"},
        {{"--any", ""}, "Error: Tool: Invalid any value .\nTool: --any takes a random seed, a whole number.\n"},
        {{"--fraction", "0x1p-1"},
         "Error: Tool: Invalid fraction value 0x1p-1.\nTool: --fraction takes a fraction, a number from 0 to 1.\n"},
        {{"--fraction", "5e-1"}, "", [](const Fields& f) { EXPECT_EQ(f.fraction, 0.5); }},
        {{"--fraction", "1e-400"}, "", [](const Fields& f) { EXPECT_EQ(f.fraction, 0); }},
        {{"--fraction", "1e400"}, "Error: Tool: fraction value 1e400 is out of range [0.000000, 1.000000].\n"},
        {{"--fraction", "nan"}, "Error: Tool: fraction value nan is out of range [0.000000, 1.000000].\n"},
        {{"--fraction", "abc"},
         "Error: Tool: Invalid fraction value abc.\nTool: --fraction takes a fraction, a number from 0 to 1.\n"},
        {{"--open", "0.5"}, "Error: Tool: open value 0.5 is out of range (0.000000, 0.500000).\n"},
        {{"--open", "-inf"}, "Error: Tool: open value -inf is out of range (0.000000, 0.500000).\n"},
    };
    for (const Case& c : cases) {
        Fields f;
        AlgoOptions options;
        // The choice of sentences is made before the rows and holds for the whole table. For the
        // last row the two true arguments exclude both ends, which gives (0, 0.5) and refuses 0.5
        // itself.
        options.prefix("Tool")
            .outputs(0, 0)
            .numberMessages(NumberMessages::SENTENCE)
            .integer("least", f.atLeast1)
            .kind(NumberKind::positiveCount())
            .integer("two_five", f.twoToFive)
            .kind(NumberKind::own("a number from two to five", 2, 5))
            .integer("any", f.any)
            .kind(NumberKind::seed())
            .real("fraction", f.fraction)
            .kind(NumberKind::fraction())
            .real("open", f.open)
            .kind(NumberKind::ownReal("a share below a half", 0, 0.5, true, true));
        std::vector<std::string> words = c.words;
        // Put in front because the first word is argv[0], which the parser skips.
        words.insert(words.begin(), "Tool");
        Segment segment(words);
        SCOPED_TRACE(c.words[0] + " '" + c.words[1] + "'");
        EXPECT_EQ(failureOf([&] { options.parse(segment.argc(), segment.argv.data()); }), c.error);
        if (c.error.empty() && c.check) c.check(f);
    }
    // The debug level of the copy-number algo is read outside a table.
    EXPECT_EQ(readIntegerOption("CNV", "debug", "-02", NumberKind::seed(), INT_MIN, INT_MAX, NumberMessages::SENTENCE),
              -2);
    // Read this way there is no table row behind the number, so the refusal is the one line about
    // the value, without the "takes" line that follows it in the cases above.
    EXPECT_EQ(failureOf([] {
                  readIntegerOption("CNV", "debug", "-0x2", NumberKind::seed(), INT_MIN, INT_MAX,
                                    NumberMessages::SENTENCE);
              }),
              "Error: CNV: Invalid debug value -0x2.\n");
}

// The prefix opens every message; the texts after it keep their defaults.
TEST(AlgoOptions, PrefixOpensEveryMessage) {
    int count = 0;
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"--bogus", "out"}, "Tool: unknown option"},
        {{"--count", "x", "out"},
         "Error: Tool: Invalid count value x\nTool: --count takes a count, a whole number from 0 up\n"},
        {{}, "Tool: missing output file"},
        {{"a", "b"}, "Tool: extra argument after output"},
    };
    for (const auto& c : cases) {
        AlgoOptions options;
        // No outputs() call is made, so this also pins the default of exactly one output: none is
        // missing, two are one too many.
        options.prefix("Tool").integer("count", count).kind(NumberKind::count());
        std::vector<std::string> words = {"tool"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Segment segment(words);
        testing::internal::CaptureStderr();
        EXPECT_EQ(failureOf([&] { options.parse(segment.argc(), segment.argv.data()); }), c.error);
        testing::internal::GetCapturedStderr();
    }
}

// --merge: the output and any number of partial files after it, of which
// only the output is written; without it the positional count holds.
TEST(AlgoOptions, MergeFlagPositionalRule) {
    // The expected outputs of a refused row are left empty and not compared.
    struct Case {
        std::vector<std::string> words;
        std::string error;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {{"out.vcf"}, "", {"out.vcf"}},
        {{"out.vcf", "p1.vcf"}, "Probe: extra argument after output", {}},
        {{"--merge", "out.vcf"}, "", {"out.vcf"}},
        {{"--merge", "out.vcf", "p1.vcf", "p2.vcf"}, "", {"out.vcf"}},
        {{"out.vcf", "p1.vcf", "--merge"}, "", {"out.vcf"}},
        {{"--merge"}, "Probe: missing output file", {}},
    };
    AlgoContext ctx;
    for (const Case& c : cases) {
        std::vector<std::string> words = {"Probe"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        Segment segment(words);
        // The flag is reset for each row, as the table only ever sets it when --merge is given.
        // The count at the end of the loop depends on that.
        bool merge = false;
        FrameAlgo algo(&ctx);
        AlgoOptions options;
        options.mergeFlag(merge);
        const std::string error = failureOf([&] { options.parse(algo, segment.argc(), segment.argv.data()); });
        EXPECT_EQ(error, c.error) << words.size();
        // After a refusal there are no results to compare, and the loop goes on to the next row.
        if (!error.empty()) continue;
        // Only the first positional word is an output, also when --merge comes after the partial
        // files. The rule is therefore applied once all the words have been read.
        EXPECT_EQ(algo.outputPaths, c.outputs);
        // args() still holds the partial files next to the output. For "Probe --merge out.vcf
        // p1.vcf p2.vcf" it has 3 entries, and 3 + 1 for the name equals 5 words less the flag.
        EXPECT_EQ(options.args().size() + 1, words.size() - (merge ? 1 : 0));
    }
}

// Options declared to name files give the files the run compares before it
// writes anything: a text option its last argument, a list option each item,
// a repeated or custom option each argument; the partial files of a merge
// are inputs; what an option's reader adds itself is kept, after them.
TEST(AlgoOptions, FileOptionsNameTheFilesReadAndWritten) {
    struct Case {
        std::vector<std::string> words;
        // The order counts: inputs are compared in sequence, and the positional output comes
        // before a file that an option writes, as with out.vcf before s.txt.
        std::vector<std::string> inputs, outputs;
    };
    const Case cases[] = {
        {{"out.vcf"}, {}, {"out.vcf"}},
        {{"-d", "a.vcf", "-d", "a.vcf", "out.vcf"}, {"a.vcf"}, {"out.vcf"}},
        {{"--known", "k1.vcf,k2.vcf", "--known", "k3.vcf", "--vcf", "v1", "--vcf", "v2", "out.vcf"},
         {"k1.vcf", "k2.vcf", "k3.vcf", "v1", "v2"},
         {"out.vcf"}},
        {{"--summary", "s.txt", "--bundle", "recal=r.vcf", "out.vcf"}, {"r.vcf"}, {"out.vcf", "s.txt"}},
        {{"--merge", "out.vcf", "p1.vcf", "p2.vcf"}, {"p1.vcf", "p2.vcf"}, {"out.vcf"}},
    };
    AlgoContext ctx;
    for (const Case& c : cases) {
        std::vector<std::string> words = {"Probe"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(words.size());
        Segment segment(words);
        bool merge = false;
        std::string dbsnp, summary;
        std::vector<std::string> known, vcfs;
        // Declared before the table because the bundle reader adds to its inputPaths during the
        // parse. That reader cuts the first 6 characters, the length of "recal=", so "recal=r.vcf"
        // adds "r.vcf". Parsing must then add to the list and not replace it.
        FrameAlgo algo(&ctx);
        AlgoOptions options;
        options.mergeFlag(merge)
            .text("dbsnp", dbsnp)
            .letter('d')
            .readsFile()
            .list("known", known)
            .readsFile()
            .repeated("vcf", vcfs)
            .readsFile()
            .text("summary", summary)
            .writesFile()
            // A file named inside a longer text: the reader adds it.
            .custom("bundle", 1, nullptr,
                    [&](const char* arg) { algo.inputPaths.push_back(std::string(arg).substr(6)); });
        // An ASSERT, since the path lists mean nothing after a refusal.
        ASSERT_EQ(failureOf([&] { options.parse(algo, segment.argc(), segment.argv.data()); }), "");
        EXPECT_EQ(algo.inputPaths, c.inputs);
        EXPECT_EQ(algo.outputPaths, c.outputs);
        for (const AlgoOptionInfo& info : algo.declaredOptions) {
            // The bundle option is not among the readers here: it was not declared with
            // readsFile(), although the function behind it adds an input path.
            const bool reads = info.name == "dbsnp" || info.name == "known" || info.name == "vcf";
            EXPECT_EQ(info.file, reads                    ? AlgoOptionInfo::READS_FILE
                                 : info.name == "summary" ? AlgoOptionInfo::WRITES_FILE
                                                          : AlgoOptionInfo::NO_FILE)
                << info.name;
        }
    }
}

// What describe() says of each kind: the bound field's value as a help text
// states it, none for an option that binds no field.
TEST(AlgoOptions, DescribedValues) {
    bool on = false;
    std::string text = "BAM";
    std::vector<std::string> items = {"A", "B"};
    int count = -1;
    double rate = 0.000125;
    float share = 0.3f;  // shown as the float's own shortest text, not 0.300000012
    // A custom row binds no field, so describe() cannot know this value by itself; shownAs()
    // supplies the text, and boundTo() does it for a row that stands for a plain field.
    int mode = 1;
    uint32_t mask = 0x704;
    AlgoOptions options;
    options.flag("on", on)
        .text("text", text)
        .list("items", items)
        .integer("count", count)
        .kind(NumberKind::seed())
        .real("rate", rate)
        .kind(NumberKind::probability())
        .real("share", share)
        .kind(NumberKind::fraction())
        .custom("mode", 1, nullptr, [](const char*) {})
        .shownAs([&mode] { return std::string(mode ? "log" : "linear"); })
        .custom("bound", 1, nullptr, [](const char*) {})
        .boundTo(on)
        .custom("free", 1, nullptr, [](const char*) {})
        .readFlagMask(mask, 0x204u);
    const std::vector<AlgoOptionInfo> described = options.describe();
    // One entry for each row, in the order of declaration. The last two have no value: the custom
    // row without a shownAs() or boundTo(), and the read flag mask, whose argument is a list of
    // rules and not the number in the field.
    const std::vector<std::optional<std::string>> expected = {"false", "BAM", "A,B",   "-1",         "0.000125",
                                                              "0.3",   "log", "false", std::nullopt, std::nullopt};
    // Checked first because the loop indexes both lists up to the expected length.
    ASSERT_EQ(described.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(described[i].value, expected[i]) << described[i].name;
    // The values are read when described, not when declared.
    on = true;
    mode = 0;
    // describe() reads through the bound reference at each call, so the fields must live as long
    // as the table is in use.
    EXPECT_EQ(options.describe()[0].value, "true");
    EXPECT_EQ(options.describe()[6].value, "linear");
}

// --read_flag_mask applies its rules to the field and keeps the fixed bits;
// a bad rule fails with the rule parser's message.
TEST(AlgoOptions, ReadFlagMask) {
    // The field starts at 0x704, the sum of 0x400, 0x200, 0x100 and 0x4. Passing duplicates
    // removes 0x400 and leaves 0x304. Passing unmapped and secondary removes only 0x100 and leaves
    // 0x604, because 0x4 belongs to the fixed bits. The 0 in the refused row is not compared.
    struct Case {
        const char* rules;
        uint32_t mask;
        std::string error;
    };
    const Case cases[] = {
        {"drop=DUP", 0x704, ""},              // already dropped
        {"pass=DUP", 0x304, ""},              // 0x400 passes
        {"pass=UNMAP+SECONDARY", 0x604, ""},  // unmapped (0x4) is fixed
        {"drop=NOSUCH", 0, "Error: read_flag_mask: Invalid value \"drop=NOSUCH\""},
    };
    AlgoContext ctx;
    for (const Case& c : cases) {
        uint32_t mask = 0x704;
        FrameAlgo algo(&ctx);
        AlgoOptions options;
        // The second argument names the bits that no rule can clear, here 0x200 and 0x4.
        options.readFlagMask(mask, 0x204u).outputs(0, 0);
        Segment segment({"Probe", "--read_flag_mask", c.rules});
        testing::internal::CaptureStderr();
        const std::string error = failureOf([&] { options.parse(algo, segment.argc(), segment.argv.data()); });
        testing::internal::GetCapturedStderr();
        // Compares only as much of the message as the row spells out, so the text the rule parser
        // puts after it is left open.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.rules;
        if (c.error.empty()) {
            EXPECT_EQ(mask, c.mask) << c.rules;
        }
    }
}

// Builds a product algo from its segment; its exception text, or "".
std::string buildFailure(AlgoContext& ctx, const std::string& algo, std::vector<std::string> words) {
    // The list was taken by value, so the name can be put in front as argv[0] without touching the
    // caller's words.
    words.insert(words.begin(), algo);
    Segment segment(words);
    // An algo that does get built is destroyed at once, as only the refusal matters. A name that
    // is not in the registry throws std::out_of_range from at(), which failureOf() does not catch,
    // so it cannot pass for a refusal.
    return failureOf(
        [&] { std::unique_ptr<Algo>(algoRegistry().at(algo)->create(&ctx, segment.argc(), segment.argv.data())); });
}

// The algo `name` as help mode builds it: its declared options, no checks
// of a run.
std::unique_ptr<Algo> describedAlgo(const std::string& name) {
    // The context and the segment end with this function. Callers should read only what the algo
    // holds itself, such as modeMask and declaredOptions, and not run it.
    AlgoContext help;
    help.mode = HELP_MODE;
    Segment helpSegment({name});
    // The help text goes to stderr as the algo is built; it is caught and dropped to keep the
    // test's output readable.
    testing::internal::CaptureStderr();
    std::unique_ptr<Algo> described(algoRegistry().at(name)->create(&help, 1, helpSegment.argv.data()));
    testing::internal::GetCapturedStderr();
    return described;
}

// Every product algo parses its segment with the shared parser: in help mode
// it declares its options, and in a run its own name opens each message of
// the shared cases. The run context has neither reference nor inputs, which
// the algos check only after their options.
TEST(AlgoOptions, EveryProductAlgoAnswersTheSharedCases) {
    for (const std::string& name : olvex::test::productAlgos()) {
        // Stops here for an unknown name, before the registry is asked for an entry it lacks.
        ASSERT_TRUE(algoRegistry().count(name)) << name;
        std::unique_ptr<Algo> described = describedAlgo(name);
        ASSERT_TRUE(described);
        EXPECT_TRUE(described->modeMask & modeBit(HELP_MODE)) << name << " did not parse through AlgoOptions";

        AlgoContext run;
        // This capture lasts until the end of the option loop. describedAlgo() opens one of its
        // own, and two cannot overlap, so it has to be called before this line.
        testing::internal::CaptureStderr();
        // Kept for the loop below, where an option without its argument must be refused in the
        // very same words as an unknown one.
        std::string unknown = buildFailure(run, name, {"--zz_no_such_option", "out"});
        // Searching backwards from position 0 can only match at the start, so this asks whether
        // the message begins with the name.
        EXPECT_EQ(unknown.rfind(name + ": ", 0), 0u) << unknown;
        for (const AlgoOptionInfo& option : described->declaredOptions) {
            if (option.hasArg == 1) {
                // The option comes last, so no word is left to serve as its argument. With "out"
                // after it, that word would be taken as the value.
                std::string missing = buildFailure(run, name, {"out", "--" + option.name});
                EXPECT_EQ(missing, unknown) << name << " --" << option.name;
            }
            // Every number row declares its kind, and answers with the
            // number messages, which say its range, in the row's words (a
            // number past the type, where the range is open above, is just
            // "out of range" in sentences); a row with an invalid text of
            // its own in those words, then what it takes.
            const NumberMessages words = option.numberMessages;
            const bool sentence = words == NumberMessages::SENTENCE;
            if (option.number != AlgoOptionInfo::NO_NUMBER) {
                ASSERT_TRUE(option.numberKind) << name << " " << option.name;
            }
            // Builds the expected second line of a refusal. An integer row passes the limits of
            // its field, so the phrase can reflect what the field holds; other rows pass the whole
            // 64-bit range, which adds no limit.
            const std::string takes =
                option.numberKind
                    ? name + ": --" + option.name + " takes " +
                          option.numberKind->takes(option.kind == AlgoOptionInfo::INTEGER ? option.min : LLONG_MIN,
                                                   option.kind == AlgoOptionInfo::INTEGER ? option.max : LLONG_MAX) +
                          (sentence ? "." : "")
                    : "";
            // A field as wide as long long is left out, since its maximum plus one would overflow.
            if (option.kind == AlgoOptionInfo::INTEGER && option.max < LLONG_MAX) {
                const OptionRange& range = *option.range;
                std::string over = std::to_string(option.max + 1);
                // True when the range sets no upper end below the type's own. In sentences a
                // number past it gets plain "out of range", while the other style gives the
                // range's own reason.
                const bool pastOpenEnd = sentence && range.max >= option.max;
                const std::string refused = buildFailure(run, name, {"--" + option.name, over, "out"});
                if (!option.ownWords)
                    EXPECT_EQ(refused,
                              numberOutOfRangeMessage(
                                  name, option.name.c_str(), over.c_str(),
                                  pastOpenEnd ? "out of range" : range.integerReason(option.min, option.max), words));
                else
                    EXPECT_EQ(refused, name + option.invalidText + over + "\n" + takes);
            }
            // A text that is no number is followed by what the option takes.
            if (option.kind == AlgoOptionInfo::INTEGER || option.kind == AlgoOptionInfo::REAL) {
                // "7x" begins with a digit, so a reader that stopped at the first character it
                // could not use would wrongly accept 7.
                const std::string refused = buildFailure(run, name, {"--" + option.name, "7x", "out"});
                const std::string first = option.ownWords ? name + option.invalidText + "7x"
                                                          : invalidValueMessage(name, option.name.c_str(), "7x", words);
                // The standard messages end with a line break, so the "takes" line follows
                // directly and ends with one too. A row's own text has none: the break goes
                // between the two lines and the end stays open, as in "invalid ploidy abc", break,
                // "--ploidy takes ...".
                const bool endsLine = first.back() == '\n';
                EXPECT_EQ(refused, first + (endsLine ? "" : "\n") + takes + (endsLine ? "\n" : ""));
            }
            // A word off a declared list is also answered with what the
            // option takes.
            // A checked number, what its kind takes.
            if (option.kind == AlgoOptionInfo::CHECKED) {
                const std::string refused = buildFailure(run, name, {"--" + option.name, "x7", "out"});
                // What follows the row's own text depends on what is known of its argument: a
                // number kind gives its phrase, a word list gives the accepted words, and a help
                // text alone is quoted. A row with none of these ends after the refused text.
                if (option.number != AlgoOptionInfo::NO_NUMBER) {
                    EXPECT_EQ(refused, name + option.invalidText + "x7\n" + takes);
                } else if (option.words.empty() && !option.help.empty()) {
                    // A text whose form only the help tells: the help.
                    const std::string takes = name + option.invalidText + "x7\n" + name + ": --" + option.name +
                                              " takes a value as its help says (";
                    // Only the beginning is compared, because the message goes on with the row's
                    // help text.
                    EXPECT_EQ(refused.substr(0, takes.size()), takes) << refused;
                } else {
                    const std::string takes = option.words.empty()
                                                  ? ""
                                                  : "\n" + name + ": --" + option.name + " takes " +
                                                        acceptedWords(option.words, option.wordSeparator);
                    EXPECT_EQ(refused, name + option.invalidText + "x7" + takes);
                }
            }
        }
        testing::internal::GetCapturedStderr();
    }
}

// Whether `text` is a number as every option reads one, finite.
bool isOptionNumber(const std::string& text, bool real) {
    // The readers return 0 when the text is a number they can hold. The value itself is not needed
    // here and is thrown away.
    long long whole = 0;
    double number = 0;
    return real ? readDecimalReal(text.c_str(), number) == 0 : readDecimalInteger(text.c_str(), whole) == 0;
}

// `message` with every `spelled` in it read as `plain`, so that the refusal
// of one spelling compares with that of another.
std::string spelledAs(std::string message, const std::string& spelled, const std::string& plain) {
    // An empty text is found at every position, so the loop below would insert the plain form
    // without end.
    if (spelled.empty()) return message;
    // The spelling as a word of its own: "00" in a bound such as 1000 is
    // none.
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (size_t at = 0; (at = message.find(spelled, at)) != std::string::npos;) {
        const size_t end = at + spelled.size();
        // A digit on either side means that the match is part of a longer number. In "1000" the
        // "00" at position 1 follows a digit and is stepped over, so the bound in the message
        // stays whole.
        if ((at > 0 && digit(message[at - 1])) || (end < message.size() && digit(message[end]))) {
            at = end;
            continue;
        }
        message.replace(at, spelled.size(), plain);
        // Moves past what was just inserted, so the replacement is not searched again.
        at += plain.size();
    }
    return message;
}

// One table of spellings through the parser of every product algo, for
// every option whose argument is a number (INTEGER and REAL rows, and the
// custom rows said to read one): a sign and leading zeros are decimal and
// change nothing, so each such spelling has the outcome of the plain number;
// hexadecimal, blanks, text after the number, an exponent in an integer,
// and for a real a NaN or an infinity, are refused naming the option. The
// plain number is the option's default, or 1. An integer just past a bound
// of the option, spelt with a leading zero, is refused as it is without
// one: a leading 0 read as octal would make "0256" 174.
TEST(AlgoOptions, EveryProductAlgoReadsNumbersAlike) {
    // Both tallies are for the end of the test, which demands a minimum number of options and
    // certain algos.
    size_t options = 0;
    std::set<std::string> algosWithNumbers;
    for (const std::string& name : olvex::test::productAlgos()) {
        std::unique_ptr<Algo> described = describedAlgo(name);
        ASSERT_TRUE(described);

        AlgoContext run;
        run.commandLine = "olvex";
        // The outcome of `--OPTION TEXT` (the combined caller reads its
        // numbers after the parse, and refuses --merge only after them).
        auto outcome = [&](const std::string& option, const std::string& text) {
            std::vector<std::string> words = {"--" + option, text, "out"};
            // Added before the name is, so that the name still ends up first as argv[0].
            if (name == "Somscan") words.insert(words.begin(), "--merge");
            words.insert(words.begin(), name);
            Segment segment(words);
            std::string got;
            testing::internal::CaptureStderr();
            // Some algos refuse a number with a runtime_error.
            try {
                std::unique_ptr<Algo>(algoRegistry().at(name)->create(&run, segment.argc(), segment.argv.data()));
            } catch (const std::exception& e) {
                // Catches more than failureOf() does. The text stays empty when the algo was
                // built.
                got = e.what();
            }
            testing::internal::GetCapturedStderr();
            return got;
        };
        for (const AlgoOptionInfo& option : described->declaredOptions) {
            // Keeps the options that take an argument and read it as a number, custom rows
            // included.
            if (option.number == AlgoOptionInfo::NO_NUMBER || option.hasArg != 1) continue;
            const bool real = option.number == AlgoOptionInfo::REAL_NUMBER;
            SCOPED_TRACE(name + " --" + option.name);
            ++options;
            algosWithNumbers.insert(name);
            // The default may be absent, or be a text that is no number; "1" then stands in for
            // it.
            const std::string plain =
                option.value && isOptionNumber(*option.value, real) ? *option.value : std::string("1");
            // This may itself be a refusal, for instance of something checked after the options.
            // The spellings have to reach the same outcome, whichever it is.
            const std::string plainOutcome = outcome(option.name, plain);
            const bool negative = plain[0] == '-';
            // The sign is taken off so that the extra zero goes behind it: -5 becomes "-05", and
            // 30 becomes "030".
            const std::string digits = negative ? plain.substr(1) : plain;

            std::vector<std::string> alike = {(negative ? "-0" : "0") + digits};
            if (!negative) alike.push_back("+" + plain);
            // An exponent of 0 changes nothing, so "30e0" must act like "30". A default already
            // written with an exponent cannot take a second one.
            if (real && plain.find_first_of("eE") == std::string::npos) alike.push_back(plain + "e0");
            for (const std::string& text : alike)
                EXPECT_EQ(spelledAs(outcome(option.name, text), text, plain), plainOutcome) << "'" << text << "'";

            // The last entry is an empty argument, given as a word of its own. It must be refused
            // as no number and not read as 0.
            std::vector<std::string> refused = {"0x64", " 100", "100 ", "abc", "7x", ""};
            // "1e2" and "1.5" are proper reals, so they are in the integer list only. The real
            // list has values that are not finite, a hexadecimal float and a comma used as the
            // decimal point.
            if (real)
                refused.insert(refused.end(), {"nan", "inf", "-inf", "1e999", "0x1p3", "1,5"});
            else
                refused.insert(refused.end(), {"1e2", "1.5", "99999999999999999999"});
            for (const std::string& text : refused) {
                const std::string got = outcome(option.name, text);
                // Naming the option is not enough, since the plain number's own outcome might name
                // it too. The next check therefore asks that the two texts differ.
                EXPECT_NE(got.find(option.name), std::string::npos) << "'" << text << "' gave: " << got;
                EXPECT_NE(got, plainOutcome) << "'" << text << "'";
            }

            if (real) {
                // An exponent is allowed in a real, so 1e2 and 100 must end alike, be it accepted
                // or refused with the same reason.
                EXPECT_EQ(spelledAs(outcome(option.name, "1e2"), "1e2", "100"), outcome(option.name, "100"));
                continue;
            }
            // Just past the bounds the row declares.
            long long lo = option.min, hi = option.max;
            if (option.range) {
                // Narrows the field's limits to the declared range. Open ends lie near the largest
                // double, and converting such a value to long long is undefined, so the bounds are
                // first cut to 9e18, just inside the type. A byte field with a range of 0 to 93
                // gives 0 and 93.
                lo = std::max<long long>(lo, static_cast<long long>(std::max(option.range->min, -9e18)));
                hi = std::min<long long>(hi, static_cast<long long>(std::min(option.range->max, 9e18)));
            }
            // An upper end at INT_MAX or beyond is taken as open and skipped. It must not be
            // negative, because the "0" put in front would land before a minus sign. With an upper
            // end of 93, "094" must be refused exactly as "94" is.
            if (option.kind == AlgoOptionInfo::INTEGER && hi >= 0 && hi < INT_MAX) {
                const std::string past = std::to_string(hi + 1);
                EXPECT_EQ(spelledAs(outcome(option.name, "0" + past), "0" + past, past), outcome(option.name, past));
            }
            // With a lower end of 1 the number below is 0 and its other spelling "00", both
            // without a sign. From 0 down there would be a minus sign.
            if (option.kind == AlgoOptionInfo::INTEGER && lo > 0) {
                const std::string below = std::to_string(lo - 1);
                EXPECT_EQ(spelledAs(outcome(option.name, "0" + below), "0" + below, below),
                          outcome(option.name, below));
            }
        }
    }
    // The sweep reaches each of these algos: one it lost would pass unnoticed.
    for (const char* algo : {"CNV", "Mixscore", "Mixfilter", "Somscan", "Genomegauge", "Depthgauge", "Damagegauge",
                             "Baitgauge", "Indelshift", "Phredmend", "Somdosage", "Taintrate"})
        EXPECT_TRUE(algosWithNumbers.count(algo)) << algo;
    // A floor and not the exact number, so new options do not break it, while a filter that
    // dropped most rows would. The count is of options over all the algos together.
    EXPECT_GT(options, 300u);
}

}  // namespace

}  // namespace AlgoOptions_test
