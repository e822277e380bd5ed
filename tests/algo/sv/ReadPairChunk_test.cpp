// The walk of a third-stage chunk and its progress line.
#include "algo/sv/ReadPairChunk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "algo/sv/ClipPointMatch.h"
#include "base/ProfileTimer.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "support/TestSupport.h"
#include "support/TraversalSupport.h"
#include "support/WorkerPool.h"

namespace ReadPairChunk_test {

// Checks the limits a chunk derives from its own span, the interval end, the two look-backs and
// the reach per column, then the position at which a clip point drops out of the walk.
TEST(ReadPairChunk, Walk) {
    struct Case {
        const char* what;
        ReadPairChunkWalk walk;
        uint32_t bound, firstWindow, lastWalked, progress;
    };
    // The bound is the smaller of the chunk end and the interval end plus the larger reach plus
    // one: 4500 + 500 + 1 = 5001 in the second row. In the last row a 32-bit sum of 4000000000 +
    // 4000000000 + 1 would wrap to 3705032705 and cut the chunk short, so the expected bound stays
    // at the chunk end.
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
        // The first window lies the look-back before the chunk start, 1000 - 300 = 700, and stops
        // at 0 when the look-back is longer than the start, since an unsigned difference would
        // wrap.
        EXPECT_EQ(c.walk.firstWindow(), c.firstWindow) << c.what;
        // Walking continues past the chunk end by the fifth value but stops at the interval end:
        // 2000 + 200 makes 2199 the last position of the first row, and the interval end 4500
        // makes 4499 the last of the second.
        EXPECT_TRUE(c.walk.walks(c.lastWalked)) << c.what;
        EXPECT_FALSE(c.walk.walks(c.lastWalked + 1)) << c.what;
        // Only bases inside the interval count as progress, 4500 - 4000 = 500, and a chunk that
        // starts beyond the interval end counts 0 rather than a wrapped difference.
        EXPECT_EQ(c.walk.progressBases(), c.progress) << c.what;
    }

    // An 'L' point at 1000 has a window that ends at 1499 and an 'R' point one that ends at 1019.
    // A point is passed only from the base after its window end, so both sides of each edge are
    // tested.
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
    // The numbers vary from run to run, so only the percentage is captured; regex_match must cover
    // the whole line, which also catches extra text at either end.
    const std::regex line(
        "Somrearr 3rd stage: progress ([0-9]+)%, elapsed [0-9]+\\.[0-9]s, est remaining [0-9]+\\.[0-9]s, cur mem "
        "[0-9]+MB, peak mem [0-9]+MB");
    // The counter is handed to every call and carries the sum from chunk to chunk; the percentage
    // and the decision to print depend on it.
    uint64_t done = 0;
    testing::internal::CaptureStderr();
    // The starts run from 0 to 960, which makes 25 chunks. The last spans 960 to 1000 but adds
    // only 30 bases, so the total comes to exactly 990.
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
        // One chunk adds about 4 %, less than a 5 % step, so no step can be jumped over. The first
        // chunk reaches 4 % and prints nothing, the second reaches 8 % and prints, and 8 / 5 is
        // one more than 0 / 5.
        EXPECT_EQ(std::stoi(m[1]) / 5, last / 5 + 1) << l;
        last = std::stoi(m[1]);
    }
    EXPECT_EQ(last, 100);
}

namespace {

using namespace olvex::test;

constexpr unsigned kK = 24;

// A deletion on chr1 joining [0, 1000) to [1300, ...): its right-clipped
// point at 1001 and left-clipped point at 1301, each at a chosen index of
// the point vector (the others are fillers no window reaches). Pairs whose
// forward first end starts at 900 and reverse mate at 1250 reach both.
struct ChunkRig {
    TempDir dir;
    SeqPool pool;
    std::string ref = randomBases(2000, 77);
    // The vector of points, the positions and the published records refer to these elements by
    // address or index, so the deque gets its full size before any address is taken.
    std::deque<PointMtStruct> storage;
    // The ranges keep the address of each element, so this container is sized once, before the
    // first window is added.
    std::deque<BNDIndex> rangeTargets;  // what the breakend windows count into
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

    // `copies` deletions 2000 bases apart; copy j > 0 uses points 6 + 2j
    // and 7 + 2j. Every copy has `pairs` tumor and `normalPairs` normal read
    // pairs and a breakend window of its own in rangeTargets[j].
    ChunkRig(uint32_t rightIndex, uint32_t leftIndex, bool joined, int pairs, bool withMateLines, int copies = 1,
             int normalPairs = 0, int insertionReads = 0) {
        // The highest index used is 7 + 2 * (copies - 1), so six copies need 18 elements. One copy
        // still gets 8, because the cases place points at index 7.
        storage.resize(size_t(std::max(8, 8 + 2 * (copies - 1))));
        for (PointMtStruct& p : storage) points.push_back(&p);
        // The first subscript is the column, 1 for 'R' points, which forward reads reach, and 0
        // for 'L' points, which reverse reads reach. Each column needs an entry for both contigs,
        // also for chr2, which has no points.
        positions[1].resize(2);
        positions[0].resize(2);
        rangeTargets.resize(size_t(copies));
        const uint32_t length = uint32_t(copies) * 2000 + 1000;
        std::vector<std::pair<uint32_t, std::string>> records, lines;
        const std::string seq(50, 'A'), qual(50, 'I');
        for (int j = 0; j < copies; ++j) {
            const uint32_t off = uint32_t(j) * 2000;
            // Copy 0 takes the indexes the case chose, and later copies take pairs from 8 and 9
            // upwards, which keeps them clear of the indexes 0 to 7.
            const uint32_t r = j == 0 ? rightIndex : uint32_t(6 + 2 * j), l = j == 0 ? leftIndex : uint32_t(7 + 2 * j);
            // The left point's clip holds what follows the junction; a
            // point from elsewhere joins nothing.
            place(storage[r], 'R', 1001 + off, ref.substr(1300, 40), ref.substr(940, 60));
            // The 'L' clip repeats bases 960 to 999, the last 40 before the junction, and the 'R'
            // clip repeats bases 1300 to 1339, the first 40 after it, so each clip continues in
            // the other point's anchor. Unrelated bases in the clip make the matcher refuse the
            // pair.
            place(storage[l], 'L', 1301 + off, joined ? ref.substr(960, 40) : randomBases(40, 5), ref.substr(1300, 60));
            // An entry holds the index of its first point and the number of points that share it.
            // The key must lie within the reach of 200 after a read start: 1001 is 101 past 900,
            // and 1301 is 51 past 1250.
            positions[1][0][1001 + off] = {r, 1};
            positions[0][0][1301 + off] = {l, 1};
            rangeTargets[size_t(j)].contigB = 0;
            // The window covers read starts from 800 up to 1001 and mate starts from 1200 up to
            // 1301, so the pairs at 900 and 1250 fall inside both halves.
            ranges.add(0, 1, 0, 800 + off, {1001 + off, 1200 + off, 1301 + off, &rangeTargets[size_t(j)]});
            for (int i = 0; i < pairs + normalPairs; ++i) {
                // The first `pairs` names belong to the tumor read group and the rest to the
                // normal one. The TN value of the mate lines has to agree with the read group, or
                // the classifier refuses the read.
                const bool tumor = i < pairs;
                const std::string name = "c" + std::to_string(j) + "p" + std::to_string(i);
                const std::string rg = tumor ? "\tRG:Z:t\n" : "\tRG:Z:n\n", tn = tumor ? "1" : "0";
                const std::string first = std::to_string(901 + off), second = std::to_string(1251 + off);
                // Flag 97 is paired, mate reverse, first in pair, and flag 145 is paired, reverse,
                // second in pair. SAM positions count from 1, so 901 is the read start 900 of the
                // windows above.
                records.emplace_back(901 + off, name + "\t97\tchr1\t" + first + "\t60\t50M\t=\t" + second + "\t400\t" +
                                                    seq + "\t" + qual + rg);
                records.emplace_back(1251 + off, name + "\t145\tchr1\t" + second + "\t60\t50M\t=\t" + first +
                                                     "\t-400\t" + seq + "\t" + qual + rg);
                // Each end's line sits at its mate's position.
                lines.emplace_back(901 + off, "chr1\t" + first + "\t" + name + "\t*\t*\t145\t*\tAR=0;TN=" + tn +
                                                  ";OR=1;aprrname=chr1;aprpos=" + std::to_string(1250 + off) +
                                                  ";aprmapq=60;aprend=" + std::to_string(1300 + off) + "\n");
                // POS counts from 1 but aprpos and aprend count from 0: this line sits at 1251 for
                // the reverse end and names its mate at 900, with the end 50 bases on at 950.
                lines.emplace_back(1251 + off, "chr1\t" + second + "\t" + name + "\t*\t*\t97\t*\tAR=0;TN=" + tn +
                                                   ";OR=1;aprrname=chr1;aprpos=" + std::to_string(900 + off) +
                                                   ";aprmapq=60;aprend=" + std::to_string(950 + off) + "\n");
            }
        }
        // Facing points 10 bases apart at 1501 ('R', point 2) and 1511 ('L',
        // point 3), reached by tumor reads whose mates are unmapped.
        if (insertionReads > 0) {
            place(storage[2], 'R', 1501, randomBases(40, 6), ref.substr(1440, 60));
            place(storage[3], 'L', 1511, randomBases(40, 7), ref.substr(1510, 60));
            positions[1][0][1501] = {2, 1};
            positions[0][0][1511] = {3, 1};
        }
        for (int i = 0; i < insertionReads; ++i) {
            const std::string name = "u" + std::to_string(i);
            // Flag 73 is a forward read and flag 89 a reverse one, both with an unmapped mate. The
            // forward reads at 1400 reach the 'R' point at 1501 and the reverse reads at 1450 the
            // 'L' point at 1511. Their names differ, so no two of them look like one pair.
            records.emplace_back(1401,
                                 name + "\t73\tchr1\t1401\t60\t50M\t=\t1401\t0\t" + seq + "\t" + qual + "\tRG:Z:t\n");
            records.emplace_back(1451,
                                 name + "x\t89\tchr1\t1451\t60\t50M\t=\t1451\t0\t" + seq + "\t" + qual + "\tRG:Z:t\n");
        }
        // The BAM and VCF indexes need records in coordinate order, while the loops above add them
        // pair by pair. The stable sort keeps reads of one position in the order they were added.
        std::stable_sort(records.begin(), records.end(), [](auto& x, auto& y) { return x.first < y.first; });
        std::stable_sort(lines.begin(), lines.end(), [](auto& x, auto& y) { return x.first < y.first; });

        writeNReference(dir.file("ref.fa"), {{"chr1", length}, {"chr2", 1000}});
        reference = std::make_unique<FastaReference>();
        reference->open(dir.file("ref.fa").c_str());
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:" + std::to_string(length) +
                          "\n@SQ\tSN:chr2\tLN:1000\n@RG\tID:t\tSM:tumor\n@RG\tID:n\tSM:normal\n";
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(length) +
                          ">\n##contig=<ID=chr2,length=1000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (const auto& rec : records) sam += rec.second;
        // Without the lines the VCF holds just its header, which lets a case run reads whose mates
        // are mapped but have no line to confirm them.
        if (withMateLines)
            for (const auto& line : lines) vcf += line.second;
        writeFile(dir.file("in.sam"), sam);
        runOk({"samtools", "view", "-b", "-o", dir.file("in.bam"), dir.file("in.sam")});
        runOk({"samtools", "index", dir.file("in.bam")});
        // The read cache gets a bare pointer to this handle, so the handle stays owned here and
        // has to outlive the cache.
        input.reset(BAMHandle::open(dir.file("in.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        mates = std::make_unique<VCFCache>(writeIndexedVcf(dir, "mates", vcf).c_str());
        caches = std::make_unique<ReadPairThreadCaches>(*cache, *reference);

        in.mateRecords = mates.get();
        in.readCaches = caches.get();
        in.windowLength = 500;
        in.filteredReads = &filtered;
        in.groups = &groups;
        in.minRun = 10;
        // The two points of a deletion lie 300 bases apart, inside the limits of 150 and 100000,
        // while the facing insertion points lie only 10 apart.
        in.minDistance = 150;
        in.maxDistance = 100000;
        in.minLength = 40;
        in.shiftRange = 10;
        // The facing points are 10 bases apart, within this distance, and the three reads on each
        // side meet the required support of 2.
        in.pairingDistance = 100;
        in.pairingSupport = 2;
        in.contigIds = &contigIds;
        in.breakendTable = &breakends;
        in.insertionTable = &insertions;
        in.ranges = &ranges;
        in.positions = &positions;
        // Both columns reach 200 bases past a read start, which is enough for 900 to 1001, 1250 to
        // 1301, 1400 to 1501 and 1450 to 1511.
        in.reach[0] = in.reach[1] = 200;
        in.markedSample = 0;
        // The mask joins the SAM flags for unmapped 0x4, secondary 0x100, failed quality check
        // 0x200 and duplicate 0x400; none of the flags 97, 145, 73 and 89 has one of these bits.
        in.readFlagMask = 0x704;
        in.minMapq = 20;
        in.points = &points;
        in.kmerLength = kK;
        in.totalBases = 3000;
        in.doneBases = &done;
    }
    // Fills a point and sets its first seed by hand, because the rig does not run the indexing
    // step. With a clip of 40 bases, a seed of 24 from offset 28 covers 28 to 51, 12 bases on each
    // side of the breakpoint.
    void place(PointMtStruct& p, char side, uint32_t pos, const std::string& clip, const std::string& anchor) {
        p.side = side;
        p.pos = pos;
        packPoint(p, clip, anchor, pool);
        p.seedOffset = 28;
        p.kmers[0] = packedKmer(p.bases, 28, kK);
    }
    // The thread caches were built on the read cache, so they go first, and the read cache goes
    // before the input handle it reads from.
    ~ChunkRig() {
        caches.reset();
        cache.reset();
    }
};

}  // namespace

// Runs one chunk on a fresh rig per case and checks what is published, how often the matcher was
// asked and how far the progress counter moved.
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
        int insertionReads = 0;
    };
    // The order of the two indexes decides whether a pair is tested: 3 for the read and 7 for the
    // mate gives one matcher call, the reverse order none. The answer, also a refusal, holds for
    // all three read pairs, so the call count is 1 and not 3.
    const Case cases[] = {
        {"read reaches point 3, mate point 7", 3, 7, true, 3, true, 3000, 3000, 1, 3, 3000},
        {"read reaches point 7, mate point 3", 7, 3, true, 3, true, 3000, 3000, 0, 0, 3000},
        {"a refused pair is tested once", 3, 7, false, 3, true, 3000, 3000, 1, 0, 3000},
        {"no mate lines", 3, 7, true, 3, false, 3000, 3000, 0, 0, 3000},
        {"chunk past the interval end", 3, 7, true, 3, true, 3000, 2000, 1, 3, 2000},
        {"facing points with unmapped mates", 0, 1, true, 3, true, 3000, 3000, 1, 3, 3000, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChunkRig rig(c.rightIndex, c.leftIndex, c.joined, c.pairs, c.mateLines, 1, 0, c.insertionReads);
        const ReadPairChunkStats stats = ProcessReadPairChunk(rig.in, {"chr1", 0, 0, c.chunkEnd, c.intervalEnd});
        EXPECT_EQ(stats.matcherCalls, c.matcherCalls);
        EXPECT_EQ(rig.done, c.progress);
        if (c.insertionReads == 0) {
            EXPECT_TRUE(rig.insertions.empty());
        } else {
            ASSERT_EQ(rig.insertions.size(), 1u);
            const auto& byPos = rig.insertions.at("chr1");
            ASSERT_EQ(byPos.size(), 1u);
            ASSERT_EQ(byPos.begin()->second.size(), 1u);
            const BNDIndex& ins = byPos.begin()->second[0];
            EXPECT_EQ(ins.pointA, rig.points[2]);
            EXPECT_EQ(ins.pointB, rig.points[3]);
            // Forward reads are counted in run1 for the 'R' point and reverse reads in run2 for
            // the 'L' point. All of them come from the tumor, so the other two counters stay 0.
            EXPECT_EQ(ins.run1, uint32_t(c.insertionReads));
            EXPECT_EQ(ins.run2, uint32_t(c.insertionReads));
            EXPECT_EQ(ins.markedPairs + ins.otherPairs, 0u);
        }
        // The table is then wholly empty, and the lookup of chr1 below would throw.
        if (c.counted == 0) {
            EXPECT_TRUE(rig.breakends.empty());
            continue;
        }
        ASSERT_EQ(rig.breakends.size(), 1u);
        const auto& byPos = rig.breakends.at("chr1");
        ASSERT_EQ(byPos.size(), 1u);
        ASSERT_EQ(byPos.begin()->second.size(), 1u);
        const BNDIndex& b = *byPos.begin()->second[0];
        // The pair is filed under the position of its 'R' point, which is also pointA.
        EXPECT_EQ(byPos.begin()->first, 1001u);
        EXPECT_EQ(b.pointA, rig.points[c.rightIndex]);
        EXPECT_EQ(b.pointB, rig.points[c.leftIndex]);
        EXPECT_EQ(b.markedPairs, c.counted);
        EXPECT_EQ(b.otherPairs, 0u);
        EXPECT_EQ(rig.caches->size(), 1u);
    }
}

// Everything the chunks of one run publish or count, with the entries two
// chunks publish at one position as a set.
using Published =
    std::tuple<std::map<uint32_t, std::multiset<std::tuple<const void*, const void*, uint32_t, uint32_t>>>,
               std::vector<std::pair<uint32_t, uint32_t>>, uint64_t, uint64_t>;

// Runs the same input on a chosen number of threads and returns a result that can be compared
// between rigs. With `threads` at 0 there is no pool and the chunks run inline.
Published runOn(int threads, int copies) {
    ChunkRig rig(0, 1, true, 3, true, copies, 2);
    std::vector<ReadPairChunkSpan> chunks;
    const uint32_t length = uint32_t(copies) * 2000 + 1000;
    // A window that straddles a chunk boundary misses the reads past it:
    // the chunks here leave each deletion whole.
    for (uint32_t s = 0; s < length; s += 2000) chunks.push_back({"chr1", 0, s, s + 2000, length});
    rig.in.totalBases = length;
    // Reads before a chunk that reach its points count there: the windows
    // look back at least as far as the reach.
    rig.in.lookBack = 500;
    rig.in.rangeLookBack = rig.ranges.span();
    std::unique_ptr<WorkerPool> pool;
    // The calling thread works too, so the pool gets one worker less than `threads`; a value of 1
    // takes the pool path with no extra worker.
    if (threads > 0) pool = std::make_unique<WorkerPool>(threads - 1);
    const ReadPairChunkStats stats = runReadPairChunks(pool ? &pool->coop : nullptr, rig.in, chunks);
    Published out;
    for (const auto& [pos, list] : rig.breakends["chr1"])
        for (const auto& b : list) std::get<0>(out)[pos].emplace(b->pointA, b->pointB, b->markedPairs, b->otherPairs);
    for (const BNDIndex& b : rig.rangeTargets) std::get<1>(out).emplace_back(b.markedPairs, b.otherPairs);
    std::get<2>(out) = rig.done;
    std::get<3>(out) = stats.matcherCalls;
    // A thread takes one set of caches and keeps it for its later chunks, so there may be fewer
    // sets than threads but not more.
    EXPECT_LE(rig.caches->size(), size_t(std::max(threads, 1)));
    // Point addresses differ between rigs: compare them by index.
    std::map<uint32_t, std::multiset<std::tuple<const void*, const void*, uint32_t, uint32_t>>> byIndex;
    for (auto& [pos, set] : std::get<0>(out))
        for (const auto& [a, b, m, o] : set) {
            auto index = [&](const void* p) {
                // The index is stored in the pointer type only to keep the tuple type unchanged;
                // it is compared and never dereferenced.
                return reinterpret_cast<const void*>(
                    uintptr_t(std::find(rig.points.begin(), rig.points.end(), p) - rig.points.begin()));
            };
            byIndex[pos].emplace(index(a), index(b), m, o);
        }
    std::get<0>(out) = std::move(byIndex);
    return out;
}

// The inline run is first checked against known counts and then serves as the reference for one
// and for eight threads. Lost counts, double publishing or repeated matcher calls under threads
// would make the results differ.
TEST(ReadPairChunk, SameInlineAndOnThreads) {
    ASSERT_TRUE(requireProgram("samtools"));
    ASSERT_TRUE(requireProgram("tabix"));
    const int copies = 6;
    const Published inlineRun = runOn(0, copies);
    // Every copy's pair published once with its tumor and normal pairs, and
    // its window counted the same pairs.
    ASSERT_EQ(std::get<0>(inlineRun).size(), size_t(copies));
    for (const auto& [pos, set] : std::get<0>(inlineRun)) {
        ASSERT_EQ(set.size(), 1u) << pos;
        EXPECT_EQ(std::get<2>(*set.begin()), 3u) << pos;
        EXPECT_EQ(std::get<3>(*set.begin()), 2u) << pos;
    }
    for (const auto& [marked, other] : std::get<1>(inlineRun)) {
        EXPECT_EQ(marked, 3u);
        EXPECT_EQ(other, 2u);
    }
    EXPECT_EQ(std::get<2>(inlineRun), uint64_t(copies) * 2000 + 1000);
    // Each deletion has five read pairs but needs the matcher only once, so six copies give six
    // calls, whatever thread takes the chunk.
    EXPECT_EQ(std::get<3>(inlineRun), uint64_t(copies));
    EXPECT_EQ(runOn(1, copies), inlineRun);
    // Six copies make 13000 bases and seven chunks, so eight threads are more than there is work
    // for, and some may find no chunk.
    EXPECT_EQ(runOn(8, copies), inlineRun);
}

}  // namespace ReadPairChunk_test
