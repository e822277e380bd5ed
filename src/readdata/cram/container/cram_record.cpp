/*
 * Turns the header blocks of a CRAM container into the in-memory model and manages the memory of
 * slices. Compression headers are parsed through a bounds-checked reader into preservation values,
 * a substitution matrix, and hash chains of series and tag encodings with their decoders.
 * cram_slice_read takes a slice header block and then the stored blocks that follow it, leaving
 * those blocks unexpanded. A slice is given up in stages: converted records first, then the other
 * buffers, then the blocks, and at last its header. Each stage nulls the pointers it gives up, so
 * a later stage or cram_slice_free does not free them twice.
 */
#include "readdata/cram/container/cram_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/Printer.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_encode.h"
#include "readdata/cram/container/pools.h"

namespace {

struct SeriesInfo {
    const char* key;
    int32_t kind;
};
// Indexed by cram_data_series, so the rows must stay in the order of that enum. The kind decides
// which decoder a series gets.
constexpr SeriesInfo kSeries[CRAM_DS_END] = {
    {"BF", CRAM_V_INT},        {"CF", CRAM_V_INT},        {"RI", CRAM_V_INT},
    {"RL", CRAM_V_INT},        {"AP", CRAM_V_INT},        {"RG", CRAM_V_INT},
    {"MF", CRAM_V_INT},        {"NS", CRAM_V_INT},        {"NP", CRAM_V_INT},
    {"TS", CRAM_V_INT},        {"NF", CRAM_V_INT},        {"TL", CRAM_V_INT},
    {"FN", CRAM_V_INT},        {"FP", CRAM_V_INT},        {"DL", CRAM_V_INT},
    {"RS", CRAM_V_INT},        {"PD", CRAM_V_INT},        {"HC", CRAM_V_INT},
    {"MQ", CRAM_V_INT},        {"TN", CRAM_V_INT},        {"FC", CRAM_V_BYTE},
    {"BS", CRAM_V_BYTE},       {"BA", CRAM_V_BYTE},       {"QS", CRAM_V_BYTE},
    {"TC", CRAM_V_BYTE},       {"IN", CRAM_V_BYTE_ARRAY}, {"SC", CRAM_V_BYTE_ARRAY},
    {"BB", CRAM_V_BYTE_ARRAY}, {"QQ", CRAM_V_BYTE_ARRAY}, {"RN", CRAM_V_BYTE_ARRAY_BLOCK},
};

// Bits are added to those already set, so an earlier error is kept. Callers may pass a null file.
void setErrUnlessNull(cram_fd* fd, int32_t bits) {
    if (fd) fd->err.fetch_or(bits);
}

// Reads ITF8 values and bytes from a block's data, never past `end`.
struct BlockReader {
    const uint8_t* base;
    size_t pos;
    size_t end;
    bool ok = true;
    int32_t itf8() {
        int32_t v = 0;
        // Once ok is false it stays false and later reads return 0, so callers can read several
        // fields and test ok once at the end.
        const int n = ok && pos < end ? itf8_load(base + pos, end - pos, &v) : 0;
        if (n == 0) {
            ok = false;
            return 0;
        }
        pos += size_t(n);
        return v;
    }
    int64_t ltf8() {
        int64_t v = 0;
        const int n = ok && pos < end ? ltf8_load(base + pos, end - pos, &v) : 0;
        if (n == 0) {
            ok = false;
            return 0;
        }
        pos += size_t(n);
        return v;
    }
    const uint8_t* take(size_t n) {
        // pos never passes end, so the subtraction cannot wrap, whereas pos + n could for a huge
        // n.
        if (!ok || n > end - pos) {
            ok = false;
            return nullptr;
        }
        const uint8_t* p = base + pos;
        pos += n;
        return p;
    }
    // A length or count read from the data: negative or beyond the bytes
    // left is damage.
    int32_t size() {
        // With 10 bytes left after the number, 10 is accepted and 11 fails. This also bounds
        // counts, as an item takes at least one byte.
        const int32_t v = itf8();
        if (v < 0 || size_t(v) > end - pos) ok = false;
        return ok ? v : 0;
    }
};

constexpr char kBases[] = "ACGTN";

// Codes 0 to 3 go to the other bases in ACGTN order, so the row of C becomes A, G, T, N.
void defaultMatrix(cram_compression_header* h) {
    for (int r = 0; r < 5; ++r) {
        int k = 0;
        for (int b = 0; b < 5; ++b)
            if (b != r) h->substitution_matrix[r][k++] = kBases[b];
    }
}

// Each SM byte holds, from the most significant bits down, the 2-bit code
// of each of the row's substitute bases in ACGTN order.
void matrixFrom(cram_compression_header* h, const uint8_t* sm) {
    // For row A the substitutes are C, G, T, N. The byte 0xE4 is 11 10 01 00 in bits, so C gets
    // code 3, G 2, T 1 and N 0, and the row reads N, T, G, C. If two bases share a code, the later
    // one takes the slot and the unused slot keeps its earlier value.
    for (int r = 0; r < 5; ++r) {
        int shift = 6;
        for (int b = 0; b < 5; ++b) {
            if (b == r) continue;
            h->substitution_matrix[r][(sm[r] >> shift) & 3] = kBases[b];
            shift -= 2;
        }
    }
}

// Data-series entries carry a null codec because their decoders are owned by ds_codecs; tag
// entries own theirs.
void freeChains(cram_map** chains) {
    for (int i = 0; i < 32; ++i)
        for (cram_map* m = chains[i]; m;) {
            // The link is saved first because the entry is gone after the delete.
            cram_map* next = m->next;
            cram_codec_free(m->codec);
            delete m;
            m = next;
        }
}

int seriesOf(const uint8_t* key) {
    for (int i = 0; i < CRAM_DS_END; ++i)
        if (kSeries[i].key[0] == char(key[0]) && kSeries[i].key[1] == char(key[1])) return i;
    return -1;
}

}  // namespace

const char* cram_data_series_key(int series) {
    return series >= 0 && series < CRAM_DS_END ? kSeries[series].key : "??";
}

int32_t cram_data_series_kind(int series) { return series >= 0 && series < CRAM_DS_END ? kSeries[series].kind : 0; }

cram_compression_header* cram_compression_header_new() {
    auto* h = new (std::nothrow) cram_compression_header();
    if (h) defaultMatrix(h);
    return h;
}

void cram_compression_header_free(cram_compression_header* h) {
    if (!h) return;
    for (cram_codec* c : h->ds_codecs) cram_codec_free(c);
    freeChains(h->ds_map);
    freeChains(h->tag_map);
    delete h;
}

cram_map* cram_tag_map_find(const cram_compression_header* h, int32_t key) {
    // The chain depends on the tag's two letters only, so entries of one tag with different types
    // share it and the whole key must be compared. New entries go to the front, so for a repeated
    // key the last one decoded is found.
    for (cram_map* m = h->tag_map[cram_map_chain(key >> 16 & 0xff, key >> 8 & 0xff)]; m; m = m->next)
        if (m->key == key) return m;
    return nullptr;
}

// Fills h and returns it, or null on failure. It never frees h: what was attached so far is
// released by cram_decode_compression_header.
static cram_compression_header* decodeCompressionHeader(cram_fd* fd, cram_block* b, cram_compression_header* h) {
    // Without a file the block is read as version 3.0.
    const int version = fd ? fd->version : 0x300;
    BlockReader r{b->data, 0, size_t(b->uncomp_size > 0 ? b->uncomp_size : 0)};
    // The high byte is the major version: 0x300 >> 8 is 3, so only 1.x blocks have these fields
    // before the maps.
    if (version >> 8 == 1) {
        h->ref_seq_id = r.itf8();
        h->ref_seq_start = r.itf8();
        h->ref_seq_span = r.itf8();
        h->num_records = r.itf8();
        const int32_t n = r.size();
        for (int32_t i = 0; i < n && r.ok; ++i) h->landmarks.push_back(r.itf8());
        if (!r.ok) return nullptr;
    }

    // Preservation map.
    {
        const int32_t size = r.size();
        const size_t end = r.pos + size_t(size);
        // A second reader bounded to this map keeps a damaged entry from running into the next
        // map. If the size could not be read, the range is empty, the count fails too, and the
        // header is rejected below.
        BlockReader m{r.base, r.pos, end};
        const int32_t count = m.size();
        for (int32_t i = 0; i < count && m.ok; ++i) {
            const uint8_t* key = m.take(2);
            if (!key) break;
            cram_preservation_entry e;
            e.key[0] = char(key[0]);
            e.key[1] = char(key[1]);
            e.value = 0;
            // Both letters are packed into one number for comparing: 'S' and 'M' give 0x534D.
            const int k = key[0] << 8 | key[1];
            auto is = [&](const char* s) { return k == (s[0] << 8 | s[1]); };
            if (is("SM")) {
                const uint8_t* p = m.take(5);
                if (!p) break;
                e.bytes.assign(p, p + 5);
                matrixFrom(h, p);
            } else if (is("TD")) {
                const int32_t len = m.size();
                const uint8_t* p = m.take(size_t(len));
                if (!p) break;
                e.bytes.assign(p, p + len);
                h->tag_text.assign(p, p + len);
                // The last line may lack its NUL; adding one keeps the strlen below inside the
                // text.
                if (len > 0 && p[len - 1] != 0) h->tag_text.push_back(0);
                h->tag_lines.clear();
                // Empty lines count as well: "NMC", NUL, NUL, "MDZ", NUL gives three lines, the
                // second empty. The pointers lead into tag_text, so the text must not change
                // without the lines being rebuilt.
                for (size_t at = 0; at < h->tag_text.size();) {
                    h->tag_lines.push_back(h->tag_text.data() + at);
                    at += strlen(h->tag_text.data() + at) + 1;
                }
                h->tag_line_count = int32_t(h->tag_lines.size());
            } else {
                // Any other key is taken to have a one-byte value. An unknown one is reported and
                // kept in preservation_map, and decoding goes on.
                const uint8_t* p = m.take(1);
                if (!p) break;
                e.value = p[0];
                if (is("AP"))
                    h->positions_delta = p[0];
                else if (is("MI"))
                    h->mapped_quals_stored = p[0];
                else if (is("PI"))
                    h->unmapped_placed = p[0];
                else if (is("RN"))
                    h->names_stored = p[0];
                else if (is("UI"))
                    h->unmapped_quals_stored = p[0];
                else if (is("RR"))
                    h->ref_required = p[0];
                else
                    printMessage("Unrecognised preservation map key %c%c\n", key[0], key[1]);
            }
            h->preservation_map.push_back(std::move(e));
        }
        // The breaks above end up here as well: a failed take has cleared m.ok. Bytes left over
        // after the last entry are also an error.
        if (!m.ok || m.pos != end) return nullptr;
        r.pos = end;
    }

    // Data-series map, then tag map: the same frame.
    for (int map = 0; map < 2; ++map) {
        const int32_t size = r.size();
        const size_t end = r.pos + size_t(size);
        BlockReader m{r.base, r.pos, end};
        const int32_t count = m.size();
        for (int32_t i = 0; i < count && m.ok; ++i) {
            // Series keys are two raw bytes, tag keys one ITF8 number with the type in its low
            // byte. For tag NM of type C the key is 0x4E4D43, so c0 is 'N' and c1 is 'M'.
            int32_t key;
            int c0, c1;
            if (map == 0) {
                const uint8_t* k = m.take(2);
                if (!k) break;
                c0 = k[0];
                c1 = k[1];
                key = c0 << 8 | c1;
            } else {
                key = m.itf8();
                c0 = key >> 16 & 0xff;
                c1 = key >> 8 & 0xff;
            }
            const int32_t encoding = m.itf8();
            const int32_t len = m.size();
            if (!m.ok) break;
            if (encoding == CRAM_E_NULL) {
                // An absent encoding has nothing after its length.
                if (len != 0) m.ok = false;
                continue;
            }
            // m shares its base with the whole block, so this offset counts from the start of the
            // block, not of the map.
            const int32_t offset = int32_t(m.pos);
            const uint8_t* params = m.take(size_t(len));
            cram_codec* codec = nullptr;
            bool wanted = true;
            int series = -1;
            if (map == 0) {
                const uint8_t k2[2] = {uint8_t(c0), uint8_t(c1)};
                series = seriesOf(k2);
                // An unknown series does not fail the header: its entry goes into ds_map without a
                // decoder. TM and TV are passed over without a message.
                if (series < 0) {
                    wanted = false;
                    if (!((c0 == 'T' && c1 == 'M') || (c0 == 'T' && c1 == 'V')))
                        printMessage("Unrecognised key: %.2s\n", reinterpret_cast<const char*>(k2));
                }
            }
            if (wanted) {
                // Tag values are decoded as byte arrays into a block, whatever the type in their
                // key.
                const int32_t kind = map == 0 ? kSeries[series].kind : CRAM_V_BYTE_ARRAY_BLOCK;
                codec = cram_make_decoder(encoding, params, len, kind, version);
                if (!codec) return nullptr;
            }
            auto* e = new (std::nothrow) cram_map{key, encoding, offset, len, nullptr, nullptr};
            // The decoder is not attached to the header yet, so it has to be freed here.
            if (!e) {
                cram_codec_free(codec);
                setErrUnlessNull(fd, CRAM_ERR_MEMORY);
                return nullptr;
            }
            cram_map** chains = map == 0 ? h->ds_map : h->tag_map;
            const int chain = cram_map_chain(c0, c1);
            e->next = chains[chain];
            chains[chain] = e;
            if (map == 0) {
                if (series >= 0) {
                    // If a series appears twice, the later decoder replaces the earlier one, while
                    // ds_map keeps both entries.
                    cram_codec_free(h->ds_codecs[series]);
                    h->ds_codecs[series] = codec;
                }
            } else {
                e->codec = codec;
            }
        }
        if (!m.ok || m.pos != end) return nullptr;
        r.pos = end;
    }
    return h;
}

cram_compression_header* cram_decode_compression_header(cram_fd* fd, cram_block* b) {
    cram_compression_header* h = cram_compression_header_new();
    if (!h) {
        setErrUnlessNull(fd, CRAM_ERR_MEMORY);
        return nullptr;
    }
    // A missing block, or a size without data, is refused before any parsing. Failure frees the
    // partly filled header with the decoders it already holds.
    if (!b || (b->uncomp_size > 0 && !b->data) || !decodeCompressionHeader(fd, b, h)) {
        setErrUnlessNull(fd, CRAM_ERR_IO);
        cram_compression_header_free(h);
        return nullptr;
    }
    return h;
}

// The block must be expanded already. It is only read and stays with the caller, also on failure.
cram_slice_header* cram_decode_slice_header(cram_fd* fd, cram_block* b) {
    if (!b || (b->content_type != CRAM_MAPPED_SLICE && b->content_type != CRAM_UNMAPPED_SLICE) ||
        (b->uncomp_size > 0 && !b->data)) {
        setErrUnlessNull(fd, CRAM_ERR_IO);
        return nullptr;
    }
    const int major = fd ? fd->version >> 8 : 3;
    auto* h = static_cast<cram_slice_header*>(calloc(1, sizeof(cram_slice_header)));
    if (!h) {
        setErrUnlessNull(fd, CRAM_ERR_MEMORY);
        return nullptr;
    }
    // A negative size is treated as an empty block, so the first read fails.
    BlockReader r{b->data, 0, size_t(b->uncomp_size > 0 ? b->uncomp_size : 0)};
    h->content_type = b->content_type;
    const bool mapped = b->content_type == CRAM_MAPPED_SLICE;
    // An unmapped slice has no reference and no embedded reference block.
    h->ref_seq_id = -1;
    h->ref_base_id = -1;
    if (mapped) {
        h->ref_seq_id = r.itf8();
        h->ref_seq_start = r.itf8();
        h->ref_seq_span = r.itf8();
    }
    h->num_records = r.itf8();
    // Version 2 stores the counter as a 32-bit ITF8 and version 3 as a 64-bit LTF8. Version 1 has
    // none and keeps the zero from calloc.
    if (major == 2)
        h->record_counter = r.itf8();
    else if (major >= 3)
        h->record_counter = r.ltf8();
    h->num_blocks = r.itf8();
    // Each id takes at least one byte, so the check in size() also limits the allocation below to
    // four times the bytes left in the block.
    h->num_content_ids = r.size();
    if (r.ok && h->num_content_ids > 0) {
        h->block_content_ids = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(h->num_content_ids)));
        if (!h->block_content_ids) {
            setErrUnlessNull(fd, CRAM_ERR_MEMORY);
            cram_slice_header_free(h);
            return nullptr;
        }
        for (int32_t i = 0; i < h->num_content_ids; ++i) h->block_content_ids[i] = r.itf8();
    }
    if (mapped) h->ref_base_id = r.itf8();
    if (major >= 2) {
        const uint8_t* md5 = r.take(16);
        if (md5) memcpy(h->md5, md5, 16);
    }
    // One test covers all the reads above because ok never turns true again. num_blocks is checked
    // only for its sign here; cram_slice_read deals with counts that are too large.
    if (!r.ok || h->num_records < 0 || h->num_blocks < 0) {
        setErrUnlessNull(fd, CRAM_ERR_IO);
        cram_slice_header_free(h);
        return nullptr;
    }
    return h;
}

void cram_slice_header_free(cram_slice_header* h) {
    if (!h) return;
    free(h->block_content_ids);
    free(h);
}

// With zero records the slice gets its header and buffers but no record table, which is how
// cram_slice_read uses it.
cram_slice* cram_slice_new(int32_t content_type, int32_t records) {
    if (records < 0) return nullptr;
    auto* s = static_cast<cram_slice*>(calloc(1, sizeof(cram_slice)));
    if (!s) return nullptr;
    s->hdr = static_cast<cram_slice_header*>(calloc(1, sizeof(cram_slice_header)));
    bool ok = s->hdr != nullptr;
    if (ok) {
        s->hdr->content_type = content_type;
        s->hdr->ref_base_id = -1;
        s->hdr->num_records = records;
    }
    const int32_t ids[6] = {0, 11, 12, 13, 14, 1};
    cram_block** bufs[6] = {&s->seqs_blk, &s->name_blk, &s->qual_blk, &s->base_blk, &s->soft_blk, &s->aux_blk};
    // The loop stops at the first failure. The pointers not reached are still null from calloc, so
    // cram_slice_free can clean up a half-built slice.
    for (int i = 0; i < 6 && ok; ++i) ok = (*bufs[i] = cram_block_new(CRAM_EXTERNAL, ids[i])) != nullptr;
    if (ok && records > 0) {
        s->crecs = static_cast<cram_record*>(calloc(size_t(records), sizeof(cram_record)));
        ok = s->crecs != nullptr;
        s->max_rec = records;
    }
    if (!ok) {
        cram_slice_free(s);
        return nullptr;
    }
    return s;
}

void cram_slice_free(cram_slice* s) {
    if (!s) return;
    // The blocks go before the header, which holds their count. After cram_slice_release the
    // header still states a count but block is null, hence the test of both.
    if (s->block && s->hdr)
        for (int32_t i = 0; i < s->hdr->num_blocks; ++i) cram_block_free(s->block[i]);
    free(s->block);
    // Only the table is freed here, as its entries point to blocks that s->block owns. The
    // reference piece in ref is borrowed too and is left alone.
    free(s->block_by_id);
    cram_slice_header_free(s->hdr);
    cram_block_free(s->hdr_block);
    for (cram_block* b : {s->seqs_blk, s->name_blk, s->qual_blk, s->base_blk, s->soft_blk, s->aux_blk})
        cram_block_free(b);
    free(s->crecs);
    free(s->cigar);
    free(s->features);
    cram_enc_slice_free(s->enc);
    free(s->ref_runs);
    free(s);
}

int cram_slice_ref_runs(cram_slice* s, int32_t n) {
    free(s->ref_runs);
    s->ref_runs = nullptr;
    s->nref_runs = 0;
    int32_t runs = 0;
    // A first pass counts the runs so that the array is allocated once at its exact size.
    // Reference indexes 0, 0, 1, 0 make three runs, because a reference that returns later starts
    // a new one.
    for (int32_t k = 0; k < n; ++k) runs += k == 0 || s->crecs[k].ref_index != s->crecs[k - 1].ref_index;
    // With no records there is nothing to allocate: ref_runs stays null and the call succeeds.
    if (runs == 0) return 0;
    if (!(s->ref_runs = static_cast<cram_ref_run*>(malloc(size_t(runs) * sizeof(cram_ref_run))))) return -1;
    for (int32_t k = 0; k < n;) {
        const cram_record& first = s->crecs[k];
        int64_t end = first.align_end;
        int32_t m = k + 1;
        // The highest end need not be the last record's: a run starting at 100 with ends 149, 180
        // and 160 gets span 180 - 100 + 1 = 81. The start is the first record's, which is the
        // lowest only if the records are in position order.
        for (; m < n && s->crecs[m].ref_index == first.ref_index; ++m)
            end = std::max<int64_t>(end, s->crecs[m].align_end);
        s->ref_runs[s->nref_runs++] = {first.ref_index, first.align_start, int32_t(end - first.align_start + 1)};
        k = m;
    }
    return 0;
}

// The other growable buffers stay, as only the read letters are done with at this stage;
// cram_slice_drop_records frees the rest.
void cram_slice_drop_converted(cram_slice* s) {
    if (!s) return;
    cram_block_free(s->seqs_blk);
    s->seqs_blk = nullptr;
    // The record table, CIGAR and features go back for the next slice.
    buf_bin* bin = cram_scratch_bin();
    // The sizes handed back are the allocated ones, not the used ones, and must be read before the
    // counts are cleared. A cigar_alloc of 1000 is given as 4000 bytes.
    buf_bin_give(bin, s->crecs, uint64_t(s->max_rec) * sizeof(cram_record));
    s->crecs = nullptr;
    s->max_rec = 0;
    buf_bin_give(bin, s->cigar, uint64_t(s->cigar_alloc) * sizeof(uint32_t));
    s->cigar = nullptr;
    s->cigar_alloc = s->ncigar = 0;
    buf_bin_give(bin, s->features, uint64_t(s->afeatures) * sizeof(cram_feature));
    s->features = nullptr;
    s->afeatures = s->nfeatures = 0;
}

void cram_slice_drop_records(cram_slice* s) {
    if (!s) return;
    // This clears seqs_blk, which is why the loop below lists only the other five buffers.
    cram_slice_drop_converted(s);
    for (cram_block** b : {&s->name_blk, &s->qual_blk, &s->base_blk, &s->soft_blk, &s->aux_blk}) {
        cram_block_free(*b);
        *b = nullptr;
    }
    // The encoding state is needed until the blocks are written, so it is not dropped together
    // with the converted records.
    cram_enc_slice_free(s->enc);
    s->enc = nullptr;
}

void cram_slice_release(cram_slice* s) {
    if (!s) return;
    if (s->block && s->hdr)
        for (int32_t i = 0; i < s->hdr->num_blocks; ++i) cram_block_free(s->block[i]);
    free(s->block);
    s->block = nullptr;
    // The table would point to freed blocks, so it goes with them.
    free(s->block_by_id);
    s->block_by_id = nullptr;
    cram_slice_drop_records(s);
}

cram_slice* cram_slice_read(cram_fd* fd) {
    cram_block* b = cram_block_read(fd);
    if (!b) return nullptr;
    if (b->content_type != CRAM_MAPPED_SLICE && b->content_type != CRAM_UNMAPPED_SLICE) {
        printMessage("Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        setErrUnlessNull(fd, CRAM_ERR_IO);
        cram_block_free(b);
        return nullptr;
    }
    // The header block is expanded in place and kept in that form as hdr_block, while the blocks
    // after it stay as stored.
    if (cram_uncompress_block(b) != 0) {
        setErrUnlessNull(fd, CRAM_ERR_IO);
        cram_block_free(b);
        return nullptr;
    }
    cram_slice_header* h = cram_decode_slice_header(fd, b);
    if (!h) {
        cram_block_free(b);
        return nullptr;
    }
    cram_slice* s = cram_slice_new(h->content_type, 0);
    if (!s) {
        setErrUnlessNull(fd, CRAM_ERR_MEMORY);
        cram_slice_header_free(h);
        cram_block_free(b);
        return nullptr;
    }
    // cram_slice_new made an empty header; the decoded one takes its place. From here the slice
    // owns h and b, so later failures free only the slice.
    cram_slice_header_free(s->hdr);
    s->hdr = h;
    s->hdr_block = b;
    // Blocks are read one at a time, so a damaged count costs no more than
    // the file holds; the count is fixed once all are in.
    const int32_t wanted = h->num_blocks;
    // While reading, the count says how many blocks the slice owns, so cram_slice_free releases
    // just those if a read fails halfway.
    h->num_blocks = 0;
    int32_t cap = 0;
    bool allInTable = true;
    while (h->num_blocks < wanted) {
        cram_block* blk = cram_block_read(fd);
        if (!blk) {
            cram_slice_free(s);
            return nullptr;
        }
        if (h->num_blocks == cap) {
            // The capacity goes 16, 32, 64 and so on, following the blocks really read and not the
            // stated count.
            cap = cap ? 2 * cap : 16;
            auto* grown = static_cast<cram_block**>(realloc(s->block, sizeof(cram_block*) * size_t(cap)));
            // A failed realloc leaves the old array valid in the slice. The new block is not in it
            // yet and has to be freed separately.
            if (!grown) {
                cram_block_free(blk);
                setErrUnlessNull(fd, CRAM_ERR_MEMORY);
                cram_slice_free(s);
                return nullptr;
            }
            s->block = grown;
        }
        s->block[h->num_blocks++] = blk;
        // The table covers ids 0 to 1023. A single external block outside that range, such as id
        // 1024, leaves the slice without a table, so a table that exists is complete.
        if (blk->content_type == CRAM_EXTERNAL && (blk->content_id < 0 || blk->content_id >= kCramBlocksById))
            allInTable = false;
    }
    if (allInTable) {
        s->block_by_id = static_cast<cram_block**>(calloc(kCramBlocksById, sizeof(cram_block*)));
        if (!s->block_by_id) {
            setErrUnlessNull(fd, CRAM_ERR_MEMORY);
            cram_slice_free(s);
            return nullptr;
        }
        // Blocks of other content types are left out. If two external blocks share an id, the
        // later one is found.
        for (int32_t i = 0; i < h->num_blocks; ++i)
            if (s->block[i]->content_type == CRAM_EXTERNAL) s->block_by_id[s->block[i]->content_id] = s->block[i];
    }
    // For an unmapped slice this is 0, because its header keeps the zeroed start.
    s->last_apos = h->ref_seq_start;
    return s;
}
