#pragma once
// One allele of a site as a view: the bytes belong to someone else (the
// reference buffer, a parsed input line, a haplotype, a GVCF block) and must
// outlive every user of the view.
#include <cstdint>

struct Allele {
    // The allele's bases. A symbolic allele (such as <NON_REF>) is held as a
    // single byte below 32, its code in the symbolic-allele table of
    // readdata/vcf/VCFRecord.h, with length 1.
    const char* bases = nullptr;
    // Number of bases; 0 marks an allele dropped from the site, which every
    // consumer skips.
    int32_t length = 0;
    // Free for the owner of the vector: a non-zero mark identifies the
    // reference haplotype in haplotype vectors; joint genotyping keeps a
    // merged allele index here.
    int mark = 0;
};
