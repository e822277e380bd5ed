#pragma once
// Which assemblers the local assembly of a region runs, as the assembly
// callers choose them. Bit 8 of the mode makes the k-mer assembler the
// multi-k-mer one; the rest: 0 k-mer only, 1 k-mer below the resample depth
// and the feature graph from it on, 2 feature graph only, 3 both, 4 as 1
// and the feature graph also when the k-mer assembler left fewer than two
// haplotypes (under bit 8 too only with fallbackWithMultiKmer: the
// tumor/normal callers fall back in mode 4 alone), anything else none.
// Given alleles always take the k-mer assembler alone (mode 0).
struct AssemblerChoice {
    bool kmer = false;
    bool multiKmer = false;
    bool featureGraph = false;
    bool featureGraphWhenFew = false;
};
AssemblerChoice chooseAssemblers(int assembleMode, int regionDepth, int resampleDepth, bool givenAlleles,
                                 bool fallbackWithMultiKmer = true);
