#pragma once
// The in-memory model of decoded CRAM data: the compression header of a
// container with the codecs of its data series and tags, the slice header,
// the slice with its blocks and record arrays, the record and the read
// feature. Decoding of compression headers and slice headers into it, and
// the slices a file reads.
//
// Plain records and functions: null or -1 on failure, with bit 4 (malformed
// data) or 16 (memory) of the file's err set and a plain line on standard
// error where the reason is not obvious.
#include <cstdint>
#include <vector>

#include "readdata/cram/container/cram_codecs.h"
#include "readdata/cram/container/cram_file.h"

// Data series, in the order of their value kinds (int, byte, byte array,
// byte-array block).
enum cram_data_series : int32_t {
    CRAM_DS_BF,
    CRAM_DS_CF,
    CRAM_DS_RI,
    CRAM_DS_RL,
    CRAM_DS_AP,
    CRAM_DS_RG,
    CRAM_DS_MF,
    CRAM_DS_NS,
    CRAM_DS_NP,
    CRAM_DS_TS,
    CRAM_DS_NF,
    CRAM_DS_TL,
    CRAM_DS_FN,
    CRAM_DS_FP,
    CRAM_DS_DL,
    CRAM_DS_RS,
    CRAM_DS_PD,
    CRAM_DS_HC,
    CRAM_DS_MQ,
    CRAM_DS_TN,
    CRAM_DS_FC,
    CRAM_DS_BS,
    CRAM_DS_BA,
    CRAM_DS_QS,
    CRAM_DS_TC,
    CRAM_DS_IN,
    CRAM_DS_SC,
    CRAM_DS_BB,
    CRAM_DS_QQ,
    CRAM_DS_RN,
    CRAM_DS_END
};

// The two-character key of a series.
const char* cram_data_series_key(int series);
// The value kind a series' decoder is made for.
int32_t cram_data_series_kind(int series);

// One entry of the data-series map or the tag map: where its encoding's
// parameters lie in the header block, and (tags) its decoder.
struct cram_map {
    int32_t key;  // series: c0 << 8 | c1; tags: c0 << 16 | c1 << 8 | type
    int32_t encoding;
    int32_t offset;
    int32_t size;
    cram_codec* codec;  // tags only; owned
    cram_map* next;
};

inline int cram_map_chain(int c0, int c1) { return (c0 * 3 + c1) & 31; }

struct cram_preservation_entry {
    char key[2];
    int32_t value;               // the byte value of one-byte keys
    std::vector<uint8_t> bytes;  // SM and TD
};

struct cram_compression_header {
    // Version 1.x only: the container fields at the start of the block.
    int32_t ref_seq_id, ref_seq_start, ref_seq_span, num_records;
    std::vector<int32_t> landmarks;

    int32_t names_stored = 0;           // RN
    int32_t positions_delta = 1;        // AP
    int32_t mapped_quals_stored = 0;    // MI
    int32_t unmapped_quals_stored = 0;  // UI
    int32_t unmapped_placed = 0;        // PI
    // RR: whether this container's records need the reference to be
    // restored; it holds for this container only, never for later ones.
    int32_t ref_required = 1;
    char substitution_matrix[5][4];  // [reference base ACGTN][code]

    std::vector<char> tag_text;          // TD, NUL-separated
    std::vector<const char*> tag_lines;  // into tag_text
    int32_t tag_line_count = 0;

    std::vector<cram_preservation_entry> preservation_map;
    cram_codec* ds_codecs[CRAM_DS_END] = {};
    cram_map* ds_map[32] = {};
    cram_map* tag_map[32] = {};
    uint64_t series_mask = ~uint64_t(0);
};

// A compression header with the default preservation values and matrix.
cram_compression_header* cram_compression_header_new();
void cram_compression_header_free(cram_compression_header* h);
// Decodes a compression header from its (expanded) block. Each map must
// take exactly the bytes its size states, and a data series whose encoding
// has no decoder for the series' value kind fails the header.
cram_compression_header* cram_decode_compression_header(cram_fd* fd, cram_block* b);
// The tag map entry of a key, or null.
cram_map* cram_tag_map_find(const cram_compression_header* h, int32_t key);

struct cram_slice_header {
    int32_t content_type;  // CRAM_MAPPED_SLICE or CRAM_UNMAPPED_SLICE
    int32_t ref_seq_id;
    int32_t ref_seq_start;
    int32_t ref_seq_span;
    int32_t num_records;
    int64_t record_counter;
    int32_t num_blocks;
    int32_t num_content_ids;
    int32_t* block_content_ids;  // owned
    int32_t ref_base_id;         // content id of an embedded reference, -1 for none
    uint8_t md5[16];
};

cram_slice_header* cram_decode_slice_header(cram_fd* fd, cram_block* b);
void cram_slice_header_free(cram_slice_header* h);

struct cram_record {
    int32_t ref_index;
    int32_t bam_flags;
    int32_t cram_flags;
    int32_t read_length;
    int32_t align_start;  // 1-based
    int32_t read_group;   // -1 for none
    int32_t name_offset;
    int32_t name_length;
    int32_t mate_index;  // record index of the next fragment in the slice, -1 for none
    int32_t mate_ref_index;
    int32_t mate_start;
    int32_t template_length;  // INT32_MIN while not yet computed
    int32_t tag_count;
    int32_t aux_offset;
    int32_t aux_length;
    int32_t tag_name_index;
    int32_t tag_line;
    int32_t seq_offset;
    int32_t qual_offset;
    int32_t cigar_offset;
    int32_t cigar_count;
    int32_t align_end;  // 1-based, inclusive
    int32_t map_quality;
    int32_t feature_offset;
    int32_t feature_count;
    int32_t mate_bits;
};

struct cram_feature {
    int32_t pos;       // in the read, 1-based
    int32_t code;      // 'B', 'Q', 'X', 'D', 'N', 'P', 'H', 'I', 'S', 'b', 'q'
    int32_t base;      // 'B'
    int32_t quality;   // 'B', 'Q'
    int32_t sub_code;  // 'X'
    int32_t length;    // 'D', 'N', 'P', 'H'; bytes of 'I', 'S', 'b', 'q'
    int32_t offset;    // where the bytes of 'I', 'S', 'b', 'q' lie in their block
};

inline constexpr int kCramBlocksById = 1024;

// A run of consecutive records of one reference in a slice that holds
// several: the reference index, the run's first alignment start (1-based)
// and the span up to its highest alignment end. A slice's index lines
// are one per run.
struct cram_ref_run {
    int32_t ref_index;
    int32_t start;
    int32_t span;
};

struct cram_slice {
    cram_slice_header* hdr;    // owned
    cram_block* hdr_block;     // owned
    cram_block** block;        // hdr->num_blocks, in file order, owned
    cram_block** block_by_id;  // kCramBlocksById EXTERNAL blocks by content id, or null

    cram_record* crecs;
    int32_t max_rec;
    uint32_t* cigar;  // run length << 4 | BAM operation
    int32_t cigar_alloc;
    int32_t ncigar;
    cram_feature* features;
    int32_t afeatures;
    int32_t nfeatures;

    // Growable buffers addressed by the records' offsets (content ids 0,
    // 11, 12, 13, 14 and 1 when written).
    cram_block* seqs_blk;
    cram_block* name_blk;
    cram_block* qual_blk;
    cram_block* base_blk;
    cram_block* soft_blk;
    cram_block* aux_blk;

    // The reference piece of a decoded slice, ref_start .. ref_end (1-based,
    // inclusive: every base it holds); borrowed from the reference source
    // (ref_fetched) or pointing into the embedded-reference block.
    char* ref;
    int32_t ref_start;
    int32_t ref_end;
    int32_t ref_fetched;
    int32_t last_apos;
    int32_t curr_rec;            // the record cursor of a slice being read
    struct cram_enc_slice* enc;  // encoding state of a slice being written, owned
    int64_t data_size;           // bytes its blocks took on disk, once written without its header block
    // A slice of several references: its runs, made from its records by
    // cram_slice_ref_runs; owned, kept when the records are dropped.
    cram_ref_run* ref_runs;
    int32_t nref_runs;
};

cram_slice* cram_slice_new(int32_t content_type, int32_t records);
void cram_slice_free(cram_slice* s);
// Frees everything of the slice but its header and header block, which
// still describe it (index entries, a later rewrite of the header).
void cram_slice_release(cram_slice* s);
// Frees what only the writing of the slice's blocks reads: its records,
// CIGAR and feature arrays, growable buffers and encoding state. The
// header, header block and (compressed) blocks stay.
void cram_slice_drop_records(cram_slice* s);
// Frees the converted records of a slice once they are written into its
// blocks: the records, CIGAR and feature arrays and the read letters.
void cram_slice_drop_converted(cram_slice* s);
// Makes the slice's runs of one reference from its first `n` records
// (replacing any made before); 0, or -1 when out of memory.
int cram_slice_ref_runs(cram_slice* s, int32_t n);
// Reads the slice header block and the slice's blocks (as stored) from the
// file's position.
cram_slice* cram_slice_read(cram_fd* fd);
