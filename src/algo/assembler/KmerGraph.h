#pragma once
// The de Bruijn graph of read threading: vertices carry k-mers of a
// KMerFactory (a k-mer that no sequence repeats has at most one vertex),
// edges count the sequences that made each step, in total and per sample.
//
// The vertices point at the factory's records, so the factory of the same
// k-mer size must exist whenever vertex bases or texts are read.
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/SeqGraph.h"

namespace GRAPH {

struct MultiSampleKmerVertex {
    const Kmer* kmer = nullptr;  // the factory's record; the vertex's bases
    char info = 0;               // 0 or '+' (a unique k-mer once threading ends)
    bool isRef = false;          // set when a reference edge is added to or from it
    int32_t id = 0;              // from the graph's vertex counter
    int32_t kmerId = -1;         // the factory id of the k-mer

    // "MV_<id>_<k bases>".
    std::string toString() const;
};

// An edge that keeps, besides its total, the largest singleSampleCapacity
// per-sample totals offered to it: its creation count and one total per
// sample group flushed since.
class MultiSampleEdge : public SimpleEdge {
public:
    MultiSampleEdge() = default;
    // multiplicity and currentSampleMultiplicity start at `multiplicity`,
    // and the kept values are {multiplicity}.
    MultiSampleEdge(bool isRef, int32_t multiplicity, uint64_t singleSampleCapacity);

    // "<multiplicity>/<smallest kept value as a 32-bit int>".
    std::string toString() const override;

    // A step of a sequence of weight `count` along the edge.
    void incMultiplicity(int32_t count) {
        multiplicity += count;
        currentSampleMultiplicity += count;
    }
    // The end of a sample group: its total is offered to the kept values
    // (the smallest is dropped when there are more than the capacity) and
    // the current total starts again at 0.
    void flushSingleSampleMultiplicity();
    // The smallest kept value, read as a 32-bit int: what pruning compares.
    int32_t pruningMultiplicity() const;

    // The kept values live in the edge itself up to two of them (a capacity
    // of 1 holds two for a moment during a flush): a graph has an edge per
    // k-mer step, and a heap block for each was a large share of building it.
    using KeptValues = boost::container::small_vector<uint64_t, 2>;

    int64_t currentSampleMultiplicity = 0;
    uint64_t singleSampleCapacity = 1;
    KeptValues sampleMultiplicities;  // a min-heap, compared unsigned
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    // An empty graph; "kmerSize must >= 1" (std::runtime_error) for a k-mer
    // size below 1. `vertexCounter` is not owned.
    SeqKmerGraph(int32_t kmerSize, int32_t* vertexCounter, int32_t singleSampleCapacity);

    // A new edge holding `multiplicity` with the graph's capacity;
    // "singleSampleCapacity <= 0" (std::runtime_error) when the capacity is
    // not positive.
    virtual MultiSampleEdge createEdge(bool isRef, int32_t multiplicity) const;

    // The edge from u to w: an existing one is returned unchanged (its
    // multiplicity is not added to). Otherwise a new edge takes the
    // template's multiplicity, reference flag and capacity ("singleSampleCapacity
    // <= 0", std::runtime_error, for a capacity of 0), keeps just its
    // multiplicity, and for a reference edge sets the flags of u and w. The
    // template stays the caller's.
    std::tuple<Vertex, Vertex, Edge> addEdge(Vertex u, Vertex w, const MultiSampleEdge& e);

    // Flushes the per-sample total of every edge (the end of a sample group).
    void flushSampleMultiplicities();

    // The graph in dot text with its header and footer.
    void writeDot(std::ostream& out) const;

    int32_t singleSampleCapacity;
    int32_t refSourceKmer = -1;  // the factory id of the reference's first k-mer
    int32_t refSinkKmer = -1;    // and of its last
};

}  // namespace GRAPH
