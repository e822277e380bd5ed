// The one replacement of the global operator new and delete of the benchmark
// binaries: every benchmark that watches its allocations includes this
// header, in no more than one source file per binary (the never-run check
// of the test build compiles all benchmarks as one unit, so a second
// replacement in any of them would not compile there).
//
// It counts every operator new: the figure behind the "no allocation once
// warm" checks. With gTrackHeap set, it also keeps the heap bytes in use and
// their peak, by the usable size of each block; a benchmark that reads them
// sets it first thing in main, the others pay one relaxed load a call.
// Blocks allocated before it was set are subtracted when freed, so only
// differences mean anything: gHeapNow against an earlier gHeapNow, gHeapPeak
// against the gHeapNow stored into it. The replaced operator new allocates
// with malloc, so the replaced delete frees.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace olvex::bench {
inline std::atomic<long long> gAllocations{0};
inline std::atomic<bool> gTrackHeap{false};
inline std::atomic<long long> gHeapNow{0};
inline std::atomic<long long> gHeapPeak{0};
}  // namespace olvex::bench

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    olvex::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (olvex::bench::gTrackHeap.load(std::memory_order_relaxed)) {
        const long long size = static_cast<long long>(malloc_usable_size(p));
        const long long now = olvex::bench::gHeapNow.fetch_add(size) + size;
        long long peak = olvex::bench::gHeapPeak.load();
        while (now > peak && !olvex::bench::gHeapPeak.compare_exchange_weak(peak, now)) {
        }
    }
    return p;
}
void operator delete(void* p) noexcept {
    if (p && olvex::bench::gTrackHeap.load(std::memory_order_relaxed))
        olvex::bench::gHeapNow.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
