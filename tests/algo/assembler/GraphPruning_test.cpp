// The graph checks and clean-ups as tables over hand-built graphs: the cycle
// test, pruning of weak chains, orphan removal, keeping the reference
// paths, trimming the non-reference ends and the conversion into a
// sequence graph; every graph is checked for consistency after each
// operation, and a chain of 100,000 vertices runs through every traversal
// on a pool thread.
#include "algo/assembler/GraphPruning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/GraphCheck.h"
#include "algo/assembler/KMerFactory.h"
#include "base/coop/thread_coop.h"

namespace GraphPruning_test {

using namespace olvex::test;
using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;

namespace {

// "X>Y:m" is an edge of multiplicity m (kept per-sample value m), "X=Y:m" a
// reference edge. `m` may be left out (1).
struct EdgeSpec {
    std::string from, to;
    bool isRef;
    int m;
};
EdgeSpec parseEdge(const std::string& spec) {
    const size_t at = spec.find_first_of(">=");
    const size_t colon = spec.find(':');
    EdgeSpec e;
    e.from = spec.substr(0, at);
    e.to = spec.substr(at + 1, colon == std::string::npos ? std::string::npos : colon - at - 1);
    e.isRef = spec[at] == '=';
    e.m = colon == std::string::npos ? 1 : std::stoi(spec.substr(colon + 1));
    return e;
}

// A k-mer graph whose vertices are named by their k-mers (one vertex per
// name), made from vertex names and edge specs in order.
struct HandKmerGraph {
    KMerFactory factory;
    std::deque<std::string> texts;
    int32_t counter = 0;
    SeqKmerGraph g{3, &counter, 1};
    std::map<std::string, SeqKmerGraph::Vertex> byName;

    SeqKmerGraph::Vertex vertex(const std::string& name) {
        auto it = byName.find(name);
        if (it != byName.end()) return it->second;
        texts.push_back(name);
        const auto* bytes = reinterpret_cast<const uint8_t*>(texts.back().data());
        const uint64_t id = factory.intern(bytes, int64_t(name.size()), kmerHash(bytes, int64_t(name.size())));
        GRAPH::MultiSampleKmerVertex data;
        data.kmer = factory.kmer(id);
        data.kmerId = int32_t(id);
        data.id = counter++;
        return byName[name] = g.addVertex(data);
    }
    HandKmerGraph(const std::vector<std::string>& vertices, const std::vector<std::string>& edges) {
        for (const std::string& v : vertices) vertex(v);
        for (const std::string& spec : edges) {
            const EdgeSpec e = parseEdge(spec);
            const auto u = vertex(e.from), w = vertex(e.to);
            g.addEdge(u, w, g.createEdge(e.isRef, e.m));
        }
    }
};

// The same for sequence graphs, vertices named by their sequences.
struct HandSeqGraph {
    int32_t counter = 0;
    SeqGraph g{3, &counter};
    std::map<std::string, SeqGraph::Vertex> byName;

    SeqGraph::Vertex vertex(const std::string& name) {
        auto it = byName.find(name);
        if (it != byName.end()) return it->second;
        GRAPH::SeqStringVertex v;
        v.sequence = name;
        v.id = counter++;
        return byName[name] = g.addVertex(v);
    }
    HandSeqGraph(const std::vector<std::string>& vertices, const std::vector<std::string>& edges) {
        for (const std::string& v : vertices) vertex(v);
        for (const std::string& spec : edges) {
            const EdgeSpec e = parseEdge(spec);
            const auto u = vertex(e.from), w = vertex(e.to);
            g.addEdge(u, w, GRAPH::SimpleEdge(e.m, e.isRef));
        }
    }
};

// Edges "a=b3" in order, then the vertices in order.
std::string describeSeq(const SeqGraph& g) {
    std::string s;
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const GRAPH::SimpleEdge& e = g.edgeData(*it);
        s += g.vertexData(boost::source(*it, g)).sequence + (e.isRef ? "=" : ">") +
             g.vertexData(boost::target(*it, g)).sequence + std::to_string(e.multiplicity) + " ";
    }
    s += "|";
    for (auto [it, end] = boost::vertices(g); it != end; ++it) s += " " + g.vertexData(*it).sequence;
    return s;
}

TEST(GraphPruning, HasCycle) {
    struct Case {
        const char* name;
        std::vector<std::string> vertices, edges;
        bool cycle;
    } cases[] = {
        {"triangle", {}, {"AAA>AAC", "AAC>ACA", "ACA>AAA"}, true},
        {"diamondWithoutCycle", {}, {"AAA>AAC", "AAA>ACA", "AAC>ACA"}, false},
        {"selfLoop", {}, {"AAA>AAC", "AAC>AAC"}, true},
        {"cycleInASecondComponent", {}, {"AAA>AAC", "CCC>CCG", "CCG>CCT", "CCT>CCG"}, true},
        {"cycleReachedLate", {}, {"AAA>AAC", "AAA>ACA", "ACA>CAA", "CAA>ACA"}, true},
        {"crossEdgesOnly", {}, {"AAA>AAC", "AAC>ACA", "AAA>ACA", "CCC>AAC"}, false},
        {"singleVertex", {"AAA"}, {}, false},
        {"empty", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandKmerGraph h(c.vertices, c.edges);
        EXPECT_EQ(GRAPH::hasCycle(h.g), c.cycle);
        EXPECT_TRUE(graphConsistent(h.g));
    }
}

TEST(GraphPruning, PruneLowWeightChains) {
    // The reference AAA=AAC=ACC with a branch AAC -> ACG -> CGG.
    const std::string refOnly = "AAA=AAC 1/1 AAC=ACC 1/1 | AAA* AAC* ACC*";
    struct Case {
        const char* name;
        int factor;
        std::vector<std::string> edges;
        std::string want;
    } cases[] = {
        {"weakChainRemoved", 2, {"AAA=AAC:1", "AAC=ACC:1", "AAC>ACG:1", "ACG>CGG:1"}, refOnly},
        {"oneEdgeOfTwoKeepsTheChain",
         2,
         {"AAA=AAC:1", "AAC=ACC:1", "AAC>ACG:1", "ACG>CGG:2"},
         "AAA=AAC 1/1 AAC=ACC 1/1 AAC>ACG 1/1 ACG>CGG 2/2 | AAA* AAC* ACC* ACG CGG"},
        {"oneReferenceEdgeKeepsTheChain",
         2,
         {"AAA=AAC:1", "AAC=ACC:1", "AAC=ACG:1", "ACG>CGG:1"},
         "AAA=AAC 1/1 AAC=ACC 1/1 AAC=ACG 1/1 ACG>CGG 1/1 | AAA* AAC* ACC* ACG* CGG"},
        {"factorOneKeepsEverything",
         1,
         {"AAA=AAC:1", "AAC=ACC:1", "AAC>ACG:1", "ACG>CGG:1"},
         "AAA=AAC 1/1 AAC=ACC 1/1 AAC>ACG 1/1 ACG>CGG 1/1 | AAA* AAC* ACC* ACG CGG"},
        {"factorBelowOneDisablesPruning",
         0,
         {"AAA=AAC:1", "AAC=ACC:1", "GGG>GGT:1"},
         "AAA=AAC 1/1 AAC=ACC 1/1 GGG>GGT 1/1 | AAA* AAC* ACC* GGG GGT"},
        {"weakIslandLeavesNoVertex", 2, {"AAA=AAC:1", "AAC=ACC:1", "GGG>GGT:1", "GGT>GTT:1"}, refOnly},
        // Chains end at a vertex of two in-edges: the two weak chains into
        // CAT go, the strong one out of it stays.
        {"chainsSplitAtAJoin",
         2,
         {"AAA=AAC:1", "AAC=ACC:1", "CCA>CAT:1", "GCA>CAT:1", "CAT>ATT:5"},
         "AAA=AAC 1/1 AAC=ACC 1/1 CAT>ATT 5/5 | AAA* AAC* ACC* CAT ATT"},
        // A weak reference-free chain that comes back into the reference is
        // removed; the reference vertices keep their edges.
        {"weakBubbleRemoved", 3, {"AAA=AAC:1", "AAC=ACC:1", "AAA>TTT:2", "TTT>ACC:2"}, refOnly},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandKmerGraph h({}, c.edges);
        GRAPH::pruneLowWeightChains(c.factor, h.g);
        EXPECT_TRUE(graphConsistent(h.g));
        EXPECT_EQ(describe(h.g), c.want);
    }
}

TEST(GraphPruning, RemoveSingletonOrphanVertices) {
    {
        HandKmerGraph h({"AAA"}, {});
        GRAPH::removeSingletonOrphanVertices(h.g);
        EXPECT_EQ(describe(h.g), "| AAA");
    }
    {
        // Without a cached source every vertex without edges goes.
        HandKmerGraph h({"GGG"}, {"AAA=AAC", "CCC>CCA"});
        GRAPH::removeSingletonOrphanVertices(h.g);
        EXPECT_TRUE(graphConsistent(h.g));
        EXPECT_EQ(describe(h.g), "AAA=AAC 1/1 CCC>CCA 1/1 | AAA* AAC* CCC CCA");
    }
    {
        // The cached source stays even without edges.
        HandKmerGraph h({"GGG", "TTT"}, {"AAA=AAC"});
        h.g.refSource = h.byName["TTT"];
        GRAPH::removeSingletonOrphanVertices(h.g);
        EXPECT_EQ(describe(h.g), "AAA=AAC 1/1 | TTT AAA* AAC*");
    }
    {
        HandSeqGraph h({"A"}, {});
        GRAPH::removeSingletonOrphanVertices(h.g);
        EXPECT_EQ(describeSeq(h.g), "| A");
        HandSeqGraph two({"C"}, {"A=G"});
        GRAPH::removeSingletonOrphanVertices(two.g);
        EXPECT_EQ(describeSeq(two.g), "A=G1 | A G");
    }
}

TEST(GraphPruning, KeepReferencePaths) {
    // The reference AAA=AAC=ACC=CCC; a dead end AAC>ACG>CGG, a bubble
    // AAC>TTT>ACC, a head GGG>ACC that the source never reaches and a tail
    // CCC>CCT that never reaches the sink.
    const std::vector<std::string> edges = {"AAA=AAC", "AAC=ACC", "ACC=CCC", "AAC>ACG", "ACG>CGG",
                                            "AAC>TTT", "TTT>ACC", "GGG>ACC", "CCC>CCT"};
    const std::string kept = "AAA=AAC 1/1 AAC=ACC 1/1 ACC=CCC 1/1 AAC>TTT 1/1 TTT>ACC 1/1 | AAA* AAC* ACC* CCC* TTT";
    {
        HandKmerGraph h({}, edges);
        GRAPH::keepReferencePaths(h.g);
        EXPECT_TRUE(graphConsistent(h.g));
        EXPECT_EQ(describe(h.g), kept);
    }
    {
        // Cached ends win over the finders: with ACC as the sink, CCC goes.
        HandKmerGraph h({}, edges);
        h.g.refSink = h.byName["ACC"];
        GRAPH::keepReferencePaths(h.g);
        EXPECT_TRUE(graphConsistent(h.g));
        EXPECT_EQ(describe(h.g), "AAA=AAC 1/1 AAC=ACC 1/1 AAC>TTT 1/1 TTT>ACC 1/1 | AAA* AAC* ACC* TTT");
    }
    {
        HandSeqGraph h({}, {"A=B", "B=C", "B>X", "X>Y", "Z>C"});
        GRAPH::keepReferencePaths(h.g);
        EXPECT_TRUE(graphConsistent(h.g));
        EXPECT_EQ(describeSeq(h.g), "A=B1 B=C1 | A B C");
    }
    struct Refused {
        const char* name;
        std::vector<std::string> edges;
    } refused[] = {
        {"noReferenceEdges", {"AAA>AAC", "AAC>ACC"}},
        {"referenceCycleHasNoEnds", {"AAA=AAC", "AAC=AAA"}},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        HandKmerGraph h({}, r.edges);
        const std::string before = describe(h.g);
        try {
            GRAPH::keepReferencePaths(h.g);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "must have ref source and sink");
        }
        EXPECT_EQ(describe(h.g), before);
    }
    HandSeqGraph plain({}, {"A>B"});
    EXPECT_THROW(GRAPH::keepReferencePaths(plain.g), std::runtime_error);
}

TEST(GraphPruning, TrimNonRefEnds) {
    struct Case {
        const char* name;
        std::vector<std::string> edges;
        const char* cachedSource;  // null: the finder's
        std::string want;
    } cases[] = {
        {"branchesBeforeSourceAndAfterSink",
         {"P>Q", "Q>A", "A=B", "B=C", "C=D", "D>E", "E>F", "B>X", "X>C"},
         nullptr,
         "A=B1 B=C1 C=D1 B>X1 X>C1 | A B C D X"},
        {"diamondBeforeSource", {"P>A", "P>Q", "Q>A", "A=B"}, nullptr, "A=B1 | A B"},
        // A cycle before the source: every edge is handled once.
        {"cycleBeforeSource", {"P>Q", "Q>P", "Q>A", "A=B"}, nullptr, "A=B1 | A B"},
        // With B cached as the source, the reference edge into it stays and
        // stops the walk.
        {"referenceEdgeIntoCachedSourceStays", {"A=B", "B=C", "Z>B", "Y>A"}, "B", "A=B1 B=C1 Y>A1 | A B C Y"},
        {"noReferenceNoChange", {"A>B", "B>C"}, nullptr, "A>B1 B>C1 | A B C"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandSeqGraph h({}, c.edges);
        if (c.cachedSource) h.g.refSource = h.byName.at(c.cachedSource);
        GRAPH::trimNonRefEnds(h.g);
        EXPECT_TRUE(graphConsistent(h.g));
        EXPECT_EQ(describeSeq(h.g), c.want);
    }
}

TEST(GraphPruning, BuildSeqGraph) {
    HandKmerGraph h({}, {"ACG=CGT:3", "CGT>GTA:2"});
    h.g.vertexData(h.byName["CGT"]).info = '+';
    int32_t counter = 10;
    std::unique_ptr<SeqGraph> seq = GRAPH::buildSeqGraph(h.g, &counter);
    EXPECT_TRUE(graphConsistent(*seq));
    EXPECT_EQ(describeSeq(*seq), "ACG=T3 T>A2 | ACG T A");
    EXPECT_EQ(counter, 13);
    std::vector<std::string> texts;
    for (auto [it, end] = boost::vertices(*seq); it != end; ++it) {
        const GRAPH::SeqStringVertex& v = seq->vertexData(*it);
        texts.push_back(v.toString() + (v.isRef ? "*" : "") + (v.info ? std::string(1, v.info) : ""));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"SV_10_ACG*", "SV_11_T*+", "SV_12_A"}));
    EXPECT_EQ(seq->kmerSize, 3);
    EXPECT_EQ(seq->refSource, SeqGraph::nullVertex());
    EXPECT_EQ(seq->vertexCounter, &counter);
    // The k-mer graph is not changed.
    EXPECT_EQ(describe(h.g), "ACG=CGT 3/3 CGT>GTA 2/2 | ACG* CGT+* GTA");

    h.g.kmerSize = 0;
    try {
        GRAPH::buildSeqGraph(h.g, &counter);
        ADD_FAILURE() << "k-mer size 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kmerSize must >= 1");
    }
}

// Random graphs, cyclic or not, against networkx: whether a cycle exists,
// and which vertices keepReferencePaths keeps between cached reference ends
// (those reachable from the source from which the sink is reachable).
TEST(GraphPruning, RandomGraphsAgainstNetworkx) {
    ASSERT_TRUE(requirePython("networkx"));
    std::mt19937 rng(49);
    std::string input;
    std::vector<std::string> ours;
    for (int round = 0; round < 300; ++round) {
        const int n = 2 + int(rng() % 30);
        const int m = int(rng() % (2 * n + 1));
        auto name = [](int i) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "v%03d", i);
            return std::string(buf);
        };
        std::vector<std::string> vertices, edges;
        for (int i = 0; i < n; ++i) vertices.push_back(name(i));
        std::string line = std::to_string(n);
        const int source = int(rng() % unsigned(n)), sink = int(rng() % unsigned(n));
        line += " " + std::to_string(source) + " " + std::to_string(sink);
        for (int e = 0; e < m; ++e) {
            // Mostly forward edges, so that many graphs have no cycle.
            int u = int(rng() % unsigned(n)), w = int(rng() % unsigned(n));
            if (rng() % 8 != 0 && u > w) std::swap(u, w);
            edges.push_back(name(u) + (rng() % 3 == 0 ? "=" : ">") + name(w));
            line += " " + std::to_string(u) + "-" + std::to_string(w);
        }
        input += line + "\n";
        HandKmerGraph h(vertices, edges);
        std::string result = GRAPH::hasCycle(h.g) ? "1" : "0";
        h.g.refSource = h.byName.at(name(source));
        h.g.refSink = h.byName.at(name(sink));
        GRAPH::keepReferencePaths(h.g);
        EXPECT_TRUE(graphConsistent(h.g));
        std::vector<int> kept;
        for (auto [it, end] = boost::vertices(h.g); it != end; ++it)
            kept.push_back(std::stoi(kmerText(h.g, *it).substr(1)));
        std::sort(kept.begin(), kept.end());
        for (int v : kept) result += " " + std::to_string(v);
        ours.push_back(result);
    }
    const char* script =
        "import sys, networkx as nx\n"
        "for line in sys.stdin:\n"
        "    n, s, t, *edges = line.split()\n"
        "    g = nx.DiGraph()\n"
        "    g.add_nodes_from(range(int(n)))\n"
        "    for e in edges:\n"
        "        u, w = e.split('-')\n"
        "        g.add_edge(int(u), int(w))\n"
        "    s, t = int(s), int(t)\n"
        "    keep = (nx.descendants(g, s) | {s}) & (nx.ancestors(g, t) | {t})\n"
        "    print(' '.join(['0' if nx.is_directed_acyclic_graph(g) else '1'] + [str(v) for v in sorted(keep)]))\n";
    CommandResult r = run({python3(), "-c", script}, input);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string want;
    for (size_t i = 0; i < ours.size() && std::getline(lines, want); ++i) EXPECT_EQ(ours[i], want) << "round " << i;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), long(ours.size()));
}

// Every traversal on a chain of 100,000 vertices, run on a pool worker: a
// recursive walk would need a stack frame per vertex.
TEST(GraphPruning, LongChainsOnAPoolThread) {
    constexpr int kLength = 100000;
    thread_coop pool;
    pool.startWorker([] {});
    std::string failure;
    std::future<void> done = pool.submit([&] {
        if (thread_coop::nested == 0) failure = "not on a pool task";
        KMerFactory factory;
        const std::string acg = "ACG";
        const auto* bytes = reinterpret_cast<const uint8_t*>(acg.data());
        const Kmer* kmer = factory.kmer(factory.intern(bytes, 3, kmerHash(bytes, 3)));
        int32_t counter = 0;
        SeqKmerGraph g(3, &counter, 1);
        auto chain = [&](int n, bool isRef, int m) {
            std::vector<SeqKmerGraph::Vertex> v;
            for (int i = 0; i < n; ++i) {
                GRAPH::MultiSampleKmerVertex data;
                data.kmer = kmer;
                data.id = counter++;
                v.push_back(g.addVertex(data));
                if (i) g.addEdge(v[size_t(i - 1)], v.back(), g.createEdge(isRef, m));
            }
            return v;
        };
        // A weak chain into the reference source, the reference, a weak
        // chain out of the sink and a strong dead end off the reference. The
        // chain out of the sink continues the reference's last chain, which
        // holds reference edges, so pruning keeps it; keepReferencePaths
        // then drops it with the dead end.
        const auto before = chain(kLength, false, 1);
        const auto ref = chain(kLength, true, 1);
        const auto after = chain(kLength, false, 1);
        const auto dead = chain(kLength, false, 5);
        g.addEdge(before.back(), ref.front(), g.createEdge(false, 1));
        g.addEdge(ref.back(), after.front(), g.createEdge(false, 1));
        g.addEdge(ref[10], dead.front(), g.createEdge(false, 5));
        if (GRAPH::hasCycle(g)) failure += " cycle found";
        GRAPH::pruneLowWeightChains(2, g);
        if (boost::num_vertices(g) != size_t(3 * kLength)) failure += " pruning";
        GRAPH::keepReferencePaths(g);
        if (boost::num_vertices(g) != size_t(kLength)) failure += " keepReferencePaths";
        int32_t seqCounter = 0;
        std::unique_ptr<SeqGraph> seq = GRAPH::buildSeqGraph(g, &seqCounter);
        // Non-reference chains before and after the sequence graph's ends.
        auto s = [&](const char* text) {
            GRAPH::SeqStringVertex v;
            v.sequence = text;
            return seq->addVertex(v);
        };
        const SeqGraph::Vertex source = seq->findRefSource(), sink = seq->findRefSink();
        SeqGraph::Vertex head = source, tail = sink;
        for (int i = 0; i < kLength; ++i) {
            const SeqGraph::Vertex h = s("H"), t = s("T");
            seq->addEdge(h, head, GRAPH::SimpleEdge(1, false));
            seq->addEdge(tail, t, GRAPH::SimpleEdge(1, false));
            head = h;
            tail = t;
        }
        GRAPH::trimNonRefEnds(*seq);
        if (boost::num_vertices(*seq) != size_t(kLength)) failure += " trimNonRefEnds";
        GRAPH::keepReferencePaths(*seq);
        if (boost::num_vertices(*seq) != size_t(kLength)) failure += " keepReferencePaths on the sequence graph";
        if (!graphConsistent(g) || !graphConsistent(*seq)) failure += " inconsistent";
    });
    done.get();
    pool.stopWorkers();
    EXPECT_EQ(failure, "");
}

}  // namespace

}  // namespace GraphPruning_test
