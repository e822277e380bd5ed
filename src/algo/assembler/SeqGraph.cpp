/*
 * Formats the edges and vertices of the sequence graph as label text.
 */
#include "algo/assembler/SeqGraph.h"

namespace GRAPH {

std::string SimpleEdge::toString() const { return std::to_string(multiplicity); }

std::string SeqStringVertex::toString() const { return "SV_" + std::to_string(id) + "_" + sequence; }

}  // namespace GRAPH
