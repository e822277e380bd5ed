#pragma once
// Writing BAM records into a CRAM file opened for writing: records are
// queued into slices and containers (`cram_queue_record`), and a full
// container is converted record by record into CRAM records with read
// features against the reference (`process_one_read`), mates found in the
// same slice attached to each other, then encoded (cram_encode_slices) and
// written. cram_file_flush and cram_file_close write the container being
// filled.
//
// Plain functions: 0 on success, -1 on failure with a plain line on
// standard error where the reason is the record's (an aux field that
// cannot be stored, a CIGAR that disagrees with the bases); a failed
// container is not written.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "readdata/bamimpl/bam1.h"

struct cram_fd;
struct cram_container;
struct cram_slice;
struct cram_record;

// The queued copies of one container's records: each copy, its record
// header followed by its bytes, lies after the one before in chunks that
// never move (m_data is the place of its bytes, their size rounded up to 8
// bytes). Refilling the array for the next container reuses the chunks
// from the first on, so once warm a queued copy allocates nothing, and
// freeing the array is one free() per chunk; releasing the converted
// copies frees their headers with their bytes. The copies are read only.
struct cram_slot_array {
    // The place a copy's header takes before its bytes.
    static constexpr size_t kHeader = (sizeof(bam1_t) + 7) & ~size_t(7);

    explicit cram_slot_array(int32_t count);
    ~cram_slot_array();
    cram_slot_array(const cram_slot_array&) = delete;
    cram_slot_array& operator=(const cram_slot_array&) = delete;

    // Copies `b` into slot `i`, after the copy before; the slot, or null
    // when memory runs out or the record is too large.
    bam1_t* put(int32_t i, const bam1_t* b);
    // The copy in slot `i` (put since the last reset).
    const bam1_t* rec(int32_t i) const { return recs[i]; }
    // Forgets the copies: the next put starts at the first chunk again.
    void reset() { chunk = used = 0, filled = 0; }
    // Gives up the chunks holding only copies of slots before `i` (its own
    // chunk and those after it stay); those slots must not be read again.
    // The chunks are freed, or with `reuse` kept after the others, where
    // the next copies fill them before a new chunk is allocated. A slot
    // not put since the last reset (the one after a container's last
    // record) releases nothing: what it held is not this fill's.
    void releaseBefore(int32_t i, bool reuse = false);

    struct Chunk {
        uint8_t* bytes;
        size_t size;
    };
    const int32_t n;             // slot count
    bam1_t** const recs;         // n copies (the array null when allocation failed)
    std::vector<Chunk> chunks;   // in filling order
    size_t chunk = 0, used = 0;  // the chunk being filled, its bytes taken
    int32_t filled = 0;          // slots put since the last reset: the highest one + 1
};

// Queues a copy of `b`; containers that fill up are encoded and written.
// With multi_ref_per_slice -1 (automatic) the file turns to slices of
// several references for good once two slices in a row close with fewer
// than reads_per_slice / 4 + 10 records (never in 1.x or with embed_ref).
int cram_queue_record(cram_fd* fd, const bam1_t* b);

// Counts a file being written among the holders of the process's spare
// record slot arrays (once; its close counts it out, and the last close
// frees the spares). Queueing a record does it too; a file that only
// receives encoded containers (a sharded output) holds them across the
// gaps between its parts.
void cram_hold_spare_slots(cram_fd* fd);
// The process's spare slot arrays of `n` slots, oldest first (for
// inspection while no other thread writes).
std::vector<cram_slot_array*> cram_spare_slot_arrays(int n);

// Fetches the reference piece for the records of the container from
// record `first` on (those with the same reference); with `refetch` a
// piece already held is released first, without it kept. 0, or -1 when a
// mapped record's reference cannot be read.
int cram_fetch_container_ref(cram_fd* fd, cram_container* c, int32_t first, bool refetch);

// Converts every queued record and encodes the container (not written).
// An encoded container keeps only what is written (headers, landmarks,
// compressed blocks): its slot array goes back to the process's spares,
// and its records, buffers, statistics, codecs and method
// trials are freed. The copies of each slice are freed once it is
// converted, and the blocks its conversion completed are compressed then. At most 2 spare arrays wait, shared by every
// file being written (so the parts of a sharded output take over each other's).
int cram_encode_container(cram_fd* fd, cram_container* c);

// Ends the container being filled for encoding elsewhere: its open slice is
// counted as finished and the reference piece of its records fetched. The
// caller detaches it from the file (fd->ctr) and later encodes it with
// cram_encode_container. 0, or -1 when the reference cannot be read.
int cram_finish_container(cram_fd* fd, cram_container* c);

// Frees a container of fd together with what it borrowed from the file:
// a reference piece still held and its queued records' slots.
void cram_discard_container(cram_fd* fd, cram_container* c);

// Converts one record of a slice: `index` is its place in the slice. A
// mate met earlier in the slice is attached only where a reader rebuilds
// both records' mate fields and template lengths exactly; otherwise both
// keep theirs stored.
int process_one_read(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, int32_t index);

// The record's aux fields into the slice's blocks and the container's tag
// dictionary (versions 2.x and 3.0) or the slice's tag-key list (1.0). RG
// values the header declares, MD and NM are left out when `dropMdNm` (the
// reference rebuilds them); `*rg` gets the read group index, -1 for none.
// 0, or -1 after a message for a field that cannot be stored.
int cram_encode_aux(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, bool dropMdNm,
                    int32_t* rg);
int cram_encode_aux_1_0(cram_fd* fd, cram_container* c, cram_slice* s, cram_record* cr, const bam1_t* b, bool dropMdNm,
                        int32_t* rg);
