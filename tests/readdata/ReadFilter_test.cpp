// Read filters: the flag-mask syntax, the registered kinds and their option
// texts, the registry and its builders, and the two help topics as the
// executable prints them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "readdata/FlagFilter.h"
#include "readdata/MapQualFilter.h"
#include "readdata/OverclippingFilter.h"
#include "readdata/ReadFilter.h"
#include "readdata/ReadFilterTestUtil.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace ReadFilter_test {

using olvex::test::makeRead;
using olvex::test::olvexBin;
using olvex::test::run;

namespace {

// A kind that accepts only the option "ok"; hidden from the help.
class HiddenFilter : public ReadFilter {
public:
    HiddenFilter() : ReadFilter("_HiddenFilter") {}
    Read* filter(Read* read) override { return read; }
    // The options must not be null, because a std::string cannot be built from a null pointer. A
    // false result is what makes makeReadFilter return null for "_HiddenFilter,bad".
    bool parseOptions(const char* options) override { return std::string(options) == "ok"; }
};
// Constructing this object during static initialization puts the kind into the registry, so the
// registry tests find it without any setup of their own. It exists in the test program and not in
// the olvex executable that the help test runs.
TemplateReadFilterBuilder<HiddenFilter> hiddenBuilder("_HiddenFilter");

// Compared byte for byte, tabs included. Names are right-aligned in a field of 12 columns after
// two blanks; SUPPLEMENTARY has 13 letters, so its row sticks out by one.
const char kFlagTable[] =
    "          abbr\tflag\tdescr\n"
    "  --------------------------------------------------------------------\n"
    "        PAIRED\t0x1\tpaired-end (or multiple-segment) sequencing technology\n"
    "   PROPER_PAIR\t0x2\teach segment properly aligned according to the aligner\n"
    "         UNMAP\t0x4\tsegment unmapped\n"
    "        MUNMAP\t0x8\tnext segment in the template unmapped\n"
    "       REVERSE\t0x10\tSEQ is reverse complemented\n"
    "      MREVERSE\t0x20\tSEQ of the next segment in the template is reversed\n"
    "         READ1\t0x40\tthe first segment in the template\n"
    "         READ2\t0x80\tthe last segment in the template\n"
    "     SECONDARY\t0x100\tsecondary alignment\n"
    "        QCFAIL\t0x200\tnot passing quality controls\n"
    "           DUP\t0x400\tPCR or optical duplicate\n"
    "  SUPPLEMENTARY\t0x800\tsupplementary alignment\n"
    "\n";

// FlagFilter::usage() and the read_flag_mask help topic must print the same syntax text and differ
// in the name alone, so both tests take their expected text from here.
std::string flagSyntax(const std::string& name) {
    return "  " + name +
           " option supports any combinations of drop and pass,\n"
           "  separated by ',', while drop/pass value could be 'all' or \n"
           "  combination of bam flags separated by '+'.\n"
           "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n" +
           kFlagTable;
}

}  // namespace

// Items apply from left to right to the default mask, drop setting bits and pass clearing them. In
// the first row 0x704 already holds DUP and 0x200, and passing SECONDARY clears 0x100, which
// leaves 0x604. With "1+2+Read1+010" the last piece is decimal ten, 0xa, so the bits join to 0x4b.
// The word "all" acts on the bits above the flags too: 0x80004 becomes 0xfff on drop=all and 0 on
// pass=all, while pass=UNMAP leaves 0x80000 standing.
TEST(ParseReadFlagMask, Masks) {
    struct Case {
        int defaultMask;
        const char* text;
        // Bits that stay set whatever the text passes: pass=UNMAP with 0x4 fixed still gives 0x4,
        // and drop=all with 0x80000 fixed gives 0x80fff, although drop=all by itself removes that
        // bit from the default.
        int fixedMask;
        int expected;
    } cases[] = {
        {0x704, "drop=DUP+0x200,pass=SECONDARY", 0, 0x604},
        {0x4, "pass=UNMAP", 0x4, 0x4},
        {0x704, "", 0, 0x704},
        {0x704, nullptr, 0, 0x704},
        {0x80004, "drop=all", 0, 0xfff},
        {0x80004, "pass=UNMAP", 0, 0x80000},
        {0x80004, "pass=all", 0, 0},
        {0x80004, "drop=all", 0x80000, 0x80fff},
        {0x704, "pass=all,drop=dup", 0, 0x400},
        {0, "drop=1+2+Read1+010", 0, 0x4b},
        {0, "drop=0xfff,pass=4", 0, 0xffb},
        {0x400, "drop=READ2,pass=0x400", 0x400, 0x480},
        {0x10000, "drop=SUPPLEMENTARY+0x1000", 0, 0x10800},  // bits above the flags are not flags
    };
    for (const auto& c : cases) {
        // Streaming a null character pointer is undefined, so the row without a text is named
        // "(null)" in the failure message.
        EXPECT_EQ(parse_read_flag_mask(c.defaultMask, c.text, c.fixedMask), c.expected)
            << std::hex << c.defaultMask << " " << (c.text ? c.text : "(null)") << " " << c.fixedMask;
    }
}

// The parser goes through the whole text before it throws, so one run shows all mistakes in text
// order. In "pass=,drop=X+2,DUP" the 2 is a good flag and prints nothing, and DUP follows a comma
// instead of a '+', so it is taken as an option name and not as a flag.
TEST(ParseReadFlagMask, BadTextsReportEveryItemAndThrow) {
    struct Case {
        const char* text;
        const char* messages;  // what the items print, without the "Error: " prefix
    } cases[] = {
        {"drop=all+DUP", "read_flag_mask: \"all\" cannot be combined with other flags with \"+\"\n"},
        {"drop=", "read_flag_mask: Empty drop\n"},
        {"keep=DUP", "read_flag_mask: Unknown option keep\n"},
        {"drop=DUPE", "read_flag_mask: Unknown bam flag value DUPE\n"},
        {"drop=-1", "read_flag_mask: Unknown bam flag value -1\n"},
        {"drop=0x80000000", "read_flag_mask: Unknown bam flag value 0x80000000\n"},
        {"pass=,drop=X+2,DUP",
         "read_flag_mask: Empty pass\nread_flag_mask: Unknown bam flag value X\n"
         "read_flag_mask: Unknown option DUP\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        // Stays empty if nothing is thrown, which then fails the comparison below; no separate
        // check for a missing exception is needed.
        std::string what;
        try {
            parse_read_flag_mask(0x704, c.text, 0);
        } catch (const std::invalid_argument& e) {
            what = e.what();
        }
        std::string err = testing::internal::GetCapturedStderr();
        // The exception quotes the whole text once and brings its own prefix and newline, while
        // the details about single items go to stderr.
        EXPECT_EQ(what, std::string("Error: read_flag_mask: Invalid value \"") + c.text + "\"\n") << c.text;
        std::string expected;
        // Puts the prefix before each line of the expected messages. An entry in the table must
        // end with a newline, because the strchr result is used without a check.
        for (const char* m = c.messages; *m;) {
            const char* nl = strchr(m, '\n');
            expected += "Error: " + std::string(m, nl + 1);
            m = nl + 1;
        }
        EXPECT_EQ(err, expected) << c.text;
    }
}

// The printed line shows the mask after the text has been applied: 0x80004 with DUP dropped is
// 0x80404.
TEST(ParseReadFlagMask, PrintsTheMaskWhenAsked) {
    setenv("PRINT_READ_FLAG_MASK", "", 1);
    testing::internal::CaptureStderr();
    int mask = parse_read_flag_mask(0x80004, "drop=DUP", 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Cleared before the expectations because other tests in this process compare the whole of
    // stderr and would fail on an extra mask line.
    unsetenv("PRINT_READ_FLAG_MASK");
    EXPECT_EQ(mask, 0x80404);
    // Room for 21 letters and the terminating null, which the strlen check at the end confirms.
    // The expected line uses the same formatter as a helper, so what is compared is the prefix and
    // the mask chosen for printing.
    char letters[22];
    formatFlagLetters(0x80404, letters);
    EXPECT_EQ(err, std::string("read_flag_mask: ") + letters + "\n");
    EXPECT_EQ(strlen(letters), 21u);
}

// Dropping all flags switches the filter to pass mode, where one passed flag is enough to keep a
// read. After "drop=all,pass=READ1+READ2,drop=READ2" only READ1 is passed: 0x80 is dropped, but
// 0xc0 is kept for its 0x40 bit. Dropping 0xfff counts as dropping all, so flag 0x5 is kept for
// UNMAP, although the plain mask 0xffb would catch its 0x1 bit. Without pass mode, one dropped
// flag is enough to lose the read, as 0x401 shows for DUP.
TEST(FlagFilter, KeepsAndDropsByResolvedRules) {
    struct Case {
        const char* text;
        uint16_t flag;
        bool kept;
    } cases[] = {
        {"drop=all,pass=DUP", 0x400, true},
        {"drop=all,pass=DUP", 0, false},
        {"drop=DUP", 0, true},
        {"drop=DUP", 0x401, false},
        {"drop=DUP,pass=DUP", 0x400, true},
        {"drop=all,pass=READ1+READ2,drop=READ2", 0x40, true},
        {"drop=all,pass=READ1+READ2,drop=READ2", 0x80, false},
        {"drop=all,pass=READ1+READ2,drop=READ2", 0xc0, true},
        {"pass=all", 0xfff, true},
        {"pass=all,drop=all", 0, false},
        {"drop=0xfff,pass=UNMAP", 0x4, true},
        {"drop=0xfff,pass=UNMAP", 0x5, true},
    };
    for (const auto& c : cases) {
        FlagFilter f;
        ASSERT_TRUE(f.parseOptions(c.text)) << c.text;
        auto read = makeRead("r", c.flag, 60);
        // A kept read comes back as the same pointer; any other result counts as dropped.
        EXPECT_EQ(f.filter(read.get()) == read.get(), c.kept) << c.text << " flag " << c.flag;
    }
}

// The name given to the constructor must show up in the heading, the example and the syntax text,
// so a name other than the default is used.
TEST(FlagFilter, Usage) {
    FlagFilter f("MyFlags");
    testing::internal::CaptureStderr();
    f.usage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "MyFlags option:\n\n  --read_filter MyFlags,drop=xxx,pass=yyy\n\n" + flagSyntax("MyFlags"));
}

// The threshold is inclusive and is 10 when no option is given: quality 10 stays and 9 goes. The
// rows at 0 and 255 cover both ends of what the option accepts.
TEST(MapQualFilter, ThresholdsFromFilterTexts) {
    struct Case {
        const char* text;
        // Held as an int so that a failure prints a number; a uint8_t would be streamed as a
        // character.
        int mapq;
        bool kept;
    } cases[] = {
        {"MapQualFilter", 10, true},
        {"MapQualFilter", 9, false},
        {"MapQualFilter,min_map_qual=20", 20, true},
        {"MapQualFilter,min_map_qual=20", 19, false},
        {"MapQualFilter,min_map_qual=255", 255, true},
        {"MapQualFilter,min_map_qual=255", 254, false},
        {"MapQualFilter,min_map_qual=0", 0, true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ReadFilter> f(makeReadFilter(c.text));
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(f->name, "MapQualFilter");
        auto read = makeRead("r", 0, uint8_t(c.mapq));
        EXPECT_EQ(f->filter(read.get()) == read.get(), c.kept) << c.text << " mapq " << c.mapq;
    }
    testing::internal::CaptureStderr();
    // An unknown option refuses the whole text, even though a valid threshold follows it, and the
    // caller gets null instead of a filter with defaults.
    EXPECT_EQ(makeReadFilter("MapQualFilter,foo=1,min_map_qual=3"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: MapQualFilter: Unknown option foo\n");
}

// Two kinds of refusal are told apart. Text that is not a whole decimal number gets an error line
// plus a hint without the "Error: " prefix. A proper number outside 0 to 255 gets the range line
// alone, and that includes -5 and a value of twenty digits, which must not wrap into the range.
TEST(MapQualFilter, ThresholdsThatAreNoNumberAreRefused) {
    // Taken as a number, each would be a threshold of 0 that keeps every read.
    const struct {
        // Repeated unchanged in the message, so the blank in " 7" shows up there as a second
        // space.
        const char* value;
        const char* err;
    } cases[] = {
        {"abc",
         "Error: MapQualFilter: Invalid min_map_qual value abc\nMapQualFilter: min_map_qual takes a mapping quality, a "
         "whole number from "
         "0 to 255\n"},
        {"-5", "Error: MapQualFilter: min_map_qual val -5 is out of range [0, 255]\n"},
        {"0x14",
         "Error: MapQualFilter: Invalid min_map_qual value 0x14\nMapQualFilter: min_map_qual takes a mapping quality, "
         "a whole number from "
         "0 to 255\n"},
        {"",
         "Error: MapQualFilter: Invalid min_map_qual value \nMapQualFilter: min_map_qual takes a mapping quality, a "
         "whole number from 0 "
         "to 255\n"},
        {"20x",
         "Error: MapQualFilter: Invalid min_map_qual value 20x\nMapQualFilter: min_map_qual takes a mapping quality, a "
         "whole number from "
         "0 to 255\n"},
        {"1e3",
         "Error: MapQualFilter: Invalid min_map_qual value 1e3\nMapQualFilter: min_map_qual takes a mapping quality, a "
         "whole number from "
         "0 to 255\n"},
        {" 7",
         "Error: MapQualFilter: Invalid min_map_qual value  7\nMapQualFilter: min_map_qual takes a mapping quality, a "
         "whole number from 0 "
         "to 255\n"},
        {"256", "Error: MapQualFilter: min_map_qual val 256 is out of range [0, 255]\n"},
        {"99999999999999999999",
         "Error: MapQualFilter: min_map_qual val 99999999999999999999 is out of range [0, 255]\n"},
    };
    for (const auto& c : cases) {
        const std::string text = std::string("MapQualFilter,min_map_qual=") + c.value;
        testing::internal::CaptureStderr();
        EXPECT_EQ(makeReadFilter(text.c_str()), nullptr) << text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << text;
    }
}

// A read is dropped when it is soft-clipped, at both ends by default or at one end with
// count_both_ends=false, and its aligned length is below min_align_len. So 10S15M is kept by
// default and dropped with count_both_ends=false. The 15 aligned bases of 10S15M5S fail a minimum
// of 16 and meet one of 15, and with a minimum of 0 nothing is too short. The values true and
// false are accepted in any of the letter cases tried here.
TEST(OverclippingFilter, ClipCases) {
    struct Case {
        const char* text;
        const char* cigar;
        bool kept;
    } cases[] = {
        {"OverclippingFilter", "5S30M65S", true},
        {"OverclippingFilter", "10S15M", true},
        {"OverclippingFilter", "10S15M5S", false},
        {"OverclippingFilter", "25M", true},
        {"OverclippingFilter", "5H10S15M5S5H", false},  // hard clips add nothing, nor hide the soft ones
        {"OverclippingFilter", "3H25M2H", true},
        {"OverclippingFilter", "10S5M2I8M5S", false},
        {"OverclippingFilter,count_both_ends=false", "10S15M", false},
        {"OverclippingFilter,count_both_ends=FALSE", "15M10S", false},
        {"OverclippingFilter,count_both_ends=false", "25M", true},
        {"OverclippingFilter,count_both_ends=false", "5S30M", true},
        {"OverclippingFilter,min_align_len=0", "10S1M5S", true},
        {"OverclippingFilter,min_align_len=16,count_both_ends=True", "10S15M5S", false},
        {"OverclippingFilter,min_align_len=15", "10S15M5S", true},
        // The one decimal reading: a sign, leading zeros.
        {"OverclippingFilter,min_align_len=+015", "10S15M5S", true},
    };
    for (const auto& c : cases) {
        std::unique_ptr<ReadFilter> f(makeReadFilter(c.text));
        ASSERT_TRUE(f) << c.text;
        // The cigar alone sets the length of the read: 10S15M5S gives 30 bases, and hard clips
        // around it would add none.
        auto read = makeRead("r", 0, 60, c.cigar);
        EXPECT_EQ(f->filter(read.get()) == read.get(), c.kept) << c.text << " " << c.cigar;
    }
}

// Parsing does not stop at the first mistake. The messages need not follow the text:
// count_both_ends is reported before min_align_len here, although it comes second, so a change to
// the order of the checks shows up in this test.
TEST(OverclippingFilter, EveryBadItemIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(makeReadFilter("OverclippingFilter,min_align_len=-1,count_both_ends=maybe,x=1"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: OverclippingFilter: Unknown count_both_ends val maybe\n"
              "Error: OverclippingFilter: min_align_len val -1 is not an integer >= 0\n"
              "Error: OverclippingFilter: Unknown option x\n");
    // A length is a whole decimal number: never read in part, nor as 0.
    for (const char* value : {"abc", "16x", " 16", "0x10", "1e1", ""}) {
        const std::string text = std::string("OverclippingFilter,min_align_len=") + value;
        testing::internal::CaptureStderr();
        EXPECT_EQ(makeReadFilter(text.c_str()), nullptr) << text;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Error: OverclippingFilter: Invalid min_align_len value ") + value +
                      "\nOverclippingFilter: min_align_len takes a length in bases, a whole number from 0 up\n");
    }
    testing::internal::CaptureStderr();
    // One more than the largest 32-bit int. It must be refused as out of range and not wrap to a
    // negative length.
    EXPECT_EQ(makeReadFilter("OverclippingFilter,min_align_len=2147483648"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: OverclippingFilter: min_align_len val 2147483648 is not an integer >= 0\n");
}

// Bad options and bad names fail differently: refused options give a null pointer, while an
// unknown name ends the process with status 1 and therefore needs a death test.
TEST(ReadFilterRegistry, BuildersAndNames) {
    auto& registry = readFilterRegistry();
    // Looking up a missing name with [] would insert an empty entry that is then dereferenced, so
    // the presence of these two kinds is asserted first.
    ASSERT_TRUE(registry.count("MapQualFilter"));
    ASSERT_TRUE(registry.count("OverclippingFilter"));
    EXPECT_TRUE(registry["MapQualFilter"]->isVisible());
    EXPECT_FALSE(registry["_HiddenFilter"]->isVisible());

    // Without a comma the builder gets no options and the defaults hold.
    std::unique_ptr<ReadFilter> hidden(makeReadFilter("_HiddenFilter"));
    // HiddenFilter refuses all options but "ok", so getting a filter here shows that parseOptions
    // was not asked about a text without a comma.
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->name, "_HiddenFilter");
    EXPECT_EQ(makeReadFilter("_HiddenFilter,bad"), nullptr);
    std::unique_ptr<ReadFilter> ok(makeReadFilter("_HiddenFilter,ok"));
    EXPECT_TRUE(ok);
    // The defaults of the interface.
    EXPECT_FALSE(hidden->reserved());
    EXPECT_FALSE(hidden->needIndelQuals(nullptr));

    // Names match exactly.
    EXPECT_EXIT(makeReadFilter("mapqualfilter,min_map_qual=3"), testing::ExitedWithCode(1),
                "Unknown ReadFilter name mapqualfilter\n");
}

// Help goes to stderr and leaves stdout empty. The first call also shows that an argument after
// the read_flag_mask topic changes nothing.
TEST(ReadFilterHelp, TopicsAsTheExecutablePrintsThem) {
    auto r = run({olvexBin(), "--help", "read_flag_mask", "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "  --read_flag_mask drop=xxx,pass=yyy\n\n" + flagSyntax("read_flag_mask"));

    r = run({olvexBin(), "--help", "read_filter"});
    EXPECT_EQ(r.status, 0);
    // Built from the registry of the test program, so a new visible kind linked into both programs
    // needs no change here. HiddenFilter is registered in this program alone and must be skipped,
    // or the two lists would differ.
    std::string list;
    for (const auto& [name, builder] : readFilterRegistry())
        if (builder->isVisible()) list += "  " + name + "\n";
    // Pins the two known kinds by name and in this order, which the comparison with a list taken
    // from the registry could not do by itself.
    EXPECT_NE(list.find("  MapQualFilter\n  OverclippingFilter\n"), std::string::npos) << list;
    EXPECT_EQ(r.err, "\nAvailable read filters:\n" + list +
                         "\nFor specific read filter help information, type\n"
                         "  olvex --help read_filter read_filter_name\n");

    // Several names may be asked for at once. What follows a comma plays no part in the lookup, so
    // a full filter text prints the same usage as the bare name.
    r = run({olvexBin(), "--help", "read_filter", "OverclippingFilter", "MapQualFilter,min_map_qual=3"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "OverclippingFilter option:\n"
              "\n  --read_filter OverclippingFilter,min_align_len=INT,count_both_ends=true/false\n"
              "\n"
              "MapQualFilter option:\n"
              "\n  --read_filter MapQualFilter,min_map_qual=INT\n"
              "\n");

    // Names are handled in turn: the usage of the first is already printed when the unknown one
    // ends the run with status 1, and OverclippingFilter after it is not reached.
    r = run({olvexBin(), "--help", "read_filter", "MapQualFilter", "NoSuchFilter", "OverclippingFilter"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "MapQualFilter option:\n"
              "\n  --read_filter MapQualFilter,min_map_qual=INT\n"
              "\n"
              "Error: Unknown ReadFilter name NoSuchFilter\n");
}

}  // namespace ReadFilter_test
