// Compression of CRAM blocks: every method round-trips through the block
// layer, the choice of method follows its life cycle (trials, uses of the
// choice, new trials, weights by level, methods dropped after losing), and
// blocks that must stay raw do.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/cram/codec/buffer_codecs.h"
#include "readdata/cram/container/block_compress.h"
#include "readdata/cram/container/cram_file.h"
#include "support/TestSupport.h"

namespace BlockCompress_test {

using namespace olvex::test;

namespace {

// Builds a raw block around a malloc copy of the data. The extra byte gives empty data a real
// allocation, and both sizes are equal because nothing is compressed yet. A test that passes
// already compressed bytes must set method and sizes afterwards.
cram_block* blockOf(const std::string& data, int id = 11) {
    cram_block* b = cram_block_new(CRAM_EXTERNAL, id);
    b->data = static_cast<uint8_t*>(malloc(data.size() + 1));
    memcpy(b->data, data.data(), data.size());
    b->alloc = data.size() + 1;
    b->uncomp_size = b->comp_size = int32_t(data.size());
    b->byte = data.size();
    return b;
}

// Uses uncomp_size as the buffer's length, which holds only while the block is raw, so the tests
// call it after decompression or after a failed compression.
std::string dataOf(const cram_block* b) {
    return std::string(reinterpret_cast<const char*>(b->data), size_t(b->uncomp_size));
}

// Bytes take one of eight values from '5' to '<', and roughly one in sixteen is raised by 20, into
// 'I' to 'P'. A small alphabet in random order leaves entropy coding more to gain than string
// matching.
std::string qualityLike(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char('5' + rng() % 8 + (rng() % 16 == 0 ? 20 : 0));
    return s;
}

// A cram_fd to hang error bits and options on.
struct WriteFile {
    // dir must stay ahead of fd: members are initialised in order of declaration, and fd's
    // initialiser asks dir for the path. The destructor body closes the file before dir is
    // destroyed.
    TempDir dir;
    cram_fd* fd = cram_file_open(dir.file("w.cram").c_str(), "wb");
    ~WriteFile() { cram_file_close(fd); }
};

TEST(BlockCompress, EveryMethodRoundTrips) {
    WriteFile w;
    ASSERT_NE(w.fd, nullptr);
    const std::string texts[] = {"A", "ACG", qualityLike(5000, 1), std::string(3000, 'x'), qualityLike(70000, 2)};
    // The stored method is coarser than the requested one. Run-length gzip is stored as gzip,
    // since inflating does not depend on the strategy, and order-1 rANS is stored under the
    // order-0 number, since the stream itself names its order.
    struct Method {
        int set;
        int stored;
    };
    const Method methods[] = {{kCramSetGzip, CRAM_GZIP}, {kCramSetGzipRle, CRAM_GZIP}, {kCramSetBzip2, CRAM_BZIP2},
                              {kCramSetLzma, CRAM_LZMA}, {kCramSetRans0, CRAM_RANS0},  {kCramSetRans1, CRAM_RANS0}};
    for (const std::string& text : texts)
        for (const Method& m : methods)
            for (int level : {1, 5, 9}) {
                SCOPED_TRACE(std::to_string(text.size()) + " bytes, set " + std::to_string(m.set) + ", level " +
                             std::to_string(level));
                // A new record for each combination keeps an earlier choice from deciding the
                // method.
                cram_method_choice* r = cram_method_choice_new();
                cram_block* b = blockOf(text);
                ASSERT_EQ(cram_block_compress(w.fd, b, r, m.set, level), 0);
                EXPECT_EQ(b->method, m.stored);
                EXPECT_EQ(b->uncomp_size, int32_t(text.size()));
                // Shrinking is not required: the one-byte text grows under gzip and must
                // round-trip all the same.
                EXPECT_GT(b->comp_size, 0);
                // Compressing again leaves it as it is.
                const int32_t comp = b->comp_size;
                // The call asks for gzip whatever method the block already has. A block that is no
                // longer raw is left alone, and that counts as success.
                EXPECT_EQ(cram_block_compress(w.fd, b, r, kCramSetGzip, level), 0);
                EXPECT_EQ(b->comp_size, comp);
                ASSERT_EQ(cram_uncompress_block(b), 0);
                EXPECT_EQ(b->method, CRAM_RAW);
                EXPECT_EQ(dataOf(b), text);
                cram_block_free(b);
                cram_method_choice_free(r);
            }
    // Three bytes as order-1 rANS make an order-0 stream stored as method 4.
    cram_method_choice* r = cram_method_choice_new();
    cram_block* b = blockOf("ACG");
    ASSERT_EQ(cram_block_compress(w.fd, b, r, kCramSetRans1, 5), 0);
    EXPECT_EQ(b->method, CRAM_RANS0);
    // The first byte of a rANS stream names its order, so 0 shows that order 0 was used although
    // order 1 was asked for.
    EXPECT_EQ(b->data[0], 0);
    cram_block_free(b);
    cram_method_choice_free(r);
    EXPECT_EQ(w.fd->err, 0);
}

TEST(BlockCompress, RawBlocksAndGzipWithoutARecord) {
    WriteFile w;
    // Level 0, an empty set and empty data each keep a block raw. withRecord false passes a null
    // record, and then the set is ignored: the row that asks for bzip2 gets gzip.
    struct Case {
        const char* what;
        std::string data;
        int set, level;
        bool withRecord;
        int method;
    };
    const Case cases[] = {
        {"level 0", qualityLike(1000, 3), kCramSetGzip | kCramSetRans0, 0, true, CRAM_RAW},
        {"empty set", qualityLike(1000, 3), 0, 5, true, CRAM_RAW},
        {"empty block", "", kCramSetGzip, 5, true, CRAM_RAW},
        {"empty block, no record", "", kCramSetGzip, 5, false, CRAM_RAW},
        {"no record: gzip whatever the set", qualityLike(1000, 3), kCramSetBzip2, 5, false, CRAM_GZIP},
        // Data that does not shrink is still stored compressed.
        {"random bytes",
         [] {
             std::mt19937 rng(4);
             std::string s(300, '\0');
             for (char& c : s) c = char(rng());
             return s;
         }(),
         kCramSetGzip, 9, true, CRAM_GZIP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cram_method_choice* r = c.withRecord ? cram_method_choice_new() : nullptr;
        cram_block* b = blockOf(c.data);
        ASSERT_EQ(cram_block_compress(w.fd, b, r, c.set, c.level), 0);
        EXPECT_EQ(b->method, c.method);
        if (c.method == CRAM_RAW) {
            EXPECT_EQ(b->comp_size, b->uncomp_size);
        }
        ASSERT_EQ(cram_uncompress_block(b), 0);
        EXPECT_EQ(dataOf(b), c.data);
        cram_block_free(b);
        cram_method_choice_free(r);
    }
    // A level zlib refuses fails with error bit 1; the block stays raw.
    testing::internal::CaptureStderr();
    cram_block* b = blockOf("ACGT");
    // zlib's levels end at 9, so 12 makes the compressor fail, and the null record leads straight
    // to gzip. The failure must leave the block's method and data as they were.
    EXPECT_EQ(cram_block_compress(w.fd, b, nullptr, kCramSetGzip, 12), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("Compression failed!\n") != std::string::npos, true);
    EXPECT_EQ(b->method, CRAM_RAW);
    EXPECT_EQ(dataOf(b), "ACGT");
    EXPECT_EQ(w.fd->err & CRAM_ERR_COMPRESS, CRAM_ERR_COMPRESS);
    cram_block_free(b);
}

// The record's life, driven with stub sizes (the order is GZIP_RLE, GZIP,
// RANS0, RANS1, BZIP2, LZMA).
TEST(BlockCompress, MethodChoiceLifeCycle) {
    const int all = kCramSetGzipRle | kCramSetGzip | kCramSetRans0 | kCramSetRans1 | kCramSetBzip2 | kCramSetLzma;
    // Feeds one trial's sizes to the record, indexed by method in the order given above, so a
    // vector needs six entries even when the set allows fewer methods.
    auto record = [](cram_method_choice* r, std::vector<int32_t> sizes, int level) {
        cram_method_choice_record(r, sizes.data(), level);
    };
    {
        SCOPED_TRACE("trials on uses 1 and 2, the choice on 3 to 51, new trials on 52 to 54");
        cram_method_choice* r = cram_method_choice_new();
        std::string steps;  // T for a trial, U for a use of the choice
        for (int use = 1; use <= 110; ++use) {
            // A negative result asks for a trial, whose sizes must then be recorded. Otherwise the
            // result is the chosen method and nothing is recorded.
            const int next = cram_method_choice_next(r, all);
            steps += next < 0 ? 'T' : 'U';
            if (next < 0) record(r, {100, 90, 95, 200, 300, 400}, 9);
            if (use == 2) {
                EXPECT_EQ(r->chosen_method, CRAM_GZIP);
                EXPECT_EQ(r->chosen_strategy, kGzipFiltered);
                EXPECT_EQ(r->method_set, all);
            }
            if (use == 51) {
                // Halved on the first new trial, then two more added.
                EXPECT_EQ(r->size[CRAM_TRY_GZIP], 180);
            }
        }
        EXPECT_EQ(steps, "TT" + std::string(49, 'U') + "TTT" + std::string(49, 'U') + "TTT" + std::string(4, 'U'));
        // Totals are halved when a new round of trials begins, so old blocks count for less. Two
        // trials of 90 give 180; the round at use 52 makes it 90 + 3 * 90 = 360; the round at use
        // 104 makes it 180 + 270 = 450.
        EXPECT_EQ(r->size[CRAM_TRY_GZIP], (((180 / 2) + 270) / 2) + 270);
        cram_method_choice_free(r);
    }
    struct Choice {
        const char* what;
        std::vector<int32_t> sizes;  // each of the two trials
        int level;
        int set;
        // A strategy of 0 is not compared. For CRAM_GZIP_RLE the check below expects kGzipRle
        // whatever stands here.
        int method, strategy;
    };
    // Equal results go to the earlier method, and slower methods carry a handicap at low levels:
    // at level 3 LZMA loses with 910 against 1000 but wins with 890. In the row with INT32_MAX / 2
    // + 1 two trials add up to 2147483648, one more than int32_t holds. A sum that wrapped to a
    // negative number would look smallest and win, so the total must not wrap.
    const Choice choices[] = {
        {"gzip and rANS order 0 tie: gzip", {500, 100, 100, 500, 500, 500}, 9, all, CRAM_GZIP, kGzipFiltered},
        {"gzip weighed at level 5 loses the tie", {500, 100, 100, 500, 500, 500}, 5, all, CRAM_RANS0, 0},
        {"run-length gzip", {90, 100, 100, 100, 100, 100}, 9, all, CRAM_GZIP, kGzipRle},
        {"run-length gzip never failing counts",
         {INT32_MAX / 2 + 1, 100, 100, 100, 100, 100},
         9,
         all,
         CRAM_GZIP,
         kGzipFiltered},
        {"rANS order 1 by 1 % at level 9", {500, 500, 500, 495, 500, 500}, 9, all, CRAM_RANS1, kGzipFiltered},
        {"rANS order 1 by 1 % at level 1: not enough", {500, 500, 500, 495, 500, 500}, 1, all, CRAM_GZIP_RLE, 0},
        {"LZMA 9 % smaller at level 3", {1000, 1000, 1000, 1000, 1000, 910}, 3, all, CRAM_GZIP_RLE, 0},
        {"LZMA 11 % smaller at level 3", {1000, 1000, 1000, 1000, 1000, 890}, 3, all, CRAM_LZMA, kGzipFiltered},
        {"bzip2 4 % smaller at level 6", {1000, 1000, 1000, 1000, 960, 1000}, 6, all, CRAM_BZIP2, kGzipFiltered},
        {"only methods of the set",
         {10, 10, 10, 10, 200, 100},
         9,
         kCramSetBzip2 | kCramSetLzma,
         CRAM_LZMA,
         kGzipFiltered},
        {"none", {0, 0, 0, 0, 0, 0}, 9, 0, CRAM_RAW, 0},
    };
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.what);
        cram_method_choice* r = cram_method_choice_new();
        for (int use = 0; use < 2; ++use) {
            ASSERT_EQ(cram_method_choice_next(r, c.set), -1);
            record(r, c.sizes, c.level);
        }
        const int expected = c.method == CRAM_GZIP_RLE ? CRAM_GZIP : c.method;
        EXPECT_EQ(r->chosen_method, expected);
        if (c.method == CRAM_GZIP_RLE) {
            EXPECT_EQ(r->chosen_strategy, kGzipRle);
        }
        if (c.method != CRAM_GZIP_RLE && c.strategy) {
            EXPECT_EQ(r->chosen_strategy, c.strategy);
        }
        cram_method_choice_free(r);
    }
    {
        SCOPED_TRACE("dropping after 4 losses and 20 % excess");
        cram_method_choice* r = cram_method_choice_new();
        // LZMA loses every choice by 8 %; BZIP2 by 30 %; RANS1 by 3 %.
        int rounds = 0;
        std::vector<int> lzmaGoneAt, bzipGoneAt;
        // The first round ends at use 2 and each later one 52 uses on (49 uses of the choice, 3
        // trials), so the eighth ends at 2 + 7 * 52 = 366, within the bound of 432. The bound
        // keeps the loop finite should the rounds stop coming.
        for (int use = 1; use <= 54 * 8 && rounds < 8; ++use) {
            if (cram_method_choice_next(r, all) >= 0) continue;
            record(r, {100, 100, 100, 103, 130, 108}, 9);
            // trials_left is 0 once the last trial of a round is recorded, which is when the
            // choice is made and losing methods leave method_set.
            if (r->trials_left == 0) {
                ++rounds;
                if (!(r->method_set & kCramSetLzma)) lzmaGoneAt.push_back(rounds);
                if (!(r->method_set & kCramSetBzip2)) bzipGoneAt.push_back(rounds);
            }
        }
        // Four losses make excess count; BZIP2's first excess is already 0.3.
        ASSERT_FALSE(bzipGoneAt.empty());
        EXPECT_EQ(bzipGoneAt.front(), 4);
        // LZMA: 0.08 after the 4th, 0.16 after the 5th, 0.24 after the 6th.
        ASSERT_FALSE(lzmaGoneAt.empty());
        EXPECT_EQ(lzmaGoneAt.front(), 6);
        // An excess of 3 % counted from the fourth to the eighth round makes 0.15, below the limit
        // of 0.2, so this method stays.
        EXPECT_TRUE(r->method_set & kCramSetRans1);
        // Three methods tie at 100. The first in the order wins each round, so it collects no
        // failures.
        EXPECT_EQ(r->chosen_method, CRAM_GZIP);
        EXPECT_EQ(r->chosen_strategy, kGzipRle);
        EXPECT_EQ(r->fails[CRAM_TRY_GZIP_RLE], 0);
        cram_method_choice_free(r);
    }
}

// The choice at work on real data: the trials pick the smallest output,
// later uses take the chosen method alone.
TEST(BlockCompress, ChosenMethodIsUsedBetweenTrials) {
    WriteFile w;
    cram_method_choice* r = cram_method_choice_new();
    const std::string runs = std::string(2000, 'a') + std::string(2000, 'b');
    for (int use = 1; use <= 5; ++use) {
        cram_block* b = blockOf(runs);
        ASSERT_EQ(cram_block_compress(w.fd, b, r, kCramSetGzip | kCramSetGzipRle, 9), 0);
        EXPECT_EQ(b->method, CRAM_GZIP);
        ASSERT_EQ(cram_uncompress_block(b), 0);
        EXPECT_EQ(dataOf(b), runs);
        cram_block_free(b);
    }
    // Two of the five uses were trials and three took the choice. A countdown of 47 fits a start
    // at 50, with new trials when a call brings it to 0; that leaves the 49 uses seen in the life
    // cycle.
    EXPECT_EQ(r->trials_left, 0);
    EXPECT_EQ(r->countdown, 47);
    cram_method_choice_free(r);
    // A record whose choice is RAW (no method allowed) cannot compress.
    r = cram_method_choice_new();
    // Skipping the trials leaves the new record with its initial choice, RAW. The call then fails
    // even though gzip is allowed, and the block must stay as it was.
    r->trials_left = 0;
    cram_block* b = blockOf(runs);
    EXPECT_EQ(cram_block_compress(w.fd, b, r, kCramSetGzip, 5), -1);
    EXPECT_EQ(b->method, CRAM_RAW);
    EXPECT_EQ(dataOf(b), runs);
    cram_block_free(b);
    cram_method_choice_free(r);
}

// A record that knows it makes its last choice (a container's, with at most
// one use per slice) stops its losing trials early; the blocks, their
// methods and the choice are those of a record that runs every trial to
// its end.
TEST(BlockCompress, LastChoiceMatchesFullTrials) {
    WriteFile w;
    std::string names;
    for (int i = 0; names.size() < 30000; ++i) names += "sim_" + std::to_string(i * 37 % 1000) + ":" + "\n";
    std::string mixed = qualityLike(20000, 8);
    for (size_t i = 0; i < mixed.size(); i += 7) mixed[i] = 'A';
    const int rest = kCramSetGzip | kCramSetGzipRle | kCramSetRans0 | kCramSetRans1;
    const struct {
        const char* name;
        std::string uses[3];  // cycled over the uses
        int set;
        int level = 5;
        // Ten uses end long before the second round of trials, so the first choice is also the
        // last. The row with 60 goes past use 52, where new trials begin, and so covers a record
        // that still has another choice ahead.
        int slices = 10;
    } cases[] = {
        {"qualities", {qualityLike(40000, 1), qualityLike(40000, 2), qualityLike(30000, 3)}, rest},
        {"qualities at level 1", {qualityLike(40000, 1), qualityLike(40000, 2), qualityLike(30000, 3)}, rest, 1},
        {"qualities at level 9", {qualityLike(40000, 1), qualityLike(40000, 2), qualityLike(30000, 3)}, rest, 9},
        {"names", {names, names.substr(100), names.substr(7)}, kCramSetGzip | kCramSetRans1},
        {"runs", {std::string(5000, 'a') + std::string(5000, 'b'), std::string(9000, 'c'), "abcabc"}, rest},
        {"close sizes", {mixed, qualityLike(20000, 9), mixed.substr(3)}, rest | kCramSetBzip2},
        {"tiny", {"A", "AC", "ACGT"}, rest},
        {"more uses than a round", {qualityLike(4000, 1), names.substr(0, 4000), qualityLike(4000, 3)}, rest, 5, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The weights of the choice follow the file's level.
        w.fd->compression_level = c.level;
        cram_method_choice* full = cram_method_choice_new();
        cram_method_choice* last = cram_method_choice_new();
        // Tells this record how many uses may still come, while full keeps its default. The two
        // get equal input otherwise, so a difference below can come only from this field.
        last->later_uses = c.slices;
        for (int use = 0; use < c.slices; ++use) {
            SCOPED_TRACE(use);
            const std::string& data = c.uses[use % 3];
            cram_block* a = blockOf(data);
            cram_block* b = blockOf(data);
            ASSERT_EQ(cram_block_compress(w.fd, a, full, c.set, c.level), 0);
            ASSERT_EQ(cram_block_compress(w.fd, b, last, c.set, c.level), 0);
            EXPECT_EQ(a->method, b->method);
            // ASSERT and not EXPECT, because memcmp reads a's length from both buffers and would
            // run past the end of b if b were shorter.
            ASSERT_EQ(a->comp_size, b->comp_size);
            EXPECT_EQ(memcmp(a->data, b->data, size_t(a->comp_size)), 0);
            EXPECT_EQ(full->chosen_method, last->chosen_method);
            EXPECT_EQ(full->chosen_strategy, last->chosen_strategy);
            ASSERT_EQ(cram_uncompress_block(b), 0);
            EXPECT_EQ(dataOf(b), data);
            cram_block_free(a);
            cram_block_free(b);
        }
        cram_method_choice_free(full);
        cram_method_choice_free(last);
    }
}

TEST(BlockCompress, LzmaDecoderMemoryLimit) {
    const std::string text = qualityLike(4000, 5);
    // Our own level 9 stays within the decoder's limit.
    size_t n = 0;
    uint8_t* z = lzma_compress_buffer(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 9, &n);
    ASSERT_NE(z, nullptr);
    cram_block* b = blockOf(std::string(reinterpret_cast<char*>(z), n));
    free(z);
    // blockOf() described the compressed bytes as raw data. These fields turn it into a block as a
    // reader would meet it: n stored bytes that expand to 4000.
    b->method = CRAM_LZMA;
    b->comp_size = int32_t(n);
    b->uncomp_size = int32_t(text.size());
    ASSERT_EQ(cram_uncompress_block(b), 0);
    EXPECT_EQ(dataOf(b), text);
    cram_block_free(b);

    // liblzma's own preset 9 (a 64 MiB dictionary, as other writers use it
    // at their highest level) reads.
    std::vector<uint8_t> xz(lzma_stream_buffer_bound(text.size()));
    // lzma_easy_buffer_encode() takes n as the position where output starts and advances it to the
    // end, so the length left from the first part must be cleared.
    n = 0;
    // The decoder's memory need follows the dictionary size named in the stream, not the length of
    // the text, so 4000 bytes are enough to test the limit.
    ASSERT_EQ(lzma_easy_buffer_encode(9, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                      text.size(), xz.data(), &n, xz.size()),
              LZMA_OK);
    b = blockOf(std::string(reinterpret_cast<char*>(xz.data()), n));
    b->method = CRAM_LZMA;
    b->comp_size = int32_t(n);
    b->uncomp_size = int32_t(text.size());
    ASSERT_EQ(cram_uncompress_block(b), 0);
    EXPECT_EQ(dataOf(b), text);
    cram_block_free(b);
}

}  // namespace

}  // namespace BlockCompress_test
