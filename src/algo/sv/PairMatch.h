#pragma once
// Candidate junctions between two clip points and the two matchers that
// find them: the clip-point pair matcher (a k-mer seed of Q in P's reverse
// complement, extended both ways) and the read-pair partner matcher (a
// shared k-mer, then shifted overlaps around the expected one).
//
// P's (or A's) sequence is compared through its reverse-complement buffer
// (reverseComplementPacked into a PackedWords, which the run counters may
// read around): filler slots first, then the reverse complement, whose base
// anchorLen is the junction.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algo/sv/PackedSeq.h"

struct BNDIndex {
    std::string insert1;              // the bases between the breakpoints as seen from A
    std::string insert2;              // and as seen from B
    PointMtStruct* pointA = nullptr;  // not owned
    PointMtStruct* pointB = nullptr;
    uint32_t contigA = 0, contigB = 0;
    uint32_t posA = 0, posB = 0;
    // How far the matched stretch lies from A's breakpoint; positive: that
    // many inserted bases.
    int32_t offset = 0;
    uint32_t run1 = 0, run2 = 0;  // the exact runs that carry the match
    uint32_t markedPairs = 0, otherPairs = 0;
};

// A clip point of the resolution pass: its contig and its index in that
// contig's point vector.
struct PointId {
    std::string contig;
    uint32_t index = 0;
    bool operator==(const PointId&) const = default;
};

// Clip points merged as one breakpoint share the group's flag.
struct PMUGroup {
    char active = 1;
    std::vector<PointId> members;
};

// A point takes part while its group's flag (or, without a group, its own)
// is set.
inline bool pointActive(const PointMtStruct& p, const std::vector<PMUGroup>& groups) {
    return p.group >= 0 ? groups[size_t(p.group)].active != 0 : p.active != 0;
}

// Every k-mer of a reverse complement to its start offsets, descending.
using KmerIndex = std::unordered_map<uint64_t, std::vector<uint32_t>>;
using KmerSet = std::unordered_set<uint64_t>;

// Whether Q's seed k-mer, found in P's reverse complement and extended by
// at least limitA bases on each side of its middle to at least max(Q's
// clipLen, minLength) bases, joins the two points; then `out` receives the
// junction (offset and runs from the seed, positions corrected by the
// offset). Points of one contig must lie more than MinSVSize and at most
// maxDistance apart. limitB is not used.
bool matchClipPointPair(const KmerIndex& kmerIndex, PointMtStruct* P, const BASE_BIN_TYPE* reverseP, unsigned lengthP,
                        PointMtStruct* Q, uint32_t contigP, uint32_t contigQ, bool pIsLeft, int MinSVSize,
                        int maxDistance, unsigned minLength, int limitA, unsigned k, int limitB, unsigned anchorLenP,
                        std::unique_ptr<BNDIndex>& out);

// Whether active points A and B, sharing a k-mer, overlap at a shift within
// shiftRange of the one their anchor and clip lengths predict (tried 0, -1,
// ..., -shiftRange, then 1, ..., shiftRange); the first accepted shift whose
// corrected position stays positive fills `out`.
bool matchReadPairPartner(PointMtStruct* A, PointMtStruct* B, const KmerSet& kmerSetA, const BASE_BIN_TYPE* reverseA,
                          unsigned lengthA, unsigned filler, uint32_t contigA, uint32_t contigB,
                          const std::vector<PMUGroup>& groups, int minDistance, int maxDistance, unsigned minLength,
                          unsigned minRun, int shiftRange, unsigned k, uint64_t kmerMask,
                          std::unique_ptr<BNDIndex>& out);
