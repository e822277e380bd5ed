#pragma once
// The record of one heterozygous site that Somdosage's pileups hand to the
// allele-fraction model (AllelicFraction.h), apart from both so that
// neither header needs the other.
#include <cstdint>
#include <string>

// One heterozygous site of one sample; the het files show position + 1.
struct HetPileup {
    std::string contig;
    uint32_t position = 0;  // 0-based
    int32_t refCount = 0;   // bases equal to the reference base
    int32_t altCount = 0;   // the other A, C, G and T bases

    bool operator==(const HetPileup& o) const = default;
};
