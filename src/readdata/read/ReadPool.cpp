#include "readdata/read/ReadPool.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "base/RunActivity.h"
#include "base/ThreadLocalObject.h"

namespace {

// Classes: 32-byte steps up to 1 KiB, then four per power of two up to
// 16 MiB (at most a quarter of a block unused).
constexpr size_t kSmallStep = 32;
constexpr int kSmallClasses = 32;
constexpr size_t kSmallMax = kSmallStep * kSmallClasses;
static_assert(kSmallStep == 32 && kSmallMax == 1024, "ReadPool::roundedSize rounds small blocks the same way");
constexpr int kSmallMaxLog = 10;
constexpr int kLargestLog = 24;
constexpr int kClasses = kSmallClasses + (kLargestLog - kSmallMaxLog) * 4;
static_assert(size_t(kSmallClasses) == ReadPool::kSmallClasses, "the inline paths of ReadPool see the small classes");
constexpr size_t kKeptBytesMax = ReadPool::kKeptBytesMax;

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

// A free block's first word links the next free block (as the inline
// paths of ReadPool have it).
struct FreeBlock {
    void* next;
};
inline FreeBlock* asFree(void* b) { return static_cast<FreeBlock*>(b); }

// Blocks of up to kSlabBlockMax bytes are carved from slabs of kSlabBytes,
// mapped at a huge-page boundary and filled in by the kernel in one call:
// a sweep that holds tens of thousands of fresh reads at once (the batch of
// reads without coordinates) otherwise pays a page fault every few reads.
// Slab memory is never unmapped; what a thread cannot keep goes to the
// process-wide spare lists below, which every thread draws from.
constexpr size_t kSlabBytes = size_t(2) << 20;
constexpr size_t kSlabBlockMax = size_t(64) << 10;
constexpr int kSlabClasses = kSmallClasses + (16 - kSmallMaxLog) * 4;  // up to 64 KiB

// Sanitizer builds keep a poisoned gap behind every slab block, and poison
// free blocks past their link, so that overruns and uses after release are
// still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kRedzone = 32;
void poison(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
constexpr size_t kRedzone = 0;
void poison(void*, size_t) {}
void unpoison(void*, size_t) {}
#endif

bool fromSlab(int c) { return c >= 0 && c < kSlabClasses; }

// A slab's part not carved yet.
struct SlabRest {
    char* next = nullptr;
    char* end = nullptr;
};

char* mapSlab() {
    // Twice the size, trimmed to an aligned slab.
    const size_t length = 2 * kSlabBytes;
    void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throwOutOfMemory();
    const uintptr_t base = uintptr_t(m);
    const uintptr_t slab = (base + kSlabBytes - 1) & ~(kSlabBytes - 1);
    if (slab > base) munmap(m, slab - base);
    if (base + length > slab + kSlabBytes)
        munmap(reinterpret_cast<void*>(slab + kSlabBytes), base + length - slab - kSlabBytes);
    madvise(reinterpret_cast<void*>(slab), kSlabBytes, MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
    // Refused by older kernels: the pages then come one fault at a time.
    madvise(reinterpret_cast<void*>(slab), kSlabBytes, MADV_POPULATE_WRITE);
#endif
    poison(reinterpret_cast<void*>(slab), kSlabBytes);
    return reinterpret_cast<char*>(slab);
}

// Takes a block of class c from `rest`, mapping a new slab when it is short.
void* carve(SlabRest& rest, int c, std::vector<SlabRest>* spares) {
    const size_t need = classSize(c) + kRedzone;
    if (size_t(rest.end - rest.next) < need) {
        if (spares && !spares->empty()) {
            rest = spares->back();
            spares->pop_back();
        }
        if (size_t(rest.end - rest.next) < need) {
            rest.next = mapSlab();
            rest.end = rest.next + kSlabBytes;
        }
    }
    void* b = rest.next;
    rest.next += need;
    return b;
}

// Slab blocks no thread keeps, and the uncarved rests of the slabs of
// threads that have ended.
struct Spares {
    std::mutex mutex;
    void* heads[kSlabClasses] = {};
    // Blocks in heads[c], readable without the lock.
    std::atomic<size_t> blocks[kSlabClasses] = {};
    std::vector<SlabRest> rests;
    SlabRest shared;  // carved from by threads without a pool
};

Spares& spares() {
    static Spares* s = new Spares;  // used by threads ending after exit began
    return *s;
}

void pushSpare(Spares& s, int c, void* block) {
    asFree(block)->next = s.heads[c];
    s.heads[c] = block;
    s.blocks[c].fetch_add(1, std::memory_order_relaxed);
}

void* popSpare(Spares& s, int c) {
    void* b = s.heads[c];
    if (b) {
        s.heads[c] = asFree(b)->next;
        s.blocks[c].fetch_sub(1, std::memory_order_relaxed);
    }
    return b;
}

// Freed blocks by class (the small ones where ReadPool's inline paths take
// and give them); slab blocks and the slab rest go to the spares with the
// pool, the others back to malloc.
struct Pool {
    ReadPool::SmallLists small;
    void* large[kClasses - kSmallClasses] = {};
    SlabRest slab;
    void*& head(int c) { return c < kSmallClasses ? small.heads[c] : large[c - kSmallClasses]; }
    ~Pool();
};

}  // namespace

// The thread's lists as the inline paths see them.
struct ReadPoolAccess {
    static void publish(ReadPool::SmallLists* lists) { ReadPool::lists_ = lists; }
};

namespace {

Pool::~Pool() {
    ReadPoolAccess::publish(nullptr);
    Spares& s = spares();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (int c = 0; c < kClasses; ++c)
        while (void* b = head(c)) {
            head(c) = asFree(b)->next;
            if (fromSlab(c))
                pushSpare(s, c, b);
            else
                std::free(b);
        }
    if (slab.next < slab.end) s.rests.push_back(slab);
}

// This thread's pool, null once the thread is exiting (a read deleted late
// in the exit then gives its block straight to the spares or to malloc).
Pool* pool() {
    Pool* p = ThreadLocalObject<Pool>::get();
    ReadPoolAccess::publish(p ? &p->small : nullptr);
    return p;
}

void* mallocOrThrow(size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throwOutOfMemory();
    return p;
}

// A slab block of class c when this thread has none free: a spare one, else
// a new one from the thread's slab (or the shared one without a pool).
void* newSlabBlock(Pool* p, int c) {
    Spares& s = spares();
    if (s.blocks[c].load(std::memory_order_relaxed) > 0 || !p) {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (void* b = popSpare(s, c)) return b;
        if (!p) return carve(s.shared, c, &s.rests);
    }
    if (size_t(p->slab.end - p->slab.next) < classSize(c) + kRedzone) {
        // Once a slab: continue an ended thread's slab before mapping one.
        std::lock_guard<std::mutex> lock(s.mutex);
        return carve(p->slab, c, &s.rests);
    }
    return carve(p->slab, c, nullptr);
}

}  // namespace

size_t ReadPool::largeRoundedSize(size_t n) {
    int c = classOf(n);
    return c < 0 ? n : classSize(c);
}

namespace {

// The paths of allocate and release that leave the thread's free lists,
// kept out of line so that the common pop and push stay short.
[[gnu::noinline]] void* allocateOutside(Pool* p, int c, size_t n) {
    if (c < 0) return mallocOrThrow(n);
    if (!fromSlab(c)) return mallocOrThrow(classSize(c));
    void* b = newSlabBlock(p, c);
    unpoison(b, classSize(c));
    return b;
}

[[gnu::noinline]] void releaseOutside(void* block, int c) {
    if (fromSlab(c)) {
        poison(static_cast<char*>(block) + sizeof(FreeBlock), classSize(c) - sizeof(FreeBlock));
        Spares& s = spares();
        std::lock_guard<std::mutex> lock(s.mutex);
        pushSpare(s, c, block);
    } else {
        std::free(block);
    }
}

}  // namespace

void* ReadPool::allocateElsewhere(size_t n) {
    int c = classOf(n);
    Pool* p = c < 0 ? nullptr : pool();
    if (p) {
        if (void* b = p->head(c)) {
            const size_t size = classSize(c);
            unpoison(b, size);
            __builtin_prefetch(asFree(b)->next, 1);
            p->head(c) = asFree(b)->next;
            p->small.kept -= size;
            return b;
        }
    }
    return allocateOutside(p, c, n);
}

void ReadPool::releaseElsewhere(void* block, size_t n) {
    if (!block) return;
    int c = classOf(n);
    Pool* p = c < 0 ? nullptr : pool();
    const size_t size = c < 0 ? n : classSize(c);
    if (!p || p->small.kept + size > kKeptBytesMax) {
        releaseOutside(block, c);
        return;
    }
    asFree(block)->next = p->head(c);
    p->head(c) = block;
    p->small.kept += size;
    if (fromSlab(c)) poison(static_cast<char*>(block) + sizeof(FreeBlock), size - sizeof(FreeBlock));
}

size_t ReadPool::keptBytes() {
    Pool* p = ThreadLocalObject<Pool>::existing();
    return p ? p->small.kept : 0;
}
