#pragma once
// The multi-k-mer assembler: one k-mer graph at the smallest k-mer size,
// grown one size at a time into a k-mer path graph whose paths are the
// haplotypes.
#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/AssemblerBase.h"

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

    double activityThreshold = 0.0;  // 90.0 when the caller masks
    bool maskInactiveMismatches = false;
};
