#pragma once
#include <cstdint>

// A 0-based reference position. Region ends are exclusive; the largest value
// (0xffffffff) stands for "to the end of the contig" where a region allows it.
using Locus = uint32_t;

// a - b and a + b held within [0, 0xffffffff]: a window reaching before the
// contig's start begins at 0, one reaching past the largest position ends
// at the end of the contig.
inline uint32_t minusClamped(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }
inline uint32_t plusClamped(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }
