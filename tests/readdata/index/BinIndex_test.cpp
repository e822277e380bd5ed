// The binning core of .bai and .tbi: the bin of a record, the bins a query
// reads, and how chunks are collected and merged, for both chunk types the
// indexes use. The indexes' own tests hold the files against samtools and
// tabix.
#include "readdata/index/BinIndex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace BinIndex_test {

namespace {

// The .bai chunk: unsigned offsets in a struct.
struct BaiChunk {
    uint64_t first;
    uint64_t second;
    friend bool operator==(const BaiChunk&, const BaiChunk&) = default;
    friend auto operator<=>(const BaiChunk&, const BaiChunk&) = default;
};
// The .tbi chunk: signed offsets in a pair.
using TbiChunk = std::pair<int64_t, int64_t>;

using Range = std::pair<uint32_t, uint32_t>;

std::vector<Range> binsOverlapping(uint32_t beg, uint32_t end) {
    std::vector<Range> out;
    bin_index::forEachBinOverlapping(beg, end, [&](uint32_t first, uint32_t last) { out.emplace_back(first, last); });
    return out;
}

template <typename Chunk>
std::vector<Chunk> merged(std::vector<Chunk> chunks, size_t from, unsigned shift, bool sort) {
    if (sort)
        bin_index::sortAndMergeChunks(chunks, from, shift);
    else
        bin_index::mergeSortedChunks(chunks, from, shift);
    return chunks;
}

}  // namespace

TEST(BinIndex, RecordsGoToTheSmallestBinHoldingThem) {
    const uint32_t top = bin_index::kMaxPosition;
    const struct {
        int64_t beg, end;
        int bin;
    } cases[] = {
        {100, 200, 4681},
        {16000, 17000, 585},
        {0, top, 0},
        {16383, 16384, 4681},
        {16384, 16385, 4682},
        {0, 1 << 17, 585},
        {0, (1 << 17) + 1, 73},
        {0, 1 << 23, 9},
        {1 << 23, (1 << 23) + (1 << 20) + 1, 10},
        {(1 << 26) - 1, (1 << 26) + 1, 0},
        {(1 << 26), (1 << 26) + 1, 4681 + (1 << 12)},
        {top - 1, top, 37448},
        // A record without a place, as BAM stores it.
        {-1, 0, 4680},
        // Past the scheme: the bin a builder refuses.
        {top, top + 1, 37449},
    };
    for (const auto& c : cases) EXPECT_EQ(bin_index::binOf(c.beg, c.end), c.bin) << c.beg << "-" << c.end;
    static_assert(bin_index::firstBinOf(29) == 0 && bin_index::firstBinOf(14) == 4681);
    EXPECT_EQ(bin_index::parentOf(4682), 585u);
    EXPECT_EQ(bin_index::parentOf(9), 1u);
    EXPECT_EQ(bin_index::parentOf(1), 0u);
}

TEST(BinIndex, QueriesReadEveryLevelsBinsOverTheRange) {
    const uint32_t top = bin_index::kMaxPosition;
    const struct {
        const char* name;
        uint32_t beg, end;
        std::vector<Range> bins;
    } cases[] = {
        {"one position", 0, 1, {{0, 0}, {1, 1}, {9, 9}, {73, 73}, {585, 585}, {4681, 4681}}},
        {"across a 16 kb edge", 16383, 16385, {{0, 0}, {1, 1}, {9, 9}, {73, 73}, {585, 585}, {4681, 4682}}},
        {"across a 2^26 edge",
         (1u << 26) - 1,
         (1u << 26) + 1,
         {{0, 0}, {1, 2}, {16, 17}, {136, 137}, {1096, 1097}, {8776, 8777}}},
        {"the last position", top - 1, top, {{0, 0}, {8, 8}, {72, 72}, {584, 584}, {4680, 4680}, {37448, 37448}}},
        {"an end past 2^29 stops at the last bins",
         top - 1,
         top + 100,
         {{0, 0}, {8, 8}, {72, 72}, {584, 584}, {4680, 4680}, {37448, 37448}}},
        {"a range past 2^29 reads bin 0 only", top, top + 100, {{0, 0}}},
        {"an empty range reads nothing", 500, 500, {}},
        {"a reversed range reads nothing", 500, 400, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(binsOverlapping(c.beg, c.end), c.bins) << c.name;
}

TEST(BinIndex, ChunksAreCollectedFromTheOverlappingBinsThatTheFilterKeeps) {
    const std::map<int, std::vector<BaiChunk>> bai = {
        {0, {{1, 2}}}, {4681, {{10, 20}, {30, 40}}}, {4682, {{50, 60}}}, {4683, {{70, 80}}}, {37450, {{0, 99}}}};
    std::vector<BaiChunk> out = {{7, 7}};  // what the caller had: kept in front
    bin_index::collectChunks(
        bai, 16000, 16400, [](const BaiChunk& c) { return c.second > 20; }, &out);
    EXPECT_EQ(out, (std::vector<BaiChunk>{{7, 7}, {30, 40}, {50, 60}}));

    const std::map<uint32_t, std::vector<TbiChunk>> tbi = {{585, {{5, 6}}}, {4681, {{1, 2}}}};
    std::vector<TbiChunk> found;
    bin_index::collectChunks(
        tbi, 100, 200, [](const TbiChunk&) { return true; }, &found);
    EXPECT_EQ(found, (std::vector<TbiChunk>{{5, 6}, {1, 2}}));  // coarser levels first
}

TEST(BinIndex, ChunksMergeWhenTheyMeetOrShareABlock) {
    const uint64_t b = 1 << 16;  // one BGZF block in virtual offsets
    const struct {
        const char* name;
        std::vector<BaiChunk> in;
        size_t from;
        unsigned shift;
        bool sort;
        std::vector<BaiChunk> out;
    } cases[] = {
        {"nothing", {}, 0, 0, false, {}},
        {"overlapping and touching", {{10, 20}, {15, 30}, {30, 40}, {50, 60}}, 0, 0, false, {{10, 40}, {50, 60}}},
        {"unsorted, sorted first", {{50, 60}, {10, 20}, {30, 40}, {15, 30}}, 0, 0, true, {{10, 40}, {50, 60}}},
        {"contained", {{10, 100}, {20, 30}}, 0, 0, false, {{10, 100}}},
        {"a gap of one byte", {{10, 20}, {21, 30}}, 0, 0, false, {{10, 20}, {21, 30}}},
        // A chunk ending before it begins (a damaged index) that ends within
        // the last one kept adds nothing.
        {"inverted inside", {{10, 20}, {30, 15}}, 0, 0, false, {{10, 20}}},
        {"the same block",
         {{b, b + 5}, {b + 100, 3 * b + 7}, {4 * b, 5 * b}},
         0,
         16,
         false,
         {{b, 3 * b + 7}, {4 * b, 5 * b}}},
        {"only from `from` on", {{50, 60}, {10, 20}, {12, 30}}, 1, 0, true, {{50, 60}, {10, 30}}},
        {"`from` past the end", {{50, 60}}, 1, 0, true, {{50, 60}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(merged(c.in, c.from, c.shift, c.sort), c.out) << c.name;
        std::vector<TbiChunk> in, out;
        for (const BaiChunk& k : c.in) in.emplace_back(int64_t(k.first), int64_t(k.second));
        for (const BaiChunk& k : c.out) out.emplace_back(int64_t(k.first), int64_t(k.second));
        EXPECT_EQ(merged(in, c.from, c.shift, c.sort), out) << c.name << " (tbi chunks)";
    }
}

}  // namespace BinIndex_test
