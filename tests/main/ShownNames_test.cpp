// A file name printed to standard error goes through displayName
// (src/base/RedactUrl.h), so that an input given as a URL never shows its
// password or signature. Texts built with errorMessage and the messages that
// end a run are redacted whole where they are made or printed; what a call
// of fprintf or fputs formats itself is not, so every such call under src/
// is named here with its file and line when an argument names a file
// without displayName: a path, file or URL variable (`path.c_str()`,
// `tbiPath.c_str()`, `file`, `paths[i].c_str()`), or whatever fills a "%s"
// that follows "file", "files", "URL", "index" or "input" in the format.
// The few exceptions are listed in kAllowed, each with its reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace ShownNames_test {

namespace fs = std::filesystem;

namespace {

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

// The text of `code` with comments blanked out (line breaks kept) and
// string and character literals kept.
std::string withoutComments(const std::string& code) {
    std::string out = code;
    for (size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (c == '"' || c == '\'') {
            for (++i; i < out.size() && out[i] != c; ++i)
                if (out[i] == '\\') ++i;
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '/') {
            for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
        } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
            const size_t end = std::min(out.find("*/", i + 2), out.size() - 2) + 2;
            for (; i < end; ++i)
                if (out[i] != '\n') out[i] = ' ';
        }
    }
    return out;
}

// The arguments of the call whose '(' is at `open`, split at the commas
// outside brackets and literals; none when the call does not end.
std::vector<std::string> callArguments(const std::string& code, size_t open) {
    std::vector<std::string> args(1);
    int depth = 0;
    for (size_t i = open; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"' || c == '\'') {
            const size_t start = i;
            for (++i; i < code.size() && code[i] != c; ++i)
                if (code[i] == '\\') ++i;
            if (depth > 0) args.back() += code.substr(start, i - start + 1);
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            if (depth++ == 0) continue;
        } else if (c == ')' || c == ']' || c == '}') {
            if (--depth == 0) return args;
        } else if (c == ',' && depth == 1) {
            args.emplace_back();
            continue;
        }
        args.back() += c;
    }
    return {};
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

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

// The arguments (by index into `args`, format at 1) that fill a "%s" of the
// format's string literals following a word that announces a file name.
std::vector<size_t> fileNameConversions(const std::vector<std::string>& args) {
    std::string format;  // the literals' texts, escapes as written
    const std::string& text = args[1];
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\') format += text[i++];
            format += text[i];
        }
    }
    static const std::regex kAnnounced(R"(\b(file|files|URL|url|index|input)\s*$)", std::regex::icase);
    std::vector<size_t> found;
    size_t arg = 2;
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

}  // namespace

TEST(ShownNames, EveryPrintedFileNameIsShownByDisplayName) {
    const fs::path src = fs::path(OLVEX_TEST_SRC).parent_path() / "src";
    ASSERT_TRUE(fs::is_directory(src)) << src;
    std::vector<std::string> found;
    size_t calls = 0;
    for (const fs::path& file : olvex::test::sourceFiles(src)) {
        const std::string rel = fs::relative(file, src).string();
        const std::string code = withoutComments(olvex::test::readFile(file.string()));
        for (const std::string call : {"fprintf", "fputs"}) {
            for (size_t at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
                const size_t open = code.find_first_not_of(" \t\n", at + call.size());
                if ((at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_')) ||
                    open == std::string::npos || code[open] != '(')
                    continue;
                const std::vector<std::string> args = callArguments(code, open);
                const bool puts = call == "fputs";
                if (args.size() < 2 || trimmed(puts ? args.back() : args.front()) != "stderr") continue;
                ++calls;
                const size_t first = puts ? 0 : 2, last = puts ? 1 : args.size();
                const std::vector<size_t> announced = puts ? std::vector<size_t>() : fileNameConversions(args);
                for (size_t k = first; k < last; ++k) {
                    const std::string arg = trimmed(args[k]);
                    const bool shown = arg.find("displayName(") != std::string::npos ||
                                       arg.find("redactUrlCredentials(") != std::string::npos ||
                                       arg.rfind("\"", 0) == 0;
                    if (!namesFile(arg) &&
                        (shown || std::find(announced.begin(), announced.end(), k) == announced.end()))
                        continue;
                    bool allowed = false;
                    for (const Allowance& a : kAllowed) allowed |= rel == a.file && arg == a.argument;
                    if (!allowed) {
                        const long line = std::count(code.begin(), code.begin() + long(open), '\n') + 1;
                        found.push_back(rel + ":" + std::to_string(line) + ": " + arg);
                    }
                }
            }
        }
    }
    // The scan reads the calls it is about.
    EXPECT_GT(calls, 300u);
    EXPECT_TRUE(found.empty()) << "file names printed without displayName:\n" << olvex::test::reportLines(found);
}

}  // namespace ShownNames_test
