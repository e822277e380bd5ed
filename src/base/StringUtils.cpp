/*
 * Reads numbers strictly from text and cuts text at separators. The number readers take the whole
 * input or refuse it, and the floating-point ones share one conversion in the C locale. The
 * splitters find their cuts through findSep, so a null or empty separator leaves the text in one
 * piece. Key-value parsing is layered: the map form fills itself from the list form, which splits
 * into items and then cuts each at its first key separator.
 */
#include "base/StringUtils.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Numbers are read in the C locale so that a user's LC_NUMERIC (a decimal
// comma) never changes how option values and files are understood.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

double toDouble(const char* text, char** end) {
    locale_t loc = cLocale();
    return loc ? strtod_l(text, end, loc) : strtod(text, end);
}

// strstr, except that an empty separator never matches (it would cut an
// endless row of empty pieces).
const char* findSep(const char* text, const char* sep) {
    if (!text || !sep || !*sep) return nullptr;
    return strstr(text, sep);
}

}  // namespace

bool readWholeNumber(const char* text, size_t length, long long& out) {
    const char* p = text;
    const char* end = text + length;
    const bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p == end) return false;
    // A negative number may reach one further, since the magnitude of the smallest long long is
    // 9223372036854775808.
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    unsigned long long v = 0;
    for (; p < end; ++p) {
        if (*p < '0' || *p > '9') return false;
        const unsigned digit = unsigned(*p - '0');
        // Tested before multiplying, so v never passes limit. With v at 922337203685477580 and a
        // positive sign, digit 7 still fits, while 8 lowers the quotient to 922337203685477579 and
        // is refused.
        if (v > (limit - digit) / 10) return false;
        v = v * 10 + digit;
    }
    // Negated while unsigned, because the magnitude of the smallest value has no positive long
    // long.
    out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return true;
}

bool readFiniteNumber(const char* text, size_t length, double& out) {
    char buffer[64];
    if (length == 0 || length >= sizeof buffer) return false;
    bool digits = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        digits |= c >= '0' && c <= '9';
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return false;
    }
    if (!digits) return false;
    // The text need not end in NUL but strtod needs one, hence the copy, which limits the input to
    // 63 characters.
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    char* end = nullptr;
    const double v = toDouble(buffer, &end);
    // Text such as "1-2" passes the character filter but stops the conversion early; "1e999"
    // becomes infinity. Both are refused, with out untouched.
    if (end != buffer + length || !std::isfinite(v)) return false;
    out = v;
    return true;
}

int readDecimalInteger(const char* text, long long& out) {
    if (!text) return EINVAL;
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p == '\0') return EINVAL;
    // All characters are checked before any arithmetic, so an overlong number with a stray letter
    // is EINVAL, not ERANGE.
    for (const char* d = p; *d; ++d)
        if (*d < '0' || *d > '9') return EINVAL;
    const unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    unsigned long long v = 0;
    for (; *p; ++p) {
        const unsigned digit = unsigned(*p - '0');
        if (v > (limit - digit) / 10) {
            // On overflow out still receives the nearest limit.
            out = negative ? LLONG_MIN : LLONG_MAX;
            return ERANGE;
        }
        v = v * 10 + digit;
    }
    out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
    return 0;
}

int readDecimalReal(const char* text, double& out) {
    if (!text) return EINVAL;
    const char* p = text + (*text == '-' || *text == '+');
    // The words strtod reads as a NaN or an infinity begin with a letter;
    // every other number is made of these characters only, which leaves
    // out hexadecimal and blanks.
    const bool word = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
    if (!word && (*p == '\0' || strspn(p, "0123456789.eE+-") != strlen(p))) return EINVAL;
    char* end = nullptr;
    errno = 0;
    const double v = toDouble(text, &end);
    if (end == text || *end != '\0') return EINVAL;
    // Set even when ERANGE follows: "1e999" leaves infinity in out, and "nan" leaves a NaN.
    out = v;
    return std::isfinite(v) ? 0 : ERANGE;
}

bool hasEmptyItem(const char* text, const char* sep) {
    if (!text || !*text) return true;
    const size_t len = strlen(sep);
    if (len == 0) return false;
    const size_t size = strlen(text);
    // A separator at either end means an empty first or last item.
    if (strncmp(text, sep, len) == 0 || (size >= len && strcmp(text + size - len, sep) == 0)) return true;
    for (const char* at = strstr(text, sep); at; at = strstr(at + len, sep))
        if (strncmp(at + len, sep, len) == 0) return true;
    return false;
}

const char* findControlChar(const char* text) {
    if (!text) return nullptr;
    for (const char* p = text; *p; ++p) {
        // Unsigned, so that UTF-8 bytes from 0x80 up don't turn negative and pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x20 || byte == 0x7f) return p;
    }
    return nullptr;
}

void splitFirst(const char* text, const char* sep, std::string& before, std::string& after) {
    const char* at = findSep(text, sep);
    if (!at) {
        before = text ? text : "";
        after.clear();
        return;
    }
    before.assign(text, at - text);
    // Only the first separator cuts: "a=b=c" with "=" gives "a" and "b=c".
    after.assign(at + strlen(sep));
}

size_t splitFirstInPlace(char* text, const char* sep, char*& before, char*& after) {
    before = text;
    char* at = const_cast<char*>(findSep(text, sep));
    if (!at) {
        // Null tells a missing separator from an empty remainder, which points at the closing NUL.
        after = nullptr;
        return 0;
    }
    size_t len = strlen(sep);
    *at = '\0';
    after = at + len;
    return len;
}

void splitInPlace(char* text, const char* sep, std::vector<char*>& out) {
    if (!text) return;
    size_t len = sep ? strlen(sep) : 0;
    char* piece = text;
    while (char* at = const_cast<char*>(findSep(piece, sep))) {
        *at = '\0';
        // Pieces point into the caller's buffer, so they last only as long as it does.
        out.push_back(piece);
        piece = at + len;
    }
    if (*piece) out.push_back(piece);
}

void splitString(const char* text, const char* sep, std::vector<std::string>& out) {
    if (!text) return;
    size_t len = sep ? strlen(sep) : 0;
    const char* piece = text;
    while (const char* at = findSep(piece, sep)) {
        out.emplace_back(piece, at - piece);
        piece = at + len;
    }
    // Empty pieces inside are kept but a trailing one is dropped: "a,,b," gives "a", "" and "b".
    if (*piece) out.emplace_back(piece);
}

void splitKeyValueList(const char* text, const char* itemSep, const char* kvSep,
                       std::vector<std::pair<std::string, std::string>>& out) {
    std::vector<std::string> items;
    splitString(text, itemSep, items);
    for (const auto& item : items) {
        std::pair<std::string, std::string> kv;
        // An item without kvSep becomes a key with an empty value.
        splitFirst(item.c_str(), kvSep, kv.first, kv.second);
        out.push_back(std::move(kv));
    }
}

void splitKeyValueMap(const char* text, const char* itemSep, const char* kvSep,
                      std::map<std::string, std::string>& out) {
    std::vector<std::pair<std::string, std::string>> items;
    splitKeyValueList(text, itemSep, kvSep, items);
    // The last duplicate wins, also over entries already in out: "a=1,a=2" leaves a as "2".
    for (auto& kv : items) out[kv.first] = std::move(kv.second);
}
