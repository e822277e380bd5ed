#pragma once
// Reading call-set records into `VariantDatum` entries: the allele classes
// of a record, the record's fields and annotation values, and the reorder
// of the per-annotation null flags. Used by the trainer's engines, and
// `classifyVariantAlleles` by the applying algo too.
//
// Pure functions of their arguments; safe on any thread.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "algo/mixture/Datum.h"
#include "readdata/vcf/VCFCache.h"

// Allele class bits, or-ed over a record's ALT entries.
enum VariantAlleleClass : uint16_t {
    kVariantSnp = 1,    // same length as a one-letter REF
    kVariantIndel = 2,  // another length than REF's (symbolic alleles too)
    kVariantMnp = 4,    // same length as a longer REF
};

// The class bits of the comma-separated ALT column against REF. Every
// non-empty entry that is not REF itself (exact, case-sensitive) adds its
// bit, so "." against a one-letter REF is a SNP and "<NON_REF>" an INDEL:
// callers that must not score such records filter them. `count`, when
// given, receives the number of entries, empty ones included ("A," is two).
uint16_t classifyVariantAlleles(const char* ref, const char* alt, uint16_t* count);

// Fills `datum` from `event`, whose `variantType` and `alleleCount` the
// caller has set: position, REF length, contig index (-1 when `contigs`
// lacks the name), `snp`, `transition`, `qual`, and one annotation value
// per name of `names` (NaN when the INFO key is absent, has no value or ".",
// else the value's first number, up to a ',' of a list; a repeated key gives
// its last value; the first value that reads as NaN is noted in
// `nanAnnotation`). False when `ignored` is given and a FILTER name other
// than "", "." and "PASS" (any case) is not in it. A QUAL other than ".", or
// an annotation value that is not wholly a number ("nan" and "inf" count as
// numbers), is refused through `source` (VCFCache::failRecord): read as 0 it
// would move the mixture without a word.
bool readVariantDatum(const VCFCache& source, const VCFCache::Event& event, VariantDatum& datum,
                      const std::vector<std::string>* names, const std::map<std::string, int>& contigs,
                      const std::set<std::string>* ignored);

// Replaces `bits` by a vector of index's length whose entry i is the old
// entry index[i]. Every index must be below the old length.
void permuteBitVector(std::vector<bool>& bits, const std::vector<int>& index);
