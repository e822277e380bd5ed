// Driver of bench/read_cache_bench.sh: sweeps every contig of the inputs in
// 1000-base windows through one ReadCache, the way a worker thread of the
// traversal does, then takes the reads without coordinates in batches, and
// prints the number of records the cache turned into reads.
//   read_cache_bench in.bam [in2.bam ...]
// With --allocations first, it sweeps twice and prints what the second
// (warm) sweep asked the allocator for: the calls made while the cache
// filled its windows (the read path) per read, and those made while the
// reads were handed out into the caller's ReadList (one node per read).
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"

// A counting allocator for this driver only: the malloc family of the whole
// process (operator new included, which allocates through malloc) counts
// each call that hands out memory, then passes it on to the C library's own
// allocator. Only a run with --allocations counts: the timed runs do not pay
// for a locked add per call, which the peer does not make either.
namespace read_cache_bench {
namespace {
std::atomic<bool> counting{false};
std::atomic<uint64_t> allocationCalls{0};
inline void countCall() {
    if (counting.load(std::memory_order_relaxed)) allocationCalls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace
}  // namespace read_cache_bench

extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);
void __libc_free(void* p);

void* malloc(size_t n) noexcept {
    read_cache_bench::countCall();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
    read_cache_bench::countCall();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
    read_cache_bench::countCall();
    return __libc_realloc(p, n);
}
void free(void* p) noexcept { __libc_free(p); }
}

namespace read_cache_bench {

namespace {

struct Sweep {
    long handedOut = 0;
    int64_t records = 0;
    uint64_t fillCalls = 0;  // allocator calls inside fill / fillUnmapped
    uint64_t listCalls = 0;  // allocator calls inside getReads / getAllReads
};

Sweep sweep(ReadCache& cache) {
    constexpr Locus kWindow = 1000;
    ReadList reads;
    Sweep s;
    int64_t before = cache.recordCount;
    auto timed = [](uint64_t& calls, auto&& step) {
        uint64_t a = allocationCalls.load(std::memory_order_relaxed);
        auto r = step();
        calls += allocationCalls.load(std::memory_order_relaxed) - a;
        return r;
    };
    for (const Contig& c : cache.getInputSet()->contigs) {
        cache.setContig(c.name);
        for (Locus w = 0; w < Locus(c.length); w += kWindow) {
            timed(s.fillCalls, [&] {
                cache.fill(w, w + kWindow);
                return 0;
            });
            reads.clear();
            s.handedOut += timed(s.listCalls, [&] { return cache.getReads(w, w + kWindow, 0, reads); });
        }
    }
    cache.setContig("NO_COOR");
    while (timed(s.fillCalls, [&] { return cache.fillUnmapped(100000); }) > 0) {
        reads.clear();
        s.handedOut += timed(s.listCalls, [&] { return cache.getAllReads(0, reads); });
    }
    s.records = cache.recordCount - before;
    return s;
}

}  // namespace

}  // namespace read_cache_bench

int main(int argc, char** argv) {
    using namespace read_cache_bench;
    bool allocations = argc > 1 && std::strcmp(argv[1], "--allocations") == 0;
    int first = allocations ? 2 : 1;
    counting.store(allocations, std::memory_order_relaxed);
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--allocations] in.bam [in2.bam ...]\n", argv[0]);
        return 2;
    }
    try {
        std::vector<std::unique_ptr<BAMHandle>> owned;
        std::vector<BAMHandle*> inputs;
        for (int i = first; i < argc; ++i) {
            owned.emplace_back(BAMHandle::open(argv[i], nullptr, true));
            inputs.push_back(owned.back().get());
        }
        ReadCache cache(inputs, nullptr);
        Sweep s = sweep(cache);
        if (!allocations) {
            std::printf("%ld\n", s.handedOut > 0 ? long(s.records) : 0L);
            return 0;
        }
        Sweep warm = sweep(cache);
        if (warm.records != s.records) {
            std::fprintf(stderr, "the second sweep read %ld records, the first %ld\n", long(warm.records),
                         long(s.records));
            return 1;
        }
        std::printf("%ld %lu %lu\n", long(warm.records), (unsigned long)warm.fillCalls, (unsigned long)warm.listCalls);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s", e.what());
        return 1;
    }
    return 0;
}
