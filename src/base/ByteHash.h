#pragma once
// The hash of a byte string (read names, mostly) for the open-addressing
// tables of the read pairing and the CRAM writer's name index. Eight bytes a
// step, each word multiplied in and its high half folded down, so that the
// low bits as well as the high ones depend on every byte (a table may index
// by either): a byte-at-a-time hash of names of forty and more characters
// was the pairing's largest cost.
// Only for tables in memory: nothing written to a file may depend on it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline uint64_t hashBytes(const char* data, size_t n) {
    uint64_t h = n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    uint64_t w = 0;
    if (i < n) std::memcpy(&w, data + i, n - i);  // an empty view may have no data at all
    // The last word's high bytes reach only the product's high half: fold it
    // down and multiply once more, or names that differ in their last
    // character share the low bits a table indexes by.
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 32;
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 32);
}

inline uint64_t hashBytes(std::string_view s) { return hashBytes(s.data(), s.size()); }
