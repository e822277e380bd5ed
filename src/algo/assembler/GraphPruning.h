#pragma once
// The checks and clean-ups of the assembly graphs between threading and
// haplotype finding: the cycle test, the pruning of weak chains, the removal
// of orphan vertices, keeping only what lies between the reference ends,
// trimming non-reference branches before the reference source and after
// the sink, and the conversion of a k-mer graph into a sequence graph.
//
// Every traversal runs on an explicit stack or work list, so graph size is
// bounded by memory, not by the thread's stack. The marks live in the
// graphs' colour and index slots; each operation resets the marks it uses.
#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/SeqGraph.h"

namespace GRAPH {

// Colour marks of the graph algorithms.
constexpr boost::default_color_type kUnvisited = boost::white_color;  // 0
constexpr boost::default_color_type kDiscovered = boost::gray_color;  // 1
constexpr boost::default_color_type kFinished = boost::black_color;   // 4

// Whether `v` counts as the reference source for pruning and cleaning: the
// cached refSource when one is set; otherwise a vertex with no incoming
// reference edge and an outgoing one, or the only vertex of the graph.
template <class V, class E>
bool isRefSourceVertex(const SeqBaseGraph<V, E>& g, typename SeqBaseGraph<V, E>::Vertex v) {
    if (g.refSource != SeqBaseGraph<V, E>::nullVertex()) return v == g.refSource;
    for (auto [e, end] = boost::in_edges(v, g); e != end; ++e)
        if (g.edgeData(*e).isRef) return false;
    for (auto [e, end] = boost::out_edges(v, g); e != end; ++e)
        if (g.edgeData(*e).isRef) return true;
    return boost::num_vertices(g) == 1;
}
// The mirror image for the reference sink.
template <class V, class E>
bool isRefSinkVertex(const SeqBaseGraph<V, E>& g, typename SeqBaseGraph<V, E>::Vertex v) {
    if (g.refSink != SeqBaseGraph<V, E>::nullVertex()) return v == g.refSink;
    for (auto [e, end] = boost::out_edges(v, g); e != end; ++e)
        if (g.edgeData(*e).isRef) return false;
    for (auto [e, end] = boost::in_edges(v, g); e != end; ++e)
        if (g.edgeData(*e).isRef) return true;
    return boost::num_vertices(g) == 1;
}

// Whether the graph has a directed cycle.
bool hasCycle(SeqKmerGraph& graph);

// Removes every edge of every chain none of whose edges is a reference edge
// or has a pruning multiplicity of at least pruneFactor, then the vertices
// left without edges. A chain runs from a branching vertex, the reference
// source or a vertex with one out-edge and no in-edge, through vertices of
// one in- and one out-edge. A factor below 1 disables pruning.
void pruneLowWeightChains(int32_t pruneFactor, SeqKmerGraph& graph);

// Removes, in vertex order, every vertex without edges except the reference
// source: the cached one, or without a cache the vertex of a graph that has
// only that vertex left.
template <class V, class E>
void removeSingletonOrphanVertices(SeqBaseGraph<V, E>& g) {
    using G = SeqBaseGraph<V, E>;
    auto [it, end] = boost::vertices(g);
    while (it != end) {
        const typename G::Vertex v = *it++;
        if (boost::in_degree(v, g) != 0 || boost::out_degree(v, g) != 0) continue;
        const bool source = g.refSource != G::nullVertex() ? v == g.refSource : boost::num_vertices(g) == 1;
        if (!source) g.removeVertex(v);
    }
}

namespace detail {

// Marks with kFinished every vertex reachable from `from` along out-edges
// (forward) or in-edges (backward), `from` included; every other vertex is
// left at kUnvisited.
template <class V, class E>
void markReachable(SeqBaseGraph<V, E>& g, typename SeqBaseGraph<V, E>::Vertex from, bool forward) {
    using G = SeqBaseGraph<V, E>;
    auto color = boost::get(boost::vertex_color, g);
    for (auto [it, end] = boost::vertices(g); it != end; ++it) boost::put(color, *it, kUnvisited);
    std::vector<typename G::Vertex> stack{from};
    boost::put(color, from, kFinished);
    while (!stack.empty()) {
        const typename G::Vertex v = stack.back();
        stack.pop_back();
        auto visit = [&](typename G::Vertex w) {
            if (boost::get(color, w) == kFinished) return;
            boost::put(color, w, kFinished);
            stack.push_back(w);
        };
        if (forward) {
            for (auto [e, end] = boost::out_edges(v, g); e != end; ++e) visit(boost::target(*e, g));
        } else {
            for (auto [e, end] = boost::in_edges(v, g); e != end; ++e) visit(boost::source(*e, g));
        }
    }
}

}  // namespace detail

// Keeps only the vertices that lie on a path from the reference source to
// the reference sink (the cached ends, else those the finders give). Throws
// std::runtime_error "must have ref source and sink" when either is missing.
template <class V, class E>
void keepReferencePaths(SeqBaseGraph<V, E>& g) {
    using G = SeqBaseGraph<V, E>;
    const typename G::Vertex source = g.refSource != G::nullVertex() ? g.refSource : g.findRefSource();
    const typename G::Vertex sink = g.refSink != G::nullVertex() ? g.refSink : g.findRefSink();
    if (source == G::nullVertex() || sink == G::nullVertex()) throw std::runtime_error("must have ref source and sink");
    auto color = boost::get(boost::vertex_color, g);
    auto index = boost::get(boost::vertex_index1, g);
    detail::markReachable(g, source, true);
    for (auto [it, end] = boost::vertices(g); it != end; ++it)
        boost::put(index, *it, boost::get(color, *it) == kFinished ? 1 : 0);
    detail::markReachable(g, sink, false);
    auto [it, end] = boost::vertices(g);
    while (it != end) {
        const typename G::Vertex v = *it++;
        if (boost::get(index, v) == 0 || boost::get(color, v) != kFinished) g.removeVertex(v);
    }
}

// Removes the non-reference branches that lead into the reference source
// and those that leave the reference sink, then the vertices left without
// edges. Without a reference source or sink nothing changes.
void trimNonRefEnds(SeqGraph& graph);

// A new sequence graph of the k-mer graph: a vertex per k-mer vertex, in
// order, holding the whole k-mer for a vertex without in-edges and its last
// base otherwise (ids from *counter), and an edge per k-mer edge, merged
// where two k-mer edges join the same pair. "kmerSize must >= 1"
// (std::runtime_error) for a graph without a valid k-mer size. The k-mer
// graph is left unchanged.
std::unique_ptr<SeqGraph> buildSeqGraph(const SeqKmerGraph& kmerGraph, int32_t* counter);

}  // namespace GRAPH
