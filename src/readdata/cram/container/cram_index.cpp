/*
 * Turns a text .crai table into trees of slices, one tree per reference, and uses them or a
 * landmark to place an open CRAM file at the right bytes. Loading nests an entry under the
 * innermost open entry whose range contains it, and a query returns a node whose container offset
 * the seek then uses. Building goes the other way: it walks the containers from the current
 * position and writes lines from slice headers, decoding records only where a slice mixes
 * references. The positioning functions share the container and slice held in fd, so they count
 * and free what was being read before replacing it.
 */
#include "readdata/cram/container/cram_index.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Crc32.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_decode.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/ioh.h"

namespace {

// Both ends are inclusive and equality counts, so a second entry with the same range as the one
// before it becomes its child, not its sibling.
bool contains(const cram_index* outer, int start, int end) { return start >= outer->start && end <= outer->end; }

// Appends a copy of e to parent's children; the new child, or null.
cram_index* addChild(cram_index* parent, const cram_index& e) {
    // Capacity goes 0, 16, 32 and so on. When realloc fails, the parent still holds its old array
    // and counts, so the tree can still be freed.
    if (parent->nslice == parent->nalloc) {
        const int n = parent->nalloc ? parent->nalloc * 2 : 16;
        void* grown = realloc(parent->children, sizeof(cram_index) * size_t(n));
        if (!grown) return nullptr;
        // Growing may move the siblings, so a pointer taken earlier into this array must not be
        // used after a call.
        parent->children = static_cast<cram_index*>(grown);
        parent->nalloc = n;
    }
    cram_index* child = &parent->children[parent->nslice++];
    *child = e;
    return child;
}

// Works depth first, because the grandchildren arrays are reachable only through the array being
// freed. The entry itself stays, since it lives inside its parent's array or the root array.
void freeChildren(cram_index* e) {
    for (int i = 0; i < e->nslice; ++i) freeChildren(&e->children[i]);
    free(e->children);
    e->children = nullptr;
    e->nslice = e->nalloc = 0;
}

// The unread records of the slice being read, counted as dropped, and the
// container freed.
void dropContainer(cram_fd* fd) {
    cram_container* c = fd->ctr;
    if (!c) return;
    // The count has to come before the free, as both numbers are read from the slice that the
    // container holds.
    if (c->slice) cram_file_count(fd, CRAM_DROPPED, c->slice->hdr->num_records - c->slice->curr_rec);
    cram_container_free(c);
    fd->ctr = nullptr;
}

// Reads, expands and decodes the compression header block at the file's
// position into c.
bool readCompressionHeader(cram_fd* fd, cram_container* c) {
    cram_block* b = cram_block_read(fd);
    if (!b) return false;
    if (b->content_type != CRAM_COMPRESSION_HEADER || cram_uncompress_block(b) != 0) {
        cram_block_free(b);
        return false;
    }
    // From here the block hangs on c, so a failed decode does not free it here; callers free the
    // whole container when this returns false.
    c->comp_hdr_block = b;
    c->comp_hdr = cram_decode_compression_header(fd, b);
    return c->comp_hdr != nullptr;
}

// Steps over one block: its header is read, its bytes skipped.
bool skipBlock(cram_fd* fd) {
    const int method = ioh_getc(fd->fp);
    const int type = ioh_getc(fd->fp);
    int32_t id, comp, uncomp;
    // The || chain reads the three integers in file order and stops at the first failure. Raw data
    // is stored as it is, so its two sizes must agree.
    if (method < 0 || type < 0 || itf8_read(fd, &id) < 0 || itf8_read(fd, &comp) < 0 || itf8_read(fd, &uncomp) < 0 ||
        comp < 0 || uncomp < 0 || (method == CRAM_RAW && comp != uncomp)) {
        printMessage("Malformed block header in CRAM file %s\n", displayName(fd->path ? fd->path : "").c_str());
        return false;
    }
    // From major version 3 a 4-byte checksum follows the data: with version 0x0300 and 1000
    // compressed bytes the step is 1004. The sum is 64 bits wide because a size near 2^31 - 1 plus
    // 4 would overflow an int.
    const int64_t size = int64_t(method == CRAM_RAW ? uncomp : comp) + ((fd->version >> 8) >= 3 ? 4 : 0);
    return cram_file_seek(fd, size, SEEK_CUR) == 0;
}

// Reads a slice's header block and steps over its data blocks; null on
// failure.
cram_slice_header* readSliceHeader(cram_fd* fd) {
    // On success the file stands just past the slice's last data block, which cram_index_build
    // relies on to measure the slice's size.
    cram_block* b = cram_block_read(fd);
    if (!b) return nullptr;
    if ((b->content_type != CRAM_MAPPED_SLICE && b->content_type != CRAM_UNMAPPED_SLICE) ||
        cram_uncompress_block(b) != 0) {
        printMessage("Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        cram_block_free(b);
        return nullptr;
    }
    cram_slice_header* h = cram_decode_slice_header(fd, b);
    // The block is released whether or not decoding worked; from here on only the decoded header
    // is needed.
    cram_block_free(b);
    if (!h) return nullptr;
    for (int32_t i = 0; i < h->num_blocks; ++i)
        if (!skipBlock(fd)) {
            cram_slice_header_free(h);
            return nullptr;
        }
    return h;
}

}  // namespace

// Highest reference id a .crai may name (16,777,215 references).
constexpr int kMaxIndexRefid = (1 << 24) - 2;

int cram_index_parse_line(const char* line, cram_index& out) {
    long long v[6];
    int n = 0;
    const char* p = line;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        if (!*p) break;
        const char* from = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
        // A seventh field is refused before it is stored, which keeps the write inside v.
        if (n == 6 || !readWholeNumber(from, size_t(p - from), v[n])) return -1;
        // The offset (field 4) is 64 bits; the others are 32.
        if (n != 3 && (v[n] < INT32_MIN || v[n] > INT32_MAX)) return -1;
        ++n;
    }
    if (n == 0) return 0;
    // Blank text has already returned 0, so this catches lines with one to five fields.
    if (n != 6) return -1;
    // A negative offset or size, or an end past the largest position, would
    // send a query elsewhere in the file.
    if (v[1] < 0 || v[2] < 0 || v[1] + v[2] - 1 > INT32_MAX || v[3] < 0 || v[4] < 0 || v[5] < 0) return -1;
    // out is written only once the whole line has passed, so a rejected or blank line leaves the
    // caller's entry as it was.
    out = cram_index{};
    out.refid = int(v[0]);
    out.start = int(v[1]);
    // The end is inclusive: start 100 with span 50 gives 149. A span of 0 gives an end one below
    // the start, so start 0 with span 0 ends at -1.
    out.end = int(v[1] + v[2] - 1);
    out.offset = v[3];
    out.slice = int(v[4]);
    out.len = int(v[5]);
    return 1;
}

int cram_index_load(cram_index** index, int* size, const char* path) {
    if (*index) return 0;
    char name[4096];
    // snprintf returns the length it needed, so a path too long for the buffer fails here and a
    // shortened name is never opened.
    if (snprintf(name, sizeof name, "%s.crai", path) >= int(sizeof name)) return -1;
    // n is the number of roots. Slot 0 belongs to reference -1 and is set up at once, so even an
    // empty index yields one valid root.
    int n = 1;
    cram_index* roots = static_cast<cram_index*>(calloc(1, sizeof(cram_index)));
    if (!roots) return -1;
    roots[0].refid = -1;
    roots[0].start = INT_MIN;
    roots[0].end = INT_MAX;
    // Open entries, outermost first; pointers into the roots and child
    // arrays are kept as paths of indexes, since the arrays move as they grow.
    std::vector<std::vector<int>> stack = {{}};
    int rootOf = 0;
    // Follows a path from the current root afresh at each call. The pointer it returns holds only
    // until the roots or a child array on that path grow.
    auto at = [&](const std::vector<int>& path) {
        cram_index* e = &roots[rootOf];
        for (int i : path) e = &e->children[i];
        return e;
    };
    IOHandle* fp = ioh_gzopen(name, "rb");
    if (!fp) {
        free(roots);
        return -1;
    }
    // Captures by reference, so it frees the roots and count as they are at the time of failure,
    // including after the array has moved.
    auto fail = [&]() {
        ioh_close(fp);
        cram_index_free(roots, n);
        return -1;
    };
    // Starting at -1 matches the root prepared above, so leading lines for reference -1 skip the
    // root setup.
    int lastRef = -1;
    char line[4096];
    int lineNo = 0;
    // A line longer than the buffer arrives in pieces, which are no entries.
    while (ioh_gets(line, sizeof line, fp)) {
        ++lineNo;
        cram_index e;
        const int parsed = cram_index_parse_line(line, e);
        if (parsed == 0) continue;
        const int refid = e.refid;
        // The table is indexed by reference: an id beyond any real header's
        // reference count is damage, not a reason to allocate gigabytes.
        if (parsed > 0 && (refid < -1 || refid > kMaxIndexRefid)) {
            printMessage("Malformed index file, refid %d\n", refid);
            return fail();
        }
        if (parsed < 0) {
            // The line as text for the terminal: its first 100 bytes, each
            // byte outside printable ASCII as an escape (a binary file given
            // as the index).
            std::string shown;
            // This n is the line's length and hides the root count inside this block.
            const size_t n = strcspn(line, "\r\n");
            for (size_t i = 0; i < n && i < 100; ++i) {
                // Going through an unsigned byte keeps values from 0x80 up from being
                // sign-extended, so 0xff prints as two hex digits and fits hex.
                const uint8_t c = uint8_t(line[i]);
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                shown += c == '\t'               ? std::string("\\t")
                         : c < 0x20 || c >= 0x7f ? std::string(hex)
                                                 : std::string(1, char(c));
            }
            if (n > 100) shown += "...";
            printMessage("Malformed index file %s at line %d: %s\n", displayName(name).c_str(), lineNo, shown.c_str());
            return fail();
        }
        if (refid != lastRef) {
            // Slot refid + 1 must exist. With one root and refid 5, the array grows to 7 slots and
            // the 6 new ones are zeroed.
            if (refid + 2 > n) {
                void* grown = realloc(roots, sizeof(cram_index) * size_t(refid + 2));
                if (!grown) return fail();
                // Only the roots move here; their child arrays are separate allocations and remain
                // valid.
                roots = static_cast<cram_index*>(grown);
                // Zeroed slots serve references that have no lines: they have no children to
                // search or free, and a zero start marks a root not yet set up.
                memset(roots + n, 0, sizeof(cram_index) * size_t(refid + 2 - n));
                n = refid + 2;
            }
            cram_index* root = &roots[refid + 1];
            // A reference whose lines come back after another's keeps what
            // it had: its root is set up only the first time.
            if (root->refid == 0 && root->nslice == 0 && root->start == 0) {
                root->refid = refid;
                root->start = INT_MIN;
                root->end = INT_MAX;
            }
            rootOf = refid + 1;
            // The single empty path stands for the root itself. A reference that comes back starts
            // again at its root, so its new lines do not nest under its earlier entries.
            stack.assign(1, {});
            lastRef = refid;
        }
        while (stack.size() > 1 && !contains(at(stack.back()), e.start, e.end)) stack.pop_back();
        // The root is never popped, so a parent is always found. After 100-500 and its child
        // 150-200, an entry 180-260 pops 150-200, since 260 is past 200, and becomes a second
        // child of 100-500.
        cram_index* parent = at(stack.back());
        if (!addChild(parent, e)) return fail();
        std::vector<int> path = stack.back();
        // addChild has just raised nslice, so the new entry's index is one less.
        path.push_back(parent->nslice - 1);
        stack.push_back(std::move(path));
    }
    // The read loop ends the same way on an error as at the end of the file, so the error state is
    // asked for, and before the close, as the handle is gone afterwards.
    const bool damaged = ioh_error(fp) != 0;
    if (ioh_close(fp) < 0 || damaged) {
        printMessage("Failed to read file %s\n", displayName(name).c_str());
        // The handle is already closed here, so fail, which closes it too, cannot be used.
        cram_index_free(roots, n);
        return -1;
    }
    *index = roots;
    *size = n;
    return 0;
}

// Null is accepted. size must be the count that cram_index_load returned, since the walk over the
// roots depends on it.
void cram_index_free(cram_index* index, int size) {
    if (!index) return;
    for (int i = 0; i < size; ++i) freeChildren(&index[i]);
    free(index);
}

cram_index* cram_index_query(cram_index* index, int size, int refid, int pos, cram_index* from) {
    // Reference -1 uses slot 0, so the last valid refid is size - 2. This check applies even when
    // from is given.
    if (!index || refid < -1 || refid + 1 >= size) return nullptr;
    cram_index* e = from ? from : &index[refid + 1];
    if (e->nslice == 0) return nullptr;
    for (int i = 0; i < e->nslice; ++i) {
        cram_index* child = &e->children[i];
        // The scan relies on children being ordered by start. With children 100-200 and 300-400,
        // position 250 stops at the second and returns the first, while position 50 returns the
        // first itself.
        if (child->start > pos) return i == 0 ? child : child - 1;
        if (child->start <= pos && pos <= child->end) return child;
    }
    return &e->children[e->nslice - 1];
}

int cram_index_seek(cram_fd* fd, const int32_t range[3]) {
    // range[0] is the reference id and range[1] the start position; the range's end plays no part
    // in choosing the slice.
    cram_index* e = cram_index_query(static_cast<cram_index*>(fd->index), fd->index_size, range[0], range[1], nullptr);
    if (!e) return -1;
    // The fallback moves relative to the current position, which reaches e->offset when the file
    // stands at first_container.
    if (cram_file_seek(fd, e->offset, SEEK_SET) != 0 &&
        cram_file_seek(fd, e->offset - fd->first_container, SEEK_CUR) != 0)
        return -1;
    // Dropped only after a seek has succeeded, so a failed call leaves the container being read in
    // place.
    dropContainer(fd);
    fd->ooc = 0;
    fd->eof = 0;
    return 0;
}

namespace {

// Slice `slice` of a container being written, or null.
const cram_slice* writtenSlice(const cram_container* c, int slice) {
    if (!c || slice < 0) return nullptr;
    if (c->slices && slice < c->max_slice && c->slices[slice]) return c->slices[slice];
    // curr_slice is one past the slice held in c->slice: with curr_slice 3, the slice in memory is
    // index 2.
    if (c->slice && c->curr_slice == slice + 1) return c->slice;
    return nullptr;
}

}  // namespace

// The outputs are written only on success. Sizes are gaps between landmarks: with landmarks 200
// and 900 and a container length of 1500, the two slices measure 700 and 600 bytes.
int cram_container_slice_info(const cram_container* c, int slice, int32_t* refid, int32_t* start, int32_t* span,
                              int32_t* sliceOffset, int32_t* sliceSize) {
    if (!c || slice < 0 || slice >= c->num_landmarks || !c->landmark) return -1;
    const cram_slice* s = writtenSlice(c, slice);
    if (!s || !s->hdr) return -1;
    *refid = s->hdr->ref_seq_id;
    *start = s->hdr->ref_seq_start;
    *span = s->hdr->ref_seq_span;
    *sliceOffset = c->landmark[slice];
    *sliceSize = (slice + 1 < c->num_landmarks ? c->landmark[slice + 1] : c->length) - c->landmark[slice];
    return 0;
}

// Null past the last run lets a caller count run up from 0 until it gets null.
const cram_ref_run* cram_container_slice_run(const cram_container* c, int slice, int run) {
    const cram_slice* s = writtenSlice(c, slice);
    return s && run >= 0 && run < s->nref_runs ? &s->ref_runs[run] : nullptr;
}

namespace {

// The index of the slice whose landmark is `value` (byLandmark) or the
// slice `value` itself; -1 with the landmark message when there is none.
int sliceIndexOf(const cram_container* c, int64_t containerOffset, int value, int byLandmark) {
    // A landmark is searched for by value and a miss prints a message; an index is only checked
    // against the range and a miss is silent.
    if (byLandmark) {
        for (int32_t i = 0; i < c->num_landmarks; ++i)
            if (c->landmark[i] == value) return i;
        printMessage(
            "slice offset within container does not match to numbers in landmarks: container offset %lld, "
            "slice offset %d\n",
            static_cast<long long>(containerOffset), value);
        return -1;
    }
    return value >= 0 && value < c->num_landmarks ? value : -1;
}

}  // namespace

int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int value, int byLandmark) {
    cram_container* c = fd->ctr;
    int i;
    // A container already loaded from this offset is kept, which saves reading its header and
    // compression header again.
    if (c && c->file_pos == containerOffset) {
        i = sliceIndexOf(c, containerOffset, value, byLandmark);
        if (i < 0) return -3;
        // The slice is already decoded, so going back to its first record needs no file access.
        if (c->slice && c->curr_slice == i + 1) {
            cram_file_count(fd, CRAM_REWIND_SLICES, 1);
            c->curr_rec = 0;
            c->slice->curr_rec = 0;
            fd->ooc = 0;
            fd->eof = 0;
            return 0;
        }
        if (c->slice) {
            cram_file_count(fd, CRAM_DROPPED, c->slice->hdr->num_records - c->slice->curr_rec);
            cram_slice_free(c->slice);
            // A later failure returns with this container still in fd, so the pointer must not be
            // left at the freed slice, which dropContainer would read.
            c->slice = nullptr;
        }
    } else {
        if (cram_file_seek(fd, containerOffset, SEEK_SET) != 0) return -2;
        // Clears fd->ctr, so the failure returns below leave fd without a container and not with a
        // freed one.
        dropContainer(fd);
        c = cram_container_read(fd);
        if (!c) return -2;
        if (!readCompressionHeader(fd, c)) {
            cram_container_free(c);
            return -2;
        }
        i = sliceIndexOf(c, containerOffset, value, byLandmark);
        if (i < 0) {
            cram_container_free(c);
            return -3;
        }
        // fd takes ownership only once the headers are read and the slice index is known; until
        // then each failure path frees c itself.
        fd->ctr = c;
    }
    // From here on fd->ctr is c, with no slice being read.
    c->curr_slice = i;
    // Landmarks count from the end of the container header, whose size is c->offset: container
    // 1000, header 30 and landmark 200 give 1230.
    if (cram_file_seek(fd, containerOffset + c->offset + c->landmark[i], SEEK_SET) != 0) return -1;
    cram_slice* s = cram_slice_read(fd);
    if (!s) {
        printMessage("failed to read slice\n");
        return -1;
    }
    int decoded;
    // Nothing else refers to s yet, so it would leak if an exception passed through uncaught.
    try {
        decoded = cram_decode_slice(fd, c, s, fd->header);
    } catch (...) {
        cram_slice_free(s);
        throw;
    }
    if (decoded != 0) {
        printMessage("failed to decode slice\n");
        cram_slice_free(s);
        return -1;
    }
    s->curr_rec = 0;
    // Attached only after a full decode, so a damaged slice never passes the test for a slice
    // already in memory on a later call.
    c->slice = s;
    c->curr_slice = i + 1;
    c->curr_rec = 0;
    fd->ooc = 0;
    fd->eof = 0;
    return 0;
}

int cram_index_build(cram_fd* fd, const char* path) {
    // 4090 characters plus the five of ".crai" and the terminator fill 4096 bytes, the size of the
    // name buffer in cram_index_load.
    if (strlen(path) > 4090) return -1;
    const std::string name = std::string(path) + ".crai";
    IOHandle* out = ioh_gzopen(name.c_str(), "wb");
    if (!out) {
        printMessage("Failed to open file %s, %s\n", displayName(name).c_str(), strerror(errno));
        return -1;
    }
    // Closes the output and marks fd as failed, so it must run at most once, and not after the
    // close at the end.
    auto fail = [&](int result) {
        ioh_close(out);
        cram_set_err(fd, CRAM_ERR_IO);
        return result;
    };
    // Only the variable's presence matters; its value is not looked at.
    const bool checkCounter = getenv("cram_check_record_counter") != nullptr;
    int64_t records = 0;
    char line[128];
    auto put = [&](int32_t ref, int32_t start, int32_t span, int64_t offset, int32_t landmark, int32_t size) {
        // The longest possible line, with six fields at full width, is 81 characters, so line
        // cannot be cut short.
        const int n =
            snprintf(line, sizeof line, "%d\t%d\t%d\t%ld\t%d\t%d\n", ref, start, span, long(offset), landmark, size);
        return ioh_write(line, 1, size_t(n), out) == size_t(n);
    };
    for (;;) {
        // Taken before the header is read, because index lines and landmark checks both count from
        // the container's first byte.
        const long containerPos = ioh_tell(fd->fp);
        cram_container* c = cram_container_read(fd);
        if (!c) {
            // A null container is the normal end of the file unless the error state is set.
            if (fd->err) return fail(-1);
            break;
        }
        const bool isEof = c->num_records == 0 && c->ref_seq_id == -1 && c->ref_seq_start == kCramEofStart;
        cram_block* b = c->length > 0 ? cram_block_read(fd) : nullptr;
        if (!b) {
            // An end marker without any data has no compression header to read and is passed over;
            // any other container lacking that first block ends the build with 1.
            const bool emptyEof = isEof && c->length == 0;
            cram_container_free(c);
            if (emptyEof) continue;
            return fail(1);
        }
        c->comp_hdr_block = b;
        if (b->content_type != CRAM_COMPRESSION_HEADER || cram_uncompress_block(b) != 0 ||
            !(c->comp_hdr = cram_decode_compression_header(fd, b))) {
            cram_container_free(c);
            return fail(-1);
        }
        // The counter must equal the records in the slices before it: after two containers of
        // 10000 records, the third has to say 20000.
        if (checkCounter && !isEof && c->record_counter != records) {
            printMessage("Record counter mismatch: container at %ld counts %lld, %lld records before it\n",
                         containerPos, static_cast<long long>(c->record_counter), static_cast<long long>(records));
            cram_container_free(c);
            return fail(-1);
        }
        for (int32_t j = 0; j < c->num_landmarks; ++j) {
            const long pos = ioh_tell(fd->fp);
            if (pos != containerPos + c->offset + c->landmark[j]) {
                printMessage("CRAM slice at %ld is not where its container's landmark puts it\n", pos);
                cram_container_free(c);
                return fail(-1);
            }
            // Only the slice header is decoded; the data blocks are stepped
            // over by their headers, unless the slice holds several
            // references and its records must be read.
            cram_slice_header* h = readSliceHeader(fd);
            if (!h) {
                cram_container_free(c);
                return fail(-1);
            }
            records += h->num_records;
            // Must be taken before the seek back below, while the file still stands at the slice's
            // end.
            const int32_t size = int32_t(ioh_tell(fd->fp) - pos);
            bool ok = true;
            // A reference id of -2 marks a slice with several references, whose header alone
            // cannot give their ranges. It is read again from its start and decoded.
            if (h->ref_seq_id == -2) {
                cram_slice* s = nullptr;
                if (cram_file_seek(fd, pos, SEEK_SET) != 0 || !(s = cram_slice_read(fd))) {
                    cram_slice_header_free(h);
                    cram_container_free(c);
                    return fail(-1);
                }
                int decoded = -1;
                try {
                    decoded = cram_decode_slice(fd, c, s, fd->header);
                } catch (...) {
                    decoded = -1;
                }
                // A slice that cannot be decoded gets no lines.
                if (decoded == 0) {
                    if (cram_slice_ref_runs(s, s->hdr->num_records) != 0) {
                        cram_slice_free(s);
                        cram_slice_header_free(h);
                        cram_container_free(c);
                        return fail(-1);
                    }
                    for (int32_t k = 0; ok && k < s->nref_runs; ++k) {
                        const cram_ref_run& run = s->ref_runs[k];
                        // Lines of one slice differ only in reference, start and span; they share
                        // the container offset, landmark and size.
                        ok = put(run.ref_index, run.start, run.span, containerPos, c->landmark[j], size);
                    }
                } else {
                    // Clears the error left by the failed decode, which would otherwise make the
                    // end-of-file test and the final return report failure for the whole build.
                    fd->err = 0;
                }
                cram_slice_free(s);
            } else {
                ok = put(h->ref_seq_id, h->ref_seq_start, h->ref_seq_span, containerPos, c->landmark[j], size);
            }
            cram_slice_header_free(h);
            if (!ok) {
                // A negative code is zlib's own; any other is treated as an errno value.
                const int code = ioh_error(out);
                printMessage("Failed to write to file %s, %s\n", displayName(name).c_str(),
                             code < 0 ? zlibErrorText(code) : strerror(code));
                cram_container_free(c);
                return fail(-1);
            }
        }
        const long dataEnd = containerPos + c->offset + c->length;
        cram_container_free(c);
        // The next pass reads a container header from wherever the file stands, so a mismatch must
        // stop the walk here.
        if (ioh_tell(fd->fp) != dataEnd) {
            printMessage("CRAM container at %ld does not end where its length says\n", containerPos);
            return fail(-1);
        }
    }
    // Compressed output is still buffered until the close, so a full disk may show up only now.
    const int closed = ioh_close(out);
    if (closed < 0) {
        printMessage("Failed to write to file %s, %s\n", displayName(name).c_str(), strerror(errno));
        cram_set_err(fd, CRAM_ERR_IO);
        return -1;
    }
    return fd->err ? -1 : 0;
}
