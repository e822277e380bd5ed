#pragma once
// Reading candidate haplotypes out of assembly graphs.
//
// KmerPathHaplotypeFinder lists every path of a k-mer path graph (through
// GRAPH::KmerPathGraph::enumerateHaplotypes), memoised per k-mer and
// without a limit. BestPathFinder (through findBestHaplotypes) lists the
// best-scoring paths from the reference source to the reference sink of a
// sequence graph, at most maxPaths per vertex. Both walks run on explicit
// stacks, so a graph of any depth fits a pool thread; both need a graph
// without cycles and throw std::runtime_error when they meet one.
//
// The debug dumps write one line per listed path on standard error:
// "<position> bases=<bases>,<R><S><E>,score=<round(score * 1e8)>*.00000001",
// each flag letter present only when set.
#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/SeqGraph.h"

namespace GRAPH {
class KmerPathGraph;
}

class KmerPathHaplotypeFinder {
public:
    KmerPathHaplotypeFinder(const GRAPH::KmerPathGraph& graph, bool debug);

    // Fills the list of k-mer `i` (memoised): for each out-path in the
    // order of outPaths, that path's bases joined to every path listed at
    // its end k-mer (without repeating the k shared bases); a k-mer without
    // out-paths lists one record with empty bases.
    void visit(int32_t i);

    const GRAPH::KmerPathGraph& graph;
    bool debug;
    std::vector<std::vector<HaplotypeInfo>> paths;  // per k-mer index: the paths that start there
    std::vector<uint8_t> visited;                   // per k-mer index
    std::vector<HaplotypeInfo> result;

private:
    void finish(int32_t i);
    std::vector<uint8_t> inProgress_;
};

// The best paths from the reference source to the reference sink of
// `graph`, best first; replaces `out`. A path's score is the sum over its
// edges of log10 of the edge's share (multiplicity, at least 0.5) among the
// out-edges of its vertex that lead to a path; each vertex keeps its
// `maxPaths` best continuations. Every vertex's id becomes its position in
// the graph's vertex order. Without a reference source `out` is empty.
void findBestHaplotypes(GRAPH::SeqGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, int debug);

class BestPathFinder {
public:
    using Vertex = GRAPH::SeqGraph::Vertex;

    BestPathFinder(GRAPH::SeqGraph& graph, int maxPaths, bool debug);

    struct State {
        uint8_t done = 0;
        std::vector<HaplotypeInfo> paths;
    };

    // Fills the best-path list of `v` (memoised).
    void visit(Vertex v);
    State& state(Vertex v) { return states[size_t(graph.vertexData(v).id)]; }

    GRAPH::SeqGraph& graph;
    int maxPaths;
    bool debug;
    Vertex source = GRAPH::SeqGraph::nullVertex();
    Vertex sink = GRAPH::SeqGraph::nullVertex();
    std::vector<State> states;         // per vertex position
    std::vector<int32_t> previousIds;  // per vertex position: the id before numbering

private:
    void finish(Vertex v);
    std::vector<uint8_t> inProgress_;
};

// "bases=%s,%s%s%s,score=%d*.00000001" of one path, cut to 1023 characters.
std::string pathHaplotypeText(const HaplotypeInfo& h);
