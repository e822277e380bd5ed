#pragma once
// Phasing of the variants of one assembled region. For every variant it
// writes, an assembly caller tells the phaser which of the region's
// haplotypes carry each allele; at the end of the region the phaser groups
// the variants whose haplotype patterns coincide and writes FORMAT PGT (the
// genotype phased within the group, "0|1" or "1|0") and PID (the group's
// identifier, "<pos+1>_<REF>_<first ALT>" of its first variant) into their
// records:
//
//     std::vector<VCFRecord> records;
//     BuggyPhaser phaser(haplotypes, &records);   // marks name the reference
//     for (each variant written) {
//         records.push_back(rec);                 // the record first
//         phaser.add(alts, allelehaps);           // [0] reference, [k+1] ALT k
//     }
//     phaser.phase(sample);                       // then write the records
//
// A phaser serves one region on one thread. Its groups never change a
// record's genotype; a region whose links conflict is left unphased.
#include <string>
#include <vector>

#include "readdata/vcf/Allele.h"

struct VCFRecord;

class Phaser {
public:
    virtual ~Phaser() = default;
    // Records one variant: `alts` are the site's alternate alleles,
    // allelehaps[0] lists the haplotypes carrying the reference allele and
    // allelehaps[k + 1] those carrying alts[k], as haplotype indices of the
    // region. The variant's record is the last one of the record vector.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) = 0;
    // Groups the recorded variants and writes PGT and PID for `sample`.
    virtual void phase(const char* sample) = 0;
};

class BuggyPhaser : public Phaser {
public:
    // `haplotypes` are the region's haplotypes, the reference one carrying a
    // non-zero mark; `records` is the caller's record vector, which must
    // outlive the phaser.
    BuggyPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>* records);

    // A variant is recorded only when exactly one of its alternate alleles
    // is a real one (not empty, not <NON_REF>), the record vector holds its
    // record, and every haplotype index of that allele lies in the region.
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& allelehaps) override;
    // Mode 1: phaseByPattern; mode 2: phaseByPairs; any other: nothing.
    void phase(const char* sample) override;

    // Links every pair of variants with equal patterns (in phase when their
    // orientations agree, in opposite phase when not) and every pair with a
    // zero pattern (in phase); a link that would join a variant already
    // grouped from an ungrouped earlier one is a conflict and leaves the
    // whole region unphased. Adds each written group's span to phaseSpan.
    void phaseByPairs(const char* sample);
    // Groups variants by identical pattern; a group of zero-pattern variants
    // joins the one non-zero group with PGT "1|1". phaseSpan is unchanged.
    void phaseByPattern(const char* sample);

    int haplotypeCount;                       // haplotypes of the region
    int refHaplotype;                         // first marked haplotype, -1 when none
    std::vector<VCFRecord>* records;          // the region's records, in the order written
    int phaseSpan = 0;                        // per written group: last position - first position
    int mode = 2;                             // 1 phaseByPattern, 2 phaseByPairs
    std::vector<bool> scratchPattern;         // haplotypeCount bits, reused
    std::vector<std::vector<bool>> patterns;  // per recorded variant
    // Per recorded variant: |value| is the 1-based index of its record in
    // `records`; the sign is the pattern's orientation (negative when the
    // pattern lists the haplotypes that carry the allele, positive when it
    // lists those that do not).
    std::vector<int> recordRefs;

private:
    // The group identifier of the variant whose record reference is `ref`.
    std::string groupId(int ref) const;
    // Writes PID and PGT of the record `ref` for `sample`, replacing values
    // the record already has, so each appears once.
    void setPhase(int ref, const char* sample, const std::string& pid, const char* pgt) const;
};
