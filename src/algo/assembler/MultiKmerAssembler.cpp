#include "algo/assembler/MultiKmerAssembler.h"

#include <stdexcept>

std::unique_ptr<GRAPH::ReadSequenceList> MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips,
                                                                      const Haplotype* ref,
                                                                      const std::vector<const Haplotype*>& given,
                                                                      FILE* debugFile, int minLength,
                                                                      const std::vector<double>& activity) {
    const MismatchMask mask{&activity, activityThreshold, maskInactiveMismatches};
    return buildReadSequenceList(clips, ref, given, debugFile, minLength, &mask);
}

void MultiKmerAssembler::runLocalAssembly(const GRAPH::ReadSequenceList&, const Haplotype*, AssemblyResultSet&) {
    // The k-mer path graph steps are not part of this build yet; a caller
    // must not take an empty result for an assembled region.
    throw std::runtime_error("MultiKmerAssembler: multi-k-mer assembly is not available");
}
