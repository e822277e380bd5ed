/*
 * Builds one k-mer graph from a region's sequences and records where their k-mers occur.
 * Construction sorts the entries into sample groups and computes their k-mer ids; a build then
 * sizes repeatCount and uniqueVertex by k-mer id and threads the groups through the graph one
 * after another. Those two tables decide whether a step joins an existing vertex or makes a new
 * one, so the repeat counts must be settled before threading starts. Collecting occurrences reads
 * the same groups and needs them still in place.
 */
#include "algo/assembler/ReadThreading.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "algo/assembler/GraphDot.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"

namespace GRAPH {

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(int32_t kmerSize, KMerFactory* factory,
                                                           const ReadSequenceList* list, bool startAtKnownVertex,
                                                           int32_t singleSampleCapacity, bool allowRepeatsInReference,
                                                           bool, int32_t)
    : kmerSize(kmerSize),
      singleSampleCapacity(singleSampleCapacity),
      allowRepeatsInReference(allowRepeatsInReference),
      startAtKnownVertex(startAtKnownVertex),
      factory_(factory),
      list_(list) {
    if (kmerSize <= 0) throw std::runtime_error("bad minkKmerSize");
    scratch_.reserve(300);
    OLVEX_PROFILE_SCOPE("\"assemble_kg_build_prepare\"");
    groupSequences();
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder() {
    OLVEX_PROFILE_SCOPE("\"assemble_kg_build_clear\"");
    clearGroups();
}

void ReadSequenceKmerGraphBuilder::clearGroups() { sampleGroups_.clear(); }

// Groups follow the first kept entry of their sample, and entries keep their list order within a
// group. A reference that leads the list and is long enough is therefore the first entry of the
// first group, which countRepeatedKmers and stepToNewKmer rely on.
void ReadSequenceKmerGraphBuilder::groupSequences() {
    clearGroups();
    std::map<const char*, size_t> groupOf;  // by pointer value
    for (const ReadSequence& entry : list_->sequences) {
        // Too short for one k-mer: with k = 25, a run of 24 bases is dropped and a run of 25 gives
        // one k-mer.
        if (entry.stop - entry.start < kmerSize) continue;
        // The group count is read before the push below, so a new sample maps to the index its
        // group is about to get.
        auto [it, added] = groupOf.emplace(entry.sample, sampleGroups_.size());
        if (added) sampleGroups_.push_back(SampleGroup{entry.sample, {}});
        sampleGroups_[it->second].lists.push_back(std::make_unique<KmerIdList>(&entry, kmerSize, *factory_));
    }
}

// Sorts a copy of the ids so that equal ones become neighbours. Ids 7, 3, 7, 7 sort to 3, 7, 7, 7
// and add one to repeatCount[7], at index 2. A k-mer found once in each of two entries is not a
// repeat.
bool ReadSequenceKmerGraphBuilder::countRepeatedKmers() {
    bool first = true;
    bool firstHasRepeat = false;
    for (const SampleGroup& group : sampleGroups_) {
        for (const auto& list : group.lists) {
            const size_t n = list->ids.size();
            if (n > 1) {
                scratch_.assign(list->ids.begin(), list->ids.end());
                std::sort(scratch_.begin(), scratch_.end());
                for (size_t i = 1; i < n; ++i) {
                    // Once per run of equal ids: at its second element.
                    if (scratch_[i] == scratch_[i - 1] && (i == 1 || scratch_[i - 1] != scratch_[i - 2])) {
                        ++repeatCount[size_t(scratch_[i])];
                        if (first) firstHasRepeat = true;
                    }
                }
            }
            first = false;
        }
    }
    return firstHasRepeat;
}

// Registers the vertex as the k-mer's unique one unless a sequence repeats the k-mer or a vertex
// is registered already. Copies of a repeated k-mer thus stay separate vertices.
ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::newVertex(SeqKmerGraph& graph, uint64_t kmerId) {
    MultiSampleKmerVertex data;
    data.kmer = factory_->kmer(kmerId);
    data.id = (*graph.vertexCounter)++;
    data.kmerId = int32_t(kmerId);
    const Vertex v = graph.addVertex(data);
    if (repeatCount[kmerId] == 0 && uniqueVertex[kmerId] == SeqKmerGraph::nullVertex()) uniqueVertex[kmerId] = v;
    return v;
}

// Credits the entry to edges that lead into its start vertex, as far as the bases inside the start
// k-mer spell the same path. For start ACGT the predecessors must end in G, then C, then A, so the
// walk goes back three edges at most. With k = 1 nothing is counted.
void ReadSequenceKmerGraphBuilder::addBackwardCounts(SeqKmerGraph& graph, Vertex start, const ReadSequence& entry) {
    const Kmer* kmer = graph.vertexData(start).kmer;
    // (vertex, offset into the start k-mer): the walk goes back at most
    // k - 1 edges, comparing the start k-mer's bytes from its second-to-last
    // towards its first.
    std::vector<std::pair<Vertex, int32_t>> stack{{start, kmerSize - 2}};
    while (!stack.empty()) {
        auto [v, offset] = stack.back();
        stack.pop_back();
        if (offset < 0) continue;
        const uint8_t want = kmer->bases[offset];
        // Unless countThroughBranches is set, the walk stops at a vertex with several incoming
        // edges, even when just one of them matches.
        const bool single = boost::in_degree(v, graph) == 1;
        std::vector<std::pair<Vertex, int32_t>> next;
        for (auto [it, end] = boost::in_edges(v, graph); it != end; ++it) {
            const Vertex p = boost::source(*it, graph);
            const Kmer* pk = graph.vertexData(p).kmer;
            if (pk->bases[pk->length - 1] != want || !(countThroughBranches || single)) continue;
            graph.edgeData(*it).incMultiplicity(entry.count);
            next.emplace_back(p, offset - 1);
        }
        // Depth first, in the order the edges were added.
        stack.insert(stack.end(), next.rbegin(), next.rend());
    }
}

// Picks the target when no out-edge of `from` leads to the k-mer. Normally that is the k-mer's
// unique vertex, but the k-mer the reference starts with gets a new vertex, so that later
// sequences do not run into the reference source. mergeIntoRefSource lifts that exception.
ReadSequenceKmerGraphBuilder::Vertex ReadSequenceKmerGraphBuilder::stepToNewKmer(SeqKmerGraph& graph, Vertex from,
                                                                                 const ReadSequence& entry,
                                                                                 uint64_t kmerId) {
    Vertex chosen = SeqKmerGraph::nullVertex();
    if (mergeIntoRefSource) {
        chosen = uniqueVertex[kmerId];
    } else if (int64_t(kmerId) != refSourceKmer) {
        chosen = uniqueVertex[kmerId];
        // A reference threaded first finds nothing registered here: a k-mer it holds once is new,
        // and one it repeats is not registered. A hit means that another sequence came before it.
        if (entry.isRef && chosen != SeqKmerGraph::nullVertex())
            throw std::runtime_error("unique vertex merged into the reference graph " +
                                     graph.vertexData(from).toString() + " -> " + graph.vertexData(chosen).toString());
    }
    if (chosen == SeqKmerGraph::nullVertex()) chosen = newVertex(graph, kmerId);
    graph.addEdge(from, chosen, graph.createEdge(entry.isRef, entry.count));
    return chosen;
}

// Reuses an out-edge that leads to the next k-mer and otherwise leaves the step to stepToNewKmer.
// An entry other than the reference skips ahead to its first k-mer that has a unique vertex or,
// with startAtKnownVertex off, that no sequence repeats.
void ReadSequenceKmerGraphBuilder::threadOne(SeqKmerGraph& graph, const KmerIdList& list) {
    const ReadSequence& entry = *list.entry;
    const std::vector<uint64_t>& ids = list.ids;
    const int32_t last = entry.stop - kmerSize;  // position of the entry's last k-mer
    int32_t start = -1;
    if (entry.isRef) {
        start = 0;
    } else {
        // The last k-mer is never a start.
        for (int32_t p = entry.start; p < last; ++p) {
            const uint64_t id = ids[size_t(p)];
            if (startAtKnownVertex ? uniqueVertex[id] != SeqKmerGraph::nullVertex() : repeatCount[id] == 0) {
                start = p;
                break;
            }
        }
        // Without a start the entry adds nothing. This includes an entry of exactly k bases: with
        // start 0, stop 10 and k = 10, `last` is 0 and the search does not run.
        if (start < 0) return;
    }
    const uint64_t startId = ids[size_t(start)];
    const Vertex first =
        uniqueVertex[startId] != SeqKmerGraph::nullVertex() ? uniqueVertex[startId] : newVertex(graph, startId);
    // Has to come before the forward walk, or edges this entry makes on a way back to its start
    // could be counted twice.
    if (countBackwards) addBackwardCounts(graph, first, entry);

    Vertex current = first;
    for (int32_t q = start + 1; q <= last; ++q) {
        const uint64_t next = ids[size_t(q)];
        bool stepped = false;
        for (auto [it, end] = boost::out_edges(current, graph); it != end; ++it) {
            const Vertex target = boost::target(*it, graph);
            if (uint64_t(graph.vertexData(target).kmerId) != next) continue;
            graph.edgeData(*it).incMultiplicity(entry.count);
            current = target;
            stepped = true;
            break;
        }
        if (!stepped) current = stepToNewKmer(graph, current, entry, next);
    }

    if (!entry.isRef) return;
    if (refSourceKmer != -1)
        throw std::runtime_error("Found two refSources! prev: " + std::to_string(refSourceKmer) +
                                 ", new: " + std::to_string(graph.vertexData(first).kmerId) + " " +
                                 graph.vertexData(first).toString());
    refSourceKmer = int32_t(ids[size_t(entry.start)]);
    graph.refSource = first;
    graph.refSink = current;
    graph.refSourceKmer = int32_t(startId);
    graph.refSinkKmer = int32_t(ids[size_t(last)]);
}

// Entries of one sample are threaded back to back, so the flush after a group falls on a sample
// boundary.
void ReadSequenceKmerGraphBuilder::thread(SeqKmerGraph& graph, int32_t debugFlags) {
    for (const SampleGroup& group : sampleGroups_) {
        for (const auto& list : group.lists) {
            threadOne(graph, *list);
            if (debugFlags & 0x20) {
                const ReadSequence& e = *list->entry;
                std::ostringstream text;
                char name[1024];
                std::snprintf(name, sizeof name, "threading_%d.%d.%s.%s_%d_%d.dot\n", kmerSize, dotCounter_++,
                              group.sample ? group.sample : "(null)", e.name ? e.name : "(null)", e.start, e.stop);
                text << name;
                graph.writeDot(text);
                const std::string s = text.str();
                printMessageText(s);
            }
        }
        graph.flushSampleMultiplicities();
    }
}

std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraph(int32_t* vertexCounter, int32_t debugFlags) {
    refSourceKmer = -1;
    built = false;
    dotCounter_ = 0;
    repeatCount.clear();
    uniqueVertex.clear();
    auto graph = std::make_unique<SeqKmerGraph>(kmerSize, vertexCounter, singleSampleCapacity);
    {
        OLVEX_PROFILE_SCOPE("\"assemble_kg_build_prepare\"");
        const size_t n = size_t(factory_->count());
        repeatCount.assign(n, 0);
        uniqueVertex.reserve(2 * n);
        uniqueVertex.assign(n, SeqKmerGraph::nullVertex());
    }
    bool firstHasRepeat;
    {
        OLVEX_PROFILE_SCOPE("\"assemble_kg_build_calcsize\"");
        firstHasRepeat = countRepeatedKmers();
    }
    if (firstHasRepeat && !allowRepeatsInReference) {
        OLVEX_PROFILE_SCOPE("\"assemble_kg_build_clear\"");
        // Leaves the builder without sequences: a later build would thread nothing and
        // collectKmerOccurrences would append nothing.
        clearGroups();
        return nullptr;
    }
    {
        OLVEX_PROFILE_SCOPE("\"assemble_kg_build_threading\"");
        thread(*graph, debugFlags);
    }
    built = true;
    for (Vertex v : uniqueVertex)
        if (v != SeqKmerGraph::nullVertex()) graph->vertexData(v).info = '+';
    return graph;
}

// With the repeat counts left at zero, newVertex registers the first vertex of a k-mer and later
// steps join it, so a repeat becomes a cycle. The two mode flags set here stay set; buildGraph
// does not reset them.
std::unique_ptr<SeqKmerGraph> ReadSequenceKmerGraphBuilder::buildGraphAllUnique(int32_t* vertexCounter,
                                                                                int32_t debugFlags) {
    refSourceKmer = -1;
    built = false;
    dotCounter_ = 0;
    countBackwards = false;
    mergeIntoRefSource = true;
    auto graph = std::make_unique<SeqKmerGraph>(kmerSize, vertexCounter, singleSampleCapacity);
    OLVEX_PROFILE_SCOPE("\"assemble_kg_build_threading\"");
    const size_t n = size_t(factory_->count());
    repeatCount.assign(n, 0);
    uniqueVertex.reserve(2 * n);
    uniqueVertex.assign(n, SeqKmerGraph::nullVertex());
    thread(*graph, debugFlags);
    built = true;
    for (Vertex v : uniqueVertex)
        if (v != SeqKmerGraph::nullVertex()) graph->vertexData(v).info = '+';
    return graph;
}

void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer,
                                                          std::vector<std::vector<KmerOccurrence>>& store,
                                                          int32_t readOffset) const {
    std::vector<std::vector<KmerOccurrence>*> lists;
    lists.reserve(store.size());
    for (auto& list : store) lists.push_back(&list);
    collectKmerOccurrences(nodeOfKmer, lists, readOffset);
}

// With readOffset 100, a k-mer of node 5 goes to slot 5 for the reference and to slot 105 for
// another entry. Lists are appended to, not cleared, and keep what was added before an exception.
void ReadSequenceKmerGraphBuilder::collectKmerOccurrences(const std::vector<int32_t>& nodeOfKmer,
                                                          const std::vector<std::vector<KmerOccurrence>*>& store,
                                                          int32_t readOffset) const {
    for (const SampleGroup& group : sampleGroups_) {
        for (const auto& list : group.lists) {
            const ReadSequence* entry = list->entry;
            for (int32_t p = entry->start; p <= entry->stop - kmerSize; ++p) {
                const int32_t node = nodeOfKmer.at(size_t(list->ids[size_t(p)]));
                if (node < 0) continue;
                const int64_t slot = entry->isRef ? int64_t(node) : int64_t(node) + readOffset;
                if (slot < 0 || size_t(slot) >= store.size())
                    throw std::out_of_range("collectKmerOccurrences: node outside the store");
                store[size_t(slot)]->emplace_back(entry, p);
            }
        }
    }
}

}  // namespace GRAPH
