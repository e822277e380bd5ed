#pragma once
// The read-threading assembler: one read-threading graph per k-mer size of
// the caller's list. Created for one active region, so its vertex counters
// start at 0 for every region.
//
// Per k-mer size: thread the region's sequences into a k-mer graph, reject
// it when the reference repeats a k-mer, when it has a cycle or too little
// complexity, prune weak chains, recover dangling ends, keep what lies
// between the reference ends, convert it into a sequence graph and simplify
// it. When no size gives a graph, larger sizes are tried. The best paths of
// every usable graph become haplotypes aligned to the reference.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/SeqGraph.h"

struct GenomeLoc;

namespace GRAPH {
class ReadSequenceKmerGraphBuilder;
}

// The outcome of one k-mer size.
struct GraphAssemblyResult {
    // Status 0: the reference haplotype is shorter than the k-mer size (no
    // graph); 1: the simplified graph lacks a reference source or sink;
    // 2: the graph is ready for haplotype finding. A null graph with a
    // non-zero status throws the std::string "graph is NULL, status is <n>".
    GraphAssemblyResult(int32_t status, std::unique_ptr<GRAPH::SeqGraph> graph);

    int32_t status;
    std::unique_ptr<GRAPH::SeqGraph> graph;
};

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

    // Adds the reference haplotype, then every accepted haplotype of every
    // usable graph. With no k-mer size given, the set holds the reference
    // haplotype alone.
    void runLocalAssembly(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                          AssemblyResultSet& result) override;

    // One result per k-mer size that was not rejected, in the order of
    // kmerSizes. When none was kept (and keepGivenKmerSizes is off), up to
    // six larger sizes follow, 10 apart from the largest given one, until
    // one gives a result; only the sixth accepts low complexity and a
    // reference that repeats a k-mer. A std::exception of one size skips
    // that size (logged when debugFlags is not 0).
    void assembleKmerSizes(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                           std::vector<std::unique_ptr<GraphAssemblyResult>>& results);

    // The sequence graph of one k-mer size, or null when the size is
    // rejected (the reference repeats a k-mer without allowRepeats, the
    // k-mer graph has a cycle, or fewer k-mers have a unique vertex than
    // four times those some sequence repeats, unless allowLowComplexity).
    // Virtual so that a test can watch the sizes tried.
    virtual std::unique_ptr<GraphAssemblyResult> assembleOneKmerSize(const GRAPH::ReadSequenceList& list,
                                                                     const Haplotype* ref, int kmerSize,
                                                                     bool allowLowComplexity,
                                                                     bool allowRepeatsInReference);

    // Simplifies `graph` in place and keeps only the part joined to the
    // reference source; 1 when no reference source or sink is left, else 2
    // (a graph of one vertex gets an empty vertex and a reference edge of
    // multiplicity 0 after it, so that it has a path).
    int finishSeqGraph(GRAPH::SeqGraph& graph);

    // The best paths of each graph (at most maxPathsPerGraph) through
    // addPathHaplotypes. A std::exception skips that graph.
    void findHaplotype(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype* ref, AssemblyResultSet& result);

    // "ReadThreadingAssembler{kmerSizes=[" and each k-mer size followed by a
    // blank.
    std::string toString() const;

    int32_t maxPathsPerGraph = 128;  // paths enumerated per sequence graph
    bool recoverDanglingEnds = true;
    int32_t minDanglingLength = 4;
    const std::vector<int>* kmerSizes = nullptr;  // the caller's, used in order
    bool keepGivenKmerSizes = false;
    int32_t singleSampleCapacity = 1;
    bool cleanToReference = true;
    bool returnRawSeqGraph = false;
    bool allowRepeatsInReference = false;
    int32_t kmerVertexCounter = 0;  // ids of the region's k-mer graph vertices
    int32_t seqVertexCounter = 0;   // ids of the region's sequence graph vertices

private:
    // Writes a debug graph file (and its standard-error copy) when debug
    // output is on; the name is formatted only then.
    template <class G>
    void debugGraph(const G& graph, const Haplotype* ref, const char* format, int kmerSize) const;
    bool graphDebugOn() const { return debug || (debugFlags & 4) != 0; }
};

// The k-mer complexity a graph needs: at least four k-mers with a unique
// vertex per k-mer that some sequence repeats.
bool hasEnoughKmerComplexity(const GRAPH::ReadSequenceKmerGraphBuilder& builder);

// The paths of one graph (best first) into the result set: a path whose
// bases are already in the set or among the earlier paths is skipped; a
// reference path enters with one M over the reference; every other new path
// is a candidate aligned to the reference (alignCandidatesToRef) and enters
// with its cigar, its path score and the reference locus when accepted.
// With `debug`, every accepted haplotype is logged at INFO.
void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet& result, const GenomeLoc& refLoc,
                       const char* refBases, int refLength, int batchAlignThreshold, AlignWorkspace& workspace,
                       int kmerSize, Logger& logger, bool debug);
