/*
 * Makes codecs for CRAM data series, runs them, and writes their descriptions into a header block.
 * Decoders are built from encoding parameters by cram_make_decoder, encoders from statistics or
 * caller parameters by cram_make_encoder; both fill the function pointers of a cram_codec, through
 * which callers then work. Bit-level codecs read the block handed to decode, while EXTERNAL and
 * BYTE_ARRAY_STOP find theirs in the slice by id. Blocks carry their own read or write position,
 * so values must be decoded in the order they were encoded. An encoder's output block is not set
 * here and must be in place before encode is called.
 */
#include "readdata/cram/container/cram_codecs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Printer.h"
#include "readdata/cram/codec/bits.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/cram_stats.h"

// Ids outside 0 to 9 get a fixed text, so an id straight from a damaged header can be put into a
// message.
const char* cram_encoding_name(int32_t id) {
    static const char* const kNames[] = {
        "NULL", "EXTERNAL", "GOLOMB",      "HUFFMAN", "BYTE_ARRAY_LEN", "BYTE_ARRAY_STOP",
        "BETA", "SUBEXP",   "GOLOMB_RICE", "GAMMA"};
    return id >= 0 && id <= 9 ? kNames[id] : "(unknown)";
}

namespace {

// ---------------------------------------------------------------- blocks

size_t blockSize(const cram_block* b) { return b->uncomp_size > 0 ? size_t(b->uncomp_size) : 0; }

// Works on a copy of the block's position and writes it back only after success, so a failed read
// leaves the block where it was.
int getBits(cram_block* b, int n, uint32_t* v) {
    bit_cursor at{b->byte, b->bit};
    if (bits_get(b->data, blockSize(b), &at, n, v) != 0) return -1;
    b->byte = at.byte;
    b->bit = at.bit;
    return 0;
}

// Returns the length of a run of `bit`, or -1 with the position unchanged; the Golomb-like codes
// use it for their unary prefix.
int getRun(cram_block* b, int bit) {
    bit_cursor at{b->byte, b->bit};
    const int n = bits_run(b->data, blockSize(b), &at, bit);
    if (n < 0) return -1;
    b->byte = at.byte;
    b->bit = at.bit;
    return n;
}

// Fails on a null block, which is what a new codec has as its output until the caller sets one.
int putBits(cram_block* b, uint32_t v, int n) {
    if (!b) return -1;
    // bits_put gets the addresses of data and alloc because it may have to grow the buffer, so
    // pointers into b->data must not be kept across this call.
    bit_cursor at{b->byte, b->bit};
    if (bits_put(&b->data, &b->alloc, &at, v, n) != 0) return -1;
    b->byte = at.byte;
    b->bit = at.bit;
    // The size is renewed after each write, so the block has a valid size at any moment and no
    // closing call is needed for a partly filled last byte.
    b->uncomp_size = int32_t(bits_used(at));
    return 0;
}

// A reader over parameter bytes that fails (sticky) instead of reading past
// them.
struct ParamReader {
    // Unread bytes start at p and number left; the two must move together, also where makeDecoder
    // steps over a nested encoding by hand.
    const uint8_t* p;
    size_t left;
    // Once false it stays false and further reads give 0, so callers can read several parameters
    // in a row and test once at the end.
    bool ok = true;
    int32_t itf8() {
        int32_t v = 0;
        // A length of 0 stands for failure, both for an earlier error and for a number cut off by
        // the end of the bytes.
        const int n = ok ? itf8_load(p, left, &v) : 0;
        if (n == 0) {
            ok = false;
            return 0;
        }
        p += n;
        left -= size_t(n);
        return v;
    }
    uint8_t byte() {
        if (!ok || left < 1) {
            ok = false;
            return 0;
        }
        --left;
        return *p++;
    }
    int32_t le32() {
        if (!ok || left < 4) {
            ok = false;
            return 0;
        }
        const int32_t v = int32_t(getLE32(p));
        p += 4;
        left -= 4;
        return v;
    }
    // True only when nothing failed and nothing is left over, so parameters with trailing bytes
    // are refused as well as short ones.
    bool done() const { return ok && left == 0; }
};

// The zeroed memory matters: sub-codec and code pointers start as null, so cram_codec_free can be
// called on a codec that is only half built. The caller still has to set decode, or encode and
// store.
cram_codec* newCodec(int32_t kind, int32_t valueKind) {
    auto* c = static_cast<cram_codec*>(calloc(1, sizeof(cram_codec)));
    if (!c) return nullptr;
    c->kind = kind;
    c->value_kind = valueKind;
    c->free = cram_codec_free;
    return c;
}

bool isByteKind(int32_t k) { return k == CRAM_V_BYTE || k == CRAM_V_BYTE_ARRAY; }

// Writes decoded value i of a fixed-width kind.
inline void putValue(int32_t kind, char* out, int i, int64_t v) {
    // The kind fixes the element width of `out`: 4 bytes for INT, 8 for LONG and one byte for the
    // rest. A decoder that passes another kind than its buffer was made for would write past its
    // end.
    switch (kind) {
        case CRAM_V_INT:
            reinterpret_cast<int32_t*>(out)[i] = int32_t(v);
            break;
        case CRAM_V_LONG:
            reinterpret_cast<int64_t*>(out)[i] = v;
            break;
        default:
            out[i] = char(v);
    }
}

// Stands in as decode for a codec without symbols, so that its header is accepted but asking it
// for values fails.
int failDecode(cram_slice*, cram_codec*, cram_block*, char*, int*) { return -1; }

// ---------------------------------------------------------------- EXTERNAL

int externalMissing(cram_slice* s, int count) { return s && s->block_by_id && count == 0 ? 0 : -1; }

// Reads *count ITF8 numbers from the codec's own block and ignores the block passed in. A failure
// part way leaves the values already read consumed.
int decodeExternalInt(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count) {
    cram_block* b = cram_slice_block_by_id(s, c->block_id);
    // A missing block is tolerated only when the slice has its id table and no value is asked for;
    // otherwise the stream lacks data it needs.
    if (!b) return externalMissing(s, *count);
    const size_t size = blockSize(b);
    for (int i = 0; i < *count; ++i) {
        int32_t v;
        // The test on the position comes first because size - b->byte is unsigned and would wrap
        // to a huge length if the position lay past the end.
        const int n = b->byte < size ? itf8_load(b->data + b->byte, size - b->byte, &v) : 0;
        if (n == 0) return -1;
        b->byte += size_t(n);
        putValue(c->value_kind, out, i, v);
    }
    return 0;
}

// The next `count` bytes of the codec's block for the byte decoders: 0 with
// `*at` on them (null when an absent block holds no value asked for), else -1.
int takeExternalBytes(cram_slice* s, cram_codec* c, int count, const uint8_t** at) {
    *at = nullptr;
    cram_block* b = cram_slice_block_by_id(s, c->block_id);
    if (!b) return externalMissing(s, count);
    if (count < 0) return -1;
    const size_t n = size_t(count), from = b->byte;
    // The position moves even when the range check then fails. With size 10, position 8 and count
    // 4 it becomes 12 and the call fails; later calls start at 12 and fail too, instead of
    // resuming in the middle of a value.
    b->byte += n;
    // Comparing n with the remaining length, after checking `from`, avoids a sum that could
    // overflow.
    if (from > blockSize(b) || n > blockSize(b) - from) return -1;
    *at = b->data + from;
    return 0;
}

int decodeExternalBytes(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count) {
    const uint8_t* at;
    if (takeExternalBytes(s, c, *count, &at) != 0) return -1;
    // The pointer is null for an absent block with nothing asked for, and memcpy must not be given
    // a null pointer even for zero bytes.
    if (at && *count) memcpy(out, at, size_t(*count));
    return 0;
}

// For CRAM_V_BYTE_ARRAY_BLOCK the `out` argument is really a cram_block, and the bytes are
// appended to it, so there is no buffer capacity to check.
int decodeExternalBlock(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count) {
    const uint8_t* at;
    if (takeExternalBytes(s, c, *count, &at) != 0) return -1;
    return at ? cram_block_append(reinterpret_cast<cram_block*>(out), at, size_t(*count)) : 0;
}

// For the integer kinds one value is written per call and `count` is not looked at; for bytes
// `count` is the length. The input pointer must therefore match value_kind.
int encodeExternal(cram_slice*, cram_codec* c, const char* in, int count) {
    switch (c->value_kind) {
        case CRAM_V_INT:
            return itf8_append(c->out, *reinterpret_cast<const int32_t*>(in));
        case CRAM_V_LONG:
            return itf8_append(c->out, int32_t(*reinterpret_cast<const int64_t*>(in)));
        default:
            return count < 0 ? -1 : cram_block_append(c->out, in, size_t(count));
    }
}

// Writes the optional prefix, the encoding id and the parameter length, and returns how many bytes
// that took. The caller must then append exactly `len` bytes, since a reader uses that length to
// find the next encoding.
int storeHead(cram_block* h, const char* prefix, int32_t kind, int32_t len) {
    const size_t before = h->byte;
    if (prefix && cram_block_append(h, prefix, strlen(prefix)) != 0) return -1;
    if (itf8_append(h, kind) != 0 || itf8_append(h, len) != 0) return -1;
    return int(h->byte - before);
}

// Like the other store functions it returns the total bytes written or -1; storeByteArrayLen adds
// these totals up to get its own length.
int storeExternal(cram_codec* c, cram_block* h, const char* prefix, int) {
    const int head = storeHead(h, prefix, c->kind, itf8_size(c->block_id));
    if (head < 0 || itf8_append(h, c->block_id) != 0) return -1;
    return head + itf8_size(c->block_id);
}

// ---------------------------------------------------------------- BYTE_ARRAY_STOP

int decodeStop(cram_slice* s, cram_codec* c, cram_block*, char* out, int* count) {
    // Unlike the EXTERNAL decoders this fails on a missing block whatever the count, since even an
    // empty array occupies its stop byte.
    cram_block* b = cram_slice_block_by_id(s, c->block_id);
    if (!b) return -1;
    const size_t size = blockSize(b);
    // An exhausted block is an error, which keeps it apart from an empty array, where the stop
    // byte is the next byte and n becomes 0.
    if (b->byte >= size) return -1;
    const uint8_t* start = b->data + b->byte;
    const auto* stop = static_cast<const uint8_t*>(memchr(start, c->stop, size - b->byte));
    // Appending to a block accepts data without a stop byte: the array then runs to the end of the
    // block, and the position stops there instead of one byte further.
    if (c->value_kind == CRAM_V_BYTE_ARRAY_BLOCK) {
        const size_t n = stop ? size_t(stop - start) : size - b->byte;
        if (cram_block_append(reinterpret_cast<cram_block*>(out), start, n) != 0) return -1;
        *count = int(n);
        b->byte += n + (stop ? 1 : 0);
        return 0;
    }
    if (!stop) return -1;
    const size_t n = size_t(stop - start);
    // On entry *count is the room in `out`, on success the length found. A buffer of 4 takes an
    // array of 4 bytes, as the stop byte is not copied.
    if (*count < 0 || n > size_t(*count)) return -1;
    memcpy(out, start, n);
    *count = int(n);
    // The extra one steps over the stop byte, so the next call starts at the following array.
    b->byte += n + 1;
    return 0;
}

// The array must not contain the stop byte itself: decodeStop ends at the first one, and the rest
// would be read as the next array.
int encodeStop(cram_slice*, cram_codec* c, const char* in, int count) {
    if (count < 0 || cram_block_append(c->out, in, size_t(count)) != 0) return -1;
    return cram_block_append(c->out, &c->stop, 1);
}

int storeStop(cram_codec* c, cram_block* h, const char* prefix, int version) {
    // The major version is in the bits above the low 8. Version 1 has the block id as four
    // little-endian bytes, hence the fixed length 5 with the stop byte; later ones use ITF8.
    // makeDecoder makes the same distinction and the two must agree.
    if (version >> 8 == 1) {
        const int head = storeHead(h, prefix, c->kind, 5);
        uint8_t le[4];
        putLE32(le, uint32_t(c->block_id));
        if (head < 0 || cram_block_append(h, &c->stop, 1) != 0 || cram_block_append(h, le, 4) != 0) return -1;
        return head + 5;
    }
    const int len = 1 + itf8_size(c->block_id);
    const int head = storeHead(h, prefix, c->kind, len);
    if (head < 0 || cram_block_append(h, &c->stop, 1) != 0 || itf8_append(h, c->block_id) != 0) return -1;
    return head + len;
}

// ---------------------------------------------------------------- BETA, SUBEXP, GAMMA

int decodeBeta(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
    for (int i = 0; i < *count; ++i) {
        uint32_t v = 0;
        // A width of 0 means that all values are the same: no bits are read, the input block is
        // not touched, and the result is -offset.
        if (c->bit_count != 0 && getBits(in, c->bit_count, &v) != 0) return -1;
        // The subtraction is done unsigned because the offset comes from the file, and signed
        // overflow would be undefined.
        putValue(c->value_kind, out, i, int64_t(int32_t(v - uint32_t(c->offset))));
    }
    return 0;
}

// The reverse of decodeBeta. Values must lie in the range the encoder was made for, since
// bit_count has room for no others.
int encodeBeta(cram_slice*, cram_codec* c, const char* in, int count) {
    for (int i = 0; i < count; ++i) {
        // Bytes are widened as unsigned, so 200 is coded as 200 and not as -56, in line with the
        // statistics' non-negative byte values.
        const int32_t v =
            c->value_kind == CRAM_V_INT ? reinterpret_cast<const int32_t*>(in)[i] : int32_t(uint8_t(in[i]));
        if (putBits(c->out, uint32_t(v) + uint32_t(c->offset), c->bit_count) != 0) return -1;
    }
    return 0;
}

// The order is offset, then bit count, as makeDecoder reads them.
int storeBeta(cram_codec* c, cram_block* h, const char* prefix, int) {
    const int len = itf8_size(c->offset) + itf8_size(c->bit_count);
    const int head = storeHead(h, prefix, c->kind, len);
    if (head < 0 || itf8_append(h, c->offset) != 0 || itf8_append(h, c->bit_count) != 0) return -1;
    return head + len;
}

// The run of ones picks a range and the bits after it the place within it. With k = 2 and offset
// 0, no ones and 2 bits give 0 to 3, one 1 and 2 bits give 4 to 7, and two ones and 3 bits give 8
// to 15.
int decodeSubexp(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
    for (int i = 0; i < *count; ++i) {
        const int ones = getRun(in, 1);
        if (ones < 0) return -1;
        uint32_t bits = 0, number;
        if (ones == 0) {
            if (getBits(in, c->k, &bits) != 0) return -1;
            number = bits;
        } else {
            // Computed in 64 bits because k comes from the file and could overflow an int. The
            // limit of 31 keeps the shift below defined, and a negative k could make b negative.
            const int64_t b = int64_t(ones) + c->k - 1;
            if (b < 0 || b > 31 || getBits(in, int(b), &bits) != 0) return -1;
            number = (1u << b) + bits;
        }
        putValue(CRAM_V_INT, out, i, int32_t(number - uint32_t(c->offset)));
    }
    return 0;
}

// Elias gamma: n zeros, a one, then n more bits. The code 00101 has two zeros and the bits 01,
// giving 4 + 1 = 5, less the offset. The smallest number is 1, so an offset of 1 is needed to code
// a 0.
int decodeGamma(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
    for (int i = 0; i < *count; ++i) {
        const int zeros = getRun(in, 0);
        uint32_t bits = 0;
        // More than 31 zeros cannot give a 32-bit number and would make the shift undefined.
        if (zeros < 0 || zeros > 31 || getBits(in, zeros, &bits) != 0) return -1;
        putValue(CRAM_V_INT, out, i, int32_t((1u << zeros) + bits - uint32_t(c->offset)));
    }
    return 0;
}

// ---------------------------------------------------------------- HUFFMAN

int decodeHuffmanSingle(cram_slice*, cram_codec* c, cram_block*, char* out, int* count) {
    for (int i = 0; i < *count; ++i) putValue(c->value_kind, out, i, c->huffman.codes[0].symbol);
    return 0;
}

// Reads just enough bits for the shortest code, then uses value - base as an index into the codes,
// which huffman_canonical must have put in canonical order. If the entry found is longer, the
// missing bits are read and the step repeats.
int decodeHuffman(cram_slice*, cram_codec* c, cram_block* in, char* out, int* count) {
    const huffman_code* codes = c->huffman.codes;
    const int n = c->huffman.ncodes;
    for (int i = 0; i < *count; ++i) {
        int idx = 0, got = 0;
        uint32_t value = 0;
        for (;;) {
            // Take codes 0, 10 and 11, with base as code minus index. Reading 1 gives index 1,
            // whose code has 2 bits; one more bit 1 makes the value 3, and 3 - 1 = 2 is the index
            // of code 11.
            const int add = codes[idx].len - got;
            uint32_t bits;
            // Landing on an entry that is no longer than the bits already read, yet does not
            // match, means that no such code exists. Failing here also guarantees that the loop
            // ends.
            if (add <= 0 || getBits(in, add, &bits) != 0) return -1;
            // A shift by 32 is undefined in C++. It can only come up on the first read, where
            // value is still 0, so putting 0 there gives the right result.
            value = (add >= 32 ? 0 : value << add) | bits;
            got += add;
            // The value may come from damaged data, so the difference is taken in 64 bits and
            // checked against the table before it serves as an index.
            const int64_t next = int64_t(value) - codes[idx].base;
            if (next < 0 || next >= n) return -1;
            idx = int(next);
            if (codes[idx].code == value && codes[idx].len == got) break;
        }
        putValue(c->value_kind, out, i, codes[idx].symbol);
    }
    return 0;
}

// Values without a code give -1, with those before them already written. A first code of length 0
// needs no bits, so nothing is written at all.
int encodeHuffman(cram_slice*, cram_codec* c, const char* in, int count) {
    const cram_huffman_index& h = c->huffman;
    if (h.ncodes > 0 && h.codes[0].len == 0) return 0;
    for (int i = 0; i < count; ++i) {
        const int32_t sym =
            isByteKind(c->value_kind) ? int32_t(uint8_t(in[i])) : reinterpret_cast<const int32_t*>(in)[i];
        int idx = -1;
        // Symbols from -1 to 127 have their code index in `direct`, shifted by one so that -1 uses
        // slot 0 and 127 slot 128. Others, including bytes from 128 up, are looked for one by one.
        if (sym >= -1 && sym <= 127) {
            idx = h.direct[sym + 1];
            if (idx >= 0 && h.codes[idx].symbol != sym) {
                printMessage("Assertion failed: c->e_huffman.codes[i].symbol == sym\n");
                abort();
            }
        } else {
            for (int j = 0; j < h.ncodes; ++j)
                if (h.codes[j].symbol == sym) {
                    idx = j;
                    break;
                }
        }
        if (idx < 0) return -1;
        if (putBits(c->out, h.codes[idx].code, h.codes[idx].len) != 0) return -1;
    }
    return 0;
}

// Writes the symbols and their code lengths, each list preceded by the count. The codes themselves
// are left out, since the decoder rebuilds them from the lengths with huffman_canonical; both
// sides must therefore use the same ordering.
int storeHuffman(cram_codec* c, cram_block* h, const char* prefix, int) {
    const cram_huffman_index& x = c->huffman;
    // The length has to be known before the head is written; the factor 2 is for the count, which
    // appears before both lists.
    int len = 2 * itf8_size(x.ncodes);
    for (int i = 0; i < x.ncodes; ++i) len += itf8_size(x.codes[i].symbol) + itf8_size(x.codes[i].len);
    const int head = storeHead(h, prefix, c->kind, len);
    if (head < 0 || itf8_append(h, x.ncodes) != 0) return -1;
    for (int i = 0; i < x.ncodes; ++i)
        if (itf8_append(h, x.codes[i].symbol) != 0) return -1;
    if (itf8_append(h, x.ncodes) != 0) return -1;
    for (int i = 0; i < x.ncodes; ++i)
        if (itf8_append(h, x.codes[i].len) != 0) return -1;
    return head + len;
}

// The size must not be negative, as it is converted to size_t; makeDecoder checks this before it
// comes here.
cram_codec* makeHuffmanDecoder(const uint8_t* params, int size, int32_t valueKind) {
    static const char kMalformed[] = "Malformed huffman header stream\n";
    if (valueKind == CRAM_V_BYTE_ARRAY_BLOCK) {
        printMessageText(kMalformed);
        return nullptr;
    }
    ParamReader r{params, size_t(size)};
    const int32_t n = r.itf8();
    // Each symbol and length takes at least one byte.
    if (!r.ok || n < 0 || size_t(n) > r.left / 2) {
        printMessageText(kMalformed);
        return nullptr;
    }
    // The bound above has to come before this allocation: with 9 bytes left n can be at most 4, so
    // a tiny header cannot ask for a huge table.
    std::vector<huffman_code> codes(static_cast<size_t>(n));
    // No check is needed inside the loop, because a failed reader keeps returning 0 and the error
    // is seen later.
    for (int32_t i = 0; i < n; ++i) codes[size_t(i)].symbol = r.itf8();
    if (r.itf8() != n) r.ok = false;
    // A Huffman tree with n leaves is at most n - 1 deep: three symbols allow lengths up to 2, and
    // a single symbol must have length 0. Longer lengths are refused below.
    int32_t longest = 0;
    for (int32_t i = 0; i < n && r.ok; ++i) {
        codes[size_t(i)].len = r.itf8();
        if (codes[size_t(i)].len < 0) r.ok = false;
        if (codes[size_t(i)].len > longest) longest = codes[size_t(i)].len;
    }
    // A code longer than 32 bits cannot be read into the 32-bit value.
    if (!r.done() || (n > 0 && (longest >= n || longest > 32))) {
        printMessageText(kMalformed);
        return nullptr;
    }
    if (n == 0) {
        // Accepted, but there is nothing to decode from it.
        cram_codec* c = newCodec(CRAM_E_NULL, valueKind);
        if (c) c->decode = failDecode;
        return c;
    }
    cram_codec* c = newCodec(CRAM_E_HUFFMAN, valueKind);
    if (!c) return nullptr;
    c->huffman.codes = static_cast<huffman_code*>(malloc(sizeof(huffman_code) * size_t(n)));
    if (!c->huffman.codes) {
        cram_codec_free(c);
        return nullptr;
    }
    // The table is copied out of the vector into malloc memory because cram_codec_free releases it
    // with free.
    memcpy(c->huffman.codes, codes.data(), sizeof(huffman_code) * size_t(n));
    c->huffman.ncodes = n;
    huffman_canonical(c->huffman.codes, n);
    // Looks at the first code after huffman_canonical, as that call settles which code comes
    // first.
    c->decode = c->huffman.codes[0].len == 0 ? decodeHuffmanSingle : decodeHuffman;
    return c;
}

// ---------------------------------------------------------------- BYTE_ARRAY_LEN

int decodeByteArrayLen(cram_slice* s, cram_codec* c, cram_block* in, char* out, int* count) {
    if (!c->len_codec || !c->val_codec) return -1;
    int32_t len = 0;
    int one = 1;
    if (c->len_codec->decode(s, c->len_codec, in, reinterpret_cast<char*>(&len), &one) != 0) return -1;
    if (len < 0) return -1;
    // For a plain buffer *count is its capacity and a longer array is refused. When appending to a
    // block there is no such limit, and *count serves only to return the length.
    if (c->value_kind != CRAM_V_BYTE_ARRAY_BLOCK && len > *count) return -1;
    // The value codec gets its own copy of the length, since a decoder may change the count it is
    // given.
    int n = len;
    if (c->val_codec->decode(s, c->val_codec, in, out, &n) != 0) return -1;
    *count = len;
    return 0;
}

// Each sub-codec writes to its own output block, so the caller must set both; the output of this
// codec is not used. Both parts are attempted, and a failure of either makes the result non-zero.
int encodeByteArrayLen(cram_slice* s, cram_codec* c, const char* in, int count) {
    int32_t len = count;
    int r = c->len_codec->encode(s, c->len_codec, reinterpret_cast<const char*>(&len), 1);
    r |= c->val_codec->encode(s, c->val_codec, in, count);
    return r;
}

int storeByteArrayLen(cram_codec* c, cram_block* h, const char* prefix, int version) {
    // The sub-encodings' stores go to a scratch block first: the length
    // of the whole is known only after them.
    cram_block* tmp = cram_block_new(CRAM_EXTERNAL, 0);
    if (!tmp) return -1;
    // The sub-encodings are stored without a prefix, lengths first, which is the order makeDecoder
    // expects.
    int a = c->len_codec->store(c->len_codec, tmp, nullptr, version);
    int b = a < 0 ? -1 : c->val_codec->store(c->val_codec, tmp, nullptr, version);
    int head = b < 0 ? -1 : storeHead(h, prefix, c->kind, a + b);
    if (head < 0 || cram_block_append(h, tmp->data, tmp->byte) != 0) {
        cram_block_free(tmp);
        return -1;
    }
    cram_block_free(tmp);
    return head + a + b;
}

// Also used for nested encodings, to tell one that merely cannot be decoded from one whose
// parameters are bad.
bool hasDecoder(int32_t id) {
    return id == CRAM_E_EXTERNAL || id == CRAM_E_HUFFMAN || id == CRAM_E_BYTE_ARRAY_LEN ||
           id == CRAM_E_BYTE_ARRAY_STOP || id == CRAM_E_BETA || id == CRAM_E_SUBEXP || id == CRAM_E_GAMMA;
}

}  // namespace

// ---------------------------------------------------------------- creation

// Sub-encodings nest only this deep: each level costs a frame when made and
// when decoding, and a header of nested lengths must not exhaust the stack.
constexpr int kMaxNesting = 4;

// Returns null on failure. Each case insists on r.done(), so the parameters must fill `size`
// exactly, and allocates only after that check, so a refusal there has no codec to free.
static cram_codec* makeDecoder(int32_t encoding, const uint8_t* params, int size, int32_t valueKind, int version,
                               int depth) {
    if (!hasDecoder(encoding)) {
        printMessage("Unimplemented codec of type %s\n", cram_encoding_name(encoding));
        return nullptr;
    }
    if (size < 0 || (size > 0 && !params)) return nullptr;
    ParamReader r{params, size_t(size)};
    auto malformed = [](const char* message) -> cram_codec* {
        printMessageText(message);
        return nullptr;
    };
    cram_codec* c = nullptr;
    switch (encoding) {
        case CRAM_E_EXTERNAL: {
            const int32_t id = r.itf8();
            if (!r.done()) return malformed("Malformed external header stream\n");
            if (!(c = newCodec(encoding, valueKind))) return nullptr;
            c->block_id = id;
            // The choice follows the output buffer: numbers for the integer kinds, appending for a
            // block, plain copying for the rest.
            c->decode = valueKind == CRAM_V_INT || valueKind == CRAM_V_LONG ? decodeExternalInt
                        : valueKind == CRAM_V_BYTE_ARRAY_BLOCK              ? decodeExternalBlock
                                                                            : decodeExternalBytes;
            return c;
        }
        case CRAM_E_BYTE_ARRAY_STOP: {
            const uint8_t stop = r.byte();
            // Mirrors storeStop: four fixed bytes in version 1, ITF8 otherwise.
            const int32_t id = version >> 8 == 1 ? r.le32() : r.itf8();
            if (!r.done()) return malformed("Malformed byte_array_stop header stream\n");
            if (!(c = newCodec(encoding, valueKind))) return nullptr;
            c->stop = stop;
            c->block_id = id;
            c->decode = decodeStop;
            return c;
        }
        case CRAM_E_BETA: {
            const int32_t offset = r.itf8(), bits = r.itf8();
            // A block as destination is refused because decodeBeta would write its values over the
            // cram_block structure itself.
            if (!r.done() || valueKind == CRAM_V_BYTE_ARRAY_BLOCK) return malformed("Malformed beta header stream\n");
            if (!(c = newCodec(encoding, valueKind))) return nullptr;
            c->offset = offset;
            c->bit_count = bits;
            c->decode = decodeBeta;
            return c;
        }
        case CRAM_E_SUBEXP: {
            const int32_t offset = r.itf8(), k = r.itf8();
            // Its values are 32-bit: a byte series' buffer has no room for them.
            if (!r.done() || valueKind != CRAM_V_INT) return malformed("Malformed subexp header stream\n");
            if (!(c = newCodec(encoding, valueKind))) return nullptr;
            c->offset = offset;
            c->k = k;
            c->decode = decodeSubexp;
            return c;
        }
        case CRAM_E_GAMMA: {
            const int32_t offset = r.itf8();
            if (!r.done() || valueKind != CRAM_V_INT) return malformed("Malformed gamma header stream\n");
            if (!(c = newCodec(encoding, valueKind))) return nullptr;
            c->offset = offset;
            c->decode = decodeGamma;
            return c;
        }
        case CRAM_E_HUFFMAN:
            return makeHuffmanDecoder(params, size, valueKind);
        case CRAM_E_BYTE_ARRAY_LEN: {
            static const char kMalformed[] = "Malformed byte_array_len header stream\n";
            if (depth >= kMaxNesting) return malformed(kMalformed);
            cram_codec* sub[2] = {nullptr, nullptr};
            // The first sub-encoding gives lengths, hence always INT; the second writes straight
            // to the caller's destination and so takes over its kind.
            const int32_t kinds[2] = {CRAM_V_INT, valueKind};
            for (int i = 0; i < 2; ++i) {
                const int32_t id = r.itf8(), len = r.itf8();
                // The nested length must fit in what is left, or the inner decoder would read
                // beyond the parameters.
                if (!r.ok || len < 0 || size_t(len) > r.left) {
                    // In the first round this is still null, which cram_codec_free accepts; in the
                    // second it releases the finished length codec.
                    cram_codec_free(sub[0]);
                    return malformed(kMalformed);
                }
                sub[i] = makeDecoder(id, r.p, len, kinds[i], version, depth + 1);
                // A kind without a decoder leaves its place empty (decoding
                // then fails); bad parameters of a known kind fail the whole.
                if (!sub[i] && hasDecoder(id)) {
                    cram_codec_free(sub[0]);
                    return nullptr;
                }
                // The inner decoder used a reader of its own, so this one still stands at the
                // start of the nested parameters and has to be moved past them.
                r.p += len;
                r.left -= size_t(len);
            }
            if (!r.done()) {
                cram_codec_free(sub[0]);
                cram_codec_free(sub[1]);
                return malformed(kMalformed);
            }
            if (!(c = newCodec(encoding, valueKind))) {
                cram_codec_free(sub[0]);
                cram_codec_free(sub[1]);
                return nullptr;
            }
            c->len_codec = sub[0];
            c->val_codec = sub[1];
            c->decode = decodeByteArrayLen;
            return c;
        }
    }
    return nullptr;
}

cram_codec* cram_make_decoder(int32_t encoding, const uint8_t* params, int size, int32_t valueKind, int version) {
    return makeDecoder(encoding, params, size, valueKind, version, 0);
}

// Gives each value seen a code by its frequency. The statistics must not be empty;
// cram_make_encoder checks this first, so the abort below is for a broken precondition and not for
// bad input.
static cram_codec* makeHuffmanEncoder(cram_stats* st, int32_t valueKind) {
    std::vector<int32_t> symbols, counts;
    // Small values are counted in a flat array and the rest in the optional overflow map, so both
    // have to be gathered.
    for (int32_t v = 0; v < kCramStatsFlat; ++v)
        if (st->freqs[v]) {
            symbols.push_back(v);
            counts.push_back(st->freqs[v]);
        }
    if (st->overflow)
        for (const auto& [value, count] : *st->overflow) {
            symbols.push_back(value);
            counts.push_back(count);
        }
    const int n = int(symbols.size());
    if (n == 0) {
        printMessage("Assertion failed: nvals > 0\n");
        abort();
    }
    for (int32_t count : counts)
        if (count <= 0) {
            printMessage("Assertion failed: st->freqs[i] > 0\n");
            abort();
        }
    std::vector<int32_t> lengths(static_cast<size_t>(n));
    // symbols, counts and lengths run in parallel: entry i of each belongs to the same value until
    // they are joined in the codes below.
    if (huffman_lengths(counts.data(), n, lengths.data()) != 0) return nullptr;
    cram_codec* c = newCodec(CRAM_E_HUFFMAN, valueKind);
    if (!c) return nullptr;
    c->huffman.codes = static_cast<huffman_code*>(calloc(size_t(n), sizeof(huffman_code)));
    if (!c->huffman.codes) {
        cram_codec_free(c);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) {
        c->huffman.codes[i].symbol = symbols[size_t(i)];
        c->huffman.codes[i].len = lengths[size_t(i)];
    }
    c->huffman.ncodes = n;
    huffman_canonical(c->huffman.codes, n);
    // Zeroed memory would make each slot point to code 0, so absent symbols need an explicit -1
    // for encodeHuffman to refuse them.
    for (int32_t& d : c->huffman.direct) d = -1;
    // The index table is filled after huffman_canonical, because that call may reorder the codes
    // and earlier indexes would then be wrong.
    for (int i = 0; i < n; ++i) {
        const int32_t sym = c->huffman.codes[i].symbol;
        if (sym >= -1 && sym <= 127) c->huffman.direct[sym + 1] = i;
    }
    c->encode = encodeHuffman;
    c->store = storeHuffman;
    return c;
}

// Overflow values count as well: a series with only large values has an empty flat array but still
// needs an encoder.
static bool statsEmpty(const cram_stats* st) {
    for (int32_t v = 0; v < kCramStatsFlat; ++v)
        if (st->freqs[v]) return false;
    return !st->overflow || st->overflow->empty();
}

cram_codec* cram_make_encoder(int32_t encoding, cram_stats* st, int32_t valueKind, void* params, int version) {
    // Statistics that saw no value give null, not an error message, so callers must expect null
    // for a series without data. Passing no statistics at all is different and allowed for
    // encodings that work from parameters.
    if (st && statsEmpty(st)) return nullptr;
    cram_codec* c = nullptr;
    switch (encoding) {
        case CRAM_E_EXTERNAL:
            if (valueKind == CRAM_V_BYTE_ARRAY_BLOCK) {
                printMessage("Unimplemented codec of type %s\n", "EXTERNAL");
                abort();
            }
            if (!params || !(c = newCodec(encoding, valueKind))) return nullptr;
            // For EXTERNAL, `params` points to the int32_t block id, which is copied here.
            c->block_id = *static_cast<int32_t*>(params);
            c->encode = encodeExternal;
            c->store = storeExternal;
            return c;
        case CRAM_E_BYTE_ARRAY_STOP: {
            if (!params || !(c = newCodec(encoding, valueKind))) return nullptr;
            const auto* p = static_cast<const cram_byte_array_stop_params*>(params);
            c->stop = p->stop;
            c->block_id = p->block_id;
            c->encode = encodeStop;
            c->store = storeStop;
            return c;
        }
        case CRAM_E_BETA: {
            int64_t lo, hi;
            // Given limits take precedence over the statistics; the caller then answers for all
            // values lying within them.
            if (params) {
                lo = static_cast<const cram_beta_params*>(params)->min;
                hi = static_cast<const cram_beta_params*>(params)->max;
            } else if (st) {
                // Starting from an inverted range makes the first value set both ends, and leaves
                // hi < lo if none is found.
                lo = INT64_MAX;
                hi = INT64_MIN;
                auto see = [&](int32_t v) {
                    if (v < lo) lo = v;
                    if (v > hi) hi = v;
                };
                for (int32_t v = 0; v < kCramStatsFlat; ++v)
                    if (st->freqs[v]) see(v);
                if (st->overflow)
                    for (const auto& [value, count] : *st->overflow)
                        if (count) see(value);
            } else {
                return nullptr;
            }
            if (hi < lo) {
                printMessage("Assertion failed: max_val >= min_val\n");
                abort();
            }
            if (!(c = newCodec(encoding, valueKind))) return nullptr;
            // Adding -lo maps the smallest value to 0. For values from 5 to 12 the offset is -5
            // and the range 7, which needs 3 bits.
            c->offset = int32_t(-lo);
            uint64_t range = uint64_t(hi - lo);
            int bits = 0;
            // Counts the bits of the largest stored number. If all values are equal the range is 0
            // and so is the width, and decodeBeta then reads nothing.
            while (range) {
                ++bits;
                range >>= 1;
            }
            c->bit_count = bits;
            c->encode = encodeBeta;
            c->store = storeBeta;
            return c;
        }
        case CRAM_E_HUFFMAN:
            return st ? makeHuffmanEncoder(st, valueKind) : nullptr;
        case CRAM_E_BYTE_ARRAY_LEN: {
            if (!params) return nullptr;
            const auto* p = static_cast<const cram_byte_array_len_params*>(params);
            // The sub-encoders get no statistics, so only encodings that can be made from
            // parameters work here; HUFFMAN gives null and fails the whole.
            cram_codec* len = cram_make_encoder(p->len_encoding, nullptr, CRAM_V_INT, p->len_params, version);
            cram_codec* val = cram_make_encoder(p->val_encoding, nullptr, CRAM_V_BYTE_ARRAY, p->val_params, version);
            if (!len || !val || !(c = newCodec(encoding, valueKind))) {
                // Whichever of the two was made is released; cram_codec_free ignores the other if
                // it is null.
                cram_codec_free(len);
                cram_codec_free(val);
                return nullptr;
            }
            c->len_codec = len;
            c->val_codec = val;
            c->encode = encodeByteArrayLen;
            c->store = storeByteArrayLen;
            return c;
        }
    }
    printMessage("Unimplemented codec of type %s\n", cram_encoding_name(encoding));
    // An encoding without an encoder ends the program, whereas makeDecoder returns null: here the
    // caller chose it, there it comes from a file.
    abort();
}

// Releases the sub-codecs too, so they must not be freed separately. The output block is not
// released and stays with whoever set it.
void cram_codec_free(cram_codec* c) {
    if (!c) return;
    cram_codec_free(c->len_codec);
    cram_codec_free(c->val_codec);
    free(c->huffman.codes);
    free(c);
}

// Tells where a codec's data lies: a block id, -1 for the bit stream passed to decode, or -2 for
// no data at all. For BYTE_ARRAY_LEN the result is about the lengths and *second about the values.
int cram_codec_to_id(const cram_codec* c, int* second) {
    // Set first, so that *second is defined for codecs that have no second part.
    if (second) *second = -2;
    switch (c->kind) {
        case CRAM_E_NULL:
            return -2;
        case CRAM_E_EXTERNAL:
        case CRAM_E_BYTE_ARRAY_STOP:
            return c->block_id;
        case CRAM_E_HUFFMAN:
            // A single symbol has a code of length 0, so nothing is read for it.
            return c->huffman.ncodes == 1 ? -2 : -1;
        case CRAM_E_BETA:
        case CRAM_E_SUBEXP:
        case CRAM_E_GAMMA:
        case CRAM_E_GOLOMB:
        case CRAM_E_GOLOMB_RICE:
            return -1;
        case CRAM_E_BYTE_ARRAY_LEN:
            if (second && c->val_codec) *second = cram_codec_to_id(c->val_codec, nullptr);
            return c->len_codec ? cram_codec_to_id(c->len_codec, nullptr) : -2;
    }
    printMessage("Unknown codec type %d\n", c->kind);
    return -1;
}

// Returns null when the block is absent; what that means is left to the decoders.
cram_block* cram_slice_block_by_id(cram_slice* s, int32_t id) {
    if (!s) return nullptr;
    // When the table exists it alone decides: an id outside its range gives null, without a search
    // through the slice's blocks.
    if (s->block_by_id) return id >= 0 && id < kCramBlocksById ? s->block_by_id[id] : nullptr;
    if (!s->hdr || !s->block) return nullptr;
    for (int32_t i = 0; i < s->hdr->num_blocks; ++i) {
        cram_block* b = s->block[i];
        // Only external blocks are compared, since blocks of other types can carry the same
        // content id. The first match wins if an id occurs twice.
        if (b && b->content_type == CRAM_EXTERNAL && b->content_id == id) return b;
    }
    return nullptr;
}
