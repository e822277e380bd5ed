#pragma once
// The variable-length integers of CRAM in memory: ITF8 (32 bits in 1 to 5
// bytes) and LTF8 (64 bits in 1 to 9 bytes). The number of leading one bits
// of the first byte is the number of bytes that follow; writers use the
// shortest form, and a negative ITF8 value takes all 5 bytes (-1 is
// FF FF FF FF 0F).
#include <cstddef>
#include <cstdint>

// Longest encodings, for sizing buffers.
inline constexpr int kItf8MaxBytes = 5;
inline constexpr int kLtf8MaxBytes = 9;

// Writes `value` at `out` (room for kItf8MaxBytes / kLtf8MaxBytes); the
// number of bytes written.
int itf8_store(int32_t value, uint8_t* out);
int ltf8_store(int64_t value, uint8_t* out);

// Reads one value from the `avail` bytes at `in`; the number of bytes
// consumed, or 0 when the encoding runs past `avail` (nothing is read
// beyond it and *value is untouched).
int itf8_load(const uint8_t* in, size_t avail, int32_t* value);
int ltf8_load(const uint8_t* in, size_t avail, int64_t* value);

// The number of bytes itf8_store / ltf8_store write for `value`.
int itf8_size(int32_t value);
int ltf8_size(int64_t value);

// Length of an encoding from its first byte.
inline int itf8_length(uint8_t first) {
    return first < 0x80 ? 1 : first < 0xc0 ? 2 : first < 0xe0 ? 3 : first < 0xf0 ? 4 : 5;
}
inline int ltf8_length(uint8_t first) {
    int n = 1;
    for (int bit = 7; bit >= 0 && (first >> bit & 1); --bit) ++n;
    return n;
}

// The fixed 32-bit little-endian integers of the format (block CRCs, rANS
// sizes and states).
inline void putLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t getLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
