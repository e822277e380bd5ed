#pragma once
// The known-site lookups of the tumor/normal assembly callers at one
// position: whether dbSNP marks it as a germline risk (and no COSMIC file
// vouches for it), and the ID and DB flag of a record that dbSNP lists.
// Both query the caches' windows, which the caller has advanced over the
// position, into a scratch vector they clear first.
#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/vcf/Allele.h"
#include "readdata/vcf/VCFCache.h"

class VCFRecord;

// `cache` has a record starting at `pos`; `events` is cleared first and left
// holding the records of the window at `pos`.
bool hasRecordStartingAt(VCFCache& cache, uint32_t pos, std::vector<const VCFCache::Event*>& events);

// dbSNP (may be null) has a record starting at `pos` and none of the
// COSMIC caches does (every cache is queried; alleles are not compared).
// Debug bit 0x100 prints "dbsnp %c cosmic %c germlineAtRisk %c\n".
bool knownGermlineRisk(VCFCache* dbsnp, const std::unique_ptr<VCFCache>* cosmic, size_t cosmicCount, uint32_t pos,
                       int debug, std::vector<const VCFCache::Event*>& scratch);

// ID and the INFO flag DB from the first dbSNP record starting at `pos`
// whose REF is `ref` and one of whose ALTs is `alt` (symbolic texts
// compared as their one-byte codes); nothing without dbSNP.
void annotateDbsnpId(VCFCache* dbsnp, uint32_t pos, VCFRecord& rec, const Allele& ref, const Allele& alt,
                     std::vector<const VCFCache::Event*>& scratch);
