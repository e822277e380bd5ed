/*
 * Builds a haplotype by splicing one alternate allele into the reference bases, with the matching
 * cigar, and afterwards adds such haplotypes to an assembly result.
 */
#include "algo/assembler/AlleleHaplotype.h"

#include <algorithm>

#include "algo/assembler/Cigar.h"

std::unique_ptr<Haplotype> makeAlleleHaplotype(const Haplotype& ref, uint32_t pos, uint32_t refLen, const char* alt,
                                               uint32_t altLen, char* bases, EventType& type) {
    const uint32_t s = uint32_t(ref.genomeLoc.start), e = uint32_t(ref.genomeLoc.stop);
    // Both differences are unsigned and would wrap if the allele began before the span or ended
    // after it.
    const size_t lead = pos - s, tail = e - pos - refLen;
    std::copy(ref.bases, ref.bases + lead, bases);
    std::copy(alt, alt + altLen, bases + lead);
    std::copy(ref.bases + lead + refLen, ref.bases + lead + refLen + tail, bases + lead + altLen);
    auto hap = std::make_unique<Haplotype>(bases, lead + altLen + tail, ref.genomeLoc);
    // Zero lengths are skipped, as for the tail when REF ends at the span's end.
    auto add = [&hap](uint64_t len, uint32_t op) {
        if (len > 0) appendCigarElement(hap->cigar, uint32_t(len), op);
    };
    type = SNP;
    if (refLen < altLen) {
        // For the span [100, 110), a one-base REF at 103 and a three-base alternate this gives 4M
        // 2I 6M.
        add(lead + refLen, kCigarMatch);
        add(altLen - refLen, kCigarIns);
        add(tail, kCigarMatch);
        type = INSERTION;
    } else if (altLen < refLen) {
        add(lead + altLen, kCigarMatch);
        add(refLen - altLen, kCigarDel);
        add(tail, kCigarMatch);
        type = DELETION;
    } else {
        add(e - s, kCigarMatch);
    }
    return hap;
}

void keepGivenHaplotypes(AssemblyResultSet& result, const std::vector<const Haplotype*>& given) {
    if (!result.refHaplotype) return;
    for (const Haplotype* h : given) result.add(h);
}
