/*
 * Tests the number readers and the string splitters. The readers run first under a German locale
 * compiled on the spot, then over a table that gives each text the code and value expected from
 * the integer and the real reading. The splitters exist in copying and in-place form, and the
 * piece table sends the same texts through both and expects the same pieces. Some output
 * containers start with content, because the list and map splitters add to what is there, while
 * the two-part split overwrites its results.
 */
#include "base/StringUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "support/TestSupport.h"

namespace StringUtils_test {

using namespace olvex::test;

// A locale with a decimal comma must not change how numbers are read.
TEST(StringUtils, ParsersIgnoreTheUserLocale) {
    // The locale is compiled into a temporary directory and found through LOCPATH, so the test
    // does not depend on which compiled locales the machine has installed.
    TempDir dir;
    auto r = run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
    ASSERT_EQ(r.status, 0) << r.err;
    const char* oldLocPath = getenv("LOCPATH");
    // The old value is copied because the setenv below may invalidate the pointer that getenv
    // returned.
    std::string saved = oldLocPath ? oldLocPath : "";
    setenv("LOCPATH", dir.path().c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char* end = nullptr;
    double viaLocale = strtod("2.5", &end);
    double d = 0;
    const bool read = readFiniteNumber("2.5", 3, d);
    double option = 0;
    int code = readDecimalReal("2.5", option);
    // Locale and environment belong to the whole process, so both are put back before the results
    // are judged; tests that run later would otherwise read numbers with a decimal comma.
    setlocale(LC_ALL, "C");
    if (oldLocPath)
        setenv("LOCPATH", saved.c_str(), 1);
    else
        unsetenv("LOCPATH");

    EXPECT_EQ(viaLocale, 2.0);  // the locale really was active
    EXPECT_TRUE(read);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(option, 2.5);
}

// The one reading of an option's number: decimal and whole, a sign allowed;
// 0 accepted, 22 no number, 34 a number in no range (past 64 bits, not
// finite).
TEST(StringUtils, OptionNumberReading) {
    const struct {
        const char* text;
        int integerCode;
        long long integer;
        int realCode;
        double real;
    } cases[] = {
        {"100", 0, 100, 0, 100},
        {"0100", 0, 100, 0, 100},
        {"+100", 0, 100, 0, 100},
        {"-0", 0, 0, 0, -0.0},
        {"-100", 0, -100, 0, -100},
        {"0x64", 22, 0, 22, 0},
        {"0X64", 22, 0, 22, 0},
        {" 100", 22, 0, 22, 0},
        {"100 ", 22, 0, 22, 0},
        {"1e2", 22, 0, 0, 100},
        {"1.5", 22, 0, 0, 1.5},
        {".5", 22, 0, 0, 0.5},
        {"abc", 22, 0, 22, 0},
        {"7x", 22, 0, 22, 0},
        {"", 22, 0, 22, 0},
        {"+", 22, 0, 22, 0},
        {"+-1", 22, 0, 22, 0},
        {"e5", 22, 0, 22, 0},
        {"1e", 22, 0, 22, 0},
        {"info", 22, 0, 22, 0},
        {"9223372036854775807", 0, LLONG_MAX, 0, 9223372036854775807.0},
        {"-9223372036854775808", 0, LLONG_MIN, 0, -9223372036854775808.0},
        {"9223372036854775808", 34, LLONG_MAX, 0, 9223372036854775808.0},
        {"-99999999999999999999", 34, LLONG_MIN, 0, -99999999999999999999.0},
        {"1e999", 22, 0, 34, HUGE_VAL},
        {"-inf", 22, 0, 34, -HUGE_VAL},
        {"Infinity", 22, 0, 34, HUGE_VAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        long long integer = 0;
        EXPECT_EQ(readDecimalInteger(c.text, integer), c.integerCode);
        // The value counts only when a number was read. Code 34 still delivers one:
        // "9223372036854775808" is one past LLONG_MAX, so the integer reading gives LLONG_MAX with
        // 34, while the real reading accepts the same text with 0.
        if (c.integerCode != 22) {
            EXPECT_EQ(integer, c.integer);
        }
        double real = 0;
        EXPECT_EQ(readDecimalReal(c.text, real), c.realCode);
        if (c.realCode != 22) {
            EXPECT_EQ(real, c.real);
        }
    }
    // NaN stands outside the table because it compares unequal even to itself, so the table's
    // EXPECT_EQ on the value could not pass.
    double nan = 0;
    EXPECT_EQ(readDecimalReal("nan", nan), 34);
    EXPECT_TRUE(std::isnan(nan));
    long long untouched = 7;
    EXPECT_EQ(readDecimalInteger(nullptr, untouched), 22);
    EXPECT_EQ(readDecimalReal(nullptr, nan), 22);
}

TEST(StringUtils, SplitPieces) {
    struct Case {
        const char* text;
        const char* sep;
        std::vector<std::string> pieces;
    };
    // A piece ends at each separator, and what follows the last one counts only if it is not
    // empty. So "a,,b," gives three pieces and "," gives one empty piece, but "" gives none. A
    // longer separator matches only as a whole: the single colon in "b:c" stays.
    const Case cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},   {"", ",", {}},         {",", ",", {""}},
        {",a", ",", {"", "a"}},           {"abc", ",", {"abc"}}, {"a::b:c::", "::", {"a", "b:c"}},
        {"a::::b", "::", {"a", "", "b"}}, {"abc", "", {"abc"}},  // an empty separator never occurs
    };
    for (const auto& c : cases) {
        // The entry already present shows that splitString appends and does not clear its output.
        std::vector<std::string> out{"kept"};
        splitString(c.text, c.sep, out);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, want) << '"' << c.text << "\" by \"" << c.sep << '"';

        // The in-place form writes into its text, so it gets a writable copy that includes the
        // terminating NUL. The pieces are pointers into that buffer and are valid only as long as
        // it lives.
        std::vector<char> buf(c.text, c.text + strlen(c.text) + 1);
        std::vector<char*> ptrs;
        splitInPlace(buf.data(), c.sep, ptrs);
        std::vector<std::string> inPlace(ptrs.begin(), ptrs.end());
        EXPECT_EQ(inPlace, c.pieces) << '"' << c.text << "\" in place";
        for (char* p : ptrs) EXPECT_TRUE(p >= buf.data() && p < buf.data() + buf.size());
    }
}

TEST(StringUtils, SplitFirst) {
    std::string before = "x", after = "y";
    splitFirst("key=value=more", "=", before, after);
    EXPECT_EQ(before, "key");
    EXPECT_EQ(after, "value=more");
    splitFirst("novalue", "=", before, after);
    EXPECT_EQ(before, "novalue");
    EXPECT_EQ(after, "");
    splitFirst("a->b", "->", before, after);
    EXPECT_EQ(before, "a");
    EXPECT_EQ(after, "b");

    char text[] = "name,opt=1,x";
    char *b = nullptr, *a = nullptr;
    // The return value is the length of the separator found, 1 here and 3 for "<=>" below, and 0
    // when there is none.
    EXPECT_EQ(splitFirstInPlace(text, ",", b, a), 1u);
    EXPECT_STREQ(b, "name");
    EXPECT_STREQ(a, "opt=1,x");
    EXPECT_EQ(b, text);
    char lone[] = "alone";
    EXPECT_EQ(splitFirstInPlace(lone, ",", b, a), 0u);
    EXPECT_EQ(b, lone);
    // Without a separator the second part is null, not an empty string, and the text stays
    // unchanged; the copying splitFirst reports the same case as "".
    EXPECT_EQ(a, nullptr);
    EXPECT_STREQ(lone, "alone");
    char multi[] = "a<=>b";
    EXPECT_EQ(splitFirstInPlace(multi, "<=>", b, a), 3u);
    EXPECT_STREQ(b, "a");
    EXPECT_STREQ(a, "b");
}

TEST(StringUtils, KeyValueLists) {
    std::map<std::string, std::string> m{{"old", "kept"}};
    // A repeated key takes the last value, so a ends as 3, and entries whose keys are not in the
    // text stay.
    splitKeyValueMap("a=1,b=2,a=3", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"old", "kept"}, {"a", "3"}, {"b", "2"}}));

    using KV = std::vector<std::pair<std::string, std::string>>;
    KV list;
    // An item without "=" gets an empty value, so "x" and "y=" look alike in the result.
    splitKeyValueList("x,y=", ",", "=", list);
    EXPECT_EQ(list, (KV{{"x", ""}, {"y", ""}}));
    splitKeyValueList("k=v=w,,z=1,", ",", "=", list);  // appends; empty middle item
    EXPECT_EQ(list, (KV{{"x", ""}, {"y", ""}, {"k", "v=w"}, {"", ""}, {"z", "1"}}));
    KV other;
    splitKeyValueList("", ",", "=", other);
    EXPECT_TRUE(other.empty());
    splitKeyValueList("p:1;q:2", ";", ":", other);
    EXPECT_EQ(other, (KV{{"p", "1"}, {"q", "2"}}));
}

}  // namespace StringUtils_test
