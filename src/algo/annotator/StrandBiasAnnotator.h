#pragma once
// Strand bias of a site: 2x2 tables of read counts (allele class x strand),
// the Fisher exact test on them (INFO FS, phred-scaled) and the symmetric
// odds ratio (INFO SOR), their allele-specific forms (AS_FS, AS_SOR), the
// per-sample tables (FORMAT SB) and per-allele strand counts (FORMAT SAC).
// GVCF output keeps the raw forms instead: SB per sample and the per-allele
// counts INFO AS_SB_TABLE, which joint genotyping sums across its inputs and
// turns back into FS, SOR, AS_FS and AS_SOR.
//
// The table and its test are shared with the tumor/normal callers.
#include <cstdint>
#include <string>

#include "algo/annotator/Annotator.h"

// Cells in the order reference forward, reference reverse, alternate
// forward, alternate reverse: rows are the allele classes, columns the
// strands.
struct ContingencyTable {
    int32_t cell[4] = {0, 0, 0, 0};

    // The hypergeometric probability of the table given its margins (NaN
    // for a table with a negative cell).
    double probability() const;
    // Adds another table cell by cell.
    void add(const ContingencyTable& other);
    int64_t total() const { return int64_t(cell[0]) + cell[1] + cell[2] + cell[3]; }
};

// The two-sided Fisher exact p-value in [0, 1]. A table whose total exceeds
// 2 x cap is first scaled to a total of about cap. With `oneWalk` false the
// p-value sums every table of the same margins no more likely than this one;
// with it true only the tables on one side of it (the side whose walk found
// a more likely table is left out). The table is scaled in place, so callers
// pass a copy when they still need it. NaN for a table with a negative cell.
double fisherExactTest(int32_t cap, ContingencyTable& table, bool oneWalk);

// The symmetric odds ratio (natural log) after adding 1 to every cell of the
// table, which is changed in place.
double strandOddsRatio(ContingencyTable& table);

// The FS value of a p-value: max(0, -10 log10 p).
double phredStrandBias(double p);

class StrandBiasAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // GVCF output declares the raw forms (FORMAT SB for FS and SOR,
    // AS_SB_TABLE for AS_FS and AS_SOR); other output the final forms.
    void setupHeader(VCFHeader& header) override;
    // Three forms: a SNP site with pileup reads (FS, SOR from the reads'
    // bases), a site with scored read clips (every key), and a site without
    // reads (joint genotyping: the merged raw keys turned into the final
    // ones and removed).
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    static Annotator::RawData* newRawData(const std::string& key);

    int32_t tableCap = 200;

private:
    void annotatePileup(VCFRecord& rec, const AnnotationContext& ctx) const;
    void annotateClips(VCFRecord& rec, const AnnotationContext& ctx) const;
    void annotateMerged(VCFRecord& rec, const AnnotationContext& ctx) const;
    // FS and SOR of the site tables.
    void writeSite(VCFRecord& rec, const ContingencyTable& forTest, const ContingencyTable& forRatio) const;
};
