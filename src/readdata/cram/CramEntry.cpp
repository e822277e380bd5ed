/*
 * Wraps the CRAM reader and writer in plain calls that work on a shared `cram_fd`, which holds the
 * options, index, error bits and the container being filled. Positions come in zero-based and are
 * shifted to the one-based ones the container code uses, then shifted back on the way out. To
 * encode a container outside the file, a caller takes the current one, finishes it, detaches it,
 * encodes it and then writes it. Failures come back as -1, false or null, and the error bits left
 * in the file can be turned into text.
 */
#include "readdata/cram/CramEntry.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

#include "base/Printer.h"
#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/CramEncode.h"
#include "readdata/cram/CramRef.h"
#include "readdata/cram/container/cram_encode.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_index.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/hdr_model.h"
#include "readdata/cram/container/ioh.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

struct OptionName {
    const char* name;
    int code;
};

// The null name ends the table: cramSetOption walks it until then, so new options go before that
// entry.
const OptionName kOptionNames[] = {
    {"verbose", CRAM_OPT_VERBOSITY},
    {"decode_md", CRAM_OPT_DECODE_MD},
    {"ignore_md5", CRAM_OPT_IGNORE_MD5},
    {"reads_per_slice", CRAM_OPT_SEQS_PER_SLICE},
    {"slices_per_container", CRAM_OPT_SLICES_PER_CONTAINER},
    {"range", CRAM_OPT_RANGE},
    {"embed_ref", CRAM_OPT_EMBED_REF},
    {"no_ref", CRAM_OPT_NO_REF},
    {"use_bzip2", CRAM_OPT_USE_BZIP2},
    {"use_rans", CRAM_OPT_USE_RANS},
    {"use_lzma", CRAM_OPT_USE_LZMA},
    {"multi_ref_per_slice", CRAM_OPT_MULTI_SEQ_PER_SLICE},
    {"version", CRAM_OPT_VERSION},
    {"prefix", CRAM_OPT_PREFIX},
    {"ignore_crc32", CRAM_OPT_IGNORE_CRC32},
    {"compression_level", CRAM_OPT_COMPRESSION_LEVEL},
    {nullptr, 0},
};

// Error bits the codec's callers may set besides those of cram_file.h.
constexpr int kUsageError = 8;
constexpr int kCramError = 32;

}  // namespace

// A writer is counted as a holder of the spare slot arrays already at opening, so they outlast
// other writers' closes even before this file queues a record.
cram_fd* cramOpen(const char* path, const char* mode) {
    cram_fd* fd = cram_file_open(path, mode);
    if (fd && fd->mode == 'w') cram_hold_spare_slots(fd);
    return fd;
}

int cramClose(cram_fd* fd) { return cram_file_close(fd) == 0 ? 0 : -1; }

// Reads just the first six bytes: the four-letter magic, then one byte each for the major and
// minor version. On false both outputs are left as they were.
bool cramFileVersion(const char* path, int* majorVersion, int* minorVersion) {
    IOHandle* h = nullptr;
    try {
        h = ioh_open(path, "rb");
    } catch (const std::exception&) {
        return false;
    }
    if (!h) return false;
    uint8_t b[6];
    const bool ok = ioh_read(b, 1, sizeof b, h) == sizeof b && memcmp(b, "CRAM", 4) == 0;
    ioh_close(h);
    if (!ok) return false;
    *majorVersion = b[4];
    *minorVersion = b[5];
    return true;
}

bool cramVersionSupported(int majorVersion, int minorVersion) {
    return cram_version_supported(majorVersion, minorVersion);
}

// Returns 1 at the first container with records, 0 when there are none, and -1 when the file
// cannot be opened or an error was recorded on the way.
int cramHasRecords(const char* path) {
    cram_fd* fd = cram_file_open(path, "rb");
    if (!fd) return -1;
    int result = 0;
    // Containers without records (a header's padding) are passed over up to
    // the end-of-file one.
    while (cram_container* c = cram_container_read(fd)) {
        // An empty container alone does not end the scan; it must also have reference id -1, which
        // tells the end-of-file container from padding.
        const bool eof = c->num_records == 0 && c->ref_seq_id == -1;
        const bool records = c->num_records > 0;
        // Taken now because the container is freed before its body is skipped.
        const int64_t body = c->length;
        cram_container_free(c);
        if (records) {
            result = 1;
            break;
        }
        if (eof || cram_file_seek(fd, body, SEEK_CUR) != 0) break;
    }
    if (fd->err) result = -1;
    cram_file_close(fd);
    return result;
}

// Opens a second reader on a clone of the handle, with the first one's index and decoding options.
// The index is shared by pointer, not copied, so it must stay valid while either file uses it.
cram_fd* cramReopen(cram_fd* fd, const char* path) {
    IOHandle* h = ioh_clone(fd->fp, path);
    if (!h) return nullptr;
    cram_fd* copy = cram_file_attach(h, path, "r");
    if (!copy) {
        // A failed attach has not taken over the clone, so it is closed here.
        ioh_close(h);
        return nullptr;
    }
    copy->index = fd->index;
    copy->index_size = fd->index_size;
    copy->verbose = fd->verbose;
    copy->decode_md = fd->decode_md;
    copy->ignore_md5 = fd->ignore_md5;
    copy->ignore_crc32 = fd->ignore_crc32;
    copy->stats_parent = fd->stats;
    return copy;
}

int cramErrorFlags(const cram_fd* fd) { return fd->err; }

const char* cramErrorText(const cram_fd* fd) {
    // One read of the error bits, so every test below sees the same value even if another thread
    // adds a bit. The first match wins: with both an I/O and a format bit set, the I/O text is
    // returned.
    const int err = fd->err;
    if (err & CRAM_ERR_IO) return fd->err_errno ? strerror(fd->err_errno) : "corrupted or truncated file";
    if (err & CRAM_ERR_FORMAT) return "corrupted or invalid header";
    if (err & CRAM_ERR_COMPRESS) return "lib error";
    if (err & CRAM_ERR_MEMORY) return "out of memory";
    if (err & kUsageError) return "usage error";
    if (err & kCramError) return "cram error";
    if (fd->err_errno) return strerror(fd->err_errno);
    return fd->mode == 'r' ? "cram read error" : "cram write error";
}

// The argument after `name` must have the type that option expects, since it is read untyped
// through the va_list. An unknown name returns -1 without touching it.
int cramSetOption(cram_fd* fd, const char* name, ...) {
    for (const OptionName* o = kOptionNames; o->name; ++o) {
        if (strcmp(o->name, name) != 0) continue;
        va_list args;
        va_start(args, name);
        const int rc = cram_option_vset(fd, o->code, args);
        va_end(args);
        return rc;
    }
    return -1;
}

int cramSetRange(cram_fd* fd, int contig, int64_t begin, int64_t end) {
    // Zero-based half-open becomes one-based inclusive: begin 99 and end 200 turn into 100 to 200,
    // the same 101 bases. Only begin shifts. Contig -1 is passed as -2. Positions must fit in 32
    // bits.
    const int32_t range[3] = {contig == -1 ? -2 : contig, int32_t(begin + 1), int32_t(end)};
    return cram_option_set(fd, CRAM_OPT_RANGE, range);
}

// Stores the range converted as in cramSetRange, but straight into the fields instead of through
// the option call, and clears `ooc` along with it.
void cramSetDecodeRange(cram_fd* fd, int contig, int64_t begin, int64_t end) {
    fd->range[0] = contig == -1 ? -2 : contig;
    fd->range[1] = int32_t(begin + 1);
    fd->range[2] = int32_t(end);
    fd->ooc = 0;
}

int cramRestartSlice(cram_fd* fd, int contig, int64_t begin) {
    return cram_range_rewind(fd, contig, int32_t(begin + 1));
}

int cramFlush(cram_fd* fd) { return cram_file_flush(fd); }

// Only raises the flag; the file must still be closed.
void cramAbandon(cram_fd* fd) { fd->write_failed = 1; }

int cramSetIndex(cram_fd* fd, cram_index* index, int size) {
    const int32_t nref = fd->refs ? fd->refs->count : 0;
    // Slot i belongs to reference i - 1, so with 3 references slots 0 to 3 are accepted and a slot
    // 4 holding slices is refused as reference 3. Empty extra slots pass, and a null index skips
    // the check.
    for (int i = nref + 1; index && i < size; ++i)
        if (index[i].nslice > 0) {
            printMessage("CRAM index names reference %d, which the file's header lacks\n", i - 1);
            return -1;
        }
    // Set only after the check, so a refused index leaves the earlier one in place. The earlier
    // one is not freed here.
    fd->index = index;
    fd->index_size = size;
    return 0;
}

int cramLoadIndex(cram_index** index, int* size, const char* path) { return cram_index_load(index, size, path); }

int cramBuildIndex(cram_fd* fd, const char* path) { return cram_index_build(fd, path); }

void cramFreeIndex(cram_index* index, int size) { cram_index_free(index, size); }

int cramSliceIndexEntry(cram_fd*, cram_container* c, int slice, int32_t* refid, int32_t* start, int32_t* span,
                        int32_t* sliceOffset, int32_t* sliceSize) {
    if (cram_container_slice_info(c, slice, refid, start, span, sliceOffset, sliceSize) != 0) return -1;
    // Back to zero-based: a slice starting at 100 is reported as 99. The span is a length and
    // stays as it is.
    --*start;
    return 0;
}

// Returns -1 with the outputs untouched when there is no such run, so a caller can count `run` up
// until then.
int cramSliceRefRun(cram_container* c, int slice, int run, int32_t* refid, int32_t* start, int32_t* span) {
    const cram_ref_run* r = cram_container_slice_run(c, slice, run);
    if (!r) return -1;
    *refid = r->ref_index;
    *start = r->start - 1;
    *span = r->span;
    return 0;
}

cram_index* cramIndexQuery(cram_index* index, int size, int contig, int64_t pos) {
    return cram_index_query(index, size, contig, int(pos + 1), nullptr);
}

int cramSeekToEntry(cram_fd* fd, const cram_index* entry) {
    return cram_seek_to_slice(fd, entry->offset, entry->slice, 1);
}

int cramSeekToSlice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark) {
    return cram_seek_to_slice(fd, containerOffset, slice, byLandmark);
}

long cramTell(cram_fd* fd) { return ioh_tell(fd->fp); }

long cramFileSize(cram_fd* fd) { return fd->fp ? fd->fp->size() : -1; }

int cramSetHeader(cram_fd* fd, hdr_model* header) { return cram_header_set(fd, header); }

// Pass the file for a container taken from a writer: only that path also gives back the reference
// piece and record slots it borrowed.
void cramFreeContainer(cram_container* c, cram_fd* fd) {
    if (fd)
        cram_discard_container(fd, c);
    else
        cram_container_free(c);
}

cram_container* cramCurrentContainer(cram_fd* fd) { return fd->ctr; }

bool cramIgnoresMd5(const cram_fd* fd) { return fd->ignore_md5 != 0; }

bool cramCurrentSliceRef(const cram_fd* fd, int* refid) {
    if (!fd->ctr || !fd->ctr->slice || !fd->ctr->slice->hdr) return false;
    *refid = fd->ctr->slice->hdr->ref_seq_id;
    return true;
}

// Frees nothing. Fetch the pointer with cramCurrentContainer first, as the file no longer leads to
// the container afterwards.
void cramDetachContainer(cram_fd* fd) { fd->ctr = nullptr; }

int cramFinishContainer(cram_fd* fd, cram_container* c) { return cram_finish_container(fd, c); }

int cramEncodeContainer(cram_fd* fd, cram_container* c) { return cram_encode_container(fd, c); }

void cramSetEncodePool(cram_fd* fd, thread_coop* pool) { fd->pool = pool; }

void cramSetConvertEarly(cram_fd* fd, bool early) { fd->convert_early = early; }

int cramWriteContainer(cram_fd* fd, cram_container* c, bool whole) {
    return whole ? cram_container_flush(fd, c) : cram_container_write_data(fd, c);
}

int cramWriteEncodedContainer(cram_fd* fd, cram_container* c, int64_t srcOffset, IOHandle* src) {
    // Slices are renumbered before anything is written, and a failure here leaves the output
    // without any of this container.
    if (cram_renumber_slices(fd, c) != 0) return -1;
    // A negative offset means the source is already positioned and is read from where it stands.
    if (srcOffset >= 0 && ioh_seek(src, long(srcOffset), SEEK_SET) != 0) {
        // Adds the bit atomically, keeping those already set.
        fd->err.fetch_or(CRAM_ERR_IO);
        return -1;
    }
    return cram_container_write_copy(fd, c, nullptr, src) == 0 ? 0 : -1;
}

int cramContainerSlices(const cram_container* c) { return c->curr_slice; }

bool cramContainerFull(const cram_container* c) { return c->curr_rec >= c->max_c_rec; }

// Allocates the record when `*b` is null and otherwise refills the one given. It stays with the
// caller even when the read fails, so one record can serve a whole loop.
int cramReadRecord(cram_fd* fd, bam1_t** b) {
    if (!*b) *b = bam_init();
    if (!*b) return -1;
    return cram_next_bam(fd, *b);
}

int cramWriteRecord(cram_fd* fd, const bam1_t* b) { return cram_queue_record(fd, b); }

hdr_model* cramHeader(cram_fd* fd) { return fd ? fd->header : nullptr; }

hdr_model* cramReadHeader(cram_fd* fd) { return cram_header_read(fd); }

int cramWriteHeader(cram_fd* fd, hdr_model* header) { return cram_header_write(fd, header); }

void cramFreeHeader(hdr_model* header) { hdr_model_release(header); }

bam_header_rec* cramHeaderToBam(const hdr_model* header) { return cram_make_bam_header(header); }

// Built from the header text alone, so changes made only to the other fields of the BAM header do
// not carry over.
hdr_model* cramHeaderFromBam(const bam_header_rec* header) { return hdr_model_from_text(header->text, header->l_text); }

// `fd->refs` must already exist, since it is used without a check.
void cramSetReferenceCache(cram_fd* fd, CramRef* ref) { fd->refs->bridge = ref; }
