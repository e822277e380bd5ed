/*
 * Filters given-allele records and reduces each to a trimmed form before a callback receives it.
 * The loop selects records by start and FILTER, normalises the alleles into two reused buffers,
 * and checks the reference end last, because trimming changes both the position and the REF
 * length. A record that fails a step is skipped without affecting the others.
 */
#include "algo/vcalgo/GivenAlleles.h"

#include <algorithm>
#include <cstring>

#include "readdata/vcf/VCFRecord.h"

namespace {

bool isAlleleBase(char c) {
    switch (c) {
        case 'A':
        case 'C':
        case 'G':
        case 'T':
        case 'N':
        case 'a':
        case 'c':
        case 'g':
        case 't':
        case 'n':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool givenSitePasses(const char* filter) { return strcmp(filter, ".") == 0 || strcmp(filter, "PASS") == 0; }

bool normalizeGivenSite(const char* refText, const char* altText, uint32_t& pos, std::string& ref,
                        std::vector<std::string>& alts) {
    auto allele = [](const char* text, size_t length) {
        if (length > 2 && text[0] == '<' && text[length - 1] == '>')
            return std::string(lookupSymbolicAllele(text, int(length)), 1);
        return std::string(text, length);
    };
    ref = allele(refText, strlen(refText));
    alts.clear();
    if (ref.empty()) return false;
    if (strcmp(altText, ".") != 0) {
        // Splits at every comma, so "A,,C" yields an empty allele in the middle, which the filter
        // below removes.
        for (const char* at = altText;;) {
            const char* comma = strchr(at, ',');
            const size_t len = comma ? size_t(comma - at) : strlen(at);
            alts.push_back(allele(at, len));
            if (!comma) break;
            at = comma + 1;
        }
    }
    alts.erase(std::remove_if(alts.begin(), alts.end(),
                              [](const std::string& a) {
                                  if (a.empty()) return true;
                                  if (a.size() == 1 && (static_cast<unsigned char>(a[0]) <= 31 || a[0] == '*'))
                                      return true;
                                  return !std::all_of(a.begin(), a.end(), isAlleleBase);
                              }),
               alts.end());
    if (alts.empty()) {
        ref.resize(1);
        return true;
    }
    // The shortest allele, REF included, limits both trims: stopping one short of it leaves every
    // allele at least one base.
    size_t shortest = ref.size();
    for (const std::string& a : alts) shortest = std::min(shortest, a.size());
    size_t suffix = 0;
    // REF CAAT with ALT CAT loses AT and becomes CA and C at the same position. Trimming the
    // suffix first keeps such a deletion anchored at its left base.
    while (suffix + 1 < shortest && std::all_of(alts.begin(), alts.end(), [&](const std::string& a) {
               return a[a.size() - 1 - suffix] == ref[ref.size() - 1 - suffix];
           }))
        ++suffix;
    ref.resize(ref.size() - suffix);
    for (std::string& a : alts) a.resize(a.size() - suffix);
    shortest -= suffix;
    size_t prefix = 0;
    // REF GCTA with ALT GCGA has already lost its final A; here it loses GC, giving T and G with
    // `pos` moved by 2.
    while (prefix + 1 < shortest &&
           std::all_of(alts.begin(), alts.end(), [&](const std::string& a) { return a[prefix] == ref[prefix]; }))
        ++prefix;
    ref.erase(0, prefix);
    for (std::string& a : alts) a.erase(0, prefix);
    pos += uint32_t(prefix);
    // Every alternate left is a run of bases, so the site is a variant
    // exactly when one of them differs from the REF.
    return std::any_of(alts.begin(), alts.end(), [&](const std::string& a) { return a != ref; });
}

void forEachGivenSite(const std::vector<const VCFCache::Event*>& events, uint32_t pieceStart, uint32_t pieceEnd,
                      uint32_t limit,
                      const std::function<void(uint32_t pos, std::string& ref, std::vector<std::string>& alts)>& take) {
    std::string ref;
    std::vector<std::string> alts;
    for (const VCFCache::Event* ev : events) {
        // The untrimmed start decides membership, so adjoining pieces do not both take a record
        // whose prefix trim carries it over the boundary.
        if (ev->start < int32_t(pieceStart) || ev->start >= int32_t(pieceEnd)) continue;
        if (!givenSitePasses(ev->column(VCFCache::Event::FILTER))) continue;
        uint32_t pos = uint32_t(ev->start);
        if (!normalizeGivenSite(ev->column(VCFCache::Event::REF), ev->column(VCFCache::Event::ALT), pos, ref, alts))
            continue;
        // The sum is widened to 64 bits so that it cannot wrap for a position near the 32-bit
        // limit.
        if (uint64_t(pos) + ref.size() > limit) continue;
        take(pos, ref, alts);
    }
}
