#pragma once
// The sites of a given-alleles VCF as the assembly callers take them into a
// region: which records count and what their alleles become.
#include <cstdint>
#include <string>
#include <vector>

// A given record counts only with FILTER "." or "PASS".
bool givenSitePasses(const char* filter);

// A given site's alleles as a region takes them: symbolic texts (at least
// three characters in angle brackets) as their one-byte codes; alternates
// that are empty, symbolic, "*" or hold anything but A, C, G, T, N (either
// case) dropped; REF alone (first base) when none is left, else the common
// suffix and then prefix trimmed (each allele keeps a base; `pos` moves by
// the prefix). False for an empty REF or when every alternate left equals
// the REF.
bool normalizeGivenSite(const char* refText, const char* altText, uint32_t& pos, std::string& ref,
                        std::vector<std::string>& alts);
