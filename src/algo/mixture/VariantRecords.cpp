/*
 * Computes from the text columns of a call-set record the allele class bits, the SNP and
 * transition flags and the numbers that variant calibration works on. readVariantDatum reads
 * variantType and alleleCount from the datum, the two results classifyVariantAlleles delivers, so
 * they must be in place before it runs. It fills position and QUAL first, then tests FILTER and
 * parses INFO last, so a record rejected by its filter costs no annotation parsing. Nothing is
 * kept between calls.
 */
#include "algo/mixture/VariantRecords.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "base/StringUtils.h"

uint16_t classifyVariantAlleles(const char* ref, const char* alt, uint16_t* count) {
    const size_t refLength = strlen(ref);
    uint16_t bits = 0, entries = 0;
    // REF "A" with ALT "G,AT" gives the SNP bit for the first entry and the INDEL bit for the
    // second: bits 3, count 2.
    for (const char* at = alt;; ++at) {
        const char* comma = strchr(at, ',');
        const size_t n = comma ? size_t(comma - at) : strlen(at);
        ++entries;
        if (n > 0 && !(n == refLength && memcmp(at, ref, n) == 0)) {
            if (n == refLength)
                bits |= refLength == 1 ? kVariantSnp : kVariantMnp;
            else
                bits |= kVariantIndel;
        }
        if (!comma) break;
        // Leaves `at` on the comma; the loop's ++at steps past it, so a trailing comma leads to
        // one more, empty entry.
        at = comma;
    }
    if (count) *count = entries;
    return bits;
}

namespace {

// Calls fn(piece) for every piece of `text` between the `sep` characters;
// an empty last piece (a trailing separator, or an empty text) is left out.
template <class Fn>
void forEachPiece(std::string_view text, char sep, Fn&& fn) {
    // "a;;b;" yields "a", "" and "b": an empty piece in the middle does reach fn, so callbacks
    // must cope with it.
    while (!text.empty()) {
        const size_t cut = text.find(sep);
        if (cut == std::string_view::npos) {
            fn(text);
            return;
        }
        fn(text.substr(0, cut));
        text.remove_prefix(cut + 1);
    }
}

bool filterAccepted(const char* filter, const std::set<std::string>& ignored) {
    bool accepted = true;
    forEachPiece(filter, ';', [&](std::string_view name) {
        // Once a name is refused the remaining pieces are skipped, so a later ignored name cannot
        // turn the answer back to true.
        if (!accepted || name.empty() || name == "." || (name.size() == 4 && strncasecmp(name.data(), "PASS", 4) == 0))
            return;
        accepted = ignored.count(std::string(name)) > 0;
    });
    return accepted;
}

// "nan", "inf" and "infinity" in any case, with an optional sign.
bool readNonFinite(const char* text, size_t length, double& value) {
    std::string word(text, length);
    const bool negative = !word.empty() && word[0] == '-';
    // At most one sign is stripped, so "+-inf" is not accepted.
    if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.erase(0, 1);
    for (char& c : word) c = char(tolower(uint8_t(c)));
    if (word == "nan") {
        value = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (word == "inf" || word == "infinity") {
        value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

}  // namespace

bool readVariantDatum(const VCFCache& source, const VCFCache::Event& event, VariantDatum& datum,
                      const std::vector<std::string>* names, const std::map<std::string, int>& contigs,
                      const std::set<std::string>* ignored) {
    const char* ref = event.column(VCFCache::Event::REF);
    const char* alt = event.column(VCFCache::Event::ALT);
    datum.pos = uint32_t(event.start);
    datum.length = uint32_t(strlen(ref));
    auto contig = contigs.find(event.chrom());
    datum.contig = contig == contigs.end() ? -1 : contig->second;

    // Both tests are needed: ALT "G,T" against REF "A" has only the SNP bit but two entries. When
    // both hold, REF and ALT are one letter each, so comparing their first characters compares the
    // whole alleles.
    datum.snp = datum.variantType == kVariantSnp && datum.alleleCount == 1;
    datum.transition = false;
    if (datum.snp) {
        // In ASCII, A and G are 6 apart and C and T 17; the other pairs of these letters are 2, 4,
        // 13 or 19 apart. Two lowercase letters give the same distances, mixed case does not.
        const int d = std::abs(int(uint8_t(alt[0])) - int(uint8_t(ref[0])));
        datum.transition = d == 6 || d == 17;
    }
    // Read before the filter test, so a malformed QUAL is refused even in a record that the filter
    // would drop.
    datum.qual = readVcfQual(DataPlace(source, event), event).value_or(0);

    if (ignored && !filterAccepted(event.column(VCFCache::Event::FILTER), *ignored)) return false;

    if (names) {
        // Only the wanted keys are looked at; a later item of the same key
        // replaces an earlier one.
        const size_t n = names->size();
        constexpr size_t kInline = 16;
        const char* inlineValues[kInline];
        std::vector<const char*> heapValues;
        const char** values = inlineValues;
        if (n > kInline) {
            heapValues.resize(n);
            values = heapValues.data();
        }
        // Null means that the key was not seen.
        std::fill(values, values + n, nullptr);
        forEachPiece(event.column(VCFCache::Event::INFO), ';', [&](std::string_view item) {
            const size_t eq = item.find('=');
            const std::string_view key = item.substr(0, eq);
            // An item without a value counts as an empty value.
            const char* value = eq == std::string_view::npos ? "" : item.data() + eq + 1;
            const bool empty = eq == std::string_view::npos || eq + 1 == item.size();
            // The search goes on after a match, so a name listed twice fills both of its slots.
            for (size_t j = 0; j < n; ++j)
                if ((*names)[j] == key) values[j] = empty ? "" : value;
        });
        for (size_t j = 0; j < n; ++j) {
            const char* v = values[j];
            double value = std::numeric_limits<double>::quiet_NaN();
            // The stored pointer runs on to the end of the column, so the number is cut here:
            // "0.5,0.2;DP=3" gives length 3, the text "0.5".
            const size_t length = v ? strcspn(v, ",;") : 0;
            // "." is VCF's missing value; "nan" and "inf" are numbers whose
            // use the training judges. Any other text that is not wholly a
            // number would have been read as 0.
            if (length > 0 && !(length == 1 && *v == '.')) {
                if (!readFiniteNumber(v, length, value) && !readNonFinite(v, length, value))
                    DataPlace(source, event)
                        .refuse("INFO " + (*names)[j], std::string_view(v, strcspn(v, ";")), "is not a number");
                if (std::isnan(value) && datum.nanAnnotation < 0) datum.nanAnnotation = int(j);
            }
            // One push per name, NaN included, keeps annotations[j] in step with names[j],
            // provided the list was empty on entry.
            datum.annotations.push_back(value);
        }
    }
    return true;
}

void permuteBitVector(std::vector<bool>& bits, const std::vector<int>& index) {
    // Built apart from `bits`, because an index may repeat or point back to an entry already
    // passed: bits 1,0,0 with index 2,0 become 0,1.
    std::vector<bool> out(index.size());
    for (size_t i = 0; i < index.size(); ++i) out[i] = bits[size_t(index[i])];
    bits.swap(out);
}
