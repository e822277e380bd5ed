#pragma once
// Test helpers for the assembly graphs: the structural consistency check
// that every graph test runs after each operation, descriptions of k-mer
// graphs small enough to compare by eye, and the dot reader check.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/SeqGraph.h"
#include "support/TestSupport.h"

namespace olvex::test {

// Every edge of the edge list sits in its source's out-list and its
// target's in-list, both ends are listed vertices, and every vertex's
// out- and in-lists hold only listed edges that start (end) at it. Run under
// AddressSanitizer, a stale edge or vertex also shows as a use after free.
template <class G>
testing::AssertionResult graphConsistent(const G& g) {
    std::set<typename G::Vertex> vertices;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) vertices.insert(*it);
    if (vertices.size() != boost::num_vertices(g)) return testing::AssertionFailure() << "vertex count";
    std::set<const void*> edges;
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const auto e = *it;
        edges.insert(e.get_property());
        const auto u = boost::source(e, g), w = boost::target(e, g);
        if (!vertices.count(u) || !vertices.count(w)) return testing::AssertionFailure() << "edge end not listed";
        int inOut = 0, inIn = 0;
        for (auto [o, oEnd] = boost::out_edges(u, g); o != oEnd; ++o) inOut += (*o).get_property() == e.get_property();
        for (auto [i, iEnd] = boost::in_edges(w, g); i != iEnd; ++i) inIn += (*i).get_property() == e.get_property();
        if (inOut != 1 || inIn != 1)
            return testing::AssertionFailure()
                   << "edge held " << inOut << " times by its source, " << inIn << " times by its target";
        (void)g.edgeData(e).toString();  // reads the edge's data
    }
    if (edges.size() != boost::num_edges(g)) return testing::AssertionFailure() << "edge count";
    size_t outs = 0, ins = 0;
    for (auto v : vertices) {
        for (auto [o, oEnd] = boost::out_edges(v, g); o != oEnd; ++o, ++outs)
            if (!edges.count((*o).get_property()) || boost::source(*o, g) != v)
                return testing::AssertionFailure() << "out-edge not in the edge list";
        for (auto [i, iEnd] = boost::in_edges(v, g); i != iEnd; ++i, ++ins)
            if (!edges.count((*i).get_property()) || boost::target(*i, g) != v)
                return testing::AssertionFailure() << "in-edge not in the edge list";
    }
    if (outs != edges.size() || ins != edges.size())
        return testing::AssertionFailure()
               << outs << " out- and " << ins << " in-entries for " << edges.size() << " edges";
    return testing::AssertionSuccess();
}

inline std::string kmerText(const GRAPH::SeqKmerGraph& g, GRAPH::SeqKmerGraph::Vertex v) {
    const Kmer* k = g.vertexData(v).kmer;
    return std::string(reinterpret_cast<const char*>(k->bases), size_t(k->length));
}

// "SRC>DST total/kept" per edge in edge order ('=' for a reference edge),
// vertices named by their k-mers, then "|" and every vertex's k-mer with
// its info mark and '*' when its reference flag is set.
inline std::string describe(const GRAPH::SeqKmerGraph& g) {
    std::string s;
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const GRAPH::MultiSampleEdge& e = g.edgeData(*it);
        s += kmerText(g, boost::source(*it, g)) + (e.isRef ? "=" : ">") + kmerText(g, boost::target(*it, g)) + " " +
             e.toString() + " ";
    }
    s += "|";
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        const GRAPH::MultiSampleKmerVertex& v = g.vertexData(*it);
        s += " " + kmerText(g, *it);
        if (v.info) s += v.info;
        if (v.isRef) s += "*";
    }
    return s;
}

// The dot text is read by graphviz without complaint.
inline void expectDotAccepted(const std::string& text) {
    ASSERT_TRUE(requireProgram("dot"));
    CommandResult r = run({"dot", "-Tsvg"}, text);
    EXPECT_EQ(r.status, 0) << r.err << text;
    EXPECT_NE(r.out.find("<svg"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

}  // namespace olvex::test
