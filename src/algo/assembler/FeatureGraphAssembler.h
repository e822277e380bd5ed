#pragma once
// The feature-graph assembler: candidate haplotypes of one active region
// without a de Bruijn graph. It finds the positions where the reads
// disagree (features), records which alleles each read carries there
// (scaffolds), merges compatible scaffolds into colours, and turns every
// colour into a haplotype.
//
// A caller makes one assembler per region with its FeatureGraphParam (not
// owned, outlives the assembler) and the region's debug level, and calls
// assemble. An assembler and all its tables belong to the thread that
// handles the region.
#include <cstdint>
#include <vector>

#include "algo/assembler/FeatureTables.h"
#include "algo/assembler/Haplotype.h"

class AssemblyResultSet;
class Logger;

// The "FeatureGraphAssembler" logger; it exists before main.
Logger& featureGraphLogger();

class FeatureGraphAssembler {
public:
    // Bit 4 of `debugLevel`: the tables, scaffolds and haplotypes go to
    // standard error as they are made.
    FeatureGraphAssembler(const FeatureGraphParam* param, uint32_t debugLevel);
    FeatureGraphAssembler(const FeatureGraphAssembler&) = delete;
    FeatureGraphAssembler& operator=(const FeatureGraphAssembler&) = delete;
    virtual ~FeatureGraphAssembler();

    // Adds the reference haplotype `ref` (its genomeLoc is the region, its
    // bases the region's reference) and the haplotypes the clips support to
    // `out`: the reference first, then by support, shorter, then by bases.
    // Haplotypes reach `out` only at the very end, so an exception leaves it
    // as it was. Throws std::invalid_argument when ref's length is not its
    // region's.
    void assemble(const Haplotype* ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out);

    // Whether the region's reads fit at most two haplotypes. Slot 0 of each
    // counter array counts every region (1, its length, its summed depth);
    // then slot 1 a region without feature, slot 2 one with a feature of
    // more than two alleles, slot 3 one with two conflicting scaffolds, slot
    // 4 a region that passes. Regions of slots 2 and 3 are appended to
    // `failed`. With a debug level, the outcome goes to standard error.
    void selfTest(const Haplotype* ref, const std::vector<ReadClip>& clips, uint64_t regions[5], uint64_t bases[5],
                  uint64_t depth[5], std::vector<GenomeLoc>& failed);

private:
    const FeatureGraphParam* param_;
    uint32_t debugLevel_;

    bool dumpOn() const { return (debugLevel_ & 4) != 0; }
};
