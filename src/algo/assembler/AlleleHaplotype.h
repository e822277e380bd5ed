#pragma once
// The haplotype of one given allele inside a region: what the assembly
// callers hand their assemblers beside the reads when a given-alleles VCF
// names alleles in the region.
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"

// `ref`'s bases with the `refLen` bases at `pos` (inside `ref`'s span, REF
// ending by its end) replaced by the `altLen` bases of `alt` (altLen > 0),
// written to `bases` (room for ref.len - refLen + altLen); the haplotype
// points there. Cigar against the region: (offset + refLen) M, (altLen -
// refLen) I, tail M for a longer alternate; (offset + altLen) M, (refLen -
// altLen) D, tail M for a shorter one; one M of the region for equal
// lengths. Not the reference, score 0, `ref`'s locus. `type` tells which.
std::unique_ptr<Haplotype> makeAlleleHaplotype(const Haplotype& ref, uint32_t pos, uint32_t refLen, const char* alt,
                                               uint32_t altLen, char* bases, EventType& type);

// After the assembler has run with the given alleles' haplotypes `given`:
// adds to `result` each one it does not hold (none without a reference
// haplotype in `result`). A given allele is scored against its own
// haplotype even where the graph cannot carry it, as within a contig's
// first k-mer, where no reference base lies before the allele for its
// branch's head to join; one the assembler returned is not added twice.
void keepGivenHaplotypes(AssemblyResultSet& result, const std::vector<const Haplotype*>& given);
