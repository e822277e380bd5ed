#pragma once
#include <cstdint>

// A 0-based reference position. Region ends are exclusive; the largest value
// (0xffffffff) stands for "to the end of the contig" where a region allows it.
using Locus = uint32_t;
