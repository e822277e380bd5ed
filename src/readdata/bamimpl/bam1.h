#pragma once
// The in-memory BAM alignment record and header record, laid out as the
// variable part of a BAM record in the file, plus the small library of
// record operations every reader, writer and filter uses.
//
// All integers are little-endian, as in the file; the system only runs on
// little-endian hosts, so the data block is used in place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

struct bam1_core_t {
    int32_t tid;  // target index, -1 for none
    int32_t pos;  // 0-based leftmost position, -1 for none
    uint16_t bin;
    uint8_t mapq;
    uint8_t l_qname;  // read name length including its NUL
    uint16_t flag;
    uint16_t n_cigar;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
};

// data holds, back to back: name (l_qname bytes, NUL included), cigar
// (n_cigar uint32, len << 4 | op), bases ((l_qseq + 1) / 2 bytes, first base
// in the high nibble), qualities (l_qseq bytes, 0xFF when absent), aux
// (l_aux bytes). data is malloc'ed and owned by the record.
struct bam1_t {
    bam1_core_t core;
    int32_t l_aux;
    int32_t data_len;
    int32_t m_data;
    uint8_t* data;
};

// A file's target list and header text. Every part is malloc'ed; the
// structure itself is allocated zero-filled (calloc) by its maker.
struct bam_header_rec {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    uint32_t l_text;
    char* text;  // l_text bytes followed by a NUL
};

// The little-endian value of type T stored at p, at any alignment.
template <typename T>
inline T loadLE(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Flag bits.
enum : uint16_t {
    BAM_FPAIRED = 0x1,
    BAM_FPROPER_PAIR = 0x2,
    BAM_FUNMAP = 0x4,
    BAM_FMUNMAP = 0x8,
    BAM_FREVERSE = 0x10,
    BAM_FMREVERSE = 0x20,
    BAM_FREAD1 = 0x40,
    BAM_FREAD2 = 0x80,
    BAM_FSECONDARY = 0x100,
    BAM_FQCFAIL = 0x200,
    BAM_FDUP = 0x400,
    BAM_FSUPPLEMENTARY = 0x800,
};

// The quality byte of every base of a read stored without qualities.
inline constexpr uint8_t kNoQualities = 0xFF;

// Cigar operator codes, in the order of "MIDNSHP=XB".
enum : uint32_t {
    BAM_CMATCH = 0,
    BAM_CINS = 1,
    BAM_CDEL = 2,
    BAM_CREF_SKIP = 3,
    BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6,
    BAM_CEQUAL = 7,
    BAM_CDIFF = 8,
    BAM_CBACK = 9,
};
inline constexpr char kCigarOps[] = "MIDNSHP=XB";
// Two bits per operator code: bit 0 consumes the query, bit 1 the reference.
inline constexpr uint32_t kCigarConsumes = 0x3C1A7;
inline constexpr char kBaseCodes[] = "=ACMGRSVTWYHKDBN";
inline constexpr char kBaseComplements[] = "=TGKCYWBASRDMHVN";

inline uint32_t bam_cigar_op(uint32_t c) { return c & 0xf; }
inline uint32_t bam_cigar_oplen(uint32_t c) { return c >> 4; }
inline char bam_cigar_opchr(uint32_t c) { return bam_cigar_op(c) < 10 ? kCigarOps[bam_cigar_op(c)] : '?'; }
inline bool bam_cigar_consumes_query(uint32_t op) { return op < 10 && ((kCigarConsumes >> (op * 2)) & 1); }
inline bool bam_cigar_consumes_ref(uint32_t op) { return op < 10 && ((kCigarConsumes >> (op * 2)) & 2); }

// Accessors of the data block's parts. The cigar starts right after the name,
// so it is usually not 4-byte aligned: read its elements with bam_cigar_at
// (or memcpy), never by dereferencing the bam_cigar pointer.
inline char* bam_qname(const bam1_t* b) { return reinterpret_cast<char*>(b->data); }
inline uint32_t* bam_cigar(const bam1_t* b) { return reinterpret_cast<uint32_t*>(b->data + b->core.l_qname); }
inline uint8_t* bam_seq(const bam1_t* b) { return b->data + b->core.l_qname + 4 * b->core.n_cigar; }
inline uint8_t* bam_qual(const bam1_t* b) { return bam_seq(b) + (b->core.l_qseq + 1) / 2; }
inline uint8_t* bam_aux(const bam1_t* b) { return bam_qual(b) + b->core.l_qseq; }
// Base code (0..15) of base i of a packed base area.
inline int bam_seqi(const uint8_t* seq, int i) { return (seq[i >> 1] >> ((~i & 1) << 2)) & 0xf; }
inline uint32_t bam_cigar_at(const bam1_t* b, int i) {
    uint32_t c;
    std::memcpy(&c, b->data + b->core.l_qname + 4 * i, 4);
    return c;
}

// Allocation helpers: a zero-filled record with no data, and its release
// (both accept what the other returns; bam_destroy accepts null).
bam1_t* bam_init();
void bam_destroy(bam1_t* b);

// Owning handles: a record frees its data, then itself; a header frees its
// parts (bam_header_free), then itself.
struct BamRecordDeleter {
    void operator()(bam1_t* b) const { bam_destroy(b); }
};
struct BamHeaderDeleter {
    void operator()(bam_header_rec* h) const;
};
using BamRecordPtr = std::unique_ptr<bam1_t, BamRecordDeleter>;
using BamHeaderPtr = std::unique_ptr<bam_header_rec, BamHeaderDeleter>;
// A zero-filled record with no data; throws std::bad_alloc.
BamRecordPtr makeBamRecord();
// A zero-filled header with no targets and no text; throws std::bad_alloc.
BamHeaderPtr makeBamHeader();
// Grows data to at least `size` bytes, to the next power of two; keeps the
// content. 0, or -1 when the allocation fails (the record is unchanged).
int bam_reserve(bam1_t* b, size_t size);

// Exclusive reference end from pos and the cigar, honouring the B operator.
uint32_t bam_alignment_end(const bam1_core_t* core, const uint32_t* cigar);
// End of a record: bam_alignment_end, or pos + 1 without cigar.
inline uint32_t bam_record_end(const bam1_t* b) {
    return b->core.n_cigar ? bam_alignment_end(&b->core, bam_cigar(b)) : uint32_t(int64_t(b->core.pos) + 1);
}

// Coordinate order with its tie-breaks: negative, 0, positive.
int bam_record_compare(const bam1_t* a, const bam1_t* b, bool skipTid, uint32_t ignoreMask);
// Graded comparison of whole records (level 0 core only ... 4 aux by value,
// order-independent); tags may be null. Throws std::runtime_error for a BI/BD
// value that runs past its record.
int bam_compare_records(const bam1_t* a, const bam1_t* b, int level, const std::vector<const char*>* tags,
                        int* coreResult, bool skipTid, uint32_t ignoreMask);

// Aux fields. Pointers returned by bam_aux_find point at the type character;
// pointers collected by bam_aux_list and taken by bam_aux_format point at the
// tag. bam_aux_find sets a non-null `valueEnd` to the end of the value found
// (just past the NUL of a text).
uint8_t* bam_aux_find(const bam1_t* b, const char tag[2], const uint8_t** valueEnd = nullptr);
int bam_aux_append(bam1_t* b, const char tag[2], char type, int len, const uint8_t* value);
int bam_aux_remove(bam1_t* b, uint8_t* typePtr);
void bam_aux_remove_pg(bam1_t* b);
int32_t bam_aux_int(const uint8_t* typePtr);
char bam_aux_char(const uint8_t* typePtr);
const char* bam_aux_string(const uint8_t* typePtr);
double bam_aux_float(const uint8_t* typePtr);
double bam_aux_double(const uint8_t* typePtr);
int bam_aux_format(char* out, size_t size, const uint8_t* tagPtr);
int bam_aux_sprint(char* out, const uint8_t* tagPtr);
void bam_aux_list(const bam1_t* b, std::vector<const uint8_t*>* out);
// Size in bytes of an aux field's value given a pointer to its type character
// (walk rule: the type is upper-cased, 'd' holds 8 bytes, unknown types have
// no value bytes). The accessors read no more than this size.
size_t bam_aux_value_size(const uint8_t* typePtr);

void bam_decode_seq(const bam1_t* b, char* out, bool revcomp);
void bam_encode_seq(bam1_t* b, const char* bases, bool revcomp);

bam1_t* bam_dup_record(const bam1_t* b);
bam1_t* bam_copy_record(bam1_t* dst, const bam1_t* src);

void bam_sync_mate_flags(uint16_t* f1, uint16_t* f2);
int bam_template_length(int tid1, uint16_t flag1, int pos1, int end1, int tid2, uint16_t flag2, int pos2, int end2);

int bam_build_record(bam1_t* b, const char* name, int nameLen, uint16_t flag, int tid, int pos, int end, uint8_t mapq,
                     int nCigar, const uint32_t* cigar, int mtid, int mpos, int isize, int nBases, const char* bases,
                     const uint8_t* quals, int auxLen, const uint8_t* aux);

// BAM bin of [beg, end) by the six-level binning scheme.
int bam_reg2bin(uint32_t beg, uint32_t end);

// Frees the parts of a header, not the structure itself (see BamHeaderPtr).
void bam_header_free(bam_header_rec* h);

// Length checks of a record as read from a file: l_qname >= 1 with its NUL
// at the end, l_qseq >= 0, and name, cigar, bases and qualities inside
// data_len. True when the record is well-formed.
bool bam_lengths_valid(const bam1_t* b);
