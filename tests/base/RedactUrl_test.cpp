// Credentials of URL arguments never reach logs or output headers.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/RedactUrl.h"
#include "base/TextCodec.h"

namespace RedactUrl_test {

namespace {

struct Case {
    const char* text;
    const char* redacted;
};

const Case kCases[] = {
    // Nothing to hide: unchanged, byte for byte.
    {"", ""},
    {"olvex -t 8 -r ref.fa -i in.bam --algo Bamsink out.bam", "olvex -t 8 -r ref.fa -i in.bam --algo Bamsink out.bam"},
    {"-i https://example.org/data/in.bam", "-i https://example.org/data/in.bam"},
    {"-i s3://bucket/path/in.bam?versionId=3", "-i s3://bucket/path/in.bam?versionId=3"},
    {"a://b", "a://b"},
    {"://host/x?token=1", "://host/x?token=1"},  // no scheme: not a URL
    // User info, with or without a password; the host stays.
    {"-i https://bob:hunter2@example.org/in.bam", "-i https://***@example.org/in.bam"},
    {"-i http://TOKEN123@example.org:8080/in.bam", "-i http://***@example.org:8080/in.bam"},
    {"-i https://u:p@h", "-i https://***@h"},
    {"-i https://u:p%40x@h/a", "-i https://***@h/a"},  // the last '@' of the authority ends it
    // The client takes the authority up to the first '/': a '?' or '#'
    // before the '@' belongs to the password.
    {"-i http://u:p?w#x@h/a?v=1", "-i http://***@h/a?v=1"},
    {"-i http://h?sig=s@b/a", "-i http://***@b/a"},
    // An '@' in the path is not user info.
    {"-i https://example.org/a@b/in.bam", "-i https://example.org/a@b/in.bam"},
    // Signed query parameters: the values go, the names and the rest stay.
    {"-i https://b.s3.amazonaws.com/in.bam?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20260101"
     "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=abc123",
     "-i https://b.s3.amazonaws.com/in.bam?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***"
     "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Signature=***"},
    {"https://h/x?X-Amz-Security-Token=tok&v=1", "https://h/x?X-Amz-Security-Token=***&v=1"},
    {"https://acct.blob.core.windows.net/c/in.bam?sv=2020&sig=Zm9v%3D&se=2026",
     "https://acct.blob.core.windows.net/c/in.bam?sv=2020&sig=***&se=2026"},
    {"https://h/x?access_token=abc;api_key=def;page=2", "https://h/x?access_token=***;api_key=***;page=2"},
    {"https://h/x?AWSAccessKeyId=AKIA&Expires=1&Signature=s", "https://h/x?AWSAccessKeyId=***&Expires=1&Signature=***"},
    {"https://h/x?password=pw&user=bob", "https://h/x?password=***&user=bob"},
    {"https://h/x?token", "https://h/x?token"},  // no value to hide
    {"https://h/x?token=#frag", "https://h/x?token=***#frag"},
    {"https://h/x#token=abc", "https://h/x#token=abc"},  // fragment, not query
    // Both at once, several URLs, URLs inside option values and lists.
    {"--input=https://u:p@h/a.bam?sig=1 -i s3://b/c.bam?X-Amz-Signature=2\t-r ftp://v:w@h/ref.fa",
     "--input=https://***@h/a.bam?sig=*** -i s3://b/c.bam?X-Amz-Signature=***\t-r ftp://***@h/ref.fa"},
    {"x.bam,https://u:p@h/y.bam", "x.bam,https://***@h/y.bam"},
    // The next URL's scheme ends a URL: each has its own user info.
    {"https://u:p@h/a.bam,https://v:q@h/b.bam", "https://***@h/a.bam,https://***@h/b.bam"},
    {"https://h/a.bam?x=1,s3://v:q@b/c", "https://h/a.bam?x=1,s3://***@b/c"},
    {"olvex\n-i https://u:p@h/a", "olvex\n-i https://***@h/a"},
};

TEST(RedactUrl, CredentialsTable) {
    for (const Case& c : kCases) EXPECT_EQ(redactUrlCredentials(c.text), c.redacted) << c.text;
}

TEST(RedactUrl, RedactingTwiceChangesNothing) {
    for (const Case& c : kCases) {
        std::string once = redactUrlCredentials(c.text);
        EXPECT_EQ(redactUrlCredentials(once), once) << c.text;
    }
}

// A message holding a URL masked on its own is masked again as a whole
// (the printer does so): what the first masking left after the URL stays.
TEST(RedactUrl, MaskedUrlsInAMessageKeepWhatFollowsThem) {
    const std::string url = "DS:https://u:p@h/d?X-Amz-Signature=abc&v=1";
    const std::string once = redactUrlCredentials(url);
    EXPECT_EQ(once, "DS:https://***@h/d?X-Amz-Signature=***&v=1");
    for (const std::string& around : {"rg1=\"" + once + "\"", "(" + once + ")", once + ", next", "'" + once + "'\n"})
        EXPECT_EQ(redactUrlCredentials(around), around) << around;
    EXPECT_EQ(redactUrlCredentials("x=\"" + redactUrlCredentials("https://h/d?sig=abc") + "\""),
              "x=\"https://h/d?sig=***\"");
}

// A name is one word: a blank does not end its URL, so a password holding
// one is masked whole; local paths, blanks and all, stay as they are.
TEST(RedactUrl, DisplayNameMasksTheWholeWord) {
    const struct {
        std::string name, shown;
    } cases[] = {
        {"/data/run 1/sim.bam", "/data/run 1/sim.bam"},
        {"sim.bam", "sim.bam"},
        {"http://alice:SECRET PASS@127.0.0.1:8080/sim.bam", "http://***@127.0.0.1:8080/sim.bam"},
        {"https://h/sim.bam?X-Amz-Signature=a b&v=1", "https://h/sim.bam?X-Amz-Signature=***&v=1"},
        {"--input=http://alice:pw@h/sim.bam", "--input=http://***@h/sim.bam"},
        {"http://***@h/sim.bam", "http://***@h/sim.bam"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displayName(c.name), c.shown) << c.name;
        EXPECT_EQ(displayName(displayName(c.name)), c.shown) << c.name;
    }
    for (const Case& c : kCases) {
        if (std::string(c.text).find_first_of(" \t\n") == std::string::npos) {
            EXPECT_EQ(displayName(c.text), c.redacted) << c.text;
        }
    }
}

// A server's answer about a URL keeps nothing of the URL's secrets, as
// written or percent-decoded; a URL without secrets leaves it unchanged.
TEST(RedactUrl, WithoutSecretsOfMasksWhatTheServerEchoes) {
    const std::string page =
        "<Error><SignatureProvided>ab%2Fcd</SignatureProvided><Sig>ab/cd</Sig><User>bob</User>"
        "<Pass>pw ss</Pass><Key>x.bam</Key></Error>";
    EXPECT_EQ(withoutSecretsOf(page, "https://bob:pw%20ss@h/x.bam?X-Amz-Signature=ab%2Fcd&v=1"),
              "<Error><SignatureProvided>***</SignatureProvided><Sig>***</Sig><User>bob</User>"
              "<Pass>***</Pass><Key>x.bam</Key></Error>");
    EXPECT_EQ(withoutSecretsOf(page, "https://h/x.bam?v=1"), page);
    EXPECT_EQ(withoutSecretsOf("token TOKEN123 here", "http://TOKEN123@h/x"), "token *** here");
}

// A command line as headers record it: credentials out first (a line break
// still ends the URL there), then the control characters escaped.
TEST(RedactUrl, ShownCommandLineRedactsThenEscapes) {
    const struct {
        std::string text, shown;
    } cases[] = {
        {"olvex -i in.bam --algo Pileupcall out.vcf.gz", "olvex -i in.bam --algo Pileupcall out.vcf.gz"},
        {"olvex --algo X \"calls\nx\t\".vcf", "olvex --algo X \"calls\\nx\\t\".vcf"},
        {"-i https://h/x?sig=abc\n--algo X", "-i https://h/x?sig=***\\n--algo X"},
        {"-i https://u:p@h/a\tb", "-i https://***@h/a\\tb"},
    };
    for (const auto& c : cases) EXPECT_EQ(shownCommandLine(c.text), c.shown) << c.text;
}

// The user information ends by one rule, which the HTTP client's parser
// shares: the last '@' before the first '/', or, when a password holds a
// '/', the '@' after it; a port before the first '/' keeps it a path.
TEST(RedactUrl, UserInformationEndsByOneRule) {
    constexpr size_t kNone = std::string::npos;
    const struct {
        const char* afterScheme;
        size_t end;
    } cases[] = {
        {"u:p@h/x", 3},
        {"h/x", kNone},
        {"h/a@b/x", kNone},              // an '@' in the path
        {"u:p@ss@h/x", 6},               // an '@' in the password
        {"u:p?w#x@h/a?v=1", 7},          // a '?' and a '#' in the password
        {"alice:pa ss/wd@h/x.bam", 14},  // a blank and a '/'
        {"alice:p/a@b@h/x", 11},         // a '/' and an '@'
        {"alice:p/a/b@h", 11},           // two '/' and no path
        {"h:8080/a@b", kNone},           // a port, then a path holding an '@'
        {"h:/a@b", kNone},               // an empty port
        {"[::1]:80/a@b", kNone},         // an IPv6 host
        {"alice:pw/x", kNone},           // no '@' at all
        {"TOKEN@h:81/x", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(urlUserInfoEnd(c.afterScheme), c.end) << c.afterScheme;
    EXPECT_EQ(displayName("http://alice:pa/ss@h/x.bam"), "http://***@h/x.bam");
    EXPECT_EQ(redactUrlCredentials("-i http://alice:pa/ss@h/x.bam -o y"), "-i http://***@h/x.bam -o y");
}

// A noted password is masked wherever it stands, in every form a text may
// give it, by every function here; masking again changes nothing.
TEST(RedactUrl, NotedSecretsAreMaskedWhereverTheyStand) {
    const std::string password = "Noted1 pw/x#y?z";
    const std::string url = "http://alice:" + password + "@h:8080/in.bam";
    noteUrlSecrets("--input=" + url);
    const struct {
        std::string text, shown;
    } cases[] = {
        {"Failed to open " + url + ": No such file", "Failed to open http://***@h:8080/in.bam: No such file"},
        {"Failed to open '" + url + "'\n", "Failed to open 'http://***@h:8080/in.bam'\n"},
        {"the server said " + password + ".", "the server said ***."},
        {"encoded: " + urlEncode(password), "encoded: ***"},
        {"sent: Basic " + base64Encode("alice:" + password), "sent: Basic ***"},
        {"user alice:" + password + "@ again", "user ***@ again"},
        {"nothing secret here: alice, pw, x#y", "nothing secret here: alice, pw, x#y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redactUrlCredentials(c.text), c.shown) << c.text;
        EXPECT_EQ(redactUrlCredentials(c.shown), c.shown) << c.text;
        EXPECT_EQ(withoutSecretsOf(c.text, "https://h/x"), c.shown) << c.text;
    }
    EXPECT_EQ(displayName(url), "http://***@h:8080/in.bam");
    EXPECT_EQ(shownCommandLine("olvex -i " + url + " --algo X"), "olvex -i http://***@h:8080/in.bam --algo X");
    // A control character in a password: masked as written and as escaped.
    noteUrlSecrets("http://bob:Tab1\tpass@h/x");
    EXPECT_EQ(shownCommandLine("-i http://bob:Tab1\tpass@h/x"), "-i http://***@h/x");
    EXPECT_EQ(redactUrlCredentials("a Tab1\\tpass b"), "a *** b");
}

// A password alone is masked only when it cannot be ordinary text; where the
// URL stands whole, even a short one goes with its user information.
TEST(RedactUrl, ShortOrdinaryPasswordsAreMaskedOnlyInTheirUrl) {
    const struct {
        const char* secret;
        bool distinctive;
    } cases[] = {
        {"", false},       {"***", false},   {"*@*@", false},          {"pw", false},
        {"data", false},   {"2024", false},  {"pass", false},          {"a b", false},
        {"12.5", false},   {"x-ray", false}, {"a_b1", false},          {"pa ss", true},
        {"p/ss", true},    {"a#b?", true},   {"12/5", true},           {"secret", true},
        {"hunter2", true}, {"2024.1", true}, {"AKIA0123456789", true},
    };
    for (const auto& c : cases) EXPECT_EQ(isDistinctiveSecret(c.secret), c.distinctive) << c.secret;
    noteUrlSecrets("http://carol:data@h/x http://dave:2024@h/y");
    EXPECT_EQ(redactUrlCredentials("read data of 2024 at http://carol:data@h/x"),
              "read data of 2024 at http://***@h/x");
    EXPECT_EQ(redactUrlCredentials("carol:data@h"), "***@h");
}

// A noted key and the signatures made with it are masked where a server's
// page echoes them; another hex run of the same length stays.
TEST(RedactUrl, NotedKeysAndSignaturesAreMasked) {
    const std::string signature(64, 'a'), other(64, 'b');
    noteSecret("AKIANOTEDKEY0123");
    noteSignature(signature);
    EXPECT_EQ(
        redactUrlCredentials("<AWSAccessKeyId>AKIANOTEDKEY0123</AWSAccessKeyId><SignatureProvided>" + signature +
                             "</SignatureProvided><Other>" + other + "</Other>"),
        "<AWSAccessKeyId>***</AWSAccessKeyId><SignatureProvided>***</SignatureProvided><Other>" + other + "</Other>");
    EXPECT_EQ(redactUrlCredentials("0" + signature + "9"), "0***9");
    // Only the most recent signatures are kept.
    std::vector<std::string> made;
    for (int i = 0; i < 4097; ++i) {
        std::string s = std::to_string(1000000 + i);
        made.push_back(s + std::string(64 - s.size(), 'c'));
        noteSignature(made.back());
    }
    EXPECT_EQ(redactUrlCredentials(made.front()), made.front());
    EXPECT_EQ(redactUrlCredentials(made.back()), "***");
}

// Hostile words noted: nothing breaks, and nothing that is not a secret is
// noted, so ordinary text stays as it is.
TEST(RedactUrl, HostileWordsNoteNothingOrdinary) {
    const std::string words[] = {"",
                                 " ",
                                 "://",
                                 "http://",
                                 "http://@",
                                 "http://@@@/",
                                 "http://:@h",
                                 "http://u:@h/x",
                                 "http://u@h",
                                 "http://u:p",
                                 "http://%",
                                 "http://u:%zz%@h",
                                 std::string("http://u:a\0b@h", 14),
                                 "a\x01b://c",
                                 "http://[::1",
                                 "s3://b/k?sig=&token=;key=&pass",
                                 "http://h/?X-Amz-Signature=,",
                                 "-1",
                                 "+0x10",
                                 "010",
                                 "inf",
                                 "nan",
                                 "99999999999999999999999",
                                 "http://u:" + std::string(100000, 'p') + "@h/x"};
    for (const std::string& w : words) noteUrlSecrets(w);
    const std::string ordinary = "an ordinary line: chr1 12.5 data 2024 -1 0x10 inf nan u p h @ : / ? # x\n";
    EXPECT_EQ(redactUrlCredentials(ordinary), ordinary);
    EXPECT_EQ(displayName("/data/u/p/x.bam"), "/data/u/p/x.bam");
    EXPECT_EQ(redactUrlCredentials("echo " + std::string(100000, 'p') + "."), "echo ***.");
}

// Threads note and mask at once; each sees its own secret masked.
TEST(RedactUrl, NotingAndMaskingFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::string> shown(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &shown] {
            const std::string password = "Thread" + std::to_string(t) + " pass/word";
            for (int i = 0; i < 50; ++i) {
                noteUrlSecrets("s3://u:" + password + std::to_string(i) + "@b/k");
                shown[size_t(t)] = redactUrlCredentials("echo " + password + std::to_string(i));
            }
        });
    for (std::thread& t : threads) t.join();
    for (const std::string& s : shown) EXPECT_EQ(s, "echo ***");
}

}  // namespace

}  // namespace RedactUrl_test
