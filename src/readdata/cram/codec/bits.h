#pragma once
// The bit streams of CRAM's core block: bits are read and written most
// significant bit first; a cursor is a byte position and a bit position
// (7 = most significant, the start of a fresh byte). After bit 0 the byte
// position advances and the bit position returns to 7. An n-bit value is
// read or written most significant bit first.
//
// The buffer and its cursor are passed as plain fields so that any block
// type can carry them. Readers never look past `size` bytes; a read that
// would leaves the cursor where it was and fails.
#include <cstddef>
#include <cstdint>

struct bit_cursor {
    size_t byte;
    int bit;
};

// Bits left to read from the cursor in a buffer of `size` bytes.
inline size_t bits_left(size_t size, const bit_cursor& at) {
    if (at.byte >= size) return 0;
    return (size - at.byte - 1) * 8 + size_t(at.bit) + 1;
}

// Reads `n` bits (0 to 32) as an unsigned number; 0, or -1 when fewer
// remain.
int bits_get(const uint8_t* data, size_t size, bit_cursor* at, int n, uint32_t* value);

// Counts the bits equal to `bit` before the first bit that differs and
// consumes them and that bit; the count, or -1 when the buffer ends first
// (the cursor is then left where it was).
int bits_run(const uint8_t* data, size_t size, bit_cursor* at, int bit);

// Appends the low `n` bits (0 to 32) of value at the cursor. The buffer
// grows to 1024 bytes on first use and doubles after, keeping 4 spare bytes;
// each new byte is cleared before bits are set in it. 0, or -1 when the
// buffer cannot grow (nothing written).
int bits_put(uint8_t** data, size_t* alloc, bit_cursor* at, uint32_t value, int n);

// The number of bytes a writer's cursor has touched.
inline size_t bits_used(const bit_cursor& at) { return at.byte + (at.bit != 7 ? 1 : 0); }
