// The sequence graph and the k-mer graph as their users see them: the rules
// that find the reference source and sink, edge merging, vertex removal
// (self-loops included, run under AddressSanitizer), the dot text byte for
// byte with `dot -Tsvg` as the independent reader, and the debug graph files
// and their names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/GraphDot.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/SeqGraph.h"
#include "support/TestSupport.h"

namespace SeqGraph_test {

using namespace olvex::test;
using GRAPH::SeqGraph;

namespace {

// A sequence graph whose vertices are named by their sequences.
struct NamedGraph {
    // The graph's constructor takes the address of this counter and add() draws vertex ids from
    // it, so ids run 0, 1, 2 in the order of the add() calls. It is declared ahead of the graph so
    // that it is initialized first. The address belongs to this very object, so keep a NamedGraph
    // in place rather than copying it.
    int32_t counter = 0;
    SeqGraph graph{3, &counter};
    // Edge specs and test steps find vertices here by sequence. Adding one sequence twice would
    // leave just the later handle in the map, so each test uses distinct sequences.
    std::map<std::string, SeqGraph::Vertex> byName;

    SeqGraph::Vertex add(const std::string& seq, char info = 0) {
        GRAPH::SeqStringVertex v;
        v.sequence = seq;
        v.info = info;
        v.id = counter++;
        return byName[seq] = graph.addVertex(v);
    }
    // "a>b3": edge of multiplicity 3; "a=b3": the same as a reference edge.
    void edge(const std::string& spec) {
        // The arrow character is found first and the digits are searched from there on, so a
        // target name must not contain a digit. "ACG=T2" gives at = 3 and digits = 5: source
        // "ACG", target "T", multiplicity 2, reference. "T>3" has nothing between arrow and digit
        // and so names the vertex with the empty sequence.
        size_t at = spec.find_first_of(">=");
        size_t digits = spec.find_first_of("0123456789", at);
        GRAPH::SimpleEdge e(std::stoi(spec.substr(digits)), spec[at] == '=');
        // at() throws for a name that was never added, so a typo in a table stops the test instead
        // of creating a vertex. Adding a second edge between the same two vertices in the same
        // direction merges it into the first, which the merge cases rely on.
        graph.addEdge(byName.at(spec.substr(0, at)), byName.at(spec.substr(at + 1, digits - at - 1)), e);
    }
    std::string name(SeqGraph::Vertex v) const {
        // The null vertex becomes "-", so that "no source" and "no sink" can be written in the
        // tables as plain text.
        return v == SeqGraph::nullVertex() ? "-" : graph.vertexData(v).sequence;
    }
    // Edges in order, then the reference-flagged vertices.
    std::string describe() const {
        // Each edge is followed by a space and the vertex list always starts with "| ref:", so a
        // graph without edges and flags reads "| ref:". Edge order and vertex order are part of
        // the text, which makes a reordering fail as well as a wrong count.
        std::string s;
        for (auto [it, end] = boost::edges(graph); it != end; ++it) {
            const GRAPH::SimpleEdge& e = graph.edgeData(*it);
            s += name(boost::source(*it, graph)) + (e.isRef ? "=" : ">") + name(boost::target(*it, graph)) +
                 std::to_string(e.multiplicity) + " ";
        }
        s += "| ref:";
        for (auto [it, end] = boost::vertices(graph); it != end; ++it)
            if (graph.vertexData(*it).isRef) s += " " + name(*it);
        return s;
    }
};

// One row: vertices are added, then edges, then the steps run, and only after that are the ends
// looked up. Source, sink and graph therefore describe the state after the last step.
struct GraphCase {
    const char* label;
    std::vector<const char*> vertices;
    std::vector<const char*> edges;  // added with addEdge, in order
    // "remove X", "cacheSource X", "cacheSink X", in order.
    std::vector<std::string> steps;
    const char* source;  // "-" for none
    const char* sink;
    const char* graph;
};

TEST(SeqGraph, ReferenceEndsMergingAndRemoval) {
    // The ends follow edges, not vertex flags: after "a>b3" and "a=b4" the merged edge is a
    // reference edge of 7 and gives a and b as ends, though neither vertex is flagged. A lone
    // vertex is both ends even with its own loop, while two flagged vertices without edges give
    // none. A cached source that has been removed yields "-" although b would qualify by the
    // edges, so the search does not start afresh.
    const GraphCase cases[] = {
        {"singleVertexIsSourceAndSink", {"a"}, {}, {}, "a", "a", "| ref:"},
        {"noReferenceEdges", {"a", "b"}, {"a>b1"}, {}, "-", "-", "a>b1 | ref:"},
        {"referenceChain", {"a", "b", "c"}, {"a=b1", "b=c1"}, {}, "a", "c", "a=b1 b=c1 | ref: a b c"},
        {"nonReferenceBranchIntoTheSource",
         {"x", "a", "b", "y"},
         {"x>a2", "a=b1", "b>y2"},
         {},
         "a",
         "b",
         "x>a2 a=b1 b>y2 | ref: a b"},
        {"firstQualifyingVertexInListOrder",
         {"c", "d", "a", "b"},
         {"a=b1", "c=d1"},
         {},
         "c",
         "d",
         "a=b1 c=d1 | ref: c d a b"},
        {"referenceCycleHasNoEnds", {"a", "b"}, {"a=b1", "b=a1"}, {}, "-", "-", "a=b1 b=a1 | ref: a b"},
        {"mergeKeepsTheFirstVertexFlags", {"a", "b"}, {"a>b3", "a=b4"}, {}, "a", "b", "a=b7 | ref:"},
        {"mergeKeepsTheReferenceFlag", {"a", "b"}, {"a=b3", "a>b4"}, {}, "a", "b", "a=b7 | ref: a b"},
        {"oppositeDirectionsAreTwoEdges", {"a", "b"}, {"a>b1", "b>a2", "a>b5"}, {}, "-", "-", "a>b6 b>a2 | ref:"},
        {"removeChainMiddle", {"a", "b", "c"}, {"a=b1", "b=c1"}, {"remove b"}, "-", "-", "| ref: a c"},
        {"removeVertexWithSelfLoop",
         {"a", "b"},
         {"a>a2", "a>b1", "b>a1", "b>b4"},
         {"remove a"},
         "b",
         "b",
         "b>b4 | ref:"},
        {"removeTheLastSelfLoop", {"a"}, {"a=a2"}, {"remove a"}, "-", "-", "| ref:"},
        {"cachedSourceWinsWhileListed",
         {"a", "b", "c"},
         {"a=b1", "b=c1"},
         {"cacheSource b", "cacheSink b"},
         "b",
         "b",
         "a=b1 b=c1 | ref: a b c"},
        {"cachedSourceRemovedIsNotFound",
         {"a", "b", "c"},
         {"a=b1", "b=c1"},
         {"cacheSource a", "remove a"},
         "-",
         "c",
         "b=c1 | ref: b c"},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.label);
        NamedGraph g;
        for (const char* v : c.vertices) g.add(v);
        for (const char* e : c.edges) g.edge(e);
        for (const std::string& step : c.steps) {
            // The first space splits a step into its verb and the vertex sequence. A verb other
            // than "remove" and "cacheSource" falls through to the sink.
            const std::string what = step.substr(0, step.find(' '));
            SeqGraph::Vertex v = g.byName.at(step.substr(step.find(' ') + 1));
            if (what == "remove") {
                EXPECT_TRUE(g.graph.removeVertex(v));
            } else if (what == "cacheSource") {
                g.graph.refSource = v;
            } else {
                g.graph.refSink = v;
            }
        }
        EXPECT_EQ(g.name(g.graph.findRefSource()), c.source);
        EXPECT_EQ(g.name(g.graph.findRefSink()), c.sink);
        EXPECT_EQ(g.describe(), c.graph);
        // Each edge stands in one out-list and one in-list, so both degree sums must equal the
        // edge count. A removal that cleared one side and forgot the other, the likely slip with a
        // self-loop, would show up here even if the edge list looked right.
        size_t inSum = 0, outSum = 0;
        for (auto [it, end] = boost::vertices(g.graph); it != end; ++it) {
            inSum += boost::in_degree(*it, g.graph);
            outSum += boost::out_degree(*it, g.graph);
        }
        EXPECT_EQ(inSum, boost::num_edges(g.graph));
        EXPECT_EQ(outSum, boost::num_edges(g.graph));
    }
}

TEST(SeqGraph, MisuseIsRefused) {
    int32_t counter = 0;
    try {
        SeqGraph g(0, &counter);
        // Reached only when the constructor does not throw. FAIL leaves the test at once, so the
        // later checks do not run on top of a broken precondition.
        FAIL() << "k-mer size 0 accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "kmerSize must >= 1");
    }
    SeqGraph g(1, &counter);
    EXPECT_FALSE(g.removeVertex(SeqGraph::nullVertex()));
    GRAPH::SeqStringVertex v;
    g.addVertex(v);
    g.addVertex(v);
    // Clearing drops the vertices but keeps the k-mer size, so the graph can be filled again
    // without being rebuilt. On the emptied graph the source search has to return the null vertex.
    g.clearGraph();
    EXPECT_EQ(boost::num_vertices(g), 0u);
    EXPECT_EQ(g.kmerSize, 1);
    EXPECT_EQ(g.findRefSource(), SeqGraph::nullVertex());
}

std::string dotOf(const SeqGraph& g, int threshold, bool header) {
    std::ostringstream out;
    GRAPH::writeSeqGraphDot(g, out, threshold, header);
    return out.str();
}

// The text must be a graph that dot reads and renders.
void expectDotReads(const std::string& text) {
    ASSERT_TRUE(requireProgram("dot"));
    // The text goes to dot on its standard input. The error output must be empty too, so a mere
    // warning fails the test even when dot ends with status 0.
    CommandResult r = run({"dot", "-Tsvg"}, text);
    EXPECT_EQ(r.status, 0) << r.err << text;
    EXPECT_NE(r.out.find("<svg"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

TEST(SeqGraph, DotText) {
    NamedGraph g;
    // The four vertices cover a plain label, a label with an info character, an empty sequence and
    // a second plain one. Their ids 0 to 3 become part of the dot names, so the order of these
    // calls matters for the expected text.
    g.add("ACG");
    g.add("T", '+');
    g.add("");
    g.add("GG");
    g.edge("ACG=T2");
    g.edge("T>3");
    g.edge("ACG>GG0");
    g.edge("GG>T5");
    // Edges come first, in insertion order, then vertices. A reference edge yields two lines, the
    // labelled one and a red one. With threshold 2 the edge of 2 is dotted, those of 3 and 5 are
    // not, and the edge of 0 stays solid although it lies below the threshold. The info character
    // is appended to the label, "T+", but not to the name.
    const std::string body =
        "\tSV_0_ACG -> SV_1_T [style=dotted,color=grey,label=\"2\"];\n"
        "\tSV_0_ACG -> SV_1_T [color=red];\n"
        "\tSV_1_T -> SV_2_ [label=\"3\"];\n"
        "\tSV_0_ACG -> SV_3_GG [label=\"0\"];\n"
        "\tSV_3_GG -> SV_1_T [label=\"5\"];\n"
        "\tSV_0_ACG [label=\"ACG\",shape=box]\n"
        "\tSV_1_T [label=\"T+\",shape=box]\n"
        "\tSV_2_ [label=\"\",shape=box]\n"
        "\tSV_3_GG [label=\"GG\",shape=box]\n";
    EXPECT_EQ(dotOf(g.graph, 2, false), body);
    const std::string full = dotOf(g.graph, 2, true);
    EXPECT_EQ(full, "digraph assemblyGraphs {\n" + body + "}\n");
    expectDotReads(full);
    // Threshold 3 dots the edge of 3 as well; 0 never is.
    const std::string wide = dotOf(g.graph, 3, false);
    EXPECT_NE(wide.find("SV_1_T -> SV_2_ [style=dotted,color=grey,label=\"3\"];"), std::string::npos);
    EXPECT_NE(wide.find("SV_0_ACG -> SV_3_GG [label=\"0\"];"), std::string::npos);
}

// A k-mer graph over the k-mers of one text, vertex i holding the k-mer at i.
struct KmerChain {
    // The pointers handed to intern() point into this member, so the text lives exactly as long as
    // the factory and the graph beside it.
    std::string text;
    KMerFactory factory;
    int32_t counter = 0;
    GRAPH::SeqKmerGraph graph;
    std::vector<GRAPH::SeqKmerGraph::Vertex> v;

    KmerChain(std::string t, int k, int capacity) : text(std::move(t)), graph(k, &counter, capacity) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        // Adding k to i, rather than subtracting it from the size, keeps the unsigned arithmetic
        // from wrapping when the text is shorter than k; such a text gives no vertices. "ACGTTA"
        // with k = 3 gives ACG, CGT, GTT and TTA.
        for (size_t i = 0; i + size_t(k) <= text.size(); ++i) {
            uint64_t id = factory.intern(bytes + i, k, kmerHash(bytes + i, k));
            GRAPH::MultiSampleKmerVertex data;
            data.kmer = factory.kmer(id);
            data.kmerId = int32_t(id);
            data.id = counter++;
            v.push_back(graph.addVertex(data));
        }
    }
};

TEST(SeqKmerGraph, DotText) {
    KmerChain c("ACGTTA", 3, 2);
    c.graph.vertexData(c.v[1]).info = '+';
    auto e = c.graph.createEdge(true, 2);
    c.graph.addEdge(c.v[0], c.v[1], e);
    // A new k-mer edge keeps only its template's count; the steps and the
    // flush that make "4/1" are the graph edge's own.
    auto e2 = std::get<2>(c.graph.addEdge(c.v[1], c.v[2], c.graph.createEdge(false, 1)));
    c.graph.edgeData(e2).incMultiplicity(3);
    c.graph.edgeData(e2).flushSingleSampleMultiplicity();
    c.graph.addEdge(c.v[3], c.v[1], c.graph.createEdge(false, 7));

    // A vertex with an incoming edge is labelled with its last base, one without with the whole
    // k-mer: CGT and GTT show "T", while ACG and TTA appear in full. In "4/1" the first number is
    // 1 + 3 after the increment.
    const std::string body =
        "\tMV_0_ACG -> MV_1_CGT [style=dotted,color=grey,label=\"2/2\"];\n"
        "\tMV_0_ACG -> MV_1_CGT [color=red];\n"
        "\tMV_1_CGT -> MV_2_GTT [label=\"4/1\"];\n"
        "\tMV_3_TTA -> MV_1_CGT [label=\"7/7\"];\n"
        "\tMV_0_ACG [label=\"ACG\",shape=box]\n"
        "\tMV_1_CGT [label=\"T+\",shape=box]\n"
        "\tMV_2_GTT [label=\"T\",shape=box]\n"
        "\tMV_3_TTA [label=\"TTA\",shape=box]\n";
    std::ostringstream out;
    GRAPH::writeKmerGraphDot(c.graph, out, 2, true);
    EXPECT_EQ(out.str(), "digraph assemblyGraphs {\n" + body + "}\n");
    expectDotReads(out.str());

    // writeDot: always the header, never dotted edges.
    std::ostringstream plain;
    c.graph.writeDot(plain);
    std::string undotted = body;
    // The removed text is 24 characters long and occurs once in the body, so this yields the solid
    // form of the first edge and leaves the red line alone.
    undotted.replace(undotted.find("style=dotted,color=grey,"), 24, "");
    EXPECT_EQ(plain.str(), "digraph assemblyGraphs {\n" + undotted + "}\n");
    expectDotReads(plain.str());
}

TEST(SeqKmerGraph, RemoveVertexWithSelfLoop) {
    KmerChain c("AAAAC", 3, 2);  // AAA AAA AAC: vertices 0 and 1 hold the same k-mer
    // Vertex 0 gets a loop, an outgoing and an incoming edge, so its removal has to clean up its
    // own lists and those of both neighbours.
    c.graph.addEdge(c.v[0], c.v[0], c.graph.createEdge(false, 1));
    c.graph.addEdge(c.v[0], c.v[2], c.graph.createEdge(true, 1));
    c.graph.addEdge(c.v[1], c.v[0], c.graph.createEdge(false, 1));
    EXPECT_TRUE(c.graph.removeVertex(c.v[0]));
    EXPECT_EQ(boost::num_edges(c.graph), 0u);
    EXPECT_EQ(boost::num_vertices(c.graph), 2u);
    EXPECT_EQ(boost::out_degree(c.v[1], c.graph), 0u);
    EXPECT_EQ(boost::in_degree(c.v[2], c.graph), 0u);
    EXPECT_FALSE(c.graph.removeVertex(GRAPH::SeqKmerGraph::nullVertex()));
}

// A vertex keeps its first out- and in-edge inside itself and the rest
// beside it: edges past the first, removed from the middle, and the removal
// of a vertex holding several keep the order in which the edges came.
TEST(SeqGraph, EdgeListsPastTheFirstEdgeKeepTheirOrder) {
    NamedGraph g;
    for (const char* v : {"hub", "a", "b", "c", "d", "x", "y", "z"}) g.add(v);
    for (const char* e : {"hub>a1", "hub>b2", "hub>c3", "hub>d4", "x>hub5", "y>hub6", "z>hub7"}) g.edge(e);
    const SeqGraph& graph = g.graph;
    auto outs = [&](SeqGraph::Vertex v) {
        std::string s;
        for (auto [it, end] = boost::out_edges(v, graph); it != end; ++it) s += g.name(boost::target(*it, graph)) + " ";
        return s;
    };
    auto ins = [&](SeqGraph::Vertex v) {
        std::string s;
        for (auto [it, end] = boost::in_edges(v, graph); it != end; ++it) s += g.name(boost::source(*it, graph)) + " ";
        return s;
    };
    const SeqGraph::Vertex hub = g.byName.at("hub");
    EXPECT_EQ(outs(hub), "a b c d ");
    EXPECT_EQ(ins(hub), "x y z ");
    // b sits in the middle of the out-list, so the edges after it have to close up without
    // changing places.
    boost::remove_edge(hub, g.byName.at("b"), g.graph);
    EXPECT_EQ(outs(hub), "a c d ");
    EXPECT_EQ(ins(g.byName.at("b")), "");
    EXPECT_TRUE(g.graph.removeVertex(g.byName.at("y")));
    EXPECT_EQ(ins(hub), "x z ");
    // The edge that comes back goes to the end of the list, giving "a c d b", and does not return
    // to its old place.
    g.edge("hub>b5");
    EXPECT_EQ(outs(hub), "a c d b ");
    EXPECT_EQ(g.describe(), "hub>a1 hub>c3 hub>d4 x>hub5 z>hub7 hub>b5 | ref:");
    EXPECT_TRUE(g.graph.removeVertex(hub));
    EXPECT_EQ(boost::num_edges(graph), 0u);
    for (const char* v : {"a", "b", "c", "d", "x", "z"}) {
        EXPECT_EQ(boost::in_degree(g.byName.at(v), graph), 0u) << v;
        EXPECT_EQ(boost::out_degree(g.byName.at(v), graph), 0u) << v;
    }
}

// Runs `body` in a fresh private working directory.
template <class Body>
void inTempCwd(const TempDir& dir, Body body) {
    // A failed assertion inside the body leaves just the body, so the former directory is still
    // restored afterwards.
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    body();
    ASSERT_EQ(chdir(here), 0);
}

TEST(SeqGraph, DebugGraphFiles) {
    NamedGraph g;
    g.add("AC");
    g.add("GT");
    g.edge("AC=GT2");
    HCLocalAssembler assembler;
    // The assembler takes its dotted-edge threshold from this value, so it has to match the 2
    // passed to dotOf below.
    assembler.pruneFactor = 2;
    const std::string dot = dotOf(g.graph, 2, true);

    // The contig name carries a '/': the file still lands in the working
    // directory, named with '_'.
    const std::string name =
        GRAPH::graphFileName("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", "../chr/1:0-10", 25);
    EXPECT_EQ(name, ".._chr_1:0-10-sequenceGraph.25.0.0.raw_readthreading_graph.dot");
    TempDir dir;
    inTempCwd(dir, [&] {
        // The two switches work apart from each other: debug writes a file and leaves standard
        // error empty, while debugFlags 4 prints the name and the graph text there and writes no
        // file. The k-mer graph below runs with both set.
        assembler.debug = true;
        testing::internal::CaptureStderr();
        assembler.printSeqGraph(g.graph, "x/" + name);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        assembler.debug = false;
        assembler.debugFlags = 4;
        testing::internal::CaptureStderr();
        assembler.printSeqGraph(g.graph, "y/z.dot");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "y_z.dot\n" + dot);
    });
    EXPECT_EQ(readFile(dir.file("x_" + name)), dot);
    EXPECT_NE(access(dir.file("y_z.dot").c_str(), F_OK), 0);

    KmerChain c("ACGT", 3, 1);
    c.graph.addEdge(c.v[0], c.v[1], c.graph.createEdge(true, 1));
    std::ostringstream kdot;
    GRAPH::writeKmerGraphDot(c.graph, kdot, 2, true);
    inTempCwd(dir, [&] {
        assembler.debug = true;
        assembler.debugFlags = 4;
        testing::internal::CaptureStderr();
        assembler.printKmerGraph(c.graph, "k.dot");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "k.dot\n" + kdot.str());
    });
    EXPECT_EQ(readFile(dir.file("k.dot")), kdot.str());

    // Names are cut to 1023 bytes.
    const std::string longName = GRAPH::graphFileName("%s/%s.dot", std::string(2000, 'c').c_str(), "x");
    EXPECT_EQ(longName, std::string(1023, 'c'));
}

}  // namespace

}  // namespace SeqGraph_test
