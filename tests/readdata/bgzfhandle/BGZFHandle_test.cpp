/*
 * Exercises a block-compressed file handle end to end: generated text is written through a
 * BGZFHandle, then read back by the handle itself, by external tools or by a walk over the block
 * headers. Two kinds of position run through the tests: virtual offsets, with a block's file
 * address above the low 16 bits and a byte index in them, and negative provisional offsets, which
 * hold a block's sequence number until its address is reported. Output written without a pool is
 * the reference that pooled writers must match byte for byte. Writers are closed before their
 * files are inspected, because the last open block reaches the file at close.
 */
#include "readdata/bgzfhandle/BGZFHandle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/bgzfhandle/BGZFTestData.h"
#include "readdata/iohandle/POSIXIOHandle.h"
#include "support/TestSupport.h"
#include "support/WorkerPool.h"

namespace BGZFHandle_test {

using namespace olvex::test;

namespace {

std::unique_ptr<BGZFHandle> openBgzf(const std::string& path, const char* mode) {
    auto h = std::make_unique<BGZFHandle>();
    EXPECT_EQ(h->openFile(path.c_str(), mode), 0) << path;
    return h;
}

// The ASSERTs return from this helper alone, so after a failure the calling test carries on with
// whatever file was left.
void writeBgzf(const std::string& path, const std::string& data, const char* mode = "w") {
    auto h = openBgzf(path, mode);
    ASSERT_EQ(h->write(data.data(), data.size()), (ssize_t)data.size());
    ASSERT_EQ(h->close(), 0);
}

// Starts at the handle's current position, so it also checks the remainder after a partial read.
// After the loop n tells the two endings apart: 0 is the end of the data, a negative value is a
// failed read.
std::string readAll(IOHandle* h) {
    std::string out;
    char chunk[7000];  // not a divisor of the block size: reads straddle blocks
    ssize_t n;
    while ((n = h->read(chunk, sizeof(chunk))) > 0) out.append(chunk, n);
    EXPECT_EQ(n, 0) << h->strerror();
    return out;
}

// Start addresses of the blocks of a BGZF file, end-of-file marker included.
std::vector<uint64_t> blockAddresses(const std::string& file) {
    std::vector<uint64_t> out;
    size_t at = 0;
    while (at + 18 <= file.size()) {
        out.push_back(at);
        // Bytes 16 and 17 of a block header hold the block's total size minus one, low byte first;
        // the 28-byte marker stores 27, so the step is 27 + 0 + 1. Without the casts a byte of
        // 0x80 or more could count as negative and send the walk backwards.
        at += (uint8_t)file[at + 16] + ((uint8_t)file[at + 17] << 8) + 1;
    }
    EXPECT_EQ(at, file.size());
    return out;
}

using Pool = olvex::test::WorkerPool;

// Keeps a pooled writer's reports in order of arrival. arg carries the BlockLog itself, so the log
// must outlive the last report. Nothing sorts the pairs, which lets a test check the order of the
// calls by comparing sequence numbers with indexes.
struct BlockLog {
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    static void record(void* arg, uint64_t seq, uint64_t address) {
        static_cast<BlockLog*>(arg)->reports.emplace_back(seq, address);
    }
};

}  // namespace

// 300000 bytes fill four blocks of 65280 and part of a fifth, so the external tools have to cross
// block borders. The dynamic_casts check that the opener picked this handle type in both modes.
TEST(BGZFHandle, OpenerWritesBgzfThatStandardToolsRead) {
    TempDir dir;
    std::string data = genomicText(300000);
    std::string path = dir.file("x.gz");
    {
        std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "w"));
        ASSERT_TRUE(dynamic_cast<BGZFHandle*>(h.get()));
        ASSERT_EQ(h->write(data.data(), data.size()), (ssize_t)data.size());
        ASSERT_EQ(h->close(), 0);
    }
    for (const char* tool : {"bgzip", "gzip"}) {
        ASSERT_TRUE(requireProgram(tool));
        auto r = run({tool, "-dc", path});
        EXPECT_EQ(r.status, 0) << tool << r.err;
        EXPECT_TRUE(r.out == data) << tool;
    }
    ASSERT_TRUE(requireProgram("htsfile"));
    auto r = run({"htsfile", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("BGZF-compressed"), std::string::npos) << r.out;
    std::unique_ptr<IOHandle> back(openIOHandle(path.c_str(), "r"));
    ASSERT_TRUE(dynamic_cast<BGZFHandle*>(back.get()));
    EXPECT_TRUE(readAll(back.get()) == data);
    EXPECT_EQ(static_cast<BGZFHandle*>(back.get())->checkEOF(), 1);
}

// Empty input makes no data block, so the marker is the whole file. Reading it must look like a
// normal end of data: 0 bytes and no error.
TEST(BGZFHandle, EmptyWriterWritesOnlyTheEndOfFileMarker) {
    TempDir dir;
    writeBgzf(dir.file("e.gz"), "");
    std::string file = readFile(dir.file("e.gz"));
    ASSERT_EQ(file.size(), 28u);
    EXPECT_EQ(memcmp(file.data(), BGZFHandle::kEofMarker, 28), 0);

    auto h = openBgzf(dir.file("e.gz"), "r");
    char c;
    EXPECT_EQ(h->read(&c, 1), 0);
    EXPECT_EQ(h->error(), 0);
}

TEST(BGZFHandle, FullBlocksAreFlushedAtOnceAndTellFollowsBlocks) {
    TempDir dir;
    std::string data = genomicText(2 * 65280 + 10);
    auto w = openBgzf(dir.file("b.gz"), "w");
    ASSERT_EQ(w->write(data.data(), 65280), 65280);
    // seek(0, SEEK_CUR) serves as tell. Exactly 65280 bytes fill a block, which must be written
    // already: the address part is above zero and the index is back at 0.
    long firstBlockEnd = w->seek(0, SEEK_CUR);
    EXPECT_GT(firstBlockEnd >> 16, 0);
    EXPECT_EQ(firstBlockEnd & 0xffff, 0);
    ASSERT_EQ(w->write(data.data() + 65280, 1), 1);
    EXPECT_EQ(w->seek(0, SEEK_CUR), firstBlockEnd | 1);  // one byte waits in the open block
    ASSERT_EQ(w->write(data.data() + 65281, data.size() - 65281), (ssize_t)(data.size() - 65281));
    // A provisional offset is the negated sum of sequence number times 65536 and index in the open
    // block. Two blocks are finished and ten bytes wait, hence -(131072 + 10) = -131082.
    EXPECT_EQ(w->pendingOffset(), -(2L * 65536 + 10));
    ASSERT_EQ(w->close(), 0);
    auto blocks = blockAddresses(readFile(dir.file("b.gz")));
    ASSERT_EQ(blocks.size(), 4u);  // two full blocks, 10 bytes, the marker
    EXPECT_EQ((uint64_t)(firstBlockEnd >> 16), blocks[1]);

    auto r = openBgzf(dir.file("b.gz"), "r");
    std::string first(65280, '\0');
    ASSERT_EQ(r->read(first.data(), first.size()), 65280);
    // With the block consumed to its last byte, tell must name the start of the next block and not
    // index 65280 of the old one, so that it equals the offset the writer gave here.
    EXPECT_EQ(r->seek(0, SEEK_CUR), (long)(blocks[1] << 16));
    EXPECT_TRUE(readAll(r.get()) == data.substr(65280));
}

TEST(BGZFHandle, ReadsBgzipOutputAndSeeksToIndexedBlocks) {
    ASSERT_TRUE(requireProgram("bgzip"));
    TempDir dir;
    std::string data = genomicText(1000000, 7);
    writeFile(dir.file("t.txt"), data);
    auto r = run({"bgzip", "-i", "-f", dir.file("t.txt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string gzi = readFile(dir.file("t.txt.gz.gzi"));
    ASSERT_GE(gzi.size(), 8u);
    uint64_t count;
    memcpy(&count, gzi.data(), 8);
    ASSERT_GT(count, 5u);
    // The index is a 64-bit count followed by pairs of 64-bit numbers, compressed address first
    // and uncompressed position second, so entry i starts at byte 8 + 16 * i.
    ASSERT_EQ(gzi.size(), 8 + 16 * count);

    for (bool cache : {false, true}) {
        auto h = openBgzf(dir.file("t.txt.gz"), "r");
        h->setCache(cache);
        ASSERT_TRUE(readAll(h.get()) == data);
        // Visit the indexed blocks backwards and forwards, at the block start
        // and inside the block, so seeks miss and hit the cache.
        std::vector<uint64_t> order;
        for (uint64_t i = count; i-- > 0;) order.push_back(i);
        for (uint64_t i = 0; i < count; i += 3) order.push_back(i);
        for (uint64_t i : order) {
            uint64_t compressed, uncompressed;
            memcpy(&compressed, gzi.data() + 8 + 16 * i, 8);
            memcpy(&uncompressed, gzi.data() + 16 + 16 * i, 8);
            for (uint64_t within : {0, 1234}) {
                // The shift leaves 16 bits for the index inside the block: address 20000 and index
                // 1234 give 20000 * 65536 + 1234 = 1310721234.
                ASSERT_EQ(h->seek((long)(compressed << 16 | within), SEEK_SET), 0);
                char got[3000];
                size_t want = std::min<size_t>(sizeof(got), data.size() - uncompressed - within);
                ASSERT_EQ(h->read(got, want), (ssize_t)want) << h->strerror();
                ASSERT_EQ(std::string(got, want), data.substr(uncompressed + within, want)) << i;
            }
        }
        // A clone reads the same stream independently.
        std::unique_ptr<IOHandle> c(h->clone());
        ASSERT_TRUE(c);
        // The parent was last left at a block reached by seeking, yet the clone must return the
        // whole text, so it does not take over the parent's position.
        EXPECT_TRUE(readAll(c.get()) == data);
    }
}

// Ten full blocks and 5000 bytes make eleven data blocks. With the marker that is twelve addresses
// but eleven reports, since the marker is not reported.
TEST(BGZFHandle, PooledCompressionMatchesSerialAndReportsBlocksInOrder) {
    TempDir dir;
    std::string data = genomicText(10 * 65280 + 5000, 3);
    writeBgzf(dir.file("serial.gz"), data);
    std::string serial = readFile(dir.file("serial.gz"));
    std::vector<uint64_t> blocks = blockAddresses(serial);
    ASSERT_EQ(blocks.size(), 12u);

    for (int threads : {0, 1, 4, 8}) {
        // Pool and log are declared before the writer and so destroyed after it, which keeps the
        // pointers given to setThreadPool() valid for the writer's whole life.
        Pool pool(threads);
        BlockLog log;
        std::string path = dir.file("p" + std::to_string(threads) + ".gz");
        auto w = openBgzf(path, "w");
        ASSERT_EQ(w->setThreadPool(&pool.coop, BlockLog::record, &log), 0);
        // Uneven pieces, with a provisional offset taken before each one.
        std::vector<std::pair<long, size_t>> provisional;
        for (size_t at = 0; at < data.size();) {
            // Piece lengths lie between 1 and 40000, so the loop always advances. The first three
            // are 1, 7920 and 6400.
            size_t piece = std::min<size_t>(data.size() - at, 1 + (at * 7919) % 40000);
            provisional.emplace_back(w->pendingOffset(), at);
            ASSERT_EQ(w->write(data.data() + at, piece), (ssize_t)piece);
            at += piece;
        }
        ASSERT_EQ(w->close(), 0);
        EXPECT_TRUE(readFile(path) == serial) << threads << " threads";
        ASSERT_EQ(log.reports.size(), 11u) << threads << " threads";
        for (size_t i = 0; i < log.reports.size(); ++i) {
            EXPECT_EQ(log.reports[i].first, i);
            EXPECT_EQ(log.reports[i].second, blocks[i]);
        }
        // Every provisional offset, resolved through the reports, points at
        // the right byte.
        auto r = openBgzf(path, "r");
        for (auto [pending, at] : provisional) {
            // Undoes the packing of pendingOffset(). Byte 70000 would lie in block 1 at index 4720
            // and have the offset -(65536 + 4720) = -70256; negating, shifting and masking give 1
            // and 4720 back. seq works as an index because the reports were just checked to arrive
            // in sequence.
            uint64_t seq = (uint64_t)(-pending) >> 16, within = (uint64_t)(-pending) & 0xffff;
            ASSERT_EQ(r->seek((long)(log.reports[seq].second << 16 | within), SEEK_SET), 0);
            char c;
            ASSERT_EQ(r->read(&c, 1), 1);
            ASSERT_EQ(c, data[at]);
        }
    }
}

TEST(BGZFHandle, SwitchingThePoolOffKeepsBlocksInOrder) {
    TempDir dir;
    std::string data = genomicText(6 * 65280, 11);
    writeBgzf(dir.file("serial.gz"), data);
    Pool pool(3);
    auto w = openBgzf(dir.file("switch.gz"), "w");
    w->setThreadPool(&pool.coop, nullptr, nullptr);
    ASSERT_EQ(w->write(data.data(), 3 * 65280 + 100), 3 * 65280 + 100);
    // The switch comes with 100 bytes in an open fourth block, which is begun with the pool and
    // completed without it. The three pooled blocks must still reach the file ahead of it.
    w->setThreadPool(nullptr, nullptr, nullptr);
    ASSERT_EQ(w->write(data.data() + 3 * 65280 + 100, data.size() - 3 * 65280 - 100),
              (ssize_t)(data.size() - 3 * 65280 - 100));
    ASSERT_EQ(w->close(), 0);
    EXPECT_TRUE(readFile(dir.file("switch.gz")) == readFile(dir.file("serial.gz")));
}

// The writers of one pool share its Blocks out: a sole writer keeps every
// worker supplied, many writers (a sharded output's parts) hold no more
// between them than it would, yet each keeps two so none waits on a single
// buffer. Every output is still the serial one.
TEST(BGZFHandle, WritersOfOnePoolShareOutTheirBlocks) {
    TempDir dir;
    const std::string data = genomicText(24 * 65280, 17);
    writeBgzf(dir.file("serial.gz"), data);
    const std::string serial = readFile(dir.file("serial.gz"));
    // The limits match two Blocks per worker, divided among the writers, with a floor of two: 8 /
    // 1 = 8, 8 / 2 = 4, 8 / 4 = 2, and 16 / 16 = 1 raised to 2.
    const struct {
        int workers;
        int writers;
        size_t most;  // Blocks any one writer may make
    } cases[] = {{4, 1, 8}, {4, 2, 4}, {4, 4, 2}, {8, 16, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.workers) + " workers, " + std::to_string(c.writers) + " writers");
        Pool pool(c.workers);
        std::vector<std::unique_ptr<BGZFHandle>> writers;
        for (int i = 0; i < c.writers; ++i) {
            writers.push_back(openBgzf(dir.file("w" + std::to_string(i) + ".gz"), "w"));
            ASSERT_EQ(writers.back()->setThreadPool(&pool.coop, nullptr, nullptr), 0);
        }
        size_t most = 0;
        // The writers take turns block by block, so they compete for the pool; run one after
        // another, they would not.
        for (size_t at = 0; at < data.size(); at += 65280)
            for (auto& w : writers) {
                const size_t piece = std::min<size_t>(65280, data.size() - at);
                ASSERT_EQ(w->write(data.data() + at, piece), (ssize_t)piece);
                most = std::max(most, w->pooledBlocks());
            }
        EXPECT_LE(most, c.most);
        // The upper limit would also hold for a writer stuck at two Blocks, so a sole writer must
        // be seen to exceed that.
        if (c.writers == 1) {
            EXPECT_GT(most, 2u);
        }
        for (int i = 0; i < c.writers; ++i) {
            ASSERT_EQ(writers[size_t(i)]->close(), 0);
            EXPECT_TRUE(readFile(dir.file("w" + std::to_string(i) + ".gz")) == serial) << i;
        }
    }
}

TEST(BGZFHandle, ModeSetsLevelAndRejectsUnknownModes) {
    TempDir dir;
    std::string data = genomicText(200000, 5);
    // Modes are compared by their output: no digit equals level 6, u equals level 0, and 12 gives
    // the same bytes as no level at all.
    struct Case {
        const char* mode;
        const char* sameAs;
    } cases[] = {{"w", "w6"}, {"wu", "w0"}, {"wb0", "w0"}, {"w12", "w"}};
    for (auto& c : cases) {
        writeBgzf(dir.file("a.gz"), data, c.mode);
        writeBgzf(dir.file("b.gz"), data, c.sameAs);
        EXPECT_TRUE(readFile(dir.file("a.gz")) == readFile(dir.file("b.gz"))) << c.mode;
    }
    writeBgzf(dir.file("stored.gz"), data, "w0");
    EXPECT_GT(readFile(dir.file("stored.gz")).size(), data.size());
    auto stored = openBgzf(dir.file("stored.gz"), "r");
    EXPECT_TRUE(readAll(stored.get()) == data);

    BGZFHandle h;
    EXPECT_EQ(h.openFile(dir.file("c.gz").c_str(), "x"), -1);
    EXPECT_STREQ(h.strerror(), "usage error");
    BGZFHandle missing;
    EXPECT_EQ(missing.openFile(dir.file("none/c.gz").c_str(), "r"), -1);
    EXPECT_EQ(missing.error(), BGZFHandle::kIOError);
}

// Damaged files: each row changes the bytes of a valid two-block file.
TEST(BGZFHandle, DamagedBlocksFailWithTheirReason) {
    TempDir dir;
    std::string data = genomicText(65280 + 3000, 9);
    writeBgzf(dir.file("ok.gz"), data);
    std::string good = readFile(dir.file("ok.gz"));
    auto blocks = blockAddresses(good);
    // blocks[2] is the marker's address and so the end of the second data block. A gzip member
    // ends with its CRC-32 and then its uncompressed length, four bytes each, so the length starts
    // 4 bytes before that end and the checksum 8.
    size_t secondIsize = blocks[2] - 4;

    struct Case {
        const char* name;
        std::string bytes;
        int status;
        const char* text;
    };
    std::string isize = good;
    isize[secondIsize] ^= 1;
    std::string xlen = good;
    xlen[blocks[1] + 10] = 7;
    // Forty bytes keep the 18-byte header and cut the compressed data, while the ten bytes of the
    // next string cut the header itself. The two must fail with different errors.
    std::string truncated = good.substr(0, blocks[1] + 40);
    std::string shortHeader = good.substr(0, blocks[1] + 10);
    std::string crc = good;
    crc[secondIsize - 4] ^= 0xff;
    // Stored (level 0) blocks: a flipped data byte still inflates, only the
    // CRC-32 tells.
    writeBgzf(dir.file("stored.gz"), data, "wu");
    std::string stored = readFile(dir.file("stored.gz"));
    ASSERT_EQ(blockAddresses(stored).size(), blocks.size());
    std::string storedFlip = stored;
    // Skips the 18-byte header and the 5 bytes that open a stored deflate block, then lands on
    // data byte 100 of the second block.
    storedFlip[blockAddresses(stored)[1] + 18 + 5 + 100] ^= 0x04;
    std::vector<Case> cases = {
        {"crc", crc, BGZFHandle::kChecksumError, "block data does not match its CRC-32"},
        {"stored data flipped", storedFlip, BGZFHandle::kChecksumError, "block data does not match its CRC-32"},
        {"isize", isize, BGZFHandle::kZlibError, "zlib error"},
        {"xlen7", xlen, BGZFHandle::kHeaderError, "corrupted or invalid header"},
        {"truncated", truncated, BGZFHandle::kIOError, "truncated file"},
        {"short header", shortHeader, BGZFHandle::kHeaderError, "corrupted or invalid header"},
    };
    for (auto& c : cases) {
        writeFile(dir.file("bad.gz"), c.bytes);
        auto h = openBgzf(dir.file("bad.gz"), "r");
        std::string first(65280, '\0');
        ASSERT_EQ(h->read(first.data(), first.size()), 65280) << c.name;
        char rest[4000];
        EXPECT_EQ(h->read(rest, sizeof(rest)), -1) << c.name;
        EXPECT_EQ(h->error(), c.status) << c.name;
        EXPECT_STREQ(h->strerror(), c.text) << c.name;
        // A repeated read must fail too, so the handle does not step over the damaged block and go
        // on.
        EXPECT_EQ(h->read(rest, sizeof(rest)), -1) << c.name;
    }
    writeFile(dir.file("stored.gz"), stored);
    auto h = openBgzf(dir.file("stored.gz"), "r");
    EXPECT_TRUE(readAll(h.get()) == data);
}

TEST(BGZFHandle, BlockCopyJoinsRangesWithAnOffsetMap) {
    TempDir dir;
    std::string data = genomicText(5 * 65280 + 777, 13);
    writeBgzf(dir.file("src.gz"), data);
    auto blocks = blockAddresses(readFile(dir.file("src.gz")));
    // Turns a text position into a virtual offset of src.gz, relying on each data block but the
    // last holding 65280 bytes: position 65290 becomes index 10 of block 1. The end of the text
    // maps to index 777 of the sixth block, just past its last byte.
    auto voff = [&](size_t pos) { return (long)(blocks[pos / 65280] << 16 | (pos % 65280)); };

    struct Case {
        size_t begin, end;
        size_t mapEntries;
    } cases[] = {
        {100, 5000, 1},             // inside one block
        {65280, 3 * 65280, 1},      // whole blocks
        {500, 4 * 65280 + 300, 2},  // partial, whole blocks, partial
        {0, data.size(), 1},        // everything
    };
    for (auto& c : cases) {
        for (int threads : {0, 2}) {
            Pool pool(threads);
            auto src = openBgzf(dir.file("src.gz"), "r");
            auto dst = openBgzf(dir.file("dst.gz"), "w");
            if (threads) dst->setThreadPool(&pool.coop, nullptr, nullptr);
            // 70000 bytes are one full block and 4720 more, so the copy begins while a partly
            // filled block is open in the destination.
            std::string prefix = genomicText(70000, 2);
            ASSERT_EQ(dst->write(prefix.data(), prefix.size()), (ssize_t)prefix.size());
            std::map<long, long> offsets;
            ASSERT_EQ(dst->copy(src.get(), voff(c.begin), voff(c.end), &offsets), 0) << c.begin;
            ASSERT_EQ(dst->close(), 0);
            EXPECT_EQ(offsets.size(), c.mapEntries) << c.begin;
            auto back = openBgzf(dir.file("dst.gz"), "r");
            std::string expect = prefix + data.substr(c.begin, c.end - c.begin);
            ASSERT_TRUE(readAll(back.get()) == expect) << c.begin << " " << threads;
            // Each mapped offset holds the source byte it maps.
            for (auto [from, to] : offsets) {
                // Inverts voff() by trying positions from 0 upwards, which ends because a map key
                // is the offset of a byte in the source.
                size_t fromPos = 0;
                while (voff(fromPos) != from) ++fromPos;
                ASSERT_EQ(back->seek(to, SEEK_SET), 0);
                char b;
                ASSERT_EQ(back->read(&b, 1), 1);
                EXPECT_EQ(b, data[fromPos])
                    << c.begin << " threads " << threads << " from " << from << " to " << to << " pos " << fromPos;
            }
        }
    }
}

TEST(BGZFHandle, BlockCopyFailsWhenTheSourceEndsEarly) {
    TempDir dir;
    std::string data = genomicText(2 * 65280, 17);
    writeBgzf(dir.file("src.gz"), data);
    auto blocks = blockAddresses(readFile(dir.file("src.gz")));
    auto src = openBgzf(dir.file("src.gz"), "r");
    auto dst = openBgzf(dir.file("dst.gz"), "w");
    // The last block is the 28-byte marker, so this address lies 1000 bytes past the end of the
    // file.
    long beyond = (long)((blocks.back() + 28 + 1000) << 16);
    EXPECT_LT(dst->copy(src.get(), 0, beyond, nullptr), 0);

    POSIXIOHandle plain;
    EXPECT_EQ(dst->copy(&plain, 0, 10, nullptr), -1);
}

TEST(BGZFHandle, AFullDiskFailsTheWriterAndItsClose) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    std::string data = genomicText(400000, 23);
    for (int threads : {0, 4}) {
        Pool pool(threads);
        auto w = openBgzf("/dev/full", "w");
        if (threads) w->setThreadPool(&pool.coop, nullptr, nullptr);
        // The result is not asserted on its own, as a pooled writer may accept the data before the
        // device refuses it. close() must return -1 whether or not write() already failed.
        ssize_t put = w->write(data.data(), data.size());
        int closed = w->close();
        EXPECT_TRUE(put < 0 || closed < 0) << threads;
        EXPECT_EQ(closed, -1) << threads;
        EXPECT_EQ(w->error() & BGZFHandle::kIOError, BGZFHandle::kIOError) << threads;
        EXPECT_STREQ(w->strerror(), strerror(ENOSPC)) << threads;
    }
}

}  // namespace BGZFHandle_test
