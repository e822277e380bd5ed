#pragma once
// The site pieces of the contamination estimate: the two alleles of a site
// and their frequencies as a population VCF's INFO gives them, the
// homozygous-alternate test of a genotype column, and the sorted site
// positions of a window with the count array that lets a read be skipped in
// two lookups.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "algo/VcfFields.h"

struct PopulationFrequency {
    char major = 0, minor = 0;
    double maf = 0;  // frequency of the minor allele, at most 0.5
};

enum class PopulationParse {
    NONE,        // no usable entry for the population: not a site
    FOUND,       // `out` holds the alleles and the minor frequency
    BAD_NUMBER,  // an entry whose frequency is no number in [0, 1]: the record is damaged
};

// The entry of `population` in `info`: the first place where the name is
// followed, one character later, by "{", and a "}" closes the braces.
// Inside, the first character is the first allele, the one after the first
// "," the second, and the number after the first "=" (up to the next "," or
// the closing brace) the first allele's frequency f. The allele of frequency
// above 0.5 is the major one; the minor frequency is the other's.
PopulationParse parsePopulationFrequency(std::string_view info, std::string_view population, PopulationFrequency& out);

// The populations an INFO text gives frequencies for: the keys of its
// KEY={...} items, in order, appended to `out`.
void appendPopulations(std::string_view info, std::vector<std::string>& out);

// Whether the first sample's GT is "1/1" (unphased, two copies of the first
// ALT), read by the shared GT reader: a GT naming an allele the record
// lacks is refused at `at`. A FORMAT without GT, or a column with fewer
// values, is not.
bool isHomAltGenotype(const DataPlace& at, const VCFCache::Event& event);

// The homozygous sites of one window [from, to), in increasing order, with
// the number of sites before every position from `from` to `to` inclusive.
class SparseEvents {
public:
    // Throws std::runtime_error "assertion fail" for a list that is not
    // strictly increasing, std::out_of_range for a site outside [from, to).
    void reset(uint32_t from, uint32_t to, const std::vector<uint32_t>& sites);
    // Sites before `p`; std::out_of_range "in SparseEvents::getEventCntBefore"
    // for p outside [from, to].
    uint32_t getEventCntBefore(uint32_t p) const;
    const std::vector<uint32_t>& positions() const { return sites_; }

private:
    uint32_t from_ = 0, to_ = 0;
    std::vector<uint32_t> sites_;
    std::vector<uint32_t> before_;  // to - from + 1 entries
};
