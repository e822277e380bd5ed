// .crai files: the input is the index (gzip or plain text); what loads is
// queried for every reference it names and around its slices, compared with
// itself, and turned into a .bai.
#include <cstdio>
#include <stdexcept>

#include "fuzz/FuzzTarget.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/container/cram_index.h"

OLVEX_FUZZ_TARGET(crai) {
    const std::string path = olvex::fuzz::Scratch::get().put("in.cram.crai", data, size);
    const std::string cram = path.substr(0, path.size() - 5);
    cram_index* index = nullptr;
    int n = 0;
    if (cram_index_load(&index, &n, cram.c_str()) != 0) return 0;
    for (int refid = -2; refid <= n && refid < 64; ++refid) {
        for (int pos : {-1, 0, 1, 1000, 1 << 29, 2147483647}) {
            cram_index* e = cram_index_query(index, n, refid, pos, nullptr);
            // Down through the nested slices, as a reader going forward would.
            for (int depth = 0; e && e->nslice > 0 && depth < 64; ++depth)
                e = cram_index_query(index, n, refid, pos, e);
        }
    }
    if (FILE* null = fopen("/dev/null", "w")) {
        cramIndexCompare(index, index, n, null);
        fclose(null);
    }
    cram_index_free(index, n);
    try {
        cram_index_to_bai(path.c_str(), olvex::fuzz::Scratch::get().path("out.bai").c_str(), 64);
    } catch (const std::exception&) {
    }
    return 0;
}
