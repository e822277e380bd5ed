#pragma once
// VCFRecord: one VCF data line under construction. Callers fill it field by
// field; write() turns it into one tab-separated line for a given list of
// sample columns. Values are stored already formatted, so writing is pure
// concatenation. The record knows nothing of the header.
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/vcf/Allele.h"

class IOHandle;

// Symbolic alleles: a table of 32 slots indexed by a code. A symbolic allele
// is stored as an Allele of length 1 whose single byte is its code, pointing
// into a constant array of code bytes, so every one-byte allele whose byte is
// below 32 is read as a code. Code 0 means "not a symbolic allele".
enum SymbolicAlleleCode : int {
    SYMBOLIC_NONE = 0,
    SYMBOLIC_STAR_DEL = 4,  // "<*:DEL>"
    SYMBOLIC_NON_REF = 14,  // "<NON_REF>"
};
constexpr int SYMBOLIC_ALLELE_SLOTS = 32;

// The one-byte code of the symbolic allele whose text is exactly the given
// bytes (angle brackets included), or a pointer to code 0 when no slot
// matches. The caller builds the allele as (pointer, 1). A text that is not in
// the table must be kept as text: use textOrSymbolicAllele for that.
const char* lookupSymbolicAllele(const char* text, int length);

// The text of a filled slot, or null for code 0, an empty slot or a code out
// of range.
const char* symbolicAlleleText(int code);

// The allele for an ALT text of a parsed line: the code view when the text is
// a symbolic allele of the table, otherwise a view of the text itself (an
// unknown symbolic allele such as <DEL> or <CNV> keeps its text).
Allele textOrSymbolicAllele(const char* text, int length);

// The allele whose single byte is the given code (for example
// symbolicAllele(SYMBOLIC_NON_REF)).
Allele symbolicAllele(int code);

// True when the allele is a one-byte code below 32 (whether or not its slot
// is filled).
inline bool isSymbolicCode(const Allele& a) {
    return a.length == 1 && static_cast<unsigned char>(a.bases[0]) < SYMBOLIC_ALLELE_SLOTS;
}

// The allele as a string: the slot text for a one-byte code naming a filled
// slot, the empty string for a code naming no slot (never a control byte),
// otherwise the allele's bytes.
std::string alleleToString(const Allele& a);

struct VCFRecord {
    using Values = std::vector<std::string>;
    using KeyValues = std::map<std::string, Values>;

    Allele ref;                               // REF, a view; written upper-cased, non-ACGT as N
    std::vector<Allele> alts;                 // ALT alleles in column order, views
    std::string chrom;                        // contig name
    uint32_t pos = 0;                         // 0-based first position (written pos + 1)
    uint32_t end = 0;                         // 0-based exclusive end of the reference span (not written)
    std::string id;                           // ID; empty is "."
    std::set<std::string> filters;            // FILTER names in byte order
    double qual = std::nan("");               // QUAL; NaN is "."
    KeyValues info;                           // INFO key -> values; no values = flag
    std::map<std::string, KeyValues> format;  // sample -> FORMAT key -> values

    // Makes the record reusable while keeping its containers' storage. `ref`
    // is left as it is: every filler sets it.
    void clear();

    // on: the key is present as a flag (values it had are dropped);
    // off: the key is removed.
    void setInfoFlag(const std::string& key, bool on);

    // INFO setters: each formats one value and appends it to the key's list.
    void vaddInfo(const std::string& key, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
    void addInfo(const std::string& key, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    void addInfoInt(const std::string& key, int v);
    void addInfoLong(const std::string& key, long v);
    void addInfoSize(const std::string& key, size_t v);
    void addInfoDouble(const std::string& key, double v);  // "%.2f"
    // Appends a literal text as is (no printf interpretation).
    void addInfoString(const std::string& key, std::string_view value);

    // FORMAT setters: each formats one value and appends it to the list of
    // (sample, key).
    void vsetFormat(const std::string& sample, const std::string& key, const char* fmt, va_list ap)
        __attribute__((format(printf, 4, 0)));
    void setFormat(const std::string& sample, const std::string& key, const char* fmt, ...)
        __attribute__((format(printf, 4, 5)));
    void setFormatInt(const std::string& sample, const std::string& key, int v);
    void setFormatLong(const std::string& sample, const std::string& key, long v);
    void setFormatSize(const std::string& sample, const std::string& key, size_t v);
    void setFormatDouble(const std::string& sample, const std::string& key, double v);  // "%.2f"
    // Appends a literal text (a genotype such as "0/1", a name) as is.
    void setFormatString(const std::string& sample, const std::string& key, std::string_view value);

    // Appends the record's line, "\n" included, to `out`. With no samples
    // the line has eight columns. Throws std::runtime_error when an ALT
    // allele is a symbolic code that names no slot (its text is unknown).
    void appendText(std::string& out, const std::vector<std::string>& samples) const;

    // Writes the line through the handle. Write errors stay in the handle:
    // callers check its error state.
    void write(IOHandle* handle, const std::vector<std::string>& samples) const;
};
