/*
 * Turns a record's fields into one tab-separated VCF line, and translates between symbolic ALT
 * texts and the one-byte codes that stand for them. The INFO and FORMAT setters format each value
 * to text at once and append it to a list under its key, so appendText mostly joins strings and
 * puts placeholders where data is absent. write builds the line in a per-thread buffer and passes
 * it to the handle in one call. Alleles are views: those made from codes point into a constant
 * table here, while the others need the caller's bytes to stay alive until the line is built.
 */
#include "readdata/vcf/VCFRecord.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// Byte i holds the value i: a symbolic allele's view points at its code here.
constexpr char kCodeBytes[SYMBOLIC_ALLELE_SLOTS] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Slots that are not set keep a null text, which the lookups test for before using a slot. The
// length is stored next to the text so that a lookup can compare sizes before bytes.
struct SymbolicSlots {
    const char* text[SYMBOLIC_ALLELE_SLOTS] = {};
    int length[SYMBOLIC_ALLELE_SLOTS] = {};
    constexpr SymbolicSlots() {
        set(SYMBOLIC_STAR_DEL, "<*:DEL>");
        set(SYMBOLIC_NON_REF, "<NON_REF>");
    }
    constexpr void set(int code, const char* t) {
        text[code] = t;
        int n = 0;
        while (t[n]) ++n;
        length[code] = n;
    }
};
constexpr SymbolicSlots kSlots;

// REF bytes: a-z upper-cased, then anything but A, C, G, T becomes N.
struct RefTable {
    char map[256] = {};
    constexpr RefTable() {
        for (int i = 0; i < 256; ++i) map[i] = 'N';
        // Each base fills its upper-case and its lower-case entry, which lie 32 apart: entries 67
        // ('C') and 99 ('c') both hold 'C'. Everything else keeps the 'N' set before, so this loop
        // must run second.
        for (unsigned char base : {'A', 'C', 'G', 'T'}) map[base] = map[base + ('a' - 'A')] = char(base);
    }
};
constexpr RefTable kRef;

// Formats one value: into a 64-byte stack buffer, or, for a longer text, into
// a string of exactly the needed size, so nothing is ever truncated.
std::string formatValue(const char* fmt, va_list ap) {
    char small[64];
    va_list again;
    // The first vsnprintf uses up `ap`, so a second pass needs its own copy, taken before that
    // call.
    va_copy(again, ap);
    int n = vsnprintf(small, sizeof small, fmt, ap);
    if (n < 0) {
        va_end(again);
        return std::string();
    }
    // n does not count the terminating zero: 63 characters still fit the buffer, 64 take the
    // second pass.
    if (n < static_cast<int>(sizeof small)) {
        va_end(again);
        return std::string(small, n);
    }
    // One byte more than the text, because vsnprintf also writes a terminating zero; the resize
    // below drops it again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, again);
    va_end(again);
    big.resize(n);
    return big;
}

// The separate declaration carries the attribute that lets the compiler check the arguments
// against the format.
std::string formatOne(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatOne(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = formatValue(fmt, ap);
    va_end(ap);
    return s;
}

// Integers in decimal, as "%d", "%ld" and "%zu" print them.
template <typename T>
std::string decimal(T v) {
    // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run
    // out of room and its error code needs no check.
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    return std::string(tmp, r.ptr);
}

void appendUnsigned(std::string& out, uint64_t v) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
    out.append(tmp, r.ptr);
}

void appendJoined(std::string& out, const VCFRecord::Values& values, char sep) {
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(sep);
        out += values[i];
    }
}

// "GT" sorts before every other key; the rest in byte order.
bool formatKeyLess(const std::string* a, const std::string* b) {
    // When exactly one key is "GT", that one is smaller. Two equal keys compare false both ways,
    // as std::sort requires.
    bool agt = *a == "GT", bgt = *b == "GT";
    if (agt != bgt) return agt;
    return *a < *b;
}

}  // namespace

const char* lookupSymbolicAllele(const char* text, int length) {
    // Starts at 1 because code 0 means "no match". Lengths are compared first, so memcmp reads no
    // further than either text reaches.
    for (int code = 1; code < SYMBOLIC_ALLELE_SLOTS; ++code) {
        const char* t = kSlots.text[code];
        if (t && kSlots.length[code] == length && memcmp(t, text, length) == 0) return &kCodeBytes[code];
    }
    return &kCodeBytes[0];
}

const char* symbolicAlleleText(int code) {
    if (code <= 0 || code >= SYMBOLIC_ALLELE_SLOTS) return nullptr;
    return kSlots.text[code];
}

Allele textOrSymbolicAllele(const char* text, int length) {
    // "<NON_REF>" becomes a one-byte view of code 14, while "<DEL>" has no slot and stays a
    // five-byte view of the caller's text.
    if (length > 2 && text[0] == '<' && text[length - 1] == '>') {
        const char* code = lookupSymbolicAllele(text, length);
        if (*code != 0) return Allele{code, 1, 0};
    }
    return Allele{text, length, 0};
}

// The mask keeps the index within the 32 slots whatever the argument: 33 would give code 1.
Allele symbolicAllele(int code) { return Allele{&kCodeBytes[code & (SYMBOLIC_ALLELE_SLOTS - 1)], 1, 0}; }

std::string alleleToString(const Allele& a) {
    if (a.length <= 0) return std::string();
    if (isSymbolicCode(a)) {
        const char* t = symbolicAlleleText(static_cast<unsigned char>(a.bases[0]));
        return t ? std::string(t) : std::string();
    }
    return std::string(a.bases, a.length);
}

void VCFRecord::clear() {
    alts.clear();
    chrom.clear();
    id.clear();
    pos = end = 0;
    filters.clear();
    info.clear();
    format.clear();
    qual = std::nan("");
}

void VCFRecord::setInfoFlag(const std::string& key, bool on) {
    // An entry with an empty value list is how a flag is stored; appendText then prints the key
    // without '='.
    if (on)
        info[key].clear();
    else
        info.erase(key);
}

// The key is created on first use and later calls add to its list: addInfoInt with "AC" and 1,
// then "AC" and 2, prints as AC=1,2.
void VCFRecord::vaddInfo(const std::string& key, const char* fmt, va_list ap) {
    info[key].push_back(formatValue(fmt, ap));
}

void VCFRecord::addInfo(const std::string& key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vaddInfo(key, fmt, ap);
    va_end(ap);
}

void VCFRecord::addInfoInt(const std::string& key, int v) { info[key].push_back(decimal(v)); }
void VCFRecord::addInfoLong(const std::string& key, long v) { info[key].push_back(decimal(v)); }
void VCFRecord::addInfoSize(const std::string& key, size_t v) { info[key].push_back(decimal(v)); }
void VCFRecord::addInfoDouble(const std::string& key, double v) { info[key].push_back(formatOne("%.2f", v)); }
void VCFRecord::addInfoString(const std::string& key, std::string_view value) { info[key].emplace_back(value); }

void VCFRecord::vsetFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap) {
    format[sample][key].push_back(formatValue(fmt, ap));
}

void VCFRecord::setFormat(const std::string& sample, const std::string& key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsetFormat(sample, key, fmt, ap);
    va_end(ap);
}

// Despite the name, an earlier value is kept: setting AD to 10 and then to 3 for one sample prints
// 10,3. The other FORMAT setters append in the same way.
void VCFRecord::setFormatInt(const std::string& sample, const std::string& key, int v) {
    format[sample][key].push_back(decimal(v));
}
void VCFRecord::setFormatLong(const std::string& sample, const std::string& key, long v) {
    format[sample][key].push_back(decimal(v));
}
void VCFRecord::setFormatSize(const std::string& sample, const std::string& key, size_t v) {
    format[sample][key].push_back(decimal(v));
}
void VCFRecord::setFormatDouble(const std::string& sample, const std::string& key, double v) {
    format[sample][key].push_back(formatOne("%.2f", v));
}
void VCFRecord::setFormatString(const std::string& sample, const std::string& key, std::string_view value) {
    format[sample][key].emplace_back(value);
}

// Adds to whatever `out` already holds. If an unknown symbolic code makes it throw, the columns
// before ALT are already in `out`.
void VCFRecord::appendText(std::string& out, const std::vector<std::string>& samples) const {
    // CHROM, POS, ID
    if (chrom.empty())
        out += '.';
    else
        out += chrom;
    out += '\t';
    // Widened before adding 1, so the largest 32-bit position prints as 4294967296 and does not
    // wrap to 0.
    appendUnsigned(out, static_cast<uint64_t>(pos) + 1);
    out += '\t';
    if (id.empty())
        out += '.';
    else
        out += id;
    out += '\t';

    // REF: upper-cased; anything but ACGT is N. An empty REF leaves the column empty.
    for (int32_t i = 0; i < ref.length; ++i) out += kRef.map[static_cast<unsigned char>(ref.bases[i])];
    out += '\t';

    // ALT: symbolic codes as their text, everything else byte for byte.
    if (alts.empty()) {
        out += '.';
    } else {
        for (size_t i = 0; i < alts.size(); ++i) {
            if (i) out += ',';
            const Allele& a = alts[i];
            // Must come before the plain copy: a single byte below 32 is a code, while a one-base
            // allele such as 'A' (65) is copied as text.
            if (isSymbolicCode(a)) {
                int code = static_cast<unsigned char>(a.bases[0]);
                const char* t = symbolicAlleleText(code);
                if (!t)
                    throw std::runtime_error(
                        errorMessage("VCF record at %s:%u has an ALT allele with the unknown symbolic code %d\n",
                                     chrom.c_str(), pos + 1, code));
                out += t;
            } else if (a.length > 0) {
                out.append(a.bases, a.length);
            }
        }
    }
    out += '\t';

    // QUAL
    if (std::isnan(qual)) {
        out += '.';
    } else {
        // Even the largest finite double needs only 313 characters in this format, sign and
        // decimals included.
        char tmp[512];
        int n = snprintf(tmp, sizeof tmp, "%4.2f", qual);
        out.append(tmp, std::min<int>(n, sizeof tmp - 1));
    }
    out += '\t';

    // FILTER
    if (filters.empty()) {
        out += '.';
    } else {
        bool first = true;
        for (const auto& f : filters) {
            if (!first) out += ';';
            first = false;
            out += f;
        }
    }
    out += '\t';

    // INFO
    if (info.empty()) {
        out += '.';
    } else {
        bool first = true;
        for (const auto& [key, values] : info) {
            if (!first) out += ';';
            first = false;
            out += key;
            if (!values.empty()) {
                out += '=';
                appendJoined(out, values, ',');
            }
        }
    }

    if (samples.empty()) {
        out += '\n';
        return;
    }

    // FORMAT: the union of the keys of every entry, listed samples or not.
    std::vector<const std::string*> keys;
    // Collects pointers to the map's own keys, which stay valid because the record is not changed
    // here. The linear search keeps each key once.
    for (const auto& entry : format) {
        for (const auto& kv : entry.second) {
            bool seen = false;
            for (const std::string* k : keys)
                if (*k == kv.first) {
                    seen = true;
                    break;
                }
            if (!seen) keys.push_back(&kv.first);
        }
    }
    // Static, because `keys` holds a pointer to it. It keeps the FORMAT column filled when no
    // sample has a key.
    static const std::string kGT("GT");
    if (keys.empty()) keys.push_back(&kGT);
    // VCF wants GT first when it is present. The sample columns below walk `keys` in this same
    // order, which keeps values and keys aligned.
    std::sort(keys.begin(), keys.end(), formatKeyLess);
    out += '\t';
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += ':';
        out += *keys[i];
    }

    for (const std::string& name : samples) {
        out += '\t';
        auto it = format.find(name);
        // A sample without data gets "./." alone, as VCF lets trailing fields be dropped. With A
        // holding GT 0/1 and DP 12 and B holding nothing, the columns read GT:DP, 0/1:12 and ./.
        if (it == format.end() || it->second.empty()) {
            out += "./.";
            continue;
        }
        const KeyValues& kv = it->second;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) out += ':';
            auto v = kv.find(*keys[i]);
            if (v == kv.end() || v->second.empty())
                out += i == 0 ? "./." : ".";
            else
                appendJoined(out, v->second, ',');
        }
    }
    out += '\n';
}

void VCFRecord::write(IOHandle* handle, const std::vector<std::string>& samples) const {
    // One buffer per thread: records are written once per line, on every
    // engine thread, and the line's storage is reused.
    thread_local std::string line;
    line.clear();
    // The line is complete before the handle is touched, so an exception from here leaves no
    // partial line in the output.
    appendText(line, samples);
    handle->write(line.data(), line.size());
}
