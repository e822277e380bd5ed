// Counts every operator new of the benchmark binary that includes this
// header (exactly one source file per binary may): the figure behind the
// "no allocation once warm" checks. The replaced operator new allocates with
// malloc, so the replaced delete frees.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace olvex::bench {
inline std::atomic<long long> gAllocations{0};
}

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    olvex::bench::gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
