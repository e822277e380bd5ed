#pragma once
// The assembler interface of the k-mer family and the building of its input,
// the ReadSequenceList, from the read clips of one active region.
//
// A caller creates one assembler per active region, in this order: construct
// it (the defaults below), set kmerSizes and minBaseQuality; build the list
// with addReads (its minimum run length is the smallest k-mer size); set
// pruneFactor and debugFlags; runLocalAssembly with the list, the reference
// haplotype and an empty AssemblyResultSet; delete the list and the
// assembler. The list points into the clips' reads, the reference haplotype
// and the given-allele haplotypes, which must outlive it. An assembler
// belongs to the one thread that assembles its region.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/HaplotypeAlign.h"
#include "algo/assembler/ReadSequenceList.h"

struct ReadClip;
class Haplotype;
class Logger;
class AssemblyResultSet;

namespace GRAPH {
template <class V, class E>
class SeqBaseGraph;
struct SeqStringVertex;
class SimpleEdge;
class SeqKmerGraph;
}  // namespace GRAPH

// The "HCAssembler" logger of the assemblers: errors caught during assembly
// (when the caller's debugFlags are not 0), the debug INFO lines and the
// warnings. It exists before main.
Logger& assemblerLogger();

class AssemblerBase {
public:
    AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;
    virtual ~AssemblerBase() = default;

    // Adds the reference haplotype and every accepted assembled haplotype
    // to `result`.
    virtual void runLocalAssembly(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                                  AssemblyResultSet& result) = 0;

    // Debug output of a graph: with `debug`, the dot text (threshold
    // pruneFactor) into the file `name` in the working directory (every '/'
    // of the name turned into '_'; a file that cannot be written is
    // skipped); with bit 4 of debugFlags, the name and the dot text on
    // standard error.
    void printSeqGraph(const GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>& graph,
                       const std::string& name) const;
    void printKmerGraph(const GRAPH::SeqKmerGraph& graph, const std::string& name) const;

    // One per haplotype of a ranking by evaluateHaps.
    struct HapCoverInfo {
        int32_t hapIndex;           // in the ranked list
        int32_t readsCovered;       // list entries the haplotype contains
        int32_t distinctInitial;    // ... and no other haplotype of the list contains
        int32_t distinctAtRemoval;  // ... and no other haplotype in play contained when it was set aside
        int32_t cumulativeCover;    // distinctAtRemoval summed over this and the better-ranked records
    };
    // Ranks `haplotypes` (NUL-terminated texts) by the entries of `list`
    // that they contain as exact substrings: repeatedly the haplotype in
    // play that alone contains the fewest entries (then the one containing
    // fewest entries, then the lower index) is set aside; the reverse of
    // that order, best first, replaces `ranking`. No haplotype gives an
    // empty ranking.
    static void evaluateHaps(const GRAPH::ReadSequenceList& list, const std::vector<const char*>& haplotypes,
                             std::vector<HapCoverInfo>& ranking);

    // The assembly trace of the callers' debug bit 4, after a k-mer
    // assembly: every list entry with the haplotypes of `result` that
    // contain its bases (index, offset of the first occurrence), the count
    // of entries no haplotype contains, then the evaluateHaps ranking (timer
    // "assemble_evaluateHaps") with each haplotype's events against `ref`.
    static void printHaplotypeSupport(FILE* out, const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result,
                                      const Haplotype& ref);

    // Scratch of the haplotype-to-reference alignments of a region, grown
    // by the aligner.
    AlignWorkspace alignWorkspace;
    // More candidate haplotypes than this are aligned in sorted order,
    // sharing prefixes.
    int32_t batchAlignThreshold = 16;
    bool debug = false;  // graph files and INFO lines of the assembly steps
    // Bit 4: graphs also on standard error; bit 32: threading dumps; any
    // bit: errors caught during assembly are logged.
    int32_t debugFlags = 0;
    int32_t minBaseQuality = 10;  // lower-quality bases are not assembled
    int32_t pruneFactor = 2;
    int32_t maxPruneFactor = 15;  // the most parameter estimation may raise pruneFactor to

protected:
    // What the multi-k-mer assembler adds to the list building: mismatches
    // against the reference haplotype at positions whose activity value
    // reaches the threshold lose their quality.
    struct MismatchMask {
        const std::vector<double>* activity;  // one value per position from ref->genomeLoc.start
        double threshold;
        bool mask;
    };
    // The list of the reference, the given alleles (count 1000) and the
    // usable runs of every clip, with the debug dump when `debugFile` is set.
    std::unique_ptr<GRAPH::ReadSequenceList> buildReadSequenceList(const std::vector<ReadClip>& clips,
                                                                   const Haplotype* ref,
                                                                   const std::vector<const Haplotype*>& given,
                                                                   FILE* debugFile, int minLength,
                                                                   const MismatchMask* mismatchMask);

private:
    // The qualities of one clip indexed by query offset; reused for every
    // clip, sized to the longest read seen.
    std::vector<uint8_t> qualBuffer_;
};
