// The mate fixer of indel realignment on hand-made records: pairing and its
// limits, the fields it rewrites, which shard writes a read, the order of
// the output and that no read is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/preprocess/RealignMateFixer.h"
#include "readdata/bamimpl/bam1.h"
#include "support/TestSupport.h"

namespace RealignMateFixer_test {

using namespace olvex::test;

namespace {

// Positions are 0-based. XI tells records apart whose other fields are equal, which is how the
// tests see whether insertion order survives. It stands last with a default so that most rows can
// leave it out.
struct Rec {
    std::string name;
    uint16_t flag;
    int32_t pos;
    std::string cigar;  // "" for none
    uint8_t mapq;
    int32_t mpos;
    int32_t isize;
    int32_t tag = 0;  // XI:i value when non-zero (not part of the entry order)
};

// Own contig and mate contig are both index 0, even where mpos is -1. The sequence is fixed at 10
// bases, so a non-empty cigar in the tables has to consume exactly 10 query bases, as 4M2D6M and
// 5S5M do.
BamRecordPtr build(const Rec& r) {
    BamRecordPtr b = makeBamRecord();
    std::vector<uint32_t> cigar = r.cigar.empty() ? std::vector<uint32_t>() : cigarFromText(r.cigar);
    // Reference length, not read length, gives the end of the record: 4M2D6M at 300 covers 12
    // bases and ends at 312, while 5S5M at 200 covers 5 and ends at 205.
    int32_t refLen = 0;
    for (uint32_t c : cigar)
        if (bam_cigar_consumes_ref(bam_cigar_op(c))) refLen += int32_t(bam_cigar_oplen(c));
    const std::string bases(10, 'A');
    std::vector<uint8_t> aux;
    // A zero tag leaves the aux block empty, so the record carries no XI at all rather than
    // XI:i:0.
    if (r.tag) {
        aux = {'X', 'I', 'i'};
        // BAM stores aux integers little-endian, lowest byte first: a tag of 2 becomes 2, 0, 0, 0.
        // The cast to unsigned keeps the shift well defined for negative values.
        for (int k = 0; k < 4; ++k) aux.push_back(uint8_t(uint32_t(r.tag) >> (8 * k)));
    }
    // EXPECT rather than ASSERT, because a gtest ASSERT returns void and cannot stand in a
    // function with a result. A record without a cigar is given one base, so an unmapped read at
    // 100 spans 100 to 101.
    EXPECT_EQ(bam_build_record(b.get(), r.name.data(), int(r.name.size()), r.flag, 0, r.pos,
                               r.pos + std::max(refLen, 1), r.mapq, int(cigar.size()), cigar.data(), 0, r.mpos, r.isize,
                               10, bases.data(), nullptr, int(aux.size()), aux.data()),
              0);
    return b;
}

// "name pos mpos isize bin MC MQ [XI]" of a written record, "-" for an
// absent tag.
std::string describe(const bam1_t* b) {
    std::string out = std::string(bam_qname(b)) + " " + std::to_string(b->core.pos) + " " +
                      std::to_string(b->core.mpos) + " " + std::to_string(b->core.isize) + " " +
                      std::to_string(b->core.bin);
    const uint8_t* mc = bam_aux_find(b, "MC");
    out += " MC=" + (mc ? std::string(bam_aux_string(mc)) : std::string("-"));
    const uint8_t* mq = bam_aux_find(b, "MQ");
    out += " MQ=" + (mq ? std::to_string(bam_aux_int(mq)) : std::string("-"));
    // Unlike MC and MQ, an absent XI adds nothing, so expected lines of untagged records end after
    // MQ.
    if (const uint8_t* xi = bam_aux_find(b, "XI")) out += " XI=" + std::to_string(bam_aux_int(xi));
    return out;
}

// Runs one fixer over one shard and collects its output as text. The order of the members matters:
// the fixer is handed the address of ctx and a callback that appends to written, so both must be
// constructed before it and outlive it. The callback captures this, so a Harness must not be
// copied or moved.
struct Harness {
    AlgoContext ctx;
    std::vector<std::string> written;
    RealignMateFixer fixer;

    // The 200 has to agree with the value given to flushSpacing and shardReadsFrom further down.
    // Each record is turned into text inside the callback, so a line shows the fields as they were
    // at the moment of writing.
    Harness(int maxIsize, uint32_t shardStart, uint32_t shardEnd, int32_t resetAt, int bufferLimit = 150000)
        : fixer(
              &ctx, [this](bam1_t* b) { written.push_back(describe(b)); }, maxIsize, 200, bufferLimit) {
        ctx.shard.contig = "chr1";
        ctx.shard.start = shardStart;
        ctx.shard.end = shardEnd;
        // The shard bounds are set before the reset and before any read is added. resetAt may lie
        // before the shard start, as in the case with shard 1000 to 2000 and reset at 500.
        fixer.reset(resetAt);
    }
    void add(const Rec& r, bool canFlush = true) { fixer.addRead(fixer.makeEntry(build(r)), canFlush); }
};

// Takes a half-open interval, so a 10M read at 100 is bin(100, 110).
std::string bin(int32_t beg, int32_t end) { return std::to_string(bam_reg2bin(uint32_t(beg), uint32_t(end))); }

// Flags of the records below.
constexpr uint16_t P = BAM_FPAIRED, R = BAM_FREVERSE, MR = BAM_FMREVERSE, U = BAM_FUNMAP, MU = BAM_FMUNMAP;
constexpr uint16_t R1 = BAM_FREAD1, R2 = BAM_FREAD2;

// Insert sizes run between 5' ends, inclusive. In the first case the forward read starts at 100
// and the reverse read's 5' end is 300 + 12 - 1 = 311, giving 311 - 100 + 1 = 212 for the first
// and -212 for the second. In the +1/-1 case the reverse read at 91 ends at 100, where its mate
// starts, so the distance is 0 and only the sign and the one remain.
TEST(RealignMateFixer, PairsFixesAndWritesByTable) {
    struct Case {
        const char* what;
        int maxIsize;
        uint32_t shardStart, shardEnd;
        int32_t resetAt;
        // Rows are fed in this order, with positions ascending. In the unmapped case u enters at
        // 100 but is written after x at 101, because it moved to its mate's 103; there it precedes
        // the mate, which is on the reverse strand.
        std::vector<Rec> input;
        // The complete output, so a missing, extra or misplaced record fails the case. Shard ends
        // are exclusive: with shard 1000 to 2000 the read at 2000 is left out, and the one at 990
        // is not written but still supplies MC and MQ to its mate at 1100.
        std::vector<std::string> expected;
    } cases[] = {
        {"a forward/reverse pair gets MC, MQ and a 5'-to-5' insert size",
         3000,
         0,
         100000,
         0,
         {{"a", P | MR | R1, 100, "10M", 60, 300, 0}, {"a", P | R | R2, 300, "4M2D6M", 30, 100, 0}},
         {"a 100 300 212 " + bin(100, 110) + " MC=4M2D6M MQ=30", "a 300 100 -212 " + bin(300, 312) + " MC=10M MQ=60"}},
        {"--max_isize_for_matefix 0 pairs nothing and changes no mate field",
         0,
         0,
         100000,
         0,
         {{"a", P | MR | R1, 100, "10M", 60, 300, 77}, {"a", P | R | R2, 300, "10M", 30, 100, -77}},
         {"a 100 300 77 " + bin(100, 110) + " MC=- MQ=-", "a 300 100 -77 " + bin(300, 310) + " MC=- MQ=-"}},
        {"a pair beyond maxIsize is not paired",
         100,
         0,
         100000,
         0,
         {{"a", P | MR | R1, 100, "10M", 60, 300, 210}, {"a", P | R | R2, 300, "10M", 30, 100, -210}},
         {"a 100 300 210 " + bin(100, 110) + " MC=- MQ=-", "a 300 100 -210 " + bin(300, 310) + " MC=- MQ=-"}},
        {"secondary and supplementary records are buffered and written, never paired",
         3000,
         0,
         100000,
         0,
         {{"a", P | MR | R1 | BAM_FSECONDARY, 90, "10M", 0, 300, 0},
          {"a", P | MR | R1, 100, "10M", 60, 300, 0},
          {"a", P | R | R2 | BAM_FSUPPLEMENTARY, 200, "5S5M", 10, 100, 0},
          {"a", P | R | R2, 300, "10M", 30, 100, 0}},
         {"a 90 300 0 " + bin(90, 100) + " MC=- MQ=-", "a 100 300 210 " + bin(100, 110) + " MC=10M MQ=30",
          "a 200 100 0 " + bin(200, 205) + " MC=- MQ=-", "a 300 100 -210 " + bin(300, 310) + " MC=10M MQ=60"}},
        {"an unmapped read takes its mate's position and bin, is requeued; no MQ for its mate, no MC from its empty "
         "cigar",
         3000,
         0,
         100000,
         0,
         {{"u", P | U | R1, 100, "", 0, 100, 0},
          {"x", 0, 101, "10M", 60, -1, 0},
          {"u", P | MU | R | R2, 103, "10M", 50, 100, 0}},
         {"x 101 -1 0 " + bin(101, 111) + " MC=- MQ=-", "u 103 103 0 " + bin(103, 104) + " MC=10M MQ=50",
          "u 103 103 0 " + bin(103, 113) + " MC=- MQ=-"}},
        {"an entry outside the shard is not written, nor one behind the reset position outside it",
         3000,
         1000,
         2000,
         500,
         {{"o", 0, 400, "10M", 60, -1, 0},
          {"a", P | MR | R1, 990, "10M", 60, 1100, 0},
          {"a", P | R | R2, 1100, "10M", 30, 990, 0},
          {"b", 0, 2000, "10M", 60, -1, 0}},
         {"a 1100 990 -120 " + bin(1100, 1110) + " MC=10M MQ=60"}},
        {"insert size +1/-1 when both 5' ends coincide",
         3000,
         0,
         100000,
         0,
         {{"c", P | R | R2, 91, "10M", 60, 100, 0}, {"c", P | MR | R1, 100, "10M", 60, 91, 0}},
         {"c 91 100 1 " + bin(91, 101) + " MC=10M MQ=60", "c 100 91 -1 " + bin(100, 110) + " MC=10M MQ=60"}},
        {"one position: forward strand first, then names; equal entries keep insertion order",
         0,
         0,
         100000,
         0,
         {{"b", R, 50, "10M", 60, -1, 0, 1},
          {"a", R, 50, "10M", 60, -1, 0, 1},
          {"z", 0, 50, "10M", 60, -1, 0, 1},
          {"a", R, 50, "10M", 60, -1, 0, 2},
          {"a", R, 50, "10M", 60, -1, 0, 3}},
         {"z 50 -1 0 " + bin(50, 60) + " MC=- MQ=- XI=1", "a 50 -1 0 " + bin(50, 60) + " MC=- MQ=- XI=1",
          "a 50 -1 0 " + bin(50, 60) + " MC=- MQ=- XI=2", "a 50 -1 0 " + bin(50, 60) + " MC=- MQ=- XI=3",
          "b 50 -1 0 " + bin(50, 60) + " MC=- MQ=- XI=1"}},
        // The first two records pair with each other (both unmapped: nothing
        // changes); the third waits for the mapped mate and moves to it.
        {"a requeued unmapped read leaves identical records of the same name in place",
         3000,
         0,
         100000,
         0,
         {{"u", P | U | R1, 100, "", 0, 100, 0, 1},
          {"u", P | U | R1, 100, "", 0, 100, 0, 1},
          {"u", P | U | R1, 100, "", 0, 100, 0, 1},
          {"u", P | MU | R2, 104, "10M", 50, 100, 0}},
         {"u 100 100 0 " + bin(100, 101) + " MC=- MQ=- XI=1", "u 100 100 0 " + bin(100, 101) + " MC=- MQ=- XI=1",
          "u 104 104 0 " + bin(104, 105) + " MC=10M MQ=50 XI=1", "u 104 104 0 " + bin(104, 114) + " MC=- MQ=-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(c.maxIsize, c.shardStart, c.shardEnd, c.resetAt);
        for (const Rec& r : c.input) h.add(r);
        // Reads near the end of the input are still buffered at this point; without the flush they
        // would be absent from written.
        h.fixer.flush();
        EXPECT_EQ(h.written, c.expected);
        // No case moves a read behind output already written, so the fallback to an original
        // alignment must not occur here.
        EXPECT_EQ(h.fixer.keptOriginal, 0);
    }
}

// Periodic emission writes only what no later entry can sort before, and a
// full flush happens only when the caller allows it; across many reads the
// output stays sorted and complete.
TEST(RealignMateFixer, ManyReadsStayCompleteAndSorted) {
    // With 0 nothing is paired, with 3000 every pair is within reach; order and completeness must
    // hold both ways.
    for (int maxIsize : {0, 3000}) {
        SCOPED_TRACE(maxIsize);
        Harness h(maxIsize, 0, 1u << 30, 0);
        // The 10000 records stay far below the default buffer limit of 150000, so whatever is
        // written before the final flush comes from periodic emission.
        const int pairs = 5000;
        std::vector<Rec> recs;
        for (int k = 0; k < pairs; ++k) {
            const std::string name = "p" + std::to_string(k);
            recs.push_back({name, uint16_t(P | MR | R1), 10 * k, "10M", 60, 10 * k + 250, 260});
            recs.push_back({name, uint16_t(P | R | R2), 10 * k + 250, "10M", 40, 10 * k, -260});
        }
        // Input has to arrive by position, and here pairs interleave: the second read of p0 and
        // the first read of p25 both lie at 250.
        std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.pos < b.pos; });
        for (const Rec& r : recs) h.add(r);
        // Shows that some records left the buffer during the adds. Otherwise the final flush alone
        // could produce the sorted output and periodic emission would go untested.
        EXPECT_LT(h.fixer.bufferedCount(), size_t(2 * pairs));
        h.fixer.flush();
        ASSERT_EQ(h.written.size(), recs.size());
        int32_t last = -1;
        int fixed = 0;
        for (const std::string& line : h.written) {
            // The position is the second field; names contain no space, and stoi stops at the
            // space behind the number.
            int32_t pos = std::stoi(line.substr(line.find(' ') + 1));
            EXPECT_LE(last, pos) << line;
            last = pos;
            // Adds one for each line that has an MQ value, which in this test only the fixer can
            // have supplied.
            fixed += line.find("MQ=-") == std::string::npos;
        }
        EXPECT_EQ(fixed, maxIsize ? 2 * pairs : 0);
    }
}

// Full-buffer flushes happen at the same entries whatever the shards: pairs
// dense around two grid points of the flush grid (a tenth of them with their
// mates 900 bases on, so that the buffer is full there) and sparse elsewhere,
// fed to each shard of a layout from where the engine would begin its reads
// to its margin past the shard, give the output of one shard, and the flush
// leaves some mates unfixed.
TEST(RealignMateFixer, ForcedFlushesTheSameForEveryLayout) {
    const int maxIsize = 1000, limit = 200;
    const uint32_t margin = maxIsize + 500, length = 300000;
    const int32_t spacing = RealignMateFixer::flushSpacing(maxIsize, 200);
    // The dense regions and the contig length below are laid out around grid points at 100000 and
    // 200000, so a different spacing would invalidate the rest of the test.
    ASSERT_EQ(spacing, 100000);
    std::vector<Rec> recs;
    int k = 0;
    // Both reads are 10M, so the second starts at pos + insert - 10: an insert of 300 puts it 290
    // bases on, one of 900 puts it 890 on.
    auto pair = [&](int32_t pos, int32_t insert) {
        const std::string name = "p" + std::to_string(k++);
        recs.push_back({name, uint16_t(P | MR | R1), pos, "10M", 60, pos + insert - 10, insert});
        recs.push_back({name, uint16_t(P | R | R2), pos + insert - 10, "10M", 40, pos, -insert});
    };
    // The last pair starts at 297500, which leaves its mate well inside the contig.
    for (int32_t pos = 0; pos < int32_t(length) - 2000; pos += 500) pair(pos, 300);
    // One pair every 2 bases makes about one record per base, so an 890-base stretch holds far
    // more than the limit of 200. Every tenth pair, one per 20 bases, gets the long insert.
    for (int32_t g : {spacing, 2 * spacing})
        for (int32_t pos = g - 3000; pos < g + 3000; pos += 2) pair(pos, (pos / 2) % 10 == 0 ? 900 : 300);
    std::stable_sort(recs.begin(), recs.end(), [](const Rec& a, const Rec& b) { return a.pos < b.pos; });

    // Shard outputs are joined in shard order. As each shard writes only reads that start inside
    // it, the joined list can be compared line by line with that of a single shard. If asked for,
    // flushedAt receives the value of the last shard run.
    auto runLayout = [&](const std::vector<uint32_t>& starts, int32_t* flushedAt) {
        std::vector<std::string> out;
        for (size_t i = 0; i < starts.size(); ++i) {
            const uint32_t start = starts[i], end = i + 1 < starts.size() ? starts[i + 1] : length;
            const uint32_t from = RealignMateFixer::shardReadsFrom(start, margin, maxIsize, 200);
            // Reads past the shard end serve as mates and are not written by this shard. With
            // tiles of 7000 the first shard reads up to 8500; the last one is cut off at the
            // contig length.
            const uint32_t to = std::min(length, end + margin);
            Harness h(maxIsize, start, end, int32_t(from), limit);
            for (const Rec& r : recs)
                if (uint32_t(r.pos) >= from && uint32_t(r.pos) < to) h.add(r);
            // Taken before the closing flush, so it reflects only what happened while reads were
            // being added.
            if (flushedAt) *flushedAt = h.fixer.lastForcedFlushPos;
            h.fixer.flush();
            out.insert(out.end(), h.written.begin(), h.written.end());
        }
        return out;
    };
    int32_t flushedAt = -1;
    const std::vector<std::string> one = runLayout({0}, &flushedAt);
    ASSERT_EQ(one.size(), recs.size());
    EXPECT_GT(flushedAt, 2 * spacing - 2000);  // both grid points flushed, the second last
    int unfixed = 0;
    for (const std::string& line : one) unfixed += line.find("MQ=-") != std::string::npos;
    // Mates separated by a forced flush stay without MQ. Requiring some of them proves that the
    // flushes affect the output; otherwise all layouts could agree without testing where flushes
    // happen.
    EXPECT_GT(unfixed, 10);

    std::vector<std::vector<uint32_t>> layouts;
    // The tiles place the grid points differently: 2500 divides 100000, so a shard begins exactly
    // on each grid point, while with 7000 and 61000 they fall inside a shard.
    for (uint32_t tile : {7000u, 2500u, 61000u}) {
        layouts.emplace_back();
        for (uint32_t s = 0; s < length; s += tile) layouts.back().push_back(s);
    }
    // Shards starting just after a grid point and just before one.
    layouts.push_back({0, uint32_t(spacing) + 300, uint32_t(2 * spacing) - 100, uint32_t(2 * spacing) + 2000});
    for (const std::vector<uint32_t>& layout : layouts) {
        SCOPED_TRACE(testing::Message() << layout.size() << " shards from " << layout[1]);
        EXPECT_EQ(runLayout(layout, nullptr), one);
    }
}

// A realigned read that would land behind written output goes out with its
// original alignment and is counted; without one the run fails naming it.
TEST(RealignMateFixer, EntryBehindWrittenOutput) {
    Harness h(0, 0, 100000, 0);
    h.add({"a", 0, 100, "10M", 60, -1, 0});
    h.add({"b", 0, 1000, "10M", 60, -1, 0});
    // The read at 1000 has pushed out the one at 100 and is itself still buffered. The steps below
    // depend on this state, hence ASSERT.
    ASSERT_EQ(h.written.size(), 1u);

    // At 50 this read sorts before the written read at 100. Its original at 1000 does not, and can
    // still take its place after b, by name.
    MateFixEntry* moved = h.fixer.makeEntry(build({"m", 0, 50, "10M", 60, -1, 0}));
    moved->original = build({"m", 0, 1000, "10M", 60, -1, 0});
    moved->ownFlags |= MATE_FIX_MODIFIED;
    h.fixer.addRead(moved, false);
    EXPECT_EQ(h.fixer.keptOriginal, 1);

    MateFixEntry* lost = h.fixer.makeEntry(build({"n", 0, 60, "10M", 60, -1, 0}));
    lost->ownFlags |= MATE_FIX_MODIFIED;
    // The message gives the position 1-based, so 60 is reported as 61.
    EXPECT_EQ(failureOf([&] { h.fixer.addRead(lost, false); }),
              "Indelshift: read n at 61 would be written behind reads already written");
    // The fixer still works after the failure: b and m come out, and n does not appear.
    h.fixer.flush();
    EXPECT_EQ(h.written, (std::vector<std::string>{"a 100 -1 0 " + bin(100, 110) + " MC=- MQ=-",
                                                   "b 1000 -1 0 " + bin(1000, 1010) + " MC=- MQ=-",
                                                   "m 1000 -1 0 " + bin(1000, 1010) + " MC=- MQ=-"}));
}

}  // namespace

}  // namespace RealignMateFixer_test
