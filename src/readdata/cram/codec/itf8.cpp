/*
 * Converts integers to and from a prefix-coded byte form, high bits first. The size functions pick
 * the shortest length, and the store functions rely on that choice so that value bits never
 * overlap the marker bits. The load functions take the length from the first byte alone and check
 * it against the available bytes before touching the rest.
 */
#include "readdata/cram/codec/itf8.h"

int itf8_size(int32_t value) {
    const uint32_t v = uint32_t(value);
    return v < (1u << 7) ? 1 : v < (1u << 14) ? 2 : v < (1u << 21) ? 3 : v < (1u << 28) ? 4 : 5;
}

int ltf8_size(int64_t value) {
    // Unsigned, so a negative value compares as 2^63 or more and falls through to 9 bytes.
    const uint64_t v = uint64_t(value);
    for (int n = 1; n < 9; ++n)
        if (v < uint64_t(1) << (7 * n)) return n;
    return 9;
}

int itf8_store(int32_t value, uint8_t* out) {
    const uint32_t v = uint32_t(value);
    switch (itf8_size(value)) {
        case 1:
            out[0] = uint8_t(v);
            return 1;
        case 2:
            // Size 2 means v < 2^14, so v >> 8 stays below 0x40 and leaves the marker bits intact.
            out[0] = uint8_t(v >> 8 | 0x80);
            out[1] = uint8_t(v);
            return 2;
        case 3:
            out[0] = uint8_t(v >> 16 | 0xc0);
            out[1] = uint8_t(v >> 8);
            out[2] = uint8_t(v);
            return 3;
        case 4:
            out[0] = uint8_t(v >> 24 | 0xe0);
            out[1] = uint8_t(v >> 16);
            out[2] = uint8_t(v >> 8);
            out[3] = uint8_t(v);
            return 4;
        default:
            // The last byte carries only its low four bits.
            out[0] = uint8_t(0xf0 | (v >> 28));
            out[1] = uint8_t(v >> 20);
            out[2] = uint8_t(v >> 12);
            out[3] = uint8_t(v >> 4);
            out[4] = uint8_t(v & 0x0f);
            return 5;
    }
}

int itf8_load(const uint8_t* in, size_t avail, int32_t* value) {
    if (avail == 0) return 0;
    const int n = itf8_length(in[0]);
    if (size_t(n) > avail) return 0;
    uint32_t v;
    switch (n) {
        case 1:
            v = in[0];
            break;
        case 2:
            v = uint32_t(in[0] & 0x3f) << 8 | in[1];
            break;
        case 3:
            v = uint32_t(in[0] & 0x1f) << 16 | uint32_t(in[1]) << 8 | in[2];
            break;
        case 4:
            v = uint32_t(in[0] & 0x0f) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3];
            break;
        default:
            // The high half of the last byte is ignored, so 28 + 4 bits make up the 32.
            v = uint32_t(in[0] & 0x0f) << 28 | uint32_t(in[1]) << 20 | uint32_t(in[2]) << 12 | uint32_t(in[3]) << 4 |
                (in[4] & 0x0f);
            break;
    }
    *value = int32_t(v);
    // This is the length read, which exceeds itf8_size(*value) for a padded encoding: 80 05 gives
    // 5 and returns 2.
    return n;
}

int ltf8_store(int64_t value, uint8_t* out) {
    const uint64_t v = uint64_t(value);
    const int n = ltf8_size(value);
    if (n == 9) {
        out[0] = 0xff;
        for (int i = 1; i < 9; ++i) out[i] = uint8_t(v >> (8 * (8 - i)));
        return 9;
    }
    // n - 1 leading one bits, a zero bit, then the value's high bits.
    const uint8_t mark = uint8_t(0xff00 >> (n - 1));
    // For 300 (0x12C) n is 2 and mark 0x80, giving 81 2C.
    out[0] = uint8_t(mark | uint8_t(v >> (8 * (n - 1))));
    for (int i = 1; i < n; ++i) out[i] = uint8_t(v >> (8 * (n - 1 - i)));
    return n;
}

int ltf8_load(const uint8_t* in, size_t avail, int64_t* value) {
    if (avail == 0) return 0;
    const int n = ltf8_length(in[0]);
    if (size_t(n) > avail) return 0;
    // The mask drops the marker: 81 2C has n = 2, so 0x81 & 0x3f leaves 1, and the loop makes 1 <<
    // 8 | 0x2C = 300.
    uint64_t v = n == 9 ? 0 : uint64_t(in[0] & (0xff >> n));
    for (int i = 1; i < n; ++i) v = v << 8 | in[i];
    *value = int64_t(v);
    return n;
}
