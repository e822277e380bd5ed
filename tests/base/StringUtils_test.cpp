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

namespace {

// Each parser called with its output preset to 77 (so "77" below means
// "left untouched"), the output rendered as text.
using Parser = std::function<int(const char*, std::string&)>;

template <class T>
std::string show(T v) {
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    if constexpr (std::is_floating_point_v<T>) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.17g", v);
        return buf;
    } else {
        return std::to_string(v);
    }
}

template <class T, class F>
Parser parser(F f) {
    return [f](const char* text, std::string& out) {
        T v = static_cast<T>(77);
        int rc = f(text, v);
        out = show(v);
        return rc;
    };
}

Parser boolParser() {
    return [](const char* text, std::string& out) {
        bool v = false;
        int rc = parseBool(text, v);
        out = rc == 0 ? show(v) : "untouched";
        bool w = true;
        parseBool(text, w);
        if (rc != 0 && w != true) out = "changed";
        return rc;
    };
}

Parser intIn(int lo, int hi) {
    return parser<int>([=](const char* t, int& v) { return parseIntInRange(t, lo, hi, v); });
}
Parser uintIn(unsigned lo, unsigned hi) {
    return parser<unsigned>([=](const char* t, unsigned& v) { return parseUIntInRange(t, lo, hi, v); });
}
Parser longIn(long lo, long hi) {
    return parser<long>([=](const char* t, long& v) { return parseLongInRange(t, lo, hi, v); });
}
Parser ulongIn(unsigned long lo, unsigned long hi) {
    return parser<unsigned long>([=](const char* t, unsigned long& v) { return parseULongInRange(t, lo, hi, v); });
}
Parser doubleIn(double lo, double hi) {
    return parser<double>([=](const char* t, double& v) { return parseDoubleInRange(t, lo, hi, v); });
}

struct ParseCase {
    const char* name;
    Parser parse;
    const char* text;
    int code;
    const char* out;
};

}  // namespace

TEST(StringUtils, ParserTable) {
    const Parser pInt = parser<int>(parseInt);
    const Parser pUInt = parser<unsigned>(parseUInt);
    const Parser pLong = parser<long>(parseLong);
    const Parser pULong = parser<unsigned long>(parseULong);
    const Parser pDouble = parser<double>(parseDouble);
    const Parser pBool = boolParser();

    const ParseCase cases[] = {
        // base from the first digits after signs and blanks; trailing text ignored
        {"parseInt", pInt, " 0x1F", 0, "31"},
        {"parseInt", pInt, "0X1f", 0, "31"},
        {"parseInt", pInt, "010", 0, "8"},
        {"parseInt", pInt, "08", 0, "0"},
        {"parseInt", pInt, "12abc", 0, "12"},
        {"parseInt", pInt, " -42", 0, "-42"},
        {"parseInt", pInt, "-0x10", 0, "-16"},
        {"parseInt", pInt, "\t+7\n", 0, "7"},
        {"parseInt", pInt, "0", 0, "0"},
        // nothing converted: output untouched
        {"parseInt", pInt, "", 22, "77"},
        {"parseInt", pInt, "abc", 22, "77"},
        {"parseInt", pInt, "+-5", 22, "77"},
        {"parseInt", pInt, "  ", 22, "77"},
        {"parseInt", pInt, nullptr, 22, "77"},
        // out of range: clamped to the nearer bound
        {"parseInt", pInt, "99999999999", 34, "2147483647"},
        {"parseInt", pInt, "-99999999999", 34, "-2147483648"},
        {"parseInt", pInt, "2147483647", 0, "2147483647"},
        {"parseInt", pInt, "-2147483648", 0, "-2147483648"},
        {"parseInt", pInt, "999999999999999999999999", 34, "2147483647"},
        {"parseInt", pInt, "-999999999999999999999999", 34, "-2147483648"},
        {"parseIntInRange 0..255", intIn(0, 255), "300", 34, "255"},
        {"parseIntInRange 0..255", intIn(0, 255), "-1", 34, "0"},
        {"parseIntInRange 0..255", intIn(0, 255), "255", 0, "255"},
        {"parseIntInRange 0..255", intIn(0, 255), "x", 22, "77"},
        {"parseIntInRange 5..9", intIn(5, 9), "99999999999999999999", 34, "9"},
        {"parseIntInRange 5..9", intIn(5, 9), "-99999999999999999999", 34, "5"},
        // unsigned: negative texts wrap around and clamp to the top
        {"parseUInt", pUInt, "-5", 34, "4294967295"},
        {"parseUInt", pUInt, "4294967295", 0, "4294967295"},
        {"parseUInt", pUInt, "4294967296", 34, "4294967295"},
        {"parseUInt", pUInt, "0x10", 0, "16"},
        {"parseUInt", pUInt, "abc", 22, "77"},
        {"parseUIntInRange 1..10", uintIn(1, 10), "-5", 34, "10"},
        {"parseUIntInRange 1..10", uintIn(1, 10), "0", 34, "1"},
        {"parseUIntInRange 1..10", uintIn(1, 10), "7", 0, "7"},
        // long: nothing converted stores 0
        {"parseLong", pLong, "abc", 22, "0"},
        {"parseLong", pLong, "-5", 0, "-5"},
        {"parseLong", pLong, "9223372036854775807", 0, "9223372036854775807"},
        {"parseLong", pLong, "9223372036854775808", 34, "9223372036854775807"},
        {"parseLong", pLong, "-9223372036854775809", 34, "-9223372036854775808"},
        {"parseLongInRange -10..10", longIn(-10, 10), "-11", 34, "-10"},
        {"parseLongInRange -10..10", longIn(-10, 10), "11", 34, "10"},
        {"parseLongInRange -10..10", longIn(-10, 10), "", 22, "0"},
        // unsigned long: 2^63 .. 2^64-2 read as negative; 2^64-1 is a value
        {"parseULong", pULong, "-5", 34, "0"},
        {"parseULong", pULong, "9223372036854775808", 34, "0"},
        {"parseULong", pULong, "18446744073709551614", 34, "0"},
        {"parseULong", pULong, "18446744073709551615", 0, "18446744073709551615"},
        {"parseULong", pULong, "-1", 0, "18446744073709551615"},
        {"parseULong", pULong, "18446744073709551616", 34, "18446744073709551615"},
        {"parseULong", pULong, "9223372036854775807", 0, "9223372036854775807"},
        {"parseULong", pULong, "abc", 22, "0"},
        {"parseULongInRange 10..100", ulongIn(10, 100), "-5", 34, "10"},
        {"parseULongInRange 10..100", ulongIn(10, 100), "50", 0, "50"},
        {"parseULongInRange 10..100", ulongIn(10, 100), "101", 34, "100"},
        {"parseULongInRange 10..100", ulongIn(10, 100), "-1", 34, "100"},
        {"parseULongInRange 0..max", ulongIn(0, ~0UL), "-1", 0, "18446744073709551615"},
        // doubles: any strtod form; overflow, underflow and infinities clamp
        {"parseDouble", pDouble, "1e999", 34, "1.7976931348623157e+308"},
        {"parseDouble", pDouble, "-1e999", 34, "-1.7976931348623157e+308"},
        {"parseDouble", pDouble, "1e-999", 34, "0"},
        {"parseDouble", pDouble, "inf", 34, "1.7976931348623157e+308"},
        {"parseDouble", pDouble, "-Infinity", 34, "-1.7976931348623157e+308"},
        {"parseDouble", pDouble, "nan", 0, "nan"},
        {"parseDouble", pDouble, "abc", 22, "0"},
        {"parseDouble", pDouble, "", 22, "0"},
        {"parseDouble", pDouble, "0x1p-2", 0, "0.25"},
        {"parseDouble", pDouble, " 2.5e3xyz", 0, "2500"},
        {"parseDouble", pDouble, "-0.125", 0, "-0.125"},
        {"parseDouble", pDouble, "1e-310", 0, "9.9999999999999694e-311"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "nan", 0, "nan"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "1.5", 34, "1"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "-0.5", 34, "0"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "1e999", 34, "1"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "-1e999", 34, "0"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "0.75", 0, "0.75"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "x", 22, "0"},
        {"parseDoubleInRange 0.5..1", doubleIn(0.5, 1), "1e-999", 34, "0.5"},
        {"parseDoubleInRange -1..-0.5", doubleIn(-1, -0.5), "1e-999", 34, "-0.5"},
        {"parseDoubleInRange 0..1", doubleIn(0, 1), "inf", 34, "1"},
        // booleans: exact words in any case, no blanks
        {"parseBool", pBool, "TRUE", 0, "true"},
        {"parseBool", pBool, "False", 0, "false"},
        {"parseBool", pBool, " true", 22, "untouched"},
        {"parseBool", pBool, "true ", 22, "untouched"},
        {"parseBool", pBool, "1", 22, "untouched"},
        {"parseBool", pBool, "", 22, "untouched"},
        {"parseBool", pBool, nullptr, 22, "untouched"},
    };
    for (const auto& c : cases) {
        std::string out;
        int code = c.parse(c.text, out);
        EXPECT_EQ(code, c.code) << c.name << "(\"" << (c.text ? c.text : "(null)") << "\")";
        EXPECT_EQ(out, c.out) << c.name << "(\"" << (c.text ? c.text : "(null)") << "\")";
    }
}

// A locale with a decimal comma must not change how numbers are read.
TEST(StringUtils, ParsersIgnoreTheUserLocale) {
    TempDir dir;
    auto r = run({"localedef", "-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
    ASSERT_EQ(r.status, 0) << r.err;
    const char* oldLocPath = getenv("LOCPATH");
    std::string saved = oldLocPath ? oldLocPath : "";
    setenv("LOCPATH", dir.path().c_str(), 1);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char* end = nullptr;
    double viaLocale = strtod("2.5", &end);
    double d = 0, r2 = 0;
    int code = parseDouble("2.5", d);
    int code2 = parseDoubleInRange("0.125", 0, 1, r2);
    long l = 0;
    int code3 = parseLong(" 1234", l);
    double option = 0;
    int code4 = readDecimalReal("2.5", option);
    setlocale(LC_ALL, "C");
    if (oldLocPath)
        setenv("LOCPATH", saved.c_str(), 1);
    else
        unsetenv("LOCPATH");

    EXPECT_EQ(viaLocale, 2.0);  // the locale really was active
    EXPECT_EQ(code, 0);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(code2, 0);
    EXPECT_EQ(r2, 0.125);
    EXPECT_EQ(code3, 0);
    EXPECT_EQ(l, 1234);
    EXPECT_EQ(code4, 0);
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
        if (c.integerCode != 22) {
            EXPECT_EQ(integer, c.integer);
        }
        double real = 0;
        EXPECT_EQ(readDecimalReal(c.text, real), c.realCode);
        if (c.realCode != 22) {
            EXPECT_EQ(real, c.real);
        }
    }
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
    const Case cases[] = {
        {"a,,b,", ",", {"a", "", "b"}},   {"", ",", {}},         {",", ",", {""}},
        {",a", ",", {"", "a"}},           {"abc", ",", {"abc"}}, {"a::b:c::", "::", {"a", "b:c"}},
        {"a::::b", "::", {"a", "", "b"}}, {"abc", "", {"abc"}},  // an empty separator never occurs
    };
    for (const auto& c : cases) {
        std::vector<std::string> out{"kept"};
        splitString(c.text, c.sep, out);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(out, want) << '"' << c.text << "\" by \"" << c.sep << '"';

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
    EXPECT_EQ(splitFirstInPlace(text, ",", b, a), 1u);
    EXPECT_STREQ(b, "name");
    EXPECT_STREQ(a, "opt=1,x");
    EXPECT_EQ(b, text);
    char lone[] = "alone";
    EXPECT_EQ(splitFirstInPlace(lone, ",", b, a), 0u);
    EXPECT_EQ(b, lone);
    EXPECT_EQ(a, nullptr);
    EXPECT_STREQ(lone, "alone");
    char multi[] = "a<=>b";
    EXPECT_EQ(splitFirstInPlace(multi, "<=>", b, a), 3u);
    EXPECT_STREQ(b, "a");
    EXPECT_STREQ(a, "b");
}

TEST(StringUtils, KeyValueLists) {
    std::map<std::string, std::string> m{{"old", "kept"}};
    splitKeyValueMap("a=1,b=2,a=3", ",", "=", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"old", "kept"}, {"a", "3"}, {"b", "2"}}));

    using KV = std::vector<std::pair<std::string, std::string>>;
    KV list;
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
