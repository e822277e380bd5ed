#pragma once
// Phasing of the novo engine's somatic calls within one region: calls carried
// by the same well-supported haplotypes share a FORMAT PID, and PGT tells on
// which copy each one sits. Unlike the germline phasers (annotator/Phaser.h),
// somatic groups may join the group of a nested germline-risk pattern, and
// PID/PGT are appended to what a record already holds.
#include <map>
#include <string>
#include <vector>

#include "readdata/vcf/VCFRecord.h"

// Marks (marks[h] = 1) the haplotypes that at least `minSupport` reads prefer,
// greedily: first those with enough reads preferring them alone, then, while
// one is left with enough reads not yet claimed by a marked haplotype, the
// one with the most. `likelihoods` is R x H, row-major; a row whose first
// cell is NaN is a rejected read. `marks` holds H zeros on entry.
void selectSupportedHaplotypes(int R, int H, const double* likelihoods, std::vector<int>& marks, int minSupport);

class SomPhaser {
public:
    virtual ~SomPhaser() = default;
    // Once per record, right after it was appended to the region's records:
    // `siteAlleles` are the site's ALTs (a zero length is one not called
    // here), `hapLists` the haplotypes of each allele (list 0 the REF's).
    virtual void add(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& hapLists,
                     bool germline) = 0;
    // After the region's last record: FORMAT PID and PGT of `sample` on the
    // records of every group of two or more calls.
    virtual void phase(const char* sample) = 0;
    // The sum, over every phase call, of the groups' first-to-last POS
    // distances (as listed, so a somatic list joined to a germline group
    // counts from the germline group's first record).
    int span() const { return span_; }

protected:
    int span_ = 0;
};

class BuggySomPhaser : public SomPhaser {
public:
    // All three are borrowed for the region's life; `marks` comes from
    // selectSupportedHaplotypes.
    BuggySomPhaser(const std::vector<Allele>& haplotypes, std::vector<VCFRecord>& records,
                   const std::vector<int>& marks);
    void add(const std::vector<Allele>& siteAlleles, const std::vector<std::vector<int>>& hapLists,
             bool germline) override;
    void phase(const char* sample) override;

private:
    using Pattern = std::vector<bool>;  // ordered false < true, bit 0 first
    const std::vector<Allele>& haplotypes_;
    std::vector<VCFRecord>& records_;
    const std::vector<int>& marks_;
    int anchorExclusion_ = 0;
    Pattern scratch_;
    std::vector<Pattern> patterns_;
    // +-(record index + 1): the sign is the pattern's polarity against the
    // anchor haplotype.
    std::vector<int> recordNumbers_;
    std::vector<bool> germline_;
};
