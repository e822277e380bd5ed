#pragma once
// A path haplotype as the assemblers carry it before it is aligned to the
// reference haplotype.
#include <string>

struct HaplotypeInfo {
    double score = 0;  // log10 path probability of the best-path search; 0 otherwise
    std::string bases;
    bool isRef = false;         // every step of the path is a reference step
    bool fromRefSource = true;  // starts at the reference source
    bool toRefSink = true;      // ends at the reference sink
    // With both ends on the reference it is a full haplotype; any other is
    // a dangling one that the cigar step completes or realigns.
};
