#pragma once
// Operations on alignments shared by the haplotype aligners and the read
// realignment of the assembly callers: cutting a cigar to a window of query
// positions, projecting a read's alignment to a haplotype onto the
// reference, and moving indels left so that equivalent indels get one
// representation. Every output is built through appendCigarElement, so
// neighbouring elements never share an operator.
#include <cstdint>

#include "algo/assembler/Cigar.h"

// Replaces `cigar` by its part covering the query positions [first, last]
// (inclusive). Deletions stay when they start at or after `first`, also
// those directly after the window, so the result may begin or end with D.
// Throws std::runtime_error "Unsupported cigar operator in trimCigar" when
// the walk reaches N, H, P, B or an unknown code; `cigar` is then unchanged.
void trimCigar(Cigar& cigar, int32_t first, int32_t last);

// Projects `readCigar` (the read against a haplotype, starting at query
// offset `offset` of the haplotype) through `hapCigar` (the haplotype
// against the reference) and appends the read's cigar against the reference
// to `out`, which is empty on entry and distinct from both inputs. Returns
// the read's start relative to the haplotype's reference start. Read bases
// on a haplotype insertion become I, read deletions there vanish, haplotype
// deletions inside the read become D; a leading D moves the start instead.
// An offset past the haplotype's bases copies `readCigar` and extrapolates.
int32_t projectReadCigarToRef(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int32_t offset);

// Moves each I and D of `cigar` left, one after the other, as far as the
// bases allow within the M element directly in front of it; an indel after
// a piece of more than one element (2S3M1I) or after another indel stays.
// `ref` and `read` are the whole sequences and the alignment starts at
// `refIndex` and `readIndex` in them. An indel whose shift would read
// outside [0, refLength) or [0, readLength) stays where it is. `out` may be
// `cigar` itself. Throws the std::string "leftAlignCigarSequentially failed
// for <input> <output>" when the reference length changed (only a length
// overflowing its 28 bits does that); `out` then holds the result.
void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int32_t refLength, const char* read,
                                int32_t readLength, int32_t refIndex, int32_t readIndex, Cigar& out, bool keepMatches);

// One step of the left alignment: a two-element piece "mM LI" or "mM LD",
// with `ref` and `read` pointing at the bases where the piece starts,
// becomes "(m-k)M L(I|D) kM" for the largest k <= m over which the indel can
// slide (the leading M dropped when k = m). `keepMatches` lets an insertion
// slide only over read bases that equal the reference. Any other piece is
// left as it is.
void shiftIndelLeft(Cigar& piece, const char* ref, const char* read, bool keepMatches);
