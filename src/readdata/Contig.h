#pragma once
// One entry of a contig list and the position type used on it.
#include <cstdint>

// A 0-based reference position. Region ends are exclusive; the largest value
// (0xffffffff) stands for "to the end of the contig" where a region allows it.
using Locus = uint32_t;

// A contig as the reference, the merged input headers and interval-list
// headers list it. The name points at characters owned by the list's maker
// (the reference index, the input set, the interval list) and lives as long
// as that maker. `start` is always 0: with `length` it spans the contig, so
// two entries describe the same contig size when both fields are equal.
struct Contig {
    const char* name = nullptr;
    uint32_t start = 0;
    uint32_t length = 0;

    Contig() = default;
    Contig(const char* n, uint32_t s, uint32_t len) : name(n), start(s), length(len) {}
    bool sameSize(const Contig& other) const { return start == other.start && length == other.length; }
};
