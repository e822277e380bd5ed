// A file name the program prints goes through displayName
// (src/base/RedactUrl.h), so that an input given as a URL never shows its
// password or signature, whether or not the secret was noted. The printer
// (src/base/Printer.h) masks every text as a whole, but a text alone cannot
// tell where a URL with a blank in its password ends: so every call of the
// printer under src/ (printMessage, printOutput, printMessageText,
// printOutputText, and fprintf or fputs on its messageFile() or
// outputFile()) is named here with its file and line when an argument
// names a file without displayName: a path, file or URL variable
// (`path.c_str()`, `tbiPath.c_str()`, `file`, `paths[i].c_str()`), or
// whatever fills a "%s" that follows "file", "files", "URL", "index" or
// "input" in the format. The few exceptions are listed in kAllowed, each
// with its reason; an exception nothing uses any more is reported too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace ShownNames_test {

namespace fs = std::filesystem;

namespace {

using olvex::test::Token;

struct Allowance {
    const char* file;  // the source's path below src/
    const char* argument;
    const char* reason;
};

const Allowance kAllowed[] = {
    {"algo/assembler/Haplotype.cpp", "file", "the source file of a failed assertion"},
    {"algo/vcalgo/HapBamWriter.cpp", "file", "the source file of a failed assertion"},
    {"readdata/index/GenomeIndex.cpp", "file", "the source file of a failed assertion"},
    {"readdata/ReadNameFilter/StringMdbSet.cpp", "file", "the source file of a failed LMDB call"},
    {"base/http/HTTPRequest.cpp", "path.c_str()", "the request's path, which holds no user information or query"},
    {"readdata/cram/container/cram_file.cpp", "pathOf(fd).c_str()", "pathOf gives the name as displayName shows it"},
};

// Whether `arg` is a name of a file as it stands: a variable (member, array
// item) whose last part names a path, file or URL, or its c_str().
bool namesFile(const std::string& arg) {
    static const std::regex kVariable(R"(([\w.\[\]>-]+?)(\.c_str\(\))?)");
    static const std::regex kFileWord(R"(path|Path|PATH|file|File|url|Url|URL|fname)");
    static const std::regex kNotAName(R"((Count|Size|Num|Line|lineNo|Index|Bytes|Mode|Kind|name|Name)$)");
    std::smatch m;
    if (!std::regex_match(arg, m, kVariable)) return false;
    std::string last = m[1].str();
    for (const char* sep : {".", ">"})
        if (const size_t at = last.rfind(sep); at != std::string::npos) last = last.substr(at + 1);
    return std::regex_search(last, kFileWord) && !std::regex_search(last, kNotAName);
}

// The arguments (by index, the format's being `formatAt`) that fill a "%s"
// of `format` following a word that announces a file name.
std::vector<size_t> fileNameConversions(const std::string& format, size_t formatAt) {
    static const std::regex kAnnounced(R"(\b(file|files|URL|url|index|input)\s*$)", std::regex::icase);
    std::vector<size_t> found;
    size_t arg = formatAt + 1;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') continue;
        const size_t conv = format.find_first_not_of("-+ #0123456789.*hlLzjt", i + 1);
        if (conv == std::string::npos) break;
        if (format[conv] == '%') {
            i = conv;
            continue;
        }
        if (format[conv] == 's' && std::regex_search(format.substr(0, i), kAnnounced)) found.push_back(arg);
        ++arg;
        i = conv;
    }
    return found;
}

// A call of the printer: where its text or format stands among the
// arguments, and whether that is a format.
struct PrinterCall {
    size_t textAt;
    bool format;
};

// The printer's call at tokens[k] with its arguments, or false.
bool printerCallAt(const std::vector<Token>& tokens, size_t k, std::vector<std::vector<Token>>& args,
                   PrinterCall& call) {
    const std::string& name = tokens[k].text;
    const bool printer = name == "printMessage" || name == "printOutput";
    const bool printerText = name == "printMessageText" || name == "printOutputText";
    const bool stdio = name == "fprintf" || name == "fputs";
    if ((!printer && !printerText && !stdio) || !olvex::test::isLibraryCall(tokens, k)) return false;
    args = olvex::test::argumentsOf(tokens, k + 1);
    if (printer || printerText) {
        call = {0, printer};
        return !args.empty();
    }
    // fprintf(STREAM, FORMAT, ...) or fputs(TEXT, STREAM) on the printer's own stream.
    if (args.size() < 2) return false;
    const std::string stream = olvex::test::joinedText(name == "fprintf" ? args.front() : args.back());
    call = {name == "fprintf" ? size_t(1) : size_t(0), name == "fprintf"};
    return stream == "messageFile()" || stream == "outputFile()";
}

struct Finding {
    int line;
    std::string argument;
};

// The arguments of printer calls in `source` that name a file without
// displayName; `calls` counts the calls read.
std::vector<Finding> shownNamesIn(const std::string& source, size_t& calls) {
    std::vector<Finding> found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k < tokens.size(); ++k) {
        std::vector<std::vector<Token>> args;
        PrinterCall call;
        if (tokens[k].kind != Token::kName || !printerCallAt(tokens, k, args, call)) continue;
        ++calls;
        const std::vector<size_t> announced =
            call.format ? fileNameConversions(olvex::test::literalText(args[call.textAt]), call.textAt)
                        : std::vector<size_t>();
        const size_t first = call.format ? call.textAt + 1 : call.textAt;
        const size_t last = call.format ? args.size() : call.textAt + 1;
        for (size_t a = first; a < last; ++a) {
            const std::string arg = olvex::test::joinedText(args[a]);
            const bool shown = arg.find("displayName(") != std::string::npos ||
                               arg.find("redactUrlCredentials(") != std::string::npos ||
                               (!args[a].empty() && args[a].front().kind == Token::kString);
            if (!namesFile(arg) && (shown || std::find(announced.begin(), announced.end(), a) == announced.end()))
                continue;
            found.push_back({args[a].empty() ? tokens[k].line : args[a].front().line, arg});
        }
    }
    return found;
}

}  // namespace

TEST(ShownNames, EveryPrintedFileNameIsShownByDisplayName) {
    const fs::path src = olvex::test::sourceRoot();
    ASSERT_TRUE(fs::is_directory(src)) << src;
    olvex::test::TreeReport report;
    std::set<size_t> used;
    size_t calls = 0;
    for (const fs::path& file : olvex::test::sourceFiles(src)) {
        const std::string rel = fs::relative(file, src).generic_string();
        for (const Finding& f : shownNamesIn(olvex::test::readFile(file.string()), calls)) {
            bool allowed = false;
            for (size_t a = 0; a < std::size(kAllowed) && !allowed; ++a) {
                allowed = rel == kAllowed[a].file && f.argument == kAllowed[a].argument;
                if (allowed) used.insert(a);
            }
            if (!allowed) report.violations.push_back("src/" + rel + ":" + std::to_string(f.line) + ": " + f.argument);
        }
    }
    for (size_t a = 0; a < std::size(kAllowed); ++a)
        if (!used.count(a))
            report.unusedAllowances.push_back(std::string(kAllowed[a].file) + ": " + kAllowed[a].argument);
    // The scan reads the calls it is about.
    EXPECT_GT(calls, 300u);
    olvex::test::expectCleanTree(report, "file names printed without displayName");
}

// One source a row: the printer's calls whose arguments name a file as it
// stands are found, line by line; a name shown by displayName, a literal,
// and other streams are not.
TEST(ShownNames, CheckerFindsNamesPrintedAsTheyStand) {
    const struct {
        const char* label;
        const char* source;
        std::vector<std::string> found;  // "LINE: ARGUMENT"
        size_t calls;
    } cases[] = {
        {"variables",
         "printMessage(\"Failed: %s\\n\", path.c_str());\nprintMessageText(outFile);\n"
         "printOutput(\"%s %d\\n\", paths[i].c_str(), n);",
         {"1: path.c_str()", "2: outFile", "3: paths[i].c_str()"},
         3},
        {"announcedByTheFormat",
         "printMessage(errorFormat(\"Cannot read \" \"file %s: %s\\n\"), where, strerror(e));\n"
         "printMessage(\"input %s, index %s\\n\",\n    a, b);",
         {"1: where", "3: a", "3: b"},
         2},
        {"printerStreams",
         "fprintf(messageFile(), \"%s\\n\", outPath.c_str());\nfputs(url, outputFile());\n"
         "fprintf(out, \"%s\\n\", outPath.c_str());",
         {"1: outPath.c_str()", "2: url"},
         2},
        {"shownOrNotNames",
         "printMessage(\"Failed to open file %s\\n\", displayName(path).c_str());\n"
         "printMessage(\"%s: %d\\n\", fileCount, lineNo);\nprintMessageText(\"file\\n\");\n"
         "log.printMessage(\"%s\", path);\n// printMessage(\"%s\", path);",
         {},
         3},
    };
    for (const auto& c : cases) {
        size_t calls = 0;
        std::vector<std::string> got;
        for (const Finding& f : shownNamesIn(c.source, calls))
            got.push_back(std::to_string(f.line) + ": " + f.argument);
        EXPECT_EQ(got, c.found) << c.label;
        EXPECT_EQ(calls, c.calls) << c.label;
    }
}

}  // namespace ShownNames_test
