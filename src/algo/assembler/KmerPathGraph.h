#pragma once
// The compact graph of the multi-k-mer assembler. Its k-mers are the
// branching k-mers of an assembly graph (where paths split or join, plus the
// reference's first and last k-mers); its paths are the full bases of the
// non-branching chains between them. Every k-mer also keeps where it occurs
// in the sequences that built the graph, so the graph of the next k-mer size
// is derived from these occurrences without reading the sequences again
// (KmerPathGraphBuild.h).
//
// Nothing is removed one by one: k-mers and paths are marked not_valid, and
// indices stay stable until the next clear. Evidence records survive clear
// and are handed out again, with their occurrence vectors, by newEvidence.
//
// Consistent state (after a build or each growth step): every entry of a
// valid k-mer's inPaths names a valid path ending there, every entry of its
// outPaths a valid path starting there; ref_source and ref_sink name valid
// k-mers; a path's seq begins with its start k-mer's k bases and ends with
// its end k-mer's. Every walk runs on an explicit stack, so a graph of any
// depth fits a pool thread. A graph belongs to the thread assembling its
// region; the occurrences point into the caller's ReadSequenceList, which
// outlives the graph.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "algo/assembler/HaplotypeInfo.h"
#include "algo/assembler/ReadSequenceList.h"

namespace GRAPH {

enum KmerWalkState : uint32_t { kWalkUnvisited = 0, kWalkInProgress = 1, kWalkDone = 2 };

struct KmerNode {
    std::vector<int32_t> inPaths;   // paths ending here, in the order they were linked
    std::vector<int32_t> outPaths;  // paths starting here, in the order they were linked
    int32_t refEvidence = -1;       // occurrences in reference sequences
    int32_t readEvidence = -1;      // occurrences in every other sequence
    uint32_t isRef : 1 = 0;         // lies on the reference
    uint32_t not_valid : 1 = 0;
    uint32_t uniqueStart : 1 = 0;  // the reference source, which occurs once in the reference
    uint32_t uniqueEnd : 1 = 0;    // the same for the reference sink
    uint32_t walkState : 3 = kWalkUnvisited;
    int32_t position : 16 = -1;  // offset in the reference haplotype; -1 when unset
};

struct KmerPath {
    std::string seq;  // from the start k-mer's first base to the end k-mer's last; longer than k
    int32_t startKmer = -1;
    int32_t endKmer = -1;
    uint8_t isRef : 1 = 0;  // follows the reference
    uint8_t not_valid : 1 = 0;
    uint8_t inLoop : 1 = 0;  // closes a cycle in hasLoop's walk
};

struct KmerEvidence {
    int32_t kmerLength = 0;  // the k-mer size the occurrences refer to
    std::vector<KmerOccurrence> occurrences;
};

// Stops the process with "Assertion failed: <text>": an invariant of the
// path-graph builders that no input reaches.
[[noreturn]] void kmerPathAssertFailed(const char* text);

class KmerPathGraph {
public:
    KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;
    virtual ~KmerPathGraph() = default;

    // Sets the k-mer size, removes every k-mer and path and makes every
    // evidence record reusable (they are kept, with their storage). The
    // reference ends become unset: they named k-mers that are gone.
    void clear(int32_t newK);
    // A new k-mer without paths, evidence or flags; returns its index.
    int32_t addKmer();
    // A path from start_kmer_id to end_kmer_id that takes over the bases of
    // `seq` (left empty), linked into both k-mers' lists. The bases must be
    // longer than k and both k-mers must exist, or the process stops.
    void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);
    // An evidence record of `kmerLength` without occurrences: the record at
    // freeEvidence when one is reusable (so after a clear the highest indices
    // come first), else a new one.
    int32_t newEvidence(int32_t kmerLength);
    // Positions of the reference k-mers from their first reference
    // occurrence; S on the reference source and E on the sink when their
    // k-mer occurs exactly once in the reference. Flags are only ever set.
    void set_refidx_start_end();
    // Removes every pass-through k-mer (one in-path, one out-path, neither
    // reference end): its two paths become one, kept under the smaller
    // index, reference only when both were. A path from a k-mer back to
    // itself is left alone.
    void mergeChains();
    // Whether a depth-first walk from every valid k-mer in index order finds
    // a cycle; sets L on every path that closes one and clears it elsewhere.
    bool hasLoop();
    // The walk of hasLoop from one k-mer.
    bool markLoops(int32_t start);
    // Whether a non-reference path spans a length that differs by more than
    // `tolerance` from the reference distance between its ends, walking from
    // the reference source and giving non-reference k-mers positions.
    bool hasLongIndel(int32_t tolerance);
    // The walk of hasLongIndel from one k-mer.
    bool walkPositions(int32_t start, int32_t tolerance);
    // The smallest k-mer size at which the graph's shape can next change:
    // k when a k-mer joins and splits, else the shortest path from a joining
    // to a splitting k-mer, at most maxKmerSize.
    int32_t nextTopologyChange(int32_t maxKmerSize) const;
    // The text dump on `f`; inconsistent lists are reported on standard
    // error.
    void print(FILE* f) const;
    // Every path from a valid k-mer without in-paths to a k-mer without
    // out-paths, as path haplotypes (PathHaplotypes.h); replaces `out`.
    // With `debug` non-zero each k-mer's list is dumped on standard error.
    // Throws std::runtime_error when the walk meets a cycle.
    void enumerateHaplotypes(std::vector<HaplotypeInfo>& out, int debug);

    int32_t k = 0;
    int32_t ref_source = -1;  // the reference's first k-mer; -1 when unset
    int32_t ref_sink = -1;    // the reference's last k-mer
    std::deque<KmerNode> kmers;
    std::deque<KmerPath> paths;
    std::deque<KmerEvidence> evidence;
    int32_t freeEvidence = -1;  // highest reusable evidence index; -1 when none
};

}  // namespace GRAPH
