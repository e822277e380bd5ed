#include "base/ErrorMessage.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything a FILE* receives, through open_memstream.
class Capture {
public:
    Capture() : file_(open_memstream(&data_, &size_)) {}
    ~Capture() {
        if (file_) fclose(file_);
        free(data_);
    }
    FILE* file() { return file_; }
    std::string text() {
        fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    FILE* file_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size() - 1;
        out.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return out;
}

// Call sites in an inline function and a template, next to plain ones, so
// the registration works from every kind of function.
inline const char* inlineSite(int n) { return errorMessage("Inline site %d\n", n); }
template <typename T>
const char* templateSite(T n) {
    return errorMessage("Template site %d\n", static_cast<int>(n));
}

void openOrThrow(const char* path) {
    throw std::runtime_error(errorMessage("Failed to open %s: %s\n", path, strerror(ENOENT)));
}

}  // namespace

TEST(ErrorMessage, FormatsWithErrorPrefix) {
    EXPECT_STREQ(errorMessage("Failed to open %s: %s\n", "x.bam", "No such file or directory"),
                 "Error: Failed to open x.bam: No such file or directory\n");
    EXPECT_STREQ(errorMessage("Fork failed\n"), "Error: Fork failed\n");
    EXPECT_STREQ(errorMessage("%d%% done\n", 50), "Error: 50% done\n");
    EXPECT_STREQ(inlineSite(3), "Error: Inline site 3\n");
    EXPECT_STREQ(templateSite(4L), "Error: Template site 4\n");
    // Usable inside expressions: conditionals, constructor arguments, throw.
    bool cond = true;
    std::string s = cond ? errorMessage("Choice %s\n", "a") : errorMessage("Other choice\n");
    EXPECT_EQ(s, "Error: Choice a\n");
    try {
        openOrThrow("x.bam");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Failed to open x.bam: No such file or directory\n");
    }
}

TEST(ErrorMessage, ErrorFormatPrefixesTheFormat) {
    EXPECT_STREQ(errorFormat("Warning: %s is empty\n"), "Error: Warning: %s is empty\n");
    Capture c;
    fprintf(c.file(), errorFormat("%d reads skipped\n"), 7);
    EXPECT_EQ(c.text(), "Error: 7 reads skipped\n");
}

TEST(ErrorMessage, BufferIsPerThreadAndReused) {
    const char* first = errorMessage("First %d\n", 1);
    const char* second = errorMessage("Second %d\n", 2);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(first, "Error: Second 2\n");

    std::string fromThread;
    const char* mine = errorMessage("Main thread %d\n", 1);
    std::thread t([&] {
        const char* theirs = errorMessage("Worker thread %d\n", 2);
        fromThread = theirs;
        EXPECT_NE(theirs, mine);
    });
    t.join();
    EXPECT_STREQ(mine, "Error: Main thread 1\n");
    EXPECT_EQ(fromThread, "Error: Worker thread 2\n");

    // An earlier result of the same thread may be an argument.
    const char* inner = errorMessage("inner %d\n", 5);
    EXPECT_STREQ(errorMessage("outer [%s]\n", inner), "Error: outer [Error: inner 5\n]\n");
}

TEST(ErrorMessage, LongMessagesAreCutAndTerminated) {
    std::string big(10000, 'x');
    const char* m = errorMessage("Long %s\n", big.c_str());
    ASSERT_EQ(strlen(m), 4095u);
    EXPECT_EQ(std::string(m, 13), "Error: Long x");
    EXPECT_EQ(m[4094], 'x');
}

TEST(ErrorMessage, EveryCallSiteIsRegistered) {
    const ErrorFormatTable& t = ErrorFormatTable::process();
    EXPECT_GE(t.registrations("Fork failed\n"), 2);  // the catalogue's own and the test's
    EXPECT_EQ(t.registrations("Inline site %d\n"), 1);
    EXPECT_EQ(t.registrations("Template site %d\n"), 1);
    EXPECT_EQ(t.registrations("Failed to open %s: %s\n"), 2);
    EXPECT_EQ(t.registrations("Never used anywhere %d\n"), 0);
    EXPECT_EQ(t.registrations("Warning: %s is empty\n"), 1);
}

TEST(ErrorMessage, CatalogueListsEveryFormatOnceInCaseInsensitiveOrder) {
    Capture out, match;
    ErrorFormatTable::process().print(out.file(), match.file(), 1);
    std::vector<std::string> entries;
    std::string text = out.text();
    // Each entry is "-1\t" + format; formats end with their own newline, so
    // split on the "-1\t" markers.
    size_t pos = 0;
    while (pos < text.size()) {
        ASSERT_EQ(text.compare(pos, 3, "-1\t"), 0) << text.substr(pos, 40);
        size_t next = text.find("-1\t", pos + 3);
        // A marker only counts at the start of a line (or after a format
        // without a newline, which this program does not have).
        while (next != std::string::npos && text[next - 1] != '\n') next = text.find("-1\t", next + 1);
        entries.push_back(text.substr(pos + 3, (next == std::string::npos ? text.size() : next) - pos - 3));
        pos = next == std::string::npos ? text.size() : next;
    }
    for (const char* f : {"Fork failed\n", "Failed to open %s: %s\n", "Inline site %d\n", "First %d\n",
                          "Warning: %s is empty\n"})
        EXPECT_EQ(std::count(entries.begin(), entries.end(), std::string(f)), 1) << f;
    for (size_t i = 1; i < entries.size(); ++i)
        EXPECT_LT(strcasecmp(entries[i - 1].c_str(), entries[i].c_str()), 0) << entries[i - 1] << entries[i];
    EXPECT_EQ(match.text(), "");

    // What --query_error_format prints.
    Capture query;
    printErrorFormats(query.file());
    EXPECT_EQ(query.text(), text);
}

// A catalogue with numbered messages, as a future list would hold them.
TEST(ErrorMessage, ReplacementListNumbersMessages) {
    static const char* const list[] = {
        "12) Failed to open %s: %s\n",
        "no parenthesis: ignored\n",
        "3) Warning: %s is empty\n",
        "4) Warning: %s is empty\n",  // same format again: the later line wins
        "x) Fork failed\n",           // no digit: number -1
        nullptr,
    };
    ErrorFormatTable t(list);
    EXPECT_STREQ(t.message("Failed to open %s: %s\n", "x.bam", "No such file or directory"),
                 "12) Failed to open x.bam: No such file or directory\n");
    EXPECT_STREQ(t.message("Not numbered %d\n", 1), "Error: Not numbered 1\n");
    EXPECT_STREQ(t.format("Warning: %s is empty\n"), "4) Warning: %s is empty\n");
    EXPECT_STREQ(t.format("Other %s\n"), "Error: Other %s\n");
    EXPECT_EQ(t.replacement("no parenthesis: ignored\n"), nullptr);
    EXPECT_EQ(t.registrations("Failed to open %s: %s\n"), 2);

    Capture out, match;
    t.print(out.file(), match.file(), 1);
    std::vector<std::string> l = lines(out.text());
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "4\tWarning: %s is empty\n");
    EXPECT_EQ(l[1], "12\tFailed to open %s: %s\n");
    for (size_t i = 2; i < l.size(); ++i) EXPECT_EQ(l[i].compare(0, 3, "-1\t"), 0) << l[i];
    EXPECT_EQ(std::count(l.begin(), l.end(), "-1\tFailed to open %s: %s\n"), 0);
    EXPECT_EQ(std::count(l.begin(), l.end(), "-1\tFork failed\n"), 1);

    // One nearest replaced format per unnumbered one: "Fork failed\n" is one
    // of them and is itself replaced (distance 0).
    std::vector<std::string> m = lines(match.text());
    EXPECT_EQ(m.size(), l.size() - 2);
    for (const auto& s : m) EXPECT_EQ(s.compare(0, 4, "???\t"), 0) << s;
    size_t forkAt = std::find(l.begin(), l.end(), "-1\tFork failed\n") - l.begin();
    EXPECT_EQ(m[forkAt - 2], "???\tFork failed\n");
}

TEST(ErrorMessage, NearestMatchesAreOrderedAndTrimmed) {
    static const char* const list[] = {"1) abcd\n", "2) abxx\n", "3) zzzzzzzz\n", nullptr};
    static const char* const registered[] = {"abce\n", "B %d\n", "b %d\n", "abcd\n", "B %d\n", "abxd\n"};
    ErrorFormatTable t(list, registered, std::size(registered));
    EXPECT_EQ(t.registrations("B %d\n"), 2);
    EXPECT_EQ(t.registrations("abcd\n"), 1);

    // Distances: abce -> abcd 1, abxx 2; abxd -> abcd 1, abxx 1 (a tie: one
    // survives), zzzzzzzz 8; B %d -> abcd 3, abxx 4. "b %d" equals the
    // twice-registered "B %d" case-insensitively and is dropped.
    const std::string numbered = "1\tabcd\n2\tabxx\n3\tzzzzzzzz\n";
    const std::string unnumbered = "-1\tabce\n-1\tabxd\n-1\tB %d\n";
    for (int top : {0, 1, 2}) {
        Capture out, match;
        t.print(out.file(), match.file(), top);
        EXPECT_EQ(out.text(), numbered + unnumbered);
        std::vector<std::string> m = lines(match.text());
        ASSERT_EQ(m.size(), 3u * top);
        if (top == 0) continue;
        size_t k = 0;
        EXPECT_EQ(m[k++], "???\tabcd\n");
        if (top == 2) {
            EXPECT_EQ(m[k++], "???\tabxx\n");
        }
        EXPECT_TRUE(m[k] == "???\tabcd\n" || m[k] == "???\tabxx\n") << m[k];
        ++k;
        if (top == 2) {
            EXPECT_EQ(m[k++], "???\tzzzzzzzz\n");
        }
        EXPECT_EQ(m[k++], "???\tabcd\n");
        if (top == 2) {
            EXPECT_EQ(m[k++], "???\tabxx\n");
        }
    }
}
