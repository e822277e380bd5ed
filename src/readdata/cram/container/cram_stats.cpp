/*
 * Counts how often each value of a series occurs, then picks an encoding from the totals.
 * cram_stats_inc and cram_stats_del send values from 0 to 1023 to a flat array and the rest to a
 * hash table with linear probing, and keep nsamp in step with both. cram_stats_encoding reads the
 * two stores together, so it must run after the last change for nvals to be current. The table is
 * sorted only when it is read after a change.
 */
#include "readdata/cram/container/cram_stats.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

#include "base/Printer.h"
#include "readdata/cram/container/cram_codecs.h"
#include "readdata/cram/container/cram_file.h"

size_t cram_value_counts::slot(int32_t value) const {
    // Fibonacci hashing spreads runs of nearby values over the table.
    const size_t mask = keys_.size() - 1;
    // The mask works as a modulus because the table size is a power of two. The probe ends because
    // inc keeps at least half the slots free; a table without slots must not get here.
    size_t i = size_t((uint32_t(value) * 2654435769u) >> 7) & mask;
    while (counts_[i] >= 0 && keys_[i] != value) i = (i + 1) & mask;
    return i;
}

void cram_value_counts::grow() {
    std::vector<int32_t> keys = std::move(keys_), counts = std::move(counts_);
    const size_t size = keys.empty() ? 64 : 2 * keys.size();
    keys_.assign(size, 0);
    counts_.assign(size, -1);
    used_ = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (counts[i] <= 0) continue;  // values back at 0 are dropped here
        const size_t j = slot(keys[i]);
        keys_[j] = keys[i];
        counts_[j] = counts[i];
        ++used_;
    }
}

void cram_value_counts::inc(int32_t value) {
    // Growth comes before the lookup, since it moves entries. With 32 of 64 slots taken, the next
    // call doubles the table to 128, even for a value already in it.
    if (2 * (used_ + 1) > keys_.size()) grow();
    const size_t i = slot(value);
    if (counts_[i] < 0) {
        keys_[i] = value;
        counts_[i] = 0;
        ++used_;
    }
    if (counts_[i]++ == 0) ++live_;
    stale_ = true;
}

bool cram_value_counts::dec(int32_t value) {
    if (keys_.empty()) return false;
    const size_t i = slot(value);
    if (counts_[i] <= 0) return false;
    // A slot whose count falls to 0 stays taken: marking it free would cut the probe path to
    // values stored beyond it.
    if (--counts_[i] == 0) --live_;
    stale_ = true;
    return true;
}

const std::vector<cram_value_counts::Entry>& cram_value_counts::sorted() const {
    if (stale_) {
        sorted_.clear();
        sorted_.reserve(live_);
        for (size_t i = 0; i < keys_.size(); ++i)
            if (counts_[i] > 0) sorted_.emplace_back(keys_[i], counts_[i]);
        std::sort(sorted_.begin(), sorted_.end());
        stale_ = false;
    }
    return sorted_;
}

cram_stats* cram_stats_new() {
    // The empty parentheses zero the whole record, so the counts start at 0 and overflow at null.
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
        if (!st->overflow) st->overflow = new cram_value_counts();
        st->overflow->inc(value);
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
            printMessage("Failed to remove val %d from cram_stats\n", value);
        }
        return;
    }
    if (st->overflow && st->overflow->dec(value)) {
        --st->nsamp;
        return;
    }
    printMessage("Failed to remove val %d from cram_stats\n", value);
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
    // Tested first, so a series with one distinct value gets HUFFMAN however long it is. BETA is
    // left for 200 to 256 samples: 250 samples with 220 distinct values give BETA, with 10 they
    // give HUFFMAN.
    if (nvals < 2) return CRAM_E_HUFFMAN;
    if (fd && fd->verbose > 1) printMessage("Range = %d..%d, nvals=%d, ntot=%d\n", low, high, nvals, int32_t(ntot));
    if (ntot > 256) return CRAM_E_EXTERNAL;
    if (nvals > 199) return CRAM_E_BETA;
    return CRAM_E_HUFFMAN;
}

void cram_stats_release(cram_stats* st) {
    if (!st) return;
    delete st->overflow;
    delete st;
}
