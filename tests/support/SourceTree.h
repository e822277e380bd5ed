#pragma once
// The source tree as the tests that hold it to a rule read it (includes go
// down only, files are created one way, numbers are read by the shared
// readers, text leaves through the printer): its C++ files in order, their
// tokens, the calls among them and their arguments' texts, the exceptions a
// rule allows line by line, and the lines of a report; and what every such
// test does with them: find the tree, hold it to the rule, expect it clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <source_location>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

namespace olvex::test {

// The product's source tree, src/ beside tests/.
inline std::filesystem::path sourceRoot() { return std::filesystem::path(OLVEX_TEST_SRC).parent_path() / "src"; }

// Whether the file `rel` (its path below src/, a rule's door) is there, so
// that a scan of a tree not found, or past a door moved elsewhere, never
// passes for a clean one.
inline testing::AssertionResult sourceExists(const std::string& rel) {
    if (std::filesystem::is_regular_file(sourceRoot() / rel)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no file " << rel << " below " << sourceRoot();
}

// The C++ sources (.h, .hpp, .cpp, .cc, .inl) below `src`, in path order.
inline std::vector<std::filesystem::path> sourceFiles(const std::filesystem::path& src) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
        const std::string ext = e.path().extension().string();
        if (e.is_regular_file() && (ext == ".h" || ext == ".hpp" || ext == ".cpp" || ext == ".cc" || ext == ".inl"))
            files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct Token {
    enum Kind { kName, kString, kOther } kind;
    std::string text;  // a string literal with its quotes; punctuation "::" and "->" as one
    int line;
};

// The tokens of C++ source without its comments and preprocessor lines (an
// #include <fstream> creates nothing). Raw string literals are taken whole.
inline std::vector<Token> tokenize(const std::string& src) {
    std::vector<Token> tokens;
    int line = 1;
    bool lineStart = true;
    size_t i = 0;
    const size_t n = src.size();
    auto skipTo = [&](size_t end) {
        for (; i < end && i < n; ++i)
            if (src[i] == '\n') ++line;
    };
    while (i < n) {
        const char c = src[i];
        if (c == '\n') {
            ++line;
            ++i;
            lineStart = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (lineStart && c == '#') {
            // A directive runs to the end of its last continued line.
            while (i < n && src[i] != '\n') {
                if (src[i] == '\\' && i + 1 < n && src[i + 1] == '\n') {
                    ++line;
                    ++i;
                }
                ++i;
            }
            continue;
        }
        lineStart = false;
        if (src.compare(i, 2, "//") == 0) {
            while (i < n && src[i] != '\n') ++i;
            continue;
        }
        if (src.compare(i, 2, "/*") == 0) {
            const size_t end = src.find("*/", i + 2);
            skipTo(end == std::string::npos ? n : end + 2);
            continue;
        }
        const int at = line;
        if (c == 'R' && i + 1 < n && src[i + 1] == '"') {
            const size_t open = src.find('(', i + 2);
            const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
            const size_t end = src.find(close, open);
            const size_t stop = end == std::string::npos ? n : end + close.size();
            tokens.push_back({Token::kString, src.substr(i + 1, stop - i - 1), at});
            skipTo(stop);
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < n && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_')) ++j;
            tokens.push_back({Token::kName, src.substr(i, j - i), at});
            i = j;
            continue;
        }
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < n && src[j] != c) j += src[j] == '\\' ? 2 : 1;
            tokens.push_back({c == '"' ? Token::kString : Token::kOther, src.substr(i, j + 1 - i), at});
            skipTo(j + 1);
            continue;
        }
        if (src.compare(i, 2, "::") == 0 || src.compare(i, 2, "->") == 0) {
            tokens.push_back({Token::kOther, src.substr(i, 2), at});
            i += 2;
            continue;
        }
        tokens.push_back({Token::kOther, std::string(1, c), at});
        ++i;
    }
    return tokens;
}

// Whether `name` is a word of `list`, its words parted by blanks (a rule's
// list of calls or names, split once).
inline bool isListed(const char* list, const std::string& name) {
    static std::map<const char*, std::set<std::string>> sets;
    std::set<std::string>& words = sets[list];
    if (words.empty()) {
        std::istringstream in(list);
        for (std::string w; in >> w;) words.insert(w);
    }
    return words.count(name) > 0;
}

// Whether any of `tokens` (an argument's) is `name`.
inline bool mentions(const std::vector<Token>& tokens, const std::string& name) {
    return std::any_of(tokens.begin(), tokens.end(), [&](const Token& t) { return t.text == name; });
}

// Whether the name at tokens[k] is called as the system's or the standard
// library's function: not a member (a.open(), p->open()), not a class's
// own (IOHandle::open), not a declaration (void truncate(...)).
inline bool isLibraryCall(const std::vector<Token>& tokens, size_t k) {
    if (k + 1 >= tokens.size() || tokens[k + 1].text != "(") return false;
    if (k == 0) return true;
    static const std::set<std::string> kBeforeCalls = {"return", "throw", "else", "do", "case", "co_return"};
    auto isTypeName = [&](size_t j) { return tokens[j].kind == Token::kName && !kBeforeCalls.count(tokens[j].text); };
    const Token& prev = tokens[k - 1];
    if (prev.text == "." || prev.text == "->" || prev.text == "~") return false;
    if (prev.text == "::") {
        if (k < 2 || !isTypeName(k - 2)) return true;  // ::open
        const std::string& scope = tokens[k - 2].text;
        return scope == "std" || scope == "fs" || scope == "filesystem";
    }
    // A declaration: a type name, or one with * or & after it.
    if (isTypeName(k - 1)) return false;
    if ((prev.text == "*" || prev.text == "&") && k >= 2 && isTypeName(k - 2)) return false;
    return true;
}

// The arguments of the call whose "(" is tokens[open], each as its tokens.
inline std::vector<std::vector<Token>> argumentsOf(const std::vector<Token>& tokens, size_t open) {
    std::vector<std::vector<Token>> args(1);
    int depth = 0;
    for (size_t k = open; k < tokens.size(); ++k) {
        const std::string& t = tokens[k].text;
        if (t == "(" || t == "[" || t == "{") {
            if (depth++ == 0) continue;
        } else if (t == ")" || t == "]" || t == "}") {
            if (--depth == 0) break;
        } else if (t == "," && depth == 1) {
            args.emplace_back();
            continue;
        }
        args.back().push_back(tokens[k]);
    }
    return args;
}

// The tokens of an argument as one text, joined without blanks
// ("displayName(path).c_str()", "paths[i].c_str()").
inline std::string joinedText(const std::vector<Token>& tokens) {
    std::string text;
    for (const Token& t : tokens) text += t.text;
    return text;
}

// What the string literals among `tokens` spell, joined, escapes as written
// (the text of a format: errorFormat("Warning: %s " "is empty\n") gives
// "Warning: %s is empty\n"); a raw literal keeps its delimiter and
// parentheses.
inline std::string literalText(const std::vector<Token>& tokens) {
    std::string text;
    for (const Token& t : tokens)
        if (t.kind == Token::kString && t.text.size() >= 2) text += t.text.substr(1, t.text.size() - 2);
    return text;
}

// An exception to a rule of the source tree, for one line: the file (its
// path below src/), the call or name found there, a piece of the line's
// text that tells it from the file's other lines, and why it is right
// there.
struct LineAllowance {
    const char* file;
    const char* name;
    const char* line;
    const char* reason;
};

// The exceptions of a rule held to the uses a check finds. Each exception
// lets one use through: its file, its name and a line holding its piece of
// text; a second use it would fit is a finding like any other, and an
// exception that lets nothing through is stale.
class LineAllowances {
public:
    template <size_t N>
    explicit LineAllowances(const LineAllowance (&list)[N]) : list_(list, list + N), used_(N, false) {}

    // Whether the use of `name` on line `lineText` of `file` is excepted;
    // marks the exception used.
    bool allows(const std::string& file, const std::string& name, std::string_view lineText) {
        for (size_t a = 0; a < list_.size(); ++a)
            if (!used_[a] && file == list_[a].file && name == list_[a].name &&
                lineText.find(list_[a].line) != std::string_view::npos)
                return used_[a] = true;
        return false;
    }
    // "FILE: NAME on \"LINE\" (REASON)" for every exception nothing used.
    std::vector<std::string> unused() const {
        std::vector<std::string> out;
        for (size_t a = 0; a < list_.size(); ++a)
            if (!used_[a])
                out.push_back(std::string(list_[a].file) + ": " + list_[a].name + " on \"" + list_[a].line + "\" (" +
                              list_[a].reason + ")");
        return out;
    }

private:
    std::vector<LineAllowance> list_;
    std::vector<bool> used_;
};

// The text of a file and its lines (from 1; lines[0] is empty).
struct SourceText {
    std::string text;
    std::vector<std::string> lines;
    explicit SourceText(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
        lines.emplace_back();
        std::istringstream split(text);
        for (std::string l; std::getline(split, l);) lines.push_back(l);
    }
    std::string_view line(int n) const {
        return n > 0 && size_t(n) < lines.size() ? std::string_view(lines[size_t(n)]) : std::string_view();
    }
};

// What a rule of the source tree finds: its findings ("src/FILE:LINE: NAME:
// why") and the exceptions nothing used ("FILE: NAME on \"LINE\" (REASON)").
struct TreeReport {
    std::vector<std::string> violations;
    std::vector<std::string> unusedAllowances;
};

// The uses of one source's text a rule finds: (line, "NAME: why"), and each
// use's name appended to `names`.
using SourceUses =
    std::function<std::vector<std::pair<int, std::string>>(const std::string& text, std::vector<std::string>& names)>;

// The same for a rule whose uses depend on the file's place: `rel` is its
// path below src/.
using FileUses = std::function<std::vector<std::pair<int, std::string>>(const std::string& rel, const std::string& text,
                                                                        std::vector<std::string>& names)>;

// Holds every C++ source below `src` but the rule's own `home` to a rule:
// each use `usesOf` finds is a finding unless an exception lets it through.
// A file that holds none of `hints` (when any are given) is not read
// further.
template <size_t N>
TreeReport checkTree(const std::filesystem::path& src, const char* home, const LineAllowance (&allowances)[N],
                     const std::vector<std::string>& hints, const FileUses& usesOf) {
    TreeReport report;
    LineAllowances allowed(allowances);
    for (const std::filesystem::path& file : sourceFiles(src)) {
        const std::string rel = file.lexically_relative(src).generic_string();
        if (rel == home) continue;
        const SourceText source(file);
        if (!hints.empty() && std::none_of(hints.begin(), hints.end(), [&](const std::string& h) {
                return source.text.find(h) != std::string::npos;
            }))
            continue;
        std::vector<std::string> names;
        const auto uses = usesOf(rel, source.text, names);
        for (size_t u = 0; u < uses.size(); ++u)
            if (!allowed.allows(rel, names[u], source.line(uses[u].first)))
                report.violations.push_back("src/" + rel + ":" + std::to_string(uses[u].first) + ": " + uses[u].second);
    }
    report.unusedAllowances = allowed.unused();
    return report;
}

template <size_t N>
TreeReport checkTree(const std::filesystem::path& src, const char* home, const LineAllowance (&allowances)[N],
                     const std::vector<std::string>& hints, const SourceUses& usesOf) {
    return checkTree(src, home, allowances, hints,
                     FileUses([&](const std::string&, const std::string& text, std::vector<std::string>& names) {
                         return usesOf(text, names);
                     }));
}

// The lines of a report, each indented by two blanks, for a failure message.
inline std::string reportLines(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += "  " + l + "\n";
    return s;
}

// Expects a rule's report on the whole tree to be clean: no finding (the
// failure lists them after `rule`, which says what they are and which door
// to use instead) and no exception that nothing uses. A failure names the
// caller's line.
inline void expectCleanTree(const TreeReport& report, const std::string& rule,
                            const std::source_location at = std::source_location::current()) {
    const testing::ScopedTrace trace(at.file_name(), int(at.line()), "the rule held over " + sourceRoot().string());
    EXPECT_TRUE(report.violations.empty()) << rule << ":\n" << reportLines(report.violations);
    EXPECT_TRUE(report.unusedAllowances.empty()) << "exceptions that nothing uses any more (remove them):\n"
                                                 << reportLines(report.unusedAllowances);
}

// The uses `usesOf` finds in `source`, each as "LINE: NAME" (the name an
// exception would give): what a rule's table of cases expects.
inline std::vector<std::string> useLines(const SourceUses& usesOf, const std::string& source) {
    std::vector<std::string> names;
    const std::vector<std::pair<int, std::string>> uses = usesOf(source, names);
    std::vector<std::string> lines;
    for (size_t u = 0; u < uses.size(); ++u) lines.push_back(std::to_string(uses[u].first) + ": " + names[u]);
    return lines;
}

// A row of a rule's table of cases: a source, and the uses its finder must
// name there as "LINE: NAME" (none where it must let the source through).
struct UseCase {
    std::string label;
    std::string source;
    std::vector<std::string> found;
};

// Expects `usesOf` to name in each case's source exactly the uses the case
// lists, in order. A failure names the case and the caller's line.
inline void expectUseLines(const SourceUses& usesOf, std::span<const UseCase> cases,
                           const std::source_location at = std::source_location::current()) {
    const testing::ScopedTrace trace(at.file_name(), int(at.line()), "the rule's finder on its cases");
    for (const UseCase& c : cases) EXPECT_EQ(useLines(usesOf, c.source), c.found) << c.label;
}

// A file of a small tree a rule is tried on: its path below src/ and its
// text.
struct TreeFile {
    std::string path;
    std::string text;
};

// Writes `files` below dir/src, with the folders they need; returns that
// src/.
inline std::filesystem::path writeTree(const TempDir& dir, const std::vector<TreeFile>& files) {
    const std::filesystem::path src = std::filesystem::path(dir.path()) / "src";
    for (const TreeFile& f : files) {
        std::filesystem::create_directories((src / f.path).parent_path());
        writeFile((src / f.path).string(), f.text);
    }
    return src;
}

// Expects a rule's report on a small tree: exactly `violations`, in order,
// and `unused` exceptions that nothing used (listed on a failure). A
// failure names the caller's line.
inline void expectTreeReport(const TreeReport& report, const std::vector<std::string>& violations, size_t unused,
                             const std::source_location at = std::source_location::current()) {
    const testing::ScopedTrace trace(at.file_name(), int(at.line()), "the rule held over a small tree");
    EXPECT_EQ(report.violations, violations);
    EXPECT_EQ(report.unusedAllowances.size(), unused) << reportLines(report.unusedAllowances);
}

}  // namespace olvex::test
