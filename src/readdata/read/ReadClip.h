#pragma once
// A read restricted to a reference window (ReadClip), the builders that cut
// reads into clips, the mate links that keep overlapping bases of a pair from
// being counted twice, and the helpers that move pairs of reads between
// lists.
//
// Query offsets count every base of the read, soft-clipped ones included;
// hard clips are not bases.
#include <cstdint>
#include <vector>

#include "readdata/Locus.h"
#include "readdata/ReadList.h"

class Read;

// Flags of Read::makeClip.
enum : unsigned {
    CLIP_NO_SOFT_CLIPS = 1,  // leave soft-clipped bases out
    CLIP_ADAPTER = 2,        // cut proper pairs where the fragment ends
};

struct ReadClip {
    const Read* read = nullptr;  // not owned
    int32_t soff = 0;            // first query offset of the clip
    int32_t eoff = 0;            // query offset past the last base
    Locus sloc = 0;              // reference start
    Locus eloc = 0;              // reference end (exclusive)
    // The linked clip of the mate: a pointer into the same vector, which
    // must therefore neither grow nor be reordered once clips are linked.
    ReadClip* mate = nullptr;
    int32_t ovlOff = 0;  // offset from soff where the overlap with the mate begins
    int32_t ovlLen = 0;  // number of overlapping bases
    // The read's aligned part (after the frame shift of quality trimming);
    // equal to sloc / eloc for clips that are not trimmed.
    Locus readSloc = 0;
    Locus readEloc = 0;

    // Links this clip and `other` when their reference ranges overlap; false
    // (nothing linked) when they do not.
    bool linkMate(ReadClip& other);
    // The clip's qualities, from soff on. Without a mate link they are the
    // read's own; with one they are copied into `buf` (room for eoff - soff
    // bytes) and each overlapping base keeps at most quality 20 when it
    // agrees with the mate's base and gets 0 when it does not.
    const uint8_t* getQuals(uint8_t* buf) const;
    // By sloc, then the order of Read::compare.
    bool operator<(const ReadClip& other) const;
};

// Clips of every read of `reads` that yields one (Read::makeClip), sorted.
void makeReadClips(Locus beg, Locus end, uint8_t minQual, const ReadList& reads, std::vector<ReadClip>& clips,
                   unsigned flags);
// Untrimmed clips (Read::makeWindowClip) of the reads overlapping the window,
// sorted; mateIndex[i] is the index of the clip with the same read name, or
// -1. A name seen a third time links with the first clip of that name.
void makeReadClipsPaired(Locus beg, Locus end, const ReadList& reads, std::vector<ReadClip>& clips,
                         std::vector<int>& mateIndex);
// Links the overlapping mates of a sorted clip vector.
void pairOverlappingClips(std::vector<ReadClip>& clips);

// Move pairs of reads (same name) from `source` to the end of `target`,
// first read before second. extractMatePairs: paired reads the mask does not
// exclude. extractOverlappingPairs: paired reads whose second read starts
// before the first ends. extractOverlappingMates: reads whose mate starts
// before the read ends (no paired-flag test), pairs as in
// extractOverlappingPairs.
void extractMatePairs(ReadList& source, ReadList& target, int mask);
void extractOverlappingPairs(ReadList& source, ReadList& target);
void extractOverlappingMates(ReadList& source, ReadList& target);
