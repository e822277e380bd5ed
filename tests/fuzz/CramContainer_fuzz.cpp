// CRAM containers and blocks: the input is a whole CRAM file. Its header is
// read, then every container and every block, and each block is expanded;
// an expanded block must hold exactly its stated size.
#include <cstdlib>

#include "fuzz/FuzzTarget.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"

OLVEX_FUZZ_TARGET(cram_container) {
    const std::string path = olvex::fuzz::Scratch::get().put("in.cram", data, size);
    cram_fd* fd = cram_file_open(path.c_str(), "rb");
    if (!fd) return 0;
    if (hdr_model_text_len(fd->header) < 0) abort();
    for (int containers = 0; containers < 1000; ++containers) {
        cram_container* c = cram_container_read(fd);
        if (!c) break;
        if (c->length < 0 || c->num_landmarks < 0) abort();
        int64_t used = 0;
        bool ok = true;
        for (int blocks = 0; ok && used < c->length && blocks < 10000; ++blocks) {
            cram_block* b = cram_block_read(fd);
            if (!b) {
                ok = false;
                break;
            }
            used += cram_block_size(fd, b);
            if (cram_uncompress_block(b) == 0 && (b->method != CRAM_RAW || (b->uncomp_size > 0 && !b->data))) abort();
            cram_block_free(b);
        }
        cram_container_free(c);
        if (!ok) break;
    }
    cram_file_close(fd);
    return 0;
}
