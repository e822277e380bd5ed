#pragma once
// A haplotype for the tests of the assembly callers.
#include <memory>
#include <string>

#include "algo/assembler/Haplotype.h"
#include "support/TestSupport.h"

namespace olvex::test {

// A haplotype owning its bases, over [start, stop) of chr1 with a cigar text
// against the reference.
inline std::unique_ptr<Haplotype> haplotype(const std::string& bases, int start, int stop, const std::string& cigar,
                                            bool isRef = false) {
    auto h = std::make_unique<Haplotype>();
    h->setBases(bases.data(), bases.size());
    h->genomeLoc = GenomeLoc{start, stop, "chr1"};
    h->isRef = isRef;
    for (uint32_t e : cigarFromText(cigar)) h->cigar.push_back(e);
    return h;
}

}  // namespace olvex::test
