#pragma once
// Read threading: the sequences of one active region (the reference
// haplotype, the given-allele haplotypes and the usable runs of every read
// clip, in a ReadSequenceList) become a de Bruijn graph of k-mers for one
// k-mer size. Each sequence walks the graph k-mer by k-mer; every step it
// makes adds the sequence's count to an edge, in total and for the sample
// being threaded.
//
// Order of use: construct (which computes every k-mer id of the list into the
// factory) -> one build -> dangling-end recovery or conversion, which still
// use the builder and its factory -> delete the factory -> destroy the
// builder. The builder, its factory, the graph and the vertex counter belong
// to the one thread that assembles the region.
#include <cstdint>
#include <memory>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/ReadSequenceList.h"

namespace GRAPH {

class ReadSequenceKmerGraphBuilder {
public:
    using Vertex = SeqKmerGraph::Vertex;

    // Groups the list's entries by sample and computes the k-mer ids of
    // every entry of at least kmerSize usable bases into `factory`.
    // "bad minkKmerSize" (std::runtime_error) for a k-mer size below 1.
    // `debug` and `minBaseQuality` are taken for the callers' symmetry and
    // not used. The factory and the list are not owned and must outlive the
    // builder.
    ReadSequenceKmerGraphBuilder(int32_t kmerSize, KMerFactory* factory, const ReadSequenceList* list,
                                 bool startAtKnownVertex, int32_t singleSampleCapacity, bool allowRepeatsInReference,
                                 bool debug = false, int32_t minBaseQuality = 0);
    ReadSequenceKmerGraphBuilder(const ReadSequenceKmerGraphBuilder&) = delete;
    ReadSequenceKmerGraphBuilder& operator=(const ReadSequenceKmerGraphBuilder&) = delete;
    ~ReadSequenceKmerGraphBuilder();

    // The graph of every sequence, or null when the first sequence (the
    // reference) repeats one of its k-mers and repeats in the reference are
    // not allowed: this k-mer size cannot be used for the region. New
    // vertices take their ids from *vertexCounter. Bit 0x20 of debugFlags
    // writes the graph to standard error after every threaded sequence.
    // Throws std::runtime_error "Found two refSources! prev: ..." for a
    // second reference entry and "unique vertex merged into the reference
    // graph ..." when the reference would step onto a read's unique vertex.
    std::unique_ptr<SeqKmerGraph> buildGraph(int32_t* vertexCounter, int32_t debugFlags);
    // The same without the repeat check: every k-mer counts as unique, a new
    // step joins the k-mer's vertex wherever it exists (so a reference that
    // repeats a k-mer revisits its vertex), and nothing is counted backwards.
    // Never null.
    std::unique_ptr<SeqKmerGraph> buildGraphAllUnique(int32_t* vertexCounter, int32_t debugFlags);

    // For every entry and every position p of its usable k-mers (start to
    // stop - kmerSize): when nodeOfKmer[id at p] is not negative, appends
    // (entry, p) to store[node] for the reference entry and to
    // store[node + readOffset] for every other entry. nodeOfKmer must cover
    // every id of the factory and store every index used; std::out_of_range
    // otherwise.
    void collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer, std::vector<std::vector<KmerOccurrence>>& store,
                                int32_t readOffset) const;
    // The same into lists held elsewhere (the k-mer path graph's evidence
    // records): store[i] is the list of slot i.
    void collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer,
                                const std::vector<std::vector<KmerOccurrence>*>& store, int32_t readOffset) const;

    int32_t kmerSize;
    int32_t singleSampleCapacity;
    bool built = false;
    bool countBackwards = true;
    bool countThroughBranches = false;
    int32_t refSourceKmer = -1;  // the id at which the reference was threaded
    bool allowRepeatsInReference;
    bool startAtKnownVertex;
    bool mergeIntoRefSource = false;
    // Per k-mer id: the number of sequences that hold the k-mer more than
    // once, and the one vertex of a k-mer that no sequence repeats.
    std::vector<int32_t> repeatCount;
    std::vector<Vertex> uniqueVertex;

private:
    struct SampleGroup {
        const char* sample;
        std::vector<std::unique_ptr<KmerIdList>> lists;
    };

    void groupSequences();
    // Counts the repeated k-mers of every sequence; returns whether the
    // first sequence repeats one.
    bool countRepeatedKmers();
    void clearGroups();
    void thread(SeqKmerGraph& graph, int32_t debugFlags);
    void threadOne(SeqKmerGraph& graph, const KmerIdList& list);
    Vertex newVertex(SeqKmerGraph& graph, uint64_t kmerId);
    void addBackwardCounts(SeqKmerGraph& graph, Vertex start, const ReadSequence& entry);
    Vertex stepToNewKmer(SeqKmerGraph& graph, Vertex from, const ReadSequence& entry, uint64_t kmerId);

    KMerFactory* factory_;
    const ReadSequenceList* list_;
    int32_t dotCounter_ = 0;
    std::vector<uint64_t> scratch_;
    std::vector<SampleGroup> sampleGroups_;
};

}  // namespace GRAPH
