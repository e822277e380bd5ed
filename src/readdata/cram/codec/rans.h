#pragma once
// The rANS 4x8 entropy coder of CRAM blocks (compression method 4): 12-bit
// frequencies, four interleaved 32-bit states, byte-wise renormalisation, in
// an order-0 form (one frequency table) and an order-1 form (one table per
// preceding byte).
//
// Stream: order byte (0 or 1), compressed length (int32 LE, the bytes after
// the 9-byte header), uncompressed length (int32 LE), the frequency table(s),
// the four final states (LE, state 0 first), the renormalisation bytes.
//
// Every function returns a malloc'ed buffer that the caller frees, with its
// length in *outSize, or null on failure. The decoders accept any bytes:
// a malformed stream gives null, never a read outside the input.
#include <cstddef>
#include <cstdint>

// Order 0; `n` must be at least 1. A stream that would be longer than
// `limit` bytes is abandoned as soon as that shows: null with *outSize =
// limit + 1 (on other failures *outSize is 0).
uint8_t* rans_compress_O0(const uint8_t* data, size_t n, size_t* outSize, size_t limit = SIZE_MAX - 1);
// Order 1; an input of fewer than 4 bytes gives an order-0 stream. Its
// tables (512 KB) are kept per calling thread, for the thread's life.
// `limit` as for order 0.
uint8_t* rans_compress_O1(const uint8_t* data, size_t n, size_t* outSize, size_t limit = SIZE_MAX - 1);

// The encoder's division of a state by a frequency, done by multiplication:
// exactly x / f for 1 <= f <= 4096 and x < 2^31 (every state it divides).
uint32_t rans_quotient(uint32_t x, uint32_t f);

uint8_t* rans_uncompress_O0(const uint8_t* stream, size_t length, size_t* outSize);
uint8_t* rans_uncompress_O1(const uint8_t* stream, size_t length, size_t* outSize);
