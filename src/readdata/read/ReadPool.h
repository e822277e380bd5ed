#pragma once
// Recycled memory for reads. A window sliding along a contig makes and drops
// reads by the thousand; the BAMRead objects and their record buffers
// therefore come from a per-thread pool of free blocks by size class,
// refilled by the reads dropped behind the window, so a warm sweep asks the
// system allocator for nothing.
//
// Blocks of up to 64 KiB are carved from 2 MiB slabs that the kernel fills
// in one call (a fresh block otherwise costs a page fault every few reads);
// larger ones come from malloc. A block freed on another thread than the one
// that took it simply joins that thread's pool. Blocks that would push a
// thread's kept bytes over its cap, and the blocks and uncarved slab rest of
// an ended thread, go to process-wide spare lists that every thread draws
// from (slab memory is never unmapped: the process keeps its peak), or back
// to free() when they came from malloc.
#include <cstddef>

class ReadPool {
public:
    // The size of the block handed out for `n` bytes: the size of n's class,
    // or n itself beyond the largest class.
    static size_t roundedSize(size_t n) {
        return n <= kSmallMax ? (n == 0 ? kSmallStep : (n + kSmallStep - 1) & ~(kSmallStep - 1)) : largeRoundedSize(n);
    }
    // A block of roundedSize(n) bytes; throws std::bad_alloc. Sanitizer
    // builds always take the out-of-line path, which poisons free blocks.
    static void* allocate(size_t n) {
#if !defined(__SANITIZE_ADDRESS__)
        // Inline: a free small block of this thread (every read of a sweep
        // takes one and gives one back).
        if (SmallLists* l = lists_; l && n <= kSmallMax) {
            const size_t c = n == 0 ? 0 : (n - 1) / kSmallStep;
            if (void* b = l->heads[c]) {
                void* next = *static_cast<void**>(b);
                // The blocks of reads dropped a window ago have often left
                // the cache: fetch the next one while this one is filled.
                __builtin_prefetch(next, 1);
                l->heads[c] = next;
                l->kept -= (c + 1) * kSmallStep;
                return b;
            }
        }
#endif
        return allocateElsewhere(n);
    }
    // Gives back a block taken for `n` (or roundedSize(n)) bytes; null is
    // accepted.
    static void release(void* p, size_t n) {
#if !defined(__SANITIZE_ADDRESS__)
        if (SmallLists* l = lists_; l && p && n <= kSmallMax) {
            const size_t c = n == 0 ? 0 : (n - 1) / kSmallStep;
            const size_t size = (c + 1) * kSmallStep;
            if (l->kept + size <= kKeptBytesMax) {
                *static_cast<void**>(p) = l->heads[c];
                l->heads[c] = p;
                l->kept += size;
                return;
            }
        }
#endif
        releaseElsewhere(p, n);
    }
    // Bytes this thread keeps in free blocks.
    static size_t keptBytes();

    // The classes of the small blocks: steps of kSmallStep bytes up to
    // kSmallMax.
    static constexpr size_t kSmallStep = 32;
    static constexpr size_t kSmallMax = 1024;
    static constexpr size_t kSmallClasses = kSmallMax / kSmallStep;
    // Free bytes a thread keeps at most: more than the reads of any window
    // a worker holds at once in practice, far less than the process's memory.
    static constexpr size_t kKeptBytesMax = size_t(64) << 20;

    // The free small blocks of a thread's pool (each block's first word
    // links the next), and the bytes the whole pool keeps free.
    struct SmallLists {
        void* heads[kSmallClasses] = {};
        size_t kept = 0;
    };

private:
    static size_t largeRoundedSize(size_t n);
    static void* allocateElsewhere(size_t n);
    static void releaseElsewhere(void* p, size_t n);
    // This thread's lists once its pool exists; null before and once the
    // thread is exiting.
    static inline thread_local SmallLists* lists_ = nullptr;
    friend struct ReadPoolAccess;
};

// A standard allocator over ReadPool, for containers of per-read nodes.
template <typename T>
struct ReadPoolAllocator {
    using value_type = T;
    ReadPoolAllocator() = default;
    template <typename U>
    ReadPoolAllocator(const ReadPoolAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(ReadPool::allocate(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { ReadPool::release(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const ReadPoolAllocator<U>&) const {
        return true;
    }
};
