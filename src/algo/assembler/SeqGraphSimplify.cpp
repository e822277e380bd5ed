/*
 * Shrinks a sequence graph by joining linear chains and pulling bases shared by parallel branches
 * into common vertices. simplifyGraphWith zips the chains once and then repeats a pass of diamond,
 * tail, suffix-split, suffix-merge and zip steps until a pass changes nothing, the graph stops
 * differing or a limit is hit. The steps replace vertices rather than edit them: new ones take ids
 * from the graph's counter, edges are copied over, and the old ones are removed last or after
 * their content has been saved. A removed vertex leaves a dangling descriptor, so scans start
 * again after a change.
 */
#include "algo/assembler/SeqGraphSimplify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "algo/assembler/GraphDot.h"
#include "base/Logger.h"
#include "base/Printer.h"

namespace GRAPH {

namespace {

Logger seqGraphUtilLog("SeqGraphUtil");

using Vertex = SeqGraph::Vertex;

// One end and the data of an edge, copied out so that callers can add and remove edges while they
// loop; doing that on the live edge lists would invalidate the iterators.
struct EdgeCopy {
    Vertex other;
    SimpleEdge data;
};

std::vector<EdgeCopy> outEdges(const SeqGraph& g, Vertex v) {
    std::vector<EdgeCopy> out;
    for (auto [it, end] = boost::out_edges(v, g); it != end; ++it)
        out.push_back({boost::target(*it, g), g.edgeData(*it)});
    return out;
}

std::vector<EdgeCopy> inEdges(const SeqGraph& g, Vertex v) {
    std::vector<EdgeCopy> in;
    for (auto [it, end] = boost::in_edges(v, g); it != end; ++it)
        in.push_back({boost::source(*it, g), g.edgeData(*it)});
    return in;
}

Vertex addNewVertex(SeqGraph& g, std::string sequence) {
    SeqStringVertex data;
    data.sequence = std::move(sequence);
    data.id = (*g.vertexCounter)++;
    return g.addVertex(data);
}

// A copy of `v` of `from` in `to`, with the same id; the reference flag
// starts clear.
Vertex copyVertex(const SeqGraph& from, Vertex v, SeqGraph& to) {
    SeqStringVertex data = from.vertexData(v);
    // addEdge sets the flag again if a reference edge is attached to the copy in its new graph.
    data.isRef = false;
    return to.addVertex(data);
}

// Restarts `step` over the vertex list from the first vertex after each
// change, until a full scan changes nothing.
template <class Step>
bool scanUntilStable(SeqGraph& g, Step step) {
    bool changed = false;
    for (bool again = true; again;) {
        again = false;
        for (auto [it, end] = boost::vertices(g); it != end; ++it) {
            if (step(*it)) {
                changed = again = true;
                // The step may have removed the vertex under the iterator, so the scan cannot go
                // on from here. A step must return true just when it changed the graph, or the
                // outer loop would not end.
                break;
            }
        }
    }
    return changed;
}

}  // namespace

// ---- the loop and the pass ----

GraphSnapshot::GraphSnapshot(const SeqGraph& graph) : kmerSize(graph.kmerSize) {
    // Edges are stored by the positions of their ends in the vertex list, since descriptors are
    // addresses and say nothing once a vertex has been replaced.
    std::map<Vertex, size_t> position;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        position.emplace(*it, ids.size());
        ids.push_back(graph.vertexData(*it).id);
    }
    for (auto [it, end] = boost::edges(graph); it != end; ++it) {
        const SimpleEdge& e = graph.edgeData(*it);
        edges.push_back(
            {position.at(boost::source(*it, graph)), position.at(boost::target(*it, graph)), e.multiplicity, e.isRef});
    }
}

// Compares in enumeration order, so the same shape with its vertices or edges in another order
// counts as different. Sequences are not compared; a vertex rebuilt with equal bases still differs
// by its new id.
bool GraphSnapshot::equals(const SeqGraph& graph) const {
    if (graph.kmerSize != kmerSize) return false;
    if (boost::num_vertices(graph) != ids.size() || boost::num_edges(graph) != edges.size()) return false;
    std::map<Vertex, size_t> position;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        if (graph.vertexData(*it).id != ids[position.size()]) return false;
        position.emplace(*it, position.size());
    }
    size_t i = 0;
    for (auto [it, end] = boost::edges(graph); it != end; ++it, ++i) {
        const SimpleEdge& e = graph.edgeData(*it);
        const EdgeShape& s = edges[i];
        if (e.multiplicity != s.multiplicity || e.isRef != s.isRef) return false;
        if (position.at(boost::source(*it, graph)) != s.source || position.at(boost::target(*it, graph)) != s.target)
            return false;
    }
    return true;
}

void simplifyGraph(bool dump, SeqGraph& graph, const std::string& namePrefix, int32_t passLimit) {
    simplifyGraphWith(dump, graph, namePrefix, passLimit, simplifyPass);
}

// Zips even when passLimit is 0 or less. After that a run ends in one of four ways: a pass reports
// no change, the graph equals the previous snapshot, passLimit passes are done, or the 101st pass
// ends without any of these and the function throws.
void simplifyGraphWith(bool dump, SeqGraph& graph, const std::string& namePrefix, int32_t passLimit,
                       const SimplifyPassFunction& pass) {
    zipChains(graph);
    if (passLimit <= 0) return;
    std::unique_ptr<GraphSnapshot> snapshot;
    for (int32_t i = 0;; ++i) {
        if (!pass(graph, i, namePrefix, dump)) return;
        if (i > 5) {
            // Snapshots start with the seventh pass (i = 6), so the first comparison follows the
            // eighth. Just the graph of the previous pass is kept; an alternation between two
            // graphs runs on to a limit.
            if (snapshot && snapshot->equals(graph)) return;
            snapshot = std::make_unique<GraphSnapshot>(graph);
        }
        // Tested ahead of the cap below, so a passLimit of 101 returns normally, while 102 throws
        // after pass 101.
        if (i + 1 == passLimit) return;
        if (i + 1 == 101) {
            if (dump) {
                if (seqGraphUtilLog.enabled(kLogWarn))
                    seqGraphUtilLog.print(kLogWarn,
                                          "Infinite loop detected in simpliciation routines.  Writing current graph "
                                          "to debugMeMark.dot");
                // Debug files go to the working directory, like every other
                // debug graph file, created exclusively.
                const std::string name = flattenGraphFileName(namePrefix + "debugMeMark.dot");
                std::ostringstream text;
                writeSeqGraphDot(graph, text, 0, true);
                if (!writeGraphFile(name, text.str()) && seqGraphUtilLog.enabled(kLogWarn))
                    seqGraphUtilLog.print(kLogWarn, "cannot create debug graph file %s: %s", name.c_str(),
                                          strerror(errno));
            }
            throw std::runtime_error("Infinite loop detected in simplification routines for kmer graph " +
                                     std::to_string(graph.kmerSize));
        }
    }
}

void dumpStep(const SeqGraph& graph, const std::string& name, bool dump) {
    if (!dump) return;
    std::ostringstream text;
    text << name << '\n';
    writeSeqGraphDot(graph, text, 0, true);
    printMessageText(text.str());
}

// Without dump the pass ends at the first step that changes something, and the next pass begins
// with the diamonds again. With dump all five steps run in one pass, so the same passLimit can
// cover more work.
bool simplifyPass(SeqGraph& graph, int32_t pass, const std::string& namePrefix, bool dump) {
    if (!dump) {
        if (mergeDiamonds(graph)) return true;
        if (mergeTails(graph)) return true;
        if (splitSuffixes(graph)) return true;
        if (mergeSuffixes(graph)) return true;
        return zipChains(graph);
    }
    const char* p = namePrefix.c_str();
    dumpStep(graph, graphFileName("%ssimplifyGraph.%d.1.dot", p, pass), true);
    bool changed = mergeDiamonds(graph);
    dumpStep(graph, graphFileName("%ssimplifyGraph.%d.2.diamonds.dot", p, pass), true);
    // The call stands left of || so that it runs even when an earlier step has already made a
    // change.
    changed = mergeTails(graph) || changed;
    dumpStep(graph, graphFileName("%ssimplifyGraph.%d.2.tails.dot", p, pass), true);
    changed = splitSuffixes(graph) || changed;
    dumpStep(graph, graphFileName("%ssimplifyGraph.%d.3.split_suffix.dot", p, pass), true);
    changed = mergeSuffixes(graph) || changed;
    dumpStep(graph, graphFileName("%ssimplifyGraph.%d.4.merge_suffix.dot", p, pass), true);
    changed = zipChains(graph) || changed;
    return changed;
}

// ---- linear chains ----

bool zipChains(SeqGraph& graph) {
    // A start is a vertex with one outgoing edge that cannot be joined to what comes before it: it
    // has no or several incoming edges, or its one source branches. A ring of vertices with one
    // edge each way has no start and stays as it is. Vertices added to a chain behind its start do
    // not meet this test, so merging one chain does not remove the start of another.
    std::vector<Vertex> starts;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        const Vertex v = *it;
        if (boost::out_degree(v, graph) != 1) continue;
        if (boost::in_degree(v, graph) != 1) {
            starts.push_back(v);
            continue;
        }
        const Vertex source = boost::source(*boost::in_edges(v, graph).first, graph);
        if (boost::out_degree(source, graph) >= 2) starts.push_back(v);
    }
    bool merged = false;
    for (Vertex s : starts) {
        std::vector<Vertex> chain{s};
        for (Vertex last = s; boost::out_degree(last, graph) == 1;) {
            const Vertex t = boost::target(*boost::out_edges(last, graph).first, graph);
            if (boost::in_degree(t, graph) != 1 || t == last) break;
            // Reference and other vertices are not joined, even along an unbranched path.
            if (graph.vertexData(t).isRef != graph.vertexData(last).isRef) break;
            chain.push_back(t);
            last = t;
        }
        if (mergeChain(graph, chain)) merged = true;
    }
    return merged;
}

// Joins the sequences in order, so ACG, T and TT become ACGTTT; the multiplicities of the edges
// inside the chain are dropped. A chain of one vertex is left alone.
bool mergeChain(SeqGraph& graph, const std::vector<Vertex>& chain) {
    if (chain.empty() || chain.front() == chain.back()) return false;
    std::string sequence;
    for (Vertex v : chain) sequence += graph.vertexData(v).sequence;
    const Vertex merged = addNewVertex(graph, std::move(sequence));
    for (const EdgeCopy& e : outEdges(graph, chain.back())) graph.addEdge(merged, e.other, e.data);
    // Read after the loop above on purpose: if the chain's end leads back to its front, that loop
    // has just added an edge from `merged` to the front, and this one turns it into a self-loop of
    // `merged`.
    for (const EdgeCopy& e : inEdges(graph, chain.front())) graph.addEdge(e.other, merged, e.data);
    for (Vertex v : chain) graph.removeVertex(v);
    return true;
}

// ---- shared sequence of the branches below one vertex ----

void sharedPrefixAndSuffix(const SeqGraph& graph, const std::vector<Vertex>& vertices, std::string& prefix,
                           std::string& suffix) {
    // Needs at least one vertex, as the first one supplies the bases. For ACT and ACCT the prefix
    // grows to AC and the suffix to T.
    size_t minLength = std::string::npos;
    for (Vertex v : vertices) minLength = std::min(minLength, graph.vertexData(v).sequence.size());
    const std::string& first = graph.vertexData(vertices.front()).sequence;
    auto allAgree = [&](auto baseOf) {
        const char base = baseOf(first);
        for (Vertex v : vertices)
            if (baseOf(graph.vertexData(v).sequence) != base) return false;
        return true;
    };
    size_t p = 0;
    while (p < minLength && allAgree([p](const std::string& s) { return s[p]; })) ++p;
    // Limited to what the prefix leaves of the shortest sequence, so the two do not overlap: AAA
    // and AAAA give prefix AAA and an empty suffix.
    size_t s = 0;
    while (s < minLength - p && allAgree([s](const std::string& seq) { return seq[seq.size() - 1 - s]; })) ++s;
    prefix = first.substr(0, p);
    suffix = first.substr(first.size() - s);
}

SplitSharedSequence::SplitSharedSequence(SeqGraph& graph, const std::vector<Vertex>& toSplits)
    : graph(&graph), toSplits(toSplits) {
    // The constructor just measures the shared ends and leaves the graph untouched, so callers can
    // look at prefix and suffix before they decide to split.
    if (toSplits.size() < 2) throw std::runtime_error("number of toSplits < 2");
    sharedPrefixAndSuffix(graph, toSplits, prefix, suffix);
}

SplitSharedSequence::~SplitSharedSequence() = default;

// Builds prefix -> middles -> suffix in a separate graph while the branches still exist, as their
// sequences and edges are read here. That graph shares the id counter, so its ids stay distinct
// when apply copies the vertices over.
void SplitSharedSequence::split() {
    splitGraph = std::make_unique<SeqGraph>(graph->kmerSize, graph->vertexCounter);
    middles.clear();
    SeqGraph& sg = *splitGraph;
    prefixVertex = addNewVertex(sg, prefix);
    suffixVertex = addNewVertex(sg, suffix);
    // A branch with exactly one edge on the side passes that edge's data on. With none or several,
    // the new edge gets multiplicity 0 and the reference flag of the branch vertex.
    auto weight = [this](Vertex mid, bool incoming) {
        const size_t degree = incoming ? boost::in_degree(mid, *graph) : boost::out_degree(mid, *graph);
        if (degree != 1) return SimpleEdge(0, graph->vertexData(mid).isRef);
        return graph->edgeData(incoming ? *boost::in_edges(mid, *graph).first : *boost::out_edges(mid, *graph).first);
    };
    for (Vertex mid : toSplits) {
        const SimpleEdge in = weight(mid, true);
        const SimpleEdge out = weight(mid, false);
        const std::string& sequence = graph->vertexData(mid).sequence;
        const int64_t rest = int64_t(sequence.size()) - int64_t(prefix.size()) - int64_t(suffix.size());
        // Nothing remains between prefix and suffix. With AC and T shared, ACT becomes a direct
        // edge and ACCT keeps the middle C. In-edge 3 and out-edge 5 give the direct edge 8, and
        // further direct branches add to it.
        if (rest < 1) {
            sg.addEdge(prefixVertex, suffixVertex,
                       SimpleEdge(in.multiplicity + out.multiplicity, in.isRef || out.isRef));
            continue;
        }
        const Vertex middle = addNewVertex(sg, sequence.substr(prefix.size(), size_t(rest)));
        middles.push_back(middle);
        sg.addEdge(prefixVertex, middle, in);
        sg.addEdge(middle, suffixVertex, out);
    }
}

// Call it once, after split: it removes the branches, then hangs the copies between top and
// bottom. Either end may be null when there is nothing to connect to on that side.
void SplitSharedSequence::apply(Vertex top, Vertex bottom) {
    if (!splitGraph) throw std::runtime_error("splitGraph is NULL");
    const SeqGraph& sg = *splitGraph;
    for (Vertex v : toSplits) graph->removeVertex(v);
    std::map<Vertex, Vertex> copyOf;
    for (Vertex m : middles) copyOf[m] = copyVertex(sg, m, *graph);

    const std::vector<EdgeCopy> prefixOut = outEdges(sg, prefixVertex);
    const std::vector<EdgeCopy> suffixIn = inEdges(sg, suffixVertex);
    // True when all branches shrank to the one direct edge from prefix to suffix.
    bool onlyDirect = prefixOut.size() == 1 && prefixOut.front().other == suffixVertex;
    // An empty prefix or suffix is normally left out and the middles connect straight to top or
    // bottom. Where that end is null, an empty vertex is still made to join the middles, unless
    // there are none. Two identical tails below a top thus become the prefix vertex alone.
    const bool needPrefix = !prefix.empty() || (top == SeqGraph::nullVertex() && !onlyDirect);
    const bool needSuffix = !suffix.empty() || (bottom == SeqGraph::nullVertex() && !onlyDirect);
    auto anyRef = [](const std::vector<EdgeCopy>& edges) {
        for (const EdgeCopy& e : edges)
            if (e.data.isRef) return true;
        return false;
    };

    Vertex entry = top;
    if (needPrefix) {
        entry = copyVertex(sg, prefixVertex, *graph);
        if (top != SeqGraph::nullVertex()) graph->addEdge(top, entry, SimpleEdge(1, anyRef(prefixOut)));
    }
    Vertex exit = bottom;
    if (needSuffix) {
        exit = copyVertex(sg, suffixVertex, *graph);
        if (bottom != SeqGraph::nullVertex()) graph->addEdge(exit, bottom, SimpleEdge(1, anyRef(suffixIn)));
    }
    if (entry != SeqGraph::nullVertex()) {
        for (const EdgeCopy& e : prefixOut) {
            if (e.other == suffixVertex) {
                if (exit != SeqGraph::nullVertex()) graph->addEdge(entry, exit, e.data);
            } else {
                graph->addEdge(entry, copyOf.at(e.other), e.data);
            }
        }
    }
    if (exit != SeqGraph::nullVertex()) {
        // The direct edge from prefix to suffix was handled in the loop above and would otherwise
        // be added twice.
        for (const EdgeCopy& e : suffixIn)
            if (e.other != prefixVertex) graph->addEdge(copyOf.at(e.other), exit, e.data);
    }
}

// Looks for a top whose branches have no other source and all lead to one bottom, and replaces
// them by shared prefix, middles and shared suffix. Sharing a single base at either end is enough.
bool mergeDiamonds(SeqGraph& graph) {
    return scanUntilStable(graph, [&graph](Vertex top) {
        std::vector<Vertex> branches;
        for (const EdgeCopy& e : outEdges(graph, top)) branches.push_back(e.other);
        if (branches.size() < 2) return false;
        Vertex bottom = SeqGraph::nullVertex();
        for (Vertex b : branches) {
            // A branch that is the top itself (a self-loop) would be removed
            // under the top.
            if (b == top || boost::out_degree(b, graph) < 1 || boost::in_degree(b, graph) != 1) return false;
            for (auto [it, end] = boost::out_edges(b, graph); it != end; ++it) {
                const Vertex t = boost::target(*it, graph);
                if (bottom == SeqGraph::nullVertex()) bottom = t;
                if (t != bottom) return false;
            }
        }
        // Equal counts mean that nothing but these branches enters the bottom.
        if (bottom == top || boost::in_degree(bottom, graph) != branches.size()) return false;
        SplitSharedSequence splitter(graph, branches);
        if (splitter.prefix.empty() && splitter.suffix.empty()) {
            // The ids the split would have given its prefix and suffix.
            *graph.vertexCounter += 2;
            return false;
        }
        splitter.split();
        splitter.apply(top, bottom);
        return true;
    });
}

// Like mergeDiamonds, but for branches that end the graph, so there is no bottom to connect to.
bool mergeTails(SeqGraph& graph) {
    return scanUntilStable(graph, [&graph](Vertex top) {
        std::vector<Vertex> tails;
        for (const EdgeCopy& e : outEdges(graph, top)) tails.push_back(e.other);
        if (tails.size() < 2) return false;
        for (Vertex t : tails)
            if (boost::out_degree(t, graph) != 0 || boost::in_degree(t, graph) > 1) return false;
        SplitSharedSequence splitter(graph, tails);
        // One shared end of 10 bases is enough: a prefix of 4 with a suffix of 12 is split, 9 and
        // 9 is not.
        if (splitter.prefix.size() < 10 && splitter.suffix.size() < 10) return false;
        splitter.split();
        splitter.apply(top, SeqGraph::nullVertex());
        return true;
    });
}

// ---- common suffixes and identical predecessors ----

bool splitSuffixes(SeqGraph& graph) {
    std::set<int32_t> tried;
    bool changed = false;
    for (bool again = true; again;) {
        again = false;
        for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
            // An id is tried once per call, even if its surroundings change later; the vertices
            // made by a split have new ids and get their own turn. This also bounds how often
            // splitCommonSuffix spends an id without splitting.
            if (!tried.insert(graph.vertexData(*it).id).second) continue;
            if (splitCommonSuffix(graph, *it)) {
                changed = again = true;
                break;
            }
        }
    }
    return changed;
}

// Cuts the suffix shared by all predecessors of `bottom` into a vertex of its own per predecessor.
// For ACGT, CCGT and CGT the suffix is CGT: the first two become A -> CGT and C -> CGT, the third
// a plain CGT. The equal copies are left for mergeIdenticalPredecessors to join.
bool splitCommonSuffix(SeqGraph& graph, Vertex bottom) {
    if (bottom == SeqGraph::nullVertex()) throw std::runtime_error("v is NULL_Vertex");
    if (boost::in_degree(bottom, graph) < 2) return false;
    std::vector<Vertex> predecessors;
    for (const EdgeCopy& e : inEdges(graph, bottom)) predecessors.push_back(e.other);
    std::set<Vertex> following;
    for (const EdgeCopy& e : outEdges(graph, bottom)) following.insert(e.other);
    for (Vertex p : predecessors) {
        // A predecessor that also leads elsewhere cannot be cut, since its other paths would
        // change with it.
        if (boost::out_degree(p, graph) != 1 || boost::target(*boost::out_edges(p, graph).first, graph) != bottom)
            return false;
        // Leaves out a self-loop and a predecessor that directly follows the bottom, which would
        // form a cycle of two.
        if (p == bottom || following.count(p)) return false;
    }

    size_t minLength = std::string::npos;
    for (Vertex p : predecessors) minLength = std::min(minLength, graph.vertexData(p).sequence.size());
    const std::string& first = graph.vertexData(predecessors.front()).sequence;
    size_t s = 0;
    for (; s < minLength; ++s) {
        const char base = first[first.size() - 1 - s];
        bool agree = true;
        for (Vertex p : predecessors) {
            const std::string& seq = graph.vertexData(p).sequence;
            agree = agree && seq[seq.size() - 1 - s] == base;
        }
        if (!agree) break;
    }
    const std::string suffix = first.substr(first.size() - s);
    // The template vertex of the suffix: it is never added to the graph, but
    // it takes its id all the same.
    (*graph.vertexCounter)++;
    if (s == 0) return false;

    const Vertex refSource = graph.findRefSource();
    for (Vertex p : predecessors) {
        if (p != refSource) continue;
        // The reference source is kept whole when it consists of nothing but the suffix.
        if (graph.vertexData(p).sequence.size() == s) return false;
        break;
    }
    // A source made wholly of the suffix would stay a source as its suffix
    // copy, so the bottom's predecessors could never merge afterwards and
    // zipChains would only join the split ones up again under new ids, pass
    // after pass, without the loop ever seeing the same graph twice.
    for (Vertex p : predecessors)
        if (graph.vertexData(p).sequence.size() == s && boost::in_degree(p, graph) == 0) return false;
    bool allSuffix = true;
    for (Vertex p : predecessors) allSuffix = allSuffix && graph.vertexData(p).sequence.size() == s;
    // With no bases in front of the suffix anywhere, a split would just rebuild the same vertices
    // under new ids and report a change.
    if (allSuffix) return false;

    for (Vertex mid : predecessors) {
        const SimpleEdge out = graph.edgeData(*boost::out_edges(mid, graph).first);
        const Vertex suffixVertex = addNewVertex(graph, suffix);
        // The reference into the vertex data stays valid while vertices are added, because the
        // graph keeps its vertices in a list.
        const std::string& sequence = graph.vertexData(mid).sequence;
        Vertex incomingTarget = suffixVertex;
        if (sequence.size() > s) {
            incomingTarget = addNewVertex(graph, sequence.substr(0, sequence.size() - s));
            graph.addEdge(incomingTarget, suffixVertex, SimpleEdge(1, out.isRef));
        }
        graph.addEdge(suffixVertex, bottom, out);
        for (const EdgeCopy& e : inEdges(graph, mid)) graph.addEdge(e.other, incomingTarget, e.data);
    }
    for (Vertex p : predecessors) graph.removeVertex(p);
    return true;
}

// Holds when all predecessors carry the same sequence, lead to `bottom` alone and have an incoming
// edge themselves. A predecessor without one starts a path, and that start would be lost inside a
// vertex that others enter. A single predecessor qualifies too.
bool canMergePredecessors(const SeqGraph& graph, Vertex bottom, const std::vector<Vertex>& predecessors) {
    if (predecessors.empty()) return false;
    const std::string& first = graph.vertexData(predecessors.front()).sequence;
    for (Vertex p : predecessors) {
        if (graph.vertexData(p).sequence != first) return false;
        if (boost::out_degree(p, graph) != 1) return false;
        if (boost::target(*boost::out_edges(p, graph).first, graph) != bottom) return false;
        if (boost::in_degree(p, graph) < 1) return false;
    }
    return true;
}

// Puts the common sequence in front of the bottom's: two CGT vertices above AA become one CGTAA.
// The edges between them disappear with their multiplicities, while a source that fed several
// predecessors gets one edge with the sum.
bool mergeIdenticalPredecessors(SeqGraph& graph, Vertex bottom) {
    std::vector<Vertex> predecessors;
    for (const EdgeCopy& e : inEdges(graph, bottom)) predecessors.push_back(e.other);
    if (!canMergePredecessors(graph, bottom, predecessors)) return false;
    const Vertex merged =
        addNewVertex(graph, graph.vertexData(predecessors.front()).sequence + graph.vertexData(bottom).sequence);
    for (Vertex p : predecessors)
        for (const EdgeCopy& e : inEdges(graph, p)) graph.addEdge(e.other, merged, e.data);
    for (const EdgeCopy& e : outEdges(graph, bottom)) graph.addEdge(merged, e.other, e.data);
    bool bottomIsPredecessor = false;
    for (Vertex p : predecessors) {
        bottomIsPredecessor = bottomIsPredecessor || p == bottom;
        graph.removeVertex(p);
    }
    // A bottom that loops onto itself has just gone as a predecessor.
    if (!bottomIsPredecessor) graph.removeVertex(bottom);
    return true;
}

// Offers the vertices one by one as the bottom; the merged vertex is a candidate again in the next
// scan, so equal sequences further up can follow.
bool mergeSuffixes(SeqGraph& graph) {
    return scanUntilStable(graph, [&graph](Vertex bottom) { return mergeIdenticalPredecessors(graph, bottom); });
}

}  // namespace GRAPH
