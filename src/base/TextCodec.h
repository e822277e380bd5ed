#pragma once
// Text helpers of the network client that the rest of the system shares:
// splitting and joining at one character, base64 through OpenSSL, URL
// percent-coding and the small "name: value" / "k=v;k=v" parsers.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The fields between occurrences of `ch`, in order, empty fields kept: an
// empty text gives one empty field, a trailing separator a trailing empty one.
std::vector<std::string> splitByChar(const std::string& text, char ch);

// The elements in order; `ch` goes before an element only when the text
// built so far is not empty, so leading empty elements leave no separator.
std::string joinStrings(const std::vector<std::string>& list, char ch);

// Standard base64. With line breaks every line of 64 characters ends with
// "\n"; with `noLineBreaks` the result is one line without a newline.
std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks);
std::string base64Encode(const std::string& bytes);  // one line

// Decodes standard base64: as one unbroken line when the text holds no
// "\n", else as lines. `out` is resized to the text's length and the
// number of decoded bytes is returned (callers shrink `out` to it); -1
// when the text is not base64.
int base64Decode(const std::string& text, std::vector<unsigned char>& out);
int base64DecodeLine(const std::string& text, std::vector<unsigned char>& out);

// Every byte but A-Z a-z 0-9 - . _ ~ becomes "%XX" (upper-case hex).
std::string urlEncode(const std::string& text);
// "%" and two hex digits of either case become that byte; other text stays.
std::string urlDecode(const std::string& text);

// `text` with every control character (the bytes 0x00 to 0x1f and 0x7f)
// written as a visible escape: "\n", "\t", "\r", else "\x" and two
// lower-case hex digits ("\x1b"). Every other byte stays, the backslash
// too, so a text without control characters comes back unchanged and
// escaping twice gives what escaping once gave. For texts that must stay
// within one line or one tab-separated field of a header.
std::string escapeControlChars(std::string_view text);

// "name: value" lines: each line (its first 1,023 characters) is cut at
// "#", split at its first ":" and both halves trimmed of blanks; a later
// name replaces an earlier value; lines without ":" are skipped.
void parseNameValueLines(const std::string& text, std::map<std::string, std::string>& out);

// Fields between `pairSep` (a trailing separator adds none), each split at
// its first `keySep` into key and value (none: the whole field is the key).
// The first occurrence of a key wins.
void splitToMap(const std::string& text, char pairSep, char keySep, std::map<std::string, std::string>& out);
