// The per-thread pool behind reads: block sizes by class, reuse on the
// thread that freed a block, blocks crossing threads, the cap on kept bytes,
// and reads freed after their thread's pool is gone. AddressSanitizer (the
// test build) turns any block handed out twice, freed twice or lost into a
// failure.
#include "readdata/read/ReadPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "readdata/read/Read.h"

namespace ReadPool_test {

namespace {

BamRecordPtr smallRecord() {
    BamRecordPtr b = makeBamRecord();
    const uint32_t cigar = 10u << 4;  // 10M
    EXPECT_EQ(bam_build_record(b.get(), "r1", 2, 0, 0, 100, 110, 60, 1, &cigar, -1, -1, 0, 10, "ACGTACGTAC", nullptr, 0,
                               nullptr),
              0);
    return b;
}

}  // namespace

TEST(ReadPool, RoundedSizesCoverTheRequestWithLittleWaste) {
    const size_t kLargest = size_t(16) << 20;
    const std::vector<size_t> sizes = {0,    1,    24,   32,   33,    200,   1023,     1024,         1025,
                                       1280, 1281, 4096, 5000, 65536, 70000, kLargest, kLargest - 1, 1000000};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        size_t r = ReadPool::roundedSize(n);
        EXPECT_GE(r, n);
        EXPECT_GE(r, sizeof(void*));
        EXPECT_EQ(ReadPool::roundedSize(r), r);  // a class size is its own class
        if (n > 1024) {
            EXPECT_LE(r - n, n / 4);
        } else if (n > 0) {
            EXPECT_LT(r - n, 32u);
        }
    }
    // Beyond the largest class: exactly what was asked, straight from malloc.
    EXPECT_EQ(ReadPool::roundedSize(kLargest + 1), kLargest + 1);
    void* p = ReadPool::allocate(kLargest + 1);
    std::memset(p, 1, kLargest + 1);
    size_t kept = ReadPool::keptBytes();
    ReadPool::release(p, kLargest + 1);
    EXPECT_EQ(ReadPool::keptBytes(), kept);
}

TEST(ReadPool, FreedBlocksAreReusedOnTheirThreadAndCapped) {
    // The last block freed of a class is the next handed out there.
    void* a = ReadPool::allocate(700);
    std::memset(a, 7, 700);
    size_t kept = ReadPool::keptBytes();
    ReadPool::release(a, 700);
    EXPECT_EQ(ReadPool::keptBytes(), kept + ReadPool::roundedSize(700));
    ASSERT_EQ(ReadPool::roundedSize(690), ReadPool::roundedSize(700));
    EXPECT_EQ(ReadPool::allocate(690), a);  // same class
    EXPECT_EQ(ReadPool::keptBytes(), kept);

    // A block freed on another thread joins that thread's pool, not this
    // one; when that thread ends its blocks become spares, which a thread
    // with none of its own of the class takes next.
    std::thread([a] {
        ReadPool::release(a, 700);
        EXPECT_EQ(ReadPool::allocate(700), a);
        ReadPool::release(a, 700);
    }).join();
    void* b = ReadPool::allocate(700);
    EXPECT_EQ(b, a);
    ReadPool::release(b, 700);

    // Slab blocks beyond a thread's cap are spares too: 40,000 blocks of
    // 2 KiB (78 MiB) freed on one thread are all handed out again on
    // another, none twice, while that thread keeps none of its own.
    std::vector<void*> many;
    std::thread([&many] {
        for (int i = 0; i < 40000; ++i) many.push_back(ReadPool::allocate(2048));
        for (void* p : many) ReadPool::release(p, 2048);
        EXPECT_LE(ReadPool::keptBytes(), size_t(64) << 20);
    }).join();
    std::thread([&many] {
        std::set<void*> given(many.begin(), many.end()), again;
        for (size_t i = 0; i < many.size(); ++i) again.insert(ReadPool::allocate(2048));
        EXPECT_EQ(again, given);
        for (void* p : again) ReadPool::release(p, 2048);
    }).join();

    // Never more than the cap is kept: 96 blocks of 1 MiB freed at once.
    std::thread([] {
        std::vector<void*> blocks;
        for (int i = 0; i < 96; ++i) blocks.push_back(ReadPool::allocate(size_t(1) << 20));
        for (void* p : blocks) ReadPool::release(p, size_t(1) << 20);
        EXPECT_LE(ReadPool::keptBytes(), size_t(64) << 20);
        EXPECT_GT(ReadPool::keptBytes(), size_t(32) << 20);
    }).join();
}

TEST(ReadPool, ReadsMadeAndFreedOnAnyThreadAtAnyTime) {
    BamRecordPtr rec = smallRecord();
    // Reads made on one thread and deleted on another, both ways, keep their
    // content until deleted.
    std::vector<std::unique_ptr<Read>> made;
    for (int i = 0; i < 100; ++i) made.emplace_back(new BAMRead(rec.get(), nullptr, i % 2 == 0, 0));
    std::thread([&made, &rec] {
        for (auto& r : made) {
            EXPECT_STREQ(r->name, "r1");
            EXPECT_EQ(std::string(r->getSeq(), 10), "ACGTACGTAC");
            r.reset();
        }
        for (int i = 0; i < 100; ++i) made[size_t(i)].reset(new BAMRead(rec.get(), nullptr, true, 0));
    }).join();
    for (auto& r : made) {
        EXPECT_EQ(std::string(r->getInsQual(), 10), "NNNNNNNNNN");
        r.reset();
    }

    // A read deleted by a thread-local object destroyed after the thread's
    // pool (constructed before it, so destroyed after it) goes back to
    // malloc instead of into the freed pool.
    std::thread([&rec] {
        struct Holder {
            std::unique_ptr<Read> read;
        };
        thread_local Holder holder;
        holder.read.reset();                                           // constructs the holder first
        holder.read.reset(new BAMRead(rec.get(), nullptr, false, 0));  // then the pool
        Read* spare = new BAMRead(rec.get(), nullptr, false, 0);
        delete spare;  // the pool keeps a block when the thread ends
    }).join();
}

TEST(ReadPool, ReadsInOneBlockMatchReadsMadeByNew) {
    // BAMRead::make keeps the record in the read's own block (one pool block
    // per read) unless it is large; the read must not differ from one made
    // by new, also once BI / BD tags are added later and the record moves
    // out of the block. Deleting it gives back a block of the size taken:
    // the next read of that size gets the same block.
    struct Case {
        int bases;
        bool withBI;     // the record carries its own BI tag
        bool addAtMake;  // missing BI / BD added when made
        bool addLater;   // addIndelQuals() afterwards
    };
    const Case cases[] = {{0, false, false, false}, {10, false, false, false},    {10, false, true, false},
                          {10, true, true, false},  {10, false, false, true},     {150, true, false, true},
                          {300, false, true, true}, {70000, false, false, false}, {70000, false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bases << " bases, BI " << c.withBI << ", add " << c.addAtMake << "/"
                                        << c.addLater);
        std::string bases, quals, aux;
        for (int i = 0; i < c.bases; ++i) {
            bases += "ACGT"[i % 4];
            quals += char(i % 41);
        }
        if (c.withBI) {
            aux = "BIZ";
            for (int i = 0; i < c.bases; ++i) aux += char('A' + i % 20);
            aux += '\0';
        }
        aux += std::string("XAZtext", 8);
        BamRecordPtr rec = makeBamRecord();
        const uint32_t cigar = uint32_t(c.bases) << 4;
        ASSERT_EQ(bam_build_record(rec.get(), "read/1", 6, 0, 0, 100, 100 + c.bases, 60, c.bases ? 1 : 0, &cigar, -1,
                                   -1, 0, c.bases, bases.c_str(), reinterpret_cast<const uint8_t*>(quals.data()),
                                   int(aux.size()), reinterpret_cast<const uint8_t*>(aux.data())),
                  0);
        std::unique_ptr<Read> byNew(new BAMRead(rec.get(), nullptr, c.addAtMake, 3));
        std::unique_ptr<Read> made(BAMRead::make(rec.get(), nullptr, c.addAtMake, 3));
        if (c.addLater) {
            byNew->addIndelQuals();
            made->addIndelQuals();
        }
        EXPECT_STREQ(made->name, "read/1");
        EXPECT_EQ(made->end, byNew->end);
        EXPECT_EQ(made->inputIndex, 3);
        EXPECT_EQ(std::string(made->getSeq(), size_t(c.bases)), bases);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(made->getQual()), size_t(c.bases)), quals);
        EXPECT_EQ(made->cigarString(), byNew->cigarString());
        EXPECT_EQ(std::string(made->getInsQual(), size_t(c.bases)), std::string(byNew->getInsQual(), size_t(c.bases)));
        EXPECT_EQ(std::string(made->getDelQual(), size_t(c.bases)), std::string(byNew->getDelQual(), size_t(c.bases)));
        BamRecordPtr a = makeBamRecord(), b = makeBamRecord();
        made->toBam(a.get());
        byNew->toBam(b.get());
        ASSERT_EQ(a->data_len, b->data_len);
        EXPECT_EQ(std::memcmp(a->data, b->data, size_t(a->data_len)), 0);

        const void* block = made.get();
        made.reset();
        made.reset(BAMRead::make(rec.get(), nullptr, c.addAtMake, 3));
        EXPECT_EQ(static_cast<const void*>(made.get()), block);
    }
}

}  // namespace ReadPool_test
