// Rewriting read qualities with the lookup tables of a ReadPhredmend.
#include <algorithm>
#include <cstring>
#include <vector>

#include "algo/pmnd/PmndCovariates.h"
#include "algo/pmnd/ReadPhredmend.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

namespace {

// Per-thread key arrays, grown to the longest read seen: long reads must
// not put their keys on the stack, and steady-state reads allocate nothing.
struct KeyScratch {
    // Keys for one read, one entry per base. The mismatch and indel lists are separate because the
    // two kinds of event can use different context sizes.
    std::vector<int32_t> contextMismatch, contextIndel, cycleMismatch, cycleIndel;
    std::vector<char> bases;

    void reserve(int length) {
        const size_t n = static_cast<size_t>(length);
        // contextMismatch stands for all four key arrays, since they are resized together here.
        // None of them shrinks.
        if (contextMismatch.size() >= n) return;
        contextMismatch.resize(n);
        contextIndel.resize(n);
        cycleMismatch.resize(n);
        cycleIndel.resize(n);
    }
};

thread_local KeyScratch keyScratch;

// The value of a "BI" / "BD" tag when it is a Z text of at least `length`
// characters inside the record, else null.
char* indelTag(bam1_t* b, const char tag[2], int length) {
    uint8_t* t = bam_aux_find(b, tag);
    if (!t || *t != 'Z') return nullptr;
    uint8_t* value = t + 1;
    const uint8_t* limit = b->data + b->data_len;
    // The text needs one byte per base plus its ending zero: for 100 bases, at least 101 bytes
    // must lie between value and the end of the record data.
    if (limit - value < static_cast<ptrdiff_t>(length) + 1) return nullptr;
    // A zero among the first length bytes means the text is shorter than the read.
    if (std::memchr(value, 0, static_cast<size_t>(length)) != nullptr) return nullptr;
    return reinterpret_cast<char*>(value);
}

}  // namespace

bool ReadPhredmend::recalibrate(const Read& read, uint8_t* quals, char* insQuals, char* delQuals,
                                int tableIndex) const {
    if (!read.readGroup) return false;
    const char* bases = read.getSeq();
    // Null bases are accepted for an empty read, which the core overload settles before it looks
    // at them.
    if (!bases && read.len > 0) return false;
    return recalibrate(bases, read.len, read.flag, quals, insQuals, delQuals, tableIndex);
}

bool ReadPhredmend::recalibrate(bam1_t* record, int tableIndex, bool indels) const {
    const int length = record->core.l_qseq;
    if (length < 0) return false;
    std::vector<char>& bases = keyScratch.bases;
    if (bases.size() < static_cast<size_t>(length)) bases.resize(static_cast<size_t>(length));
    // The letters go into the same per-thread scratch the core uses. Its reserve resizes the key
    // arrays only, so this pointer stays valid during the call.
    bam_decode_seq(record, bases.data(), false);
    char* ins = indels ? indelTag(record, "BI", length) : nullptr;
    char* del = indels ? indelTag(record, "BD", length) : nullptr;
    return recalibrate(bases.data(), length, record->core.flag, bam_qual(record), ins, del, tableIndex);
}

bool ReadPhredmend::recalibrate(const char* bases, int length, uint16_t flag, uint8_t* quals, char* insQuals,
                                char* delQuals, int tableIndex) const {
    // Index j owns table slots 3j to 3j+2, so index 2 needs at least 9 slots. Before the tables
    // are built this makes the call return false.
    if (tableIndex < 0 || static_cast<size_t>(tableIndex) >= tablePlatform.size() ||
        3 * static_cast<size_t>(tableIndex) + 2 >= lookupTables.size())
        return false;
    const int platform = tablePlatform[static_cast<size_t>(tableIndex)];
    if (platform < 0) return false;
    if (length <= 0) return true;

    KeyScratch& s = keyScratch;
    s.reserve(length);
    const bool reverse = flag & BAM_FREVERSE;
    const bool secondOfPair = (flag & BAM_FPAIRED) && (flag & BAM_FREAD2);
    // The key just past the seen cycles: a range of -100 to 100 gives keys 0 to 200 and 201 for
    // missing, which matches a cycleSpan of 202.
    const int32_t missingCycle = hasCycleRange() ? maxCycleSeen - minCycleSeen + 1 : 0;
    PmndCycleKeys cycles;
    cycleKeys(bases, length, platform, secondOfPair, reverse, minCycleSeen, maxCycleSeen, missingCycle,
              args.maximum_cycle_value, cycleLookup.data(), s.cycleMismatch.data(), s.cycleIndel.data(), cycles);

    // Both context key lists come from the qualities as they were before
    // this call rewrites any of them.
    const int tail = args.context_tail_quality;
    contextKeys(bases, length, quals, args.mismatches_context_size, reverse, tail, s.contextMismatch.data());
    if (insQuals || delQuals)
        contextKeys(bases, length, quals, args.indels_context_size, reverse, tail, s.contextIndel.data());

    const int64_t y = cycleSpan();
    const int minQual = args.min_qual;
    const auto apply = [&](int e, uint8_t* stored, const int32_t* ctx, const int32_t* cyc) {
        const uint8_t* table = lookupTables[3 * static_cast<size_t>(tableIndex) + e].get();
        if (!stored || !table) return;
        const DimensionIndex b = tableBounds[3 * static_cast<size_t>(tableIndex) + e];
        const int k = e == MISMATCH ? args.mismatches_context_size : args.indels_context_size;
        const int64_t cy = y;
        // A table holds entry 0 for qualities out of bounds, then one block per quality. With k =
        // 2 and 202 cycle keys a block has 17 * 202 = 3434 entries; the second quality, context
        // key 5 and cycle key 10 give 1 + 3434 + 1010 + 10 = 4455.
        const int64_t block = ((int64_t{1} << (2 * k)) + 1) * cy;
        for (int i = 0; i < length; ++i) {
            const int c = stored[i];
            // Values below min_qual are left as they are, even when the table covers them.
            if (c < minQual) continue;
            if (c < b.min || c > b.max)
                stored[i] = table[0];
            else
                stored[i] = table[1 + (c - b.min) * block + ctx[i] * cy + cyc[i]];
        }
    };
    apply(MISMATCH, quals, s.contextMismatch.data(), cycles.mismatch);
    apply(INSERTION, reinterpret_cast<uint8_t*>(insQuals), s.contextIndel.data(), cycles.indel);
    apply(DELETION, reinterpret_cast<uint8_t*>(delQuals), s.contextIndel.data(), cycles.indel);
    return true;
}
