/*
 * Stores the compact path graph as two index-linked arrays, k-mers and paths, and provides the
 * edits and walks that run on it. A builder clears the graph, adds k-mers, links paths between
 * them and attaches evidence records, then set_refidx_start_end turns that evidence into reference
 * positions, which hasLongIndel and print read. mergeChains joins paths through pass-through
 * k-mers by marking entries not_valid, so stored indices keep their meaning. Both depth-first
 * walks share the walkState field of the k-mers, so each top-level call resets it and only one
 * walk may be under way at a time.
 */
#include "algo/assembler/KmerPathGraph.h"
#include "base/Printer.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace GRAPH {

void kmerPathAssertFailed(const char* text) {
    printMessage("Assertion failed: %s\n", text);
    std::abort();
}

// Evidence keeps its old occurrences here; newEvidence empties a record at the moment it hands it
// out again.
void KmerPathGraph::clear(int32_t newK) {
    k = newK;
    kmers.clear();
    paths.clear();
    ref_source = -1;
    ref_sink = -1;
    // With 5 records this is 4, so newEvidence returns 4, 3, 2, 1, 0 and then appends index 5.
    freeEvidence = int32_t(evidence.size()) - 1;
}

int32_t KmerPathGraph::addKmer() {
    kmers.emplace_back();
    return int32_t(kmers.size()) - 1;
}

void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef) {
    // Exactly k bases would be one k-mer and not a step between two. Longer bases also keep the
    // span measured in walkPositions at 1 or more.
    if (!(int(seq.size()) > k)) kmerPathAssertFailed("(int)curr.seq.size()>k");
    if (!(start_kmer_id >= 0 && start_kmer_id < int(kmers.size())))
        kmerPathAssertFailed("start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()");
    if (!(end_kmer_id >= 0 && end_kmer_id < int(kmers.size())))
        kmerPathAssertFailed("end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()");
    // Growing a deque at its end leaves the existing elements in place, so pointers into the bases
    // of earlier paths stay valid. Grower keeps such pointers while it adds paths.
    KmerPath& path = paths.emplace_back();
    path.seq = std::move(seq);
    seq.clear();  // a moved-from string is only guaranteed to be valid
    path.startKmer = start_kmer_id;
    path.endKmer = end_kmer_id;
    path.isRef = isRef;
    // A path from a k-mer to itself is entered in both lists of that one k-mer.
    const int32_t index = int32_t(paths.size()) - 1;
    kmers[size_t(start_kmer_id)].outPaths.push_back(index);
    kmers[size_t(end_kmer_id)].inPaths.push_back(index);
}

int32_t KmerPathGraph::newEvidence(int32_t kmerLength) {
    if (freeEvidence >= 0) {
        KmerEvidence& record = evidence[size_t(freeEvidence)];
        record.kmerLength = kmerLength;
        // Clearing the vector keeps its capacity, which is what makes reuse cheaper than a new
        // record.
        record.occurrences.clear();
        return freeEvidence--;
    }
    evidence.push_back(KmerEvidence{kmerLength, {}});
    return int32_t(evidence.size()) - 1;
}

// Needs the reference ends and the evidence in place. The range test comes before each look at
// not_valid, so a stale index stops the process and is not used to read the deque.
void KmerPathGraph::set_refidx_start_end() {
    const auto inRange = [&](int32_t i) { return i >= 0 && size_t(i) < kmers.size(); };
    if (!(ref_source >= 0)) kmerPathAssertFailed("ref_source >= 0");
    if (!(ref_sink >= 0)) kmerPathAssertFailed("ref_sink >= 0");
    if (!inRange(ref_source) || kmers[size_t(ref_source)].not_valid)
        kmerPathAssertFailed("!kmers[ref_source].not_valid");
    if (!inRange(ref_sink) || kmers[size_t(ref_sink)].not_valid) kmerPathAssertFailed("!kmers[ref_sink].not_valid");
    // A reference k-mer that occurs several times takes the offset of its first recorded
    // occurrence; one without reference evidence keeps the position it had.
    for (KmerNode& node : kmers) {
        if (!node.isRef || node.refEvidence < 0) continue;
        const KmerEvidence& ev = evidence[size_t(node.refEvidence)];
        if (!ev.occurrences.empty()) node.position = int16_t(ev.occurrences.front().second);
    }
    const auto occursOnce = [&](const KmerNode& node) {
        return node.refEvidence >= 0 && evidence[size_t(node.refEvidence)].occurrences.size() == 1;
    };
    KmerNode& source = kmers[size_t(ref_source)];
    if (occursOnce(source)) source.uniqueStart = 1;
    KmerNode& sink = kmers[size_t(ref_sink)];
    if (occursOnce(sink)) sink.uniqueEnd = 1;
}

// One pass is enough: a merge replaces one list entry by another in place, so the surviving k-mers
// keep their numbers of in-paths and out-paths, and no k-mer becomes pass-through because of it.
void KmerPathGraph::mergeChains() {
    for (size_t i = 0; i < kmers.size(); ++i) {
        KmerNode& node = kmers[i];
        if (node.not_valid || int32_t(i) == ref_source || int32_t(i) == ref_sink) continue;
        if (node.inPaths.size() != 1 || node.outPaths.size() != 1) continue;
        const int32_t p = node.inPaths[0], q = node.outPaths[0];
        // A path from the k-mer back to itself passes through nothing.
        if (p == q) continue;
        KmerPath& in = paths[size_t(p)];
        // For k = 3, ACGTA and GTACC share GTA, so only the bases of the second from offset 3 are
        // appended, giving ACGTACC.
        KmerPath& out = paths[size_t(q)];
        // The two overlap in the k bases of k-mer i.
        in.seq.append(out.seq, size_t(k), std::string::npos);
        const bool isRef = in.isRef && out.isRef;
        // The k-mer at the far end of the dropped path still lists the old index, so its entry
        // must be changed to the surviving one.
        if (p < q) {
            out.not_valid = 1;
            in.endKmer = out.endKmer;
            in.isRef = isRef;
            std::vector<int32_t>& list = kmers[size_t(in.endKmer)].inPaths;
            std::replace(list.begin(), list.end(), q, p);
        } else {
            // The joined bases were built in the in-path, but here the out-path has the smaller
            // index and survives, so it takes them over together with the start k-mer.
            std::swap(in.seq, out.seq);
            in.not_valid = 1;
            out.startKmer = in.startKmer;
            out.isRef = isRef;
            std::vector<int32_t>& list = kmers[size_t(out.startKmer)].outPaths;
            std::replace(list.begin(), list.end(), p, q);
        }
        node.not_valid = 1;
    }
}

bool KmerPathGraph::hasLoop() {
    for (KmerPath& path : paths) path.inLoop = 0;
    // The states are reset once for the whole loop and not per start, so k-mers finished from one
    // start are not walked again from a later one.
    for (KmerNode& node : kmers) node.walkState = kWalkUnvisited;
    bool found = false;
    for (size_t i = 0; i < kmers.size(); ++i)
        if (!kmers[i].not_valid && markLoops(int32_t(i))) found = true;
    return found;
}

namespace {
// One k-mer of a depth-first walk and the next of its out-paths to follow.
struct WalkFrame {
    int32_t kmer;
    size_t next;
};
}  // namespace

// In progress means the k-mer is on the stack, done means all its out-paths were followed. Returns
// false at once for a k-mer that an earlier start has reached.
bool KmerPathGraph::markLoops(int32_t start) {
    if (kmers[size_t(start)].walkState != kWalkUnvisited) return false;
    // What any step of the walk found is what the walk returns.
    bool found = false;
    std::vector<WalkFrame> stack{{start, 0}};
    kmers[size_t(start)].walkState = kWalkInProgress;
    while (!stack.empty()) {
        WalkFrame& top = stack.back();
        KmerNode& node = kmers[size_t(top.kmer)];
        if (top.next == node.outPaths.size()) {
            node.walkState = kWalkDone;
            stack.pop_back();
            continue;
        }
        // The counter moves on before a frame is pushed, because push_back may relocate the frames
        // and leave `top` dangling.
        KmerPath& path = paths[size_t(node.outPaths[top.next++])];
        KmerNode& target = kmers[size_t(path.endKmer)];
        // The target is still on the stack, so this path leads back into the current chain: in A
        // to B to A, the path from B to A is marked. A done target is only a second way to the
        // same place.
        if (target.walkState == kWalkInProgress) {
            path.inLoop = 1;
            found = true;
        } else if (target.walkState == kWalkUnvisited) {
            target.walkState = kWalkInProgress;
            stack.push_back({path.endKmer, 0});
        }
    }
    return found;
}

// Needs a set ref_source and positions from set_refidx_start_end. K-mers that cannot be reached
// from the source are not examined.
bool KmerPathGraph::hasLongIndel(int32_t tolerance) {
    for (KmerNode& node : kmers) node.walkState = kWalkUnvisited;
    return walkPositions(ref_source, tolerance);
}

// Stops at the first path out of tolerance, leaving the remaining k-mers without positions from
// this walk.
bool KmerPathGraph::walkPositions(int32_t start, int32_t tolerance) {
    if (kmers[size_t(start)].walkState != kWalkUnvisited) return false;
    std::vector<WalkFrame> stack{{start, 0}};
    kmers[size_t(start)].walkState = kWalkInProgress;
    while (!stack.empty()) {
        WalkFrame& top = stack.back();
        KmerNode& node = kmers[size_t(top.kmer)];
        if (top.next == node.outPaths.size()) {
            node.walkState = kWalkDone;
            stack.pop_back();
            continue;
        }
        const KmerPath& path = paths[size_t(node.outPaths[top.next++])];
        KmerNode& target = kmers[size_t(path.endKmer)];
        // The distance between the first bases of the two end k-mers: 8 bases with k = 3 span 5.
        // From position 10 to 40 the distance is 30, so a tolerance of 20 reports it (5 < 10) and
        // one of 25 does not.
        const int32_t span = int32_t(path.seq.size()) - k;
        // A non-reference target still in progress is passed over, since the path then closes a
        // cycle and has no forward distance to compare.
        if (!path.isRef && (target.isRef || target.walkState == kWalkDone)) {
            const int32_t distance = int32_t(target.position) - int32_t(node.position);
            if (span < distance - tolerance || span > distance + tolerance) return true;
        }
        // Only non-reference k-mers take positions from the walk.
        if (target.walkState == kWalkUnvisited) {
            // The first path to reach a non-reference k-mer fixes its position; later paths into
            // it are compared with that value once the k-mer is done.
            if (!target.isRef) target.position = int16_t(node.position + span);
            target.walkState = kWalkInProgress;
            stack.push_back({path.endKmer, 0});
        }
    }
    return false;
}

int32_t KmerPathGraph::nextTopologyChange(int32_t maxKmerSize) const {
    for (const KmerNode& node : kmers)
        if (!node.not_valid && node.inPaths.size() >= 2 && node.outPaths.size() >= 2) return k;
    int32_t next = maxKmerSize;
    for (const KmerPath& path : paths) {
        if (path.not_valid) continue;
        // At a k-mer size equal to its length the path is a single k-mer, which then has the joins
        // of one end and the splits of the other. A path of 14 bases therefore limits the result
        // to 14.
        if (kmers[size_t(path.startKmer)].inPaths.size() >= 2 && kmers[size_t(path.endKmer)].outPaths.size() >= 2)
            next = std::min(next, int32_t(path.seq.size()));
    }
    return next;
}

// Writes the valid paths as P lines and the valid k-mers as V lines, each k-mer between its
// in-path and out-path indices.
void KmerPathGraph::print(FILE* f) const {
    int validKmers = 0, validPaths = 0;
    for (const KmerNode& node : kmers) validKmers += !node.not_valid;
    for (const KmerPath& path : paths) validPaths += !path.not_valid;
    std::fprintf(f, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validKmers, validPaths, ref_source, ref_sink);
    for (size_t i = 0; i < paths.size(); ++i) {
        const KmerPath& path = paths[i];
        if (path.not_valid) continue;
        std::fprintf(f, "P%d[%d(%d) ", int(i), path.startKmer, int(kmers[size_t(path.startKmer)].position));
        std::fwrite(path.seq.data(), 1, path.seq.size(), f);
        std::fprintf(f, " %d(%d)]%c%c\n", path.endKmer, int(kmers[size_t(path.endKmer)].position),
                     path.isRef ? 'R' : ' ', path.inLoop ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& node = kmers[i];
        if (node.not_valid) continue;
        for (int32_t p : node.inPaths) std::fprintf(f, "%d ", p);
        std::fprintf(f, "> V%d(%d)[%d,%d]%s%s%s >", int(i), int(node.position), node.refEvidence, node.readEvidence,
                     node.isRef ? "R" : "", node.uniqueStart ? "S" : "", node.uniqueEnd ? "E" : "");
        for (int32_t p : node.outPaths) std::fprintf(f, " %d", p);
        std::fputc('\n', f);
    }
    std::fputs("}\n", f);
    // Checks both directions of the links: each listed path must be valid and must name this k-mer
    // as its end or start.
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerNode& node = kmers[i];
        if (node.not_valid) continue;
        const int w = int(i);
        for (int32_t e : node.inPaths) {
            if (paths[size_t(e)].not_valid) printMessage("error : in edge %d of kmer %d is not valid\n", e, w);
            if (paths[size_t(e)].endKmer != w)
                printMessage("error : in edge %d of kmer %d , end kmer id is %d\n", e, w, paths[size_t(e)].endKmer);
        }
        for (int32_t e : node.outPaths) {
            if (paths[size_t(e)].not_valid) printMessage("error : in edge %d of kmer %d is not valid\n", e, w);
            if (paths[size_t(e)].startKmer != w)
                printMessage("error : in edge %d of kmer %d , start kmer id is %d\n", e, w, paths[size_t(e)].startKmer);
        }
    }
}

}  // namespace GRAPH
