/*
 * Tests the text conversions: splitting and joining fields, Base64, URL coding, escaping of
 * control characters, and reading names and values into a map. Where a conversion has an inverse,
 * the result is also sent back and compared with the input. Base64 is checked against the openssl
 * command line tool as well, which must therefore be installed.
 */
#include "base/TextCodec.h"

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace TextCodec_test {

using Fields = std::vector<std::string>;

TEST(TextCodec, SplitByCharKeepsEveryField) {
    EXPECT_EQ(splitByChar("a,,b", ','), (Fields{"a", "", "b"}));
    // An empty text is one empty field, and a trailing separator adds another, so the field count
    // is always the number of separators plus one.
    EXPECT_EQ(splitByChar("", ','), (Fields{""}));
    EXPECT_EQ(splitByChar("a,", ','), (Fields{"a", ""}));
    EXPECT_EQ(splitByChar(",a", ','), (Fields{"", "a"}));
    EXPECT_EQ(splitByChar("abc", ','), (Fields{"abc"}));
}

TEST(TextCodec, JoinStringsLeavesNoLeadingSeparator) {
    // The results fit a separator that is added only once the output has content. Leading empty
    // strings therefore vanish, while the one between a and b remains, and joining does not always
    // undo splitByChar.
    EXPECT_EQ(joinStrings({"", "a", "b"}, ','), "a,b");
    EXPECT_EQ(joinStrings({"a", "", "b"}, ','), "a,,b");
    EXPECT_EQ(joinStrings({}, ','), "");
    EXPECT_EQ(joinStrings({"", ""}, ','), "");
}

TEST(TextCodec, Base64MatchesTheOpensslTool) {
    std::string bytes;
    // Since 7 is odd, the first 256 products run through all byte values. The 300 bytes encode to
    // 400 characters, that is six lines of 64 and one of 16.
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 7);
    auto withBreaks = base64Encode(bytes.data(), bytes.size(), false);
    auto oneLine = base64Encode(bytes.data(), bytes.size(), true);
    // `openssl base64` writes 64-character lines, `-A` one line without "\n".
    auto lines = olvex::test::run({"openssl", "base64"}, bytes);
    auto single = olvex::test::run({"openssl", "base64", "-A"}, bytes);
    ASSERT_EQ(lines.status, 0);
    EXPECT_EQ(withBreaks, lines.out);
    EXPECT_EQ(oneLine, single.out);
    EXPECT_EQ(oneLine.find('\n'), std::string::npos);

    EXPECT_EQ(base64Encode(std::string("alice:s3cret")), "YWxpY2U6czNjcmV0");
    EXPECT_EQ(base64Encode(std::string("")), "");
    EXPECT_EQ(base64Encode(std::string("a")), "YQ==");

    for (const std::string& text : {withBreaks, oneLine}) {
        std::vector<unsigned char> out;
        int n = base64Decode(text, out);
        ASSERT_EQ(n, 300);
        // Only the first n bytes are the decoded data; the vector may be longer, as the size check
        // below shows with 16 for 12 decoded bytes.
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), bytes);
    }
    std::vector<unsigned char> out;
    int n = base64DecodeLine("YWxpY2U6czNjcmV0", out);
    EXPECT_EQ(std::string(out.begin(), out.begin() + n), "alice:s3cret");
    EXPECT_EQ(out.size(), 16u);  // sized to the text; the caller shrinks it
}

TEST(TextCodec, UrlCoding) {
    EXPECT_EQ(urlEncode("a-b.c_d~e"), "a-b.c_d~e");
    EXPECT_EQ(urlEncode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
    EXPECT_EQ(urlDecode("a%20b%2fc%3Fd"), "a b/c?d");
    // A percent sign not followed by two hexadecimal digits is kept as it stands.
    EXPECT_EQ(urlDecode("100%"), "100%");
    EXPECT_EQ(urlDecode("%zz%4"), "%zz%4");
    // The length is given because the text starts with a NUL, which would otherwise end it at
    // once.
    EXPECT_EQ(urlDecode(urlEncode(std::string("\0\xff x", 4))), std::string("\0\xff x", 4));
}

// Every byte below 0x20 and DEL becomes a visible escape; everything else,
// the backslash and bytes of UTF-8 among it, stays. The result holds no
// control character, so a second escaping changes nothing.
TEST(TextCodec, ControlCharactersBecomeVisibleEscapes) {
    const struct {
        std::string text, escaped;
    } cases[] = {
        {"olvex -t 8 --algo X out.vcf.gz", "olvex -t 8 --algo X out.vcf.gz"},
        {"", ""},
        {"calls\nx\t\"q\".vcf", "calls\\nx\\t\"q\".vcf"},
        {"a\r\n", "a\\r\\n"},
        {std::string("\0\x01\x1b\x1f\x7f", 5), "\\x00\\x01\\x1b\\x1f\\x7f"},
        {"C:\\dir\\n.bam \xc3\xa9 \x80\xff ~", "C:\\dir\\n.bam \xc3\xa9 \x80\xff ~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escapeControlChars(c.text), c.escaped) << c.text;
        EXPECT_EQ(escapeControlChars(c.escaped), c.escaped) << c.text;
    }
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    // Read as unsigned char, since bytes from 0x80 up would be negative in a signed char and fail
    // the comparison with 0x20.
    for (unsigned char c : escapeControlChars(all)) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
}

TEST(TextCodec, NameValueLines) {
    std::map<std::string, std::string> m;
    // Names and values are trimmed, "#" starts a comment, the first colon divides, and a line
    // without a colon is skipped. The later "a" replaces the earlier one.
    parseNameValueLines("a: 1\n  b :  two words  # comment\nno colon\nc:x:y\na: 3\n#d: 4\n", m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "3"}, {"b", "two words"}, {"c", "x:y"}}));

    // A line longer than the line buffer is looked at in parts of 1,023.
    std::map<std::string, std::string> longLine;
    // The first part holds "k: " and 1,020 of the letters. The remaining 80 form a part without a
    // colon and are dropped.
    parseNameValueLines("k: " + std::string(1100, 'v') + "\n", longLine);
    EXPECT_EQ(longLine["k"], std::string(1020, 'v'));
}

TEST(TextCodec, SplitToMapFirstKeyWins) {
    std::map<std::string, std::string> m;
    // Here the first "a" stays, unlike in parseNameValueLines, and the closing ";" adds no entry.
    splitToMap("a=1;b;c=x=y;a=2;", ';', '=', m);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "x=y"}}));
}

}  // namespace TextCodec_test
