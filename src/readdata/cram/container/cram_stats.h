#pragma once
// Value counts of one data series of a container being written, and the
// choice of the encoding that carries the series. Values 0 to 1023 (flags,
// lengths, qualities, codes, most position deltas) are counted in a flat
// array; any other value in an overflow map made on first need.
//
// A record belongs to one container, built by one thread: no lock.
#include <cstdint>
#include <map>

struct cram_fd;

inline constexpr int kCramStatsFlat = 1024;

struct cram_stats {
    int32_t freqs[kCramStatsFlat];
    // Values below 0 or above 1023. Ordered, so that the choice of codes
    // (whose ties follow this order) is the same from run to run.
    std::map<int32_t, int32_t>* overflow;
    int32_t nsamp;  // values added minus values removed
    int32_t nvals;  // distinct values, set by cram_stats_encoding only
};

cram_stats* cram_stats_new();
void cram_stats_inc(cram_stats* st, int32_t value);
// Removes one occurrence; a value never added prints "Failed to remove val
// %d from cram_stats\n" and leaves the record unchanged.
void cram_stats_del(cram_stats* st, int32_t value);
// The encoding id (EXTERNAL, HUFFMAN or BETA) for the series; sets nvals.
int cram_stats_encoding(cram_fd* fd, cram_stats* st);
void cram_stats_print(const cram_stats* st);
void cram_stats_release(cram_stats* st);
