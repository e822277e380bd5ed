#pragma once
// Run-length deflate in a gzip wrapper: byte for byte the stream zlib's
// deflate writes with the run-length strategy (window bits 15 + 16, memory
// level 9, the whole input in one call with Z_FINISH), several times faster.
// Its matches only repeat the byte before (distance 1), so the whole work
// is finding runs, counting symbols and coding blocks of up to 32767
// symbols the way zlib's block coder does (the same Huffman trees, the same
// choice between stored, fixed and dynamic blocks).
#include <cstddef>
#include <cstdint>

// Compresses `size` bytes at zlib `level` (1..9: only the gzip header's
// extra-flags byte depends on it). Returns a malloc'ed buffer with the
// stream's length in *outSize, or null when the stream would be longer
// than `room` bytes (where zlib with that much output room fails) or
// memory runs out.
uint8_t* rle_deflate_gzip(const uint8_t* data, size_t size, int level, size_t room, size_t* outSize);

// The length of that stream, found without writing it (the blocks are
// coded only as far as their sizes); 0 when it would be longer than `room`.
size_t rle_deflate_gzip_size(const uint8_t* data, size_t size, size_t room);
