#pragma once
// One entry of a contig list. The position of an entry in its list is the
// contig's index.
#include <cstdint>

struct Contig {
    // Not owned: points into the list maker's storage (the reference's index,
    // the input set, a VCF header's contig definitions) and is valid while it
    // lives unchanged.
    const char* name = nullptr;
    // Start of the contig's span; 0 in every list.
    int32_t start = 0;
    // Number of bases; -1 when a VCF header gives none, 0 when an index has
    // none. Two contigs have the same size when start and length are equal.
    int32_t length = 0;
};

inline bool sameSize(const Contig& a, const Contig& b) { return a.start == b.start && a.length == b.length; }
