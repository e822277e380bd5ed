// CRAM compression headers and the codecs they make. Input: one flag byte
// (bits 0-1 the version 1.0, 2.0, 2.1 or 3.0; bit 2 an unmapped slice
// header; bit 3 a slice with a table of blocks by content id), a 16-bit
// little-endian length, that many bytes of compression header, and the
// rest, which serves as a slice header, as the core block and as every
// external block the codecs read. Every series and tag is decoded from them;
// a decoder must stay inside its blocks and the caller's room.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fuzz/FuzzTarget.h"
#include "readdata/cram/container/cram_record.h"

namespace {

cram_block* blockOf(int type, int id, const uint8_t* data, size_t size) {
    cram_block* b = cram_block_new(type, id);
    if (!b) abort();
    if (size) {
        b->data = static_cast<uint8_t*>(malloc(size));
        if (!b->data) abort();
        memcpy(b->data, data, size);
        b->alloc = size;
    }
    b->uncomp_size = b->comp_size = int32_t(size);
    return b;
}

void decodeSome(cram_slice* s, cram_codec* c, int32_t kind) {
    if (!c || !c->decode) return;
    for (int round = 0; round < 4; ++round) {
        if (kind == CRAM_V_BYTE_ARRAY_BLOCK) {
            cram_block* out = cram_block_new(CRAM_EXTERNAL, 0);
            int n = 16;
            c->decode(s, c, s->block[0], reinterpret_cast<char*>(out), &n);
            cram_block_free(out);
            continue;
        }
        // Room for 8 values of any kind; the bytes after it must stay.
        char buf[8 * sizeof(int64_t) + 16];
        memset(buf, 0x5a, sizeof buf);
        const int room = kind == CRAM_V_BYTE_ARRAY ? 64 : 8;
        int n = room;
        const int r = c->decode(s, c, s->block[0], buf, &n);
        if (memcmp(buf + 64, "\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a\x5a", 16) != 0) abort();
        if (r == 0 && kind == CRAM_V_BYTE_ARRAY && (n < 0 || n > room)) abort();
    }
}

}  // namespace

OLVEX_FUZZ_TARGET(cram_codecs) {
    if (size < 3) return 0;
    static const int kVersions[4] = {0x100, 0x200, 0x201, 0x300};
    cram_fd fd{};
    fd.version = kVersions[data[0] & 3];
    const size_t headerLen = std::min(size_t(data[1] | data[2] << 8), size - 3);
    const uint8_t* rest = data + 3 + headerLen;
    const size_t restLen = size - 3 - headerLen;

    cram_block* sliceBlock = blockOf(data[0] & 4 ? CRAM_UNMAPPED_SLICE : CRAM_MAPPED_SLICE, 0, rest, restLen);
    cram_slice_header_free(cram_decode_slice_header(&fd, sliceBlock));
    cram_block_free(sliceBlock);

    cram_block* hb = blockOf(CRAM_COMPRESSION_HEADER, 0, data + 3, headerLen);
    cram_compression_header* h = cram_decode_compression_header(&fd, hb);
    cram_block_free(hb);
    if (!h) return 0;

    // The blocks the codecs read, each holding the rest of the input.
    std::set<int> ids;
    auto want = [&](const cram_codec* c) {
        if (!c) return;
        int second;
        const int first = cram_codec_to_id(c, &second);
        if (first >= 0) ids.insert(first);
        if (second >= 0) ids.insert(second);
    };
    for (cram_codec* c : h->ds_codecs) want(c);
    for (cram_map* chain : h->tag_map)
        for (cram_map* m = chain; m; m = m->next) want(m->codec);
    cram_slice* s = cram_slice_new(CRAM_MAPPED_SLICE, 0);
    if (!s) abort();
    s->hdr->num_blocks = int32_t(ids.size() + 1);
    s->block = static_cast<cram_block**>(calloc(ids.size() + 1, sizeof(cram_block*)));
    if (!s->block) abort();
    s->block[0] = blockOf(CRAM_CORE, 0, rest, restLen);
    int k = 1;
    for (int id : ids) s->block[k++] = blockOf(CRAM_EXTERNAL, id, rest, restLen);
    if (data[0] & 8) {
        s->block_by_id = static_cast<cram_block**>(calloc(kCramBlocksById, sizeof(cram_block*)));
        if (!s->block_by_id) abort();
        for (int i = 1; i < k; ++i)
            if (s->block[i]->content_id >= 0 && s->block[i]->content_id < kCramBlocksById)
                s->block_by_id[s->block[i]->content_id] = s->block[i];
    }

    for (int series = 0; series < CRAM_DS_END; ++series)
        decodeSome(s, h->ds_codecs[series], cram_data_series_kind(series));
    for (cram_map* chain : h->tag_map)
        for (cram_map* m = chain; m; m = m->next) decodeSome(s, m->codec, CRAM_V_BYTE_ARRAY_BLOCK);

    cram_slice_free(s);
    cram_compression_header_free(h);
    return 0;
}
