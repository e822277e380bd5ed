#pragma once
// The read-threading assembler: one read-threading graph per k-mer size of
// the caller's list. Created for one active region, so its vertex counters
// start at 0 for every region.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"

class HCLocalAssembler : public AssemblerBase {
public:
    // The region's list: the reference entry ("ref", count 1, the sample
    // GRAPH::kUnnamedSample), one "activeAllele" entry of count 1000 per
    // given allele, then the usable runs of every clip of at least
    // `minLength` bases, in clip order. A clip linked to its mate's clip
    // uses the mate-adjusted qualities (ReadClip::getQuals). With
    // `debugFile`, the clips and their qualities are dumped there.
    std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype* ref,
                                                      const std::vector<const Haplotype*>& given, FILE* debugFile,
                                                      int minLength);

    void runLocalAssembly(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                          AssemblyResultSet& result) override;

    // "ReadThreadingAssembler{kmerSizes=[" and each k-mer size followed by a
    // blank.
    std::string toString() const;

    int32_t maxPathsPerGraph = 128;  // paths enumerated per sequence graph
    bool recoverDanglingEnds = true;
    int32_t minDanglingLength = 4;
    const std::vector<int>* kmerSizes = nullptr;  // the caller's, used in order; not empty
    bool keepGivenKmerSizes = false;
    int32_t singleSampleCapacity = 1;
    bool cleanToReference = true;
    bool returnRawSeqGraph = false;
    bool allowRepeatsInReference = false;
    int32_t kmerVertexCounter = 0;  // ids of the region's k-mer graph vertices
    int32_t seqVertexCounter = 0;   // ids of the region's sequence graph vertices
};
