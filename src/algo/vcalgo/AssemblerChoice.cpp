/*
 * Splits off bit 8 of the mode, then turns the remaining value into assembler flags, comparing the
 * region's depth with the resample depth where the mode calls for it.
 */
#include "algo/vcalgo/AssemblerChoice.h"

AssemblerChoice chooseAssemblers(int assembleMode, int regionDepth, int resampleDepth, bool givenAlleles,
                                 bool fallbackWithMultiKmer) {
    AssemblerChoice c;
    c.multiKmer = (assembleMode & 8) != 0;
    // Given alleles replace only the remaining value: mode 12 becomes 0 here, while multiKmer
    // stays set from bit 8.
    const int m = givenAlleles ? 0 : assembleMode & ~8;
    switch (m) {
        case 0:
            c.kmer = true;
            break;
        case 1:
        case 4:
            c.kmer = regionDepth < resampleDepth;
            c.featureGraph = !c.kmer;
            c.featureGraphWhenFew = m == 4 && c.kmer && (fallbackWithMultiKmer || !c.multiKmer);
            break;
        case 2:
            c.featureGraph = true;
            break;
        case 3:
            c.kmer = c.featureGraph = true;
            break;
        default:
            break;
    }
    return c;
}
