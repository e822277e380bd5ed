/*
 * Reads and appends bit fields by moving a caller-owned cursor through a plain byte buffer. Both
 * readers move that cursor only on success, while bits_put enlarges the buffer through grow before
 * it touches a byte and then advances the cursor as it writes.
 */
#include "readdata/cram/codec/bits.h"

#include <cstdlib>
#include <cstring>

int bits_get(const uint8_t* data, size_t size, bit_cursor* at, int n, uint32_t* value) {
    if (n < 0 || n > 32 || bits_left(size, *at) < size_t(n)) return -1;
    // Fast path: every wanted bit lies in the current byte.
    if (n <= at->bit + 1) {
        // With the cursor at bit 5 and n = 3, shift is 3: bits 5 to 3 are taken and the cursor
        // moves to bit 2.
        const int shift = at->bit + 1 - n;
        *value = n == 0 ? 0 : (uint32_t(data[at->byte]) >> shift) & ((1u << n) - 1);
        at->bit -= n;
        if (at->bit < 0) {
            at->bit = 7;
            ++at->byte;
        }
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = v << 1 | (uint32_t(data[at->byte]) >> at->bit & 1);
        if (--at->bit < 0) {
            at->bit = 7;
            ++at->byte;
        }
    }
    *value = uint32_t(v);
    return 0;
}

int bits_run(const uint8_t* data, size_t size, bit_cursor* at, int bit) {
    bit_cursor c = *at;
    int count = 0;
    for (;;) {
        if (c.byte >= size) return -1;
        const int b = data[c.byte] >> c.bit & 1;
        if (--c.bit < 0) {
            c.bit = 7;
            ++c.byte;
        }
        if (b != bit) break;
        // A run longer than any 32-bit value could need is damage.
        if (++count > 64) return -1;
    }
    *at = c;
    return count;
}

static int grow(uint8_t** data, size_t* alloc, size_t byte) {
    if (byte + 4 < *alloc) return 0;
    size_t cap = *alloc ? *alloc : 1024;
    while (byte + 4 >= cap) cap *= 2;
    auto* p = static_cast<uint8_t*>(realloc(*data, cap));
    if (!p) return -1;
    *data = p;
    *alloc = cap;
    return 0;
}

int bits_put(uint8_t** data, size_t* alloc, bit_cursor* at, uint32_t value, int n) {
    if (n < 0 || n > 32) return -1;
    // Room is secured before the first bit, since 32 bits starting at bit 0 reach into byte + 4.
    if (grow(data, alloc, at->byte + size_t(n) / 8 + 1) != 0) return -1;
    uint8_t* p = *data;
    for (int i = n - 1; i >= 0; --i) {
        // realloc does not clear memory and the bits are ORed in; clearing only at bit 7 keeps
        // what earlier calls put in a part-filled byte.
        if (at->bit == 7) p[at->byte] = 0;
        p[at->byte] |= uint8_t((value >> i & 1) << at->bit);
        if (--at->bit < 0) {
            at->bit = 7;
            ++at->byte;
        }
    }
    return 0;
}
