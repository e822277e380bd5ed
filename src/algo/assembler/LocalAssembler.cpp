/*
 * Turns the sequences of one region into candidate haplotypes by building a graph for each k-mer
 * size and reading paths out of it. runLocalAssembly puts the reference into the result set, lets
 * assembleKmerSizes collect one result per kept size, and passes the graphs of status 2 on to
 * findHaplotype. A size runs through assembleOneKmerSize, from k-mer graph to sequence graph, and
 * ends in finishSeqGraph unless the raw graph is wanted. A std::exception costs one size or one
 * graph, not the region. The vertex counters are members, so ids run on from one size to the next.
 */
#include "algo/assembler/LocalAssembler.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <type_traits>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/DanglingEnds.h"
#include "algo/assembler/GraphDot.h"
#include "algo/assembler/GraphPruning.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeCigars.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/PathHaplotypes.h"
#include "algo/assembler/ReadThreading.h"
#include "algo/assembler/SeqGraphSimplify.h"
#include "base/Logger.h"
#include "base/ProfileTimer.h"

namespace {

// Errors are logged without a level test, and only when the caller asked
// for diagnostics.
void logCaught(int debugFlags, const char* what) {
    if (debugFlags == 0) return;
    Logger& log = assemblerLogger();
    log.engine->log(kLogError, what, log.tag);
}

// The retries after every given size was rejected: six sizes, 10 apart.
constexpr int kRetryAttempts = 6;
constexpr int kRetryStep = 10;

}  // namespace

// The parameter hides the member of the same name and has already been moved from when the body
// runs, so the null test has to go through this->.
GraphAssemblyResult::GraphAssemblyResult(int32_t status, std::unique_ptr<GRAPH::SeqGraph> graph)
    : status(status), graph(std::move(graph)) {
    if (!this->graph && status != 0) throw std::string("graph is NULL, status is ") + std::to_string(status);
}

// Repeated k-mers are entries with a non-zero repeat count, each counted once however high its
// count. With 10 such k-mers, 40 unique vertices pass and 39 do not; with none repeated the test
// passes for any number of unique vertices.
bool hasEnoughKmerComplexity(const GRAPH::ReadSequenceKmerGraphBuilder& builder) {
    const int64_t repeated =
        std::count_if(builder.repeatCount.begin(), builder.repeatCount.end(), [](int32_t c) { return c != 0; });
    const int64_t unique =
        std::count_if(builder.uniqueVertex.begin(), builder.uniqueVertex.end(),
                      [](GRAPH::SeqKmerGraph::Vertex v) { return v != GRAPH::SeqKmerGraph::nullVertex(); });
    return unique >= 4 * repeated;
}

std::unique_ptr<GRAPH::ReadSequenceList> HCLocalAssembler::addReads(const std::vector<ReadClip>& clips,
                                                                    const Haplotype* ref,
                                                                    const std::vector<const Haplotype*>& given,
                                                                    FILE* debugFile, int minLength) {
    // The null last argument is the mismatch mask, so no activity-based masking applies to the
    // lists of this assembler.
    return buildReadSequenceList(clips, ref, given, debugFile, minLength, nullptr);
}

template <class G>
void HCLocalAssembler::debugGraph(const G& graph, const Haplotype* ref, const char* format, int kmerSize) const {
    // Leaving here spares the locus and file name formatting on ordinary runs.
    if (!graphDebugOn()) return;
    const std::string locus = ref->genomeLoc.toString();
    const std::string name = GRAPH::graphFileName(format, locus.c_str(), kmerSize);
    // The choice is made at compile time because each print function takes its own graph type; an
    // ordinary if would have to compile both calls for either graph.
    if constexpr (std::is_same_v<G, GRAPH::SeqKmerGraph>)
        printKmerGraph(graph, name);
    else
        printSeqGraph(graph, name);
}

void HCLocalAssembler::runLocalAssembly(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                                        AssemblyResultSet& result) {
    // Added before any assembly, so the region keeps its reference haplotype even when no size
    // gives a usable graph.
    result.add(ref);
    std::vector<std::unique_ptr<GraphAssemblyResult>> results;
    {
        OLVEX_PROFILE_SCOPE("\"assemble\"");
        assembleKmerSizes(list, ref, results);
    }
    // These pointers borrow from `results`, which must stay alive and unchanged until
    // findHaplotype returns.
    std::vector<GRAPH::SeqGraph*> graphs;
    {
        OLVEX_PROFILE_SCOPE("\"checkGraph\"");
        for (const auto& r : results) {
            // Past this test the graph is not null, since the result's constructor throws for a
            // null graph with a non-zero status.
            if (r->status != 2) continue;
            try {
                GRAPH::SeqGraph& g = *r->graph;
                // The ends are looked up here too because a raw graph (returnRawSeqGraph) carries
                // status 2 without having been through finishSeqGraph. The stored vertex is
                // preferred and the search is the fallback. A missing end throws into the handler
                // below, which drops this graph alone.
                const auto source = g.refSource != GRAPH::SeqGraph::nullVertex() ? g.refSource : g.findRefSource();
                if (source == GRAPH::SeqGraph::nullVertex())
                    throw std::runtime_error("reference source vertex is NULL_Vertex");
                const auto sink = g.refSink != GRAPH::SeqGraph::nullVertex() ? g.refSink : g.findRefSink();
                if (sink == GRAPH::SeqGraph::nullVertex())
                    throw std::runtime_error("reference sink vertex is NULL_Vertex");
                graphs.push_back(&g);
            } catch (const std::exception& e) {
                logCaught(debugFlags, e.what());
            }
        }
    }
    {
        OLVEX_PROFILE_SCOPE("\"findHaplotype\"");
        findHaplotype(graphs, ref, result);
    }
}

void HCLocalAssembler::assembleKmerSizes(const GRAPH::ReadSequenceList& list, const Haplotype* ref,
                                         std::vector<std::unique_ptr<GraphAssemblyResult>>& results) {
    // Without sizes there is nothing to start the retries from: the region
    // keeps its reference haplotype alone.
    if (!kmerSizes || kmerSizes->empty()) return;
    // `results` may hold entries on entry, so success is judged by growth of the vector and not by
    // whether it is empty.
    const size_t before = results.size();
    // A rejected size (null) and a size that throws both add nothing and leave the way open for
    // the retries. A reference shorter than k gives a result of status 0, which is added and so
    // prevents them; they start above the largest given size and would not fit either.
    auto attempt = [&](int k, bool allowLowComplexity, bool allowRepeats) {
        try {
            if (auto r = assembleOneKmerSize(list, ref, k, allowLowComplexity, allowRepeats))
                results.push_back(std::move(r));
        } catch (const std::exception& e) {
            logCaught(debugFlags, e.what());
        }
    };
    for (int k : *kmerSizes) attempt(k, keepGivenKmerSizes, allowRepeatsInReference);
    if (results.size() != before || keepGivenKmerSizes) return;

    // With given sizes 10 and 25 the retries are 35, 45, 55, 65, 75 and 85, ending at the first
    // that adds a result. Only 85 is tried with low complexity and reference repeats allowed
    // whatever the settings; a cycle still rejects it.
    int k = *std::max_element(kmerSizes->begin(), kmerSizes->end()) + kRetryStep;
    for (int n = 1; n <= kRetryAttempts && results.size() == before; ++n, k += kRetryStep) {
        const bool last = n == kRetryAttempts;
        attempt(k, last, last || allowRepeatsInReference);
    }
}

std::unique_ptr<GraphAssemblyResult> HCLocalAssembler::assembleOneKmerSize(const GRAPH::ReadSequenceList& list,
                                                                           const Haplotype* ref, int kmerSize,
                                                                           bool allowLowComplexity,
                                                                           bool allowRepeatsInReference) {
    // Status 0 instead of null: the caller takes it as an answer for this size, not as a
    // rejection.
    if (int64_t(ref->len) < int64_t(kmerSize)) return std::make_unique<GraphAssemblyResult>(0, nullptr);
    Logger& log = assemblerLogger();

    // The graph's vertices point into the factory, so the graph goes first.
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(kmerSize, &factory, &list, !recoverDanglingEnds, singleSampleCapacity,
                                                allowRepeatsInReference);
    std::unique_ptr<GRAPH::SeqKmerGraph> graph;
    {
        OLVEX_PROFILE_SCOPE("\"assemble_buildGraph\"");
        graph = builder.buildGraph(&kmerVertexCounter, debugFlags);
        if (graph) debugGraph(*graph, ref, "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", kmerSize);
    }
    // The builder gives no graph when it turns the size down itself, as for a reference that
    // repeats a k-mer while repeats are not allowed.
    if (!graph) return nullptr;

    bool rejected = false;
    {
        OLVEX_PROFILE_SCOPE("\"assemble_kg_op1\"");
        // The cycle test comes before pruning, so a cycle made of weak chains that pruning might
        // remove still rejects the size. Low complexity can be allowed by the caller, a cycle
        // cannot. The complexity test reads the builder's counts, which describe the graph as it
        // was threaded.
        if (GRAPH::hasCycle(*graph)) {
            rejected = true;
            if (debug)
                log.print(kLogInfo, "Not using kmer size of %d in read threading assembler because it contains a cycle",
                          kmerSize);
        } else if (!allowLowComplexity && !hasEnoughKmerComplexity(builder)) {
            rejected = true;
            if (debug)
                log.print(kLogInfo,
                          "Not using kmer size of %d in read threading assembler because it does not produce a graph "
                          "with enough complexity",
                          kmerSize);
        } else {
            GRAPH::pruneLowWeightChains(pruneFactor, *graph);
            debugGraph(*graph, ref, "%s-sequenceGraph.%d.0.0.pruneLowWeightChains.dot", kmerSize);
        }
    }
    if (!rejected && recoverDanglingEnds) {
        OLVEX_PROFILE_SCOPE("\"assemble_kg_op2\"");
        // The context only borrows the factory and the graph. Both recovery steps share it, and
        // the heads are worked on in the graph as the tail recovery left it.
        GRAPH::DanglingEndContext ctx;
        ctx.factory = &factory;
        ctx.graph = graph.get();
        GRAPH::recoverDanglingTails(ctx, pruneFactor, minDanglingLength);
        debugGraph(*graph, ref, "%s-sequenceGraph.%d.0.0.recoverDanglingTails.dot", kmerSize);
        GRAPH::recoverDanglingHeads(ctx, pruneFactor, minDanglingLength);
        debugGraph(*graph, ref, "%s-sequenceGraph.%d.0.0.recoverDanglingHeads.dot", kmerSize);
    }
    {
        OLVEX_PROFILE_SCOPE("\"assemble_kg_op3\"");
        if (rejected) return nullptr;
        if (cleanToReference) GRAPH::keepReferencePaths(*graph);
        debugGraph(*graph, ref, "%s-sequenceGraph.%d.0.1.cleaned_readthreading_graph.dot", kmerSize);
    }
    std::unique_ptr<GRAPH::SeqGraph> seqGraph;
    {
        OLVEX_PROFILE_SCOPE("\"assemble_sg_create\"");
        // The sequence graph is returned while the factory and the k-mer graph die with this
        // method, so it must not refer to bases held by either of them.
        seqGraph = GRAPH::buildSeqGraph(*graph, &seqVertexCounter);
        debugGraph(*seqGraph, ref, "%s-sequenceGraph.%d.0.1.initial_seqgraph.dot", kmerSize);
        // The raw graph skips trimming and finishSeqGraph, so status 2 says nothing here about its
        // reference ends; runLocalAssembly checks them.
        if (returnRawSeqGraph) return std::make_unique<GraphAssemblyResult>(2, std::move(seqGraph));
    }
    OLVEX_PROFILE_SCOPE("\"assemble_sg_clean\"");
    if (debug) log.print(kLogInfo, "Using kmer size of %d in read threading assembler", int(graph->kmerSize));
    debugGraph(*seqGraph, ref, "%s-sequenceGraph.%d.0.2.initial_seqgraph.dot", kmerSize);
    GRAPH::trimNonRefEnds(*seqGraph);
    // A graph of status 1 is returned as well. It counts as a result and ends the retries, though
    // runLocalAssembly passes it over.
    const int status = finishSeqGraph(*seqGraph);
    return std::make_unique<GraphAssemblyResult>(status, std::move(seqGraph));
}

// Works in two rounds. The first merges chains, drops what is not connected to the reference
// source and simplifies; the second keeps the paths between the reference ends and simplifies
// again. The numbered dumps show the graph after each step when debug output is on.
int HCLocalAssembler::finishSeqGraph(GRAPH::SeqGraph& g) {
    using G = GRAPH::SeqGraph;
    const bool on = graphDebugOn();
    const std::string prefix = on ? GRAPH::graphFileName("sequenceGraph.%d.", g.kmerSize) : std::string();
    auto file = [&](const char* step) {
        if (on) printSeqGraph(g, prefix + step);
    };
    file("1.dot");
    GRAPH::zipChains(g);
    file("2.zipped.dot");
    GRAPH::removeSingletonOrphanVertices(g);
    file("3.removeSingletonOrphanVertices.dot");

    // Only the part joined to the reference source, edges taken either way.
    const G::Vertex source = g.refSource != G::nullVertex() ? g.refSource : g.findRefSource();
    // Without a reference source nothing can be kept. The emptied graph then has no reference ends
    // either, so the method goes on to return 1.
    if (source == G::nullVertex()) {
        g.clearGraph();
    } else {
        auto color = boost::get(boost::vertex_color, g);
        // The colours are stored in the graph and may hold marks of an earlier traversal, so they
        // are all reset before the walk relies on them.
        for (auto [it, end] = boost::vertices(g); it != end; ++it) boost::put(color, *it, GRAPH::kUnvisited);
        std::vector<G::Vertex> stack{source};
        boost::put(color, source, GRAPH::kFinished);
        // A vertex is marked when it is pushed, not when it is popped, so it enters the stack at
        // most once even if several edges lead to it.
        auto visit = [&](G::Vertex w) {
            if (boost::get(color, w) == GRAPH::kFinished) return;
            boost::put(color, w, GRAPH::kFinished);
            stack.push_back(w);
        };
        while (!stack.empty()) {
            const G::Vertex v = stack.back();
            stack.pop_back();
            // Following in-edges too keeps side branches that merely run into the reference part:
            // with A->B and C->B and the source A, C is reached through B. Such branches go later,
            // in keepReferencePaths.
            for (auto [e, end] = boost::out_edges(v, g); e != end; ++e) visit(boost::target(*e, g));
            for (auto [e, end] = boost::in_edges(v, g); e != end; ++e) visit(boost::source(*e, g));
        }
        auto [it, end] = boost::vertices(g);
        while (it != end) {
            // The iterator moves on before the vertex is removed, because removal invalidates the
            // iterator that points to it.
            const G::Vertex v = *it++;
            if (boost::get(color, v) != GRAPH::kFinished) g.removeVertex(v);
        }
    }
    file("3.pruned.dot");

    GRAPH::simplifyGraph((debugFlags & 4) != 0, g, prefix + "1_", INT32_MAX);
    file("4.merged.dot");
    // Looked up afresh, because simplification can merge or replace vertices and the source found
    // above may be gone.
    const G::Vertex src = g.refSource != G::nullVertex() ? g.refSource : g.findRefSource();
    const G::Vertex sink = g.refSink != G::nullVertex() ? g.refSink : g.findRefSink();
    if (src == G::nullVertex() || sink == G::nullVertex()) return 1;

    // Taking out side branches can leave unbranched chains and new merges, which is why
    // simplifyGraph runs a second time.
    GRAPH::keepReferencePaths(g);
    GRAPH::simplifyGraph((debugFlags & 4) != 0, g, prefix + "2_", INT32_MAX);
    if (boost::num_vertices(g) == 1) {
        // A lone vertex has no path; an empty vertex after it gives it one.
        const G::Vertex only = *boost::vertices(g).first;
        GRAPH::SeqStringVertex empty;
        // The id comes from the counter the graph points to, so it continues the numbering of the
        // other vertices.
        empty.id = (*g.vertexCounter)++;
        const G::Vertex added = g.addVertex(empty);
        g.addEdge(only, added, GRAPH::SimpleEdge(0, true));
    }
    file("5.final.dot");
    return 2;
}

void HCLocalAssembler::findHaplotype(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype* ref,
                                     AssemblyResultSet& result) {
    Logger& log = assemblerLogger();
    if (ref->len == 0) {
        log.print(kLogWarn, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> paths;
    // Graphs are handled in the order their sizes gave results. Bases already in `result` are
    // skipped by addPathHaplotypes, so a haplotype found at several sizes keeps the score of the
    // first graph that got it accepted.
    for (GRAPH::SeqGraph* g : graphs) {
        try {
            findBestHaplotypes(*g, maxPathsPerGraph, paths, 0);
            OLVEX_PROFILE_SCOPE("\"assemble_computecigar\"");
            addPathHaplotypes(paths, result, ref->genomeLoc, ref->bases, int(ref->len), batchAlignThreshold,
                              alignWorkspace, g->kmerSize, log, debug);
        } catch (const std::exception& e) {
            logCaught(debugFlags, e.what());
        }
    }
}

void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet& result, const GenomeLoc& refLoc,
                       const char* refBases, int refLength, int batchAlignThreshold, AlignWorkspace& workspace,
                       int kmerSize, Logger& logger, bool debug) {
    std::vector<std::unique_ptr<Haplotype>> made;  // point into `paths`; the set keeps copies
    // Catches equal paths within this call. Candidates reach `result` only in the alignment at the
    // end, so looking in the set alone would miss them. Of equal paths the first one wins, which
    // is the best scored as long as `paths` comes best first.
    std::set<Haplotype*, HaplotypeLess> seen;
    std::vector<Haplotype*> candidates;
    int32_t longest = 0;
    for (const HaplotypeInfo& path : paths) {
        auto h = std::make_unique<Haplotype>(path.bases.c_str(), path.bases.size(), refLoc);
        h->isRef = path.isRef;
        if (result.haplotypes.count(h.get()) || seen.count(h.get())) continue;
        seen.insert(h.get());
        h->score = path.score;
        // A reference path of another length than the reference cannot take
        // its cigar; it is aligned like any other.
        if (path.isRef && int64_t(h->len) == int64_t(refLength)) {
            h->cigar.clear();
            // A reference of 300 bases gives the single element 300M; the test keeps an element of
            // length 0 out of the cigar.
            if (refLength > 0) appendCigarElement(h->cigar, uint32_t(refLength), kCigarMatch);
            result.add(h.get());
        } else {
            candidates.push_back(h.get());
            // Tracks the candidates only; reference paths that were added directly are not aligned
            // and do not count.
            longest = std::max(longest, int32_t(h->len));
        }
        // Moving the pointer does not move the haplotype itself, so the raw pointers in `seen` and
        // `candidates` stay valid until `made` is destroyed.
        made.push_back(std::move(h));
    }
    alignCandidatesToRef(candidates, longest, result, refBases, refLength, batchAlignThreshold, workspace,
                         logAddedHaplotype(logger, debug, kmerSize));
}

// Sizes 10 and 25 give "ReadThreadingAssembler{kmerSizes=[10 25 "; without a size list the text
// ends at the bracket.
std::string HCLocalAssembler::toString() const {
    std::string text = "ReadThreadingAssembler{kmerSizes=[";
    if (kmerSizes)
        for (int k : *kmerSizes) text += std::to_string(k) + " ";
    return text;
}
