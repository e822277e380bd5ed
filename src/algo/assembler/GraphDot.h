#pragma once
// The assembly graphs as dot text, and the names of the debug graph files.
//
// An edge line reads
//     <tab>SRC -> DST [style=dotted,color=grey,label="LABEL"];
// with the style only for 0 < multiplicity <= threshold; a reference edge
// adds <tab>SRC -> DST [color=red]; on the next line. A vertex line reads
//     <tab>TEXT [label="LABEL<info>",shape=box]
// (quoted label, info character only when set). Edges come first, then
// vertices, each in insertion order.
#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/Logger.h"

namespace GRAPH {

template <class V, class E>
class SeqBaseGraph;
struct SeqStringVertex;
class SimpleEdge;
class SeqKmerGraph;
using SeqGraph = SeqBaseGraph<SeqStringVertex, SimpleEdge>;

// Vertex labels are the vertex's sequence. With `header`, the text is
// wrapped in "digraph assemblyGraphs {" and "}".
void writeSeqGraphDot(const SeqGraph& graph, std::ostream& out, int32_t threshold, bool header);
// Vertex labels are the last base of the k-mer for a vertex with an incoming
// edge, else the whole k-mer; edge labels "multiplicity/smallest kept value".
void writeKmerGraphDot(const SeqKmerGraph& graph, std::ostream& out, int32_t threshold, bool header);

// A debug graph file name from a printf format: formatted into at most 1023
// bytes, every '/' turned into '_'. The names carry contig names of the
// input, and a debug file is always written into the working directory.
std::string graphFileName(const char* format, ...) OLVEX_LOG_PRINTF_LIKE(1, 2);
// `name` with every '/' turned into '_'.
std::string flattenGraphFileName(const std::string& name);
// Writes `text` into the new file `name`, created exclusively with mode 0600
// like every other file the run makes: whatever already has the name, a
// planted symbolic link included, is left alone. False with errno when the
// file cannot be created or written (a partial file is removed).
bool writeGraphFile(const std::string& name, const std::string& text);

// The hook run after every debug graph file is written; it checks nothing
// and returns 1.
int compareGraphFile(const char* name);

}  // namespace GRAPH
