#pragma once
// The walk over a record's aux fields to the first field of a tag, inline for
// a caller that asks every record for a field (the read cache, for each
// record's read group); bam_aux_find is the same walk out of line.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "readdata/bamimpl/bam1.h"

// Bytes of a fixed-size aux value by its type character, either case; -1
// for the variable-size types Z, H and B. One rule for the walk and every
// accessor: 'd' (double) holds 8 bytes, so an accessor never reads past what
// the walk accounted for. Unknown types have no value bytes.
struct BamAuxFixedSizes {
    int8_t size[256] = {};
    constexpr BamAuxFixedSizes() {
        auto set = [this](char upper, int8_t n) {
            size[uint8_t(upper)] = n;
            size[uint8_t(upper + 32)] = n;
        };
        set('A', 1);
        set('C', 1);
        set('S', 2);
        set('I', 4);
        set('F', 4);
        set('D', 8);
        set('Z', -1);
        set('H', -1);
        set('B', -1);
    }
};
inline constexpr BamAuxFixedSizes kBamAuxFixedSizes;

// End of the aux field whose type character is at `type`, or null when the
// value runs past `limit`. A Z/H text must hold its NUL inside the limit.
const uint8_t* bam_aux_value_end(const uint8_t* type, const uint8_t* limit);

// One past the first NUL at or after `v`, or null when there is none before
// `end`. Nothing at or past `end` is read, nor before `data`, where the
// record data begins.
inline const uint8_t* bam_aux_text_end(const uint8_t* data, const uint8_t* v, const uint8_t* end) {
#if defined(__SSE2__)
    auto nuls16 = [](const uint8_t* q) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        return unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
    };
    while (end - v >= 16) {
        if (const unsigned m = nuls16(v)) return v + __builtin_ctz(m) + 1;
        v += 16;
    }
    if (v < end && end - data >= 16) {
        // The 16 bytes that end at `end`, those before v shifted out.
        const unsigned m = nuls16(end - 16) >> (16 - (end - v));
        return m ? v + __builtin_ctz(m) + 1 : nullptr;
    }
#endif
    for (; v < end; ++v)
        if (!*v) return v + 1;
    return nullptr;
}

// The walk from the field at `p` (the tag as its two bytes, first in the low
// byte): the field's type character, or null.
inline uint8_t* bam_aux_find_from(const uint8_t* p, const uint8_t* data, const uint8_t* end, uint16_t tag,
                                  const uint8_t** valueEnd) {
    // Fields whose value would run past the record end the walk: nothing
    // past data_len is ever read or handed out.
    while (end - p >= 3) {
        const int fixed = kBamAuxFixedSizes.size[p[2]];
        const uint8_t* next = p + 3 + fixed;
        if (fixed < 0) {
            next = p[2] == 'Z' ? bam_aux_text_end(data, p + 3, end) : bam_aux_value_end(p + 2, end);
            if (!next) return nullptr;
        } else if (next > end) {
            return nullptr;
        }
        uint16_t here;
        std::memcpy(&here, p, 2);
        if (here == tag) {
            if (valueEnd) *valueEnd = next;
            return const_cast<uint8_t*>(p + 2);
        }
        p = next;
    }
    return nullptr;
}

// bam_aux_find with the tag as its two bytes, first in the low byte.
inline uint8_t* bam_aux_find_inline(const bam1_t* b, uint16_t tag, const uint8_t** valueEnd) {
    const uint8_t* const data = b->data;
    const uint8_t* const end = data + b->data_len;
    const uint8_t* p = bam_aux(b);
#if defined(__SSE2__)
    // Most records hold at least 64 bytes of data and at most 64 of aux
    // fields: the NULs of the last 64 bytes go into one mask, and the walk
    // finds each text's end in it.
    if (end - p <= 64 && b->data_len >= 64) {
        const uint8_t* const w = end - 64;
        uint64_t nuls = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 16 * k));
            nuls |= uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())))) << (16 * k);
        }
        // The field at w + at; it holds its tag and type while at <= 61.
        for (size_t at = size_t(p - w); at <= 61;) {
            const uint8_t* f = w + at;
            const int fixed = kBamAuxFixedSizes.size[f[2]];
            size_t next = at + 3 + size_t(fixed);
            if (fixed < 0) {
                if (f[2] != 'Z') return bam_aux_find_from(f, data, end, tag, valueEnd);
                // The NULs from the text on (shifted in two steps: at + 3
                // may be 64).
                const uint64_t ahead = (nuls >> (at + 2)) >> 1;
                if (!ahead) return nullptr;
                next = at + 3 + size_t(__builtin_ctzll(ahead)) + 1;
            } else if (next > 64) {
                return nullptr;
            }
            uint16_t here;
            std::memcpy(&here, f, 2);
            if (here == tag) {
                if (valueEnd) *valueEnd = w + next;
                return const_cast<uint8_t*>(f + 2);
            }
            at = next;
        }
        return nullptr;
    }
#endif
    return bam_aux_find_from(p, data, end, tag, valueEnd);
}
