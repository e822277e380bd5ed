// The walk of a third-stage chunk and its progress line.
#include "algo/sv/ReadPairChunk.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "algo/sv/ClipPointMatch.h"
#include "base/ProfileTimer.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"

namespace ReadPairChunk_test {

TEST(ReadPairChunk, Walk) {
    struct Case {
        const char* what;
        ReadPairChunkWalk walk;
        uint32_t bound, firstWindow, lastWalked, progress;
    };
    const Case cases[] = {
        {"inside the interval", {1000, 2000, 5000, 300, 200, {500, 20}}, 2000, 700, 2199, 1000},
        {"past the interval end", {4000, 6000, 4500, 300, 200, {20, 500}}, 5001, 3700, 4499, 500},
        {"look-back before the contig start", {100, 2000, 5000, 300, 0, {500, 20}}, 2000, 0, 1999, 1900},
        {"wholly past the interval end", {5000, 6000, 4500, 0, 0, {0, 0}}, 4501, 5000, 4499, 0},
        {"reach up to the 32-bit end",
         {0, 4000000000u, 4000000000u, 0, 0, {4000000000u, 0}},
         4000000000u,
         0,
         3999999999u,
         4000000000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.walk.bound(), c.bound) << c.what;
        EXPECT_EQ(c.walk.firstWindow(), c.firstWindow) << c.what;
        EXPECT_TRUE(c.walk.walks(c.lastWalked)) << c.what;
        EXPECT_FALSE(c.walk.walks(c.lastWalked + 1)) << c.what;
        EXPECT_EQ(c.walk.progressBases(), c.progress) << c.what;
    }

    PointMtStruct left, right;
    left.side = 'L';
    right.side = 'R';
    left.pos = right.pos = 1000;
    EXPECT_FALSE(readPairPointPassed(left, 1499));
    EXPECT_TRUE(readPairPointPassed(left, 1500));
    EXPECT_FALSE(readPairPointPassed(right, 1019));
    EXPECT_TRUE(readPairPointPassed(right, 1020));
}

// Chunks of 40 bases over an interval of 990: the last chunk reaches past
// the interval's end and counts only up to it; one line per 5 % passed, the
// last at 100 %.
TEST(ReadPairChunk, ProgressLine) {
    const std::regex line(
        "Somrearr 3rd stage: progress ([0-9]+)%, elapsed [0-9]+\\.[0-9]s, est remaining [0-9]+\\.[0-9]s, cur mem "
        "[0-9]+MB, peak mem [0-9]+MB");
    uint64_t done = 0;
    testing::internal::CaptureStderr();
    for (uint32_t s = 0; s < 990; s += 40) {
        ReadPairChunkWalk walk;
        walk.chunkStart = s;
        walk.chunkEnd = s + 40;
        walk.intervalEnd = 990;
        advanceSvProgress("3rd stage", walk.progressBases(), 990, done, wallClockSeconds());
    }
    const std::vector<std::string> lines = olvex::test::splitLines(testing::internal::GetCapturedStderr());
    EXPECT_EQ(done, 990u);
    ASSERT_EQ(lines.size(), 20u);
    int last = 0;
    for (const std::string& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        EXPECT_EQ(std::stoi(m[1]) / 5, last / 5 + 1) << l;
        last = std::stoi(m[1]);
    }
    EXPECT_EQ(last, 100);
}

namespace {

using namespace olvex::test;

constexpr unsigned kK = 24;

std::string bases(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() & 3];
    return s;
}

// A deletion on chr1 joining [0, 1000) to [1300, ...): its right-clipped
// point at 1001 and left-clipped point at 1301, each at a chosen index of
// the point vector (the others are fillers no window reaches). Pairs whose
// forward first end starts at 900 and reverse mate at 1250 reach both.
struct ChunkRig {
    TempDir dir;
    SeqPool pool;
    std::string ref = bases(77, 2000);
    std::vector<PointMtStruct> storage = std::vector<PointMtStruct>(8);
    std::vector<PointMtStruct*> points;
    PointPositionIndex positions;
    std::vector<PMUGroup> groups;
    std::map<std::string, uint32_t> contigIds{{"chr1", 0}, {"chr2", 1}};
    FilteredReads filtered;
    ReadPairRanges ranges;
    BndPairsMap breakends;
    InsertionTable insertions;
    uint64_t done = 0;
    std::unique_ptr<FastaReference> reference;
    std::unique_ptr<BAMHandle> input;
    std::unique_ptr<ReadCache> cache;
    std::unique_ptr<VCFCache> mates;
    std::unique_ptr<ReadPairThreadCaches> caches;
    ReadPairChunkInputs in;

    ChunkRig(uint32_t rightIndex, uint32_t leftIndex, bool joined, int pairs, bool withMateLines) {
        for (PointMtStruct& p : storage) points.push_back(&p);
        // The left point's clip holds what follows the junction; a point
        // from elsewhere joins nothing.
        place(storage[rightIndex], 'R', 1001, ref.substr(1300, 40), ref.substr(940, 60));
        place(storage[leftIndex], 'L', 1301, joined ? ref.substr(960, 40) : bases(5, 40), ref.substr(1300, 60));
        positions[1].resize(2);
        positions[0].resize(2);
        positions[1][0][1001] = {rightIndex, 1};
        positions[0][0][1301] = {leftIndex, 1};

        writeNReference(dir.file("ref.fa"), {{"chr1", 3000}, {"chr2", 1000}});
        reference = std::make_unique<FastaReference>();
        reference->open(dir.file("ref.fa").c_str());
        std::string sam =
            "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:3000\n@SQ\tSN:chr2\tLN:1000\n@RG\tID:t\tSM:tumor\n";
        std::string vcf =
            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n##contig=<ID=chr2,length=1000>\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        const std::string seq(50, 'A'), qual(50, 'I');
        std::string firsts, seconds, firstLines, secondLines;
        for (int i = 0; i < pairs; ++i) {
            const std::string name = "p" + std::to_string(i);
            firsts += name + "\t97\tchr1\t901\t60\t50M\t=\t1251\t400\t" + seq + "\t" + qual + "\tRG:Z:t\n";
            seconds += name + "\t145\tchr1\t1251\t60\t50M\t=\t901\t-400\t" + seq + "\t" + qual + "\tRG:Z:t\n";
            // Each end's line sits at its mate's position.
            firstLines += "chr1\t901\t" + name +
                          "\t*\t*\t145\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=1250;aprmapq=60;aprend=1300\n";
            secondLines += "chr1\t1251\t" + name +
                           "\t*\t*\t97\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=900;aprmapq=60;aprend=950\n";
        }
        writeFile(dir.file("in.sam"), sam + firsts + seconds);
        runOk({"samtools", "view", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
        runOk({"samtools", "index", dir.file("in.bam")});
        input.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        mates = std::make_unique<VCFCache>(
            writeIndexedVcf(dir, "mates", vcf + (withMateLines ? firstLines + secondLines : "")).c_str());
        caches = std::make_unique<ReadPairThreadCaches>(*cache, *reference);

        in.mateRecords = mates.get();
        in.readCaches = caches.get();
        in.windowLength = 500;
        in.filteredReads = &filtered;
        in.groups = &groups;
        in.minRun = 10;
        in.minDistance = 150;
        in.maxDistance = 100000;
        in.minLength = 40;
        in.shiftRange = 10;
        in.pairingDistance = 100;
        in.pairingSupport = 2;
        in.contigIds = &contigIds;
        in.breakendTable = &breakends;
        in.insertionTable = &insertions;
        in.ranges = &ranges;
        in.positions = &positions;
        in.reach[0] = in.reach[1] = 200;
        in.markedSample = 0;
        in.readFlagMask = 0x704;
        in.minMapq = 20;
        in.points = &points;
        in.kmerLength = kK;
        in.totalBases = 3000;
        in.doneBases = &done;
    }
    void place(PointMtStruct& p, char side, uint32_t pos, const std::string& clip, const std::string& anchor) {
        p.side = side;
        p.pos = pos;
        packPoint(p, clip, anchor, pool);
        p.seedOffset = 28;
        p.kmers[0] = packedKmer(p.bases, 28, kK);
    }
    ~ChunkRig() {
        caches.reset();
        cache.reset();
    }
};

}  // namespace

TEST(ReadPairChunk, PairsOfClipPoints) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    struct Case {
        const char* what;
        uint32_t rightIndex, leftIndex;
        bool joined;
        int pairs;
        bool mateLines;
        uint32_t chunkEnd, intervalEnd;
        uint64_t matcherCalls;
        uint32_t counted;  // read pairs on the published pair; 0: nothing published
        uint64_t progress;
    };
    const Case cases[] = {
        {"read reaches point 3, mate point 7", 3, 7, true, 3, true, 3000, 3000, 1, 3, 3000},
        {"read reaches point 7, mate point 3", 7, 3, true, 3, true, 3000, 3000, 0, 0, 3000},
        {"a refused pair is tested once", 3, 7, false, 3, true, 3000, 3000, 1, 0, 3000},
        {"no mate lines", 3, 7, true, 3, false, 3000, 3000, 0, 0, 3000},
        {"chunk past the interval end", 3, 7, true, 3, true, 3000, 2000, 1, 3, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkRig rig(c.rightIndex, c.leftIndex, c.joined, c.pairs, c.mateLines);
        const ReadPairChunkStats stats = ProcessReadPairChunk(rig.in, {"chr1", 0, 0, c.chunkEnd, c.intervalEnd});
        EXPECT_EQ(stats.matcherCalls, c.matcherCalls);
        EXPECT_EQ(rig.done, c.progress);
        EXPECT_TRUE(rig.insertions.empty());
        if (c.counted == 0) {
            EXPECT_TRUE(rig.breakends.empty());
            continue;
        }
        ASSERT_EQ(rig.breakends.size(), 1u);
        const auto& byPos = rig.breakends.at("chr1");
        ASSERT_EQ(byPos.size(), 1u);
        ASSERT_EQ(byPos.begin()->second.size(), 1u);
        const BNDIndex& b = *byPos.begin()->second[0];
        EXPECT_EQ(byPos.begin()->first, 1001u);
        EXPECT_EQ(b.pointA, rig.points[c.rightIndex]);
        EXPECT_EQ(b.pointB, rig.points[c.leftIndex]);
        EXPECT_EQ(b.markedPairs, c.counted);
        EXPECT_EQ(b.otherPairs, 0u);
        EXPECT_EQ(rig.caches->size(), 1u);
    }
}

}  // namespace ReadPairChunk_test
