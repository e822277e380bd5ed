// One way to read a number from text: a value of a user's file or option is
// read whole and decimal by the shared readers (base/StringUtils.h:
// readWholeNumber, readFiniteNumber, readDecimalInteger, readDecimalReal;
// the data reader of algo/DataReader.h and the option readers build on
// them), never by a C or C++ conversion that reads a prefix ("7x" as 7),
// detects a base ("010" as 8, "0x10" as 16), skips blanks or overflows
// without a word. Any other code under src/ that converts text to a number
// (ato*, strto*, sto*, sscanf and its kin, from_chars, extraction from a
// stream into a number) is named here with its file and line. The few
// exceptions are listed in kAllowed, one line each with its reason; an
// exception nothing uses any more is reported too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace NumberReading_test {

namespace fs = std::filesystem;

namespace {

using olvex::test::LineAllowance;
using olvex::test::Token;

// The shared readers themselves.
const char kReaders[] = "base/StringUtils.cpp";

const LineAllowance kAllowed[] = {
    {"algo/model/VariantExpression.cpp", "from_chars", "auto [ptr, ec] = std::from_chars(begin, end, v);",
     "the fast path of a hot reader: the whole piece, finite and decimal (from_chars reads no base prefix and "
     "no blank); every other text goes to readFiniteNumber"},
    {"algo/model/ForestPayload.cpp", "strtoull", "const unsigned long long v = strtoull(text.c_str(), nullptr, 10);",
     "a model's JSON number its scanner has checked digit by digit, past the signed 64 bits readWholeNumber reads; "
     "overflow is caught by errno"},
    {"readdata/FlagFilter.cpp", "from_chars", "std::from_chars(first, last, value, hex ? 16 : 10);",
     "a read flag as the flag table shows it: the whole piece, decimal or hexadecimal after \"0x\""},
    {"base/ProfileTimer.cpp", "fscanf", "fscanf(f, \"%*s%ld\", &pages);",
     "the system's own /proc/self/statm, for the profile's memory figure"},
};

// The C and C++ library's conversions from text to a number.
const std::set<std::string> kConversions = {
    "atoi",     "atol",      "atoll",   "atof",      "strtol",    "strtoll",  "strtoul",   "strtoull",
    "strtod",   "strtof",    "strtold", "strtoimax", "strtoumax", "strtol_l", "strtoul_l", "strtod_l",
    "strtof_l", "strtold_l", "wcstol",  "wcstoll",   "wcstoul",   "wcstoull", "wcstod",    "wcstof",
    "wcstold",  "stoi",      "stol",    "stoll",     "stoul",     "stoull",   "stof",      "stod",
    "stold",    "sscanf",    "fscanf",  "scanf",     "vsscanf",   "vfscanf",  "vscanf",    "from_chars"};

// Streams text can be read from, and the types of numbers.
const std::set<std::string> kStreams = {"istream",  "istringstream",  "ifstream",      "stringstream",
                                        "fstream",  "wistringstream", "basic_istream", "basic_istringstream",
                                        "iostream", "basic_ifstream"};
const std::set<std::string> kNumberTypes = {"int",       "long",    "short",     "unsigned", "signed",   "float",
                                            "double",    "size_t",  "ssize_t",   "int8_t",   "int16_t",  "int32_t",
                                            "int64_t",   "uint8_t", "uint16_t",  "uint32_t", "uint64_t", "intmax_t",
                                            "uintmax_t", "off_t",   "ptrdiff_t", "streamoff"};

// The conversions in one source: (line, "NAME: why").
std::vector<std::pair<int, std::string>> conversionsIn(const std::string& source, std::vector<std::string>& names) {
    std::vector<std::pair<int, std::string>> found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    auto add = [&](const Token& t, const std::string& name, const std::string& why) {
        found.emplace_back(t.line, name + ": " + why);
        names.push_back(name);
    };
    // The names declared as streams and as numbers.
    std::set<std::string> streams = {"cin"}, numbers;
    for (size_t k = 0; k + 1 < tokens.size(); ++k) {
        if (tokens[k].kind != Token::kName) continue;
        size_t j = k + 1;
        while (j < tokens.size() && (tokens[j].text == "&" || tokens[j].text == "*" ||
                                     (kNumberTypes.count(tokens[k].text) && kNumberTypes.count(tokens[j].text))))
            ++j;
        if (j >= tokens.size() || tokens[j].kind != Token::kName) continue;
        if (kStreams.count(tokens[k].text)) streams.insert(tokens[j].text);
        if (kNumberTypes.count(tokens[k].text)) numbers.insert(tokens[j].text);
    }
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind == Token::kName && kConversions.count(t.text) && olvex::test::isLibraryCall(tokens, k)) {
            add(t, t.text, "converts text to a number outside the shared readers");
            continue;
        }
        // stream >> number [>> number ...]
        if (t.kind != Token::kName || !streams.count(t.text)) continue;
        for (size_t j = k + 1; j + 2 < tokens.size() && tokens[j].text == ">" && tokens[j + 1].text == ">";) {
            const Token& target = tokens[j + 2];
            if (target.kind == Token::kName && numbers.count(target.text))
                add(target, ">>", "extracts " + target.text + " from a stream outside the shared readers");
            j += 3;
        }
    }
    return found;
}

olvex::test::TreeReport checkNumbers(const fs::path& src) {
    // Only a file that spells a conversion or a stream is tokenized.
    static const std::vector<std::string> kHints = {
        "atoi",         "atol",    "atof",     "strto",         "stoi",
        "stol",         "stoul",   "stof",     "stod",          "scanf",
        "from_chars",   "istream", "ifstream", "istringstream", "std::stringstream",
        "std::fstream", "std::cin"};
    return olvex::test::checkTree(src, kReaders, kAllowed, kHints, conversionsIn);
}

TEST(NumberReading, TreeReadsNumbersThroughTheSharedReadersOnly) {
    ASSERT_TRUE(olvex::test::sourceExists(kReaders));
    olvex::test::expectCleanTree(checkNumbers(olvex::test::sourceRoot()),
                                 "numbers read from text outside the shared readers (use base/StringUtils.h: "
                                 "readWholeNumber, readFiniteNumber, readDecimalInteger, readDecimalReal; or "
                                 "algo/DataReader.h for a data file)");
}

// One source a row, each a way to read a number (or none) that the check
// must catch or let through.
TEST(NumberReading, CheckerCatchesEveryConversion) {
    const olvex::test::UseCase cases[] = {
        {"cFunctions",
         "int a = atoi(s);\nlong b = std::strtol(s, &e, 10);\ndouble c = ::strtod(s, nullptr);",
         {"1: atoi", "2: strtol", "3: strtod"}},
        {"scanfKin",
         "if (sscanf(s, \"%d:%d\", &a, &b) != 2) {}\nint n = fscanf(f, \"%ld\", &v);",
         {"1: sscanf", "2: fscanf"}},
        {"cppFunctions",
         "int a = std::stoi(s);\nauto [p, ec] = std::from_chars(b, e, v);\nconst double d = stod(t);",
         {"1: stoi", "2: from_chars", "3: stod"}},
        {"streamIntoNumber",
         "std::istringstream in(text);\nint count = 0;\nstd::string word;\nin >> word >> count;\n"
         "void f(std::istream& is) { double x; is >> x; }",
         {"4: >>", "5: >>"}},
        {"notConversions",
         "int v = x >> 2;\nstd::vector<std::vector<int>> rows;\nbool Reader::strtol(const char* t);\n"
         "r.atoi(s);\nstd::string s = std::to_string(5);\nstd::istringstream in(t);\nstd::string w;\nin >> w;",
         {}},
        {"commentsAndStrings", "// atoi(s) would take 7x\nconst char* t = \"strtol(s)\";\n/* sscanf(s, f, &a) */", {}},
    };
    olvex::test::expectUseLines(conversionsIn, cases);
}

// A small tree: file and line named, an exception lets its own line through
// and no other line of its file, the readers' own file is free, and stale
// exceptions are reported.
TEST(NumberReading, ReportNamesFileAndLineAndStaleExceptions) {
    olvex::test::TempDir dir;
    const fs::path src = olvex::test::writeTree(
        dir, {{"base/StringUtils.cpp", "double d = strtod(t, &e);\n"},
              {"base/ProfileTimer.cpp", "int n = fscanf(f, \"%*s%ld\", &pages);\nint m = fscanf(f, \"%ld\", &more);\n"},
              {"algo/preprocess/TwinflagMark.cpp",
               "// tile:x:y\n\nreturn sscanf(at + 1, \"%d:%d:%d\", &t, &x, &y) == 3;\n"}});
    const olvex::test::TreeReport report = checkNumbers(src);
    olvex::test::expectTreeReport(
        report,
        {"src/algo/preprocess/TwinflagMark.cpp:3: sscanf: converts text to a number outside the shared "
         "readers",
         "src/base/ProfileTimer.cpp:2: fscanf: converts text to a number outside the shared readers"},
        std::size(kAllowed) - 1);
}

}  // namespace

}  // namespace NumberReading_test
