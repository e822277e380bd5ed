#include "base/ErrorMessage.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ErrorMessage_test {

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
    // A cut inside a URL's password: the message is masked whole before it
    // is cut, so no piece of the password is left.
    big = std::string(4040, 'x') + " then http://alice:Cutpass" + std::string(3000, 'y') + "@h/x.bam";
    m = errorMessage("Long %s\n", big.c_str());
    EXPECT_EQ(std::string(m), "Error: Long " + std::string(4040, 'x') + " then http://***@h/x.bam\n");
    EXPECT_EQ(std::string(m).find("Cutpass"), std::string::npos);
}

TEST(ErrorMessage, EveryCallSiteIsRegistered) {
    const ErrorFormatTable& t = ErrorFormatTable::process();
    EXPECT_GE(t.registrations("Fork failed\n"), 2);  // the catalogue's own and the test's
    EXPECT_EQ(t.registrations("Inline site %d\n"), 1);
    EXPECT_EQ(t.registrations("Template site %d\n"), 1);
    EXPECT_GE(t.registrations("Failed to open %s: %s\n"), 2);  // program sites use it too
    EXPECT_EQ(t.registrations("Never used anywhere %d\n"), 0);
    EXPECT_EQ(t.registrations("Warning: %s is empty\n"), 1);
}

TEST(ErrorMessage, CatalogueListsEveryFormatOnceInCaseInsensitiveOrder) {
    // An injected registration list, duplicates and a format without a
    // trailing newline included: the output is exact.
    static const char* const none[] = {nullptr};
    static const char* const registered[] = {
        "beta %d\n", "Alpha %s\n", "beta %d\n", "no newline %d", "ALPHA2\n", "alpha2\n",
    };
    ErrorFormatTable injected(none, registered, sizeof registered / sizeof *registered);
    Capture exact, exactMatch;
    injected.print(exact.file(), exactMatch.file(), 1);
    // "ALPHA2" and "alpha2" are equal under the case-insensitive order, so
    // only the first inserted (the more often registered first) stays.
    std::string got = exact.text();
    EXPECT_EQ(got.find("-1\tAlpha %s\n"), 0u) << got;
    EXPECT_NE(got.find("-1\tbeta %d\n"), std::string::npos) << got;
    EXPECT_NE(got.find("-1\tno newline %d"), std::string::npos) << got;
    EXPECT_LT(got.find("-1\tAlpha %s\n"), got.find("-1\tbeta %d\n"));
    EXPECT_LT(got.find("-1\tbeta %d\n"), got.find("-1\tno newline %d"));
    EXPECT_EQ(exactMatch.text(), "");

    // The process catalogue: every format of the program once; formats may
    // lack a trailing newline, so look for each entry as a whole marker.
    Capture out, match;
    ErrorFormatTable::process().print(out.file(), match.file(), 1);
    std::string text = out.text();
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
        return n;
    };
    for (const char* f :
         {"Fork failed\n", "Failed to open %s: %s\n", "Inline site %d\n", "First %d\n", "Warning: %s is empty\n"})
        EXPECT_EQ(count(std::string("-1\t") + f), 1u) << f;
    EXPECT_LT(text.find("-1\tFailed to open %s: %s\n"), text.find("-1\tFork failed\n"));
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
    EXPECT_GE(t.registrations("Failed to open %s: %s\n"), 2);  // program sites use it too

    Capture out, match;
    t.print(out.file(), match.file(), 1);
    std::vector<std::string> l = lines(out.text());
    ASSERT_GE(l.size(), 3u);
    EXPECT_EQ(l[0], "4\tWarning: %s is empty\n");
    EXPECT_EQ(l[1], "12\tFailed to open %s: %s\n");
    for (size_t i = 2; i < l.size(); ++i) EXPECT_EQ(l[i].compare(0, 3, "-1\t"), 0) << l[i];
    // Formats without a trailing newline run into the next entry, so entries
    // are counted by their "-1\t" marks rather than by lines.
    const std::string text = out.text();
    auto marksBefore = [&](size_t end) {
        size_t n = 0;
        for (size_t p = text.find("-1\t"); p != std::string::npos && p < end; p = text.find("-1\t", p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(text.find("-1\tFailed to open %s: %s\n"), std::string::npos);
    size_t forkPos = text.find("-1\tFork failed\n");
    ASSERT_NE(forkPos, std::string::npos);
    EXPECT_EQ(text.find("-1\tFork failed\n", forkPos + 1), std::string::npos);

    // One nearest replaced format per unnumbered one: "Fork failed\n" is one
    // of them and is itself replaced (distance 0).
    std::vector<std::string> m = lines(match.text());
    EXPECT_EQ(m.size(), marksBefore(text.size()));
    for (const auto& s : m) EXPECT_EQ(s.compare(0, 4, "???\t"), 0) << s;
    size_t forkAt = marksBefore(forkPos);
    ASSERT_LT(forkAt, m.size());
    EXPECT_EQ(m[forkAt], "???\tFork failed\n");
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

}  // namespace ErrorMessage_test
