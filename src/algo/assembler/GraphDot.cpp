/*
 * Renders assembly graphs as Graphviz text and saves text to newly created files. Both graph kinds
 * share one template, edges first and vertices after, and differ only in how vertexLabel names a
 * vertex. writeGraphFile uses the name as given, so slashes are replaced only if the name went
 * through graphFileName or flattenGraphFileName before.
 */
#include "algo/assembler/GraphDot.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ostream>

#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/SeqGraph.h"
#include "base/PartFile.h"
#include "base/RunFiles.h"
#include "base/WriteWhole.h"

namespace GRAPH {

namespace {

std::string vertexLabel(const SeqGraph& g, SeqGraph::Vertex v) { return g.vertexData(v).sequence; }

std::string vertexLabel(const SeqKmerGraph& g, SeqKmerGraph::Vertex v) {
    const Kmer* kmer = g.vertexData(v).kmer;
    if (!kmer || kmer->length == 0) return std::string();
    const char* bases = reinterpret_cast<const char*>(kmer->bases);
    // A vertex with predecessors adds one base to them, so labels along a path spell the sequence:
    // ACG, CGT, GTA show as ACG, T, A.
    if (boost::in_degree(v, g) > 0) return std::string(1, bases[kmer->length - 1]);
    return std::string(bases, size_t(kmer->length));
}

template <class G>
void writeDot(const G& g, std::ostream& out, int32_t threshold, bool header) {
    if (header) out << "digraph assemblyGraphs {\n";
    for (auto [it, end] = boost::edges(g); it != end; ++it) {
        const auto& e = g.edgeData(*it);
        const std::string source = g.vertexData(boost::source(*it, g)).toString();
        const std::string target = g.vertexData(boost::target(*it, g)).toString();
        out << '\t' << source << " -> " << target << " [";
        if (e.multiplicity > 0 && e.multiplicity <= threshold) out << "style=dotted,color=grey,";
        out << "label=\"" << e.toString() << "\"];\n";
        // A second statement for the same pair draws a parallel red edge beside the labelled one.
        if (e.isRef) out << '\t' << source << " -> " << target << " [color=red];\n";
    }
    for (auto [it, end] = boost::vertices(g); it != end; ++it) {
        const auto& v = g.vertexData(*it);
        out << '\t' << v.toString() << " [label=\"" << vertexLabel(g, *it);
        if (v.info != 0) out << v.info;
        out << "\",shape=box]\n";
    }
    if (header) out << "}\n";
}

}  // namespace

void writeSeqGraphDot(const SeqGraph& graph, std::ostream& out, int32_t threshold, bool header) {
    writeDot(graph, out, threshold, header);
}

void writeKmerGraphDot(const SeqKmerGraph& graph, std::ostream& out, int32_t threshold, bool header) {
    writeDot(graph, out, threshold, header);
}

std::string graphFileName(const char* format, ...) {
    // Longer results are cut to 1023 characters.
    char buf[1024];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    if (n < 0) buf[0] = 0;
    return flattenGraphFileName(buf);
}

std::string flattenGraphFileName(const std::string& name) {
    std::string flat = name;
    std::replace(flat.begin(), flat.end(), '/', '_');
    return flat;
}

bool writeGraphFile(const std::string& name, const std::string& text) {
    const int fd = createExclusive(name);
    if (fd < 0) return false;
    const int err = writeWhole(fd, text.data(), text.size());
    // close is called first so that the descriptor is released even after a failed write, and its
    // own failure also counts.
    if (::close(fd) != 0 || err != 0) {
        // The write error wins over that of close, and is kept because removing the file may
        // change errno.
        const int saved = err ? err : errno;
        removeCreatedFile(name);
        errno = saved;
        return false;
    }
    return true;
}

int compareGraphFile(const char*) { return 1; }

}  // namespace GRAPH
