#pragma once
// Consistency of a sequence graph after a transformation: the structure that
// graphConsistent checks for every graph (each edge in its source's outgoing
// and its target's incoming list and nowhere else), and then what a
// sequence graph adds: no two edges join the same pair of vertices, a vertex
// touched by a reference edge is flagged, and vertex ids are unique and
// below the id counter.
#include <set>
#include <string>
#include <utility>

#include "GraphCheck.h"
#include "algo/assembler/SeqGraph.h"

namespace olvex::test {

// Empty when the graph is consistent; otherwise the problems found.
inline std::string seqGraphProblems(const GRAPH::SeqGraph& g) {
    std::string problems;
    if (testing::AssertionResult structure = graphConsistent(g); !structure)
        problems += std::string(structure.message()) + "; ";
    std::set<int32_t> ids;
    std::set<std::pair<GRAPH::SeqGraph::Vertex, GRAPH::SeqGraph::Vertex>> pairs;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        const GRAPH::SeqGraph::Vertex v = *it;
        const int32_t id = g.vertexData(v).id;
        if (!ids.insert(id).second) problems += "duplicate id " + std::to_string(id) + "; ";
        if (id >= *g.vertexCounter) problems += "id " + std::to_string(id) + " not below the counter; ";
        bool touchesRef = false;
        for (auto [e, eEnd] = boost::out_edges(v, g); e != eEnd; ++e) {
            if (!pairs.insert({v, boost::target(*e, g)}).second) problems += "parallel edges; ";
            touchesRef = touchesRef || g.edgeData(*e).isRef;
        }
        for (auto [e, eEnd] = boost::in_edges(v, g); e != eEnd; ++e) touchesRef = touchesRef || g.edgeData(*e).isRef;
        if (touchesRef && !g.vertexData(v).isRef)
            problems += "vertex " + std::to_string(id) + " has a reference edge but no flag; ";
    }
    return problems;
}

}  // namespace olvex::test
