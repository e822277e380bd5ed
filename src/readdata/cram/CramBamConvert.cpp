/*
 * Turns decoded CRAM records into bam1_t records and a header model into a bam_header_rec. For a
 * record, control runs from cram_next_bam, which fetches it with its slice and index, to
 * cram_to_bam, which settles the name and checks the record's offsets against the slice's buffers,
 * and on to cram_make_bam_record, which lays out the data. That last step leaves a gap at the end
 * of the buffer, and cram_to_bam fills it with the aux fields afterwards. The caller's bam1_t can
 * be passed again for the next record: its buffer grows when needed and is otherwise overwritten
 * in place.
 */
#include "readdata/cram/CramBamConvert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/container/cram_decode.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/hdr_model.h"

namespace {

// The BAM 4-bit code of every byte: "=ACMGRSVTWYHKDBN" in either case,
// anything else N (15).
struct BaseCodes {
    uint8_t code[256];
    constexpr BaseCodes() : code() {
        // Every byte starts as N, so the loop below only has to overwrite the known letters: 'A'
        // and 'a' both become 1, 'T' and 't' 8.
        for (int i = 0; i < 256; ++i) code[i] = 15;
        for (int i = 0; i < 16; ++i) {
            const char c = kBaseCodes[i];
            code[uint8_t(c)] = uint8_t(i);
            if (c >= 'A' && c <= 'Z') code[uint8_t(c - 'A' + 'a')] = uint8_t(i);
        }
    }
};
constexpr BaseCodes kCodes;

}  // namespace

int cram_make_bam_record(bam1_t* b, int extra, const char* name, int nameLen, int flag, int tid, int64_t pos,
                         int64_t end, int mapq, int nCigar, const uint32_t* cigar, int mtid, int64_t mpos,
                         int64_t isize, int seqLen, const char* seq, const uint8_t* qual) {
    // Lengths the BAM layout cannot hold (8-bit name length, 16-bit cigar
    // count) would give a record that reads back as something else.
    if (nameLen < 0 || nameLen > 254 || nCigar < 0 || nCigar > 0xFFFF || seqLen < 0 || extra < 0) return -1;
    // For 5 name characters, 1 cigar word, 5 bases and no extra this is 6 + 4 + 3 + 5 = 18 bytes:
    // the name gains a NUL and an odd base count rounds up.
    const size_t total =
        size_t(nameLen) + 1 + 4 * size_t(nCigar) + (size_t(seqLen) + 1) / 2 + size_t(seqLen) + size_t(extra);
    // data_len and m_data are 32-bit signed; a larger record is refused before `b` is changed.
    if (total > size_t(INT32_MAX)) return -1;
    if (total > size_t(b->m_data)) {
        size_t capacity = 1;
        while (capacity < total) capacity <<= 1;
        // Doubling can reach 2^31, one more than m_data holds; the capped size still covers
        // `total`, which was checked above.
        if (capacity > size_t(INT32_MAX)) capacity = size_t(INT32_MAX);
        // The result goes to a local first, so that `b` keeps its old buffer when realloc fails.
        auto* data = static_cast<uint8_t*>(realloc(b->data, capacity));
        if (!data) return -1;
        b->data = data;
        b->m_data = int32_t(capacity);
    }
    b->data_len = int32_t(total);

    bam1_core_t& c = b->core;
    c.tid = tid;
    c.pos = int32_t(pos - 1);
    // The 1-based last base equals the 0-based end just past it, so only the start is shifted: 101
    // to 150 becomes 100, 150.
    c.bin = uint16_t(bam_reg2bin(uint32_t(pos - 1), uint32_t(end)));
    c.mapq = uint8_t(mapq);
    c.l_qname = uint8_t(nameLen + 1);
    c.flag = uint16_t(flag);
    c.n_cigar = uint16_t(nCigar);
    c.l_qseq = seqLen;
    c.mtid = mtid;
    c.mpos = int32_t(mpos - 1);
    c.isize = int32_t(isize);

    uint8_t* p = b->data;
    strncpy(reinterpret_cast<char*>(p), name, size_t(nameLen));
    // strncpy writes no terminator when the name fills all nameLen bytes.
    p[nameLen] = 0;
    p += nameLen + 1;
    if (nCigar) memcpy(p, cigar, 4 * size_t(nCigar));
    p += 4 * size_t(nCigar);
    int i = 0;
    // The first base of a pair takes the high four bits: "AC" gives 0x12.
    for (; i + 1 < seqLen; i += 2) *p++ = uint8_t(kCodes.code[uint8_t(seq[i])] << 4 | kCodes.code[uint8_t(seq[i + 1])]);
    // An odd last base leaves the low four bits zero: the G of "ACG" gives 0x40.
    if (i < seqLen) *p++ = uint8_t(kCodes.code[uint8_t(seq[i])] << 4);
    if (qual)
        memcpy(p, qual, size_t(seqLen));
    else
        memset(p, 0xFF, size_t(seqLen));
    return 0;
}

bam_header_rec* cram_make_bam_header(const hdr_model* model) {
    auto* h = static_cast<bam_header_rec*>(calloc(1, sizeof(bam_header_rec)));
    if (!h) return nullptr;
    const int64_t len = hdr_model_text_len(model);
    h->text = static_cast<char*>(malloc(size_t(len) + 1));
    if (!h->text) {
        free(h);
        return nullptr;
    }
    memcpy(h->text, hdr_model_text(model), size_t(len));
    h->text[len] = 0;
    h->l_text = uint32_t(len);
    const int32_t n = model->nref;
    // The extra element keeps the size above zero, so that with no references a null still means
    // that memory ran out.
    h->target_name = static_cast<char**>(calloc(size_t(n) + 1, sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(calloc(size_t(n) + 1, sizeof(uint32_t)));
    if (!h->target_name || !h->target_len) {
        bam_header_free(h);
        free(h);
        return nullptr;
    }
    // Set only once both arrays exist. If a strdup below fails, the names not yet copied are still
    // null from calloc.
    h->n_targets = n;
    for (int32_t i = 0; i < n; ++i) {
        const char* name = model->ref[i].name ? model->ref[i].name : "";
        h->target_name[i] = strdup(name);
        if (!h->target_name[i]) {
            bam_header_free(h);
            free(h);
            return nullptr;
        }
        h->target_len[i] = uint32_t(model->ref[i].len);
    }
    return h;
}

namespace {

// The `n` bytes at `offset` of a buffer block, or null when they lie outside.
const uint8_t* bytesAt(const cram_block* b, int32_t offset, int32_t n) {
    // Negative lengths from a damaged record stop here, before they could turn into huge unsigned
    // sizes.
    if (!b || offset < 0 || n < 0 || b->byte > size_t(INT32_MAX)) return nullptr;
    if (size_t(offset) + size_t(n) > b->byte) return nullptr;
    // An empty range gets a non-null pointer, since callers take null as an error and the block's
    // own data may be null.
    return n == 0 ? reinterpret_cast<const uint8_t*>("") : b->data + offset;
}

// Longest read name a BAM record holds.
constexpr int kMaxName = 254;

}  // namespace

int cram_to_bam(const hdr_model* header, cram_fd* fd, cram_slice* s, const cram_record* cr, int index, bam1_t* b) {
    auto fail = [&]() {
        fd->err.fetch_or(CRAM_ERR_IO);
        return -1;
    };
    char name[1024];
    int nameLen;
    if (cr->name_length != 0) {
        const uint8_t* stored = bytesAt(s->name_blk, cr->name_offset, cr->name_length);
        if (!stored || cr->name_length > kMaxName) return fail();
        memcpy(name, stored, size_t(cr->name_length));
        nameLen = cr->name_length;
    } else {
        // The later mate takes the earlier one's index. With a record counter of 1000, records 4
        // and 7 are both numbered 1005 when record 7's mate_index is 4.
        const int k = cr->mate_index >= 0 && cr->mate_index < index ? cr->mate_index : index;
        char number[32];
        const int numberLen =
            snprintf(number, sizeof number, "%lld", static_cast<long long>(s->hdr->record_counter + k + 1));
        // A long prefix is cut so the name still fits: the number keeps
        // names unique.
        const char* prefix = fd->prefix ? fd->prefix : "";
        // One character goes to the colon: a four-digit number leaves 249 for the prefix.
        const int room = kMaxName - 1 - numberLen;
        const int prefixLen = std::min(int(strlen(prefix)), room);
        memcpy(name, prefix, size_t(prefixLen));
        name[prefixLen] = ':';
        memcpy(name + prefixLen + 1, number, size_t(numberLen));
        nameLen = prefixLen + 1 + numberLen;
    }

    // Without a header only read group -1, meaning none, passes the check below.
    const int nrg = header ? header->nrg : 0;
    if (cr->read_group < -1 || cr->read_group >= nrg) return fail();
    const hdr_rg* rg = cr->read_group >= 0 ? &header->rg[cr->read_group] : nullptr;
    const int rgNameLen = rg && rg->name ? rg->name_len : 0;
    // The 4 bytes are the tag, the type and the closing NUL; a group without a name still gets an
    // empty RG field.
    const int rgBytes = rg ? rgNameLen + 4 : 0;

    const uint8_t* seq = bytesAt(s->seqs_blk, cr->seq_offset, cr->read_length);
    const uint8_t* qual = bytesAt(s->qual_blk, cr->qual_offset, cr->read_length);
    const uint8_t* aux = bytesAt(s->aux_blk, cr->aux_offset, cr->aux_length);
    // The sum is made in 64 bits so that it cannot wrap, and a null cigar array is accepted only
    // for a record with no operations.
    const bool cigarOk = cr->cigar_count >= 0 && cr->cigar_offset >= 0 &&
                         int64_t(cr->cigar_offset) + cr->cigar_count <= int64_t(s->ncigar) &&
                         (cr->cigar_count == 0 || s->cigar);
    if (!seq || !qual || !aux || !cigarOk) return fail();

    // CRAM flag 8: the sequence is unknown ("*"), whatever bases the
    // features left.
    const int seqLen = (cr->cram_flags & 8) ? 0 : cr->read_length;
    // Both parts are known to be non-negative by now, as bytesAt has refused a negative
    // aux_length.
    const int extra = cr->aux_length + rgBytes;
    if (cram_make_bam_record(b, extra, name, nameLen, cr->bam_flags, cr->ref_index, cr->align_start, cr->align_end,
                             cr->map_quality, cr->cigar_count, s->cigar ? s->cigar + cr->cigar_offset : nullptr,
                             cr->mate_ref_index, cr->mate_start, cr->template_length, seqLen,
                             reinterpret_cast<const char*>(seq), qual) != 0)
        return fail();
    // The aux area is the last `extra` bytes: with data_len 100 and extra 12 it starts at byte 88.
    // It is located only now because the call above may have moved the buffer.
    uint8_t* p = b->data + b->data_len - extra;
    if (cr->aux_length) memcpy(p, aux, size_t(cr->aux_length));
    p += cr->aux_length;
    if (rg) {
        *p++ = 'R';
        *p++ = 'G';
        *p++ = 'Z';
        if (rgNameLen) memcpy(p, rg->name, size_t(rgNameLen));
        p += rgNameLen;
        *p++ = 0;
    }
    b->l_aux = extra;
    return b->data_len;
}

int cram_next_bam(cram_fd* fd, bam1_t* b) {
    cram_slice* s = nullptr;
    int index = 0;
    const cram_record* r = cram_next_record(fd, &s, &index);
    if (!r) return -1;
    // The record's offsets count within the blocks of `s`, and a generated name needs its index
    // there, so all three are passed on together.
    return cram_to_bam(fd->header, fd, s, r, index, b);
}
