#pragma once
// Consistency of a sequence graph after a transformation: every edge sits in
// its source's outgoing and its target's incoming list and nowhere else, no
// two edges join the same pair of vertices, a vertex touched by a reference
// edge is flagged, and vertex ids are unique and below the id counter.
#include <map>
#include <set>
#include <string>

#include "algo/assembler/SeqGraph.h"

namespace olvex::test {

// Empty when the graph is consistent; otherwise the problems found.
inline std::string seqGraphProblems(const GRAPH::SeqGraph& g) {
    std::string problems;
    std::set<GRAPH::SeqGraph::Vertex> vertices;
    std::set<int32_t> ids;
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        vertices.insert(*it);
        const int32_t id = g.vertexData(*it).id;
        if (!ids.insert(id).second) problems += "duplicate id " + std::to_string(id) + "; ";
        if (id >= *g.vertexCounter) problems += "id " + std::to_string(id) + " not below the counter; ";
    }
    size_t outCount = 0, inCount = 0;
    std::set<std::pair<GRAPH::SeqGraph::Vertex, GRAPH::SeqGraph::Vertex>> pairs;
    for (GRAPH::SeqGraph::Vertex v : vertices) {
        bool touchesRef = false;
        for (auto [e, end] = boost::out_edges(v, g); e != end; ++e, ++outCount) {
            if (boost::source(*e, g) != v) problems += "outgoing edge with another source; ";
            if (!vertices.count(boost::target(*e, g))) problems += "edge to a vertex outside the graph; ";
            if (!pairs.insert({v, boost::target(*e, g)}).second) problems += "parallel edges; ";
            touchesRef = touchesRef || g.edgeData(*e).isRef;
        }
        for (auto [e, end] = boost::in_edges(v, g); e != end; ++e, ++inCount) {
            if (boost::target(*e, g) != v) problems += "incoming edge with another target; ";
            if (!vertices.count(boost::source(*e, g))) problems += "edge from a vertex outside the graph; ";
            touchesRef = touchesRef || g.edgeData(*e).isRef;
        }
        if (touchesRef && !g.vertexData(v).isRef)
            problems += "vertex " + std::to_string(g.vertexData(v).id) + " has a reference edge but no flag; ";
    }
    const size_t edges = boost::num_edges(g);
    if (outCount != edges || inCount != edges) problems += "edge lists disagree with the edge count; ";
    for (auto [e, end] = boost::edges(g); e != end; ++e)
        if (!vertices.count(boost::source(*e, g)) || !vertices.count(boost::target(*e, g)))
            problems += "listed edge with a missing endpoint; ";
    return problems;
}

}  // namespace olvex::test
