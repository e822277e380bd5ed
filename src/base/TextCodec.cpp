/*
 * Converts text between the forms used in messages and settings: separated fields, base64,
 * percent-coding, visible escapes and name/value maps. Base64 in both directions goes through one
 * OpenSSL chain, a filter on top of a memory buffer, whose owner frees both parts on every return
 * path. The map parsers copy what they keep, so their results do not depend on the input text
 * staying alive.
 */
#include "base/TextCodec.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

std::vector<std::string> splitByChar(const std::string& text, char ch) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t pos = text.find(ch, start);
        if (pos == std::string::npos) {
            // When the text ends in the separator, start equals the size here, which is a valid
            // position and gives the empty last field.
            fields.emplace_back(text, start);
            return fields;
        }
        fields.emplace_back(text, start, pos - start);
        start = pos + 1;
    }
}

std::string joinStrings(const std::vector<std::string>& list, char ch) {
    std::string out;
    for (const std::string& s : list) {
        // Tests the text built so far, not the position: "", "a", "", "b" joined with ',' gives
        // "a,,b".
        if (!out.empty()) out += ch;
        out += s;
    }
    return out;
}

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free_all(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A base64 filter over a memory BIO; the filter owns the chain.
BioPtr base64Chain(BIO* mem, bool oneLine) {
    BIO* b64 = BIO_new(BIO_f_base64());
    if (!b64) {
        // This function takes ownership of mem even on failure, so callers must not free it
        // afterwards.
        BIO_free(mem);
        return nullptr;
    }
    if (oneLine) BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    return BioPtr(BIO_push(b64, mem));
}

int decode(const std::string& text, std::vector<unsigned char>& out, bool oneLine) {
    // Four base64 characters carry at most three bytes, so the text's own length is always enough
    // room. Bytes past the returned count stay zero.
    out.assign(text.size(), 0);
    if (text.empty() || text.size() > INT_MAX) return 0;
    // The memory BIO reads the string's own storage without copying it, so the text must outlive
    // the chain.
    BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!mem) return -1;
    BioPtr chain = base64Chain(mem, oneLine);
    if (!chain) return -1;
    size_t total = 0;
    while (total < out.size()) {
        int n = BIO_read(chain.get(), out.data() + total, static_cast<int>(out.size() - total));
        if (n <= 0) {
            // Only a failure before the first decoded byte gives -1; a later one ends the loop and
            // the bytes so far are counted.
            if (n < 0 && total == 0 && !BIO_should_retry(chain.get())) return -1;
            break;
        }
        total += static_cast<size_t>(n);
    }
    return static_cast<int>(total);
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isBlank(s[b])) ++b;
    while (e > b && isBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks) {
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) return {};
    BioPtr chain = base64Chain(mem, noLineBreaks);
    if (!chain) return {};
    const char* p = static_cast<const char*>(bytes);
    while (length > 0) {
        // BIO_write takes an int length, so large inputs go in steps of at most 2^30 bytes.
        int step = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
        int n = BIO_write(chain.get(), p, step);
        if (n <= 0) return {};
        p += n;
        length -= static_cast<size_t>(n);
    }
    // The filter holds back input that does not yet fill a group; the flush writes it out with its
    // padding.
    if (BIO_flush(chain.get()) != 1) return {};
    char* data = nullptr;
    // The pointer leads into the buffer owned by the chain, so the text is copied out before the
    // chain is freed on return.
    long len = BIO_get_mem_data(mem, &data);
    std::string out(data, static_cast<size_t>(len));
    // The filter ends even a one-line encoding with "\n" on flush.
    if (noLineBreaks && !out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string base64Encode(const std::string& bytes) { return base64Encode(bytes.data(), bytes.size(), true); }

int base64Decode(const std::string& text, std::vector<unsigned char>& out) {
    return decode(text, out, text.find('\n') == std::string::npos);
}

// Keeps the one-line mode even when the text contains a line break, unlike base64Decode, which
// picks the mode from the text.
int base64DecodeLine(const std::string& text, std::vector<unsigned char>& out) { return decode(text, out, true); }

std::string urlEncode(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, so that a byte from 0x80 up gives valid table indexes: 0xE9 becomes hex[14] and
    // hex[9], "%E9".
    for (unsigned char c : text) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string urlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a cut-off "%4" at the end is copied as it
        // stands. "%41" gives 4 * 16 + 1 = 65, 'A'.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            // Together with the loop's own step this passes the whole escape, so decoded output is
            // never decoded again: "%2541" gives "%41".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string escapeControlChars(std::string_view text) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // As a signed char, a byte from 0x80 up would be negative and be taken for a control
        // character.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out += kHexDigits[byte >> 4];
            out += kHexDigits[byte & 15];
        }
    }
    return out;
}

void parseNameValueLines(const std::string& text, std::map<std::string, std::string>& out) {
    // Lines are looked at through a 1,024-byte line buffer: a longer line
    // is taken as several lines of at most 1,023 characters.
    constexpr size_t maxLine = 1023;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // The line keeps its "\n", which counts towards the limit and is later trimmed off the
        // value.
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        if (end - pos > maxLine) end = pos + maxLine;
        std::string line = text.substr(pos, end - pos);
        pos = end;
        // The comment is cut before the colon is sought, so a ":" behind "#" never makes an entry.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out[trimmed(line.substr(0, colon))] = trimmed(line.substr(colon + 1));
    }
}

void splitToMap(const std::string& text, char pairSep, char keySep, std::map<std::string, std::string>& out) {
    std::vector<std::string> fields = splitByChar(text, pairSep);
    // Drops one empty last field, so "a=1;" has one entry and an empty text none. An empty field
    // in the middle stays and adds an empty key.
    if (!fields.empty() && fields.back().empty()) fields.pop_back();
    for (const std::string& field : fields) {
        // Only the first keySep splits, so "k=a=b" gives k the value "a=b". emplace leaves an
        // existing key alone, which is what lets the first occurrence win.
        size_t k = field.find(keySep);
        if (k == std::string::npos)
            out.emplace(field, std::string());
        else
            out.emplace(field.substr(0, k), field.substr(k + 1));
    }
}
