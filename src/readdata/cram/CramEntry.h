#pragma once
// The entry points through which the system's CRAM classes reach the codec:
// each is a thin call of one codec function, so that the codec's plain
// results (0 or a pointer on success, -1 or null on failure, error bits in
// the file) meet the system's exceptions in one place.
#include <cstdint>

#include "readdata/bamimpl/bam1.h"

struct cram_fd;
struct cram_container;
struct cram_index;
struct hdr_model;
class CramRef;
class IOHandle;
class thread_coop;

cram_fd* cramOpen(const char* path, const char* mode);
int cramClose(cram_fd* fd);
// The version a CRAM file at `path` declares, read from its first bytes;
// false when they cannot be read or do not begin with "CRAM".
bool cramFileVersion(const char* path, int* majorVersion, int* minorVersion);
bool cramVersionSupported(int majorVersion, int minorVersion);
// Whether the file holds a container with records after its header: 1, 0
// when the next container is the end-of-file one (or none follows), -1 when
// it cannot be read.
int cramHasRecords(const char* path);
// A second file over a clone of fd's handle, for another thread: it reads
// the header again, shares fd's `.crai` table, takes the options verbose,
// decode_md, ignore_md5 and ignore_crc32, and adds its read counters into
// fd's when it closes. Null when the handle cannot be cloned or attached.
cram_fd* cramReopen(cram_fd* fd, const char* path);
int cramErrorFlags(const cram_fd* fd);
// Whether the file's option ignore_md5 is on.
bool cramIgnoresMd5(const cram_fd* fd);
// The reference index of the slice being read (-2 for several, -1 for
// none); false when no slice is being read.
bool cramCurrentSliceRef(const cram_fd* fd, int* refid);
// The text of the first error flag set, in the order 4, 2, 1, 16, 8, 32.
const char* cramErrorText(const cram_fd* fd);
// Sets an option by its name (verbose, decode_md, ignore_md5,
// reads_per_slice, slices_per_container, range, embed_ref, no_ref,
// use_bzip2, use_rans, use_lzma, multi_ref_per_slice, version, prefix,
// ignore_crc32, compression_level): the option's result, or -1 for a name
// not in the list.
int cramSetOption(cram_fd* fd, const char* name, ...);
// Reads the contig from `begin` (0-based) to `end` (1-based, inclusive);
// contig -1 turns the range off. The file is moved to where the range
// starts through its `.crai` table (cram_index_seek): -1 without one.
int cramSetRange(cram_fd* fd, int contig, int64_t begin, int64_t end);
// The same range without positioning the file (a slice positioning follows
// at once); the end of a range reached earlier is forgotten.
void cramSetDecodeRange(cram_fd* fd, int contig, int64_t begin, int64_t end);
// Decodes the current slice again from its first record when it lies on the
// contig and covers `begin` (0-based), reading the contig from `begin` on:
// 1, else 0.
int cramRestartSlice(cram_fd* fd, int contig, int64_t begin);
int cramFlush(cram_fd* fd);
// Marks a file being written as failed: its close writes no end-of-file
// container (a container was lost) and gives -1.
void cramAbandon(cram_fd* fd);
// Hands fd a loaded `.crai` table (still the caller's to free); -1, with a
// message, when the table names a reference fd's header lacks.
int cramSetIndex(cram_fd* fd, cram_index* index, int size);
int cramLoadIndex(cram_index** index, int* size, const char* path);
int cramBuildIndex(cram_fd* fd, const char* path);
void cramFreeIndex(cram_index* index, int size);
// Slice `slice` of container c as an index entry, its start 0-based.
int cramSliceIndexEntry(cram_fd* fd, cram_container* c, int slice, int32_t* refid, int32_t* start, int32_t* span,
                        int32_t* sliceOffset, int32_t* sliceSize);
// Of a slice holding several references (entry reference id -2): run `run`
// of records of one reference, its start 0-based; -1 past the last run.
int cramSliceRefRun(cram_container* c, int slice, int run, int32_t* refid, int32_t* start, int32_t* span);
// The slice where the 0-based position lies, or null.
cram_index* cramIndexQuery(cram_index* index, int size, int contig, int64_t pos);
int cramSeekToEntry(cram_fd* fd, const cram_index* entry);
int cramSeekToSlice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark);
long cramTell(cram_fd* fd);
// The size of the file's bytes, -1 when unknown.
long cramFileSize(cram_fd* fd);
int cramSetHeader(cram_fd* fd, hdr_model* header);
// Frees a container; given the file it was filled in, also what it still
// borrows from that file (a reference piece, queued records).
void cramFreeContainer(cram_container* c, cram_fd* fd = nullptr);
cram_container* cramCurrentContainer(cram_fd* fd);
// The file forgets the container being filled: the caller owns it now and
// the next record starts a new one.
void cramDetachContainer(cram_fd* fd);
// Counts the container's open slice as finished and fetches the reference
// piece of its records, so that it can be encoded away from the file's
// thread; 0 or -1.
int cramFinishContainer(cram_fd* fd, cram_container* c);
int cramEncodeContainer(cram_fd* fd, cram_container* c);
// The pool over which encoding a container spreads its block compression
// (null: none). Not changed while a container of the file is encoding.
void cramSetEncodePool(cram_fd* fd, thread_coop* pool);
// Whether a single-reference container's slices are converted as soon as
// the next slice starts, on the queueing thread, freeing their record
// copies (the same bytes are written): for writers whose containers wait
// long while they fill, such as the parts of a sharded output.
void cramSetConvertEarly(cram_fd* fd, bool early);
// Writes an encoded container: whole, its headers and blocks; otherwise only
// its slices' data blocks (a part file), after which the container keeps
// its headers and each slice's data size for cramWriteEncodedContainer.
int cramWriteContainer(cram_fd* fd, cram_container* c, bool whole);
// Writes a container whose slice data lies in `src` (a part file written
// with cramWriteContainer(..., false)), from `srcOffset`, or from where
// `src` stands when the offset is negative: record counters continue fd's,
// headers come from memory, slice data is copied. 0 or -1.
int cramWriteEncodedContainer(cram_fd* fd, cram_container* c, int64_t srcOffset, IOHandle* src);
int cramContainerSlices(const cram_container* c);
bool cramContainerFull(const cram_container* c);
// The next record in `*b` (made when null): its data size, or -1 at the end
// or on an error (cramErrorFlags tells which).
int cramReadRecord(cram_fd* fd, bam1_t** b);
int cramWriteRecord(cram_fd* fd, const bam1_t* b);
hdr_model* cramHeader(cram_fd* fd);
hdr_model* cramReadHeader(cram_fd* fd);
int cramWriteHeader(cram_fd* fd, hdr_model* header);
void cramFreeHeader(hdr_model* header);
bam_header_rec* cramHeaderToBam(const hdr_model* header);
hdr_model* cramHeaderFromBam(const bam_header_rec* header);
void cramSetReferenceCache(cram_fd* fd, CramRef* ref);
