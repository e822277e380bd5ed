/*
 * Turns the converted records of a container's slices into compressed blocks and headers, and
 * writes them out. cram_encode_slices picks one codec per data series from the container's
 * statistics, runs the records of each slice through those codecs into a table of blocks indexed
 * by content id, compresses the blocks, then builds the slice headers, the compression header and
 * the landmarks. The codecs and the method choice records are shared by the container's slices, so
 * records are filled in slice by slice and the blocks of one id are compressed in slice order.
 * Record counters can be renumbered before writing. Failures come back as -1 or null.
 */
#include "readdata/cram/container/cram_encode.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <new>

#include "base/ByteHash.h"
#include "base/Printer.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/codec/bits.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_digests.h"
#include "readdata/cram/container/ioh.h"

namespace {

// The content id of the external block that goes with each data series. The table is indexed by
// the series value, so a row added or moved here must follow the order of the CRAM_DS values,
// while kMapOrder decides the order in the file on its own.
constexpr int32_t kSeriesId[CRAM_DS_END] = {
    15,  // BF
    16,  // CF
    33,  // RI
    25,  // RL
    17,  // AP
    18,  // RG
    21,  // MF
    20,  // NS
    23,  // NP
    22,  // TS
    24,  // NF
    32,  // TL
    26,  // FN
    28,  // FP
    29,  // DL
    34,  // RS
    35,  // PD
    36,  // HC
    19,  // MQ
    39,  // TN
    27,  // FC
    31,  // BS
    30,  // BA
    12,  // QS
    44,  // TC
    13,  // IN
    14,  // SC
    37,  // BB
    38,  // QQ
    11,  // RN
};

// The order of the data-series map.
constexpr int kMapOrder[] = {CRAM_DS_BF, CRAM_DS_CF, CRAM_DS_RL, CRAM_DS_AP, CRAM_DS_RG, CRAM_DS_MF,
                             CRAM_DS_NS, CRAM_DS_NP, CRAM_DS_TS, CRAM_DS_NF, CRAM_DS_TC, CRAM_DS_TN,
                             CRAM_DS_TL, CRAM_DS_FN, CRAM_DS_FC, CRAM_DS_FP, CRAM_DS_BS, CRAM_DS_IN,
                             CRAM_DS_DL, CRAM_DS_BA, CRAM_DS_BB, CRAM_DS_MQ, CRAM_DS_RN, CRAM_DS_QS,
                             CRAM_DS_QQ, CRAM_DS_RI, CRAM_DS_SC, CRAM_DS_RS, CRAM_DS_PD, CRAM_DS_HC};

// The value is packed into a stack buffer large enough for the longest LTF8 form, and just the
// bytes it took are appended.
int appendLtf8(cram_block* b, int64_t v) {
    uint8_t buf[kLtf8MaxBytes];
    return cram_block_append(b, buf, size_t(ltf8_store(v, buf)));
}

// A block's contents become its raw data.
void settle(cram_block* b) {
    // The write position is the size of what has been appended, so this must run after the last
    // append and before compression. On a block that is already compressed it would label the
    // packed bytes as raw.
    b->uncomp_size = b->comp_size = int32_t(b->byte);
    b->method = CRAM_RAW;
}

// strchr also finds the terminating NUL of its string, so type 0 would count as numeric without
// the second test.
bool isNumericAux(uint8_t t) { return strchr("AcCsSiIfd", t) != nullptr && t != 0; }

// Bytes one value of the type takes; the default covers the one-byte types A, c and C, and is
// right only for types that passed isNumericAux.
int numericAuxSize(uint8_t t) {
    switch (t) {
        case 's':
        case 'S':
            return 2;
        case 'i':
        case 'I':
        case 'f':
            return 4;
        case 'd':
            return 8;
        default:
            return 1;
    }
}

// The tag map entry of one key.
int storeTagEncoding(cram_fd* fd, cram_block* out, int32_t key) {
    // A key packs the two tag letters and the type, high to low: tag NM of type C is 0x4E4D43,
    // giving 0x4E, 0x4D and 0x43.
    const uint8_t c0 = uint8_t(key >> 16), c1 = uint8_t(key >> 8), type = uint8_t(key);
    if (itf8_append(out, key) != 0) return -1;
    if (isNumericAux(type)) {
        // The second byte counts the bytes after it, 9 here, and has to change with the list. The
        // value size is the one byte that depends on the type.
        const uint8_t e[] = {4, 9, 3, 4, 1, uint8_t(numericAuxSize(type)), 1, 0, 1, 1, 1};
        return cram_block_append(out, e, sizeof e);
    }
    if (type == 'B') {
        // Files of major version 1 keep arrays in the common aux block; later ones take the block
        // that cram_tag_block picks. The id is stored as a single byte, which is valid ITF8 only
        // below 128.
        const uint8_t id = uint8_t(cram_major(fd) == 1 ? CRAM_ID_AUX : cram_tag_block(c0, c1, type));
        const uint8_t e[] = {4, 6, 1, 1, id, 1, 1, id};
        return cram_block_append(out, e, sizeof e);
    }
    // Strings need no stored length here, unlike numbers and arrays. Version 1 gets one fixed
    // entry for any string tag, later versions name the block of this very tag.
    if (type == 'Z' || type == 'H') {
        if (cram_major(fd) == 1) {
            const uint8_t e[] = {5, 5, 9, 1, 0, 0, 0};
            return cram_block_append(out, e, sizeof e);
        }
        const uint8_t e[] = {5, 2, 9, uint8_t(cram_tag_block(c0, c1, type))};
        return cram_block_append(out, e, sizeof e);
    }
    // A type with no known layout fails the whole compression header, since a reader could not
    // find the end of its values.
    printMessage("Unsupported SAM aux type '%c'\n", type);
    return -1;
}

// A map (preservation, data series, tags): ITF8 size, ITF8 entry count,
// then the entries.
int appendMap(cram_block* out, const cram_block* entries, int32_t count) {
    // The size counts the bytes of the entry count too: entries of 10 bytes with a count of 3 give
    // 11.
    const int32_t size = int32_t(entries->byte) + itf8_size(count);
    if (itf8_append(out, size) != 0 || itf8_append(out, count) != 0) return -1;
    return cram_block_append(out, entries->data, entries->byte);
}

}  // namespace

// The hash is cut to 32 bits, the width kept in a table entry.
uint32_t cram_name_index::hashOf(std::string_view name) { return uint32_t(hashBytes(name)); }

// Sizes an empty table for the expected names, so that filling it need not rehash. A table in use
// is left as it is, because the assign below would wipe its entries.
void cram_name_index::reserve(size_t names) {
    if (used_ > 0) return;
    // Sizes are powers of two, as the mask in grow needs, and at least twice the names, which
    // keeps probe runs short: 3000 names ask for 6000 and get 8192.
    size_t size = 1024;
    while (size < 2 * names) size *= 2;
    if (table_.size() >= size) return;
    std::vector<Entry>& kept = spare();
    // The thread's kept storage is taken when it is big enough and bigger than the table's own, so
    // the assign can reuse it without allocating.
    if (kept.capacity() >= size && kept.capacity() > table_.capacity()) table_.swap(kept);
    table_.assign(size, Entry());
}

// One table's storage per thread, handed from an index that is done to the next one. Being
// thread-local it needs no lock, and it lives until the thread ends.
std::vector<cram_name_index::Entry>& cram_name_index::spare() {
    thread_local std::vector<Entry> kept;
    return kept;
}

// The larger of the two storages is kept for this thread and the other is freed. The index ends up
// empty and can be reserved again.
void cram_name_index::release() {
    std::vector<Entry>& kept = spare();
    if (table_.capacity() > kept.capacity()) table_.swap(kept);
    std::vector<Entry>().swap(table_);
    used_ = 0;
}

// Doubles the table, or starts it at 1024, and puts the entries back by their stored hashes, so
// the names themselves are not needed. An entry moves because its slot depends on the table size.
void cram_name_index::grow() {
    std::vector<Entry> old = std::move(table_);
    table_.assign(old.empty() ? 1024 : 2 * old.size(), Entry());
    const size_t mask = table_.size() - 1;
    for (const Entry& e : old) {
        // A negative index marks a free slot.
        if (e.index < 0) continue;
        size_t i = e.hash & mask;
        while (table_[i].index >= 0) i = (i + 1) & mask;
        // The probe above steps to the next slot and wraps at the end. It stops because the new
        // table is twice the old one and so has free slots.
        table_[i] = e;
    }
}

// Gives an encoder state with a statistics object per data series, or null when memory runs out.
cram_enc_container* cram_enc_container_new() {
    auto* e = new (std::nothrow) cram_enc_container();
    if (!e) return nullptr;
    for (cram_stats*& st : e->stats)
        if (!(st = cram_stats_new())) {
            // The ordinary free handles a half-built state, as it skips the statistics that were
            // not made.
            cram_enc_container_free(e);
            return nullptr;
        }
    return e;
}

// Takes the statistics and the codecs down with the container state; null is accepted.
void cram_enc_container_free(cram_enc_container* e) {
    if (!e) return;
    for (cram_stats* st : e->stats)
        if (st) cram_stats_release(st);
    for (cram_codec* c : e->codecs) cram_codec_free(c);
    delete e;
}

// Null when memory runs out, as nothing here throws for the allocation itself.
cram_enc_slice* cram_enc_slice_new() { return new (std::nothrow) cram_enc_slice(); }

// Frees the tag blocks the slice still holds. Those that fillSlice took over are null here by
// then, so no block is freed twice.
void cram_enc_slice_free(cram_enc_slice* e) {
    if (!e) return;
    for (cram_block* b : e->tag_blk) cram_block_free(b);
    delete e;
}

// The block for a string tag. Some tags have one to themselves, some share one by group, and the
// rest go to CRAM_ID_AUX_OZ. storeTagEncoding writes this id into the tag map, so the code that
// appends a tag's values must use the same rule or readers look in the wrong block.
int32_t cram_tag_string_block(uint8_t c0, uint8_t c1) {
    // Both letters make one number, which allows a single comparison per tag: OQ is 79 * 256 + 81
    // = 20305.
    const int key = c0 << 8 | c1;
    auto is = [&](const char* s) { return key == (s[0] << 8 | s[1]); };
    if (is("OQ")) return CRAM_ID_AUX_OQ;
    if (is("BQ")) return CRAM_ID_AUX_BQ;
    if (is("BD")) return CRAM_ID_AUX_BD;
    if (is("BI")) return CRAM_ID_AUX_BI;
    if (is("CQ") || is("QT") || is("Q2") || is("U2")) return CRAM_ID_AUX_OQZ;
    if (is("R2") || is("E2") || is("CS") || is("BC") || is("RT")) return CRAM_ID_AUX_BSQ;
    return CRAM_ID_AUX_OZ;
}

// Extends the string rule to every type: arrays of the tags FZ and ZM get a block of their own,
// while numbers and other arrays share the common aux block.
int32_t cram_tag_block(uint8_t c0, uint8_t c1, uint8_t type) {
    if (type == 'Z' || type == 'H') return cram_tag_string_block(c0, c1);
    if (type == 'B' && ((c0 == 'F' && c1 == 'Z') || (c0 == 'Z' && c1 == 'M'))) return CRAM_ID_AUX_FZ;
    return CRAM_ID_AUX;
}

// The slice's block for a tag id, made on first use. Null means an id outside the tag range, a
// slice without encoder state, or no memory. The block stays the slice's property until fillSlice
// moves it out.
cram_block* cram_slice_tag_block(cram_slice* s, int32_t id) {
    if (id == CRAM_ID_AUX) return s->aux_blk;
    if (id < CRAM_ID_AUX_OQ || id > CRAM_ID_AUX_OZ || !s->enc) return nullptr;
    cram_block*& b = s->enc->tag_blk[id];
    if (!b) b = cram_block_new(CRAM_EXTERNAL, id);
    return b;
}

// ---------------------------------------------------------------- headers

cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s) {
    // Field order and the version tests below are the file format. The block list and content ids
    // must be final before this runs, as finishSlice sees to; the caller owns the returned block.
    const cram_slice_header* h = s->hdr;
    cram_block* b = cram_block_new(CRAM_MAPPED_SLICE, 0);
    if (!b) return nullptr;
    bool ok = itf8_append(b, h->ref_seq_id) == 0 && itf8_append(b, h->ref_seq_start) == 0 &&
              itf8_append(b, h->ref_seq_span) == 0 && itf8_append(b, h->num_records) == 0;
    // Version 1 has no counter, version 2 a 32-bit one and version 3 a 64-bit one. Both are stored
    // in variable length, so a new counter can change the size of the header.
    if (cram_major(fd) == 2) ok = ok && itf8_append(b, int32_t(h->record_counter)) == 0;
    if (cram_major(fd) >= 3) ok = ok && appendLtf8(b, h->record_counter) == 0;
    ok = ok && itf8_append(b, h->num_blocks) == 0 && itf8_append(b, h->num_content_ids) == 0;
    for (int32_t i = 0; ok && i < h->num_content_ids; ++i) ok = itf8_append(b, h->block_content_ids[i]) == 0;
    ok = ok && itf8_append(b, h->ref_base_id) == 0;
    if (cram_major(fd) >= 2) ok = ok && cram_block_append(b, h->md5, 16) == 0;
    if (!ok) {
        cram_block_free(b);
        return nullptr;
    }
    // The header is stored raw, which is why its size can be worked out and changed later without
    // compressing again.
    settle(b);
    return b;
}

// Writes the preservation, data-series and tag maps from the container's codecs and tag lists.
// Each map's size stands before its contents, so the entries are collected in `map` first and then
// copied to `out`. The codecs must have been chosen already, and the caller owns the result.
cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h) {
    const cram_enc_container* e = c->enc;
    const bool v1 = cram_major(fd) == 1;
    cram_block* out = cram_block_new(CRAM_COMPRESSION_HEADER, 0);
    cram_block* map = cram_block_new(CRAM_COMPRESSION_HEADER, 0);
    auto fail = [&]() -> cram_block* {
        cram_block_free(out);
        cram_block_free(map);
        return nullptr;
    };
    if (!out || !map) return fail();

    // Version 1 repeats the container's reference range and record count ahead of the maps, so the
    // caller has to set them in `h` first.
    if (v1 &&
        (itf8_append(out, h->ref_seq_id) != 0 || itf8_append(out, h->ref_seq_start) != 0 ||
         itf8_append(out, h->ref_seq_span) != 0 || itf8_append(out, h->num_records) != 0 || itf8_append(out, 0) != 0))
        return fail();

    // Preservation map.
    int32_t count = 0;
    // Adds a two-letter key with a one-byte value. The count goes up even if an append fails,
    // which does no harm since the whole map is then dropped.
    auto key1 = [&](const char* k, uint8_t v) {
        ++count;
        return cram_block_append(map, k, 2) == 0 && cram_block_append(map, &v, 1) == 0;
    };
    bool ok = true;
    if (v1) {
        ok = key1("PI", 0) && key1("RN", 1) && key1("UI", 1) && key1("MI", 1);
    } else {
        // The tag dictionary comes first, with its byte length; the tag line numbers that
        // writeRecords stores refer to it.
        ++count;
        ok = cram_block_append(map, "TD", 2) == 0 && itf8_append(map, int32_t(e->tag_dict.size())) == 0 &&
             cram_block_append(map, e->tag_dict.data(), e->tag_dict.size()) == 0;
        // Written only to say that no outside reference is needed. When the key is absent, readers
        // take the reference as required.
        if (ok && (fd->no_ref || fd->embed_ref)) ok = key1("RR", 0);
        if (ok) {
            // Each row: the 2-bit codes of the four substitutes of that
            // reference base, in ACGTN order.
            static const char kBases[] = "ACGTN";
            // One byte per reference base, in the order A, C, G, T, N.
            uint8_t sm[5];
            for (int r = 0; r < 5; ++r) {
                sm[r] = 0;
                for (int k = 0, shift = 6; k < 5; ++k) {
                    if (k == r) continue;
                    int code = 0;
                    while (code < 4 && h->substitution_matrix[r][code] != kBases[k]) ++code;
                    // The first substitute takes the top two bits. If the row of A is C, G, T, N,
                    // the codes are 0, 1, 2 and 3, and the byte is 0 + 16 + 8 + 3 = 0x1B. The row
                    // has to hold the four other bases for the codes to tell them apart.
                    sm[r] |= uint8_t((code & 3) << shift);
                    shift -= 2;
                }
            }
            ++count;
            ok = cram_block_append(map, "SM", 2) == 0 && cram_block_append(map, sm, 5) == 0;
        }
        // AP tells readers whether positions are differences. It must come from the same c->sorted
        // that chooseCodecs and writeRecords go by, or positions would be read wrongly.
        ok = ok && key1("RN", 1) && key1("AP", uint8_t(c->sorted ? 1 : 0));
    }
    if (!ok || appendMap(out, map, count) != 0) return fail();

    // Data-series map.
    map->byte = 0;
    // The entry block is used again for the next map, so its write position and the count both
    // restart.
    count = 0;
    for (int series : kMapOrder) {
        if (v1 && series == CRAM_DS_SC) continue;
        cram_codec* codec = e->codecs[series];
        // A series without a codec is left out of the map; writeRecords fails if a record needs it
        // all the same.
        if (!codec) continue;
        if (codec->store(codec, map, cram_data_series_key(series), fd->version) < 0) return fail();
        ++count;
    }
    if (appendMap(out, map, count) != 0) return fail();

    // Tag map.
    map->byte = 0;
    count = 0;
    // One entry per tag and type in use, since the same tag may occur with different types and so
    // different layouts.
    for (int32_t key : e->tags_used) {
        if (storeTagEncoding(fd, map, key) != 0) return fail();
        ++count;
    }
    if (appendMap(out, map, count) != 0) return fail();
    cram_block_free(map);
    settle(out);
    if (fd->verbose) printMessage("Wrote compression block header in %d bytes\n", out->uncomp_size);
    return out;
}

// ---------------------------------------------------------------- slices

namespace {

// Sets the codec of every data series for this container, from its statistics or by a fixed
// layout. A missing codec is an error here only for the series with a fixed byte-array or external
// layout. For the others it stays null and matters when a record has a value to write.
int chooseCodecs(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc;
    const bool v1 = cram_major(fd) == 1, v3 = cram_major(fd) >= 3;
    for (int series = 0; series < CRAM_DS_END; ++series) {
        // The codec of an earlier run goes first and its slot is cleared, so an early return
        // leaves no pointer to freed memory.
        cram_codec_free(e->codecs[series]);
        e->codecs[series] = nullptr;
        cram_stats* st = e->stats[series];
        int32_t id = kSeriesId[series];
        const int32_t kind = cram_data_series_kind(series);
        cram_codec* codec = nullptr;
        auto counted = [&]() -> cram_codec* {
            // The statistics decide the encoding; the block id is passed along only when that
            // encoding is external, as the others take no id.
            const int enc = cram_stats_encoding(fd, st);
            cram_codec* made = cram_make_encoder(enc, st, kind, enc == CRAM_E_EXTERNAL ? &id : nullptr, fd->version);
            // A code table that cannot be built (more distinct values than
            // the longest code can tell apart) leaves the series to its
            // external block rather than failing the container.
            if (!made && enc == CRAM_E_HUFFMAN && st->nvals > 0)
                made = cram_make_encoder(CRAM_E_EXTERNAL, st, kind, &id, fd->version);
            return made;
        };
        switch (series) {
            case CRAM_DS_AP:
                // In a sorted container the values are differences, whose statistics give a
                // fitting code. Otherwise they are whole positions, coded in a fixed range from 0
                // to the highest start, with a negative highest start taken as 0.
                if (c->sorted) {
                    codec = counted();
                } else {
                    cram_beta_params p{0, std::max(e->highest_start, 0)};
                    codec = cram_make_encoder(CRAM_E_BETA, nullptr, kind, &p, fd->version);
                }
                break;
            // Tag lines and per-record reference indexes do not exist in version 1, which stores
            // tag counts and tag names in their place.
            case CRAM_DS_TL:
            case CRAM_DS_RI:
                if (!v1) codec = counted();
                break;
            case CRAM_DS_TC:
            case CRAM_DS_TN:
                if (v1) codec = counted();
                break;
            case CRAM_DS_BB:
                // Runs of bases are stored from version 3 on, lengths and bases in separate
                // blocks. In older files the series has no codec, so a feature 'b' makes
                // writeRecords fail.
                if (v3) {
                    int32_t lenId = CRAM_ID_BB_LEN, valId = CRAM_ID_BB;
                    cram_byte_array_len_params p{CRAM_E_EXTERNAL, &lenId, CRAM_E_EXTERNAL, &valId};
                    codec = cram_make_encoder(CRAM_E_BYTE_ARRAY_LEN, nullptr, kind, &p, fd->version);
                    if (!codec) return -1;
                }
                break;
            case CRAM_DS_SC:
            case CRAM_DS_IN:
            case CRAM_DS_RN: {
                if (v1 && series == CRAM_DS_SC) break;
                // Values end at a zero byte. The codec only describes the block to readers:
                // writeRecords sends nothing through it, as the conversion has filled these blocks
                // beforehand.
                cram_byte_array_stop_params p{0, id};
                codec = cram_make_encoder(CRAM_E_BYTE_ARRAY_STOP, nullptr, kind, &p, fd->version);
                if (!codec) return -1;
                break;
            }
            case CRAM_DS_QS:
                // Like the strings above, the qualities are already in their block, and the codec
                // is there to name it in the header.
                codec = cram_make_encoder(CRAM_E_EXTERNAL, nullptr, kind, &id, fd->version);
                if (!codec) return -1;
                break;
            case CRAM_DS_QQ:
                break;
            default:
                // RS, PD and HC have no codec in 1.0 files unless records
                // need them (the 1.0 layout has no other way to carry them).
                codec = counted();
                break;
        }
        e->codecs[series] = codec;
    }
    return 0;
}

// Points every codec at its block of slice table `tab`, making missing
// external blocks.
int attachBlocks(cram_container* c, cram_block* tab[CRAM_ID_END]) {
    // The codecs belong to the container, not to a slice. They are pointed at new blocks for each
    // slice, so two slices cannot be written through them at once.
    cram_enc_container* e = c->enc;
    auto blockOf = [&](int id) -> cram_block* {
        // Id -1 stands for the core block in slot 0. An id outside the table gives null, which the
        // caller treats as a failure.
        if (id == -1) return tab[0];
        if (id < 0 || id >= CRAM_ID_END) return nullptr;
        // Blocks the conversion filled are already in the table and are kept; only an empty slot
        // gets a new block. One that stays empty is dropped in finishSlice.
        if (!tab[id]) tab[id] = cram_block_new(CRAM_EXTERNAL, id);
        return tab[id];
    };
    for (cram_codec* codec : e->codecs) {
        if (!codec) continue;
        // Starts as an id that no block has, so a length codec that reports no second id fails
        // rather than writing values into the wrong block.
        int second = -2;
        const int id = cram_codec_to_id(codec, &second);
        if (codec->kind == CRAM_E_BYTE_ARRAY_LEN) {
            // Lengths and values have an output each. The outer codec gets the one for lengths as
            // its own.
            if (!(codec->len_codec->out = blockOf(id)) || !(codec->val_codec->out = blockOf(second))) return -1;
            codec->out = codec->len_codec->out;
        } else if (!(codec->out = blockOf(id < -1 ? -1 : id))) {
            return -1;
        }
    }
    return 0;
}

// The codec takes a pointer to bytes with a count of items, so the integer goes in by its address,
// as one item. A missing codec counts as a failure.
int encodeInt(cram_slice* s, cram_codec* c, int32_t v) {
    return c ? c->encode(s, c, reinterpret_cast<const char*>(&v), 1) : -1;
}

// As encodeInt, for series whose items are single bytes.
int encodeByte(cram_slice* s, cram_codec* c, char v) { return c ? c->encode(s, c, &v, 1) : -1; }

// Writes the slice's records through the codecs.
int writeRecords(cram_fd* fd, cram_container* c, cram_slice* s) {
    // Series that share the core block are mixed bit by bit, so readers must fetch fields in
    // exactly this order. Moving a line here changes the format.
    cram_codec* const* k = c->enc->codecs;
    const bool v1 = cram_major(fd) == 1;
    // A slice marked -2 holds records of several references, so each record carries its own index.
    const bool perRecordRef = !v1 && s->hdr->ref_seq_id == -2;
    // The first difference is taken from the slice's start: with a start of 1000, records at 1000,
    // 1005 and 1005 are stored as 0, 5 and 0.
    int32_t prevStart = s->hdr->ref_seq_start;
    for (int32_t i = 0; i < s->hdr->num_records; ++i) {
        const cram_record& r = s->crecs[i];
        // The mask keeps the lookup within 4096 entries whatever the flags hold. The results are
        // joined with or, so one failure shows at the end of the record.
        int rc = encodeInt(s, k[CRAM_DS_BF], fd->bam_to_flag[r.bam_flags & 0xfff]);
        rc |= encodeInt(s, k[CRAM_DS_CF], r.cram_flags);
        if (perRecordRef) rc |= encodeInt(s, k[CRAM_DS_RI], r.ref_index);
        rc |= encodeInt(s, k[CRAM_DS_RL], r.read_length);
        rc |= encodeInt(s, k[CRAM_DS_AP], c->sorted ? r.align_start - prevStart : r.align_start);
        prevStart = r.align_start;
        rc |= encodeInt(s, k[CRAM_DS_RG], r.read_group);
        // With bit 2 the mate's fields are written out in full. With bit 4 alone a single number
        // leads to the mate, and when both bits are set bit 2 wins.
        if (r.cram_flags & 2) {
            rc |= encodeInt(s, k[CRAM_DS_MF], r.mate_bits);
            rc |= encodeInt(s, k[CRAM_DS_NS], r.mate_ref_index);
            rc |= encodeInt(s, k[CRAM_DS_NP], r.mate_start);
            rc |= encodeInt(s, k[CRAM_DS_TS], r.template_length);
        } else if (r.cram_flags & 4) {
            rc |= encodeInt(s, k[CRAM_DS_NF], r.mate_index);
        }
        // Version 1 writes the tag count and then each tag key; later versions write one number,
        // the record's line in the tag dictionary.
        if (v1) {
            rc |= encodeByte(s, k[CRAM_DS_TC], char(r.tag_count));
            for (int32_t t = 0; t < r.tag_count; ++t)
                rc |= encodeInt(s, k[CRAM_DS_TN], s->enc->tag_keys[size_t(r.tag_name_index + t)]);
        } else {
            rc |= encodeInt(s, k[CRAM_DS_TL], r.tag_line);
        }
        // BAM flag 4 marks an unmapped read: its bases are written as they are, and nothing at all
        // for a read of length 0. A mapped read is stored as features against the reference plus
        // its mapping quality.
        if (r.bam_flags & 4) {
            if (r.read_length > 0) {
                cram_codec* ba = k[CRAM_DS_BA];
                rc |= ba ? ba->encode(s, ba, reinterpret_cast<const char*>(s->seqs_blk->data + r.seq_offset),
                                      r.read_length)
                         : -1;
            }
        } else {
            rc |= encodeInt(s, k[CRAM_DS_FN], r.feature_count);
            // Feature positions are differences too, starting from 0 in each record: 5, 12 and 12
            // become 5, 7 and 0. The features must therefore be in order of position.
            int32_t prev = 0;
            for (int32_t f = 0; f < r.feature_count; ++f) {
                const cram_feature& ft = s->features[r.feature_offset + f];
                rc |= encodeByte(s, k[CRAM_DS_FC], char(ft.code));
                rc |= encodeInt(s, k[CRAM_DS_FP], ft.pos - prev);
                prev = ft.pos;
                switch (ft.code) {
                    case 'B':
                    case 'i':
                        rc |= encodeByte(s, k[CRAM_DS_BA], char(ft.base));
                        break;
                    case 'X':
                        rc |= encodeByte(s, k[CRAM_DS_BS], char(ft.sub_code));
                        break;
                    case 'D':
                        rc |= encodeInt(s, k[CRAM_DS_DL], ft.length);
                        break;
                    case 'N':
                        rc |= encodeInt(s, k[CRAM_DS_RS], ft.length);
                        break;
                    case 'P':
                        rc |= encodeInt(s, k[CRAM_DS_PD], ft.length);
                        break;
                    case 'H':
                        rc |= encodeInt(s, k[CRAM_DS_HC], ft.length);
                        break;
                    case 'b': {
                        cram_codec* bb = k[CRAM_DS_BB];
                        // The bases are not copied into the feature; it holds their offset in the
                        // slice's sequence block and their length.
                        rc |= bb ? bb->encode(s, bb, reinterpret_cast<const char*>(s->seqs_blk->data + ft.offset),
                                              ft.length)
                                 : -1;
                        break;
                    }
                    // Only the code and position are written for these. Inserted and clipped bases
                    // and qualities reach the slice in blocks the conversion filled.
                    case 'I':
                    case 'S':
                    case 'Q':
                        break;
                    // An unknown code stops the slice, because a reader could not tell what
                    // follows it.
                    default:
                        printMessage("unhandled feature code %c\n", ft.code);
                        return -1;
                }
            }
            rc |= encodeInt(s, k[CRAM_DS_MQ], r.map_quality);
        }
        // The whole record is attempted before the test, so after a failure the blocks hold part
        // of a record and have to be thrown away, as fillSlice does.
        if (rc != 0) return -1;
    }
    return 0;
}

// One block compression of a slice: the block of content id `id` with the
// methods of `set` at `level`, steered by the container's choice record of
// that id (the core block by none).
struct CompressStep {
    // Slot in the slice's block table, 0 for the core block.
    int id;
    // Bits of the kCramSet methods that may be tried.
    int set;
    int level;
    // False means no choice record is passed along, so the block is handled without regard to
    // other slices.
    bool steered;
};

// Calls run(id, method set, level) for the blocks whose compression is
// steered by their id's choice record, in the order the method sets are
// assigned; an id's first call holds.
template <typename Fn>
void forEachSteered(const cram_fd* fd, const Fn& run) {
    const int level = fd->compression_level;
    // The two gzip forms are in the set at any time; the others depend on the file's options.
    int all = kCramSetGzip | kCramSetGzipRle;
    if (fd->use_bzip2) all |= kCramSetBzip2;
    if (fd->use_lzma) all |= kCramSetLzma;
    if (fd->use_rans) all |= kCramSetRans0 | kCramSetRans1;
    // At level 5 and below, the cheap set drops gzip, bzip2 and LZMA. With bzip2 and rANS turned
    // on, level 5 leaves gzip RLE and the two rANS forms.
    const int fast = level <= 5 ? all & ~(kCramSetGzip | kCramSetBzip2 | kCramSetLzma) : all;
    run(CRAM_ID_IN, all, level);
    // At level 0 or below none of the branches runs, and the qualities and aux blocks are reached
    // by the last loop with the cheap set.
    if (level == 1) {
        run(CRAM_ID_QS, fast, 1);
        for (int id = CRAM_ID_AUX; id <= CRAM_ID_AUX_OZ; ++id) run(id, all, 1);
    } else if (level == 2) {
        // 30 is the content id of the BA series in kSeriesId. The lower level is for qualities and
        // bases, while aux blocks get level 2.
        for (int id : {int(CRAM_ID_QS), 30, int(CRAM_ID_BB)}) run(id, all, 1);
        for (int id = CRAM_ID_AUX; id <= CRAM_ID_AUX_OZ; ++id) run(id, all, 2);
    } else if (level >= 3) {
        for (int id : {int(CRAM_ID_QS), 30, int(CRAM_ID_BB)}) run(id, all, level);
        for (int id = CRAM_ID_AUX; id <= CRAM_ID_AUX_OZ; ++id) run(id, all, level);
    }
    // Names are tried without order-0 rANS and without gzip RLE, and at level 9 at most.
    run(CRAM_ID_RN, all & ~(kCramSetRans0 | kCramSetGzipRle), std::min(level, 9));
    // 20 is the content id of the NS series in kSeriesId.
    run(20, all, level);
    // The catch-all goes over ids already visited, so a caller has to ignore repeats or it would
    // undo the sets given above.
    for (int id = 1; id < CRAM_ID_END; ++id) run(id, fast, level);
}

// The compression plan of one slice's blocks, in the order the method sets
// are assigned, without the blocks of ids in `skip` (a bit per id). Each
// steered block is trialled and chosen through its own id's record alone,
// so blocks of different ids may be compressed in any order, while the
// blocks of one id must go slice by slice.
void compressPlan(const cram_fd* fd, cram_block* const tab[CRAM_ID_END], uint64_t skip,
                  std::vector<CompressStep>& plan) {
    // Remembers which ids have a step, which makes the first call for an id the one that counts.
    bool done[CRAM_ID_END] = {};
    plan.clear();
    // The core block is tried only at levels above 5 and when larger than 500 bytes; otherwise it
    // stays raw. Its size must be set before planning, as fillSlice does.
    if (fd->compression_level > 5 && tab[0]->uncomp_size > 500) plan.push_back({0, kCramSetGzip, 1, false});
    forEachSteered(fd, [&](int id, int set, int lvl) {
        // Testing the range first keeps the index and the shift valid. The 64-bit mask limits
        // content ids to 63.
        if (id <= 0 || id >= CRAM_ID_END || !tab[id] || done[id] || ((skip >> id) & 1)) return;
        done[id] = true;
        plan.push_back({id, set, lvl, true});
    });
}

using SliceBlocks = std::array<cram_block*, CRAM_ID_END>;

// Slots are cleared as they are freed, so a second call does nothing. That happens when fillSlice
// fails and encodeSlices then cleans up the same table.
void freeBlocks(SliceBlocks& tab) {
    for (cram_block*& b : tab) {
        cram_block_free(b);
        b = nullptr;
    }
}

// Writes one slice's converted records into its blocks (left in `tab`,
// uncompressed). 0 or -1 (the blocks freed).
int fillSlice(cram_fd* fd, cram_container* c, cram_slice* s, SliceBlocks& tab) {
    cram_enc_container* e = c->enc;
    cram_slice_header* h = s->hdr;
    auto fail = [&]() {
        freeBlocks(tab);
        return -1;
    };

    // Blocks the conversion filled move into the table.
    tab[CRAM_ID_CORE] = cram_block_new(CRAM_CORE, 0);
    // Made first, because codecs without an external block write their bits here.
    if (!tab[CRAM_ID_CORE]) return fail();
    tab[CRAM_ID_AUX] = s->aux_blk;
    tab[CRAM_ID_RN] = s->name_blk;
    tab[CRAM_ID_QS] = s->qual_blk;
    tab[CRAM_ID_IN] = s->base_blk;
    tab[CRAM_ID_SC] = s->soft_blk;
    // The table owns the blocks from here on. Without clearing the slice's pointers, both would
    // free them.
    s->aux_blk = s->name_blk = s->qual_blk = s->base_blk = s->soft_blk = nullptr;
    for (int id = CRAM_ID_AUX_OQ; id <= CRAM_ID_AUX_OZ; ++id) {
        tab[id] = s->enc->tag_blk[id];
        s->enc->tag_blk[id] = nullptr;
    }

    // Embedded reference and MD5.
    memset(h->md5, 0, 16);
    // -1 says that no reference is embedded; it is replaced below once the block exists.
    h->ref_base_id = -1;
    // Slices of several references, unmapped slices and files without a reference skip this and
    // keep a digest of zeros.
    if (h->ref_seq_id >= 0 && e->piece && h->ref_seq_span > 0 && !fd->no_ref) {
        // The range is cut to the piece of reference in memory, both ends included. A slice from
        // 100 with span 50 ends at 149; with a piece from 90 to 140, the 41 bases from 100 to 140
        // are taken, starting at offset 10.
        const int64_t from = std::max<int64_t>(h->ref_seq_start, e->ref_start);
        const int64_t to = std::min<int64_t>(int64_t(h->ref_seq_start) + h->ref_seq_span - 1, e->ref_end);
        std::string bases;
        if (to >= from) {
            bases.assign(e->piece + (from - e->ref_start), size_t(to - from + 1));
            // The digest is defined over upper-case bases, and the reference may hold lower-case
            // ones.
            for (char& ch : bases) ch = char(toupper(uint8_t(ch)));
        }
        if (cram_major(fd) >= 2 && !cram_md5(bases.data(), bases.size(), h->md5)) return fail();
        if (fd->embed_ref) {
            // The embedded bases become an ordinary external block, so they are compressed and
            // listed with the others.
            tab[CRAM_ID_REF] = cram_block_new(CRAM_EXTERNAL, CRAM_ID_REF);
            if (!tab[CRAM_ID_REF] || cram_block_append(tab[CRAM_ID_REF], bases.data(), bases.size()) != 0)
                return fail();
            h->ref_base_id = CRAM_ID_REF;
        }
    }
    if (cram_major(fd) == 1) {
        // No MD5 in 1.0 slice headers.
        memset(h->md5, 0, 16);
    }

    // Counts the records of the slices before this one, so slices must be filled in order: with a
    // container counter of 5000 and slices of 100 records, the second gets 5100.
    h->record_counter = c->record_counter + c->num_records;
    c->num_records += h->num_records;

    // The codecs have to point at this slice's blocks before any record is written, or bits would
    // land in those of the previous slice.
    if (attachBlocks(c, tab.data()) != 0) return fail();
    if (writeRecords(fd, c, s) != 0) return fail();

    // The core block is written bit by bit, so its size comes from the byte and bit position
    // together and not from the byte alone.
    tab[0]->uncomp_size = tab[0]->comp_size = int32_t(bits_used(bit_cursor{tab[0]->byte, tab[0]->bit}));
    // Blocks that cram_compress_converted has packed keep the sizes and method they have.
    for (int id = 1; id < CRAM_ID_END; ++id)
        if (tab[id] && !((s->enc->compressed_ids >> id) & 1)) settle(tab[id]);
    return 0;
}

// Runs fn(0) .. fn(n - 1) on `pool`, fn(0) on this thread, and waits for
// all of them, serving the pool meanwhile: the bitwise or of the results
// (-1 for a task that threw). Whatever this thread throws (queueing or
// running fn(0)) is rethrown only once every queued task has ended, since
// they use `fn` and the results.
template <typename Fn>
int runTasks(thread_coop* pool, size_t n, const Fn& fn) {
    // Sized before any task starts and not changed after, so each task can write its own slot
    // without a lock.
    std::vector<int> results(n, 0);
    std::vector<std::future<void>> queued;
    std::exception_ptr error;
    try {
        // With a single task the pool is not touched, and a null pool is then fine. Queued task k
        // runs fn(k + 1), as fn(0) stays with this thread.
        if (n > 1) queued = pool->submit_all(n - 1, [&fn, &results](size_t k) { results[k + 1] = fn(k + 1); });
        if (n > 0) results[0] = fn(0);
    } catch (...) {
        // Held back, because leaving now would destroy the results and `fn` while tasks still use
        // them.
        error = std::current_exception();
    }
    for (size_t k = 0; k < queued.size(); ++k) {
        // The thread works on pool tasks while it waits. Idle waiting inside a pool thread could
        // block the very tasks it waits for.
        pool->serve_until_ready(queued[k]);
        try {
            queued[k].get();
        } catch (...) {
            // Slot 0 belongs to this thread, hence the shift by one.
            results[k + 1] = -1;
        }
    }
    if (error) std::rethrow_exception(error);
    int rc = 0;
    for (int r : results) rc |= r;
    return rc;
}

// Compresses the blocks of every slice by its plan. The blocks of one id go
// slice by slice through its choice record; on `pool`, when the calling
// thread may queue tasks there, different ids go side by side (the largest
// first) and the blocks whose method is already chosen are set aside and
// compressed afterwards, one task per slice. 0 or -1.
int compressSlices(cram_fd* fd, cram_container* c, std::vector<SliceBlocks>& tabs) {
    const size_t n = tabs.size();
    std::vector<std::vector<CompressStep>> plans(n);
    // Plans are made before any compression, from raw sizes, and leave out the ids packed during
    // conversion.
    for (size_t i = 0; i < n; ++i) compressPlan(fd, tabs[i].data(), c->slices[i]->enc->compressed_ids, plans[i]);

    // A block compression set aside with its chosen method.
    struct Deferred {
        size_t slice;
        int id;
        // The method and strategy start at 0 and are filled in by cram_block_defer_chosen.
        int method;
        int strategy;
        int level;
    };
    // Per id, its steps slice by slice and the bytes they compress.
    struct Series {
        // Stays -1 for ids without a step, which the erase below goes by.
        int id = -1;
        // Raw bytes, a measure of the work by which the tasks are sorted.
        int64_t bytes = 0;
        std::vector<std::pair<size_t, CompressStep>> steps;
        std::vector<Deferred> deferred;
    };
    std::vector<Series> series(CRAM_ID_END);
    for (size_t i = 0; i < n; ++i)
        for (const CompressStep& step : plans[i]) {
            // Turns plans per slice into lists per id. Slices are visited in rising order, so each
            // list is in the order the choice record needs.
            Series& ser = series[size_t(step.id)];
            ser.id = step.id;
            ser.bytes += tabs[i][size_t(step.id)]->uncomp_size;
            ser.steps.emplace_back(i, step);
        }
    series.erase(std::remove_if(series.begin(), series.end(), [](const Series& x) { return x.id < 0; }), series.end());

    thread_coop* pool = fd->pool;
    // Tasks are queued only if the pool has threads and this thread is not yet nested as deep as
    // the pool allows; otherwise the work is done here, one id after another.
    const bool spread = pool && !pool->threads.empty() && thread_coop::nested < thread_coop::levels;
    auto compressSeries = [fd, c, &tabs, spread](Series& ser) {
        int rc = 0;
        for (const auto& [slice, step] : ser.steps) {
            cram_block* b = tabs[slice][size_t(step.id)];
            // One record serves the blocks of an id across the container, and a single task
            // handles that id, so no lock is needed.
            cram_method_choice* r = step.steered ? c->choice[step.id] : nullptr;
            Deferred d{slice, step.id, 0, 0, step.level};
            // A block set aside has its method fixed at this point of the sequence, so compressing
            // it later no longer involves the record. Without a pool there is nothing to gain, and
            // it is compressed on the spot.
            if (spread && cram_block_defer_chosen(b, r, step.set, step.level, &d.method, &d.strategy))
                ser.deferred.push_back(d);
            else
                rc |= cram_block_compress(fd, b, r, step.set, step.level);
        }
        return rc;
    };
    if (!spread) {
        int rc = 0;
        for (Series& ser : series) rc |= compressSeries(ser);
        return rc != 0 ? -1 : 0;
    }
    // Big jobs go first so that a long one does not start last and hold up the rest. Equal sizes
    // keep their id order.
    std::stable_sort(series.begin(), series.end(), [](const Series& a, const Series& b) { return a.bytes > b.bytes; });
    // This waits for every series, so the lists of blocks set aside are complete when they are
    // read below.
    int rc = runTasks(pool, series.size(), [&](size_t k) { return compressSeries(series[k]); });

    // What was set aside, by slice, the largest slices first.
    std::vector<std::vector<Deferred>> bySlice(n);
    std::vector<int64_t> sliceBytes(n, 0);
    for (const Series& ser : series)
        for (const Deferred& d : ser.deferred) {
            bySlice[d.slice].push_back(d);
            sliceBytes[d.slice] += tabs[d.slice][size_t(d.id)]->uncomp_size;
        }
    // Slices with nothing set aside get no task.
    std::vector<size_t> order;
    for (size_t i = 0; i < n; ++i)
        if (!bySlice[i].empty()) order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return sliceBytes[a] > sliceBytes[b]; });
    // Each block appears in one slice's list only, so the tasks share no block.
    rc |= runTasks(pool, order.size(), [&](size_t k) {
        int r = 0;
        for (const Deferred& d : bySlice[order[k]])
            r |= cram_block_compress_with(fd, tabs[d.slice][size_t(d.id)], d.method, d.strategy, d.level);
        return r;
    });
    return rc != 0 ? -1 : 0;
}

// Completes one slice whose blocks are compressed: its block list (empty
// blocks dropped) and its header block. 0 or -1 (the blocks freed).
int finishSlice(cram_fd* fd, cram_slice* s, SliceBlocks& tab) {
    // The header is encoded last, since it holds the block count and content ids settled here.
    cram_slice_header* h = s->hdr;
    // The slice's blocks: the core block, then the others in id order.
    std::vector<cram_block*> blocks{tab[0]};
    std::vector<int32_t> ids;
    // Ownership goes from the table to the list, and the slot is cleared so that cleaning up the
    // table does not free the block again.
    tab[0] = nullptr;
    for (int id = 1; id < CRAM_ID_END; ++id) {
        if (!tab[id]) continue;
        // Most series leave some block unused, and an empty one needs no entry. The core block is
        // outside this loop and is kept even when empty.
        if (tab[id]->uncomp_size == 0) {
            cram_block_free(tab[id]);
        } else {
            blocks.push_back(tab[id]);
            ids.push_back(id);
        }
        tab[id] = nullptr;
    }
    s->block = static_cast<cram_block**>(malloc(sizeof(cram_block*) * blocks.size()));
    free(h->block_content_ids);
    // One extra element keeps the request above zero bytes, for which malloc may return null and
    // look like a failure.
    h->block_content_ids = static_cast<int32_t*>(malloc(sizeof(int32_t) * (ids.size() + 1)));
    if (!s->block || !h->block_content_ids) {
        // The table no longer holds the blocks, so the caller's cleanup would miss them.
        for (cram_block* b : blocks) cram_block_free(b);
        return -1;
    }
    std::copy(blocks.begin(), blocks.end(), s->block);
    std::copy(ids.begin(), ids.end(), h->block_content_ids);
    // The core block counts as a block but has no content id in the list: the core and three
    // external blocks give 4 and 3.
    h->num_blocks = int32_t(blocks.size());
    h->num_content_ids = int32_t(ids.size());
    cram_block_free(s->hdr_block);
    s->hdr_block = cram_encode_slice_header(fd, s);
    return s->hdr_block ? 0 : -1;
}

// Encodes every slice of a container whose records are converted: records
// into blocks slice by slice, the blocks compressed, then the slice headers.
int encodeSlices(cram_fd* fd, cram_container* c) {
    // A negative slice count is taken as none rather than becoming a huge size.
    std::vector<SliceBlocks> tabs(size_t(std::max(c->curr_slice, 0)));
    for (SliceBlocks& tab : tabs) tab.fill(nullptr);
    auto fail = [&]() {
        // Covers the slices already filled as well as the failing one; slots handed on to a slice
        // are null and pass unharmed.
        for (SliceBlocks& tab : tabs) freeBlocks(tab);
        return -1;
    };
    for (int32_t i = 0; i < c->curr_slice; ++i) {
        if (fd->verbose) printMessage("Encode slice %d\n", int(i));
        if (fillSlice(fd, c, c->slices[i], tabs[size_t(i)]) != 0) return fail();
        // Its blocks hold the records now; the conversion's arrays would
        // otherwise wait for every slice's compression.
        cram_slice_drop_converted(c->slices[i]);
    }
    // Compression starts once all slices are filled, so that blocks of different ids, from any
    // slice, can be worked on together.
    if (compressSlices(fd, c, tabs) != 0) return fail();
    for (int32_t i = 0; i < c->curr_slice; ++i)
        if (finishSlice(fd, c->slices[i], tabs[size_t(i)]) != 0) return fail();
    return 0;
}

}  // namespace

// Compresses the blocks a slice got from the conversion ahead of cram_encode_slices, and notes
// their ids so that the later steps leave them alone. It uses the container's choice records, so
// the slices of one container must come here in order and not side by side.
int cram_compress_converted(cram_fd* fd, cram_container* c, cram_slice* s) {
    cram_block* done[CRAM_ID_END] = {};
    // Borrowed pointers: the blocks stay with the slice until fillSlice takes them.
    done[CRAM_ID_AUX] = s->aux_blk;
    done[CRAM_ID_RN] = s->name_blk;
    done[CRAM_ID_QS] = s->qual_blk;
    done[CRAM_ID_IN] = s->base_blk;
    done[CRAM_ID_SC] = s->soft_blk;
    for (int id = CRAM_ID_AUX_OQ; id <= CRAM_ID_AUX_OZ; ++id) done[id] = s->enc->tag_blk[id];
    int rc = 0;
    forEachSteered(fd, [&](int id, int set, int level) {
        cram_block* b = id > 0 && id < CRAM_ID_END ? done[id] : nullptr;
        // The bit also drops the repeated ids of forEachSteered, as it is set right after a
        // block's first compression.
        if (!b || ((s->enc->compressed_ids >> id) & 1)) return;
        // The sizes must be set before compression, which works from them.
        settle(b);
        rc |= cram_block_compress(fd, b, c->choice[id], set, level);
        s->enc->compressed_ids |= uint64_t(1) << id;
    });
    return rc != 0 ? -1 : 0;
}

// Encodes a converted container up to the point of writing: codecs, slices, compression header,
// landmarks and totals. The container needs at least one slice, since the first one supplies the
// reference range.
int cram_encode_slices(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc;
    cram_stats_encoding(fd, e->stats[CRAM_DS_RI]);
    // More than one distinct reference index makes the container a mixed one even when the flag is
    // not set.
    bool multi = e->multi_ref || e->stats[CRAM_DS_RI]->nvals > 1;
    if (multi && fd->verbose) printMessage("Multi-ref container\n");

    // fillSlice adds to the record count and derives slice counters from it, so it must restart
    // from zero.
    c->num_records = 0;
    c->num_blocks = 0;
    c->length = 0;
    if (chooseCodecs(fd, c) != 0) return -1;
    if (encodeSlices(fd, c) != 0) return -1;

    // The compression header.
    cram_compression_header* h = c->comp_hdr;
    if (!h && !(h = c->comp_hdr = cram_compression_header_new())) return -1;
    const cram_slice_header* first = c->slices[0]->hdr;
    // -2 marks several references, and the range is then 0 because no single one would be true.
    c->ref_seq_id = multi ? -2 : first->ref_seq_id;
    c->ref_seq_start = multi ? 0 : first->ref_seq_start;
    c->ref_seq_span = multi ? 0 : first->ref_seq_span;
    for (int32_t i = 1; i < c->curr_slice && !multi; ++i) {
        const cram_slice_header* sh = c->slices[i]->hdr;
        // The end is one past the last base. A first slice from 100 with span 50 and a second from
        // 140 with span 30 give an end of 170 and so a span of 70. The start stays that of the
        // first slice.
        const int64_t end = int64_t(sh->ref_seq_start) + sh->ref_seq_span;
        if (end > int64_t(c->ref_seq_start) + c->ref_seq_span) c->ref_seq_span = int32_t(end - c->ref_seq_start);
    }
    h->ref_seq_id = c->ref_seq_id;
    h->ref_seq_start = c->ref_seq_start;
    h->ref_seq_span = c->ref_seq_span;
    h->num_records = c->num_records;
    // A header from an earlier encoding is replaced, not kept beside the new one.
    cram_block_free(c->comp_hdr_block);
    c->comp_hdr_block = cram_build_compression_header(fd, c, h);
    if (!c->comp_hdr_block) return -1;

    // Landmarks: where each slice's header block starts, counted from the
    // end of the container header.
    free(c->landmark);
    c->landmark = static_cast<int32_t*>(malloc(sizeof(int32_t) * size_t(c->curr_slice)));
    if (!c->landmark) return -1;
    c->num_landmarks = c->curr_slice;
    // The compression header comes first in the container's data. If it takes 200 bytes and the
    // first slice takes 30 for its header and 1000 for its blocks, the landmarks are 200 and 1230.
    int64_t offset = cram_block_size(fd, c->comp_hdr_block);
    // Starts at 1 for the compression header; each slice adds its header block to its data blocks.
    int32_t blocks = 1;
    for (int32_t i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        c->landmark[i] = int32_t(offset);
        offset += cram_block_size(fd, s->hdr_block);
        for (int32_t j = 0; j < s->hdr->num_blocks; ++j) offset += cram_block_size(fd, s->block[j]);
        blocks += 1 + s->hdr->num_blocks;
    }
    // Lengths and landmarks are 32-bit in the file. The offsets only grow, so this one test also
    // covers the landmarks stored above.
    if (offset > INT32_MAX) return -1;
    c->length = int32_t(offset);
    c->num_blocks = blocks;
    return 0;
}

// Gives the slices their final record counters from the file's running count, so it must be called
// in the order the containers are written. The slice headers are built again, and landmarks and
// length follow their change in size.
int cram_renumber_slices(cram_fd* fd, cram_container* c) {
    c->record_counter = fd->record_counter;
    int64_t change = 0;
    for (int32_t i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        // Moved by the growth of earlier headers only, because a slice's own header begins at its
        // landmark. If the first header grows by 2 bytes, the first landmark stays and the second
        // moves by 2.
        if (c->landmark && i < c->num_landmarks) c->landmark[i] = int32_t(c->landmark[i] + change);
        s->hdr->record_counter = fd->record_counter;
        fd->record_counter += s->hdr->num_records;
        const int64_t before = s->hdr_block ? cram_block_size(fd, s->hdr_block) : 0;
        // The new header is built before the old one is freed, so a failure leaves the slice with
        // a header block.
        cram_block* b = cram_encode_slice_header(fd, s);
        if (!b) return -1;
        cram_block_free(s->hdr_block);
        s->hdr_block = b;
        change += cram_block_size(fd, b) - before;
    }
    // The container header stores this length, so renumbering has to come before the container is
    // written.
    c->length = int32_t(c->length + change);
    return 0;
}

// Writes an encoded container whole, in file order: container header, compression header, then
// each slice's header and blocks. The landmarks were computed for just this order.
int cram_container_flush(cram_fd* fd, cram_container* c) {
    if (cram_container_write(fd, c) != 0 || cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
    for (int32_t i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        if (cram_write_block(fd, s->hdr_block) != 0) return -1;
        for (int32_t j = 0; j < s->hdr->num_blocks; ++j)
            if (cram_write_block(fd, s->block[j]) != 0) return -1;
    }
    // Buffered data may fail only when it is pushed out, so success is not reported before the
    // flush.
    if (ioh_flush(fd->fp) != 0) {
        // The handle's own error is preferred, with errno as the fallback when it has none.
        fd->err_errno = ioh_error(fd->fp) ? ioh_error(fd->fp) : errno;
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    return 0;
}

// Writes the slices' data blocks without any header, and notes how many bytes each slice took.
// cram_container_write_copy later joins such data with the headers, going by those sizes.
int cram_container_write_data(cram_fd* fd, cram_container* c) {
    for (int32_t i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        const long before = ioh_tell(fd->fp);
        for (int32_t j = 0; j < s->hdr->num_blocks; ++j)
            if (cram_write_block(fd, s->block[j]) != 0) return -1;
        // Measured from the write position, so it is the exact number of bytes to copy, block
        // framing included.
        s->data_size = int64_t(ioh_tell(fd->fp)) - before;
        // The data is written, so the slice's memory need not wait for the rest; its size has been
        // noted before this.
        cram_slice_release(s);
    }
    if (ioh_flush(fd->fp) != 0) {
        fd->err_errno = ioh_error(fd->fp) ? ioh_error(fd->fp) : errno;
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    return 0;
}

// Writes the container with its headers from memory and its block data from `src`, which must
// stand at the first slice's data. Before each slice, skip[i] bytes of the source are passed over,
// or none when `skip` is null.
int cram_container_write_copy(cram_fd* fd, cram_container* c, const int64_t* skip, IOHandle* src) {
    constexpr size_t kPiece = 16384;
    if (cram_container_write(fd, c) != 0 || cram_write_block(fd, c->comp_hdr_block) != 0) return -1;
    uint8_t piece[kPiece];
    for (int32_t i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        if (cram_write_block(fd, s->hdr_block) != 0) return -1;
        // Skipping reads and discards, so the source need not support seeking.
        for (int64_t left = skip ? skip[i] : 0; left > 0;) {
            const size_t want = size_t(std::min<int64_t>(left, int64_t(kPiece)));
            // A short read is an error even at the end of the source, because the headers already
            // promise the full data.
            if (ioh_read(piece, 1, want, src) != want) {
                fd->err_errno = ioh_error(src);
                cram_set_err(fd, CRAM_ERR_IO);
                return -1;
            }
            left -= int64_t(want);
        }
        // Copied through a fixed buffer, so memory use does not grow with the slice: 40000 bytes
        // go as 16384, 16384 and 7232.
        for (int64_t left = s->data_size; left > 0;) {
            const size_t want = size_t(std::min<int64_t>(left, int64_t(kPiece)));
            if (ioh_read(piece, 1, want, src) != want) {
                fd->err_errno = ioh_error(src);
                cram_set_err(fd, CRAM_ERR_IO);
                return -1;
            }
            // Cleared so that the value saved on failure comes from this write and not from some
            // earlier call.
            errno = 0;
            if (ioh_write(piece, 1, want, fd->fp) != want) {
                fd->err_errno = errno;
                cram_set_err(fd, CRAM_ERR_IO);
                return -1;
            }
            left -= int64_t(want);
        }
    }
    if (ioh_flush(fd->fp) != 0) {
        fd->err_errno = ioh_error(fd->fp) ? ioh_error(fd->fp) : errno;
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    return 0;
}
