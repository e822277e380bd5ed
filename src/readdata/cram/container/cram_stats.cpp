#include "readdata/cram/container/cram_stats.h"

#include <climits>
#include <cstdio>
#include <new>

#include "readdata/cram/container/cram_codecs.h"
#include "readdata/cram/container/cram_file.h"

cram_stats* cram_stats_new() {
    auto* st = new (std::nothrow) cram_stats();
    return st;
}

void cram_stats_inc(cram_stats* st, int32_t value) {
    if (value >= 0 && value < kCramStatsFlat) {
        ++st->freqs[value];
        ++st->nsamp;
        return;
    }
    try {
        if (!st->overflow) st->overflow = new std::map<int32_t, int32_t>();
        ++(*st->overflow)[value];
        ++st->nsamp;
    } catch (const std::bad_alloc&) {
        // The occurrence is not counted: nsamp stays the sum of the counts.
    }
}

void cram_stats_del(cram_stats* st, int32_t value) {
    if (value >= 0 && value < kCramStatsFlat) {
        // Removing what was never added is a caller's fault; the count
        // stays at 0 rather than going negative.
        if (st->freqs[value] > 0) {
            --st->freqs[value];
            --st->nsamp;
        } else {
            fprintf(stderr, "Failed to remove val %d from cram_stats\n", value);
        }
        return;
    }
    if (st->overflow) {
        auto it = st->overflow->find(value);
        if (it != st->overflow->end()) {
            if (--it->second == 0) st->overflow->erase(it);
            --st->nsamp;
            return;
        }
    }
    fprintf(stderr, "Failed to remove val %d from cram_stats\n", value);
}

int cram_stats_encoding(cram_fd* fd, cram_stats* st) {
    int64_t ntot = 0;
    int32_t nvals = 0, low = INT32_MAX, high = 0;
    auto see = [&](int32_t value, int32_t count) {
        if (count <= 0) return;
        ntot += count;
        ++nvals;
        if (value < low) low = value;
        if (value > high) high = value;
    };
    for (int32_t v = 0; v < kCramStatsFlat; ++v) see(v, st->freqs[v]);
    if (st->overflow)
        for (const auto& [value, count] : *st->overflow) see(value, count);
    st->nvals = nvals;
    if (nvals < 2) return CRAM_E_HUFFMAN;
    if (fd && fd->verbose > 1) fprintf(stderr, "Range = %d..%d, nvals=%d, ntot=%d\n", low, high, nvals, int32_t(ntot));
    if (ntot > 256) return CRAM_E_EXTERNAL;
    if (nvals > 199) return CRAM_E_BETA;
    return CRAM_E_HUFFMAN;
}

void cram_stats_print(const cram_stats* st) {
    fprintf(stderr, "cram_stats:\n");
    for (int32_t v = 0; v < kCramStatsFlat; ++v)
        if (st->freqs[v]) fprintf(stderr, "\t%d\t%d\n", v, st->freqs[v]);
    if (st->overflow)
        for (const auto& [value, count] : *st->overflow) fprintf(stderr, "\t%d\t%d\n", value, count);
}

void cram_stats_release(cram_stats* st) {
    if (!st) return;
    delete st->overflow;
    delete st;
}
