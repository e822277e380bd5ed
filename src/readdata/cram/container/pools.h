#pragma once
// Memory for the codec's many small strings and records, whose lifetime is
// that of the object holding them (a SAM header model, a compression header,
// a slice being built): a string pool, a pool of fixed-size elements and a
// growable text buffer. Plain records and functions; failures give null or
// -1, never an exception. The pools do not lock (the owner guards them); the bin of scratch
// buffers, shared across threads, does.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct pool_block {
    char* base;
    uint64_t used;  // bytes handed out from base
};

// Strings that live until the pool is destroyed; blocks never move, so a
// string stays where it was handed out.
struct str_pool {
    uint64_t block_size;  // size of each new block, at least 1024; raised for good by a larger request
    uint64_t block_count;
    pool_block* blocks;
};

str_pool* str_pool_create(uint64_t block_size);
// n uninitialised bytes; null for n = 0 or when memory runs out.
char* str_pool_alloc(str_pool* pool, uint64_t n);
// A copy of a NUL-terminated text.
char* str_pool_dup(str_pool* pool, const char* text);
// n + 1 bytes: the first n characters of text (NUL-filled when it is
// shorter), then a NUL.
char* str_pool_ndup(str_pool* pool, const char* text, uint64_t n);
void str_pool_destroy(str_pool* pool);

inline constexpr uint64_t kElemPoolBlockBytes = 1u << 20;
inline constexpr uint64_t kElemPoolFirstBlockBytes = 4u << 10;

// Elements of one size (a multiple of 8, at most 1 MiB) in blocks that
// grow from 4 KiB by doubling to 1 MiB (each the largest multiple of the
// element size that fits, at least one element), so that a pool of a few
// elements, like the header model of a small header, holds a few pages; a
// freed element keeps the next free one's address in its first 8 bytes.
struct elem_pool {
    uint64_t elem_size;
    uint64_t block_count;
    pool_block* blocks;
    void* free_list;
};

elem_pool* elem_pool_create(uint64_t elem_size);
// The bytes of the pool's block number k (0 the first).
uint64_t elem_pool_block_bytes(const elem_pool* pool, uint64_t k);
void* elem_pool_alloc(elem_pool* pool);
void elem_pool_free(elem_pool* pool, void* elem);
void elem_pool_destroy(elem_pool* pool);

// A text that grows by powers of two; all zero when empty (no allocation).
// data is NUL-terminated after formatting.
struct text_buf {
    uint64_t length;
    uint64_t capacity;
    char* data;
};

// Appends formatted text; the number of characters appended, or negative
// when the formatter fails or memory runs out (the buffer is then unchanged).
int text_buf_vprintf(text_buf* buf, const char* format, va_list args);
int text_buf_printf(text_buf* buf, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Frees the characters and empties the buffer.
void text_buf_free(text_buf* buf);

// Large scratch buffers handed back for reuse: a slice's raw block data,
// record table, CIGAR and features, given back once compressed or encoded
// and taken by the next slice of any file being written. Kept here they
// pass from the thread that finished with them to the next one that fills
// a slice, instead of staying free in the first one's heap arena while
// the next one's arena grows (each thread's arena would keep the most it
// ever held), and are not handed back to the system to be faulted in
// again. Holds at most `limit` bytes, only buffers of kBufBinSmallest
// bytes or more; a buffer given beyond that is freed. Locks itself.
struct buf_bin;

inline constexpr uint64_t kBufBinSmallest = uint64_t(64) << 10;

// A bin holding at most `limit` bytes; null when memory runs out.
buf_bin* buf_bin_create(uint64_t limit);
// Frees the kept buffers and the bin.
void buf_bin_destroy(buf_bin* bin);
// A buffer of at least `size` bytes, uninitialised: the smallest kept one
// that is large enough and at most 2 x size + kBufBinSmallest bytes, else
// a new one of `size` bytes. `*capacity` gets its size. Null when memory
// runs out. A null bin keeps nothing.
void* buf_bin_take(buf_bin* bin, uint64_t size, uint64_t* capacity);
// Keeps `data` (from malloc, `capacity` bytes or more) for a later take, or
// frees it. Null data is ignored.
void buf_bin_give(buf_bin* bin, void* data, uint64_t capacity);
// Frees every kept buffer.
void buf_bin_clear(buf_bin* bin);
// A new limit; kept buffers beyond it are freed.
void buf_bin_set_limit(buf_bin* bin, uint64_t limit);
// The buffers and bytes the bin keeps.
uint64_t buf_bin_count(const buf_bin* bin);
uint64_t buf_bin_bytes(const buf_bin* bin);

// The process's bin of slice scratch buffers, shared by every CRAM file
// being written. It keeps kCramScratchPerFile bytes while one file is
// written (its containers' blocks come and go in the same sizes; left to
// the heap, their memory goes back to the system and is faulted in again
// by the next container) and as much for each file beyond the first, at
// most kCramScratchBytes; emptied when the last of them closes.
inline constexpr uint64_t kCramScratchPerFile = uint64_t(4) << 20;
inline constexpr uint64_t kCramScratchBytes = uint64_t(32) << 20;
buf_bin* cram_scratch_bin();
