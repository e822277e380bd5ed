// Driver of bench/read_cache_bench.sh: sweeps every contig of the inputs in
// 1000-base windows through one ReadCache, the way a worker thread of the
// traversal does, then takes the reads without coordinates in batches, and
// prints the number of records the cache turned into reads.
//   read_cache_bench in.bam [in2.bam ...]
#include <cstdio>
#include <list>
#include <memory>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s in.bam [in2.bam ...]\n", argv[0]);
        return 2;
    }
    try {
        std::vector<std::unique_ptr<BAMHandle>> owned;
        std::vector<BAMHandle*> inputs;
        for (int i = 1; i < argc; ++i) {
            owned.emplace_back(BAMHandle::open(argv[i], nullptr, true));
            inputs.push_back(owned.back().get());
        }
        ReadCache cache(inputs, nullptr);
        constexpr Locus kWindow = 1000;
        std::list<Read*> reads;
        long handedOut = 0;
        for (const Contig& c : cache.getInputSet()->contigs) {
            cache.setContig(c.name);
            for (Locus w = 0; w < Locus(c.length); w += kWindow) {
                cache.fill(w, w + kWindow);
                reads.clear();
                handedOut += cache.getReads(w, w + kWindow, 0, reads);
            }
        }
        cache.setContig("NO_COOR");
        while (cache.fillUnmapped(100000) > 0) {
            reads.clear();
            handedOut += cache.getAllReads(0, reads);
        }
        std::printf("%ld\n", handedOut > 0 ? long(cache.recordCount) : 0L);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
