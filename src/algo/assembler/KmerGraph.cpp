/*
 * Implements the k-mer graph's edges, which keep a read count per sample, and the graph operations
 * that create them. Counts gather in an edge's current-sample field until a flush moves them into
 * a bounded min-heap of the largest sample counts. The heap's smallest value is the multiplicity
 * used for pruning, so a flush must follow each sample for its counts to matter there.
 */
#include "algo/assembler/KmerGraph.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "algo/assembler/GraphDot.h"

namespace GRAPH {

std::string MultiSampleKmerVertex::toString() const {
    std::string text = "MV_" + std::to_string(id) + "_";
    if (kmer) text.append(reinterpret_cast<const char*>(kmer->bases), size_t(kmer->length));
    return text;
}

// The starting multiplicity goes both into the current count and into the heap as its first value.
MultiSampleEdge::MultiSampleEdge(bool isRef, int32_t multiplicity, uint64_t singleSampleCapacity)
    : SimpleEdge(multiplicity, isRef),
      currentSampleMultiplicity(multiplicity),
      singleSampleCapacity(singleSampleCapacity),
      sampleMultiplicities{uint64_t(int64_t(multiplicity))} {}

std::string MultiSampleEdge::toString() const {
    return std::to_string(multiplicity) + "/" + std::to_string(pruningMultiplicity());
}

// std::greater makes this a min-heap, so the pop drops the smallest count. With capacity 2, a heap
// holding 5 that receives 3 and then 7 ends as 5 and 7.
void MultiSampleEdge::flushSingleSampleMultiplicity() {
    sampleMultiplicities.push_back(uint64_t(currentSampleMultiplicity));
    std::push_heap(sampleMultiplicities.begin(), sampleMultiplicities.end(), std::greater<uint64_t>());
    currentSampleMultiplicity = 0;
    if (sampleMultiplicities.size() == singleSampleCapacity + 1) {
        std::pop_heap(sampleMultiplicities.begin(), sampleMultiplicities.end(), std::greater<uint64_t>());
        sampleMultiplicities.pop_back();
    }
}

int32_t MultiSampleEdge::pruningMultiplicity() const {
    return sampleMultiplicities.empty() ? 0 : int32_t(sampleMultiplicities.front());
}

SeqKmerGraph::SeqKmerGraph(int32_t kmerSize, int32_t* vertexCounter, int32_t singleSampleCapacity)
    : SeqBaseGraph(kmerSize, vertexCounter), singleSampleCapacity(singleSampleCapacity) {}

// The check precedes the cast, which would turn a negative capacity into a huge one.
MultiSampleEdge SeqKmerGraph::createEdge(bool isRef, int32_t multiplicity) const {
    if (singleSampleCapacity <= 0) throw std::runtime_error("singleSampleCapacity <= 0");
    return MultiSampleEdge(isRef, multiplicity, uint64_t(singleSampleCapacity));
}

std::tuple<SeqKmerGraph::Vertex, SeqKmerGraph::Vertex, SeqKmerGraph::Edge> SeqKmerGraph::addEdge(
    Vertex u, Vertex w, const MultiSampleEdge& e) {
    // At most one edge is added per vertex pair: an existing one is returned unchanged, without
    // adding the multiplicity or reference flag of `e`.
    for (auto [it, end] = boost::out_edges(u, *this); it != end; ++it)
        if (boost::target(*it, *this) == w) return {u, w, *it};
    if (e.singleSampleCapacity == 0) throw std::runtime_error("singleSampleCapacity <= 0");
    // Built anew from the multiplicity, so the sample history of `e` is not carried over.
    MultiSampleEdge made(e.isRef, e.multiplicity, e.singleSampleCapacity);
    const Edge edge = appendEdge(u, w, made);
    if (e.isRef) {
        vertexData(u).isRef = true;
        vertexData(w).isRef = true;
    }
    return {u, w, edge};
}

void SeqKmerGraph::flushSampleMultiplicities() {
    // Edges the sample did not touch record a 0.
    for (auto [it, end] = boost::edges(*this); it != end; ++it) edgeData(*it).flushSingleSampleMultiplicity();
}

void SeqKmerGraph::writeDot(std::ostream& out) const { writeKmerGraphDot(*this, out, 0, true); }

}  // namespace GRAPH
