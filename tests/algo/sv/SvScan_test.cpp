// Somrearr's step windows and its abnormal-pair scan, on hand-made reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/SvScan.h"
#include "readdata/BamInputSet.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace SvScan_test {

namespace {

// Two contigs and two samples (0 tumor, 1 normal) for hand-made reads.
struct ReadRig {
    BamInputSet set;
    ReadGroup tumor, normal;
    std::vector<std::string> names;
    std::vector<Read> reads;
    ReadRig() {
        set.contigs.resize(2);
        set.contigs[0].name = "chrA";
        set.contigs[1].name = "chrB";
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        tumor.inputSet = normal.inputSet = &set;
    }
    Read make(const char* name, uint16_t flag, int32_t pos, int32_t mtid, int32_t mpos, uint8_t mapq = 60,
              bool isTumor = true) {
        Read r;
        r.name = name;
        r.flag = flag;
        r.tid = 0;
        r.pos = pos;
        r.end = pos + 100;
        r.len = 100;
        r.seq = kSeq;
        r.mtid = mtid;
        r.mpos = mpos;
        r.mapq = mapq;
        r.readGroup = isTumor ? &tumor : &normal;
        return r;
    }
    static constexpr const char* kSeq =
        "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT";
};

std::string writeLines(const std::vector<SvMateRecord>& records, int tumorIndex) {
    return olvex::test::streamText([&](FILE* f) { svWriteMateLines(records, tumorIndex, f); });
}

}  // namespace

// Which reads of the window [1000, 2000) become mate lines, and of which type.
TEST(SvMateScan, AbnormalPairCases) {
    struct Case {
        const char* what;
        uint16_t flag;
        int32_t pos, mtid, mpos;
        uint8_t mapq;
        int type;  // -1: no line
    };
    const Case cases[] = {
        {"forward/reverse at 300", 0x1 | 0x20, 1000, 0, 1300, 60, -1},
        {"forward/reverse at 999", 0x1 | 0x20, 1000, 0, 1999, 60, -1},
        {"forward/reverse at 1000", 0x1 | 0x20, 1000, 0, 2000, 60, 0},
        {"mate 499 before", 0x1 | 0x20, 1500, 0, 1001, 60, -1},
        {"mate 500 before", 0x1 | 0x20, 1500, 0, 1000, 60, 0},
        {"reverse read, mate 300 before", 0x1 | 0x10, 1500, 0, 1200, 60, -1},
        {"reverse read, mate 300 after", 0x1 | 0x10, 1500, 0, 1800, 60, -1},
        {"reverse read, mate 1000 before", 0x1 | 0x10, 1999, 0, 999, 60, 0},
        {"both forward", 0x1, 1500, 0, 1600, 60, 1},
        {"both reverse", 0x1 | 0x10 | 0x20, 1500, 0, 1600, 60, 1},
        {"mate unmapped", 0x1 | 0x8, 1500, 0, 1500, 60, 2},
        {"mate unmapped, without mate contig", 0x1 | 0x8, 1500, -1, -1, 60, 2},
        {"other contig, close starts", 0x1 | 0x20, 1500, 1, 1600, 60, -1},
        {"other contig, far starts", 0x1 | 0x20, 1500, 1, 90000, 60, 0},
        {"unpaired", 0x20, 1500, 0, 90000, 60, -1},
        {"unmapped", 0x1 | 0x4 | 0x8, 1500, 0, 1500, 60, -1},
        {"mapq below min_maq_sv", 0x1 | 0x8, 1500, 0, 1500, 5, -1},
        {"mapq at min_maq_sv", 0x1 | 0x8, 1500, 0, 1500, 6, 2},
        {"mapq 255", 0x1 | 0x8, 1500, 0, 1500, 255, -1},
        {"start before the window", 0x1 | 0x8, 999, 0, 999, 60, -1},
        {"start at the window's end", 0x1 | 0x8, 2000, 0, 2000, 60, -1},
    };
    const Somrearr::OncoSVAlgoParam param;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadRig rig;
        ReadList reads;
        Read r = rig.make("r", c.flag, c.pos, c.mtid, c.mpos, c.mapq);
        reads.push_back(&r);
        std::vector<SvMateRecord> records;
        svCollectMatePairs(reads, 1000, 2000, param, records);
        if (c.type < 0) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].type, c.type);
        }
    }
}

// The line's columns, the order of the lines, and the sample and strand keys.
TEST(SvMateScan, LinesAndOrder) {
    ReadRig rig;
    std::vector<Read> reads = {
        rig.make("b", 0x1 | 0x10, 1500, 0, 100, 30, false),  // reverse: after the forward reads at 1500
        rig.make("z", 0x1 | 0x20 | 0x40, 1500, 1, 90000, 60),
        rig.make("a", 0x1 | 0x8, 1500, -1, -1, 40),  // no mate contig: sorts after the one with
        rig.make("a", 0x1 | 0x8, 1500, 0, 1500, 40),
        rig.make("c", 0x1, 1200, 0, 1300, 20),
    };
    ReadList list;
    for (Read& r : reads) list.push_back(&r);
    std::vector<SvMateRecord> records;
    svCollectMatePairs(list, 1000, 2000, Somrearr::OncoSVAlgoParam(), records);
    EXPECT_EQ(writeLines(records, 0),
              "chrA\t1301\tc\t*\t*\t1\t*\tAR=1;TN=1;OR=1;aprrname=chrA;aprpos=1200;aprmapq=20;aprend=1300\n"
              "chrA\t1501\ta\t*\t*\t9\t*\tAR=2;TN=1;OR=1;aprrname=chrA;aprpos=1500;aprmapq=40;aprend=1600\n"
              "*\t0\ta\t*\t*\t9\t*\tAR=2;TN=1;OR=1;aprrname=chrA;aprpos=1500;aprmapq=40;aprend=1600\n"
              "chrB\t90001\tz\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=chrA;aprpos=1500;aprmapq=60;aprend=1600\n"
              "chrA\t101\tb\t*\t*\t17\t*\tAR=0;TN=0;OR=0;aprrname=chrA;aprpos=1500;aprmapq=30;aprend=1600\n");
}

// The processed windows of a shard tile it exactly, for traversal windows
// above and below the 150-base margin, at the contig's start and inside it.
TEST(SvStepWindows, ProcessedWindowsTileTheShard) {
    struct Case {
        uint32_t shardStart, shardEnd, window;
    };
    const Case cases[] = {
        {0, 10000, 1000}, {5000, 15000, 1000}, {5000, 15000, 100}, {5000, 5400, 30},
        {100, 1000, 7},   {5000, 5100, 1000},  {5000, 15000, 150}, {5000, 15000, 151},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.shardStart) + "-" + std::to_string(c.shardEnd) + " by " +
                     std::to_string(c.window));
        const uint32_t needTo = c.shardEnd + 150;
        uint32_t covered = c.shardStart, kept = 0;
        for (uint32_t from = c.shardStart; from < c.shardEnd; from += c.window) {
            const uint32_t to = std::min(from + c.window, c.shardEnd);
            const SvStepWindows w = svStepWindows(c.shardStart, c.shardEnd, needTo, from, to);
            // The traversal still holds what this step fetches.
            EXPECT_LE(kept, w.extFrom);
            kept = w.needFrom;
            if (w.procTo <= w.procFrom) continue;
            EXPECT_EQ(w.procFrom, covered);
            covered = w.procTo;
            // Every read within 150 bases of the processed window is fetched.
            EXPECT_LE(w.extFrom, w.procFrom < 150 ? 0 : w.procFrom - 150);
            EXPECT_GE(w.extTo, std::min(w.procTo + 150, needTo));
        }
        EXPECT_EQ(covered, c.shardEnd);
    }
}

// A shard of one window processes it whole and fetches up to needTo (the
// contig's end when the shard ends near it).
TEST(SvStepWindows, SingleWindowShard) {
    const SvStepWindows w = svStepWindows(1000, 1900, 1950, 1000, 1900);
    EXPECT_EQ(w.procFrom, 1000u);
    EXPECT_EQ(w.procTo, 1900u);
    EXPECT_EQ(w.extFrom, 850u);
    EXPECT_EQ(w.extTo, 1950u);
}

}  // namespace SvScan_test
