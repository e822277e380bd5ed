/*
 * Hands out memory from three kinds of store: pools that carve strings or equal-sized elements out
 * of malloc'ed blocks, a text buffer that grows as it is formatted into, and a locked bin of large
 * buffers. Both pools add blocks through one helper and free them only when the pool is destroyed,
 * so a pointer handed out stays put. In the bin, buffers cycle between take and give, and a byte
 * total checked against the limit decides what is kept. Buffers the bin drops are freed after its
 * lock is released.
 */
#include "readdata/cram/container/pools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Appends one block of `size` bytes to a block array; its base, or null
// (the array is then unchanged).
char* addBlock(pool_block** blocks, uint64_t* count, uint64_t size) {
    auto* grown = static_cast<pool_block*>(realloc(*blocks, (*count + 1) * sizeof(pool_block)));
    if (!grown) return nullptr;
    *blocks = grown;
    // The grown array is stored before this can fail, since realloc may have freed the old one. On
    // failure the count stays, so the extra slot is not seen.
    char* base = static_cast<char*>(malloc(size));
    if (!base) return nullptr;
    grown[*count] = {base, 0};
    ++*count;
    return base;
}

void freeBlocks(pool_block* blocks, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) free(blocks[i].base);
    free(blocks);
}

}  // namespace

str_pool* str_pool_create(uint64_t block_size) {
    auto* pool = static_cast<str_pool*>(calloc(1, sizeof(str_pool)));
    if (!pool) return nullptr;
    pool->block_size = block_size > 1024 ? block_size : 1024;
    return pool;
}

char* str_pool_alloc(str_pool* pool, uint64_t n) {
    if (n == 0) return nullptr;
    if (pool->block_count) {
        pool_block& last = pool->blocks[pool->block_count - 1];
        // block_size is also the size of the newest block, so it bounds this one. The comparison
        // is strict: with 1000 of 1024 bytes used, 23 more fit, while 24 open a new block.
        if (last.used + n < pool->block_size) {
            char* p = last.base + last.used;
            last.used += n;
            return p;
        }
    }
    const uint64_t size = n > pool->block_size ? n : pool->block_size;
    char* base = addBlock(&pool->blocks, &pool->block_count, size);
    if (!base) return nullptr;
    // Raising the size along with the block keeps the test above right for the block just added.
    pool->block_size = size;
    pool->blocks[pool->block_count - 1].used = n;
    return base;
}

char* str_pool_dup(str_pool* pool, const char* text) {
    const size_t n = strlen(text) + 1;
    char* p = str_pool_alloc(pool, n);
    if (p) memcpy(p, text, n);
    return p;
}

char* str_pool_ndup(str_pool* pool, const char* text, uint64_t n) {
    char* p = str_pool_alloc(pool, n + 1);
    if (!p) return nullptr;
    // strncpy stops at n characters, so the text needs no NUL of its own when it is that long.
    strncpy(p, text, n);
    p[n] = 0;
    return p;
}

void str_pool_destroy(str_pool* pool) {
    if (!pool) return;
    freeBlocks(pool->blocks, pool->block_count);
    free(pool);
}

elem_pool* elem_pool_create(uint64_t elem_size) {
    // Rounds up to a multiple of 8, so 12 becomes 16; with the minimum of 8 below, a freed element
    // has room for the free list link.
    uint64_t size = (elem_size + 7) & ~uint64_t(7);
    if (size == 0) size = 8;
    if (size > kElemPoolBlockBytes) return nullptr;
    auto* pool = static_cast<elem_pool*>(calloc(1, sizeof(elem_pool)));
    if (!pool) return nullptr;
    pool->elem_size = size;
    return pool;
}

uint64_t elem_pool_block_bytes(const elem_pool* pool, uint64_t k) {
    // Block sizes are not stored but computed again on each allocation, so the result must depend
    // on the element size and k alone. Elements of 48 bytes get a first block of 85 x 48 = 4080
    // bytes; elements of 5000 bytes get a block of one.
    const uint64_t bytes = k < 8 ? std::min(kElemPoolBlockBytes, kElemPoolFirstBlockBytes << k) : kElemPoolBlockBytes;
    return std::max(pool->elem_size, bytes / pool->elem_size * pool->elem_size);
}

void* elem_pool_alloc(elem_pool* pool) {
    if (pool->free_list) {
        void* e = pool->free_list;
        // The link has to be read before the caller overwrites the element; a reused element still
        // holds old bytes.
        memcpy(&pool->free_list, e, sizeof(void*));
        return e;
    }
    if (pool->block_count) {
        pool_block& last = pool->blocks[pool->block_count - 1];
        if (last.used + pool->elem_size <= elem_pool_block_bytes(pool, pool->block_count - 1)) {
            char* p = last.base + last.used;
            last.used += pool->elem_size;
            return p;
        }
    }
    const uint64_t size = elem_pool_block_bytes(pool, pool->block_count);
    char* base = addBlock(&pool->blocks, &pool->block_count, size);
    if (!base) return nullptr;
    pool->blocks[pool->block_count - 1].used = pool->elem_size;
    return base;
}

void elem_pool_free(elem_pool* pool, void* elem) {
    if (!elem) return;
    // Overwrites the start of the element, which becomes the first to be handed out again.
    memcpy(elem, &pool->free_list, sizeof(void*));
    pool->free_list = elem;
}

void elem_pool_destroy(elem_pool* pool) {
    if (!pool) return;
    freeBlocks(pool->blocks, pool->block_count);
    free(pool);
}

int text_buf_vprintf(text_buf* buf, const char* format, va_list args) {
    const uint64_t room = buf->capacity - buf->length;
    va_list copy;
    va_copy(copy, args);
    // Formats straight into the free room, and with no buffer yet only measures. The arguments are
    // copied because a result that does not fit is formatted a second time.
    int n = vsnprintf(buf->data ? buf->data + buf->length : nullptr, room, format, copy);
    va_end(copy);
    if (n < 0) {
        // The formatter may have written into the room: the text ends where it did.
        if (buf->data) buf->data[buf->length] = 0;
        return n;
    }
    if (uint64_t(n) + 1 > room) {
        const uint64_t need = buf->length + uint64_t(n) + 1;
        // Ends at the first power of two above the need: 5 characters in an empty buffer need 6
        // bytes and get 8, while 7 need 8 and get 16.
        uint64_t capacity = 1;
        while (capacity <= need) capacity <<= 1;
        char* data = static_cast<char*>(realloc(buf->data, capacity));
        if (!data) {
            // The first attempt may have left a cut-off piece after the old text, so the NUL goes
            // back to the old end.
            if (buf->data) buf->data[buf->length] = 0;
            return -1;
        }
        buf->data = data;
        buf->capacity = capacity;
        va_copy(copy, args);
        n = vsnprintf(buf->data + buf->length, capacity - buf->length, format, copy);
        va_end(copy);
        if (n < 0) {
            buf->data[buf->length] = 0;
            return n;
        }
    }
    buf->length += uint64_t(n);
    return n;
}

int text_buf_printf(text_buf* buf, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = text_buf_vprintf(buf, format, args);
    va_end(args);
    return n;
}

void text_buf_free(text_buf* buf) {
    free(buf->data);
    *buf = {0, 0, nullptr};
}

// The lock guards the other fields, and is mutable so that the const counters can take it. bytes
// is the sum of the kept capacities.
struct buf_bin {
    struct Kept {
        void* data;
        uint64_t capacity;
    };
    mutable std::mutex lock;
    uint64_t limit = 0;
    uint64_t bytes = 0;
    std::vector<Kept> kept;
};

buf_bin* buf_bin_create(uint64_t limit) {
    auto* bin = new (std::nothrow) buf_bin;
    if (bin) bin->limit = limit;
    return bin;
}

void buf_bin_destroy(buf_bin* bin) {
    if (!bin) return;
    buf_bin_clear(bin);
    delete bin;
}

void* buf_bin_take(buf_bin* bin, uint64_t size, uint64_t* capacity) {
    if (bin) {
        std::lock_guard<std::mutex> guard(bin->lock);
        // The list's size stands for no match. A request of 100 KiB accepts kept buffers of 100 to
        // 264 KiB and takes the smallest.
        size_t best = bin->kept.size();
        for (size_t i = 0; i < bin->kept.size(); ++i)
            if (bin->kept[i].capacity >= size && bin->kept[i].capacity <= 2 * size + kBufBinSmallest &&
                (best == bin->kept.size() || bin->kept[i].capacity < bin->kept[best].capacity))
                best = i;
        if (best < bin->kept.size()) {
            const buf_bin::Kept k = bin->kept[best];
            // The order of the list carries no meaning, so the last entry fills the gap.
            bin->kept[best] = bin->kept.back();
            bin->kept.pop_back();
            bin->bytes -= k.capacity;
            *capacity = k.capacity;
            return k.data;
        }
    }
    // malloc(0) may return null, which the caller would take for a failure.
    void* data = malloc(size ? size : 1);
    *capacity = data ? size : 0;
    return data;
}

void buf_bin_give(buf_bin* bin, void* data, uint64_t capacity) {
    if (!data) return;
    if (bin) {
        std::lock_guard<std::mutex> guard(bin->lock);
        if (capacity >= kBufBinSmallest && bin->bytes + capacity <= bin->limit) {
            try {
                // If the list cannot grow, the total is still untouched and the buffer is freed
                // below.
                bin->kept.push_back({data, capacity});
                bin->bytes += capacity;
                return;
            } catch (const std::bad_alloc&) {
            }
        }
    }
    free(data);
}

void buf_bin_clear(buf_bin* bin) {
    if (!bin) return;
    std::vector<buf_bin::Kept> drop;
    {
        std::lock_guard<std::mutex> guard(bin->lock);
        drop.swap(bin->kept);
        bin->bytes = 0;
    }
    for (const buf_bin::Kept& k : drop) free(k.data);
}

void buf_bin_set_limit(buf_bin* bin, uint64_t limit) {
    if (!bin) return;
    std::vector<buf_bin::Kept> drop;
    {
        std::lock_guard<std::mutex> guard(bin->lock);
        bin->limit = limit;
        // A total above the limit implies that the list is not empty, so back() is valid.
        while (bin->bytes > limit) {
            drop.push_back(bin->kept.back());
            bin->bytes -= bin->kept.back().capacity;
            bin->kept.pop_back();
        }
    }
    for (const buf_bin::Kept& k : drop) free(k.data);
}

uint64_t buf_bin_count(const buf_bin* bin) {
    std::lock_guard<std::mutex> guard(bin->lock);
    return bin->kept.size();
}

uint64_t buf_bin_bytes(const buf_bin* bin) {
    std::lock_guard<std::mutex> guard(bin->lock);
    return bin->bytes;
}

buf_bin* cram_scratch_bin() {
    static struct Owner {
        // With a limit of 0 the bin frees whatever it is given until buf_bin_set_limit raises it.
        buf_bin* bin = buf_bin_create(0);
        ~Owner() { buf_bin_destroy(bin); }
    } owner;
    return owner.bin;
}
