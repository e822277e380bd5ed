// The printer: every text goes to its stream masked as a whole, with one
// write, never cut and never interleaved with another thread's text.
#include "base/Printer.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "base/RedactUrl.h"

namespace Printer_test {

namespace {

const std::string kPassword = "Printer1 pass/word#x?y";
const std::string kUrl = "http://alice:" + kPassword + "@h:81/in.bam";

// What `print` writes to standard error and standard output.
struct Printed {
    std::string err, out;
};
Printed capture(const std::function<void()>& print) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    print();
    Printed p;
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

// Each way in, to its stream: the URL's password, noted or cut apart by
// the call's arguments, never shows.
TEST(Printer, EveryWayInIsMaskedWhole) {
    noteUrlSecrets(kUrl);
    const std::string shown = "http://***@h:81/in.bam";
    const struct {
        const char* label;
        std::function<void()> print;
        std::string err, out;
    } cases[] = {
        {"printMessage", [] { printMessage("Failed to open %s: %s\n", kUrl.c_str(), "No such file"); },
         "Failed to open " + shown + ": No such file\n", ""},
        {"printMessageText", [] { printMessageText("Failed: " + kUrl + "\n"); }, "Failed: " + shown + "\n", ""},
        {"printOutput", [] { printOutput("%s\n", kUrl.c_str()); }, "", shown + "\n"},
        {"printOutputText", [] { printOutputText(kUrl); }, "", shown},
        {"messageFile", [] { fprintf(messageFile(), "a %s b %d\n", kUrl.c_str(), 7); }, "a " + shown + " b 7\n", ""},
        {"outputFile", [] { fputs(kUrl.c_str(), outputFile()); }, "", shown},
        // A URL made of two arguments of one call is masked whole, as is a
        // URL never noted.
        {"split", [] { fprintf(messageFile(), "%s%s\n", "https://bob:", "Unnoted2@h/x?X-Amz-Signature=abc"); },
         "https://***@h/x?X-Amz-Signature=***\n", ""},
        {"the password alone", [] { printMessage("server: %s\n", kPassword.c_str()); }, "server: ***\n", ""},
        {"a log line", [] { Logger("Tag").print(kLogWarn, "reading %s", kUrl.c_str()); }, "", ""},
        {"nothing to mask", [] { printMessage("%d%% done, %s\n", 50, "chr1"); }, "50% done, chr1\n", ""},
    };
    for (const auto& c : cases) {
        const Printed p = capture(c.print);
        EXPECT_EQ(p.out, c.out) << c.label;
        if (std::string(c.label) == "a log line") {
            EXPECT_TRUE(std::regex_search(p.err, std::regex(" Tag WARN :reading http://\\*\\*\\*@h:81/in\\.bam\n$")))
                << p.err;
        } else {
            EXPECT_EQ(p.err, c.err) << c.label;
        }
        EXPECT_EQ((p.err + p.out).find("pass/word"), std::string::npos) << c.label;
    }
}

// Hostile texts pass as they are, byte for byte: empty, blank, control
// bytes and NUL, bytes that are no UTF-8, a lone '%', a URL with nothing
// after its scheme.
TEST(Printer, HostileTextsPassByteForByte) {
    const std::string texts[] = {"",
                                 " ",
                                 "\t\r\x1b[31m\x7f\n",
                                 std::string("a\0b\n", 4),
                                 "\xff\xfe\xc3(\n",
                                 "100%\n",
                                 "%s %d %n\n",
                                 "://\n",
                                 "http://\n",
                                 "-1 +0x10 010 inf nan 99999999999999999999\n"};
    for (const std::string& text : texts) {
        Printed p = capture([&] { printMessageText(text); });
        EXPECT_EQ(p.err, text) << testing::PrintToString(text);
        p = capture([&] { printOutput("%s", text.c_str()); });
        EXPECT_EQ(p.out, text.substr(0, text.find('\0'))) << testing::PrintToString(text);
    }
}

// Texts longer than any buffer come out whole.
TEST(Printer, LongTextsAreNotCut) {
    const std::string text(100000, 'x');
    Printed p = capture([&] { printMessage("%s|%s\n", text.c_str(), text.c_str()); });
    EXPECT_EQ(p.err, text + "|" + text + "\n");
    p = capture([&] { printOutputText(text); });
    EXPECT_EQ(p.out, text);
}

// Many threads at once: every line whole, none lost.
TEST(Printer, ConcurrentTextsDoNotInterleave) {
    constexpr int kThreads = 8, kLines = 200;
    const Printed p = capture([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                const std::string pad(300, char('a' + t));
                for (int i = 0; i < kLines; ++i) {
                    if (i % 2)
                        printMessage("thread %d line %d %s\n", t, i, pad.c_str());
                    else
                        fprintf(messageFile(), "thread %d line %d %s\n", t, i, pad.c_str());
                }
            });
        for (std::thread& t : threads) t.join();
    });
    std::vector<int> seen(kThreads, 0);
    const std::regex line("thread ([0-9]) line ([0-9]+) ([a-h])\\3{299}");
    size_t start = 0, lines = 0;
    for (size_t nl; (nl = p.err.find('\n', start)) != std::string::npos; start = nl + 1, ++lines) {
        std::smatch m;
        const std::string text = p.err.substr(start, nl - start);
        ASSERT_TRUE(std::regex_match(text, m, line)) << text.substr(0, 80);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str()[0], char('a' + t));
        EXPECT_EQ(std::stoi(m[2]), seen[size_t(t)]++) << "thread " << t;
    }
    EXPECT_EQ(start, p.err.size());
    EXPECT_EQ(lines, size_t(kThreads * kLines));
}

}  // namespace Printer_test
