/*
 * Lists haplotypes from two kinds of graph by depth-first walks on explicit stacks, in which a
 * node's list is built only after the lists of its successors are complete. For a k-mer path
 * graph, each out-path is joined to every continuation of its end k-mer, and the lists of the
 * start k-mers are concatenated. For a sequence graph, each vertex merges its successors' ranked
 * lists through a heap and keeps the best. Both walks mark nodes as in progress while on the stack
 * and finished afterwards, so shared suffixes are computed once and a cycle is detected.
 */
#include "algo/assembler/PathHaplotypes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "algo/assembler/KmerPathGraph.h"
#include "base/Printer.h"

std::string pathHaplotypeText(const HaplotypeInfo& h) {
    char buf[1024];
    // The bases come first and snprintf stops at the buffer's end, so very long bases push the
    // flags and score out of the text; the record itself is unaffected.
    snprintf(buf, sizeof buf, "bases=%s,%s%s%s,score=%lld*.00000001", h.bases.c_str(), h.isRef ? "R" : "",
             h.fromRefSource ? "S" : "", h.toRefSink ? "E" : "", std::llround(h.score * 1e8));
    return buf;
}

namespace {

void printPathList(const std::vector<HaplotypeInfo>& list) {
    std::string text;
    for (size_t j = 0; j < list.size(); ++j) text += std::to_string(j) + ' ' + pathHaplotypeText(list[j]) + '\n';
    printMessageText(text);
}

}  // namespace

// ---- All paths of a k-mer path graph ---------------------------------------

KmerPathHaplotypeFinder::KmerPathHaplotypeFinder(const GRAPH::KmerPathGraph& g, bool d)
    : graph(g), debug(d), paths(g.kmers.size()), visited(g.kmers.size(), 0), inProgress_(g.kmers.size(), 0) {}

// A frame stays on an out-path until the end k-mer of that path is visited: the first look pushes
// the end k-mer, the second joins its finished list and moves on.
void KmerPathHaplotypeFinder::visit(int32_t start) {
    if (visited[size_t(start)]) return;
    // One frame per k-mer whose out-paths are being joined, and the next
    // out-path to join: the order of a recursive walk.
    struct Frame {
        int32_t kmer;
        size_t next;
    };
    std::vector<Frame> stack{{start, 0}};
    inProgress_[size_t(start)] = 1;
    while (!stack.empty()) {
        const int32_t i = stack.back().kmer;
        const GRAPH::KmerNode& node = graph.kmers[size_t(i)];
        // Copied out because push_back below may reallocate the stack and invalidate references
        // into it.
        const size_t next = stack.back().next;
        if (next == node.outPaths.size()) {
            finish(i);
            stack.pop_back();
            continue;
        }
        const GRAPH::KmerPath& p = graph.paths[size_t(node.outPaths[next])];
        const int32_t t = p.endKmer;
        if (!visited[size_t(t)]) {
            // The end k-mer is still on the stack, so this path leads back to one of its own
            // ancestors.
            if (inProgress_[size_t(t)])
                throw std::runtime_error("KmerPathGraph::enumerateHaplotypes: graph has a cycle");
            inProgress_[size_t(t)] = 1;
            stack.push_back({t, 0});
            continue;
        }
        // The end k-mer is visited and this one is not, so they are different lists and appending
        // here does not disturb the one being read.
        std::vector<HaplotypeInfo>& mine = paths[size_t(i)];
        const bool fromSource = node.isRef && node.uniqueStart;
        for (const HaplotypeInfo& h : paths[size_t(t)]) {
            HaplotypeInfo r;
            r.score = 0;
            r.bases = p.seq;
            // Path bases and continuation overlap by k bases: with k = 3, ACGTT followed by GTTCA
            // gives ACGTTCA. The size test also covers the empty bases of a leaf record, where
            // append at offset k would throw.
            if (h.bases.size() > size_t(graph.k)) r.bases.append(h.bases, size_t(graph.k), std::string::npos);
            r.isRef = p.isRef && h.isRef;
            r.toRefSink = h.toRefSink;
            r.fromRefSource = fromSource;
            mine.push_back(std::move(r));
        }
        ++stack.back().next;
    }
}

// Visit has already filled the list of a k-mer with out-paths; a leaf gets its single record here,
// so that the paths ending in it have something to join.
void KmerPathHaplotypeFinder::finish(int32_t i) {
    const GRAPH::KmerNode& node = graph.kmers[size_t(i)];
    std::vector<HaplotypeInfo>& mine = paths[size_t(i)];
    if (node.outPaths.empty()) {
        HaplotypeInfo leaf;
        leaf.isRef = node.isRef;
        leaf.fromRefSource = node.isRef && node.uniqueStart;
        leaf.toRefSink = node.isRef && node.uniqueEnd;
        mine.assign(1, leaf);
    }
    visited[size_t(i)] = 1;
    inProgress_[size_t(i)] = 0;
    if (!debug) return;
    printMessage("kmer %d%s\n", int(i), node.inPaths.empty() ? "*" : "");
    printPathList(mine);
}

void GRAPH::KmerPathGraph::enumerateHaplotypes(std::vector<HaplotypeInfo>& out, int debug) {
    KmerPathHaplotypeFinder finder(*this, debug != 0);
    for (size_t i = 0; i < kmers.size(); ++i) {
        // Walks begin only at k-mers that no path enters; the others are reached from them and
        // appear as parts of longer haplotypes.
        if (kmers[i].not_valid || !kmers[i].inPaths.empty()) continue;
        finder.visit(int32_t(i));
        const std::vector<HaplotypeInfo>& list = finder.paths[i];
        finder.result.insert(finder.result.end(), list.begin(), list.end());
    }
    out = std::move(finder.result);
}

// ---- Best paths of a sequence graph ----------------------------------------

namespace {

// One out-edge's stream of continuations, ordered in the heap by its key
// rounded to 1e-8.
struct Candidate {
    bool isRef;
    double h;  // log10 share of the edge
    const std::vector<HaplotypeInfo>* list;
    size_t pos;
    double key;  // h + score of the continuation at pos
};

// Comparing rounded keys makes scores that differ only by floating-point noise count as equal.
long long roundedKey(const Candidate& c) { return std::llround(c.key * 1e8); }

void heapPush(std::vector<Candidate>& heap, const Candidate& c) {
    heap.push_back(c);
    size_t i = heap.size() - 1;
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        // An equal parent stays above, so a tie does not move the new candidate up.
        if (roundedKey(heap[parent]) >= roundedKey(heap[i])) break;
        std::swap(heap[parent], heap[i]);
        i = parent;
    }
}

// The last entry replaces the top and sinks towards its larger child, the left one on a tie. The
// heap must not be empty.
Candidate heapPop(std::vector<Candidate>& heap) {
    const Candidate top = heap.front();
    heap.front() = heap.back();
    heap.pop_back();
    size_t i = 0;
    for (;;) {
        const size_t left = 2 * i + 1, right = left + 1;
        if (left >= heap.size()) break;
        size_t child = left;
        if (right < heap.size() && roundedKey(heap[right]) > roundedKey(heap[left])) child = right;
        if (roundedKey(heap[child]) <= roundedKey(heap[i])) break;
        std::swap(heap[child], heap[i]);
        i = child;
    }
    return top;
}

}  // namespace

// The ids must be renumbered before any visit, because state() and inProgress_ are indexed by
// them; the old ids are kept for the debug dump.
BestPathFinder::BestPathFinder(GRAPH::SeqGraph& g, int k, bool d) : graph(g), maxPaths(k), debug(d) {
    int32_t position = 0;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        GRAPH::SeqStringVertex& data = graph.vertexData(*it);
        previousIds.push_back(data.id);
        data.id = position++;
    }
    states.resize(size_t(position));
    inProgress_.assign(size_t(position), 0);
}

void BestPathFinder::visit(Vertex start) {
    if (state(start).done) return;
    using OutEdge = boost::graph_traits<GRAPH::SeqGraph::Storage>::out_edge_iterator;
    struct Frame {
        Vertex v;
        OutEdge it, end;
    };
    auto frameOf = [&](Vertex v) {
        auto [it, end] = boost::out_edges(v, graph);
        inProgress_[size_t(graph.vertexData(v).id)] = 1;
        return Frame{v, it, end};
    };
    std::vector<Frame> stack{frameOf(start)};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.it == f.end) {
            const Vertex v = f.v;
            stack.pop_back();
            finish(v);
            continue;
        }
        const Vertex t = boost::target(*f.it, graph);
        // Advanced before the push, which can invalidate f. Nothing is joined here, so the edge
        // need not be seen again: finish reads all successors at once.
        ++f.it;
        if (state(t).done) continue;
        if (inProgress_[size_t(graph.vertexData(t).id)])
            throw std::runtime_error("findBestHaplotypes: graph has a cycle");
        stack.push_back(frameOf(t));
    }
}

void BestPathFinder::finish(Vertex v) {
    State& S = state(v);
    inProgress_[size_t(graph.vertexData(v).id)] = 0;
    const std::string& sequence = graph.vertexData(v).sequence;
    if (boost::out_degree(v, graph) == 0) {
        // A dead end other than the sink keeps an empty list, which later excludes the edges
        // leading to it.
        if (v == sink) {
            HaplotypeInfo path;
            path.bases = sequence;
            path.isRef = true;
            S.paths.assign(1, path);
        }
        S.done = 1;
        return;
    }
    std::vector<Candidate> heap;
    double W = 0;
    size_t N = 0;
    for (auto [it, end] = boost::out_edges(v, graph); it != end; ++it) {
        const std::vector<HaplotypeInfo>& list = state(boost::target(*it, graph)).paths;
        // Skipped before its weight is added, so edges that cannot reach the sink take no share
        // from the others.
        if (list.empty()) continue;
        const GRAPH::SimpleEdge& e = graph.edgeData(*it);
        double w = double(e.multiplicity);
        // The floor keeps log10 finite for a multiplicity of 0.
        if (w <= 0.5) w = 0.5;
        W += w;
        N += list.size();
        const double h = std::log10(w);
        heapPush(heap, Candidate{e.isRef, h, &list, 0, h + list.front().score});
    }
    // Each edge's weight becomes its share among the edges that lead on.
    if (!heap.empty()) {
        // Multiplicities 3 and 1 give W = 4 and shares 0.75 and 0.25, that is about -0.125 and
        // -0.602. Every key drops by the same total, so the heap is not rebuilt.
        const double total = std::log10(W);
        for (Candidate& c : heap) {
            c.h -= total;
            c.key -= total;
        }
    }
    const size_t limit = maxPaths > 0 ? size_t(maxPaths) : 0;
    // Each pop yields one path and puts its list back while entries remain, so exactly this many
    // records are filled.
    S.paths.assign(std::min(N, limit), HaplotypeInfo{});
    size_t produced = 0;
    while (produced < limit && !heap.empty()) {
        Candidate c = heapPop(heap);
        const HaplotypeInfo& q = (*c.list)[c.pos];
        HaplotypeInfo& out = S.paths[produced++];
        // Adding logs multiplies shares: an edge of 0.75 before a continuation of 0.5 scores about
        // -0.426, the log10 of 0.375.
        out.score = c.h + q.score;
        out.bases = sequence + q.bases;
        out.isRef = c.isRef && q.isRef;
        // Each list is sorted best first, so its next entry cannot beat the one just taken, and
        // one candidate per edge is enough to find the overall best.
        if (c.pos + 1 < c.list->size()) {
            ++c.pos;
            c.key = c.h + (*c.list)[c.pos].score;
            heapPush(heap, c);
        }
    }
    S.done = 1;
    if (!debug) return;
    printMessageText("id " + std::to_string(previousIds[size_t(graph.vertexData(v).id)]) + '\n');
    printPathList(S.paths);
}

void findBestHaplotypes(GRAPH::SeqGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, int debug) {
    BestPathFinder finder(graph, maxPaths, debug != 0);
    finder.source = graph.findRefSource();
    finder.sink = graph.findRefSink();
    out.clear();
    // The finder is already constructed at this point, so the vertex ids are renumbered even when
    // there is no source.
    if (finder.source == GRAPH::SeqGraph::nullVertex()) return;
    finder.visit(finder.source);
    out = std::move(finder.state(finder.source).paths);
}
