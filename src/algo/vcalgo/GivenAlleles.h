#pragma once
// The sites of a given-alleles VCF as the assembly callers take them into a
// region: which records count and what their alleles become.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"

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

// The usable given sites of a region piece [pieceStart, pieceEnd) among
// `events` (a query of the given-alleles cache): each record starting in
// the piece with a passing FILTER whose normalised REF ends by `limit`,
// handed over as its normalised position, REF and alternates (which the
// callee may move from).
void forEachGivenSite(const std::vector<const VCFCache::Event*>& events, uint32_t pieceStart, uint32_t pieceEnd,
                      uint32_t limit,
                      const std::function<void(uint32_t pos, std::string& ref, std::vector<std::string>& alts)>& take);
