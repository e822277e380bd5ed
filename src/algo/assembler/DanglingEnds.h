#pragma once
// Dangling-end recovery in a read-threading graph. A read that carries a
// variant near its end leaves the reference path and never comes back: its
// last k-mers form a branch ending in a vertex without out-edges (a dangling
// tail). A read that begins with a variant makes a branch that starts in a
// vertex without in-edges and runs into the reference (a dangling head).
// The branch's bases are aligned to the reference path beside it and, when
// the alignment is simple enough, one edge joins the branch to the
// reference, so that haplotypes through the branch can be found later.
//
// Paths hold vertices, never edges: a vertex stays in the graph for the
// whole recovery (head extension removes one edge and adds vertices, tail
// and head joins add edges), so a held vertex is always valid.
#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/Cigar.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerGraph.h"

namespace GRAPH {

struct DanglingEndContext {
    // Mismatches a head join allows; 0 or less derives the allowance from
    // the length of the first match run.
    int32_t maxHeadMismatches = -1;
    KMerFactory* factory = nullptr;  // the graph's; receives the k-mers of head extensions
    SeqKmerGraph* graph = nullptr;
};

struct DanglingAlignment {
    std::vector<SeqKmerGraph::Vertex> danglingPath;
    std::vector<SeqKmerGraph::Vertex> referencePath;
    std::string danglingBases;
    std::string referenceBases;
    Cigar cigar;
};

// Every vertex without out-edges that is not the reference sink, in vertex
// order (vertices reached after joins included), through
// recoverDanglingTail.
void recoverDanglingTails(DanglingEndContext& ctx, int32_t pruneFactor, int32_t minDanglingLength);
// Every vertex without in-edges that is not the reference source, collected
// before the first attempt, through recoverDanglingHead.
void recoverDanglingHeads(DanglingEndContext& ctx, int32_t pruneFactor, int32_t minDanglingLength);

// 1 when an edge joined the tail ending at `v` to the reference path, else
// 0. std::runtime_error "recover dangling tail for vertex out-degree > 0"
// for a vertex with an out-edge.
int recoverDanglingTail(DanglingEndContext& ctx, SeqKmerGraph::Vertex v, int32_t pruneFactor,
                        int32_t minDanglingLength);
// 1 when an edge joined the head starting at `v` to the reference path.
int recoverDanglingHead(DanglingEndContext& ctx, SeqKmerGraph::Vertex v, int32_t pruneFactor,
                        int32_t minDanglingLength);

// The tail's path: from the branching vertex above it (element 0) down to
// the lowest vertex that no weak edge cuts off. False, with an empty path,
// when the walk up ends at a vertex that does not branch.
bool tailBranchPath(const SeqKmerGraph& graph, SeqKmerGraph::Vertex v, int32_t pruneFactor,
                    std::vector<SeqKmerGraph::Vertex>& path);
// The head's path: from the reference vertex it runs into (element 0) up to
// the highest vertex that no weak edge cuts off. False when the walk down
// ends before a reference vertex.
bool headJoinPath(const SeqKmerGraph& graph, SeqKmerGraph::Vertex v, int32_t pruneFactor,
                  std::vector<SeqKmerGraph::Vertex>& path);

bool alignDanglingTail(DanglingEndContext& ctx, SeqKmerGraph::Vertex v, int32_t pruneFactor, int32_t minDanglingLength,
                       DanglingAlignment& out);
bool alignDanglingHead(DanglingEndContext& ctx, SeqKmerGraph::Vertex v, int32_t pruneFactor, int32_t minDanglingLength,
                       DanglingAlignment& out);

// 1 when the joining edge was added. std::runtime_error "The last cigar is
// not M" / "The first Cigar element is not M" for a cigar the recovery
// would have refused.
int joinTailToReference(DanglingEndContext& ctx, DanglingAlignment& alignment);
int joinHeadToReference(DanglingEndContext& ctx, DanglingAlignment& alignment);

// Moves the head's top vertex `n` bases along the reference: a chain of n
// new vertices replaces its out-edge, and the dangling path ends in the
// last of them. False, with nothing changed, when the reference path is too
// short or the head has no vertex above its reference vertex.
bool extendHeadAlongReference(DanglingEndContext& ctx, DanglingAlignment& alignment, int32_t n);

// The last base of each vertex's k-mer, in path order.
std::string pathSuffixText(const SeqKmerGraph& graph, const std::vector<SeqKmerGraph::Vertex>& path);
// Per vertex in path order: its whole k-mer reversed when it has no
// in-edge, else its last base.
std::string pathExpandedText(const SeqKmerGraph& graph, const std::vector<SeqKmerGraph::Vertex>& path);

}  // namespace GRAPH
