/*
 * Checks that one table of option rows yields both a help listing and a getopt parser that agree
 * with those rows. helpText captures printHelp's output in memory for exact comparison, while
 * parseAll drives parse until it returns -1 and records what getopt left in optarg, longindex and
 * optind. Those variables belong to the whole process and not to a table, so a test that changes
 * one restores it, and a new table has to begin its parse without the position an earlier one left
 * behind.
 */
#include "algo/OptionTable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace OptionTable_test {

namespace {

// Runs printHelp into a memory stream.
template <class... Args>
std::string helpText(const OptionTable& table, const char* header, Args... args) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    table.printHelp(f, header, args...);
    // The stream sets buf and len for good only when it is flushed or closed, so the text is
    // copied after fclose. The buffer comes from malloc and is the caller's to free.
    fclose(f);
    std::string text(buf, len);
    free(buf);
    return text;
}

std::string blanks(int n) { return std::string(n, ' '); }

// One help listing: the rows to add in order, the header (null for none) and the exact bytes
// expected. The label in what is printed when the comparison fails.
struct LayoutCase {
    const char* what;
    std::vector<OptionSpec> rows;
    const char* header;
    std::string expected;
};

TEST(OptionTable, HelpLayout) {
    // These strings are declared before cases because the rows hold their c_str() pointers. A row
    // starts with 8 characters, either "  -x, --" or six blanks and "--", so 15 characters of name
    // end at 23 and leave one blank before column 24. With 16 the name reaches column 24 and the
    // help moves down a line; with 22 it ends at 30.
    const std::string name22 = "abcdefghijklmnopqrstuv";  // 22 characters
    const std::string name15 = "abcdefghijklmno";
    const std::string name16 = "abcdefghijklmnop";
    std::vector<LayoutCase> cases = {
        {"empty table prints nothing, not even the header", {}, "\nOptions:\n", ""},
        {"letter row padded to column 24",
         {{"input", 1, 'i', "Read input"}},
         nullptr,
         "  -i, --input           Read input\n"},
        {"letterless row padded to column 24",
         {{"interval", 1, 0, "Interval string"}},
         "\nOptions:\n",
         "\nOptions:\n      --interval        Interval string\n"},
        {"23 characters stay on the line with one blank",
         {{name15.c_str(), 0, 0, "h"}},
         nullptr,
         "      --abcdefghijklmno h\n"},
        {"24 characters push the help to the next line",
         {{name16.c_str(), 0, 0, "h"}},
         nullptr,
         "      --abcdefghijklmnop\n" + blanks(24) + "h\n"},
        {"22-character name with letter prints 30 characters, help on the next line",
         {{name22.c_str(), 1, 'x', "Long one"}},
         nullptr,
         "  -x, --abcdefghijklmnopqrstuv\n" + blanks(24) + "Long one\n"},
        {"multi-line help indents every further line",
         {{"mode", 1, 'm', "first line\nsecond line\n\nfourth"}},
         nullptr,
         "  -m, --mode            first line\n" + blanks(24) + "second line\n" + blanks(24) + "\n" + blanks(24) +
             "fourth\n"},
        {"a trailing newline ends the last line",
         {{"mode", 1, 'm', "only line\n"}},
         nullptr,
         "  -m, --mode            only line\n"},
        {"null help hides the row",
         {{"shown", 0, 0, "Shown"}, {"hidden", 0, 'z', nullptr}, {"after", 0, 'a', "After"}},
         nullptr,
         "      --shown           Shown\n  -a, --after           After\n"},
        {"only hidden rows print just the header", {{"passthru", 0, 0, nullptr}}, "\nOptions:\n", "\nOptions:\n"},
    };
    for (const auto& c : cases) {
        // A fresh table per case, since add only appends and rows of the case before would show up
        // in the listing.
        OptionTable table;
        for (const auto& r : c.rows) table.add(r);
        EXPECT_EQ(helpText(table, c.header), c.expected) << c.what;
    }
}

TEST(OptionTable, HelpHeaderTakesPrintfArguments) {
    OptionTable table;
    table.add({"output", 1, 'o', "Output"});
    EXPECT_EQ(helpText(table, "Options for %s (%d):\n", "Bamsink", 3),
              "Options for Bamsink (3):\n  -o, --output          Output\n");
}

// What one parse step returned. c is the option's letter, 0 for a row without a letter, or '?' for
// a refused word; the name is filled only for 0, where c alone cannot tell rows apart.
struct Parsed {
    int c;
    std::string name;  // row name for letterless options
    std::string arg;   // "" when optarg is null
    bool operator==(const Parsed&) const = default;
};

// Collects the steps of a whole parse, and the operands too when rest is not null. argv points
// into the strings of args, so args must stay unchanged until the parse is over.
std::vector<Parsed> parseAll(OptionTable& table, std::vector<std::string>& args, std::vector<std::string>* rest) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // getopt expects argv[argc] to be null, so the terminator is added here and left out of argc,
    // which counts args.
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());
    std::vector<Parsed> out;
    int longindex = -1, c;
    // longindex is read only when c is 0, because getopt leaves it untouched for a short letter.
    // Using it as an index into rows() relies on the parser listing its long options in row order.
    while ((c = table.parse(argc, argv.data(), &longindex)) != -1) {
        out.push_back({c, c == 0 ? table.rows()[longindex].name : "", optarg ? optarg : ""});
    }
    // getopt has moved the operands behind the options by now, so they run from optind to the end.
    if (rest)
        for (int i = optind; i < argc; ++i) rest->push_back(argv[i]);
    return out;
}

// The second field is getopt's argument kind: 0 none, 1 required, 2 optional. The row with a null
// name ends the array, and rows with null help must still parse.
const OptionSpec kRows[] = {
    {"reference", 1, 'r', "Reference"}, {"input", 1, 'i', "Input"},   {"skip_no_coor", 0, 0, "Skip"},
    {"opt", 2, 'o', nullptr},           {"verbose", 0, 'v', nullptr}, {"temp_dir", 1, 0, "Temp"},
    {nullptr, 0, 0, nullptr},
};

TEST(OptionTable, ParsesShortLongLetterlessAndPermutesOperands) {
    OptionTable table;
    table.addOptions(kRows);
    // "extra" stands among the options and has to be moved behind them, while "--" makes "-last"
    // an operand despite its dash. The optional argument of opt is given attached, as -oX and
    // --opt=Y, the forms in which getopt takes it.
    std::vector<std::string> args = {"olvex", "-r", "ref.fa",  "--input",       "a.bam",      "extra", "--skip_no_coor",
                                     "-oX",   "-v", "--opt=Y", "--reference=z", "--temp_dir", "/t",    "--",
                                     "-last"};
    std::vector<std::string> rest;
    auto got = parseAll(table, args, &rest);
    std::vector<Parsed> want = {{'r', "", "ref.fa"}, {'i', "", "a.bam"},   {0, "skip_no_coor", ""},
                                {'o', "", "X"},      {'v', "", ""},        {'o', "", "Y"},
                                {'r', "", "z"},      {0, "temp_dir", "/t"}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(rest, (std::vector<std::string>{"extra", "-last"}));
}

TEST(OptionTable, UnknownOptionAndMissingArgumentGiveQuestionMark) {
    int savedOpterr = opterr;
    opterr = 0;  // keep getopt's own messages out of the test log
    OptionTable table;
    table.addOptions(kRows);
    // Three different failures: an unknown long name, an unknown letter, and an option whose
    // required argument is missing because it is the last word. None of them ends the parse, so
    // three entries come back.
    std::vector<std::string> args = {"olvex", "--nope", "-q", "--input"};
    auto got = parseAll(table, args, nullptr);
    opterr = savedOpterr;
    ASSERT_EQ(got.size(), 3u);
    for (const auto& p : got) EXPECT_EQ(p.c, '?');
}

TEST(OptionTable, FromGetoptArrayHasNoHelpAndParses) {
    static const struct option longopts[] = {
        {"thread_count", required_argument, nullptr, 't'},
        {"passthru", no_argument, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    OptionTable table(longopts);
    // The all-zero row ends the array and is not counted as an option. Both rows lack help, yet
    // the table is not empty, so the header is still printed.
    ASSERT_EQ(table.rows().size(), 2u);
    EXPECT_EQ(helpText(table, "\nOptions:\n"), "\nOptions:\n");
    std::vector<std::string> args = {"olvex", "-t", "8", "--passthru"};
    EXPECT_EQ(parseAll(table, args, nullptr), (std::vector<Parsed>{{'t', "", "8"}, {0, "passthru", ""}}));
}

TEST(OptionTable, AddingRowsRebuildsTheParser) {
    OptionTable table;
    table.add({"alpha", 0, 'a', "A"});
    std::vector<std::string> first = {"p", "-a"};
    EXPECT_EQ(parseAll(table, first, nullptr), (std::vector<Parsed>{{'a', "", ""}}));
    // Added after the table has already parsed once. The next parse must know the new letter,
    // still know alpha by its long name, and start again at the front of another vector.
    table.add({"beta", 1, 'b', "B"});
    std::vector<std::string> second = {"p", "-b", "1", "--alpha"};
    EXPECT_EQ(parseAll(table, second, nullptr), (std::vector<Parsed>{{'b', "", "1"}, {'a', "", ""}}));
}

TEST(OptionTable, NewTableStartsCleanAfterAnAbandonedParse) {
    // The first parse stops inside the cluster "-ab"; the next table parses
    // another argument vector from its start, not from the stale "b".
    OptionTable first;
    first.add({"a", 0, 'a', "A"}).add({"b", 0, 'b', "B"});
    std::string prog = "p", cluster = "-ab";
    char* argv1[] = {prog.data(), cluster.data(), nullptr};
    int longindex;
    // A single step, so getopt still points at the "b" inside the cluster when the second table is
    // built.
    EXPECT_EQ(first.parse(2, argv1, &longindex), 'a');

    OptionTable second;
    second.add({"c", 0, 'c', "C"});
    std::vector<std::string> args = {"p", "-c"};
    EXPECT_EQ(parseAll(second, args, nullptr), (std::vector<Parsed>{{'c', "", ""}}));
}

}  // namespace

}  // namespace OptionTable_test
