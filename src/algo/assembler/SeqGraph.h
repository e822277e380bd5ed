#pragma once
// The assembly graphs over a Boost.Graph adjacency list: out-edges of a
// vertex in a vector (its first edge inside the vertex), vertices in a list
// (a vertex descriptor is a stable pointer that survives adding and
// removing other vertices), bidirectional (every vertex also keeps its
// incoming edges), edges in a list. Vertices and
// edges are enumerated in the order they were added, and later steps rely on
// that order to rank haplotypes.
//
// DirectedGraph<V, E> holds the vertex data V and the edge data E beside a
// colour mark and a 64-bit index slot per vertex and a colour mark per edge,
// the working storage of the graph algorithms (0 unvisited, 1 discovered,
// 4 finished; on edges 4 marks an edge to keep). SeqBaseGraph adds the k-mer
// size, the cached reference ends and the vertex id counter. The sequence
// graph is SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>; the k-mer
// graph is SeqKmerGraph (KmerGraph.h).
//
// A graph belongs to the one thread that assembles its region.
#include <boost/container/small_vector.hpp>
#include <boost/graph/adjacency_list.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>

namespace GRAPH {
// The selector of a vertex's out- and in-edge lists: a vector whose first
// edge lives inside the vertex. Most vertices of a k-mer graph have one edge
// each way, and two heap blocks per vertex were a large share of building
// the graph; order, erasure and growth are those of a vector.
struct edgeVecS {};
}  // namespace GRAPH

namespace boost {
template <class ValueType>
struct container_gen<GRAPH::edgeVecS, ValueType> {
    using type = boost::container::small_vector<ValueType, 1>;
};
template <>
struct parallel_edge_traits<GRAPH::edgeVecS> {
    using type = allow_parallel_edge_tag;
};
}  // namespace boost

// Found by argument-dependent lookup from the adjacency list's helpers.
namespace boost::container {
template <class T, std::size_t N, class A, class O>
graph_detail::vector_tag container_category(const small_vector<T, N, A, O>&) {
    return graph_detail::vector_tag();
}
template <class T, std::size_t N, class A, class O>
graph_detail::unstable_tag iterator_stability(const small_vector<T, N, A, O>&) {
    return graph_detail::unstable_tag();
}
}  // namespace boost::container

namespace boost::graph_detail {
template <class T, std::size_t N, class A, class O>
struct container_traits<boost::container::small_vector<T, N, A, O>> {
    using category = vector_tag;
    using iterator_stability = unstable_tag;
};
}  // namespace boost::graph_detail

namespace GRAPH {

struct vertex_data_t {
    using kind = boost::vertex_property_tag;
};
struct edge_data_t {
    using kind = boost::edge_property_tag;
};

// The edge data of the sequence graph and the base of the k-mer graph's.
class SimpleEdge {
public:
    SimpleEdge() = default;
    SimpleEdge(int32_t multiplicity, bool isRef) : multiplicity(multiplicity), isRef(isRef) {}
    SimpleEdge(const SimpleEdge&) = default;
    SimpleEdge& operator=(const SimpleEdge&) = default;
    virtual ~SimpleEdge() = default;

    // The edge's dot label: the multiplicity in decimal.
    virtual std::string toString() const;

    int32_t multiplicity = 0;  // sequences that made the step, or a merged sum
    bool isRef = false;        // the reference made the step
};

// The vertex data of the sequence graph.
struct SeqStringVertex {
    std::string sequence;  // may be empty
    char info = 0;         // 0 for none; the mark of the k-mer vertex it came from
    bool isRef = false;    // set when a reference edge is added to or from it
    int32_t id = 0;        // from the graph's vertex counter

    // "SV_<id>_<sequence>".
    std::string toString() const;
};

template <class V, class E>
using GraphStorage = boost::adjacency_list<
    edgeVecS, boost::listS, boost::bidirectionalS,
    boost::property<boost::vertex_color_t, boost::default_color_type,
                    boost::property<boost::vertex_index1_t, uint64_t, boost::property<vertex_data_t, V>>>,
    boost::property<boost::edge_color_t, boost::default_color_type, boost::property<edge_data_t, E>>,
    boost::no_property, boost::listS>;

template <class V, class E>
class DirectedGraph : public GraphStorage<V, E> {
public:
    using Storage = GraphStorage<V, E>;
    using Vertex = typename boost::graph_traits<Storage>::vertex_descriptor;
    using Edge = typename boost::graph_traits<Storage>::edge_descriptor;

    DirectedGraph() = default;
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;
    virtual ~DirectedGraph() = default;

    // Removes every edge into and out of `v` (an edge from v to itself
    // once), then `v`; false for a null vertex. The vertex and its edges are
    // freed at once: a walk holds the vertices it still visits, or marks
    // edges and removes them after its work list is done.
    virtual bool removeVertex(Vertex v);

    static Vertex nullVertex() { return Storage::null_vertex(); }

    // Appends a vertex with empty edge vectors holding `data`.
    Vertex addVertex(const V& data) {
        Vertex v = boost::add_vertex(*this);
        vertexData(v) = data;
        return v;
    }
    // Appends an edge from u to w without looking for an existing one.
    Edge appendEdge(Vertex u, Vertex w, const E& data) {
        Edge e = boost::add_edge(u, w, *this).first;
        edgeData(e) = data;
        return e;
    }

    V& vertexData(Vertex v) { return boost::get(vertex_data_t(), *this)[v]; }
    const V& vertexData(Vertex v) const { return boost::get(vertex_data_t(), *this)[v]; }
    E& edgeData(Edge e) { return boost::get(edge_data_t(), *this)[e]; }
    const E& edgeData(Edge e) const { return boost::get(edge_data_t(), *this)[e]; }

    // True when `v` is one of the graph's vertices.
    bool containsVertex(Vertex v) const {
        for (auto [it, end] = boost::vertices(*this); it != end; ++it)
            if (*it == v) return true;
        return false;
    }
};

template <class V, class E>
bool DirectedGraph<V, E>::removeVertex(Vertex v) {
    if (v == nullVertex()) return false;
    // clear_vertex takes a self-loop out of the vertex's incoming edges while
    // it walks the outgoing ones, so the loop's edge data is destroyed once.
    boost::clear_vertex(v, *this);
    boost::remove_vertex(v, *this);
    return true;
}

template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    using Base = DirectedGraph<V, E>;
    using typename Base::Edge;
    using typename Base::Vertex;

    // An empty graph; throws std::runtime_error "kmerSize must >= 1" for a
    // k-mer size below 1. `vertexCounter` is not owned: new vertices take
    // their ids from it.
    SeqBaseGraph(int32_t kmerSize, int32_t* vertexCounter) : kmerSize(kmerSize), vertexCounter(vertexCounter) {
        if (kmerSize < 1) throw std::runtime_error("kmerSize must >= 1");
    }

    // The cached reference source when set (null once it has left the
    // graph); otherwise the first vertex with no incoming reference edge
    // and an outgoing one, or the only vertex of a one-vertex graph.
    Vertex findRefSource() const { return findRefEnd(refSource, true); }
    // The mirror image: no outgoing reference edge and an incoming one.
    Vertex findRefSink() const { return findRefEnd(refSink, false); }

    // Adds e's multiplicity to the edge from u to w when there is one (its
    // reference flag becomes set when e's is; the vertices stay as they
    // are). Otherwise appends a copy of e from u to w and, for a reference
    // edge, sets the reference flags of u and w. Returns the source, the
    // target and the edge.
    std::tuple<Vertex, Vertex, Edge> addEdge(Vertex u, Vertex w, const E& e) {
        for (auto [it, end] = boost::out_edges(u, *this); it != end; ++it) {
            if (boost::target(*it, *this) != w) continue;
            E& have = this->edgeData(*it);
            have.multiplicity += e.multiplicity;
            if (e.isRef) have.isRef = true;
            return {u, w, *it};
        }
        Edge made = this->appendEdge(u, w, e);
        if (e.isRef) {
            this->vertexData(u).isRef = true;
            this->vertexData(w).isRef = true;
        }
        return {u, w, made};
    }

    // Drops every vertex and edge; the fields stay as they are.
    void clearGraph() { this->Base::Storage::clear(); }

    int32_t kmerSize;
    Vertex refSource = Base::nullVertex();
    Vertex refSink = Base::nullVertex();
    int32_t* vertexCounter;  // not owned

private:
    Vertex findRefEnd(Vertex cached, bool source) const;
};

template <class V, class E>
typename SeqBaseGraph<V, E>::Vertex SeqBaseGraph<V, E>::findRefEnd(Vertex cached, bool source) const {
    if (cached != Base::nullVertex()) return this->containsVertex(cached) ? cached : Base::nullVertex();
    const bool single = boost::num_vertices(*this) == 1;
    for (auto [it, end] = boost::vertices(*this); it != end; ++it) {
        const Vertex v = *it;
        bool refIn = false, refOut = false;
        for (auto [e, eEnd] = boost::in_edges(v, *this); e != eEnd && !refIn; ++e) refIn = this->edgeData(*e).isRef;
        for (auto [e, eEnd] = boost::out_edges(v, *this); e != eEnd && !refOut; ++e) refOut = this->edgeData(*e).isRef;
        const bool closed = source ? refIn : refOut;
        const bool open = source ? refOut : refIn;
        if (!closed && (open || single)) return v;
    }
    return Base::nullVertex();
}

using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

}  // namespace GRAPH
