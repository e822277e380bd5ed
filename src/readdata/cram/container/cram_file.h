#pragma once
// The file layer of the CRAM codec: one open CRAM file (`cram_fd`) and the
// units it is made of on disk, in versions 1.0 to 3.0: the 26-byte file
// definition, the SAM header (a length and the text in 1.x, a header
// container from 2.0 on), containers with their headers, blocks, and the
// end-of-file container. Also the integer forms of the format on files and
// blocks, the reference table and the options.
//
// Plain records and functions: results are 0 or a pointer on success and -1
// or null on failure; structural failures also set bits of `cram_fd::err`
// and print one plain line on standard error. Every size, count and length
// read from a file is checked before it reaches an allocation, a read or a
// copy: a negative or impossible one is malformed data (bit 4). Block data
// is read in pieces, so a damaged size costs no more memory than the file
// holds. A file cut inside a container or block is malformed too, and so is
// a 2.1 or 3.x file that ends without its end-of-file container (1.x and
// 2.0 files end at their last container).
//
// A cram_fd has no lock: one thread at a time reads it, writes its header
// and containers and closes it. The slice size totals and the statistics
// counters are atomic, since pool threads (encoding containers) and clones
// (closing on their worker threads) add to them.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "readdata/cram/container/hdr_model.h"

class IOHandle;
struct bam1_t;
struct cram_compression_header;
struct cram_enc_container;
struct cram_method_choice;
class thread_coop;
struct cram_slice;

// Block methods on disk; RANS1 and GZIP_RLE are used in memory while a
// method is chosen (stored as 4 and 1).
enum cram_block_method : int32_t {
    CRAM_RAW = 0,
    CRAM_GZIP = 1,
    CRAM_BZIP2 = 2,
    CRAM_LZMA = 3,
    CRAM_RANS0 = 4,
    CRAM_RANS1 = 10,
    CRAM_GZIP_RLE = 11,
};

enum cram_content_type : int32_t {
    CRAM_FILE_HEADER = 0,
    CRAM_COMPRESSION_HEADER = 1,
    CRAM_MAPPED_SLICE = 2,
    CRAM_UNMAPPED_SLICE = 3,
    CRAM_EXTERNAL = 4,
    CRAM_CORE = 5,
};

// Bits of cram_fd::err.
enum : int32_t {
    CRAM_ERR_COMPRESS = 1,
    CRAM_ERR_FORMAT = 2,  // not a CRAM file, or a major version above 3
    CRAM_ERR_IO = 4,      // input/output failure or malformed data
    CRAM_ERR_MEMORY = 16,
};

// The reference start of the end-of-file container ("EOF").
inline constexpr int32_t kCramEofStart = 4542278;
// The number of method-choice records a container makes, one per data-series slot.
inline constexpr int kCramMethodChoices = 47;

struct cram_file_def {
    char magic[4];
    uint8_t major_version;
    uint8_t minor_version;
    char file_id[20];
};

// One block in memory. A RAW block has comp_size == uncomp_size. The block
// owns data.
struct cram_block {
    int32_t method;
    int32_t orig_method;  // the method as read from the file
    int32_t content_type;
    int32_t content_id;
    int32_t comp_size;
    int32_t uncomp_size;
    uint32_t crc32;
    uint8_t* data;
    size_t alloc;  // bytes allocated for data
    size_t byte;   // read or write position
    int bit;       // next bit within byte, 7 = most significant
};

// One container in memory: its header, where it was read from, and the
// building state of the container being written.
struct cram_container {
    int32_t length;  // bytes after the header
    int32_t ref_seq_id;
    int32_t ref_seq_start;
    int32_t ref_seq_span;
    int32_t num_records;
    int64_t record_counter;
    int64_t num_bases;
    int32_t num_blocks;
    int32_t num_landmarks;
    int32_t* landmark;  // owned
    uint32_t crc32;

    int64_t file_pos;  // offset of its first byte, when read
    int32_t offset;    // size of its header in bytes

    cram_compression_header* comp_hdr;  // owned
    cram_block* comp_hdr_block;         // owned
    cram_slice** slices;                // max_slice entries (null until made), owned
    int32_t max_slice;
    int32_t curr_slice;
    cram_slice* slice;  // the slice being read record by record, owned

    // Writing.
    int32_t curr_ref;              // -2 while new
    int32_t max_rec;               // records per slice
    int32_t slices_per_container;  // slices
    int32_t max_c_rec;             // records per slice × slices
    int32_t curr_rec;
    int32_t sorted;
    cram_method_choice* choice[kCramMethodChoices];  // owned
    cram_enc_container* enc;                         // queued records and encoding state, owned
};

// One reference of the table: the @SQ SN value (owned) and LN.
struct cram_ref_entry {
    char* name;
    int64_t length;
};

// Where the codec gets reference bases: the bridge's reference-piece cache
// (CramRef) implements it; the codec never reads a FASTA file itself.
// Pieces are borrowed: every piece fetched is handed back with release().
// One source may serve several files on several threads; its own lock
// makes that safe.
class cram_ref_source {
public:
    virtual ~cram_ref_source() = default;
    // Bases [begin, end) (0-based) of the named reference, or null when
    // none can be read there. `*delivered` gets the number of bases the
    // piece holds from begin on (fewer than asked for at a reference's end,
    // more when a larger cached piece serves the request). Throws
    // std::runtime_error for a name the reference lacks.
    virtual char* fetch(const char* name, int64_t begin, int64_t end, int64_t* delivered) = 0;
    virtual void release(char* piece) = 0;
    // A private source over its own copy of the reference, for another
    // thread; the caller deletes it.
    virtual cram_ref_source* clone() = 0;
    // The reference's file path, "" when it has none.
    virtual const char* path() const = 0;
};

// Reference names and lengths in @SQ order, and the reference-piece source
// that serves their bases (set by the bridge, not owned).
struct cram_refs {
    cram_ref_source* bridge;
    cram_ref_entry* entries;
    int32_t count;
};

// The statistics counters of a file (atomic: clones add theirs when they close).
enum cram_counter { CRAM_READS, CRAM_SKIPPED, CRAM_DROPPED, CRAM_CONTAINERS, CRAM_SLICES, CRAM_REWIND_SLICES };
inline constexpr int kCramCounters = 6;
// Per-slice buffer-block slots that the slice size totals follow.
inline constexpr int kCramSliceBlockSlots = 14;

struct cram_slice_totals {
    std::atomic<int64_t> records{0};
    std::atomic<int64_t> cigar_ops{0};
    std::atomic<int64_t> features{0};
    std::atomic<int64_t> block_bytes[kCramSliceBlockSlots] = {};
};

struct cram_fd {
    IOHandle* fp;
    char mode;        // 'r' or 'w'
    int32_t version;  // major × 256 + minor
    cram_file_def* file_def;
    hdr_model* header;
    char* prefix;
    char* path;
    std::atomic<int32_t> err{0};
    int err_errno;
    cram_container* ctr;
    cram_refs* refs;

    int32_t compression_level;
    int32_t decode_md;
    int32_t verbose;
    int32_t reads_per_slice;
    int32_t slices_per_container;
    int32_t embed_ref;
    int32_t no_ref;
    int32_t ignore_md5;
    int32_t use_bzip2;
    int32_t use_lzma;
    int32_t use_rans;
    int32_t required_fields;
    int32_t range[3];  // reference index (-2 none), first, last
    int32_t multi_ref_per_slice;
    int32_t ignore_crc32;

    void* index;
    int32_t index_size;
    int64_t first_container;
    int32_t eof;
    int32_t empty_container;
    int32_t ooc;

    std::mutex* spare_lock;  // the codec's process-wide mutex
    cram_slice_totals slice_totals;
    double slice_margin;

    std::atomic<int64_t> stats[kCramCounters] = {};
    std::atomic<int64_t>* stats_parent;  // the counters of the file this one was cloned from

    // Writing: records queued so far, the records between the last two
    // slice boundaries, and what the record encoder (the bridge) hooks in:
    // encoding and writing the container being filled, and freeing the
    // process's spare record slot arrays, both called by cram_file_close.
    int64_t record_counter;
    int32_t prev_slice_fill;
    int32_t write_failed;  // a container failed: the file gets no end-of-file container
    int (*write_pending)(cram_fd* fd);
    void (*free_spares)(cram_fd* fd);
    // Where a container's block compression may spread its data series
    // (tasks queued and waited for by the encoding thread); null: on the
    // encoding thread alone.
    thread_coop* pool = nullptr;
    // A slice of a single-reference container is converted as soon as the
    // next one starts, on the queueing thread, and its record copies freed:
    // the container being filled holds one slice's copies and the rest
    // converted and compressed.
    bool convert_early = false;

    // Record coding tables.
    uint8_t base_code[256];
    uint8_t base_code_n[256];
    uint8_t sub_code[5][4];  // [reference base ACGTN][read base] in "CGTNAGTNACTNACGNACGT" order
    int32_t flag_to_bam[512];
    int32_t bam_to_flag[4096];
};

// The file's major version (3 for 3.0).
inline int cram_major(const cram_fd* fd) { return fd->version >> 8; }
// Adds error bits (CRAM_ERR_*) to the file's; they stay until it is closed.
inline void cram_set_err(cram_fd* fd, int32_t bits) { fd->err.fetch_or(bits); }

// ---- integers on files and blocks ----
// ITF8 from the file: the number of bytes, or -1 when the file ends first.
int itf8_read(cram_fd* fd, int32_t* value);
int int32_read(cram_fd* fd, int32_t* value);
int int32_write(cram_fd* fd, int32_t value);
// Appends to a block's data at its write position, growing it (up to 2 GiB);
// 0 or -1.
int cram_block_append(cram_block* b, const void* data, size_t n);
// Room for n more bytes at the block's write position; 0 or -1.
int cram_block_reserve(cram_block* b, size_t n);
int itf8_append(cram_block* b, int32_t value);
int int32_append(cram_block* b, int32_t value);
// Takes 4 bytes at the block's position; -1 when fewer remain.
int int32_take(cram_block* b, int32_t* value);

const char* cram_method_name(int method);
const char* cram_content_type_name(int type);

// ---- files ----
// Path "-" with a mode beginning 'w' writes to standard output; mode "wx"
// creates a part file anew and exclusively (IOHandle mode "wx").
cram_fd* cram_file_open(const char* path, const char* mode);
// Builds a file over an open handle; mode 'r' reads the file definition and
// the header. On failure the handle stays the caller's.
cram_fd* cram_file_attach(IOHandle* fp, const char* path, const char* mode);
// Writing: encodes and writes the container being filled (nothing when
// there is none); then the file has no current container. Closing a file
// one of whose containers failed frees it but writes no end-of-file
// container, and gives -1.
int cram_file_flush(cram_fd* fd);
int cram_file_close(cram_fd* fd);
// The environment variable cram_dumpstat, a decimal number read once (0
// while its value is refused): closing an input that was not cloned prints
// its counters when it is not 0, and the reference cache its own at exit.
long cram_dumpstat();
int cram_file_seek(cram_fd* fd, int64_t offset, int whence);
int cram_file_eof(cram_fd* fd);
void cram_file_count(cram_fd* fd, int counter, int64_t n);
// With a current container and slice: sets the range to the reference from
// the 1-based `first` on, and when the slice lies on that reference and
// covers `first`, hands out its records again from the first (1); else 0.
// Without a current slice the range is left alone (0).
int cram_range_rewind(cram_fd* fd, int32_t ref, int32_t first);
// Takes ownership of the header and rebuilds the reference table.
int cram_header_set(cram_fd* fd, hdr_model* header);

// Option codes.
enum cram_option_code {
    CRAM_OPT_DECODE_MD = 0,
    CRAM_OPT_PREFIX = 1,
    CRAM_OPT_VERBOSITY = 2,
    CRAM_OPT_SEQS_PER_SLICE = 3,
    CRAM_OPT_SLICES_PER_CONTAINER = 4,
    CRAM_OPT_RANGE = 5,
    CRAM_OPT_VERSION = 6,
    CRAM_OPT_EMBED_REF = 7,
    CRAM_OPT_IGNORE_MD5 = 8,
    CRAM_OPT_MULTI_SEQ_PER_SLICE = 10,
    CRAM_OPT_NO_REF = 11,
    CRAM_OPT_USE_BZIP2 = 12,
    CRAM_OPT_SHARED_REF = 13,
    CRAM_OPT_USE_LZMA = 16,
    CRAM_OPT_USE_RANS = 17,
    CRAM_OPT_REQUIRED_FIELDS = 18,
    CRAM_OPT_IGNORE_CRC32 = 101,
    CRAM_OPT_COMPRESSION_LEVEL = 102,
};
// int values for the int options, a const char* for prefix and version, a
// cram_refs* for the shared table. The range option is positioned by the
// index and comes with it.
int cram_option_set(cram_fd* fd, int code, ...);
int cram_option_vset(cram_fd* fd, int code, va_list args);

// ---- file definition and header ----
// The versions read and written: 1.0, 2.0, 2.1 and 3.0.
bool cram_version_supported(int majorVersion, int minorVersion);
// Null (format error flag) for another magic or a version not supported.
cram_file_def* cram_filedef_read(cram_fd* fd);
int cram_filedef_write(cram_fd* fd, const cram_file_def* def);
hdr_model* cram_header_read(cram_fd* fd);
// Writes the file definition (when not yet written) and the header; the
// header is set with cram_header_set beforehand.
int cram_header_write(cram_fd* fd, hdr_model* header);

// ---- containers ----
cram_container* cram_container_new(int32_t records_per_slice, int32_t slices);
void cram_container_free(cram_container* c);
// Reads a container header; the file is left at its first block. Null at
// the end of the data (eof set) or on failure (err set). In 3.x files its
// CRC32 is checked unless ignore_crc32 is set.
cram_container* cram_container_read(cram_fd* fd);
int cram_container_write(cram_fd* fd, cram_container* c);

// ---- blocks ----
cram_block* cram_block_new(int32_t content_type, int32_t content_id);
void cram_block_free(cram_block* b);
// Reads one block as stored (still compressed); in 3.x files its CRC32 is
// checked unless ignore_crc32 is set.
cram_block* cram_block_read(cram_fd* fd);
int cram_write_block(cram_fd* fd, cram_block* b);
// The block's size on disk in `fd`'s version.
int64_t cram_block_size(const cram_fd* fd, const cram_block* b);

// ---- references ----
cram_refs* cram_refs_new();
void cram_refs_free(cram_refs* refs);
int cram_refs_from_header(cram_refs* refs, const hdr_model* header);

// The bases first .. last (1-based, inclusive) of reference `index` from
// `source`, or from the table's own source when `source` is null; null for
// an index without a table entry or when nothing can be read. `*delivered`
// (when not null) gets the bases the piece holds from `first` on. Throws
// std::runtime_error "CramRef: missing reference" when there is no source.
char* cram_ref_get(cram_fd* fd, cram_ref_source* source, int32_t index, int64_t first, int64_t last,
                   int64_t* delivered = nullptr);
void cram_ref_release(cram_fd* fd, cram_ref_source* source, char* piece);

// Slice buffer sizes from what earlier slices of the file used: presize
// before a slice is filled, account after.
void cram_slice_presize(cram_fd* fd, cram_slice* s);
void cram_slice_account(cram_fd* fd, const cram_slice* s);
