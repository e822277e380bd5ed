#include "readdata/cram/CramEncode.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "base/Printer.h"
#include "readdata/cram/codec/itf8.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_encode.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/ioh.h"
#include "readdata/cram/container/pools.h"

namespace {

int major(const cram_fd* fd) { return fd->version >> 8; }

void count(cram_container* c, int series, int32_t v) { cram_stats_inc(c->enc->stats[series], v); }
void uncount(cram_container* c, int series, int32_t v) { cram_stats_del(c->enc->stats[series], v); }

bool isAcgt(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

// The letters of a packed byte's two bases, first base first.
struct BasePairs {
    char pair[256][2];
    constexpr BasePairs() : pair() {
        for (int v = 0; v < 256; ++v) {
            pair[v][0] = kBaseCodes[v >> 4];
            pair[v][1] = kBaseCodes[v & 15];
        }
    }
};
constexpr BasePairs kBasePairs;

// The `len` bases of a packed sequence as letters.
void unpackBases(const uint8_t* packed, int32_t len, char* out) {
    const int32_t pairs = len / 2;
    for (int32_t i = 0; i < pairs; ++i) memcpy(out + 2 * i, kBasePairs.pair[packed[i]], 2);
    if (len & 1) out[len - 1] = kBaseCodes[packed[pairs] >> 4];
}

// How many leading bytes of a and b (n of each) are equal, eight at a time.
int32_t equalPrefix(const char* a, const char* b, int32_t n) {
    int32_t k = 0;
    for (; k + 8 <= n; k += 8) {
        uint64_t x, y;
        memcpy(&x, a + k, 8);
        memcpy(&y, b + k, 8);
        if (x != y) break;
    }
    while (k < n && a[k] == b[k]) ++k;
    return k;
}

// Slot arrays whose records are converted, shared by every file being
// written in the process (under the codec's process-wide mutex): the parts
// of a sharded output, one file per shard, take over each other's arrays
// with their grown record buffers instead of allocating and first-touching
// their own. At most kSpareArrays wait (each holds its record headers and
// the chunks its last slice left, some 10 MB for 100,000 reads; the heap
// serves the rest again without new pages); all are freed once the last
// file that queued records or was opened for writing closes.
struct SpareSlots {
    std::vector<cram_slot_array*> arrays;
    int writers = 0;
    ~SpareSlots() {
        for (cram_slot_array* slots : arrays) delete slots;
    }
};
constexpr size_t kSpareArrays = 2;
SpareSlots gSpares;

// The scratch bin keeps buffers for one file's share while one or two
// files are written and one share more for each further file (under the
// codec's process-wide mutex, so that limits follow each other in the
// order the count changed); none once the last one closes.
void fitScratchBin(int writers) {
    const uint64_t shares = writers > 0 ? uint64_t(std::max(writers - 1, 1)) : 0;
    buf_bin_set_limit(cram_scratch_bin(), std::min(kCramScratchBytes, shares * kCramScratchPerFile));
}

void freeSpares(cram_fd* fd) {
    std::vector<cram_slot_array*> drop;
    {
        std::lock_guard<std::mutex> lock(*fd->spare_lock);
        if (--gSpares.writers == 0) drop.swap(gSpares.arrays);
        fitScratchBin(gSpares.writers);
    }
    for (cram_slot_array* slots : drop) delete slots;
}

// An emptied slot array of `n` slots from the spares, else a new one; null
// when memory runs out.
cram_slot_array* takeSlots(cram_fd* fd, int32_t n) {
    {
        std::lock_guard<std::mutex> lock(*fd->spare_lock);
        for (size_t i = gSpares.arrays.size(); i-- > 0;) {
            cram_slot_array* slots = gSpares.arrays[i];
            if (slots->n != n) continue;
            gSpares.arrays.erase(gSpares.arrays.begin() + std::ptrdiff_t(i));
            slots->reset();
            return slots;
        }
    }
    auto* slots = new (std::nothrow) cram_slot_array(n);
    if (slots && !slots->recs) {
        delete slots;
        return nullptr;
    }
    return slots;
}

// The container's slot array goes back to the spares unless they are full.
void returnSlots(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc;
    if (!e || !e->slots) return;
    bool kept = false;
    {
        std::lock_guard<std::mutex> lock(*fd->spare_lock);
        if (gSpares.writers > 0 && gSpares.arrays.size() < kSpareArrays) {
            gSpares.arrays.push_back(e->slots);
            kept = true;
        }
    }
    if (!kept) delete e->slots;
    e->slots = nullptr;
}

// Once its blocks and headers are encoded, a container keeps only what is
// written: the records, their buffers, the statistics, codecs and method
// trials are freed.
void dropEncodeState(cram_container* c) {
    for (int32_t i = 0; i < c->curr_slice; ++i) cram_slice_drop_records(c->slices[i]);
    cram_enc_container_free(c->enc);
    c->enc = nullptr;
    for (cram_method_choice*& m : c->choice) {
        cram_method_choice_free(m);
        m = nullptr;
    }
}

void freeContainer(cram_fd* fd, cram_container* c) {
    if (!c) return;
    if (c->enc) {
        if (c->enc->piece) cram_ref_release(fd, nullptr, c->enc->piece);
        c->enc->piece = nullptr;
        returnSlots(fd, c);
    }
    cram_container_free(c);
}

cram_container* newContainer(cram_fd* fd) {
    cram_container* c = cram_container_new(fd->reads_per_slice, fd->slices_per_container);
    if (!c) return nullptr;
    c->enc = cram_enc_container_new();
    c->slices = static_cast<cram_slice**>(calloc(size_t(c->max_slice), sizeof(cram_slice*)));
    if (!c->enc || !c->slices) {
        cram_container_free(c);
        return nullptr;
    }
    c->record_counter = fd->record_counter;
    return c;
}

// Closes the slice being filled.
void closeSlice(cram_container* c) {
    cram_enc_container* e = c->enc;
    cram_slice* s = c->slices[c->curr_slice];
    cram_slice_header* h = s->hdr;
    if (e->multi_ref) {
        h->ref_seq_id = -2;
        h->ref_seq_start = h->ref_seq_span = 0;
    } else {
        h->ref_seq_id = c->curr_ref;
        h->ref_seq_start = int32_t(e->first_base);
        h->ref_seq_span = int32_t(e->last_base - e->first_base + 1);
    }
    h->num_records = e->slice_fill;
    if (c->curr_slice == 0) {
        c->ref_seq_id = h->ref_seq_id;
        c->ref_seq_start = h->ref_seq_start;
    }
    ++c->curr_slice;
}

int encodeAndWrite(cram_fd* fd, cram_container* c) {
    if (cram_fetch_container_ref(fd, c, 0, true) != 0) return -1;
    if (cram_encode_container(fd, c) != 0) return -1;
    return cram_container_flush(fd, c);
}

int writePending(cram_fd* fd) {
    cram_container* c = fd->ctr;
    if (!c) return 0;
    fd->ctr = nullptr;
    if (c->curr_slice < c->max_slice && c->slices[c->curr_slice]) closeSlice(c);
    const int rc = c->curr_rec > 0 ? encodeAndWrite(fd, c) : 0;
    freeContainer(fd, c);
    if (rc != 0) fd->write_failed = 1;
    return rc;
}

}  // namespace

cram_slot_array::cram_slot_array(int32_t count)
    : n(count), recs(static_cast<bam1_t**>(calloc(size_t(count > 0 ? count : 1), sizeof(bam1_t*)))) {}

cram_slot_array::~cram_slot_array() {
    for (Chunk& k : chunks) free(k.bytes);
    free(recs);
}

bam1_t* cram_slot_array::put(int32_t i, const bam1_t* b) {
    // Chunks grow from 64 KiB to 1 MiB: small containers stay small, and an
    // array's room beyond the copies it holds, which stays with it from
    // one container to the next, is less than one chunk (an array lives
    // with every writer, container in flight and spare).
    constexpr size_t kFirstChunk = size_t(64) << 10, kLargestChunk = size_t(1) << 20;
    if (i < 0 || i >= n || b->data_len < 0) return nullptr;
    const size_t dataPlace = (size_t(b->data_len) + 7) & ~size_t(7);
    if (dataPlace > size_t(INT32_MAX)) return nullptr;
    const size_t place = kHeader + dataPlace;
    while (chunk < chunks.size() && chunks[chunk].size - used < place) {
        ++chunk;
        used = 0;
    }
    if (chunk == chunks.size()) {
        const size_t grown = chunks.empty() ? kFirstChunk : std::min(chunks.back().size * 2, kLargestChunk);
        const size_t size = std::max(grown, place);
        auto* bytes = static_cast<uint8_t*>(malloc(size));
        if (!bytes) return nullptr;
        try {
            chunks.push_back({bytes, size});
        } catch (const std::bad_alloc&) {
            free(bytes);
            return nullptr;
        }
        used = 0;
    }
    auto* slot = new (chunks[chunk].bytes + used) bam1_t;
    recs[i] = slot;
    slot->core = b->core;
    slot->l_aux = b->l_aux;
    slot->data_len = b->data_len;
    slot->m_data = int32_t(dataPlace);
    slot->data = chunks[chunk].bytes + used + kHeader;
    if (b->data_len > 0) memcpy(slot->data, b->data, size_t(b->data_len));
    used += place;
    filled = std::max(filled, i + 1);
    return slot;
}

void cram_slot_array::releaseBefore(int32_t i, bool reuse) {
    if (i <= 0 || i >= filled) return;
    const auto* at = reinterpret_cast<const uint8_t*>(recs[i]);
    size_t k = 0;
    while (k < chunks.size() && !(at >= chunks[k].bytes && at <= chunks[k].bytes + chunks[k].size)) ++k;
    if (k == chunks.size()) return;
    if (reuse) {
        // Behind the chunks in use, the next copies fill them before any
        // new chunk is allocated.
        std::rotate(chunks.begin(), chunks.begin() + std::ptrdiff_t(k), chunks.end());
    } else {
        for (size_t j = 0; j < k; ++j) free(chunks[j].bytes);
        chunks.erase(chunks.begin(), chunks.begin() + std::ptrdiff_t(k));
    }
    chunk = chunk >= k ? chunk - k : 0;
}

void cram_hold_spare_slots(cram_fd* fd) {
    if (fd->free_spares) return;
    std::lock_guard<std::mutex> lock(*fd->spare_lock);
    ++gSpares.writers;
    fd->free_spares = freeSpares;
    fitScratchBin(gSpares.writers);
}

std::vector<cram_slot_array*> cram_spare_slot_arrays(int n) {
    std::lock_guard<std::mutex> lock(*cram_shared_mutex());
    std::vector<cram_slot_array*> out;
    for (cram_slot_array* slots : gSpares.arrays)
        if (slots->n == n) out.push_back(slots);
    return out;
}

int cram_finish_container(cram_fd* fd, cram_container* c) {
    if (c->curr_slice < c->max_slice && c->slices[c->curr_slice]) closeSlice(c);
    return cram_fetch_container_ref(fd, c, 0, true);
}

void cram_discard_container(cram_fd* fd, cram_container* c) { freeContainer(fd, c); }

namespace {

// One feature of the record being converted.
cram_feature* addFeature(cram_container* c, cram_slice* s, int32_t pos, int code, int32_t* prevPos) {
    if (s->nfeatures >= s->afeatures) {
        const int32_t n = s->afeatures ? s->afeatures * 2 : 1024;
        auto* f = static_cast<cram_feature*>(realloc(s->features, sizeof(cram_feature) * size_t(n)));
        if (!f) return nullptr;
        s->features = f;
        s->afeatures = n;
    }
    cram_feature* f = &s->features[s->nfeatures++];
    memset(f, 0, sizeof *f);
    f->pos = pos;
    f->code = code;
    count(c, CRAM_DS_FC, code);
    count(c, CRAM_DS_FP, pos - *prevPos);
    *prevPos = pos;
    return f;
}

int pushCigar(cram_slice* s, uint32_t op) {
    if (s->ncigar >= s->cigar_alloc) {
        const int32_t n = s->cigar_alloc ? s->cigar_alloc * 2 : 1024;
        auto* g = static_cast<uint32_t*>(realloc(s->cigar, sizeof(uint32_t) * size_t(n)));
        if (!g) return -1;
        s->cigar = g;
        s->cigar_alloc = n;
    }
    s->cigar[s->ncigar++] = op;
    return 0;
}

int auxError(const char* format, int value) {
    printMessage(format, value);
    return -1;
}

// Walks the record's aux fields for both layouts. `keep` gets each stored
// field: the tag pointer, its type and value size.
template <typename Keep>
int walkAux(cram_fd* fd, cram_slice* s, const bam1_t* b, bool dropMdNm, bool v1, int32_t* rg, Keep keep) {
    *rg = -1;
    std::vector<const uint8_t*>& fields = s->enc->aux_fields;
    bam_aux_list(b, &fields);
    const uint8_t* end = b->data + b->data_len;
    // The listed fields lie back to back: each one's value ends where the
    // next field starts, the last one's where the walk ended.
    const uint8_t* walked = fields.empty() ? bam_aux(b) : fields.back() + 3 + bam_aux_value_size(fields.back() + 2);
    if (walked != end) {
        printMessage("Aux data of read %s ends inside a field\n", bam_qname(b));
        return -1;
    }
    for (size_t f = 0; f < fields.size(); ++f) {
        const uint8_t* p = fields[f];
        const uint8_t type = p[2];
        const char* value = reinterpret_cast<const char*>(p + 3);
        const size_t size = size_t((f + 1 < fields.size() ? fields[f + 1] : end) - (p + 3));
        if (p[0] == 'R' && p[1] == 'G' && type == 'Z') {
            cram_enc_slice* es = s->enc;
            if (es->last_rg_index == -2 || std::string_view(es->last_rg) != std::string_view(value, size - 1)) {
                const hdr_rg* g = hdr_model_find_rg(fd->header, value);
                es->last_rg = value;
                es->last_rg_index = g ? int32_t(g - fd->header->rg) : -1;
            }
            if (es->last_rg_index >= 0) {
                *rg = es->last_rg_index;
                continue;
            }
        }
        if (dropMdNm && p[0] == 'M' && p[1] == 'D' && type == 'Z') continue;
        if (dropMdNm && p[0] == 'N' && p[1] == 'M') {
            if (strchr(v1 ? "ACcIif" : "AcCsSiIf", type)) continue;
            return auxError("Unhandled type code for NM tag\n", 0);
        }
        if (type == 'B' && !strchr("cCsSiIf", p[3])) return auxError("Unknown sub-type '%c' for aux type 'B'\n", p[3]);
        if (!strchr("AcCsSiIfdBZH", type)) return auxError("Unknown aux type '%c'\n", type);
        if ((type == 'Z' || type == 'H') && memchr(value, '\t', size - 1)) {
            printMessage("Aux field %c%c of read %s holds a tab\n", p[0], p[1], bam_qname(b));
            return -1;
        }
        if (keep(p, type, size) != 0) return -1;
    }
    return 0;
}

// The value bytes of a kept field into block `out`.
int storeValue(cram_block* out, const uint8_t* p, uint8_t type, size_t size) {
    if (type == 'B') return itf8_append(out, int32_t(size)) == 0 ? cram_block_append(out, p + 3, size) : -1;
    if (type == 'Z' || type == 'H')
        return cram_block_append(out, p + 3, size) == 0 ? cram_block_append(out, "\t", 1) : -1;
    return cram_block_append(out, p + 3, size);
}

int mateStart(int32_t mpos) { return mpos < 0 ? 0 : mpos + 1; }

}  // namespace

int cram_encode_aux(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, bool dropMdNm,
                    int32_t* rg) {
    cram_enc_container* e = c->enc;
    std::string& line = s->enc->tag_line;
    line.clear();
    cr->aux_offset = int32_t(s->aux_blk->byte);
    const int rc = walkAux(fd, s, b, dropMdNm, false, rg, [&](const uint8_t* p, uint8_t type, size_t size) {
        line.append(reinterpret_cast<const char*>(p), 3);
        cram_block* out = cram_slice_tag_block(s, cram_tag_block(p[0], p[1], type));
        return out ? storeValue(out, p, type, size) : -1;
    });
    if (rc != 0) return -1;
    line.push_back('\0');
    if (e->last_tag_index < 0 || line != e->last_tag_line) {
        auto [it, inserted] = e->tag_lines.try_emplace(line, int32_t(e->tag_lines.size()));
        if (inserted) {
            // A new line: its keys join the tag map.
            e->tag_dict += line;
            for (size_t k = 0; k + 3 < line.size(); k += 3)
                e->tags_used.insert(cram_tag_key(uint8_t(line[k]), uint8_t(line[k + 1]), uint8_t(line[k + 2])));
        }
        e->last_tag_line = line;
        e->last_tag_index = it->second;
    }
    cr->tag_line = e->last_tag_index;
    count(c, CRAM_DS_TL, cr->tag_line);
    cr->aux_length = int32_t(s->aux_blk->byte) - cr->aux_offset;
    return 0;
}

int cram_encode_aux_1_0(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, bool dropMdNm,
                        int32_t* rg) {
    cram_enc_container* e = c->enc;
    cram_enc_slice* es = s->enc;
    cr->aux_offset = int32_t(s->aux_blk->byte);
    cr->tag_name_index = int32_t(es->tag_keys.size());
    cr->tag_count = 0;
    const int rc = walkAux(fd, s, b, dropMdNm, true, rg, [&](const uint8_t* p, uint8_t type, size_t size) {
        const int32_t key = cram_tag_key(p[0], p[1], type);
        e->tags_used.insert(key);
        es->tag_keys.push_back(key);
        count(c, CRAM_DS_TN, key);
        ++cr->tag_count;
        return storeValue(s->aux_blk, p, type, size);
    });
    if (rc != 0) return -1;
    if (cr->tag_count > 255) {
        printMessage("Read %s has more than 255 aux fields\n", bam_qname(b));
        return -1;
    }
    count(c, CRAM_DS_TC, cr->tag_count);
    cr->aux_length = int32_t(s->aux_blk->byte) - cr->aux_offset;
    return 0;
}

int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, int32_t index) {
    cram_enc_container* e = c->enc;
    cram_enc_slice* es = s->enc;
    const bam1_core_t& core = b->core;
    const bool v1 = major(fd) == 1, v3 = major(fd) >= 3;
    const int32_t len = core.l_qseq;
    const bool noSeq = len == 0;
    memset(cr, 0, sizeof *cr);
    cr->mate_index = -1;

    cr->ref_index = core.tid;
    cr->bam_flags = core.flag | (core.n_cigar == 0 ? BAM_FUNMAP : 0);
    if (v1 && (core.flag & BAM_FSUPPLEMENTARY)) {
        printMessage("Read %s: a CRAM 1.0 file cannot mark a supplementary alignment\n", bam_qname(b));
        return -1;
    }
    const bool mapped = !(cr->bam_flags & BAM_FUNMAP);
    const bool haveRef = !fd->no_ref && e->piece && core.tid == e->piece_ref;

    // Aux fields; MD and NM are rebuilt only for a mapped record with bases
    // decoded against a reference.
    int32_t rg = -1;
    const bool dropMdNm = haveRef && mapped && !noSeq;
    if ((v1 ? cram_encode_aux_1_0 : cram_encode_aux)(fd, c, s, cr, b, dropMdNm, &rg) != 0) {
        printMessage("Cannot store the aux fields of read %s\n", bam_qname(b));
        return -1;
    }
    if (rg < 0 && v1) {
        if (hdr_rg* g = hdr_model_find_rg(fd->header, "UNKNOWN")) rg = int32_t(g - fd->header->rg);
    }
    cr->read_group = rg;
    count(c, CRAM_DS_RG, rg);
    count(c, CRAM_DS_RI, cr->ref_index);
    count(c, CRAM_DS_BF, fd->bam_to_flag[cr->bam_flags & 0xfff]);

    // Without a reference before 3.0 qualities travel with the features;
    // missing ones ("*") are stored as an array all the same, which readers
    // give back as missing.
    cr->cram_flags = fd->no_ref && !v3 && !(len > 0 && bam_qual(b)[0] == 0xff) ? 0 : 1;
    if (noSeq) cr->cram_flags |= 8;

    cr->align_start = core.pos + 1;
    if (c->sorted) {
        if (cr->align_start < s->last_apos) {
            c->sorted = 0;
        } else {
            count(c, CRAM_DS_AP, cr->align_start - s->last_apos);
            s->last_apos = cr->align_start;
        }
    }
    e->highest_start = std::max(e->highest_start, cr->align_start);

    cr->name_offset = int32_t(s->name_blk->byte);
    cr->name_length = core.l_qname;
    if (cram_block_append(s->name_blk, bam_qname(b), core.l_qname) != 0) return -1;

    // The bases as letters, once.
    cr->seq_offset = int32_t(s->seqs_blk->byte);
    cr->qual_offset = int32_t(s->qual_blk->byte);
    {
        cram_block* t = s->seqs_blk;
        const size_t at = t->byte;
        if (cram_block_reserve(t, size_t(len)) != 0) return -1;
        t->byte = at + size_t(len);
        unpackBases(bam_seq(b), len, reinterpret_cast<char*>(t->data) + at);
    }
    const char* seq = reinterpret_cast<const char*>(s->seqs_blk->data) + cr->seq_offset;
    const uint8_t* qual = bam_qual(b);
    auto qualityAt = [&](int32_t i) -> uint8_t { return noSeq ? 255 : qual[i]; };
    auto addQuality = [&](uint8_t q) { return cram_block_append(s->qual_blk, &q, 1); };

    cr->cigar_offset = s->ncigar;
    cr->feature_offset = s->nfeatures;
    int32_t readLength = len;
    if (!mapped) {
        cr->align_end = cr->align_start;
        cr->cram_flags |= 1;
        for (int32_t i = 0; i < len; ++i) count(c, CRAM_DS_BA, uint8_t(seq[i]));
        if (len && cram_block_append(s->qual_blk, qual, size_t(len)) != 0) return -1;
    } else {
        // The read bases the CIGAR consumes must be the bases the record has.
        int64_t consumed = 0;
        for (uint32_t i = 0; i < core.n_cigar; ++i) {
            const uint32_t op = bam_cigar_at(b, int(i));
            if (bam_cigar_op(op) < 9 && bam_cigar_consumes_query(bam_cigar_op(op))) consumed += bam_cigar_oplen(op);
        }
        if (!noSeq && consumed != len) {
            printMessage("Read %s: its CIGAR covers %lld bases, its sequence holds %d\n", bam_qname(b),
                         static_cast<long long>(consumed), len);
            return -1;
        }
        if (consumed > (1 << 28)) return -1;
        if (noSeq) readLength = int32_t(consumed);

        auto refAt = [&](int64_t pos) -> char {
            if (pos < e->ref_start || pos > e->ref_end) return 'N';
            const char r = e->piece[pos - e->ref_start];
            return r >= 'a' && r <= 'z' ? char(r - ('a' - 'A')) : r;
        };
        const bool arrayQuals = cr->cram_flags & 1;
        int32_t readPos = 0;  // bases consumed so far
        int64_t refPos = cr->align_start - 1;
        int32_t prev = 0;
        for (uint32_t i = 0; i < core.n_cigar; ++i) {
            const uint32_t op = bam_cigar_at(b, int(i));
            if (pushCigar(s, op) != 0) return -1;
            const uint32_t kind = bam_cigar_op(op);
            const int32_t n = int32_t(bam_cigar_oplen(op));
            cram_feature* f = nullptr;
            switch (kind) {
                case BAM_CMATCH:
                case BAM_CEQUAL:
                case BAM_CDIFF:
                    if (noSeq) {
                    } else if (haveRef) {
                        // Bases equal to the reference as stored are matches
                        // (read letters are upper case); the rest are looked
                        // at one by one.
                        const int64_t from = refPos + 1;
                        const int64_t inside = from >= e->ref_start && from <= e->ref_end
                                                   ? std::min<int64_t>(n, e->ref_end - from + 1)
                                                   : 0;
                        const char* piece = inside ? e->piece + (from - e->ref_start) : nullptr;
                        for (int32_t k = 0; k < n; ++k) {
                            if (k < inside) {
                                k += equalPrefix(seq + readPos + k, piece + k, int32_t(inside) - k);
                                if (k >= n) break;
                            }
                            const char qb = seq[readPos + k];
                            const char rb = refAt(refPos + 1 + k);
                            if (qb == rb) continue;
                            if (isAcgt(qb) || (qb == 'N' && isAcgt(rb))) {
                                const int row = fd->base_code[uint8_t(rb)];
                                int code = 0;
                                while (code < 4 && fd->sub_code[row][code] != fd->base_code_n[uint8_t(qb)]) ++code;
                                if (!(f = addFeature(c, s, readPos + k + 1, 'X', &prev))) return -1;
                                f->sub_code = code;
                                count(c, CRAM_DS_BS, code);
                            } else {
                                if (!(f = addFeature(c, s, readPos + k + 1, 'B', &prev))) return -1;
                                f->base = uint8_t(qb);
                                f->quality = qual[readPos + k];
                                count(c, CRAM_DS_BA, f->base);
                                if (addQuality(uint8_t(f->quality)) != 0) return -1;
                            }
                        }
                    } else if (v3) {
                        if (!(f = addFeature(c, s, readPos + 1, 'b', &prev))) return -1;
                        f->offset = cr->seq_offset + readPos;
                        f->length = n;
                    } else {
                        for (int32_t k = 0; k < n; ++k) {
                            if (!(f = addFeature(c, s, readPos + k + 1, 'B', &prev))) return -1;
                            f->base = uint8_t(seq[readPos + k]);
                            f->quality = qual[readPos + k];
                            count(c, CRAM_DS_BA, f->base);
                            if (addQuality(uint8_t(f->quality)) != 0) return -1;
                        }
                    }
                    readPos += n;
                    refPos += n;
                    break;
                case BAM_CINS:
                case BAM_CSOFT_CLIP: {
                    const bool clip = kind == BAM_CSOFT_CLIP;
                    if (!clip && n == 1) {
                        if (!(f = addFeature(c, s, readPos + 1, 'i', &prev))) return -1;
                        f->base = noSeq ? 'N' : uint8_t(seq[readPos]);
                        count(c, CRAM_DS_BA, f->base);
                    } else {
                        cram_block* out = clip && !v1 ? s->soft_blk : s->base_blk;
                        if (!(f = addFeature(c, s, readPos + 1, clip ? 'S' : 'I', &prev))) return -1;
                        f->length = n;
                        f->offset = int32_t(out->byte);
                        const std::string ns(noSeq ? size_t(n) : 0, 'N');
                        if (cram_block_append(out, noSeq ? ns.data() : seq + readPos, size_t(n)) != 0 ||
                            cram_block_append(out, "", 1) != 0)
                            return -1;
                    }
                    if (!haveRef && !arrayQuals && !(noSeq && !clip)) {
                        for (int32_t k = 0; k < n; ++k) {
                            if (!(f = addFeature(c, s, readPos + k + 1, 'Q', &prev))) return -1;
                            f->quality = qualityAt(readPos + k);
                            if (addQuality(uint8_t(f->quality)) != 0) return -1;
                        }
                    }
                    readPos += n;
                    break;
                }
                case BAM_CDEL:
                case BAM_CREF_SKIP:
                    if (!(f = addFeature(c, s, readPos + 1, kind == BAM_CDEL ? 'D' : 'N', &prev))) return -1;
                    f->length = n;
                    count(c, kind == BAM_CDEL ? CRAM_DS_DL : CRAM_DS_RS, n);
                    refPos += n;
                    break;
                case BAM_CHARD_CLIP:
                case BAM_CPAD:
                    if (!(f = addFeature(c, s, readPos + 1, kind == BAM_CHARD_CLIP ? 'H' : 'P', &prev))) return -1;
                    f->length = n;
                    count(c, kind == BAM_CHARD_CLIP ? CRAM_DS_HC : CRAM_DS_PD, n);
                    break;
                default:
                    break;
            }
        }
        cr->cigar_count = s->ncigar - cr->cigar_offset;
        cr->align_end = int32_t(haveRef ? std::min<int64_t>(refPos, e->ref_end) : refPos);
        if (arrayQuals) {
            if (noSeq) {
                const std::string q(size_t(readLength), char(255));
                if (cram_block_append(s->qual_blk, q.data(), q.size()) != 0) return -1;
            } else if (len && cram_block_append(s->qual_blk, qual, size_t(len)) != 0) {
                return -1;
            }
        }
        // Against a reference the letters are done with: matches come back
        // from the reference and the rest travel in the features. The next
        // record's letters take their place, so a slice holds one read's.
        if (haveRef) s->seqs_blk->byte = size_t(cr->seq_offset);
    }
    cr->feature_count = s->nfeatures - cr->feature_offset;
    if (mapped) count(c, CRAM_DS_FN, cr->feature_count);
    cr->read_length = readLength;
    count(c, CRAM_DS_RL, readLength);
    c->num_bases += readLength;

    // Mates: attached only where the decoder gives back both records' mate
    // fields and template lengths exactly.
    cr->mate_ref_index = core.mtid;
    bool attached = false;
    if (core.flag & BAM_FPAIRED) {
        auto& mates = es->mates[(core.flag & BAM_FSECONDARY) ? 1 : 0];
        bool found = false;
        auto nameOf = [&](int32_t i) {
            const bam1_t* r = e->slots->rec(es->first_record + i);
            return std::string_view(bam_qname(r), r->core.l_qname);
        };
        int32_t& stored = mates.find_or_add(std::string_view(bam_qname(b), core.l_qname), index, &found, nameOf);
        if (found) {
            const int32_t pi = stored;
            cram_record& p = s->crecs[pi];
            const bam1_t* pb = e->slots->rec(es->first_record + pi);
            const uint16_t pf = pb->core.flag;
            auto same = [](int a, int b2) { return (a != 0) == (b2 != 0); };
            bool ok = (p.cram_flags & 2) && !((core.flag | pf) & BAM_FSUPPLEMENTARY) && core.mtid == pb->core.tid &&
                      pb->core.mtid == core.tid && mateStart(core.mpos) == p.align_start &&
                      mateStart(pb->core.mpos) == cr->align_start &&
                      same(core.flag & BAM_FMUNMAP, p.bam_flags & BAM_FUNMAP) &&
                      same(core.flag & BAM_FMREVERSE, p.bam_flags & BAM_FREVERSE) &&
                      same(pf & BAM_FMUNMAP, cr->bam_flags & BAM_FUNMAP) &&
                      same(pf & BAM_FMREVERSE, cr->bam_flags & BAM_FREVERSE);
            if (ok) {
                // Template lengths as the decoder rebuilds them.
                const bool pMapped = !(p.bam_flags & BAM_FUNMAP);
                const int64_t pEnd = pMapped ? int64_t(bam_alignment_end(&pb->core, bam_cigar(pb))) : p.align_start;
                const int64_t myEnd = mapped ? int64_t(bam_alignment_end(&core, bam_cigar(b))) : cr->align_start;
                const int64_t span = std::max(pEnd, myEnd) - std::min<int64_t>(p.align_start, cr->align_start) + 1;
                const bool pFirst =
                    p.align_start < cr->align_start || (p.align_start == cr->align_start && (pf & BAM_FREAD1));
                int64_t tp = span > INT32_MAX ? 0 : (pFirst ? span : -span);
                int64_t tm = -tp;
                if (!pMapped || !mapped) tp = tm = 0;
                ok = pb->core.isize == tp && core.isize == tm;
            }
            if (ok) {
                cr->mate_start = p.align_start;
                cr->template_length = core.isize;
                cr->mate_bits = ((pf & BAM_FMUNMAP) ? 2 : 0) | ((pf & BAM_FMREVERSE) ? 1 : 0);
                uncount(c, CRAM_DS_NP, p.mate_start);
                uncount(c, CRAM_DS_MF, p.mate_bits);
                uncount(c, CRAM_DS_TS, p.template_length);
                uncount(c, CRAM_DS_NS, p.mate_ref_index);
                count(c, CRAM_DS_CF, cr->cram_flags);
                uncount(c, CRAM_DS_CF, p.cram_flags);
                p.cram_flags = (p.cram_flags & ~2) | 4;
                count(c, CRAM_DS_CF, p.cram_flags);
                p.mate_index = index - pi - 1;
                count(c, CRAM_DS_NF, p.mate_index);
                stored = index;
                attached = true;
            }
        }
    }
    if (!attached) {
        cr->mate_bits = ((core.flag & BAM_FMREVERSE) ? 1 : 0) | ((core.flag & BAM_FMUNMAP) ? 2 : 0);
        count(c, CRAM_DS_MF, cr->mate_bits);
        cr->mate_start = mateStart(core.mpos);
        count(c, CRAM_DS_NP, cr->mate_start);
        cr->template_length = core.isize;
        count(c, CRAM_DS_TS, cr->template_length);
        cr->cram_flags |= 2;
        count(c, CRAM_DS_CF, cr->cram_flags);
        count(c, CRAM_DS_NS, cr->mate_ref_index);
    }

    cr->map_quality = core.mapq;
    count(c, CRAM_DS_MQ, cr->map_quality);
    if (mapped) {
        e->first_base = std::min<int64_t>(e->first_base, cr->align_start);
        e->last_base = std::max<int64_t>(e->last_base, cr->align_end);
    }
    return 0;
}

namespace {

// Widens [lo, hi] by the reference span of the queued records from `first`
// on, up to `end` or the first record not on `tid`; the index where it
// stopped.
int32_t queuedSpan(const cram_enc_container* e, int32_t first, int32_t end, int32_t tid, int64_t* lo, int64_t* hi) {
    int32_t j = first;
    for (; j < end && e->slots->rec(j)->core.tid == tid; ++j) {
        const bam1_t* b = e->slots->rec(j);
        const int64_t start = int64_t(b->core.pos) + 1;
        const int64_t stop = b->core.n_cigar ? int64_t(bam_alignment_end(&b->core, bam_cigar(b))) : start;
        *lo = std::min(*lo, start);
        *hi = std::max(*hi, stop);
    }
    return j;
}

// The container's reference piece: the bases lo .. hi of `tid` (none for
// records without a reference or a file without one).
int fetchPiece(cram_fd* fd, cram_container* c, int32_t tid, int64_t lo, int64_t hi) {
    cram_enc_container* e = c->enc;
    e->piece_ref = tid;
    c->ref_seq_id = tid;
    e->ref_start = lo;
    e->ref_end = hi;
    if (fd->no_ref || tid < 0) return 0;
    int64_t delivered = 0;
    e->piece = cram_ref_get(fd, nullptr, tid, lo, std::max(hi, lo), &delivered);
    if (!e->piece) {
        printMessage("Failed to load reference #%d\n", tid);
        return -1;
    }
    e->ref_end = lo + delivered - 1;
    return 0;
}

// Converts the `n` queued records of slice `s` from record `first` on,
// compresses the blocks that completes and frees their copies: while the
// container still `fills`, their chunks take the next copies.
int convertSlice(cram_fd* fd, cram_container* c, cram_slice* s, int32_t first, int32_t n, bool fills) {
    cram_enc_container* e = c->enc;
    if (!s->crecs && n > 0) {
        uint64_t got = 0;
        s->crecs = static_cast<cram_record*>(buf_bin_take(cram_scratch_bin(), uint64_t(n) * sizeof(cram_record), &got));
        if (!s->crecs) return -1;
        memset(s->crecs, 0, size_t(n) * sizeof(cram_record));
        s->max_rec = n;
    }
    cram_slice_presize(fd, s);
    s->enc->mates[0].reserve(size_t(n));
    int64_t lowest = INT64_MAX, highest = INT64_MIN;
    for (int32_t j = 0; j < n; ++j) {
        const bam1_t* b = e->slots->rec(first + j);
        if (e->multi_ref && !fd->no_ref && b->core.tid >= 0 && b->core.tid != e->piece_ref &&
            cram_fetch_container_ref(fd, c, first + j, true) != 0)
            return -1;
        if (process_one_read(fd, c, s, &s->crecs[j], b, j) != 0) return -1;
        lowest = std::min<int64_t>(lowest, s->crecs[j].align_start);
        highest = std::max<int64_t>(highest, s->crecs[j].align_end);
    }
    // A slice's mates are found within it: the copies of the records
    // converted so far are not read again, nor is its name table.
    e->slots->releaseBefore(first + n, fills);
    for (cram_name_index& names : s->enc->mates) names.release();
    cram_slice_header* h = s->hdr;
    h->num_records = n;
    if (e->multi_ref) {
        h->ref_seq_id = -2;
        h->ref_seq_start = h->ref_seq_span = 0;
        if (cram_slice_ref_runs(s, n) != 0) return -1;
    } else if (e->piece_ref < 0 || n == 0) {
        h->ref_seq_id = e->piece_ref;
        h->ref_seq_start = h->ref_seq_span = 0;
    } else {
        h->ref_seq_id = e->piece_ref;
        h->ref_seq_start = int32_t(lowest);
        h->ref_seq_span = int32_t(std::max<int64_t>(highest - lowest + 1, 0));
    }
    cram_slice_account(fd, s);
    s->enc->converted = true;
    return cram_compress_converted(fd, c, s);
}

// With fd->convert_early, converts the slice before the one being filled,
// once the latter holds its first record (the slot array frees the copies
// before it), against a piece of the reference fetched for that slice
// alone: a record's conversion reads only the bases it covers, so the
// bytes are those of converting it with the container. Only single-
// reference containers whose slices are converted in order, from the
// first, on one reference throughout.
int convertEarly(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc;
    if (!fd->convert_early || e->multi_ref || fd->multi_ref_per_slice == 1 || fd->embed_ref || c->curr_slice < 1)
        return 0;
    // Slices too small ever to count as full may still turn the container
    // multi-reference as the next one starts.
    if (fd->multi_ref_per_slice != 0 && major(fd) != 1 && c->max_rec < c->max_rec / 4 + 10) return 0;
    cram_slice* s = c->slices[c->curr_slice - 1];
    const int32_t first = s->enc->first_record, n = s->hdr->num_records;
    if (s->enc->converted || first != e->converted_records || n <= 0 || first + n >= c->curr_rec) return 0;
    const int32_t tid = first > 0 ? e->converted_tid : e->slots->rec(0)->core.tid;
    int64_t lo = INT_MAX, hi = INT_MIN;
    if (tid >= 0 && queuedSpan(e, first, first + n, tid, &lo, &hi) != first + n) return 0;
    for (int32_t j = first; tid < 0 && j < first + n; ++j)
        if (e->slots->rec(j)->core.tid != tid) return 0;
    // Conversion widens these, which the filling slices' headers are made
    // of.
    const int64_t firstBase = e->first_base, lastBase = e->last_base;
    int rc = fetchPiece(fd, c, tid, lo, hi);
    if (rc == 0) rc = convertSlice(fd, c, s, first, n, true);
    if (e->piece) cram_ref_release(fd, nullptr, e->piece);
    e->piece = nullptr;
    e->first_base = firstBase;
    e->last_base = lastBase;
    if (rc != 0) return rc;
    e->converted_lo = first == 0 ? lo : std::min(e->converted_lo, lo);
    e->converted_hi = first == 0 ? hi : std::max(e->converted_hi, hi);
    e->converted_records = first + n;
    e->converted_tid = tid;
    return 0;
}

}  // namespace

int cram_fetch_container_ref(cram_fd* fd, cram_container* c, int32_t first, bool refetch) {
    cram_enc_container* e = c->enc;
    if (e->piece) {
        if (!refetch) return 0;
        cram_ref_release(fd, nullptr, e->piece);
        e->piece = nullptr;
    }
    if (first >= c->curr_rec) return 0;
    const bool early = first == 0 && e->converted_records > 0;
    const int32_t tid = early ? e->converted_tid : e->slots->rec(first)->core.tid;
    int64_t lo = INT_MAX, hi = INT_MIN;
    int32_t from = first;
    // The copies of records converted early are gone: their span was kept.
    if (early) {
        from = e->converted_records;
        lo = e->converted_lo;
        hi = e->converted_hi;
    }
    if (tid >= 0) queuedSpan(e, from, c->curr_rec, tid, &lo, &hi);
    return fetchPiece(fd, c, tid, lo, hi);
}

int cram_encode_container(cram_fd* fd, cram_container* c) {
    cram_enc_container* e = c->enc;
    if (cram_fetch_container_ref(fd, c, 0, false) != 0) return -1;
    int32_t rec = 0;
    for (int32_t i = 0; i < c->curr_slice; ++i) {
        cram_slice* s = c->slices[i];
        const int32_t n = std::min(s->hdr->num_records, c->curr_rec - rec);
        if (!s->enc->converted && convertSlice(fd, c, s, rec, n, false) != 0) return -1;
        rec += n;
    }
    returnSlots(fd, c);
    // A multi-reference container's piece is that of its last reference:
    // slices of several references carry no MD5.
    const int rc = cram_encode_slices(fd, c);
    if (e->piece) cram_ref_release(fd, nullptr, e->piece);
    e->piece = nullptr;
    if (rc == 0) dropEncodeState(c);
    return rc;
}

int cram_queue_record(cram_fd* fd, const bam1_t* b) {
    fd->write_pending = writePending;
    cram_hold_spare_slots(fd);
    if (!fd->ctr && !(fd->ctr = newContainer(fd))) return -1;
    cram_container* c = fd->ctr;
    cram_enc_container* e = c->enc;
    const int32_t tid = b->core.tid;
    cram_slice* cur = c->curr_slice < c->max_slice ? c->slices[c->curr_slice] : nullptr;

    if (!cur || e->slice_fill >= c->max_rec || (tid != c->curr_ref && c->curr_ref >= -1)) {
        const int32_t small = c->max_rec / 4 + 10;
        bool multi = false;
        if (fd->multi_ref_per_slice == -1 && cur && e->slice_fill < small && fd->prev_slice_fill != 0 &&
            fd->prev_slice_fill < small && !fd->embed_ref) {
            multi = true;
            if (fd->verbose && !e->multi_ref) printMessage("Multi-ref enabled for this container\n");
        }
        if (fd->multi_ref_per_slice == 1) multi = true;
        // 1.0 slices hold one reference, and so does a slice that carries
        // its reference.
        const bool allowMulti = major(fd) != 1 && !fd->embed_ref;
        if (!allowMulti) multi = false;
        const int32_t fill = e->slice_fill, mark = e->slice_mark;
        if (!(fd->multi_ref_per_slice == 1 && allowMulti && cur && e->slice_fill < c->max_rec)) {
            if (cur) {
                if (c->curr_ref == -2) c->curr_ref = tid;
                closeSlice(c);
                if (c->curr_slice == c->max_slice || (tid != c->curr_ref && !e->multi_ref)) {
                    if (fd->verbose) printMessage("Flush container %d/%d..%d\n", c->ref_seq_id, c->ref_seq_start, -1);
                    fd->ctr = nullptr;
                    const int rc = encodeAndWrite(fd, c);
                    freeContainer(fd, c);
                    if (rc != 0) {
                        fd->write_failed = 1;
                        return -1;
                    }
                    if (!(c = fd->ctr = newContainer(fd))) return -1;
                    e = c->enc;
                    c->curr_ref = tid;
                }
            }
            e->first_base = e->last_base = int64_t(b->core.pos) + 1;
            cram_slice* s = cram_slice_new(CRAM_MAPPED_SLICE, 0);
            if (!s || !(s->enc = cram_enc_slice_new())) {
                cram_slice_free(s);
                return -1;
            }
            s->hdr->num_records = c->max_rec;
            s->enc->first_record = c->curr_rec;
            if (e->multi_ref) {
                s->hdr->ref_seq_id = -2;
                s->hdr->ref_seq_start = 0;
                s->last_apos = 1;
            } else {
                s->hdr->ref_seq_id = tid;
                s->hdr->ref_seq_start = b->core.pos + 1;
                s->last_apos = b->core.pos + 1;
            }
            c->slices[c->curr_slice] = s;
            e->slice_fill = 0;
        }
        if (multi) {
            fd->multi_ref_per_slice = 1;
            e->multi_ref = 1;
            c->sorted = 0;
        }
        fd->prev_slice_fill = fill - mark;
        e->slice_mark = e->slice_fill;
        c->curr_ref = tid;
    }

    if (!e->slots && !(e->slots = takeSlots(fd, c->max_c_rec))) return -1;
    if (!e->slots->put(c->curr_rec, b)) return -1;
    ++e->slice_fill;
    ++c->curr_rec;
    ++fd->record_counter;
    if (e->slice_fill == 1 && convertEarly(fd, c) != 0) {
        fd->write_failed = 1;
        return -1;
    }
    return 0;
}
