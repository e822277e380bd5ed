/*
 * Looks up a position in cached VCF resources, both to judge germline risk and to copy a dbSNP
 * identifier onto a record. Both uses query the single position and then demand an exact start, so
 * a record that merely spans it does not count. The caller's scratch vector is cleared and
 * refilled by the lookups, so its earlier contents are lost.
 */
#include "algo/onco/pair/KnownSiteLookups.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/Printer.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

bool sameBases(const Allele& a, const Allele& b) {
    return a.length == b.length && std::equal(a.bases, a.bases + a.length, b.bases);
}

}  // namespace

bool hasRecordStartingAt(VCFCache& cache, uint32_t pos, std::vector<const VCFCache::Event*>& events) {
    events.clear();
    cache.query(Locus(pos), Locus(pos + 1), events);
    return std::any_of(events.begin(), events.end(),
                       [pos](const VCFCache::Event* ev) { return ev->start == int32_t(pos); });
}

bool knownGermlineRisk(VCFCache* dbsnp, const std::unique_ptr<VCFCache>* cosmic, size_t cosmicCount, uint32_t pos,
                       int debug, std::vector<const VCFCache::Event*>& scratch) {
    const bool inDbsnp = dbsnp && hasRecordStartingAt(*dbsnp, pos, scratch);
    bool inCosmic = false;
    for (size_t i = 0; i < cosmicCount; ++i)
        if (hasRecordStartingAt(*cosmic[i], pos, scratch)) inCosmic = true;
    // A cosmic hit in one cache is enough to cancel the dbSNP risk; a null dbsnp means no risk.
    const bool atRisk = inDbsnp && !inCosmic;
    if (debug & 0x100)
        printMessage("dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                     atRisk ? 't' : 'f');
    return atRisk;
}

void annotateDbsnpId(VCFCache* dbsnp, uint32_t pos, VCFRecord& rec, const Allele& ref, const Allele& alt,
                     std::vector<const VCFCache::Event*>& scratch) {
    if (!dbsnp) return;
    scratch.clear();
    dbsnp->query(Locus(pos), Locus(pos + 1), scratch);
    for (const VCFCache::Event* ev : scratch) {
        if (ev->start < int32_t(pos)) continue;
        // Stopping here relies on the query returning events in ascending start order.
        if (ev->start > int32_t(pos)) break;
        const char* refText = ev->column(VCFCache::Event::REF);
        if (!sameBases(textOrSymbolicAllele(refText, int(strlen(refText))), ref)) continue;
        // Steps through the comma-separated ALT text: "A,AT" yields lengths 1 and 2. The first
        // exact match ends the search; without one the record is left unchanged.
        for (const char* a = ev->column(VCFCache::Event::ALT); *a;) {
            const size_t length = strcspn(a, ",");
            if (sameBases(textOrSymbolicAllele(a, int(length)), alt)) {
                rec.id = ev->column(VCFCache::Event::ID);
                rec.setInfoFlag("DB", true);
                return;
            }
            a += length + (a[length] == ',' ? 1 : 0);
        }
    }
}
