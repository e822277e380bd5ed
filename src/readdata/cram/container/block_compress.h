#pragma once
// Compression and decompression of CRAM blocks, and the choice of a method
// per block kind: the first uses of a kind in a container compress with
// every allowed method and keep the smallest result; their sizes, weighed by
// the compression level, choose the method that the following uses take
// alone, until the next round of trials. Methods that keep losing by a
// clear margin are dropped for that kind.
//
// A method-choice record belongs to one container and is used by one
// thread at a time; only the file's error bits are shared. Compressions
// with a chosen method may be deferred and run anywhere, in any order.
#include <cstdint>

#include "readdata/cram/container/cram_file.h"

// Method-set bits: 1 << method code.
inline constexpr int kCramSetGzip = 1 << CRAM_GZIP;
inline constexpr int kCramSetBzip2 = 1 << CRAM_BZIP2;
inline constexpr int kCramSetLzma = 1 << CRAM_LZMA;
inline constexpr int kCramSetRans0 = 1 << CRAM_RANS0;
inline constexpr int kCramSetRans1 = 1 << CRAM_RANS1;
inline constexpr int kCramSetGzipRle = 1 << CRAM_GZIP_RLE;

// The six methods the trials compare, in the order of their sizes.
enum cram_trial_method {
    CRAM_TRY_GZIP_RLE,
    CRAM_TRY_GZIP,
    CRAM_TRY_RANS0,
    CRAM_TRY_RANS1,
    CRAM_TRY_BZIP2,
    CRAM_TRY_LZMA
};
inline constexpr int kCramTrialMethods = 6;

struct cram_method_choice {
    int32_t trials_left;
    int32_t countdown;
    int32_t size[kCramTrialMethods];  // accumulated trial sizes
    int32_t chosen_method;
    int32_t chosen_strategy;
    int32_t fails[kCramTrialMethods];
    double excess[kCramTrialMethods];
    int32_t method_set;  // 0: the caller's set at the next trial
    // The most uses the record can still see, where its owner knows them
    // (a container: one per slice), else -1; each use takes one off, so
    // during a use it counts the uses after it. A round's last trial with
    // fewer than 50 uses to follow makes the record's last choice: its
    // losing methods' sizes then matter only up to where they lose, and
    // their compressions stop there.
    int32_t later_uses;
};

cram_method_choice* cram_method_choice_new();
void cram_method_choice_free(cram_method_choice* r);

// The step the record takes for its next use: -1 for a trial with the
// methods of r->method_set (taken from `method_set` when still 0), else the
// chosen method to use alone.
int cram_method_choice_next(cram_method_choice* r, int method_set);
// Adds a trial's sizes (0 for methods not tried) and, after the last trial
// of a round, chooses the method for `level` and drops the losing ones.
void cram_method_choice_record(cram_method_choice* r, const int32_t sizes[kCramTrialMethods], int level);

// Replaces a RAW block's data by its compressed form with a method of
// `method_set` (the choice record steering which), setting method and
// comp_size; a set of 0, a level of 0 or an empty block leaves it RAW, and a
// block already compressed is left as it is. Without a record: gzip. -1
// after a failure (error bit 1 of fd; the block stays RAW).
int cram_block_compress(cram_fd* fd, cram_block* b, cram_method_choice* r, int method_set, int level);

// Where cram_block_compress(fd, b, r, method_set, level) would compress `b`
// with the method `r` has chosen, without trials: takes that turn of `r`,
// sets the method and strategy to compress `b` with and gives true, so
// that `b` can be compressed later, on any thread, by
// cram_block_compress_with while the record serves the next blocks of its
// kind. False (nothing taken) where cram_block_compress must run instead.
bool cram_block_defer_chosen(const cram_block* b, cram_method_choice* r, int method_set, int level, int* method,
                             int* strategy);
// Compresses a RAW block with one method (and gzip strategy) at `level`,
// as cram_block_compress does with a chosen method: 0 or -1.
int cram_block_compress_with(cram_fd* fd, cram_block* b, int method, int strategy, int level);

// Time spent in compression trials so far, by every thread (wall
// nanoseconds): what the benchmark reports as the trials' share.
int64_t cram_trial_nanoseconds();
// Time spent so far in the compressions of one trial method, trials and
// uses of the chosen method alike (wall nanoseconds, every thread).
int64_t cram_method_nanoseconds(cram_trial_method method);

// Replaces a block's data by the data it expands to; the block is RAW
// afterwards. -1 when the method is unknown, the data is damaged or it does
// not expand to exactly uncomp_size bytes.
int cram_uncompress_block(cram_block* b);
