// SAM header text for the CRAM header model: what parses is rebuilt, copied,
// edited and converted; the copy's text must equal the rebuilt text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/FuzzTarget.h"
#include "readdata/cram/CramBamConvert.h"
#include "readdata/cram/container/hdr_model.h"

OLVEX_FUZZ_TARGET(sam_header) {
    // The parser reads up to a NUL when told length 0: give it the bytes
    // with one, and the exact length.
    const std::string text(reinterpret_cast<const char*>(data), size);
    hdr_model* h = hdr_model_from_text(text.c_str(), int64_t(text.size()));
    if (!h) return 0;
    if (hdr_model_rebuild(h) != 0) abort();
    hdr_model* copy = hdr_model_dup(h);
    if (!copy || hdr_model_text_len(copy) != hdr_model_text_len(h) ||
        memcmp(hdr_model_text(copy), hdr_model_text(h), size_t(hdr_model_text_len(h))) != 0)
        abort();
    hdr_model_release(copy);
    if (hdr_model_add_pg(h, "olvex", "VN", "1", nullptr) != 0) abort();
    if (h->nref > 0) {
        hdr_line* sq = hdr_model_find_line(h, "SQ", "SN", h->ref[0].name ? h->ref[0].name : "");
        if (sq && hdr_model_update_tags(h, sq, "M5", "0123456789abcdef", nullptr) != 0) abort();
    }
    if (hdr_model_rebuild(h) != 0) abort();
    bam_header_rec* bam = cram_make_bam_header(h);
    if (!bam) abort();
    bam_header_free(bam);
    free(bam);
    hdr_model_release(h);
    return 0;
}
