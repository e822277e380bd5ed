#include "readdata/cram/container/pools.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

    // 8-byte elements: the strict fit test leaves the last slot of each
    // 1 MiB block unused.
    elem_pool* pool = elem_pool_create(8);
    for (int i = 0; i < 131071; ++i) ASSERT_NE(elem_pool_alloc(pool), nullptr);
    EXPECT_EQ(pool->block_count, 1u);
    void* next = elem_pool_alloc(pool);
    EXPECT_EQ(pool->block_count, 2u);
    EXPECT_EQ(next, pool->blocks[1].base);
    // A freed element is the next one handed out, before any fresh room.
    elem_pool_free(pool, next);
    EXPECT_EQ(elem_pool_alloc(pool), next);
    elem_pool_destroy(pool);

    // 24-byte elements: blocks of the largest multiple not above 1 MiB.
    pool = elem_pool_create(20);
    const uint64_t perBlock = (1u << 20) / 24;
    for (uint64_t i = 0; i < perBlock; ++i) memset(elem_pool_alloc(pool), 0, 24);
    EXPECT_EQ(pool->block_count, 1u);
    elem_pool_alloc(pool);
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

}  // namespace

}  // namespace Pools_test
