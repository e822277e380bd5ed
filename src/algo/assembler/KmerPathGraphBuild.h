#pragma once
// Making the k-mer path graph: from the k-mer graph of the smallest k-mer
// size, and from the path graph of size k as the path graph of size k + 1.
//
// Growing needs no reads: each old path keeps its bases, its first and last
// (k+1)-mers become the new k-mers, and at each old k-mer w an in-path is
// joined to an out-path when a read or the reference holds w with the base
// before it on the in-path and the base after it on the out-path, or, with
// `connect`, when w has a single in-path or a single out-path (and is not a
// reference end). The occurrence lists move along with the (k+1)-mers.
#include <vector>

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/KmerPathGraph.h"

class KMerFactory;

namespace GRAPH {

class SeqKmerGraph;
class ReadSequenceKmerGraphBuilder;

// Fills `pathGraph` (cleared to the graph's k-mer size) with one k-mer per
// branching vertex of `graph` (in-degree or out-degree other than 1, or the
// reference's first or last k-mer), one path per out-edge of a branching
// vertex along its non-branching chain, and each k-mer's occurrences in the
// builder's reference and other sequences. `graph` must be built by
// `builder` from `factory`, one vertex per k-mer (buildGraphAllUnique). The
// process stops when no vertex branches or a reference end is missing.
void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph, KmerPathGraph& pathGraph,
                                     const ReadSequenceKmerGraphBuilder& builder);

// Rewrites `oldGraph` (size k) as `newGraph` (size k + 1; its content is
// cleared). The old paths' bases move into the new graph, so `oldGraph` is
// only good for clearing afterwards. A new k-mer left without paths is
// removed; with addIsolated its k + 1 bases are appended to `isolated`.
// `debug` writes the dumps of every stage to standard error. The process
// stops when a reference occurrence at the reference's start or end has no
// continuing path.
void fixupKmerPathGraph(KmerPathGraph& oldGraph, KmerPathGraph& newGraph, std::vector<HaplotypeInfo>& isolated,
                        bool addIsolated, bool debug, bool connect);

}  // namespace GRAPH
