#pragma once
// Writing CRAM containers: the state a container and its slices carry while
// records are queued and converted, and everything of encoding that does
// not look at a BAM record: the choice of a codec per data series, the
// writing of the converted records into the slices' blocks, block
// compression, slice headers, the compression header with its tag
// dictionary and tag map, landmarks, and writing the finished container.
// Queueing BAM records and converting them into `cram_record`s is the
// bridge's (CramEncode.h), which calls cram_encode_slices here once every
// record of a container is converted.
//
// A container is encoded by one thread, which may spread the compression of
// its blocks over the file's pool: one task per data series (each series
// goes slice by slice through its own method-choice record), then the
// blocks whose method was already chosen, one task per slice. While it
// waits for a task the thread runs the pool's queued tasks
// (thread_coop::serve_until_ready). Only the file's slice size totals
// (atomic) and the process's spare slot arrays (under the codec's mutex)
// are shared.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/cram/container/cram_codecs.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/cram_stats.h"

class IOHandle;
struct cram_slot_array;

// Content ids: every data series has a fixed one, also the id of its
// external block.
enum cram_content_id : int32_t {
    CRAM_ID_CORE = 0,
    CRAM_ID_AUX = 1,
    CRAM_ID_AUX_OQ = 2,
    CRAM_ID_AUX_BQ = 3,
    CRAM_ID_AUX_BD = 4,
    CRAM_ID_AUX_BI = 5,
    CRAM_ID_AUX_FZ = 6,
    CRAM_ID_AUX_OQZ = 7,
    CRAM_ID_AUX_BSQ = 8,
    CRAM_ID_AUX_OZ = 9,
    CRAM_ID_REF = 10,
    CRAM_ID_RN = 11,
    CRAM_ID_QS = 12,
    CRAM_ID_IN = 13,
    CRAM_ID_SC = 14,
    CRAM_ID_BF = 15,
    CRAM_ID_BB = 37,
    CRAM_ID_TN = 39,
    CRAM_ID_BB_LEN = 42,
    CRAM_ID_TC = 44,
    CRAM_ID_END = 47,
};

// Read name -> record index of one slice's records: an open-addressed
// table of each name's hash and record index, grown by doubling at half
// load. The names stay in the records: a lookup reads the name of a
// candidate's index through `nameOf`, so an entry takes eight bytes and a
// slice's table stays in the core's cache. The table's memory is kept per
// thread from one slice to the next.
class cram_name_index {
public:
    // The slot of `name`: its record index when present (`*found` true),
    // else `index` (at least 0) is stored for it. nameOf(i) gives the name
    // of record index i, and must for every index stored (also through the
    // returned slot) give the name it was stored for. Throws std::bad_alloc.
    template <typename NameOf>
    int32_t& find_or_add(std::string_view name, int32_t index, bool* found, NameOf nameOf);
    // Sizes an empty table for `names` entries at most half full, so that
    // filling it rehashes nothing.
    void reserve(size_t names);
    // Empties the table; its memory serves this thread's next table.
    void release();

private:
    struct Entry {
        uint32_t hash = 0;
        int32_t index = -1;  // -1: free
    };
    static uint32_t hashOf(std::string_view name);
    // The thread's table memory between slices.
    static std::vector<Entry>& spare();
    void grow();

    std::vector<Entry> table_;
    size_t used_ = 0;
};

template <typename NameOf>
int32_t& cram_name_index::find_or_add(std::string_view name, int32_t index, bool* found, NameOf nameOf) {
    if (2 * (used_ + 1) > table_.size()) grow();
    const uint32_t hash = hashOf(name);
    const size_t mask = table_.size() - 1;
    size_t i = hash & mask;
    for (; table_[i].index >= 0; i = (i + 1) & mask) {
        if (table_[i].hash == hash && std::string_view(nameOf(table_[i].index)) == name) {
            *found = true;
            return table_[i].index;
        }
    }
    table_[i] = Entry{hash, index};
    ++used_;
    *found = false;
    return table_[i].index;
}

// Encode-side state of a slice.
struct cram_enc_slice {
    cram_block* tag_blk[CRAM_ID_AUX_OZ + 1] = {};  // 2 to 9, made on first use (1 is the slice's aux_blk)
    // Read name (with its NUL, viewed in the queued record) -> record index;
    // [1] for secondary records. The queued records outlive every lookup.
    cram_name_index mates[2];
    std::vector<const uint8_t*> aux_fields;  // scratch of the aux walk
    std::string tag_line;                    // scratch: the tag line being built
    std::string last_rg;                     // the RG value looked up last
    int32_t last_rg_index = -2;              // its read group, -1 undeclared, -2 none yet
    std::vector<int32_t> tag_keys;           // version 1.0: the keys of the records' tags in order
    int32_t first_record = 0;                // index of its first record in the container's slots
    int32_t lowest_start = 0, highest_end = 0;
    uint64_t compressed_ids = 0;  // bit per content id: blocks compressed as soon as converted
    bool converted = false;       // its records are converted (and their copies freed)
};

// Encode-side state of a container.
struct cram_enc_container {
    cram_slot_array* slots = nullptr;  // max_c_rec queued records
    int32_t slice_fill = 0, slice_mark = 0;
    int64_t first_base = 0, last_base = 0;
    int32_t highest_start = 0;
    int32_t multi_ref = 0;
    // Records converted while the container filled (its first slices), and
    // the reference and span of their copies, which are freed.
    int32_t converted_records = 0, converted_tid = -1;
    int64_t converted_lo = 0, converted_hi = 0;
    // The reference piece: bases ref_start .. ref_end (1-based, inclusive).
    int32_t piece_ref = -1;
    char* piece = nullptr;
    int64_t ref_start = 0, ref_end = 0;
    cram_stats* stats[CRAM_DS_END] = {};
    cram_codec* codecs[CRAM_DS_END] = {};
    std::set<int32_t> tags_used;
    // Tag dictionary: NUL-ended lines of three-byte keys, and their indexes.
    std::string tag_dict;
    std::unordered_map<std::string, int32_t> tag_lines;
    // The tag line of the record before and its index: neighbours mostly
    // share one.
    std::string last_tag_line;
    int32_t last_tag_index = -1;
};

cram_enc_container* cram_enc_container_new();
void cram_enc_container_free(cram_enc_container* e);
cram_enc_slice* cram_enc_slice_new();
void cram_enc_slice_free(cram_enc_slice* e);

// The tag key of an aux field: name << 8 | type as one integer.
inline int32_t cram_tag_key(uint8_t c0, uint8_t c1, uint8_t type) { return c0 << 16 | c1 << 8 | type; }

// The external block of a tag's string values, by its name (2 to 9).
int32_t cram_tag_string_block(uint8_t c0, uint8_t c1);
// The block a tag's values go to in versions 2.x and 3.0.
int32_t cram_tag_block(uint8_t c0, uint8_t c1, uint8_t type);
// The slice's tag block of an id (1 to 9), made when missing; null when
// memory runs out.
cram_block* cram_slice_tag_block(cram_slice* s, int32_t id);

// Compresses the blocks a slice's conversion completes (read names,
// qualities, inserted and soft-clipped bases, aux values), each through
// its id's choice record: they then wait for the container's other slices
// in their compressed size. Call once per slice, in slice order, after its
// last record is converted; cram_encode_slices leaves these blocks alone.
// 0 or -1.
int cram_compress_converted(cram_fd* fd, cram_container* c, cram_slice* s);

// Steps after the records of every slice are converted: codecs, slice
// blocks, compression, slice headers, the compression header and the
// container's header values and landmarks. 0 or -1.
int cram_encode_slices(cram_fd* fd, cram_container* c);

// The compression header block of a container whose codecs are chosen.
cram_block* cram_build_compression_header(cram_fd* fd, cram_container* c, cram_compression_header* h);
// A new block holding the encoded slice header.
cram_block* cram_encode_slice_header(cram_fd* fd, cram_slice* s);
// Gives the container's slices the file's running record counter, again
// encoding their headers and correcting landmarks and length.
int cram_renumber_slices(cram_fd* fd, cram_container* c);
// Writes an encoded container: header, compression header, then each
// slice's header block and blocks; flushes the handle.
int cram_container_flush(cram_fd* fd, cram_container* c);
// Writes only each slice's blocks, without its header block (the data of a
// part file that a later cram_container_write_copy completes), notes their
// size in the slice's data_size and releases the slice's data: the
// container keeps its headers alone. Flushes the handle.
int cram_container_write_data(cram_fd* fd, cram_container* c);
// Writes the container header, the compression header block and each
// slice's header block, each followed by the slice's data_size bytes copied
// from `src`: from where it stands, after skipping skip[i] bytes for slice i
// when `skip` is given. A source that ends early fails (bit 4). Flushes.
int cram_container_write_copy(cram_fd* fd, cram_container* c, const int64_t* skip, IOHandle* src);
