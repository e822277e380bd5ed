#pragma once
// The multi-k-mer assembler: one k-mer graph at the smallest k-mer size,
// grown one size at a time into a k-mer path graph whose paths are the
// haplotypes.
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/HaplotypeInfo.h"

namespace GRAPH {
class KmerPathGraph;
}

// What one assembly attempt leaves: status 0 when nothing was assembled,
// 2 with the final k-mer path graph and the haplotypes of the isolated
// k-mers met while growing it.
struct AssembleResult {
    AssembleResult();
    ~AssembleResult();
    AssembleResult(const AssembleResult&) = delete;
    AssembleResult& operator=(const AssembleResult&) = delete;

    int32_t status = 0;
    std::unique_ptr<GRAPH::KmerPathGraph> graph;
    std::unique_ptr<std::vector<HaplotypeInfo>> isolatedHaplotypes;
};

class MultiKmerAssembler : public AssemblerBase {
public:
    // As HCLocalAssembler::addReads, with the region's activity values (one
    // per reference position from the reference haplotype's start). With
    // maskInactiveMismatches, an aligned read base that differs from the
    // reference haplotype where the activity value is at least
    // activityThreshold gets quality 0, so it ends a run of usable bases.
    // The debug dump also lists the positions whose value is below the
    // threshold.
    std::unique_ptr<GRAPH::ReadSequenceList> addReads(const std::vector<ReadClip>& clips, const Haplotype* ref,
                                                      const std::vector<const Haplotype*>& given, FILE* debugFile,
                                                      int minLength, const std::vector<double>& activity);

    void runLocalAssembly(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                          AssemblyResultSet& result) override;

    // The haplotypes of an assembled region: every path of the result's
    // graph and its isolated-k-mer haplotypes; with more than
    // maxHaplotypes of them, the best ranked by the entries of `list` they
    // contain (unless haplotypes times entries reaches 1e8, which is only
    // warned about); then their cigars (computeCigarIterative with
    // coalignHaplotypes, else computeCigar) add them to `result`. A
    // std::exception of the selection or the cigars ends the step, logged
    // when debugFlags is not 0; what was added stays.
    void findHaplotype(AssembleResult& assembled, const Haplotype& ref, AssemblyResultSet& result,
                       const GRAPH::ReadSequenceList& list);

    int32_t minKmerSize = 10;        // the k-mer size of the initial graph
    int32_t maxHaplotypes = 16;      // kept when more paths are found
    double activityThreshold = 0.0;  // 90.0 when the caller masks
    bool maskInactiveMismatches = false;
    bool trimDanglingClips = false;  // realign dangling haplotypes whose clips land inside the reference
    bool coalignHaplotypes = false;  // align each haplotype to the one added before it
};
