// .bai files: the input is the index; what loads is queried over every
// contig it names, and printed.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "readdata/bamimpl/BamIndex.h"
#include "readdata/iohandle/IOHandle.h"

OLVEX_FUZZ_TARGET(bai) {
    const std::string path = olvex::fuzz::Scratch::get().put("in.bam.bai", data, size);
    try {
        std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
        if (!in) return 0;
        BamIndex index(path.c_str());
        index.read(in.get(), path.c_str());
        index.readCount();
        index.noCoorOffset();
        std::vector<BamIndex::Chunk> chunks;
        for (int tid = 0; tid < 64; ++tid) {
            uint64_t mapped = 0, unmapped = 0;
            if (!index.contigReadCounts(tid, &mapped, &unmapped) && tid > 8) break;
            for (uint32_t beg : {0u, 16383u, 100000u, BamIndex::kMaxPosition - 1}) {
                chunks.clear();
                index.queryChunks(tid, beg, beg + 20000 > BamIndex::kMaxPosition ? BamIndex::kMaxPosition : beg + 20000,
                                  &chunks);
                BamIndexBase::IndexQueryResult result;
                index.query(tid, int(beg), int(beg + 1), &result);
            }
        }
        if (FILE* null = fopen("/dev/null", "w")) {
            index.print(null);
            fclose(null);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
