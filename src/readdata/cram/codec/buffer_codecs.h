#pragma once
// One-call buffer compression and expansion with the general-purpose
// codecs of CRAM blocks: gzip (zlib), bzip2 (libbz2) and xz/LZMA (liblzma).
// Every function returns a malloc'ed buffer that the caller frees, with its
// length in *outSize, or null on failure (after one line on standard error
// where the library gives a reason). Inputs are untrusted: a damaged stream
// gives null or a result of another length, never a write past the output.
#include <cstddef>
#include <cstdint>

// zlib strategies used for CRAM blocks.
inline constexpr int kGzipFiltered = 1;
inline constexpr int kGzipRle = 3;

// A gzip-wrapped deflate stream at `level` (1..9) with `strategy`.
uint8_t* gzip_compress_buffer(const uint8_t* data, size_t size, int level, int strategy, size_t* outSize);
// The length of gzip_compress_buffer's run-length stream for these bytes
// (the same at every level), found without making it; 0 where that call
// fails.
size_t gzip_rle_compressed_size(const uint8_t* data, size_t size);
// Inflates a gzip or zlib stream up to its end (or up to the end of the
// input, or the first error, keeping what was produced). Output beyond
// `limit` + 1 bytes is not made: a caller that knows the length stops a
// stream that expands without end there.
uint8_t* gzip_expand_buffer(const uint8_t* data, size_t size, size_t* outSize, size_t limit = SIZE_MAX - 1);
// Inflates a stream known to expand to exactly `expected` bytes (> 0): a
// gzip member in one call, anything else through gzip_expand_buffer. Null
// unless the result has that length.
uint8_t* gzip_expand_exact(const uint8_t* data, size_t size, size_t expected);

// bzip2 with a block size of `level` × 100 000 bytes (1..9), work factor 30.
uint8_t* bzip2_compress_buffer(const uint8_t* data, size_t size, int level, size_t* outSize);
// Expands into exactly `expected` bytes (> 0); null when the stream is
// damaged or does not produce that many bytes.
uint8_t* bzip2_expand_exact(const uint8_t* data, size_t size, size_t expected);

// An xz stream with the "easy" preset `level` (0..9) and a CRC32 check; its
// dictionary no larger than the input (a larger one only costs the reader
// memory).
uint8_t* lzma_compress_buffer(const uint8_t* data, size_t size, int level, size_t* outSize);
// Decodes an xz stream with the decoder memory the strongest preset needs
// (a 64 MiB dictionary); null when it would expand beyond `limit` bytes.
uint8_t* lzma_expand_buffer(const uint8_t* data, size_t size, size_t* outSize, size_t limit = SIZE_MAX);
