/*
 * Builds path graphs in two ways: from a de Bruijn graph, and from the path graph of the next
 * smaller k-mer size. The conversion keeps the branching vertices as k-mers, walks the chains
 * between them into paths and has the builder collect where those k-mers occur. Growth then turns
 * old paths into new k-mers, and at each old k-mer uses the recorded occurrences to decide which
 * in-path continues into which out-path. The steps must run in order (lower, connect, merge,
 * remove isolated), because each works on the lists and base pointers left by the one before.
 */
#include "algo/assembler/KmerPathGraphBuild.h"

#include <cstdio>
#include <string>
#include <utility>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/ReadThreading.h"
#include "base/Printer.h"
#include "base/ProfileTimer.h"

namespace GRAPH {

// Replaces the content of pathGraph. The factory must be the one whose ids the vertices carry,
// since its count sizes the lookup table from k-mer id to node.
void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph, KmerPathGraph& pathGraph,
                                     const ReadSequenceKmerGraphBuilder& builder) {
    using Vertex = SeqKmerGraph::Vertex;
    // A pass-through vertex has exactly one edge in and one out. The reference ends count as
    // branching even then, so that paths stop there and both become nodes.
    const auto branches = [&](Vertex v) {
        const int32_t id = graph.vertexData(v).kmerId;
        return boost::in_degree(v, graph) != 1 || boost::out_degree(v, graph) != 1 || id == graph.refSourceKmer ||
               id == graph.refSinkKmer;
    };
    std::vector<int32_t> nodeOfKmer(size_t(factory.count()), -1);
    std::vector<Vertex> branching;
    for (auto [it, end] = boost::vertices(graph); it != end; ++it) {
        if (!branches(*it)) continue;
        nodeOfKmer.at(size_t(graph.vertexData(*it).kmerId)) = int32_t(branching.size());
        branching.push_back(*it);
    }
    const int32_t n = int32_t(branching.size());
    if (!(n > 0)) kmerPathAssertFailed("non_path_vertex_num > 0");

    const int32_t k = graph.kmerSize;
    pathGraph.clear(k);
    // After the clear indices start at 0, so k-mer j of the path graph is branching[j], as
    // nodeOfKmer already records.
    for (int32_t j = 0; j < n; ++j) pathGraph.addKmer();
    // Records j hold the reference occurrences of k-mer j, records n + j the
    // others'. A fresh graph hands out 0 .. 2n - 1; a reused one any order.
    std::vector<int32_t> records(size_t(2 * n));
    std::vector<std::vector<KmerOccurrence>*> store(size_t(2 * n));
    for (size_t r = 0; r < records.size(); ++r) records[r] = pathGraph.newEvidence(k);
    // Taken straight into the graph's records, so the builder fills them in place; the records
    // must not be handed out again before it is done.
    for (size_t r = 0; r < records.size(); ++r) store[r] = &pathGraph.evidence[size_t(records[r])].occurrences;
    builder.collectKmerOccurrences(nodeOfKmer, store, n);
    for (int32_t j = 0; j < n; ++j) {
        KmerNode& node = pathGraph.kmers[size_t(j)];
        node.isRef = graph.vertexData(branching[size_t(j)]).isRef;
        // A k-mer off the reference gets -1, which makes set_refidx_start_end leave its position
        // unset and growth skip its reference occurrences.
        node.refEvidence = node.isRef ? records[size_t(j)] : -1;
        node.readEvidence = records[size_t(n + j)];
    }

    // Gives -1 for an unset id as well as for a k-mer that is not a node, so the assertions below
    // cover both cases.
    const auto nodeOf = [&](int32_t kmerId) {
        return kmerId >= 0 && size_t(kmerId) < nodeOfKmer.size() ? nodeOfKmer[size_t(kmerId)] : -1;
    };
    pathGraph.ref_source = nodeOf(graph.refSourceKmer);
    pathGraph.ref_sink = nodeOf(graph.refSinkKmer);
    if (!(pathGraph.ref_source >= 0)) kmerPathAssertFailed("kmerPathGraph.ref_source>=0");
    if (!(pathGraph.ref_sink >= 0)) kmerPathAssertFailed("kmerPathGraph.ref_sink>=0");

    for (Vertex v : branching) {
        const Kmer* kmer = graph.vertexData(v).kmer;
        for (auto [e, eEnd] = boost::out_edges(v, graph); e != eEnd; ++e) {
            // Starts with all k bases of the first k-mer; each step along the chain then adds one,
            // the last base of the next k-mer. With k = 3, ACG, CGT, GTA give ACGTA.
            std::string seq(reinterpret_cast<const char*>(kmer->bases), size_t(k));
            Vertex t = boost::target(*e, graph);
            // A chain ends at a branching vertex: entering a cycle of
            // pass-through vertices takes a vertex with two in-edges.
            for (;;) {
                const Kmer* tk = graph.vertexData(t).kmer;
                seq.push_back(char(tk->bases[tk->length - 1]));
                if (branches(t)) break;
                t = boost::target(*boost::out_edges(t, graph).first, graph);
            }
            // The flag comes from the chain's first edge alone. addPath empties `seq`, which is
            // built anew for the next edge.
            pathGraph.addPath(nodeOf(graph.vertexData(v).kmerId), nodeOf(graph.vertexData(t).kmerId), seq,
                              graph.edgeData(*e).isRef);
        }
    }
    // Comes last because it reads the reference ends and the collected occurrences.
    pathGraph.set_refidx_start_end();
}

namespace {

// The joins of one old k-mer w with d_in in-paths and d_out out-paths.
struct Junction {
    // Why an in-path and an out-path are joined: an occurrence in a read or in the reference runs
    // through both, or the k-mer has just one path on one side. The bits combine, and 0 means no
    // join.
    static constexpr uint32_t kRead = 1, kReference = 2, kSingle = 4;

    int32_t inByBase[5];                 // base before w -> in-path position, -1 for none
    int32_t outByBase[5];                // base after w -> out-path position
    // With 3 out-paths, in-path 1 and out-path 2 meet at index 1 * 3 + 2 = 5.
    std::vector<uint32_t> connectFlags;  // d_in x d_out, row-major
    // Evidence record indices, one per in-path and out-path, renewed on each followOccurrences
    // call.
    std::vector<int32_t> inRecords, outRecords;
};

// One growth step from k to k + 1. It keeps references to both graphs and pointers into their
// bases, so both must outlive it, and the old graph must not be changed from outside meanwhile.
class Grower {
public:
    Grower(KmerPathGraph& oldGraph, KmerPathGraph& newGraph, bool debug)
        : old_(oldGraph), new_(newGraph), k_(oldGraph.k), debug_(debug) {}

    void lowerPaths();
    void connect(bool connect);
    void removeIsolated(std::vector<HaplotypeInfo>& isolated, bool addIsolated);

private:
    void dump(const char* title) const {
        if (!debug_) return;
        printMessageText(title);
        new_.print(messageFile());
    }
    // Files the occurrences of old evidence record `record` under the new
    // k-mers around w and marks the joins they show.
    void followOccurrences(const KmerNode& w, int32_t record, bool reference);

    // Not const, since lowerPaths moves the bases of longer paths out of it.
    KmerPathGraph& old_;
    KmerPathGraph& new_;
    const int32_t k_;
    const bool debug_;
    // Per old path: the new k-mers at its start and at its end side.
    std::vector<std::pair<int32_t, int32_t>> pathMap_;
    // Per new k-mer: its k + 1 bases, inside an old single-(k+1)-mer path
    // or a new path; neither changes before the merge.
    std::vector<const char*> newKmerSeq_;
    // Shared by connect and followOccurrences and refilled for each old k-mer, so its vectors keep
    // their storage.
    Junction junction_;
};

// Adds the new k-mers at the two ends of every valid old path. Each added k-mer gets one entry in
// newKmerSeq_ in the same order, so that vector can be indexed by new k-mer.
void Grower::lowerPaths() {
    pathMap_.assign(old_.paths.size(), {-1, -1});
    for (size_t p = 0; p < old_.paths.size(); ++p) {
        KmerPath& path = old_.paths[p];
        if (path.not_valid) continue;
        const KmerNode& start = old_.kmers[size_t(path.startKmer)];
        const KmerNode& end = old_.kmers[size_t(path.endKmer)];
        // The whole path is one new k-mer, which serves as both its start and its end side. Its
        // bases stay in the old graph.
        if (int32_t(path.seq.size()) == k_ + 1) {
            const int32_t x = new_.addKmer();
            KmerNode& node = new_.kmers[size_t(x)];
            node.isRef = path.isRef;
            node.uniqueStart = start.uniqueStart;
            node.uniqueEnd = end.uniqueEnd;
            pathMap_[p] = {x, x};
            newKmerSeq_.push_back(path.seq.data());
        } else {
            // A longer path keeps its bases and gets a k-mer at each end: with k = 3, ACGTAC
            // becomes a path from ACGT to GTAC.
            const int32_t a = new_.addKmer();
            const int32_t b = new_.addKmer();
            new_.kmers[size_t(a)].isRef = path.isRef;
            new_.kmers[size_t(a)].uniqueStart = start.uniqueStart;
            new_.kmers[size_t(b)].isRef = path.isRef;
            new_.kmers[size_t(b)].uniqueEnd = end.uniqueEnd;
            pathMap_[p] = {a, b};
            new_.addPath(a, b, path.seq, path.isRef);
            // The pointers must be taken from the stored string, because addPath has emptied the
            // old one.
            const std::string& seq = new_.paths.back().seq;
            newKmerSeq_.push_back(seq.data());
            newKmerSeq_.push_back(seq.data() + seq.size() - size_t(k_ + 1));
        }
        // A first choice for the reference ends; followOccurrences sets them again from
        // occurrences at the ends of a reference sequence.
        if (path.isRef) {
            if (path.startKmer == old_.ref_source) new_.ref_source = pathMap_[p].first;
            if (path.endKmer == old_.ref_sink) new_.ref_sink = pathMap_[p].second;
        }
    }
    dump("After kmerpth add path:\n");
}

// Reads junction_.inByBase and outByBase, which connect fills first. It adds to connectFlags and
// does not reset them, so the reference and the read pass over one k-mer accumulate.
void Grower::followOccurrences(const KmerNode& w, int32_t record, bool reference) {
    Junction& j = junction_;
    const size_t dIn = w.inPaths.size(), dOut = w.outPaths.size();
    j.inRecords.resize(dIn);
    j.outRecords.resize(dOut);
    for (size_t i = 0; i < dIn; ++i) j.inRecords[i] = new_.newEvidence(k_ + 1);
    for (size_t o = 0; o < dOut; ++o) j.outRecords[o] = new_.newEvidence(k_ + 1);
    const uint32_t flag = reference ? Junction::kReference : Junction::kRead;
    // The code indexes tables of five entries, so it must lie between 0 and 4.
    const auto baseAt = [](const ReadSequence* s, int32_t x) { return baseToCode[s->bases[x]]; };

    for (const KmerOccurrence& occurrence : old_.evidence[size_t(record)].occurrences) {
        const ReadSequence* s = occurrence.first;
        const int32_t x = occurrence.second;
        const int32_t s0 = s->start, s1 = s->stop;
        if (x < s0 || x + k_ > s1) continue;  // the k-mer is not within the usable bases
        // The new k-mer before w is (s, x - 1); the one after it (s, x).
        const int32_t before = x > s0 ? j.inByBase[baseAt(s, x - 1)] : -1;
        // With k = 3 and an occurrence at x = 4, the k-mer covers offsets 4 to 6: the base at 3
        // picks the in-path and the base at 7 the out-path. At a sequence end, or for a base no
        // path has, the result is -1.
        const int32_t after = x + k_ < s1 ? j.outByBase[baseAt(s, x + k_)] : -1;
        if (before >= 0) {
            new_.evidence[size_t(j.inRecords[size_t(before)])].occurrences.emplace_back(s, x - 1);
        } else if (reference && x > s0 && x + k_ == s1) {
            kmerPathAssertFailed("in_idx >= 0");
        }
        if (after >= 0) {
            new_.evidence[size_t(j.outRecords[size_t(after)])].occurrences.emplace_back(s, x);
            // Only an occurrence with a known path on both sides proves a join; one with a single
            // side still adds evidence to that side's k-mer.
            if (before >= 0) j.connectFlags[size_t(before) * dOut + size_t(after)] |= flag;
        } else if (reference && x + k_ < s1 && x == s0) {
            kmerPathAssertFailed("out_idx >= 0");
        }
        if (!reference) continue;
        // The reference's own bases always continue along the paths built
        // from it; a reference of exactly k bases has no neighbour to move to.
        if (x == s0) {
            // An occurrence at the start of a reference sequence moves the source to the new k-mer
            // at the start of the path it leaves by. The sink moves likewise through the in-path.
            if (after < 0) kmerPathAssertFailed("out_idx >= 0");
            new_.ref_source = pathMap_[size_t(w.outPaths[size_t(after)])].first;
        }
        if (x + k_ == s1) {
            if (before < 0) kmerPathAssertFailed("in_idx >= 0");
            new_.ref_sink = pathMap_[size_t(w.inPaths[size_t(before)])].second;
        }
    }

    // Empty records are not attached, so the k-mer keeps its evidence index and, if that is -1,
    // the next growth step skips it. The new k-mer of a (k+1)-base path is reached from both of
    // its old k-mers, and the record attached last stands.
    for (size_t i = 0; i < dIn; ++i) {
        if (new_.evidence[size_t(j.inRecords[i])].occurrences.empty()) continue;
        KmerNode& node = new_.kmers[size_t(pathMap_[size_t(w.inPaths[i])].second)];
        (reference ? node.refEvidence : node.readEvidence) = j.inRecords[i];
    }
    for (size_t o = 0; o < dOut; ++o) {
        if (new_.evidence[size_t(j.outRecords[o])].occurrences.empty()) continue;
        KmerNode& node = new_.kmers[size_t(pathMap_[size_t(w.outPaths[o])].first)];
        (reference ? node.refEvidence : node.readEvidence) = j.outRecords[o];
    }
}

// Joins the new k-mers around each old one. With `connect` set, a k-mer with a single path on one
// side has that path joined to all on the other, even where no occurrence spans both.
void Grower::connect(bool connect) {
    Junction& j = junction_;
    for (size_t wi = 0; wi < old_.kmers.size(); ++wi) {
        const KmerNode& w = old_.kmers[wi];
        if (w.not_valid) continue;
        const size_t dIn = w.inPaths.size(), dOut = w.outPaths.size();
        j.connectFlags.assign(dIn * dOut, 0);
        std::fill(std::begin(j.inByBase), std::end(j.inByBase), -1);
        std::fill(std::begin(j.outByBase), std::end(j.outByBase), -1);
        // A later path with the same neighbouring base overwrites an earlier.
        for (size_t i = 0; i < dIn; ++i) {
            const char* bases = newKmerSeq_[size_t(pathMap_[size_t(w.inPaths[i])].second)];
            j.inByBase[baseToCode[uint8_t(bases[0])]] = int32_t(i);
        }
        for (size_t o = 0; o < dOut; ++o) {
            const char* bases = newKmerSeq_[size_t(pathMap_[size_t(w.outPaths[o])].first)];
            j.outByBase[baseToCode[uint8_t(bases[k_])]] = int32_t(o);
        }
        // Fills connectFlags from the evidence before the joins are read below; the reference pass
        // also sets the new reference ends.
        if (w.isRef && w.refEvidence >= 0) followOccurrences(w, w.refEvidence, true);
        if (w.readEvidence >= 0) followOccurrences(w, w.readEvidence, false);
        // The old reference ends are left out, so there only occurrences can create a join.
        if (connect && int32_t(wi) != old_.ref_source && int32_t(wi) != old_.ref_sink) {
            if (dIn == 1)
                for (size_t o = 0; o < dOut; ++o) j.connectFlags[o] |= Junction::kSingle;
            if (dOut == 1)
                for (size_t i = 0; i < dIn; ++i) j.connectFlags[i * dOut] |= Junction::kSingle;
        }
        for (size_t i = 0; i < dIn; ++i) {
            for (size_t o = 0; o < dOut; ++o) {
                const uint32_t flags = j.connectFlags[i * dOut + o];
                if (flags == 0) continue;
                const int32_t from = pathMap_[size_t(w.inPaths[i])].second;
                const int32_t to = pathMap_[size_t(w.outPaths[o])].first;
                // The two (k+1)-mers overlap in w's k bases.
                std::string seq(newKmerSeq_[size_t(from)], size_t(k_ + 1));
                // With k = 3, ACGT and CGTA meet in CGT, so adding the last base gives ACGTA: 5
                // bases, one more than the new k-mer size of 4, as addPath requires.
                seq.push_back(newKmerSeq_[size_t(to)][k_]);
                new_.addPath(from, to, seq, (flags & Junction::kReference) != 0);
                if (debug_) printMessage("link vertex %d to %d with flag %u\n", from, to, flags);
            }
        }
    }
    // Must follow the loop, which supplies the evidence and the final ends, and precede the merge,
    // which spares the k-mers those ends name.
    new_.set_refidx_start_end();
    dump("After kmerpath add connect path:\n");
}

// Drops k-mers that no join reached. With addIsolated their k + 1 bases are first appended to
// `isolated`, as haplotypes touching neither reference end; otherwise the sequence is lost.
void Grower::removeIsolated(std::vector<HaplotypeInfo>& isolated, bool addIsolated) {
    // Only a k-mer made from a whole (k+1)-base old path can be left
    // without paths, and its bases lie in the old graph, which the merge
    // does not touch.
    for (size_t x = 0; x < new_.kmers.size(); ++x) {
        KmerNode& node = new_.kmers[x];
        if (node.not_valid || !node.inPaths.empty() || !node.outPaths.empty()) continue;
        const char* bases = newKmerSeq_[x];
        if (addIsolated) {
            HaplotypeInfo& h = isolated.emplace_back();
            h.bases.assign(bases, size_t(k_ + 1));
            h.fromRefSource = false;
            h.toRefSink = false;
        }
        if (debug_) printMessage("remove iso kmer : %.*s\n", int(k_ + 1), bases);
        node.not_valid = 1;
    }
    dump("After kmerpth merge path:\n");
}

}  // namespace

// Grows oldGraph by one base into newGraph, which must be a different object. The old graph is
// used up: its paths longer than k + 1 bases lose their sequence. New entries are appended to
// `isolated`, and what it held stays.
void fixupKmerPathGraph(KmerPathGraph& oldGraph, KmerPathGraph& newGraph, std::vector<HaplotypeInfo>& isolated,
                        bool addIsolated, bool debug, bool connect) {
    if (debug) {
        printMessageText("prev kmerpath graph:\n");
        oldGraph.print(messageFile());
    }
    // The new size has to be set first, because addPath checks path lengths against it.
    newGraph.clear(oldGraph.k + 1);
    Grower grower(oldGraph, newGraph, debug);
    {
        OLVEX_PROFILE_SCOPE("\"kmerpath_add_lower_path\"");
        grower.lowerPaths();
    }
    {
        OLVEX_PROFILE_SCOPE("\"kmerpath_connect\"");
        grower.connect(connect);
    }
    {
        OLVEX_PROFILE_SCOPE("\"kmerpath_merge\"");
        // Joins leave many k-mers with one path in and one out; merging them restores a graph that
        // holds only branching k-mers, reference ends and path ends.
        newGraph.mergeChains();
        grower.removeIsolated(isolated, addIsolated);
    }
}

}  // namespace GRAPH
