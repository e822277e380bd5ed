#pragma once
// Simplification of a sequence graph: linear chains become single vertices
// (`zipChains`), and passes of five transformations run until the graph
// stops changing (`simplifyGraph`):
//   - `mergeDiamonds`: the single-vertex branches below one vertex that all
//     lead into one bottom give their shared first and last bases to one
//     vertex each;
//   - `mergeTails`: the same for single-vertex branches that end the graph,
//     when they share at least 10 bases at one end;
//   - `splitSuffixes`: the predecessors of one bottom that end with the same
//     bases each get their own vertex for that suffix;
//   - `mergeSuffixes`: identical predecessors that lead only into one bottom
//     are fused with it into one vertex;
//   - `zipChains` again.
// Every new vertex takes a fresh id from the graph's vertex counter, and
// every change removes at least one vertex, so ids are never reused.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/SeqGraph.h"

namespace GRAPH {

// Runs `zipChains` once, then passes (numbered from 0) until a pass changes
// nothing, the graph equals the snapshot taken after the pass before (from
// pass 7 on), or `passLimit` passes ran. A pass limit of 0 or less only
// zips. When pass 100 changed the graph and no stop applied, throws
// std::runtime_error "Infinite loop detected in simplification routines for
// kmer graph <kmerSize>"; with `dump` it first writes the graph to the file
// namePrefix + "debugMeMark.dot" (best effort) and logs a warning.
void simplifyGraph(bool dump, SeqGraph& graph, const std::string& namePrefix, int32_t passLimit);

// One pass: its number, the name prefix and the dump flag; returns whether
// the graph changed.
using SimplifyPassFunction = std::function<bool(SeqGraph&, int32_t, const std::string&, bool)>;
// `simplifyGraph` with another pass function in place of `simplifyPass`.
void simplifyGraphWith(bool dump, SeqGraph& graph, const std::string& namePrefix, int32_t passLimit,
                       const SimplifyPassFunction& pass);

// With `dump`: dumps the graph before and after each of the five
// transformations, which all run. Without: stops at the first
// transformation that changed the graph; `zipChains` runs last.
bool simplifyPass(SeqGraph& graph, int32_t pass, const std::string& namePrefix, bool dump);

// With `dump`, writes `name`, a newline and the graph's dot text to standard
// error; otherwise nothing.
void dumpStep(const SeqGraph& graph, const std::string& name, bool dump);

// What the loop of `simplifyGraph` compares between passes: the k-mer size,
// the vertex ids in list order and the edges in list order (endpoint
// positions in the vertex list, multiplicity, reference flag).
struct GraphSnapshot {
    struct EdgeShape {
        size_t source = 0;
        size_t target = 0;
        int32_t multiplicity = 0;
        bool isRef = false;
    };
    int32_t kmerSize = 0;
    std::vector<int32_t> ids;
    std::vector<EdgeShape> edges;

    explicit GraphSnapshot(const SeqGraph& graph);
    // Sequences are not compared.
    bool equals(const SeqGraph& graph) const;
};

// Merges every chain of vertices joined by single edges (same reference
// flag) into one vertex; true when one merged at least.
bool zipChains(SeqGraph& graph);
// Replaces `chain` by one vertex holding its concatenated sequences; a chain
// that is empty or starts and ends with the same vertex is left alone.
bool mergeChain(SeqGraph& graph, const std::vector<SeqGraph::Vertex>& chain);

// Splits the shared first bases (`prefix`) and, of what is left, the shared
// last bases (`suffix`) off two or more vertices.
class SplitSharedSequence {
public:
    // Throws std::runtime_error "number of toSplits < 2" for fewer than two.
    SplitSharedSequence(SeqGraph& graph, const std::vector<SeqGraph::Vertex>& toSplits);
    virtual ~SplitSharedSequence();
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

    // Builds the pieces in a graph of their own; ids go to the prefix, the
    // suffix and then each middle in `toSplits` order.
    void split();
    // Replaces `toSplits` by the pieces between `top` and `bottom` (either
    // may be null); draws no ids. Throws "splitGraph is NULL" before split().
    void apply(SeqGraph::Vertex top, SeqGraph::Vertex bottom);

    SeqGraph* graph;
    std::string prefix;
    std::string suffix;
    SeqGraph::Vertex prefixVertex = SeqGraph::nullVertex();
    SeqGraph::Vertex suffixVertex = SeqGraph::nullVertex();
    const std::vector<SeqGraph::Vertex>& toSplits;
    std::unique_ptr<SeqGraph> splitGraph;
    std::vector<SeqGraph::Vertex> middles;
};

// The bases all of `vertices` start with, and of the rest the bases they
// all end with, both taken from the first vertex.
void sharedPrefixAndSuffix(const SeqGraph& graph, const std::vector<SeqGraph::Vertex>& vertices, std::string& prefix,
                           std::string& suffix);

bool mergeDiamonds(SeqGraph& graph);
bool mergeTails(SeqGraph& graph);

bool splitSuffixes(SeqGraph& graph);
// Throws std::runtime_error "v is NULL_Vertex" for a null bottom.
bool splitCommonSuffix(SeqGraph& graph, SeqGraph::Vertex bottom);
bool mergeSuffixes(SeqGraph& graph);
bool mergeIdenticalPredecessors(SeqGraph& graph, SeqGraph::Vertex bottom);
bool canMergePredecessors(const SeqGraph& graph, SeqGraph::Vertex bottom,
                          const std::vector<SeqGraph::Vertex>& predecessors);

}  // namespace GRAPH
