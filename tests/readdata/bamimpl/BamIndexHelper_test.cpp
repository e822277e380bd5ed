/*
 * Feeds BamIndexHelper with hand-placed and simulated records and compares the bins, linear index
 * and counts that end up in a BamIndex. Records go through bi_add in coordinate order with the
 * virtual offset where they start, and finishContig supplies the offset where the last one ends.
 * Builders for parts of a file use offsets relative to their own start; the merge calls add a
 * shift and must follow file order. Where an index is examined, the builder writing to it has gone
 * out of scope first.
 */
#include "readdata/bamimpl/BamIndexHelper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/WriterData.h"
#include "support/TestSupport.h"

namespace BamIndexHelper_test {

using Chunk = BamIndex::Chunk;

namespace {

constexpr uint64_t kUnset = BamIndexHelper::kUnset;

// A virtual offset keeps the file address of a block in the upper 48 bits and the place inside the
// unpacked block in the lower 16: vo(5, 20) is 5 * 65536 + 20 = 327700. The inner part must stay
// below 65536, or it would run into the address.
uint64_t vo(uint64_t block, uint64_t in) { return block << 16 | in; }

// An empty result means that nothing was thrown. Exceptions other than runtime_error pass through
// and fail the test.
std::string exceptionText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// One simulated record: where it lies and where its bytes begin.
struct Rec {
    int tid;
    // Counted from 0 with end exclusive. Reads without coordinates have beg at uint32_t(-1) and
    // end at 0.
    uint32_t beg, end;
    int flag;
    uint64_t voffset;  // absolute virtual offset
};

// A coordinate-sorted file of simulated records on two contigs, then reads
// without coordinates, laid into BGZF-like blocks; the part boundaries cut
// it into shards by position (records start a part at inner offset 0).
struct SimFile {
    std::vector<Rec> recs;
    std::vector<size_t> partStart;   // index of each part's first record
    std::vector<uint64_t> partAddr;  // file address of each part
    // Address just behind the last block, which closes the last part.
    uint64_t endAddr = 0;

    // Draws the records in coordinate order first and then lays them into blocks. The output of
    // mt19937 is fixed by the standard, so a seed names the same file everywhere.
    explicit SimFile(unsigned seed) {
        std::mt19937 rng(seed);
        struct Raw {
            int tid;
            uint32_t beg, len;
            int flag;
        };
        std::vector<Raw> raw;
        for (int tid = 0; tid < 2; ++tid) {
            uint32_t pos = 0;
            for (int i = 0; i < 3000; ++i) {
                // Steps of 0 to 199 keep the order and let some reads share a position.
                pos += rng() % 200;
                // About one read in twenty spans 20 to 70 kb. Such reads land in larger bins and
                // can reach into the windows of later shards, where the linear index must keep
                // their earlier offset.
                uint32_t len = rng() % 20 == 0 ? 20000 + rng() % 50000 : 50 + rng() % 150;
                // One read in ten is flagged unmapped but keeps its place, so both pseudo-bin
                // counts are exercised.
                raw.push_back({tid, pos, len, rng() % 10 == 0 ? 4 : 0});
            }
        }
        for (int i = 0; i < 40; ++i) raw.push_back({-1, uint32_t(-1), 1, 4});

        // Shards of 40 kb (contig changes and the reads without coordinates
        // start shards too).
        uint64_t addr = 0, inBlock = 0;
        // Neither a contig nor -1, so the first record opens a part.
        int curTid = -2;
        uint32_t curShard = 0;
        for (const Raw& r : raw) {
            uint32_t shard = r.tid < 0 ? 0 : r.beg / 40000;
            bool newPart = r.tid != curTid || shard != curShard;
            uint32_t size = 300 + rng() % 200;
            // Before the first record there is no block to close.
            if (newPart && !recs.empty()) {
                // The stored size of a block is made up from its fill. It is at least 1000, so
                // block addresses rise strictly.
                addr += 1000 + inBlock / 3;  // close the part's last block
                inBlock = 0;
            }
            // A record that does not fit goes to a new block: at 65000 a record of 400 bytes would
            // end at 65400. This also keeps inner offsets within 16 bits. After a part change
            // inBlock is 0, so no second block is closed here.
            if (inBlock + size > 65280) {
                addr += 1000 + inBlock / 3;
                inBlock = 0;
            }
            if (newPart) {
                partStart.push_back(recs.size());
                partAddr.push_back(addr);
                curTid = r.tid;
                curShard = shard;
            }
            uint32_t end = r.tid < 0 ? 0 : r.beg + r.len;
            // The offset is taken before inBlock grows, as it marks the start of the record.
            recs.push_back({r.tid, r.beg, end, r.flag, vo(addr, inBlock)});
            inBlock += size;
        }
        endAddr = addr + 1000 + inBlock / 3;
    }
    // One past the part's last record; the last part ends with the file.
    size_t partEnd(size_t p) const { return p + 1 < partStart.size() ? partStart[p + 1] : recs.size(); }
    uint64_t partEndAddr(size_t p) const { return p + 1 < partAddr.size() ? partAddr[p + 1] : endAddr; }
};

// The return value -1 is let through because the first read without coordinates gives it; -2, a
// read out of range, fails. A failed ASSERT leaves only this helper, and the calling test goes on.
void feedAll(BamIndexHelper& b, const std::vector<Rec>& recs) {
    for (const Rec& r : recs) ASSERT_GE(b.bi_add(r.tid, r.beg, r.end, r.flag, r.voffset, "r"), -1);
}

}  // namespace

TEST(BamIndexHelper, OneBinGivesOneChunkAndPseudoBin) {
    BamIndex index("x.bai", 2);
    {
        BamIndexHelper b(&index, vo(100, 0));
        EXPECT_EQ(b.bi_add(0, 10, 110, 0, vo(100, 0), "a"), 0);
        EXPECT_EQ(b.bi_add(0, 20, 120, 4, vo(100, 50), "b"), 0);
        EXPECT_EQ(b.bi_add(0, 30, 130, 0, vo(101, 7), "c"), 0);
        // The last record has no successor to mark its end, so the end offset is passed in.
        b.finishContig(vo(200, 0), false);
    }
    ASSERT_EQ(index.binIndex[0].size(), 2u);
    EXPECT_EQ(index.binIndex[0].at(4681), (std::vector<Chunk>{{vo(100, 0), vo(200, 0)}}));
    // The pseudo-bin 37450 holds the file range of the contig and then its mapped and unmapped
    // counts: reads a and c against b, which has flag 4.
    EXPECT_EQ(index.binIndex[0].at(37450), (std::vector<Chunk>{{vo(100, 0), vo(200, 0)}, {2, 1}}));
    EXPECT_EQ(index.linearIndex[0], (std::vector<uint64_t>{vo(100, 0)}));
    EXPECT_TRUE(index.binIndex[1].empty());
    EXPECT_EQ(index.n_no_coor, 0u);
    EXPECT_EQ(index.readCount(), 3);
}

TEST(BamIndexHelper, ChunksOfOneBlockMergeAtFinish) {
    BamIndex index("x.bai", 1);
    {
        BamIndexHelper b(&index, 0);
        b.bi_add(0, 100, 200, 0, vo(0, 0), "a");        // bin 4681
        // The read crosses 16384, the border of two 16 kb bins, so it belongs to the 128 kb bin
        // 585.
        b.bi_add(0, 16000, 17000, 0, vo(0, 300), "b");  // bin 585
        b.bi_add(0, 16500, 16600, 0, vo(5, 20), "c");   // bin 4682
        b.bi_add(0, 16600, 16700, 0, vo(9, 0), "d");
        b.bi_add(0, 60000, 60100, 0, vo(9, 40), "e");  // bin 4684
        b.bi_add(0, 60100, 60200, 0, vo(9, 90), "f");
        b.bi_add(0, 70000, 70100, 0, vo(12, 0), "g");  // bin 4685
        b.finishContig(vo(20, 0), false);
    }
    const auto& bins = index.binIndex[0];
    // A chunk ends where the next record of another bin starts, here at b. Although it lies within
    // one block, it stays in its own bin and is not moved up to 585.
    EXPECT_EQ(bins.at(4681), (std::vector<Chunk>{{vo(0, 0), vo(0, 300)}}));
    EXPECT_EQ(bins.at(585), (std::vector<Chunk>{{vo(0, 300), vo(5, 20)}}));
    EXPECT_EQ(bins.at(4682), (std::vector<Chunk>{{vo(5, 20), vo(9, 40)}}));
    EXPECT_EQ(bins.at(4684), (std::vector<Chunk>{{vo(9, 40), vo(12, 0)}}));
    EXPECT_EQ(bins.at(4685), (std::vector<Chunk>{{vo(12, 0), vo(20, 0)}}));
}

TEST(BamIndexHelper, ChunksOfOneBinTouchingInABlockJoin) {
    BamIndex index("x.bai", 1);
    {
        BamIndexHelper b(&index, 0);
        b.bi_add(0, 100, 200, 0, vo(0, 0), "a");     // bin 4681
        b.bi_add(0, 100, 40000, 0, vo(0, 10), "b");  // bin 585
        b.bi_add(0, 200, 300, 0, vo(0, 20), "c");    // 4681 again, same block
        b.bi_add(0, 300, 40000, 0, vo(3, 0), "d");   // 585
        b.bi_add(0, 400, 500, 0, vo(7, 0), "e");     // 4681, another block
        b.finishContig(vo(8, 0), false);
    }
    // The chunks of a and c end and start in block 0, so they join into one that also covers b of
    // the other bin. The chunk of e starts in block 7, past the end at block 3, and stays apart.
    EXPECT_EQ(index.binIndex[0].at(4681), (std::vector<Chunk>{{vo(0, 0), vo(3, 0)}, {vo(7, 0), vo(8, 0)}}));
    EXPECT_EQ(index.binIndex[0].at(585), (std::vector<Chunk>{{vo(0, 10), vo(0, 20)}, {vo(3, 0), vo(7, 0)}}));
}

TEST(BamIndexHelper, LinearIndexKeepsFirstOffsetAndFillsGaps) {
    BamIndex index("x.bai", 1);
    {
        BamIndexHelper b(&index, 0);
        b.bi_add(0, 3 * 16384 + 5, 5 * 16384 + 10, 0, vo(1, 0), "a");
        // The end is exclusive, so the last base is the first one of window 7. Windows 3 to 5
        // already have an offset from a, and only 6 and 7 take this one.
        b.bi_add(0, 3 * 16384 + 9, 7 * 16384 + 1, 0, vo(1, 100), "b");
        b.bi_add(0, 9 * 16384, 9 * 16384 + 100, 0, vo(2, 0), "c");
        // Reads with an empty reference span still cover their start.
        b.bi_add(0, 11 * 16384, 11 * 16384, 0, vo(3, 0), "d");
        b.finishContig(vo(4, 0), false);
    }
    // Windows 0 to 2, before the first read, hold 0. Windows 8 and 10 are covered by no read and
    // repeat the entry before them.
    EXPECT_EQ(index.linearIndex[0], (std::vector<uint64_t>{0, 0, 0, vo(1, 0), vo(1, 0), vo(1, 0), vo(1, 100),
                                                           vo(1, 100), vo(1, 100), vo(2, 0), vo(2, 0), vo(3, 0)}));
}

TEST(BamIndexHelper, RecordsWithoutCoordinatesCloseTheLastContig) {
    BamIndex index("x.bai", 2);
    {
        BamIndexHelper b(&index, vo(1, 0));
        EXPECT_EQ(b.bi_add(0, 10, 20, 0, vo(1, 0), "a"), 0);
        EXPECT_EQ(b.bi_add(1, 10, 20, 0, vo(1, 40), "b"), 0);
        // The first read without coordinates returns -1 and those after it return 0.
        EXPECT_EQ(b.bi_add(-1, uint32_t(-1), 0, 4, vo(1, 80), "u1"), -1);
        EXPECT_EQ(b.bi_add(-1, uint32_t(-1), 0, 4, vo(1, 120), "u2"), 0);
        // The refID -1 sorts behind all contigs, so no contig may follow it. The refused read is
        // not counted below.
        EXPECT_EQ(exceptionText([&] { b.bi_add(1, 30, 40, 0, vo(1, 160), "late"); }),
                  "Error: Read late is not sorted: refID -1 > refID 1\n");
        b.finishContig(vo(9, 0), false);
    }
    EXPECT_EQ(index.n_no_coor, 2u);
    EXPECT_EQ(index.binIndex[0].at(37450), (std::vector<Chunk>{{vo(1, 0), vo(1, 40)}, {1, 0}}));
    // Contig 1 ends where u1 starts and not at the final offset 9:0.
    EXPECT_EQ(index.binIndex[1].at(4681), (std::vector<Chunk>{{vo(1, 40), vo(1, 80)}}));
    EXPECT_EQ(index.binIndex[1].at(37450), (std::vector<Chunk>{{vo(1, 40), vo(1, 80)}, {1, 0}}));
    EXPECT_EQ(index.noCoorOffset(), std::make_pair(vo(1, 80), true));
    EXPECT_EQ(index.readCount(), 4);
}

TEST(BamIndexHelper, UnsortedAndUnindexableRecords) {
    BamIndex index("x.bai", 3);
    BamIndexHelper b(&index, 0);
    ASSERT_EQ(b.bi_add(1, 100, 200, 0, 0, "a"), 0);
    // Both refusals name read a as the predecessor, so a record that throws does not become the
    // last position.
    EXPECT_EQ(exceptionText([&] { b.bi_add(1, 50, 60, 0, 10, "b"); }),
              "Error: Read b is not sorted: 100 > 50 on refID 1\n");
    EXPECT_EQ(exceptionText([&] { b.bi_add(0, 500, 600, 0, 10, "c"); }),
              "Error: Read c is not sorted: refID 1 > refID 0\n");

    const struct {
        int tid;
        uint32_t beg, end;
    } outside[] = {{1, (1u << 29) + 16384, (1u << 29) + 16500}, {3, 10, 20}, {2, uint32_t(-1), 0}};
    // The rows are a start beyond 2^29, a tid past the three contigs and a read with a contig but
    // no position. They are reported and refused with -2, not thrown. In the last row beg + 1
    // wraps to 0, so the message shows (0, 0).
    for (const auto& o : outside) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(b.bi_add(o.tid, o.beg, o.end, 0, 20, "far"), -2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Error: Read far with refID " + std::to_string(o.tid) + " alignments (" + std::to_string(o.beg + 1) +
                      ", " + std::to_string(o.end) + ") are out of range for bam index\n");
    }
}

TEST(BamIndexHelper, EntriesWithoutNamesSayWhereTheReadIs) {
    // Entries replayed from a part carry no read name; no message shows an
    // empty one.
    BamIndex index("x.bai", 3);
    BamIndexHelper b(&index, 0);
    ASSERT_EQ(b.bi_add(1, 100, 200, 0, 0, nullptr), 0);
    EXPECT_EQ(exceptionText([&] { b.bi_add(1, 50, 60, 0, 10, nullptr); }),
              "Error: Reads are not sorted: 100 > 50 on refID 1\n");
    EXPECT_EQ(exceptionText([&] { b.bi_add(0, 500, 600, 0, 10, nullptr); }),
              "Error: Reads are not sorted: refID 1 > refID 0\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.bi_add(3, 10, 20, 0, 20, nullptr), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: A read with refID 3 alignments (11, 20) is out of range for bam index\n");
    ASSERT_EQ(b.bi_add(-1, uint32_t(-1), 0, 4, 30, nullptr), -1);
    // The position-less read before it makes -1 the last refID.
    EXPECT_EQ(exceptionText([&] { b.bi_add(2, 10, 20, 0, 40, nullptr); }),
              "Error: Reads are not sorted: refID -1 > refID 2\n");
}

// Part builders merged with their shifts give exactly the index that one
// builder fed with every record gives, however the shards cut the bins.
TEST(BamIndexHelper, MergedPartsEqualOneBuilder) {
    for (unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        SimFile f(seed);
        BamIndex direct("d.bai", 2), merged("m.bai", 2);
        {
            BamIndexHelper b(&direct, 0);
            feedAll(b, f.recs);
            b.finishContig(vo(f.endAddr, 0), false);
        }
        {
            BamIndexHelper out(&merged, 0);
            for (size_t p = 0; p < f.partStart.size(); ++p) {
                size_t first = f.partStart[p];
                // Parts start at inner offset 0, so the low 16 bits of the shift are 0, and
                // subtracting or adding it changes block addresses only.
                uint64_t shift = vo(f.partAddr[p], 0);
                BamIndexData data;
                const Rec& r0 = f.recs[first];
                // The start is rounded down to its 16 kb window: 40100 becomes 32768. For the part
                // without coordinates it is negative.
                data.partialIndex = std::make_unique<BamIndexHelper>(r0.tid, int32_t(r0.beg) & ~0x3fff);
                for (size_t i = first; i < f.partEnd(p); ++i) {
                    const Rec& r = f.recs[i];
                    ASSERT_GE(data.partialIndex->bi_add(r.tid, r.beg, r.end, r.flag, r.voffset - shift, "r"), -1);
                }
                // Part builders are finished with true, relative to the part's start, and the
                // output builder below with false.
                data.partialIndex->finishContig(vo(f.partEndAddr(p) - f.partAddr[p], 0), true);
                out.mergeIndexData(&data, int64_t(shift));
            }
            out.finishContig(vo(f.endAddr, 0), false);
        }
        // Exact equality is asked for, as both indexes describe the same file; comparePrint alone
        // would accept a constant shift.
        EXPECT_EQ(merged.binIndex, direct.binIndex);
        EXPECT_EQ(merged.linearIndex, direct.linearIndex);
        EXPECT_EQ(merged.n_no_coor, 40u);
        EXPECT_EQ(direct.n_no_coor, 40u);
        EXPECT_TRUE(merged.comparePrint(direct, stderr));
    }
}

TEST(BamIndexHelper, ShardBoundaryInsideOneBinRunJoinsTheChunk) {
    BamIndex index("x.bai", 1);
    BamIndexHelper a(0, 0), b(0, 0);
    {
        BamIndexHelper out(&index, 0);
        a.bi_add(0, 100, 200, 0, vo(0, 0), "a1");
        a.bi_add(0, 150, 250, 0, vo(0, 300), "a2");
        a.finishContig(vo(2, 0), true);
        b.bi_add(0, 160, 260, 0, vo(0, 0), "b1");
        b.bi_add(0, 20000, 20100, 0, vo(0, 300), "b2");
        b.finishContig(vo(1, 0), true);
        out.mergeShard(&a, 0, 0, true);
        // Shard b was built from offset 0 and is moved to 2:0, where a ended. Its first chunk
        // becomes 2:0 to 2:300 and continues the run of a in bin 4681.
        out.mergeShard(&b, 0, vo(2, 0), true);
        out.finishContig(vo(3, 0), false);
    }
    EXPECT_EQ(index.binIndex[0].at(4681), (std::vector<Chunk>{{vo(0, 0), vo(2, 300)}}));
    EXPECT_EQ(index.binIndex[0].at(4682), (std::vector<Chunk>{{vo(2, 300), vo(3, 0)}}));
    EXPECT_EQ(index.binIndex[0].at(37450), (std::vector<Chunk>{{vo(0, 0), vo(3, 0)}, {4, 0}}));
    EXPECT_EQ(index.linearIndex[0], (std::vector<uint64_t>{vo(0, 0), vo(2, 300)}));

    BamIndexHelper late(0, 0);
    late.bi_add(0, 10, 20, 0, 0, "x");
    late.finishContig(vo(1, 0), true);
    BamIndex again("y.bai", 1);
    BamIndexHelper out2(&again, 0);
    // b is merged a second time, into another output. Its last read at 20000 then stands against
    // the first read of late at 10.
    out2.mergeShard(&b, 0, 0, true);
    EXPECT_EQ(exceptionText([&] { out2.mergeShard(&late, 0, vo(1, 0), true); }),
              "Error: Reads are not sorted: 20000 > 10 on refID 0\n");
}

TEST(BamIndexHelper, CompleteBuilderMergesContigByContig) {
    SimFile f(7);
    BamIndex direct("d.bai", 2), merged("m.bai", 2);
    {
        BamIndexHelper b(&direct, 0);
        feedAll(b, f.recs);
        b.finishContig(vo(f.endAddr, 0), false);
    }
    // The same records as one complete builder of its own arrays, placed 5
    // blocks into the output.
    BamIndexHelper whole(0, 2, 0);
    feedAll(whole, f.recs);
    whole.finishContig(vo(f.endAddr, 0), false);
    {
        BamIndexHelper out(&merged, 0);
        out.mergeIndex(&whole, vo(5, 0));
        out.finishContig(vo(f.endAddr + 5, 0), false);
    }
    EXPECT_EQ(merged.n_no_coor, 40u);
    // The offsets differ by the shift of 5 in the block address, so this comparison, which allows
    // one constant shift, replaces plain equality.
    EXPECT_TRUE(merged.comparePrint(direct, stderr));
}

// The environment switch is read at start-up: the check runs in a child
// process of this test program with disable_bam_max_bin set (disabled in a
// plain run).
TEST(BamIndexHelperEnv, DISABLED_NoPseudoBinWhenDisabled) {
    ASSERT_TRUE(std::getenv("disable_bam_max_bin")) << "runs in a child with disable_bam_max_bin set";
    BamIndex index("x.bai", 1);
    {
        BamIndexHelper b(&index, 0);
        b.bi_add(0, 10, 20, 0, 0, "a");
        b.bi_add(-1, uint32_t(-1), 0, 4, 100, "u");
        b.finishContig(vo(1, 0), false);
    }
    EXPECT_EQ(index.binIndex[0].count(37450), 0u);
    // Mapped counts live in the pseudo-bin, so without it only the read without coordinates is
    // counted.
    EXPECT_EQ(index.readCount(), 1);
}

TEST(BamIndexHelper, PseudoBinSwitchInChildProcess) {
    char self[4096];
    // readlink adds no NUL; one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    // The variable is set for the child alone, and the second flag makes it run the disabled test.
    auto r = olvex::test::run({"env", "disable_bam_max_bin=1", self, "--gtest_filter=BamIndexHelperEnv.*",
                               "--gtest_also_run_disabled_tests"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A filter that matches no test also exits with 0, so the output must show that one test ran
    // and passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SKIPPED"), std::string::npos) << r.out;
}

}  // namespace BamIndexHelper_test
