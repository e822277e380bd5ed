#pragma once
// Value counts of one data series of a container being written, and the
// choice of the encoding that carries the series. Values 0 to 1023 (flags,
// lengths, qualities, codes, most position deltas) are counted in a flat
// array; any other value in an overflow map made on first need.
//
// A record belongs to one container, built by one thread: no lock.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct cram_fd;

inline constexpr int kCramStatsFlat = 1024;

// Counts of values outside the flat range (mate positions and template
// lengths take a new value with almost every record): an open-addressed
// table that counts at hash speed, read in ascending value order. Values
// whose count falls back to 0 are not read.
class cram_value_counts {
public:
    using Entry = std::pair<int32_t, int32_t>;  // value, count

    // Throws std::bad_alloc when the table cannot grow (nothing counted).
    void inc(int32_t value);
    // False (nothing changed) for a value not counted.
    bool dec(int32_t value);
    bool empty() const { return live_ == 0; }
    // The counted values in ascending order (sorted on the first read after
    // a change).
    std::vector<Entry>::const_iterator begin() const { return sorted().begin(); }
    std::vector<Entry>::const_iterator end() const { return sorted().end(); }

private:
    const std::vector<Entry>& sorted() const;
    size_t slot(int32_t value) const;
    void grow();

    std::vector<int32_t> keys_;
    std::vector<int32_t> counts_;  // -1: free slot
    size_t used_ = 0;              // slots taken (also by values back at 0)
    size_t live_ = 0;              // values whose count is above 0
    mutable std::vector<Entry> sorted_;
    mutable bool stale_ = true;
};

struct cram_stats {
    int32_t freqs[kCramStatsFlat];
    // Values below 0 or above 1023. Read in value order, so that the choice
    // of codes (whose ties follow this order) is the same from run to run.
    cram_value_counts* overflow;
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
void cram_stats_release(cram_stats* st);
