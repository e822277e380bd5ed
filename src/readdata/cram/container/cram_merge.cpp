/*
 * Appends containers from one CRAM file to another without decoding any record. Each container is
 * gone through twice: the first pass decodes its compression header and slice headers and checks
 * that landmarks and length match the real file positions. Then the slices are renumbered for the
 * output, index lines are printed, and the input is moved back so that the slice data can be
 * copied. Nothing of a container is written until all its checks have passed, but containers
 * appended earlier stay in the output when a later one fails.
 */
#include "readdata/cram/container/cram_merge.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/Printer.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_encode.h"
#include "readdata/cram/container/cram_file.h"
#include "readdata/cram/container/cram_record.h"
#include "readdata/cram/container/ioh.h"

namespace {

// A copy of a block as stored, for decoding while the original is written
// back unchanged.
cram_block* copyBlock(const cram_block* b) {
    cram_block* c = cram_block_new(b->content_type, b->content_id);
    if (!c) return nullptr;
    // A raw block holds uncomp_size bytes, any other holds comp_size: a compressed block of 400
    // bytes that expands to 1000 is copied as 400.
    const size_t n = size_t(b->method == CRAM_RAW ? b->uncomp_size : b->comp_size);
    c->method = c->orig_method = b->method;
    c->comp_size = b->comp_size;
    c->uncomp_size = b->uncomp_size;
    if (n > 0 && cram_block_append(c, b->data, n) != 0) {
        cram_block_free(c);
        return nullptr;
    }
    c->byte = 0;
    return c;
}

// Reads the compression header of the container at the file's position
// into c (its block as stored, and decoded). 0 or -1.
int readMergedCompressionHeader(cram_fd* in, cram_container* c) {
    cram_block* b = cram_block_read(in);
    if (!b) return -1;
    if (b->content_type != CRAM_COMPRESSION_HEADER) {
        printMessage("Unexpected block of type %s\n", cram_content_type_name(b->content_type));
        cram_set_err(in, CRAM_ERR_IO);
        cram_block_free(b);
        return -1;
    }
    // Expansion is done on a copy, because the container must keep the block in its stored form.
    cram_block* plain = copyBlock(b);
    if (!plain || cram_uncompress_block(plain) != 0) {
        cram_set_err(in, CRAM_ERR_IO);
        cram_block_free(plain);
        cram_block_free(b);
        return -1;
    }
    c->comp_hdr = cram_decode_compression_header(in, plain);
    cram_block_free(plain);
    // The container holds b from here on, even when decoding failed, so this function no longer
    // frees it.
    c->comp_hdr_block = b;
    return c->comp_hdr ? 0 : -1;
}

}  // namespace

int cram_merge_file(cram_fd* out, cram_fd* in, FILE* index) {
    int64_t pos = 0;
    for (;;) {
        // Null stands for both a plain end of file and a read error; in->err tells them apart.
        cram_container* c = cram_container_read(in);
        if (!c) {
            if (in->err) {
                errno = in->err_errno ? in->err_errno : errno;
                printMessage("Cram container read: %s\n", strerror(errno));
                return -1;
            }
            break;
        }
        // The end marker stops the loop without being copied, so the output gets none from here.
        if (in->empty_container) {
            cram_container_free(c);
            break;
        }
        auto fail = [&]() {
            cram_container_free(c);
            return -1;
        };
        pos = c->file_pos;
        // Landmarks and length count from here: with file_pos 1000 and offset 20, a landmark of
        // 300 puts its slice at 1320.
        const int64_t dataStart = pos + c->offset;
        if (readMergedCompressionHeader(in, c) != 0) return fail();
        // One entry is requested even for no landmarks, since calloc of zero items may return null
        // and look like a failure.
        c->slices =
            static_cast<cram_slice**>(calloc(size_t(c->num_landmarks > 0 ? c->num_landmarks : 1), sizeof(cram_slice*)));
        if (!c->slices) return fail();
        c->max_slice = c->num_landmarks;
        std::vector<int64_t> headerSize(size_t(c->num_landmarks));
        const int64_t firstSlice = ioh_tell(in->fp);
        for (int32_t j = 0; j < c->num_landmarks; ++j) {
            if (ioh_tell(in->fp) != dataStart + c->landmark[j]) {
                printMessage("Slice %d of the container at %ld is not where its landmark says\n", int(j), long(pos));
                cram_set_err(in, CRAM_ERR_IO);
                return fail();
            }
            cram_slice* s = cram_slice_read(in);
            if (!s) return fail();
            c->slices[j] = s;
            c->curr_slice = j + 1;
            // This is the header's size in the input, so it must be taken before
            // cram_renumber_slices runs.
            headerSize[size_t(j)] = cram_block_size(in, s->hdr_block);
            s->data_size = 0;
            for (int32_t k = 0; k < s->hdr->num_blocks; ++k) s->data_size += cram_block_size(in, s->block[k]);
            // The data sizes are summed above because this call frees the blocks. Only the headers
            // of earlier slices stay in memory.
            cram_slice_release(s);
        }
        const int64_t end = dataStart + c->length;
        if (ioh_tell(in->fp) != end) {
            printMessage("The container at %ld holds bytes its slices do not account for\n", long(pos));
            cram_set_err(in, CRAM_ERR_IO);
            return fail();
        }
        // This must come before the index lines, which print the landmarks and header sizes that
        // hold for the output.
        if (cram_renumber_slices(out, c) != 0) return fail();
        // Taken before anything of this container is written, so it is the container's own offset
        // in the output.
        const long at = ioh_tell(out->fp);
        if (index) {
            for (int32_t j = 0; j < c->curr_slice; ++j) {
                const cram_slice* s = c->slices[j];
                fprintf(index, "%d\t%d\t%d\t%ld\t%d\t%d\n", s->hdr->ref_seq_id, s->hdr->ref_seq_start,
                        s->hdr->ref_seq_span, at, c->landmark[j],
                        int(cram_block_size(out, s->hdr_block) + s->data_size));
            }
        }
        // The first pass left the input at the container's end, so it goes back to the first slice
        // for the copy.
        if (ioh_seek(in->fp, long(firstSlice), SEEK_SET) != 0 ||
            cram_container_write_copy(out, c, headerSize.data(), in->fp) != 0)
            return fail();
        cram_container_free(c);
        // The next container is read from the checked end, wherever the copy left the input.
        if (ioh_seek(in->fp, long(end), SEEK_SET) != 0) {
            cram_set_err(in, CRAM_ERR_IO);
            return -1;
        }
    }
    return in->err ? -1 : 0;
}
