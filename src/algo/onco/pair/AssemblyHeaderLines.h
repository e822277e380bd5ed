#pragma once
// The VCF header lines that the first-generation tumor/normal assembly
// caller and the novo engine both declare.
class VCFHeader;

// The FILTER lines, PASS first, each Description quoted.
void addAssemblyFilterLines(VCFHeader& header);
// INFO DB, ECNT, HCNT, MAX_ED, MIN_ED, NLOD, PON and TLOD.
void addAssemblyInfoLines(VCFHeader& header);
