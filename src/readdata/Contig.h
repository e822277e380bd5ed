#pragma once
// One entry of a contig list: a name owned by the list's maker (the
// reference's index or the input set), a 32-bit field that every list sets to
// 0, and the length.
#include <cstdint>

struct Contig {
    const char* name;
    uint32_t flags;
    uint32_t length;

    // Two contigs have the same size when their last two fields agree.
    bool sameSize(const Contig& other) const { return flags == other.flags && length == other.length; }
};
