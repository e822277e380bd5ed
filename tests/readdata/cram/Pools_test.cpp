#include "readdata/cram/container/pools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace Pools_test {

namespace {

struct StrPoolStep {
    uint64_t request;
    uint64_t blockSize;   // pool's block size afterwards
    uint64_t blockCount;  // blocks afterwards
};

TEST(StrPool, BlocksGrowAsTheRequestsAsk) {
    const struct {
        const char* name;
        uint64_t created;
        uint64_t blockSize;
        std::vector<StrPoolStep> steps;
    } cases[] = {
        {"0 means 1024", 0, 1024, {{10, 1024, 1}}},
        {"a large request raises the block size for good", 0, 1024, {{5000, 5000, 1}, {10, 5000, 2}, {10, 5000, 2}}},
        {"the fit test is strict", 1024, 1024, {{512, 1024, 1}, {512, 1024, 2}, {511, 1024, 2}, {1, 1024, 3}}},
        {"the newest block only", 8192, 8192, {{8000, 8192, 1}, {300, 8192, 2}, {100, 8192, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        str_pool* pool = str_pool_create(c.created);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->block_size, c.blockSize);
        std::vector<char*> got;
        for (const StrPoolStep& s : c.steps) {
            char* p = str_pool_alloc(pool, s.request);
            ASSERT_NE(p, nullptr);
            memset(p, 'x', s.request);  // the sanitizer checks the room
            got.push_back(p);
            EXPECT_EQ(pool->block_size, s.blockSize);
            EXPECT_EQ(pool->block_count, s.blockCount);
        }
        EXPECT_EQ(str_pool_alloc(pool, 0), nullptr);
        str_pool_destroy(pool);
    }
}

TEST(StrPool, CopiesStayPut) {
    str_pool* pool = str_pool_create(1024);
    char* a = str_pool_dup(pool, "SN:chr1");
    char* b = str_pool_ndup(pool, "LN:1000\tM5:abc", 7);
    char* c = str_pool_ndup(pool, "ab", 5);  // shorter than n: NUL-filled
    for (int i = 0; i < 100; ++i) str_pool_dup(pool, std::string(100, 'y').c_str());
    EXPECT_STREQ(a, "SN:chr1");
    EXPECT_STREQ(b, "LN:1000");
    EXPECT_EQ(std::string(c, 6), std::string("ab\0\0\0\0", 6));
    EXPECT_GT(pool->block_count, 5u);
    str_pool_destroy(pool);
}

TEST(ElemPool, SizesBlocksAndFreeList) {
    const struct { uint64_t asked, size; } sizes[] = {{20, 24}, {0, 8}, {8, 8}, {1, 8}, {1u << 20, 1u << 20}};
    for (const auto& s : sizes) {
        elem_pool* pool = elem_pool_create(s.asked);
        ASSERT_NE(pool, nullptr) << s.asked;
        EXPECT_EQ(pool->elem_size, s.size) << s.asked;
        elem_pool_destroy(pool);
    }
    EXPECT_EQ(elem_pool_create((1u << 20) + 1), nullptr);

    // Blocks grow from 4 KiB by doubling to 1 MiB, each the largest
    // multiple of the element size that fits (one element at least), and
    // every element of a block is handed out before the next block.
    const struct {
        uint64_t elem;
        std::vector<uint64_t> blocks;
    } growth[] = {
        {8, {4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288, 1u << 20, 1u << 20}},
        {24, {4080, 8184, 16368, 32760, 65520, 131064, 262128, 524280, 1048560, 1048560}},
        {3000, {3000, 6000, 15000, 30000, 63000, 129000, 261000, 522000, 1047000, 1047000}},
        {1u << 20, {1u << 20, 1u << 20, 1u << 20}},
    };
    for (const auto& g : growth) {
        SCOPED_TRACE(g.elem);
        elem_pool* pool = elem_pool_create(g.elem);
        ASSERT_NE(pool, nullptr);
        for (size_t k = 0; k < g.blocks.size(); ++k) {
            EXPECT_EQ(elem_pool_block_bytes(pool, k), g.blocks[k]) << k;
            for (uint64_t i = 0; i < g.blocks[k] / g.elem; ++i) {
                char* e = static_cast<char*>(elem_pool_alloc(pool));
                ASSERT_NE(e, nullptr);
                // Each element lies inside the block being filled, whole.
                ASSERT_EQ(pool->block_count, k + 1) << i;
                ASSERT_GE(e, pool->blocks[k].base);
                ASSERT_LE(e + g.elem, pool->blocks[k].base + g.blocks[k]);
                memset(e, 0xab, g.elem);
            }
        }
        elem_pool_destroy(pool);
    }

    // A freed element is the next one handed out, before any fresh room.
    elem_pool* pool = elem_pool_create(8);
    for (int i = 0; i < 512; ++i) ASSERT_NE(elem_pool_alloc(pool), nullptr);
    EXPECT_EQ(pool->block_count, 1u);
    void* next = elem_pool_alloc(pool);
    EXPECT_EQ(pool->block_count, 2u);
    EXPECT_EQ(next, pool->blocks[1].base);
    elem_pool_free(pool, next);
    EXPECT_EQ(elem_pool_alloc(pool), next);
    EXPECT_EQ(pool->block_count, 2u);
    elem_pool_destroy(pool);
}

int appendf(text_buf* b, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int appendf(text_buf* b, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = text_buf_vprintf(b, fmt, ap);
    va_end(ap);
    return n;
}

TEST(TextBuf, GrowsByPowersOfTwo) {
    text_buf b = {0, 0, nullptr};
    const struct {
        const char* piece;
        uint64_t length, capacity;
    } steps[] = {
        {"0123456789", 10, 16}, {"abcde", 15, 16}, {"f", 16, 32}, {"", 16, 32}, {"0123456789abcdef", 32, 64},
    };
    std::string all;
    for (const auto& s : steps) {
        EXPECT_EQ(text_buf_printf(&b, "%s", s.piece), int(strlen(s.piece)));
        all += s.piece;
        EXPECT_EQ(b.length, s.length) << all;
        EXPECT_EQ(b.capacity, s.capacity) << all;
        EXPECT_EQ(std::string(b.data), all);
    }
    // The argument list is used again when the buffer had to grow.
    EXPECT_EQ(appendf(&b, "%2.2s:%s|%d", "SNX", std::string(100, 'v').c_str(), 7), 105);
    EXPECT_EQ(b.capacity, 256u);
    EXPECT_EQ(std::string(b.data + 32), "SN:" + std::string(100, 'v') + "|7");
    text_buf_free(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0u);
}

TEST(TextBuf, AFailedFormatLeavesTheTextAlone) {
    text_buf b = {0, 0, nullptr};
    ASSERT_EQ(text_buf_printf(&b, "%s", "kept"), 4);
    // A wide character that the C locale cannot encode makes the formatter fail.
    const wchar_t wide[] = {0x20AC, 0};
    EXPECT_LT(text_buf_printf(&b, "xx%ls", wide), 0);
    EXPECT_EQ(b.length, 4u);
    EXPECT_EQ(std::string(b.data), "kept");
    text_buf_free(&b);
}

// A bin hands back the smallest kept buffer that is large enough and not
// more than about twice the request, else a new one of the size asked;
// it keeps buffers up to its limit and none below the smallest size kept.
// Every buffer handed out is written over its whole capacity, so the
// sanitizer holds the bin to the sizes it reports.
TEST(BufBin, TakesTheBestFitAndKeepsWithinItsLimit) {
    constexpr uint64_t K = 1024, small = kBufBinSmallest;
    struct Step {
        char op;  // 'g': give a new buffer of `size`; 't': take `size`; 'l': limit to `size`
        uint64_t size;
        uint64_t got;    // 't': the capacity handed back
        bool reused;     // 't': a kept buffer (else a new one)
        uint64_t count;  // buffers kept afterwards
        uint64_t bytes;  // bytes kept afterwards
    };
    const struct {
        const char* name;
        uint64_t limit;
        std::vector<Step> steps;
    } cases[] = {
        {"an empty bin makes a buffer of the size asked", 1024 * K, {{'t', 100 * K, 100 * K, false, 0, 0}}},
        {"the smallest that fits, not the first",
         1024 * K,
         {{'g', 300 * K, 0, false, 1, 300 * K},
          {'g', 120 * K, 0, false, 2, 420 * K},
          {'g', 200 * K, 0, false, 3, 620 * K},
          {'t', 110 * K, 120 * K, true, 2, 500 * K},
          {'t', 110 * K, 200 * K, true, 1, 300 * K},
          {'t', 301 * K, 301 * K, false, 1, 300 * K}}},
        {"far larger than asked is not handed out",
         1024 * K,
         {{'g', 2 * 100 * K + small + 1, 0, false, 1, 2 * 100 * K + small + 1},
          {'t', 100 * K, 100 * K, false, 1, 2 * 100 * K + small + 1},
          {'t', 101 * K, 2 * 100 * K + small + 1, true, 0, 0}}},
        {"beyond the limit a buffer is freed",
         500 * K,
         {{'g', 300 * K, 0, false, 1, 300 * K},
          {'g', 201 * K, 0, false, 1, 300 * K},
          {'g', 200 * K, 0, false, 2, 500 * K}}},
        {"small buffers are not kept", 1024 * K, {{'g', small - 1, 0, false, 0, 0}, {'g', small, 0, false, 1, small}}},
        {"a lower limit frees the latest kept beyond it, a limit of 0 everything",
         1024 * K,
         {{'g', 300 * K, 0, false, 1, 300 * K},
          {'g', 200 * K, 0, false, 2, 500 * K},
          {'l', 400 * K, 0, false, 1, 300 * K},
          {'g', 200 * K, 0, false, 1, 300 * K},
          {'l', 600 * K, 0, false, 1, 300 * K},
          {'g', 200 * K, 0, false, 2, 500 * K},
          {'t', 250 * K, 300 * K, true, 1, 200 * K},
          {'l', 0, 0, false, 0, 0},
          {'g', 200 * K, 0, false, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        buf_bin* bin = buf_bin_create(c.limit);
        ASSERT_NE(bin, nullptr);
        std::vector<void*> kept;  // the buffers the bin keeps, by address
        for (const Step& s : c.steps) {
            if (s.op == 'l') {
                buf_bin_set_limit(bin, s.size);
                kept.resize(buf_bin_count(bin));  // the latest given went first
            } else if (s.op == 'g') {
                void* data = malloc(s.size);
                ASSERT_NE(data, nullptr);
                const uint64_t before = buf_bin_count(bin);
                buf_bin_give(bin, data, s.size);
                if (buf_bin_count(bin) > before) kept.push_back(data);
            } else {
                uint64_t got = 0;
                void* data = buf_bin_take(bin, s.size, &got);
                ASSERT_NE(data, nullptr);
                EXPECT_EQ(got, s.got);
                memset(data, 0x5a, got);
                const auto it = std::find(kept.begin(), kept.end(), data);
                EXPECT_EQ(it != kept.end(), s.reused);
                if (it != kept.end()) kept.erase(it);
                free(data);
            }
            EXPECT_EQ(buf_bin_count(bin), s.count);
            EXPECT_EQ(buf_bin_bytes(bin), s.bytes);
        }
        buf_bin_clear(bin);
        EXPECT_EQ(buf_bin_count(bin), 0u);
        EXPECT_EQ(buf_bin_bytes(bin), 0u);
        uint64_t got = 0;
        void* fresh = buf_bin_take(bin, 2 * small, &got);
        EXPECT_EQ(got, 2 * small);
        buf_bin_give(bin, fresh, got);
        buf_bin_destroy(bin);  // frees what it keeps
    }
    // Without a bin: taken from the heap, given back to it.
    uint64_t got = 0;
    void* data = buf_bin_take(nullptr, 3 * K, &got);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(got, 3 * K);
    buf_bin_give(nullptr, data, got);
    buf_bin_give(nullptr, nullptr, 0);
}

// Threads taking and giving through one bin: every buffer is owned by
// one thread at a time (each writes its mark over it and finds it intact)
// and the bin never holds more than its limit.
TEST(BufBin, ThreadsShareOneBin) {
    constexpr uint64_t limit = 8 * kBufBinSmallest;
    buf_bin* bin = buf_bin_create(limit);
    ASSERT_NE(bin, nullptr);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const uint64_t size = kBufBinSmallest + uint64_t((i * 7 + t) % 5) * 4096;
                uint64_t got = 0;
                auto* data = static_cast<uint8_t*>(buf_bin_take(bin, size, &got));
                if (!data || got < size) {
                    ++bad;
                    continue;
                }
                memset(data, t + 1, got);
                for (uint64_t k = 0; k < got; k += 1024)
                    if (data[k] != t + 1) ++bad;
                if (buf_bin_bytes(bin) > limit) ++bad;
                buf_bin_give(bin, data, got);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(buf_bin_bytes(bin), limit);
    buf_bin_destroy(bin);
}

}  // namespace

}  // namespace Pools_test
