/*
 * Reconnects branches of the k-mer graph that end or begin away from the reference. For a tail,
 * the code walks up to the vertex where it branches off, follows the other path down, aligns the
 * bases of both and adds an edge into the reference where the matching suffix begins. Heads are
 * handled the other way round: paths and texts run upwards from the reference vertex the head
 * meets, and the head may first be lengthened with new vertices. Alignment fills a
 * DanglingAlignment without touching the graph; only the join and extension steps change it.
 */
#include "algo/assembler/DanglingEnds.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "algo/assembler/GraphPruning.h"
#include "algo/assembler/SmithWaterman.h"

namespace GRAPH {

namespace {

using Vertex = SeqKmerGraph::Vertex;
using Edge = SeqKmerGraph::Edge;

// The scores of the dangling-branch alignments.
constexpr SMITHWATERMAN::AlignScores kDanglingScores{25, -50, -110, -6};

bool weak(const SeqKmerGraph& g, const Edge& e, int32_t pruneFactor) {
    return g.edgeData(e).pruningMultiplicity() < pruneFactor;
}

const uint8_t* kmerBases(const SeqKmerGraph& g, Vertex v) { return g.vertexData(v).kmer->bases; }

// Aligns the dangling bases to the reference bases and drops one trailing
// deletion.
void alignBranch(DanglingAlignment& a) {
    a.cigar.clear();
    SMITHWATERMAN::SWPairwiseAlignment aligner(false, SMITHWATERMAN::LASTCOLUMN);
    SMITHWATERMAN::AlignResult result;
    result.cigar = &a.cigar;
    aligner.align(&result, a.referenceBases.data(), int32_t(a.referenceBases.size()), a.danglingBases.data(),
                  int32_t(a.danglingBases.size()), &kDanglingScores, nullptr, 0);
    // A deletion at the end covers reference bases beyond the last dangling base. Without it the
    // cigar can end in the M that the tail join needs.
    if (!a.cigar.empty() && Cigar::op(a.cigar.back()) == kCigarDel) a.cigar.pop_back();
}

// The M must stand at the end where the join is made, the last element for a tail and the first
// for a head. This also keeps the two join functions from throwing when called through the recover
// functions.
bool acceptable(const Cigar& cigar, bool lastIsMatch) {
    if (cigar.empty() || cigar.size() > 3) return false;
    return Cigar::op(lastIsMatch ? cigar.back() : cigar.front()) == kCigarMatch;
}

}  // namespace

// Each vertex gives exactly one character, so a position in the text is also an index into the
// path. The tail join relies on this.
std::string pathSuffixText(const SeqKmerGraph& g, const std::vector<Vertex>& path) {
    std::string text;
    text.reserve(path.size());
    for (Vertex v : path) {
        const Kmer* k = g.vertexData(v).kmer;
        text += char(k->bases[k->length - 1]);
    }
    return text;
}

// Meant for paths that run upwards: a source vertex adds its whole k-mer backwards. The path CGTA,
// ACGT with ACGT as source gives A and then TGCA, which is ACGTA reversed. The text can therefore
// be longer than the path, by k - 1 characters for a source.
std::string pathExpandedText(const SeqKmerGraph& g, const std::vector<Vertex>& path) {
    std::string text;
    for (Vertex v : path) {
        const Kmer* k = g.vertexData(v).kmer;
        if (boost::in_degree(v, g) == 0) {
            for (int64_t i = k->length; i-- > 0;) text += char(k->bases[i]);
        } else {
            text += char(k->bases[k->length - 1]);
        }
    }
    return text;
}

// Climbs from d while there is one way in and no fork, then turns the path round so that it starts
// at the branching vertex and runs down to the lowest vertex kept.
bool tailBranchPath(const SeqKmerGraph& g, Vertex d, int32_t pruneFactor, std::vector<Vertex>& path) {
    path.clear();
    Vertex v = d;
    while (boost::in_degree(v, g) == 1 && boost::out_degree(v, g) <= 1) {
        const Edge e = *boost::in_edges(v, g).first;
        // The vertex below a weak edge and everything collected further down are dropped; the path
        // starts afresh above the edge.
        if (weak(g, e, pruneFactor))
            path.clear();
        else
            path.push_back(v);
        v = boost::source(e, g);
    }
    path.push_back(v);
    // The walk can also stop at a source or at a merge of several in-edges. Without a second
    // out-edge there is no other path to align against.
    if (boost::out_degree(v, g) < 2) {
        path.clear();
        return false;
    }
    std::reverse(path.begin(), path.end());
    return true;
}

// Descends from h to the first reference vertex. After the reversal that vertex is at index 0 and
// the topmost vertex kept is at the back; a weak edge drops all that lies above it.
bool headJoinPath(const SeqKmerGraph& g, Vertex h, int32_t pruneFactor, std::vector<Vertex>& path) {
    path.clear();
    Vertex v = h;
    // A walk longer than the graph has vertices has gone round a loop of
    // non-reference vertices and can never reach the reference.
    const size_t bound = boost::num_vertices(g);
    size_t steps = 0;
    while (!g.vertexData(v).isRef && boost::out_degree(v, g) == 1) {
        if (++steps > bound) {
            path.clear();
            return false;
        }
        const Edge e = *boost::out_edges(v, g).first;
        if (weak(g, e, pruneFactor))
            path.clear();
        else
            path.push_back(v);
        v = boost::target(e, g);
    }
    path.push_back(v);
    std::reverse(path.begin(), path.end());
    return g.vertexData(v).isRef;
}

bool alignDanglingTail(DanglingEndContext& ctx, Vertex v, int32_t pruneFactor, int32_t minDanglingLength,
                       DanglingAlignment& a) {
    const SeqKmerGraph& g = *ctx.graph;
    a = DanglingAlignment();
    if (!tailBranchPath(g, v, pruneFactor, a.danglingPath)) return false;
    if (isRefSourceVertex(g, a.danglingPath[0])) return false;
    // The count includes the shared branching vertex, so a minimum of 4 needs five vertices. The
    // floor of 1 guarantees that index 1, used next, exists.
    if (a.danglingPath.size() <= size_t(std::max(1, minDanglingLength))) return false;

    // Down the reference from the branching vertex, never into the branch.
    std::vector<Edge> excluded;
    for (auto [e, end] = boost::in_edges(a.danglingPath[1], g); e != end; ++e) excluded.push_back(*e);
    // A walk longer than the graph has vertices has gone round a loop; a
    // graph with a cycle never comes here from the assembler.
    const size_t bound = boost::num_vertices(g);
    Vertex u = a.danglingPath[0];
    while (true) {
        a.referencePath.push_back(u);
        if (boost::out_degree(u, g) == 0 || a.referencePath.size() > bound) break;
        bool refStep = false;
        for (auto [e, end] = boost::out_edges(u, g); e != end; ++e) {
            if (g.edgeData(*e).isRef) {
                u = boost::target(*e, g);
                refStep = true;
                break;
            }
        }
        if (refStep) continue;
        size_t open = 0;
        Vertex only = SeqKmerGraph::nullVertex();
        for (auto [e, end] = boost::out_edges(u, g); e != end; ++e) {
            if (std::find(excluded.begin(), excluded.end(), *e) != excluded.end()) continue;
            ++open;
            only = boost::target(*e, g);
        }
        // Off the reference edges the walk goes on only while exactly one way is open; a fork or a
        // dead end finishes the path.
        if (open != 1) break;
        u = only;
    }
    a.referenceBases = pathSuffixText(g, a.referencePath);
    a.danglingBases = pathSuffixText(g, a.danglingPath);
    alignBranch(a);
    return true;
}

bool alignDanglingHead(DanglingEndContext& ctx, Vertex v, int32_t pruneFactor, int32_t minDanglingLength,
                       DanglingAlignment& a) {
    const SeqKmerGraph& g = *ctx.graph;
    a = DanglingAlignment();
    if (!headJoinPath(g, v, pruneFactor, a.danglingPath)) return false;
    if (isRefSinkVertex(g, a.danglingPath[0])) return false;
    if (a.danglingPath.size() <= size_t(std::max(0, minDanglingLength))) return false;

    // Up the reference edges from the vertex the head runs into.
    const size_t bound = boost::num_vertices(g);
    Vertex u = a.danglingPath[0];
    while (true) {
        a.referencePath.push_back(u);
        if (a.referencePath.size() > bound) break;  // a loop of reference edges
        bool refStep = false;
        for (auto [e, end] = boost::in_edges(u, g); e != end; ++e) {
            if (g.edgeData(*e).isRef) {
                u = boost::source(*e, g);
                refStep = true;
                break;
            }
        }
        // Unlike the walk down for a tail, this one never leaves the reference edges.
        if (!refStep) break;
    }
    a.referenceBases = pathExpandedText(g, a.referencePath);
    a.danglingBases = pathExpandedText(g, a.danglingPath);
    alignBranch(a);
    return true;
}

// Adds the edge from the last dangling vertex before the common suffix to the first reference
// vertex inside it. For GATCCA against GCTCCA with 6M, the suffix TCCA gives m = 4, altIndex = 6 -
// 4 - 1 = 1 and refIndex = 5 - 4 + 1 = 2, so dangling vertex 1 leads to reference vertex 2.
int joinTailToReference(DanglingEndContext& ctx, DanglingAlignment& a) {
    if (a.cigar.empty() || Cigar::op(a.cigar.back()) != kCigarMatch)
        throw std::runtime_error("The last cigar is not M");
    const int refLength = a.cigar.getReferenceLength();
    const int lastRefIndex = refLength - 1;
    int suffixMatch = 0;
    for (int d = int(a.danglingBases.size()) - 1, r = lastRefIndex;
         d >= 0 && r >= 0 && size_t(r) < a.referenceBases.size() &&
         a.danglingBases[size_t(d)] == a.referenceBases[size_t(r)];
         --d, --r)
        ++suffixMatch;
    // The suffix may agree beyond an indel, but indices counted back from the end only fit the
    // alignment within its last M.
    const int m = std::min(suffixMatch, int(Cigar::length(a.cigar.back())));
    if (m == 0) return 0;
    const int altIndex = std::max(a.cigar.getReadLength() - m - 1, 0);
    int refIndex = lastRefIndex - m + 1;
    // With 3D4M and m = 4, altIndex is clamped to 0, whose base already matches reference index 3.
    // The edge must therefore enter one further down, at 4.
    if (Cigar::op(a.cigar.front()) == kCigarDel && int(Cigar::length(a.cigar.front())) + m == refLength) ++refIndex;
    // Index 0 is the branching vertex itself, and an edge back to it would close a cycle.
    if (refIndex == 0) return 0;
    // The alignment can place the join past the walked reference path (a
    // leading deletion of all but the last reference base): no vertex to
    // join there.
    if (size_t(refIndex) >= a.referencePath.size() || size_t(altIndex) >= a.danglingPath.size()) return 0;
    SeqKmerGraph& g = *ctx.graph;
    g.addEdge(a.danglingPath[size_t(altIndex)], a.referencePath[size_t(refIndex)], g.createEdge(false, 1));
    return 1;
}

int joinHeadToReference(DanglingEndContext& ctx, DanglingAlignment& a) {
    if (a.cigar.empty() || Cigar::op(a.cigar.front()) != kCigarMatch)
        throw std::runtime_error("The first Cigar element is not M");
    SeqKmerGraph& g = *ctx.graph;
    const int L = int(Cigar::length(a.cigar.front()));
    // Without a positive setting, one mismatch is allowed per full k bases of the first M, and at
    // least one: with k = 25, L = 55 allows 2 and L = 20 allows 1.
    const int allowance = ctx.maxHeadMismatches > 0 ? ctx.maxHeadMismatches : std::max(1, L / g.kmerSize);
    int mismatches = 0;
    int idx = -1;
    for (int i = 0; i < L; ++i) {
        // A match run never reaches past either text; the test only guards it.
        if (size_t(i) >= a.danglingBases.size() || size_t(i) >= a.referenceBases.size()) break;
        if (a.danglingBases[size_t(i)] == a.referenceBases[size_t(i)]) continue;
        if (++mismatches > allowance) return 0;
        // The texts run upwards, so this ends as the mismatch farthest from the reference vertex;
        // above it the run agrees and the head can be hung onto the reference.
        idx = i;
    }
    // An idx of -1 means that no base differed. The upper limit ensures a reference vertex at idx
    // + 1 to join from.
    if (idx <= 0 || size_t(idx) >= a.referencePath.size() - 1) return 0;
    // Made before any change: a graph that cannot make edges refuses here,
    // never halfway through an extension.
    const MultiSampleEdge joining = g.createEdge(false, 1);
    // The expanded text reaches into the top k-mer's bases, where the path has no vertices. With 5
    // vertices and idx = 7, n is 4; the extension swaps the top vertex for 4 new ones, making 8,
    // so index 7 exists.
    if (size_t(idx) >= a.danglingPath.size() && !extendHeadAlongReference(ctx, a, idx - int(a.danglingPath.size()) + 2))
        return 0;
    g.addEdge(a.referencePath[size_t(idx) + 1], a.danglingPath[size_t(idx)], joining);
    return 1;
}

// Replaces the top vertex of the head by n vertices whose k-mers lead up towards reference vertex
// r, and leaves the final edge from r to the caller. When it returns false, the graph and the path
// are unchanged.
bool extendHeadAlongReference(DanglingEndContext& ctx, DanglingAlignment& a, int32_t n) {
    SeqKmerGraph& g = *ctx.graph;
    // n never exceeds k after a head alignment (the text of a head holds
    // the top k-mer once); a larger n would read past a k-mer's bases.
    if (n < 1 || n > g.kmerSize || a.danglingPath.empty()) return false;
    const size_t r = a.danglingPath.size() - 1 + size_t(n);
    if (r >= a.referencePath.size()) return false;
    // The top vertex must lie above the head's reference vertex and keep its
    // one out-edge: the reference vertex itself is never cut loose.
    const Vertex t = a.danglingPath.back();
    if (a.danglingPath.size() < 2 || boost::out_degree(t, g) == 0) return false;
    const MultiSampleEdge templateEdge = g.createEdge(false, 1);
    const int64_t k = g.kmerSize;

    // The first n bases of the reference k-mer followed by the whole top k-mer make n + k bytes,
    // enough for a k-mer at each offset from 0 to n.
    auto text =
        std::make_unique<std::string>(reinterpret_cast<const char*>(kmerBases(g, a.referencePath[r])), size_t(n));
    text->append(reinterpret_cast<const char*>(kmerBases(g, t)), size_t(k));
    const uint8_t* bytes = ctx.factory->ownString(std::move(text));

    a.danglingPath.pop_back();
    const Edge old = *boost::out_edges(t, g).first;
    Vertex prev = boost::target(old, g);
    // The multiplicity is copied while the edge still exists, because its data goes with it; every
    // new edge then carries the same support.
    const int32_t multiplicity = g.edgeData(old).multiplicity;
    boost::remove_edge(old, g);

    // Offset n spells the old top k-mer again and is linked to its former successor; each smaller
    // offset lies one base higher and points to the vertex just made. Offset 0 is left out, since
    // the caller joins the reference vertex there.
    for (int32_t offset = n; offset >= 1; --offset) {
        const uint8_t* at = bytes + offset;
        const uint64_t id = ctx.factory->intern(at, k, kmerHash(at, k));
        MultiSampleKmerVertex data;
        data.kmer = ctx.factory->kmer(id);
        data.kmerId = int32_t(id);
        data.id = (*g.vertexCounter)++;
        const Vertex made = g.addVertex(data);
        const Edge edge = std::get<2>(g.addEdge(made, prev, templateEdge));
        g.edgeData(edge).multiplicity = multiplicity;
        a.danglingPath.push_back(made);
        prev = made;
    }
    return true;
}

int recoverDanglingTail(DanglingEndContext& ctx, Vertex v, int32_t pruneFactor, int32_t minDanglingLength) {
    if (boost::out_degree(v, *ctx.graph) > 0)
        throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
    DanglingAlignment a;
    // A tail that cannot be aligned or has an unsuitable cigar is not an error; it counts as 0
    // joins and the graph stays as it was.
    if (!alignDanglingTail(ctx, v, pruneFactor, minDanglingLength, a) || !acceptable(a.cigar, true)) return 0;
    return joinTailToReference(ctx, a);
}

int recoverDanglingHead(DanglingEndContext& ctx, Vertex v, int32_t pruneFactor, int32_t minDanglingLength) {
    DanglingAlignment a;
    if (!alignDanglingHead(ctx, v, pruneFactor, minDanglingLength, a) || !acceptable(a.cigar, false)) return 0;
    return joinHeadToReference(ctx, a);
}

void recoverDanglingTails(DanglingEndContext& ctx, int32_t pruneFactor, int32_t minDanglingLength) {
    SeqKmerGraph& g = *ctx.graph;
    // Joins only add edges: the vertex list stays as it is while it is walked.
    for (auto [it, end] = boost::vertices(g); it != end; ++it)
        if (boost::out_degree(*it, g) == 0 && !isRefSinkVertex(g, *it))
            recoverDanglingTail(ctx, *it, pruneFactor, minDanglingLength);
}

void recoverDanglingHeads(DanglingEndContext& ctx, int32_t pruneFactor, int32_t minDanglingLength) {
    SeqKmerGraph& g = *ctx.graph;
    // Recovering a head can add vertices, so the sources are collected before the first change
    // instead of walking the vertex list while it grows.
    std::vector<Vertex> candidates;
    for (auto [it, end] = boost::vertices(g); it != end; ++it)
        if (boost::in_degree(*it, g) == 0 && !isRefSourceVertex(g, *it)) candidates.push_back(*it);
    for (Vertex v : candidates) recoverDanglingHead(ctx, v, pruneFactor, minDanglingLength);
}

}  // namespace GRAPH
