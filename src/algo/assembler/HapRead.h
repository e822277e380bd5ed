#pragma once
// A candidate haplotype as a pseudo-read, so that it can be written beside
// the reads of its active region (the assembly callers' haplotype BAM).
#include "readdata/read/Read.h"

class Haplotype;

// A haplotype as a read named "HAPLOTYPE" on the template read's contig;
// points into the haplotype, which must outlive it.
class HapRead : public Read {
public:
    HapRead(const Haplotype& hap, const Read& tmpl);
};
