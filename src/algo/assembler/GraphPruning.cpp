/*
 * Checks and trims the assembly graphs with explicit stacks and work lists, then turns a k-mer
 * graph into a sequence graph. The three traversals share the colour slots of the graph they are
 * given, so each resets its marks before it starts and no result survives from one call to the
 * next. Both trimming functions work in two phases: they first mark edges while the graph stays
 * intact, then remove edges by mark and drop the vertices left bare. The two use kFinished in
 * opposite senses, for an edge to keep in pruneLowWeightChains and for an edge to remove in
 * trimNonRefEnds.
 */
#include "algo/assembler/GraphPruning.h"

#include <deque>
#include <unordered_map>

namespace GRAPH {

// Runs a depth-first search from every vertex not yet reached, so separate components are covered
// too. A vertex is kDiscovered exactly while it is on the stack, and an edge to such a vertex
// closes a cycle; a self-loop counts, since its target is on the stack. The search goes on after a
// hit, which leaves every vertex kFinished.
bool hasCycle(SeqKmerGraph& g) {
    using Vertex = SeqKmerGraph::Vertex;
    using OutIter = boost::graph_traits<SeqKmerGraph>::out_edge_iterator;
    auto color = boost::get(boost::vertex_color, g);
    for (auto [it, end] = boost::vertices(g); it != end; ++it) boost::put(color, *it, kUnvisited);
    struct Frame {
        Vertex v;
        OutIter next, end;
    };
    std::vector<Frame> stack;
    bool cycle = false;
    for (auto [root, rootEnd] = boost::vertices(g); root != rootEnd; ++root) {
        if (boost::get(color, *root) != kUnvisited) continue;
        boost::put(color, *root, kDiscovered);
        auto [first, last] = boost::out_edges(*root, g);
        stack.push_back(Frame{*root, first, last});
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.next == top.end) {
                boost::put(color, top.v, kFinished);
                stack.pop_back();
                continue;
            }
            // The iterator advances before anything is pushed, so the frame resumes at its next
            // edge once the child is done.
            const Vertex w = boost::target(*top.next++, g);
            const auto c = boost::get(color, w);
            if (c == kDiscovered) {
                cycle = true;  // a back edge
            } else if (c == kUnvisited) {
                boost::put(color, w, kDiscovered);
                auto [wFirst, wLast] = boost::out_edges(w, g);
                stack.push_back(Frame{w, wFirst, wLast});  // `top` is not used after this
            }
        }
    }
    return cycle;
}

// Decides edge by edge through whole chains: one strong or reference edge saves all edges of its
// chain. With a factor of 2, pruning multiplicities 1, 1, 3 keep the three edges, while 1, 1, 1
// lose them all. An edge that no walk reaches stays unmarked and is removed as well.
void pruneLowWeightChains(int32_t pruneFactor, SeqKmerGraph& g) {
    using Vertex = SeqKmerGraph::Vertex;
    using Edge = SeqKmerGraph::Edge;
    if (pruneFactor < 1) return;
    auto edgeColor = boost::get(boost::edge_color, g);
    for (auto [it, end] = boost::edges(g); it != end; ++it) boost::put(edgeColor, *it, kUnvisited);

    const size_t edgeCount = boost::num_edges(g);
    std::vector<Edge> chain;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        const Vertex s = *it;
        const size_t in = boost::in_degree(s, g), out = boost::out_degree(s, g);
        // A start with several out-edges opens one chain for each of them, and these are judged
        // separately. A start without out-edges opens none.
        const bool start = out >= 2 || in >= 2 || isRefSourceVertex(g, s) || (in == 0 && out == 1);
        if (!start) continue;
        for (auto [e, eEnd] = boost::out_edges(s, g); e != eEnd; ++e) {
            chain.assign(1, *e);
            Vertex w = boost::target(*e, g);
            // A chain is never longer than the graph has edges; the bound
            // only matters for a loop that no start would end.
            while (chain.size() <= edgeCount && boost::out_degree(w, g) == 1 && boost::in_degree(w, g) <= 1 &&
                   !isRefSourceVertex(g, w)) {
                const Edge next = *boost::out_edges(w, g).first;
                chain.push_back(next);
                w = boost::target(next, g);
            }
            bool keep = false;
            for (const Edge& c : chain) {
                const MultiSampleEdge& data = g.edgeData(c);
                if (data.isRef || data.pruningMultiplicity() >= pruneFactor) {
                    keep = true;
                    break;
                }
            }
            if (keep)
                for (const Edge& c : chain) boost::put(edgeColor, c, kFinished);
        }
    }
    // Removal waits until every chain is judged, because the degrees that delimit chains would
    // change as edges disappear.
    auto [it, end] = boost::edges(g);
    while (it != end) {
        // Stepping on before the removal keeps the iterator off the erased edge.
        const Edge e = *it++;
        if (boost::get(edgeColor, e) != kFinished) boost::remove_edge(e, g);
    }
    removeSingletonOrphanVertices(g);
}

// Walks backward from the source and forward from the sink, stopping at reference edges. An edge
// can be queued more than once but is expanded at most once, so the walk also ends on a graph with
// cycles.
void trimNonRefEnds(SeqGraph& g) {
    using Vertex = SeqGraph::Vertex;
    using Edge = SeqGraph::Edge;
    const Vertex source = g.refSource != SeqGraph::nullVertex() ? g.refSource : g.findRefSource();
    const Vertex sink = g.refSink != SeqGraph::nullVertex() ? g.refSink : g.findRefSink();
    if (source == SeqGraph::nullVertex() || sink == SeqGraph::nullVertex()) return;

    // Edges to remove are marked kFinished while the work lists run and are
    // removed only once both lists are done, so no edge held in a list is
    // ever read after its removal; a marked edge that comes up again is
    // skipped, which is what removing it at once would give.
    auto edgeColor = boost::get(boost::edge_color, g);
    for (auto [it, end] = boost::edges(g); it != end; ++it) boost::put(edgeColor, *it, kUnvisited);
    std::deque<Edge> work;
    auto trim = [&](bool backward) {
        while (!work.empty()) {
            const Edge e = work.front();
            work.pop_front();
            if (boost::get(edgeColor, e) == kFinished || g.edgeData(e).isRef) continue;
            if (backward) {
                for (auto [in, inEnd] = boost::in_edges(boost::source(e, g), g); in != inEnd; ++in) work.push_back(*in);
            } else {
                for (auto [out, outEnd] = boost::out_edges(boost::target(e, g), g); out != outEnd; ++out)
                    work.push_back(*out);
            }
            boost::put(edgeColor, e, kFinished);
        }
    };
    for (auto [in, inEnd] = boost::in_edges(source, g); in != inEnd; ++in) work.push_back(*in);
    trim(true);
    // The marks of the backward pass still stand, so the forward pass does not continue through an
    // edge that is already marked.
    for (auto [out, outEnd] = boost::out_edges(sink, g); out != outEnd; ++out) work.push_back(*out);
    trim(false);
    auto [it, end] = boost::edges(g);
    while (it != end) {
        const Edge e = *it++;
        if (boost::get(edgeColor, e) == kFinished) boost::remove_edge(e, g);
    }
    removeSingletonOrphanVertices(g);
}

// Copies the vertices first, recording in `made` which new vertex stands for which old one, then
// joins them by looking up both ends of each edge. A path spells its sequence without overlap:
// k-mers ACG, CGT, GTA become ACG, T, A, which read ACGTA.
std::unique_ptr<SeqGraph> buildSeqGraph(const SeqKmerGraph& kmerGraph, int32_t* counter) {
    auto seq = std::make_unique<SeqGraph>(kmerGraph.kmerSize, counter);
    std::unordered_map<SeqKmerGraph::Vertex, SeqGraph::Vertex> made;
    made.reserve(boost::num_vertices(kmerGraph));
    for (auto [it, end] = boost::vertices(kmerGraph); it != end; ++it) {
        const MultiSampleKmerVertex& kv = kmerGraph.vertexData(*it);
        SeqStringVertex sv;
        // A vertex without a k-mer, or with one of length zero, still gets a vertex, with an empty
        // sequence, so that its edges find their ends.
        const char* bases = kv.kmer ? reinterpret_cast<const char*>(kv.kmer->bases) : nullptr;
        const size_t length = kv.kmer ? size_t(kv.kmer->length) : 0;
        if (length > 0) {
            if (boost::in_degree(*it, kmerGraph) == 0)
                sv.sequence.assign(bases, length);
            else
                sv.sequence.assign(1, bases[length - 1]);
        }
        sv.info = kv.info;
        sv.id = (*counter)++;
        made.emplace(*it, seq->addVertex(sv));
    }
    for (auto [it, end] = boost::edges(kmerGraph); it != end; ++it) {
        const MultiSampleEdge& e = kmerGraph.edgeData(*it);
        seq->addEdge(made.at(boost::source(*it, kmerGraph)), made.at(boost::target(*it, kmerGraph)),
                     SimpleEdge(e.multiplicity, e.isRef));
    }
    return seq;
}

}  // namespace GRAPH
