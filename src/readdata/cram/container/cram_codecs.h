#pragma once
// The codecs of CRAM data series and aux tags (`cram_codec`): made from the
// encoding parameters of a compression header to decode, or from value
// counts (`cram_stats`) to encode. Bit codecs (HUFFMAN, BETA, SUBEXP, GAMMA)
// read and write the slice's core block; byte codecs (EXTERNAL,
// BYTE_ARRAY_STOP) the slice's external block of their content id, each
// with its own read position.
//
// The operation is chosen once, from the value kind, when the codec is made.
// What `out` and the count mean, by value kind:
//   int    int32_t values; the count is the number wanted
//   long   int64_t values; the count is the number wanted
//   byte   bytes; the count is the number wanted
//   byte array  bytes; BYTE_ARRAY_STOP and BYTE_ARRAY_LEN take the count as
//          the room in `out` and set it to the bytes produced (never more
//          than the room); the others take it as the number wanted
//   byte-array block  `out` is a cram_block the bytes are appended to; the
//          count is set to the bytes produced
// No decoder reads past its block: running out of data fails with -1.
#include <cstdint>

#include "readdata/cram/codec/huffman.h"

struct cram_block;
struct cram_slice;
struct cram_stats;

// Encoding ids as stored in files.
enum cram_encoding : int32_t {
    CRAM_E_NULL = 0,
    CRAM_E_EXTERNAL = 1,
    CRAM_E_GOLOMB = 2,
    CRAM_E_HUFFMAN = 3,
    CRAM_E_BYTE_ARRAY_LEN = 4,
    CRAM_E_BYTE_ARRAY_STOP = 5,
    CRAM_E_BETA = 6,
    CRAM_E_SUBEXP = 7,
    CRAM_E_GOLOMB_RICE = 8,
    CRAM_E_GAMMA = 9,
};

enum cram_value_kind : int32_t {
    CRAM_V_INT = 1,
    CRAM_V_LONG = 2,
    CRAM_V_BYTE = 3,
    CRAM_V_BYTE_ARRAY = 4,
    CRAM_V_BYTE_ARRAY_BLOCK = 5,
};

// "(unknown)" for ids outside 0 to 9.
const char* cram_encoding_name(int32_t id);

struct cram_codec;
using cram_codec_free_fn = void (*)(cram_codec* c);
using cram_codec_decode_fn = int (*)(cram_slice* slice, cram_codec* c, cram_block* in, char* out, int* count);
using cram_codec_encode_fn = int (*)(cram_slice* slice, cram_codec* c, const char* in, int count);
using cram_codec_store_fn = int (*)(cram_codec* c, cram_block* header, const char* prefix, int version);

struct cram_huffman_index {
    huffman_code* codes;  // sorted by length, then symbol
    int32_t ncodes;
    int32_t direct[129];  // entry of the symbols -1 to 127, -1 when absent (encoders)
};

struct cram_codec {
    int32_t kind;     // cram_encoding
    cram_block* out;  // where an encoder writes; set by the caller
    cram_codec_free_fn free;
    cram_codec_decode_fn decode;
    cram_codec_encode_fn encode;
    cram_codec_store_fn store;

    int32_t value_kind;
    int32_t block_id;   // EXTERNAL, BYTE_ARRAY_STOP
    uint8_t stop;       // BYTE_ARRAY_STOP
    int32_t offset;     // BETA, SUBEXP, GAMMA
    int32_t bit_count;  // BETA
    int32_t k;          // SUBEXP
    cram_huffman_index huffman;
    cram_codec* len_codec;  // BYTE_ARRAY_LEN, owned
    cram_codec* val_codec;  // BYTE_ARRAY_LEN, owned
};

// Encoder parameters.
struct cram_byte_array_stop_params {
    uint8_t stop;
    int32_t block_id;
};
struct cram_beta_params {
    int32_t min, max;
};
struct cram_byte_array_len_params {
    int32_t len_encoding;
    void* len_params;
    int32_t val_encoding;
    void* val_params;
};

// A decoder from the parameter bytes of one encoding entry; null (after a
// message) for a kind without a decoder or malformed parameters.
cram_codec* cram_make_decoder(int32_t encoding, const uint8_t* params, int size, int32_t value_kind, int version);
// An encoder; `params` is an int32_t block id for EXTERNAL and the structs
// above for the others (BETA may take none and use `st`). Null when `st`
// holds no values at all or memory runs out.
cram_codec* cram_make_encoder(int32_t encoding, cram_stats* st, int32_t value_kind, void* params, int version);
void cram_codec_free(cram_codec* c);

// The external block a codec reads: a content id, -1 for the core block,
// -2 for none; BYTE_ARRAY_LEN gives its value codec's answer in *second.
int cram_codec_to_id(const cram_codec* c, int* second);

// The slice block with an EXTERNAL content id, or null. A content id outside
// 0 to 1023 never indexes the slice's table (the block counts as absent).
cram_block* cram_slice_block_by_id(cram_slice* slice, int32_t id);
