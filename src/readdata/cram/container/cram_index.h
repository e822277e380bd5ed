#pragma once
// The CRAM index: the `.crai` table (one line per slice, or per run of one
// reference inside a multi-reference slice), its loading into per-reference
// trees of slices, the query for the slice where a position lies, building
// a `.crai` by walking a file, and positioning a file at one slice.
//
// A `.crai` is gzip-compressed text; each line has six decimal fields:
// reference id, 1-based alignment start, alignment span, container offset,
// the slice's landmark within its container, and the slice's size.
#include <cstdint>

struct cram_fd;
struct cram_container;
struct cram_ref_run;

// One slice entry, or the root of one reference (start INT32_MIN, end
// INT32_MAX) whose children are its slices in file order. A slice whose
// range lies inside the one read before it (or inside one holding that one)
// becomes that slice's child.
struct cram_index {
    int nslice;  // number of children
    int nalloc;  // capacity of children
    cram_index* children;
    int refid;
    int start;       // 1-based
    int end;         // inclusive
    int slice;       // landmark of the slice in its container
    int len;         // bytes of the slice
    int64_t offset;  // container offset
};

// One `.crai` line (its line end included or not) read whole: six decimal
// integers separated by blanks. 1 with the fields in `out` (no children,
// end = start + span - 1), 0 for a blank line, -1 for any other text: a
// field that is not wholly a number (never read in part), a reference id
// outside 32 bits, a negative start, span, offset, landmark or size, or an
// end past 2^31 - 1. The caller checks the reference id's range.
int cram_index_parse_line(const char* line, cram_index& out);

// Loads `path`.crai into an array of roots indexed by reference id + 1.
// 0 on success or when `*index` is already loaded; -1 on failure (an
// unopenable file fails without a message). A line that is no entry (see
// cram_index_parse_line) fails naming the file and the line. A reference whose
// lines come back after another reference's keeps its earlier entries.
int cram_index_load(cram_index** index, int* size, const char* path);
void cram_index_free(cram_index* index, int size);
// The slice of reference `refid` where the 1-based position `pos` lies: the
// slice holding it, else the one before the first slice starting past it
// (the first slice when none starts before it), else the last. Only the
// children of `from` (the reference's root when null) are searched. Null
// for a reference without entries.
cram_index* cram_index_query(cram_index* index, int size, int refid, int pos, cram_index* from);
// Positions fd at the start of the container that holds the slice where
// fd->range starts (cram_next_record passes over what lies before the
// range); 0 or -1.
int cram_index_seek(cram_fd* fd, const int32_t range[3]);
// Writes `path`.crai for the file fd (open for reading, at its first
// container): 0, or -1 (error bit 4 set) or 1 (no compression header block).
int cram_index_build(cram_fd* fd, const char* path);
// Slice `slice` of container c as an index entry: reference id, 1-based
// start and span from the slice header (of c->slices[slice], or of the
// slice being read), its landmark and its size (to the next landmark, or to
// the container's end for the last slice). -1 when the container has no
// such slice in memory.
int cram_container_slice_info(const cram_container* c, int slice, int32_t* refid, int32_t* start, int32_t* span,
                              int32_t* sliceOffset, int32_t* sliceSize);
// Run `run` of slice `slice` of container c when that slice holds several
// references (its index lines are one per run), or null past the last run.
const cram_ref_run* cram_container_slice_run(const cram_container* c, int slice, int run);
// Positions fd at one slice of the container at `containerOffset`: `value`
// is the slice's landmark when byLandmark is 1, its index in the container
// when 0. The slice is read and decoded; records are then taken with
// cram_next_record. Asking for the slice being read only resets its record
// cursor. 0; -2 when no container can be read at the offset, -3 when the
// container has no such slice (the offset is then not one of this file's),
// -1 on any other failure (the slice is damaged: it fails to read or to
// decode); the file stays usable for another positioning.
int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int value, int byLandmark);
