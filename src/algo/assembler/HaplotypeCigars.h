#pragma once
// Cigars and loci of the multi-k-mer assembler's path haplotypes against
// the region's reference haplotype, and their entry into the result set.
//
// computeCigar aligns every haplotype to the reference: full ones as they
// are, dangling ones (not from the reference source to the reference sink)
// after a local alignment places them and the reference bases they lack are
// borrowed, or, when a clip lands inside the reference, after a realignment
// of their middle (trimDanglingClips). Only a cigar spanning the whole
// reference (at least 30 bases) is accepted.
//
// computeCigarIterative adds one haplotype per pass, best alignment score
// first, each aligned to the haplotype added just before it when that
// scores better than its earlier targets, projected onto the reference and
// rewritten by normalizeHapCigar. Dangling haplotypes compete only after
// every full one that aligns (their score carries a 1000000 penalty).
//
// With bit 4 of the debug flags both write their diagnostics on standard
// error. Haplotypes made here are owned here; the set stores copies.
#include <cstdint>
#include <functional>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeAlign.h"
#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/SmithWaterman.h"
#include "base/Logger.h"

// {1, -4, -6, -1}: the cheap local alignment that places dangling
// haplotypes on their target.
extern const SMITHWATERMAN::AlignScores DANGLING_ALIGN_SCORES;

// The best alignment of one record so far in computeCigarIterative.
struct CoalignRecord {
    CoalignRecord() { result.cigar = &cigar; }
    CoalignRecord(const CoalignRecord&) = delete;
    CoalignRecord& operator=(const CoalignRecord&) = delete;

    const Haplotype* target = nullptr;  // null until the record first aligns
    SMITHWATERMAN::AlignResult result;  // its cigar is `cigar`
    Cigar cigar;
    bool done = false;  // added, failed for good, or a reference record
};

// `haplotypes` may have dangling records shortened in place (their clipped
// ends). `refLoc`, `refBases` and `refLength` describe `refHaplotype`. With
// more haplotypes to align than `batchAlignThreshold`, they are aligned in
// sorted order in `workspace`, reusing shared rows. `kmerSize` is only
// reported in the "Adding haplotype" line logged at info level with bit 4.
void computeCigar(std::vector<HaplotypeInfo>& haplotypes, AssemblyResultSet& assemblyResultSet, const GenomeLoc& refLoc,
                  const char* refBases, int refLength, const Haplotype& refHaplotype, int batchAlignThreshold,
                  AlignWorkspace& workspace, int kmerSize, Logger& logger, bool trimDanglingClips, int debugFlags);

// The alignment step of both assemblers: each candidate (a haplotype of
// the region's locus, not yet in the set) is aligned to the reference, in
// list order one by one while there are at most `batchAlignThreshold` of
// them, else sorted by bases (haplotypeSequenceLess, which reorders
// `toAlign`) in `workspace`, each reusing the rows it shares with the
// previous accepted one. `longest` is the longest candidate's length. A
// candidate is accepted when its cigar is not empty, holds no N and spans
// the whole reference of at least 30 bases; a copy then enters the set and
// `added` (when set) sees it.
void alignCandidatesToRef(std::vector<Haplotype*>& toAlign, int32_t longest, AssemblyResultSet& assemblyResultSet,
                          const char* refBases, int refLength, int batchAlignThreshold, AlignWorkspace& workspace,
                          const std::function<void(const Haplotype&)>& added);

// The `added` callback of an assembler: with `debug`, logs each accepted
// haplotype's cigar and the graph's k-mer size at INFO on `logger`.
std::function<void(const Haplotype&)> logAddedHaplotype(Logger& logger, bool debug, int kmerSize);

// The set must hold exactly its reference haplotype (a fatal assertion).
void computeCigarIterative(std::vector<HaplotypeInfo>& haplotypes, AssemblyResultSet& assemblyResultSet,
                           const GenomeLoc& refLoc, const Haplotype& refHaplotype, Logger& logger, int debugFlags);

// Rewrites the cigar and locus of `hap` (both against `ref`) base by base:
// mismatches join M elements, each run of differences between two matching
// bases becomes an M as long as its shorter side plus the surplus as D or I,
// and differences at the haplotype's ends become soft clips (a leading one
// moves the start to the first matching reference base; a leading deletion
// only moves the start). No element has length 0.
void normalizeHapCigar(const Haplotype& ref, Haplotype& hap);
