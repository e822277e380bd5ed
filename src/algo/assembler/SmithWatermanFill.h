#pragma once
// The matrix fills and tracebacks behind the Smith-Waterman aligners. All
// matrices are row-major signed 32-bit: row i (0..R) has consumed i
// reference bases, column j (0..Q) j query bases, and cell (i, j) compares
// reference base i - 1 with query base j - 1.
//
// One affine-gap recurrence with one set of tie rules serves every fill: an
// equal new gap does not interrupt a running gap (runs grow), the diagonal
// wins every tie with a gap, an insertion wins a tie with a deletion. Row 0
// and column 0 are 0, except for CORNER and LASTCOLUMN, whose borders hold
// the gap scores (H[0][j] = gapOpen + (j - 1) * gapExtend, likewise H[i][0]).
#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "algo/assembler/SmithWaterman.h"

namespace SMITHWATERMAN {

// Sentinel of the running gap maxima: far below any score, far enough above
// INT32_MIN that adding gap costs never wraps.
inline constexpr int32_t kMinusInfinity = -1073741824;

// Full-matrix fills. H and B hold (R + 1) rows of Q + 1 entries, zeroed by
// the caller. B codes the step into each cell: 0 diagonal, k > 0 a run of k
// deleted reference bases (the path comes from k rows above), -k a run of k
// inserted query bases (from k columns to the left). For CORNER and
// LASTCOLUMN the borders of B are set too (B[0][j] = -j, B[i][0] = i),
// except by the alphabet fill. Each throws std::runtime_error
// "strlen(reference) == 0" or "strlen(alternate) == 0" for an empty text.
//
// fillFloorAtZero: cells never fall below 0 (B keeps the chosen step).
void fillFloorAtZero(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                     OverhandStrategy strategy, int32_t* H, int32_t* B);
// fillAlphabet: bytes are scored through `alphabet`: equal letters of the
// alphabet match, any other pair mismatches, two equal bytes outside the
// alphabet included. A repeated letter keeps its last position.
void fillAlphabet(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                  OverhandStrategy strategy, const char* alphabet, int32_t alphabetLength, int32_t* H, int32_t* B);
// fillPlain: the recurrence without floor; equal bytes match.
void fillPlain(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
               OverhandStrategy strategy, int32_t* H, int32_t* B);

// fillAlterPath: the recurrence of fillPlain with the same steps, whose
// codes carry a mark where the step had an alternative: a diagonal step
// whose score equals the better gap gets kAlterPathMark instead of 0, every
// horizontal step -(kAlterPathMark + k) instead of -k. Returns the reserved
// report, always false.
inline constexpr int32_t kAlterPathMark = 2000;
inline constexpr int32_t kSecondaryMark = 1000;
bool fillAlterPath(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                   OverhandStrategy strategy, int32_t* H, int32_t* B);

// A marked backtrack code split into its plain step code and its marks.
// Absolute values of 2000 and more carry the alternative-path mark (and,
// when the rest is still 1000 or more, the secondary mark too); 1000 to
// 1999 the secondary mark. The bands limit gap runs to 999 bases.
struct DecodedStep {
    int32_t code = 0;  // 0 diagonal, k > 0 deletion run, -k insertion run
    bool alternativePath = false;
    bool secondaryMark = false;
};
DecodedStep decodeMarkedStep(int32_t code);

// The vector fill keeps three score matrices in one block: H, the best
// vertical gap ending in each cell E (consumes reference), and the best
// horizontal gap ending there F (consumes query), each (R + 1) rows of
// `width` entries, where width is Q + 1 rounded up to a multiple of 4
// (entries past Q are lanes of the last vector step and are never read);
// then five profile rows for the reference letters A, C, G, T and N.
struct ProfileLayout {
    int32_t width = 0;
    int32_t* H = nullptr;
    int32_t* E = nullptr;
    int32_t* F = nullptr;
    int32_t* profile = nullptr;

    int32_t* row(int32_t* m, int32_t i) const { return m + ptrdiff_t(i) * width; }
    const int32_t* row(const int32_t* m, int32_t i) const { return m + ptrdiff_t(i) * width; }
};

// 4-byte entries a block needs for R x Q: (3 (R + 1) + 5) width + 4 (room
// to align the arrays to 16 bytes).
size_t profileBlockEntries(int32_t R, int32_t Q);
// The arrays in `block` (at least profileBlockEntries entries), starting at
// its first 16-byte-aligned address.
ProfileLayout layoutProfileBlock(int32_t* block, int32_t R, int32_t Q);

// The reference letter a byte scores as in the vector fill and its
// traceback: A, C, G, T and N stand for themselves, every other byte
// (lower case included) for N, so it matches only a query N.
char profileReferenceLetter(char base);

// Four columns per step (SSE2): H equals fillPlain's cell by cell for texts
// of upper-case A, C, G, T and N; no backtrack is stored. Same empty-text
// errors as the full-matrix fills.
void fillProfile(const char* reference, int32_t R, const char* query, int32_t Q, const AlignScores& scores,
                 OverhandStrategy strategy, const ProfileLayout& block);

// Appends (length, operator of `state`) through appendCigarElement; states
// 0 match (M), 1 insertion (I), 2 deletion (D), 3 clip (S). A length of 0 or
// less appends nothing.
void appendTraceState(Cigar& cigar, int32_t state, int32_t length);

// Both tracebacks choose the end cell by the strategy, walk back to row 0 or
// column 0, and write cigar (appended to result->cigar, which is empty on
// entry), offset, score, endRef and endQuery.
//
// tracebackFromMatrix reads the step codes of B, also at the end cell when
// it lies on a border; LOCAL is walked until the first cell of score 0.
void tracebackFromMatrix(AlignResult* result, int32_t R, int32_t Q, const int32_t* H, const int32_t* B,
                         OverhandStrategy strategy);
// tracebackAlterPath walks as tracebackFromMatrix for SOFTCLIP, CORNER,
// LASTCOLUMN and OVERHANG_MATCH, decoding each code read and raising the
// result's `alternativePath` and `secondaryMark` for its marks (never
// clearing them).
void tracebackAlterPath(AlignResult* result, int32_t R, int32_t Q, const int32_t* H, const int32_t* B,
                        OverhandStrategy strategy);
// Both matrices as text, for debugging: a header of the query bases, then
// per row 0..R the reference base and each cell's score and code.
void printMatrices(std::ostream& out, const char* reference, int32_t R, const char* query, int32_t Q, const int32_t* H,
                   const int32_t* B);

// tracebackByRescoring re-derives each step from H, E and F of fillProfile:
// the diagonal when the score difference is the substitution score, else an
// insertion when H equals F, else a deletion; a gap's run follows the
// extensions stored in F or E. An end cell on row 0 or column 0 is left by
// one gap run to the corner. LOCAL is walked as SOFTCLIP.
void tracebackByRescoring(AlignResult* result, int32_t R, int32_t Q, const ProfileLayout& block,
                          const AlignScores& scores, const char* reference, const char* query,
                          OverhandStrategy strategy);

}  // namespace SMITHWATERMAN
