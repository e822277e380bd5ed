#include "readdata/read/ReadPool.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "base/ThreadLocalObject.h"

namespace {

// Classes: 32-byte steps up to 1 KiB, then four per power of two up to
// 16 MiB (at most a quarter of a block unused).
constexpr size_t kSmallStep = 32;
constexpr int kSmallClasses = 32;
constexpr size_t kSmallMax = kSmallStep * kSmallClasses;
constexpr int kSmallMaxLog = 10;
constexpr int kLargestLog = 24;
constexpr int kClasses = kSmallClasses + (kLargestLog - kSmallMaxLog) * 4;
// Free bytes a thread keeps at most: more than the reads of any window
// a worker holds at once in practice, far less than the process's memory.
constexpr size_t kKeptBytesMax = size_t(64) << 20;

// Class of a block of n bytes, -1 beyond the largest.
int classOf(size_t n) {
    if (n <= kSmallMax) return n == 0 ? 0 : int((n + kSmallStep - 1) / kSmallStep) - 1;
    int log = 63 - __builtin_clzll(uint64_t(n - 1));  // 2^log < n <= 2^(log+1)
    if (log >= kLargestLog) return -1;
    size_t step = size_t(1) << (log - 2);
    size_t k = (n - (size_t(1) << log) + step - 1) / step;  // 1..4
    return kSmallClasses + (log - kSmallMaxLog) * 4 + int(k) - 1;
}

size_t classSize(int c) {
    if (c < kSmallClasses) return size_t(c + 1) * kSmallStep;
    int log = kSmallMaxLog + (c - kSmallClasses) / 4;
    size_t k = size_t((c - kSmallClasses) % 4 + 1);
    return (size_t(1) << log) + k * (size_t(1) << (log - 2));
}

struct FreeBlock {
    FreeBlock* next;
};

// Freed blocks by class; the blocks go back to malloc with the pool.
struct Pool {
    FreeBlock* heads[kClasses] = {};
    size_t kept = 0;
    ~Pool() {
        for (FreeBlock*& head : heads)
            while (head) {
                FreeBlock* b = head;
                head = b->next;
                std::free(b);
            }
    }
};

// This thread's pool, null once the thread is exiting (a read deleted late
// in the exit then frees its block straight away).
Pool* pool() { return ThreadLocalObject<Pool>::get(); }

void* mallocOrThrow(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

size_t ReadPool::roundedSize(size_t n) {
    int c = classOf(n);
    return c < 0 ? n : classSize(c);
}

void* ReadPool::allocate(size_t n) {
    int c = classOf(n);
    if (c < 0) return mallocOrThrow(n);
    if (Pool* p = pool()) {
        if (FreeBlock* b = p->heads[c]) {
            // The blocks of reads dropped a window ago have often left the
            // cache: fetch the next one while this one is filled.
            __builtin_prefetch(b->next, 1);
            p->heads[c] = b->next;
            p->kept -= classSize(c);
            return b;
        }
    }
    return mallocOrThrow(classSize(c));
}

void ReadPool::release(void* block, size_t n) {
    if (!block) return;
    int c = classOf(n);
    Pool* p = c < 0 ? nullptr : pool();
    if (!p || p->kept + classSize(c) > kKeptBytesMax) {
        std::free(block);
        return;
    }
    auto* b = static_cast<FreeBlock*>(block);
    b->next = p->heads[c];
    p->heads[c] = b;
    p->kept += classSize(c);
}

size_t ReadPool::keptBytes() {
    Pool* p = ThreadLocalObject<Pool>::existing();
    return p ? p->kept : 0;
}
