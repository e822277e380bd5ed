#pragma once
// Whether two clipped reads agree when laid over each other: run counters
// and the shifted-overlap test over packed bases (32 bases per word step),
// and the exact overlap tests on decoded texts.
//
// Everything here is pure and allocation-free; the packed arrays are only
// read, within the bases the limits and lengths name.
#include <cstddef>
#include <string_view>

#include "algo/sv/PackedSeq.h"

// Equal bases seq1[base1 + k] == seq2[base2 + k] for k = 0, 1, ..., up to
// limit; 0 for a limit of 0 or below, reading no word.
unsigned countForwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                         long long limit);
// The same going down: seq1[base1 - k] against seq2[base2 - k]; the limit
// must not reach below base index 0 of either.
unsigned countBackwardRun(const BASE_BIN_TYPE* seq1, size_t base1, const BASE_BIN_TYPE* seq2, size_t base2,
                          long long limit);

// seq1 is the len1 bases from base index base1 of its array, seq2 the len2
// bases from base 0 of its; shift places seq1's base `shift` against seq2's
// base 0 (a negative shift seq2's base -shift against seq1's base 0).
// Returns false when they are accepted as matching: the whole overlap
// agrees (then forwardRun and backwardRun are how much of it lies after and
// before splitPos in seq1), or the exact stretch around seq2's anchorPos
// runs at least minRun bases forward and more than minRun back, lies
// minRun inside the overlap on both sides and spans at least minOverlap
// bases with the anchor step (then they are the two runs, the backward one
// counting the anchor step). True when they do not match.
//
// An overlap that passes minOverlap must be at least BASE_PER_DATA bases;
// callers pass a minOverlap of at least 32, and a violation aborts.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t base1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap,
                        unsigned splitPos, unsigned anchorPos, unsigned minRun, unsigned& forwardRun,
                        unsigned& backwardRun);

// Lays a's character `shift` on b's first (a negative shift b's -shift on
// a's first) and compares the overlap: true when it differs or when the
// overlap length is negative, false when it agrees (an empty one agrees).
bool textOverlapDiffers(std::string_view a, std::string_view b, int shift, int& start1, int& start2, int& length);
// count - i for the first shift i in count - |b| + 1, ..., count - 1 whose
// overlap agrees, -1 for none; with count = |a| the longest proper overlap
// of a's end with b's start.
int longestSuffixPrefixOverlap(std::string_view a, std::string_view b, int count);
// Whether a (split at splitA) and b (split at splitB) agree at a shift near
// splitA - splitB, trying that shift first and then moving away from it a
// step at a time, the larger shift of each step first.
bool splitPointOverlap(std::string_view a, int splitA, std::string_view b, int splitB);
