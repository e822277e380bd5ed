#pragma once
// The haplotype of one given allele inside a region: what the assembly
// callers hand their assemblers beside the reads when a given-alleles VCF
// names alleles in the region.
#include <cstdint>
#include <memory>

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
