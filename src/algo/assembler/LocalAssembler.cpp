#include "algo/assembler/LocalAssembler.h"

#include <stdexcept>

std::unique_ptr<GRAPH::ReadSequenceList> HCLocalAssembler::addReads(const std::vector<ReadClip>& clips,
                                                                    const Haplotype* ref,
                                                                    const std::vector<const Haplotype*>& given,
                                                                    FILE* debugFile, int minLength) {
    return buildReadSequenceList(clips, ref, given, debugFile, minLength, nullptr);
}

void HCLocalAssembler::runLocalAssembly(const GRAPH::ReadSequenceList&, const Haplotype*, AssemblyResultSet&) {
    // The graph steps of read threading are not part of this build yet; a
    // caller must not take an empty result for an assembled region.
    throw std::runtime_error("HCLocalAssembler: read-threading assembly is not available");
}

std::string HCLocalAssembler::toString() const {
    std::string text = "ReadThreadingAssembler{kmerSizes=[";
    if (kmerSizes)
        for (int k : *kmerSizes) text += std::to_string(k) + " ";
    return text;
}
