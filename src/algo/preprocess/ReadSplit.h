#pragma once
// The read surgery of the RNA read splitter: a spliced read is cut at each N
// element of its cigar into one read per aligned segment (its pieces), and
// the ends of pieces that overhang into introns seen in other reads are
// hard-clipped when their bases disagree with the intron's reference
// (OverhangFixer.h).
//
// Every piece of a read without hard clips of its own keeps that read's
// unclipped start and end, soft and hard clips counted: what is cut away
// becomes a hard clip whose length is the reference distance it covered.
// 10M1000N10M at 100 gives 10M1010H at 100 and 1010H10M at 1110.
//
// A piece either wraps a read the caller owns elsewhere (the read cache's, a
// read without N elements) or a read made here (owned == 1); whoever drops an
// owned piece deletes its read (releasePiece).
#include <climits>
#include <cstdint>
#include <deque>
#include <vector>

class Read;
class OverhangFixer;

// The 0-based reference span [start, end) of one N element, ordered by start
// then end.
struct Junction {
    int start = 0;
    int end = 0;
    bool operator<(const Junction& o) const { return start != o.start ? start < o.start : end < o.end; }
    bool operator==(const Junction& o) const { return start == o.start && end == o.end; }
};

struct SplitPiece {
    Read* read = nullptr;
    int unclippedStart = 0;  // position less the leading soft clips (hard clips not counted)
    int unclippedEnd = 0;    // end plus the trailing soft clips
    int clipStart = 0;       // the unclipped reference range [clipStart, clipEnd) to keep
    int clipEnd = 0;
    int owned = 0;  // 1: the read was made here and goes with the piece
    int readLength = 0;

    // All fields from `read`: clipStart = max(unclippedStart, lower),
    // clipEnd = min(upper, unclippedEnd).
    void assign(Read* r, int lower, int upper, int isOwned);
    // A new read restricted to [clipStart, clipEnd), the cut part turned into
    // hard clip measured in reference bases; the piece's own read when there
    // is nothing to cut.
    Read* applyClip() const;
    // Replaces the read by applyClip's (deleting an owned old one); the new
    // read is owned.
    void commitClip();
};

// Deletes the piece's read when the piece owns it.
void releasePiece(SplitPiece& piece);

using PieceQueue = std::deque<SplitPiece>;

// Cuts `read` at its N elements. Pieces of segments overlapping [lo, hi) go,
// in cigar order, to fixer->addPiece (or the back of `plain` without a
// fixer); each junction overlapping [lo, hi) is offered to the fixer right
// after the piece that ends at it. A read without N elements becomes its own
// single piece, not owned, wherever it lies.
void splitRead(Read* read, PieceQueue& plain, int64_t lo, int64_t hi, OverhangFixer* fixer);

// A new read of the cigar elements [first, last) of `read`; the reference
// distance to the read's ends becomes hard clip (plus the read's soft clips).
Read* makePiece(const Read* read, int first, int last);

// Folds D and N elements next to an outer H element into it; the length
// folded at the front.
int foldClipNeighbours(std::vector<uint32_t>& cigar);

// A new BAMRead with the read's name, flag, contig, mapping quality, mate
// fields and aux fields, the given position and cigar, and the bases and
// qualities [queryOffset, queryOffset + queryLength) of the read. Throws
// std::runtime_error when the read has fewer bases than that, or the record
// cannot be built.
Read* cloneWithCigar(const Read* read, int position, const std::vector<uint32_t>& cigar, int queryOffset,
                     int queryLength);

// Total length of the S elements at the front (after leading H elements) and
// at the back (before trailing H elements, never the front ones again).
int leadingSoftClip(const Read& read);
int trailingSoftClip(const Read& read);
