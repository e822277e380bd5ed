#pragma once
// Pairwise affine-gap alignment of a query (a read or a haplotype) to a
// reference text. Rows of the matrices count reference bases consumed,
// columns query bases; cigars describe the query against the reference (I
// consumes query bases only, D reference bases only, S clips query bases).
//
// Every cigar an aligner writes goes through appendCigarElement, so no two
// neighbouring elements share an operator; only M, I, D and S occur.
//
// An aligner object belongs to one thread. DEFAULT_ALIGN_SCORES and
// ALIGN_PADDING are read-only after start-up and shared freely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "algo/assembler/Cigar.h"

namespace SMITHWATERMAN {

// A gap of length k scores gapOpen + (k - 1) * gapExtend: the opening cost
// includes the first gap base.
struct AlignScores {
    int32_t match;
    int32_t mismatch;
    int32_t gapOpen;
    int32_t gapExtend;
};

// {200, -150, -260, -11}: read realignment and haplotype alignment.
extern const AlignScores DEFAULT_ALIGN_SCORES;
// Ten 'N': placed before and after both texts of a haplotype alignment.
extern const std::string ALIGN_PADDING;

// How the ends of the query are treated (the name is the setting's own).
//   SOFTCLIP: zero borders; end cell the best of the last column, then a
//     better one of the last row; unaligned query ends are soft-clipped;
//     offset is the reference row of the start cell.
//   CORNER: gap-score borders; the path ends at (R, Q); an unaligned prefix
//     becomes a D (reference) or an I (query); offset 0.
//   LASTCOLUMN: as CORNER, ending at the best cell of the last column.
//   OVERHANG_MATCH: as SOFTCLIP, but unaligned query ends become M bases
//     past the reference ends (the offset may be negative).
//   LOCAL: zero borders; the best cell of the whole matrix; the walk stops at
//     the first cell of score 0. Meant for the floor-at-zero aligner.
enum OverhandStrategy : int32_t { SOFTCLIP = 0, CORNER = 1, LASTCOLUMN = 2, OVERHANG_MATCH = 3, LOCAL = 4 };

// What an aligner reports. Callers clear the cigar and reset the record
// before each call (the defaults are the reset values).
struct AlignResult {
    Cigar* cigar = nullptr;  // owned by the caller; the aligner appends to it
    int32_t offset = -1;     // alignment start on the reference text; may be negative
    int32_t score = 0;       // score of the end cell
    int32_t endRef = -1;     // end cell: reference bases consumed
    int32_t endQuery = -1;   // end cell: query bases consumed
    bool reservedFlag = false;
    bool secondaryMark = false;
    bool alternativePath = false;
    bool edgeIndelTest = false;
};

// Where an aligner obtains its matrices and its scratch block. Tests count
// the calls; everything else uses malloc and free.
struct AlignAllocator {
    void* (*allocate)(size_t bytes) = std::malloc;
    void (*release)(void* block) = std::free;
};

// What the incremental aligner reports: the other fields of AlignResult
// (end cell, flags) are not computed there.
struct IncrementalAlignResult {
    Cigar* cigar = nullptr;  // owned by the caller, empty on entry
    int32_t offset = -1;
    int32_t score = 0;
};

// The arrays of the incremental aligner, all in one caller-owned block (see
// AlignWorkspace in HaplotypeAlign.h). Rows count query bases consumed,
// columns reference bases consumed; every matrix has Q + 1 rows of R + 1
// entries (R and Q the padded lengths). Backtrack codes: 0 diagonal, k > 0 a
// deletion run of k, -k an insertion run of k.
struct IncrementalForward {
    int32_t* H;       // score
    int32_t* B;       // backtrack code
    int32_t* gap;     // best insertion (vertical gap) ending in each cell
    int32_t* gapLen;  // its run length
};
// Over the reversed texts: row r and column k stand for the last r query
// and the last k reference bases; H is the best score from that cell to
// the end of an alignment.
struct IncrementalBackward {
    int32_t* H;
    int32_t* B;
    int32_t* gap;
    int32_t* gapLen;
    int32_t* ties;  // 0x10 / 0x100: a gap's opening equalled its extension; low bits: tied steps
};
// The join of the two halves: best score and arriving step per cell of the
// backward region (in forward coordinates), per reference column the first
// and last row the join reached (R + 1 entries each), and the reached marks,
// which are all 0 between calls.
struct IncrementalJoin {
    int32_t* score;
    int32_t* code;
    int32_t* firstRow;
    int32_t* lastRow;
    uint8_t* reached;
};

class SmithWaterman {
public:
    SmithWaterman() = default;
    SmithWaterman(const SmithWaterman&) = delete;
    SmithWaterman& operator=(const SmithWaterman&) = delete;
    virtual ~SmithWaterman() = default;

    // Aligns `query` (Q bytes) to `reference` (R bytes); neither needs a NUL.
    // `alphabet` (may be null, with its length) selects byte classes for the
    // scoring: bytes outside it mismatch everything, themselves included.
    // The strategy and switches come from the object.
    virtual void align(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
                       const AlignScores* scores, const char* alphabet, int32_t alphabetLength) = 0;
};

class SWPairwiseAlignment : public SmithWaterman {
public:
    SWPairwiseAlignment(bool floorAtZero, OverhandStrategy strategy, AlignAllocator allocator = {});
    ~SWPairwiseAlignment() override;

    // Throws std::runtime_error "strlen(reference) == 0" when R is 0 and
    // "strlen(read) == 0" when Q is 0, before allocating anything.
    //
    // With floorAtZero (or else with an alphabet) the full score and
    // backtrack matrices are filled and walked, then freed. Otherwise the
    // vector fill runs in the object's scratch block and the traceback
    // re-derives each step from the stored scores; the block is kept and
    // grows only when a larger problem comes, so one object should serve all
    // the reads of a realignment pass.
    void align(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
               const AlignScores* scores, const char* alphabet, int32_t alphabetLength) override;

    // 4-byte entries in the scratch block (0 before the first vector fill).
    uint32_t scratchCapacity() const { return scratchCapacity_; }

    // align's answer without filling a matrix, when it is known beforehand:
    // the plain SOFTCLIP aligner (no floor at zero) with match > 0,
    // mismatch < match and negative gaps, both texts of A, C, G and T only,
    // and the query found exactly once in the reference. Every other path
    // then scores less than Q matches, so the optimum is that occurrence:
    // offset at it, one M element, the end cell after it. False, with
    // nothing written, when any condition fails.
    bool alignUniqueExact(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
                          const AlignScores& scores) const;

    // SOFTCLIP alignment of one of many queries (haplotypes, sorted) against
    // the same reference, reusing the rows the previous call left behind.
    // The resume values, in query rows of these texts:
    //   b: forward rows 1..b still hold the previous call's values (its query
    //      shared its first b bytes with this one);
    //   c: the last forward row to compute, the boundary of the join;
    //   d: backward rows 1..d - 1 still hold the previous call's values (its
    //      query shared its last d bytes with this one);
    //   e: the backward rows to compute end at e - 1.
    // Callers give c = Q - e when e >= 3, else c = Q and e = 0; the first
    // query of a reference b = 0 and d = 1. With e = 0 the forward matrices
    // cover the whole query. Otherwise the rows after c come from a backward
    // fill over the reversed texts, the best crossing of row c is found, and
    // the path beyond it is rebuilt from the backward steps and their ties.
    // Score, cigar and offset equal those of align (SOFTCLIP, no floor)
    // whenever the optimal path is unique; with ties the score never exceeds
    // align's. Nothing is allocated.
    //
    // Throws std::runtime_error "Should not use overhand_strategy other than
    // SOFTCLIP" for another strategy, before touching any array.
    void alignIncremental(IncrementalAlignResult* result, const char* reference, int32_t R, const char* query,
                          int32_t Q, const AlignScores* scores, const IncrementalForward& forward, int32_t b, int32_t c,
                          int32_t d, int32_t e, const IncrementalBackward& backward, const IncrementalJoin& join);

protected:
    bool floorAtZero;
    OverhandStrategy overhand_strategy;
    AlignAllocator allocator_;

private:
    int32_t* scratch_ = nullptr;
    uint32_t scratchCapacity_ = 0;
};

// Aligns as the full-matrix path does, and reports through the result's
// flags whether the traced path passed a cell where the chosen step had an
// equally good alternative: `alternativePath` is raised by a diagonal step
// that tied the best gap and by every insertion step. The steps, scores,
// offsets and cigars are those of SWPairwiseAlignment without floor. The
// scratch block is never used: both matrices are allocated per call.
//
// Throws std::runtime_error for an empty text (as SWPairwiseAlignment) and
// for LOCAL, which this aligner does not trace.
class SWPairwiseAlignmentWithAlterPath : public SWPairwiseAlignment {
public:
    SWPairwiseAlignmentWithAlterPath(bool floorAtZero, OverhandStrategy strategy, AlignAllocator allocator = {});

    void align(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
               const AlignScores* scores, const char* alphabet, int32_t alphabetLength) override;
};

// Aligns two mostly equal texts (an assembled haplotype and its reference
// haplotype) without a matrix over their common parts: the exact common
// prefix, and where the mode allows the exact common suffix, become M runs,
// and only the middle between them is aligned (CORNER, or LASTCOLUMN when
// only the prefix is taken). CORNER takes prefix and suffix, LASTCOLUMN the
// prefix only; every other strategy takes both when the reference starts
// with ALIGN_PADDING and otherwise aligns the whole texts with
// SWPairwiseAlignment.
//
// `edgeIndelTest` is raised when the indel next to an exact part could have
// been placed differently (its edge base equals the base across the gap).
// With `fallbackOnFlag`, a result that raised `edgeIndelTest`,
// `alternativePath` or `secondaryMark` is discarded and the whole texts are
// aligned with SWPairwiseAlignment.
//
// Empty texts are not rejected here: they are handled by the exact parts or
// passed on to SWPairwiseAlignment. A result made only of exact parts leaves
// `score`, `endRef` and `endQuery` as the caller set them; after a middle
// alignment `endRef` and `endQuery` stay relative to the middle.
class SWPairwiseAlignmentPrefix : public SmithWaterman {
public:
    SWPairwiseAlignmentPrefix(OverhandStrategy strategy, bool alterPath1, bool alterPath2, bool alterPath3,
                              bool fallbackOnFlag, bool shortenPrefix);

    void align(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
               const AlignScores* scores, const char* alphabet, int32_t alphabetLength) override;

protected:
    OverhandStrategy overhand_strategy;
    bool alterPath1;  // any of the three: the middle is aligned with
    bool alterPath2;  // SWPairwiseAlignmentWithAlterPath
    bool alterPath3;
    bool fallbackOnFlag;  // redo a flagged result on the whole texts
    bool shortenPrefix;   // shorten the common prefix by the length difference

private:
    void alignParts(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
                    const AlignScores* scores, const char* alphabet, int32_t alphabetLength);
    void alignMiddle(AlignResult* result, OverhandStrategy strategy, const char* reference, int32_t R,
                     const char* query, int32_t Q, const AlignScores* scores, const char* alphabet,
                     int32_t alphabetLength) const;
    void alignWhole(AlignResult* result, const char* reference, int32_t R, const char* query, int32_t Q,
                    const AlignScores* scores, const char* alphabet, int32_t alphabetLength) const;
};

// Puts an M of length `a` in front of `cigar` (merging with a first M) and
// returns whether the first element before it was an indel whose last base
// equals the base before it: for an I of L, reference[a - 1] against
// query[a - 1 + L]; for a D of L, query[a - 1] against reference[a - 1 + L].
// Reference and query agree on their first `a` bases.
bool prependPrefixMatch(Cigar& cigar, int32_t a, const char* reference, const char* query);
// Appends an M of length `a` (merging with a last M) and returns whether
// the last element before it was an indel preceded by the same base in both
// texts: for an I of L, reference[R - a - 1] against query[Q - a - L - 1];
// for a D of L, query[Q - a - 1] against reference[R - a - L - 1]. An index
// before the start of a text makes the test false. An `a` of 0 changes
// nothing and returns false.
bool appendSuffixMatch(Cigar& cigar, int32_t a, const char* reference, int32_t R, const char* query, int32_t Q);

}  // namespace SMITHWATERMAN
