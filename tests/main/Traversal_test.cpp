// The traversal in-process: shard cutting, traverse groups and stealing,
// and whole runs of Walkers and the Merger with a recording algo, checked
// against the shards and windows the work list implies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "algo/Algo.h"
#include "base/coop/thread_coop.h"
#include "main/RunOptions.h"
#include "main/Sharder.h"
#include "main/Walker.h"
#include "main/WorkList.h"
#include "readdata/BamInputSet.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "support/TestSupport.h"

namespace Traversal_test {

namespace {

using olvex::test::dataPath;

std::string describe(const Shard& s) {
    return std::string(s.contig) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end);
}

// A scheduler over a fixed cutting sequence, with its queues open to the test.
class ListScheduler : public ShardScheduler {
public:
    ListScheduler(int threads, int groupLength, int groupContigs, int between, int within)
        : ShardScheduler(threads, groupLength, groupContigs, between, within) {}
    std::vector<Shard> toCut;
    size_t cutAt = 0;
    std::vector<std::vector<Shard>>& allQueues() { return queues; }
    bool fill(std::vector<Shard>& q) { return fillGroup(q); }

protected:
    bool cut(Shard* out) override {
        if (cutAt >= toCut.size()) return false;
        *out = toCut[cutAt++];
        return true;
    }
};

const char* const kChrA = "chrA";
const char* const kChrB = "chrB";
const char* const kChrC = "chrC";

Shard shardOf(const char* contig, uint32_t start, uint32_t end, int seq) {
    Shard s;
    s.contig = contig;
    s.start = start;
    s.end = end;
    s.seq = seq;
    return s;
}

TEST(ShardScheduler, GroupsEndAtTheLengthTheContigCountOrTheUnmappedPass) {
    struct Case {
        int groupLength;
        int groupContigs;
        std::vector<Shard> cuts;
        std::vector<size_t> groupSizes;
    };
    const std::vector<Case> cases = {
        // Length limit reached within one contig.
        {1000,
         10,
         {shardOf(kChrA, 0, 400, 0), shardOf(kChrA, 400, 800, 1), shardOf(kChrA, 800, 1000, 2),
          shardOf(kChrA, 1000, 1200, 3)},
         {3, 1}},
        // Spans of earlier contigs count towards the length.
        {1000,
         10,
         {shardOf(kChrA, 0, 600, 0), shardOf(kChrB, 0, 300, 1), shardOf(kChrC, 0, 100, 2), shardOf(kChrC, 100, 200, 3)},
         {3, 1}},
        // Contig limit.
        {1000000, 2, {shardOf(kChrA, 0, 10, 0), shardOf(kChrB, 0, 10, 1), shardOf(kChrC, 0, 10, 2)}, {2, 1}},
        // The unmapped pass closes its group.
        {1000000, 10, {shardOf(kNoCoorContig, 0, 0, 0), shardOf(kChrA, 0, 10, 1), shardOf(kChrB, 0, 10, 2)}, {1, 2}},
    };
    for (const Case& c : cases) {
        ListScheduler s(1, c.groupLength, c.groupContigs, STEAL_LEAST, STEAL_FIRST);
        s.toCut = c.cuts;
        std::vector<size_t> sizes;
        std::vector<Shard> q;
        while (s.fill(q)) sizes.push_back(q.size());
        EXPECT_EQ(sizes, c.groupSizes) << c.groupLength << " " << c.groupContigs;
    }
}

TEST(Sharder, SmallWorkIsCutIntoSeveralShardsPerWalkerUnlessTheShardSizeWasGiven) {
    struct Case {
        int64_t bases;
        int threads;
        uint32_t shardSize;
        uint32_t window;
        uint32_t expected;
        uint32_t minSize = 0;  // an algo's own floor
    };
    const std::vector<Case> cases = {
        {5000000, 1, 1000000, 1000, 1000000},           // one walker: nothing to balance
        {3100000000, 8, 1000000, 1000, 1000000},        // a genome: thousands of shards already
        {80000000, 8, 1000000, 1000, 1000000},          // eight shards a walker at the default
        {20000000, 8, 1000000, 1000, 313000},           // an eighth of a walker's share, whole windows
        {10000000, 4, 1000000, 700, 312900},            // rounded up to whole windows
        {5000000, 8, 1000000, 1000, 79000},             // 5 Mb: 64 shards for 8 walkers
        {2000000, 8, 1000000, 1000, 50000},             // never below the floor
        {20000000, 8, 1000000, 1000000, 1000000},       // windows as large as the shard
        {5000000, 8, 40000, 1000, 40000},               // a size below the floor stays
        {0, 8, 1000000, 1000, 1000000},                 // no bases: unmapped reads only
        {5000000, 8, 1000000, 1000, 250000, 250000},    // an algo's floor above the run's
        {80000000, 8, 1000000, 1000, 1000000, 250000},  // the default needs no floor
        {5000000, 8, 1000000, 1000, 79000, 20000},      // a floor below the run's changes nothing
        {5000000, 8, 200000, 1000, 200000, 250000},     // a default below the floor stays
    };
    for (const Case& c : cases)
        EXPECT_EQ(autoShardSize(c.bases, c.threads, c.shardSize, c.window, c.minSize), c.expected)
            << c.bases << " bases, " << c.threads << " threads, shard " << c.shardSize << "/" << c.window;

    // Wired into the cutting: 5 Mb at 8 threads gives shards of 79 kb (the
    // last one the rest), a shard size on the command line is kept.
    const char* contig = "chr1";
    Interval entry{contig, 0, 5000000};
    WorkList work;
    work.entries = {entry};
    Shard item = shardOf(contig, 0, 5000000, 0);
    item.interval = 0;
    item.item = &work.entries[0];
    work.items = {item};
    work.totalBases = 5000000;
    for (bool given : {false, true}) {
        RunOptions options;
        options.threadCount = 8;
        options.shardSizeGiven = given;
        Sharder sharder(work, options);
        std::vector<uint32_t> lengths;
        Shard shard;
        while (sharder.next(&shard, 0)) lengths.push_back(shard.end - shard.start);
        std::vector<uint32_t> expected(given ? 5 : 63, given ? 1000000 : 79000);
        if (!given) expected.push_back(5000000 - 63 * 79000);
        EXPECT_EQ(lengths, expected) << given;
    }
}

TEST(ShardScheduler, StealPolicies) {
    struct Case {
        int between;
        int within;
        std::string taken;
    };
    // Queues: 0 = {a0 a1 a2}, 1 = {b0}, 2 = {c0 c1}; thread 3 has nothing.
    const std::vector<Case> cases = {
        {STEAL_MOST, STEAL_LAST, "chrA:2-3"},
        {STEAL_MOST, STEAL_FIRST, "chrA:0-1"},
        {STEAL_LEAST, STEAL_LAST, "chrB:0-1"},
        {STEAL_LEAST, STEAL_FIRST, "chrB:0-1"},
    };
    auto setUp = [](ListScheduler& s) {
        auto& q = s.allQueues();
        q[0] = {shardOf(kChrA, 0, 1, 0), shardOf(kChrA, 1, 2, 1), shardOf(kChrA, 2, 3, 2)};
        q[1] = {shardOf(kChrB, 0, 1, 3)};
        q[2] = {shardOf(kChrC, 0, 1, 4), shardOf(kChrC, 1, 2, 5)};
    };
    for (const Case& c : cases) {
        ListScheduler s(4, 1000, 10, c.between, c.within);
        setUp(s);
        Shard got;
        ASSERT_TRUE(s.next(&got, 3));
        EXPECT_EQ(describe(got), c.taken) << c.between << "/" << c.within;
    }
    // Random choices: the same sequence in every run, and all six shards
    // handed out exactly once before the scheduler runs dry.
    std::vector<std::string> first;
    for (int run = 0; run < 2; ++run) {
        ListScheduler s(4, 1000, 10, STEAL_RANDOM_GROUP, STEAL_RANDOM_SHARD);
        setUp(s);
        std::vector<std::string> seq;
        Shard got;
        while (s.next(&got, 3)) seq.push_back(describe(got));
        EXPECT_EQ(seq.size(), 6u);
        if (run == 0)
            first = seq;
        else
            EXPECT_EQ(seq, first);
    }
    // A lone Walker (-1) takes the lowest sequence number of all queues.
    ListScheduler s(4, 1000, 10, STEAL_LEAST, STEAL_FIRST);
    setUp(s);
    s.allQueues()[0].erase(s.allQueues()[0].begin());
    Shard got;
    ASSERT_TRUE(s.next(&got, -1));
    EXPECT_EQ(got.seq, 1);
}

// Records every shard an engine starts and every window it steps; checks in
// accumulate that results arrive in exactly the expected order.
class Recorder : public Algo {
public:
    struct Seen : Algo::Result {
        size_t memoryUsage() const override { return memory; }
        Shard shard;
        std::vector<std::pair<uint32_t, uint32_t>> windows;
        int noCoorBatches = 0;
        size_t memory = 1024;
        bool cacheCovered = true;  // the cache held the margins the engine asked for
    };

    class Engine : public Algo::Engine {
    public:
        Engine(AlgoContext* ctx, Recorder* owner) : Algo::Engine(ctx, owner), owner(owner) {}
        void start() override {
            Algo::Engine::start();
            seen = new Seen;
            seen->shard = ctx->shard;
            seen->memory = owner->resultMemory;
            if (owner->lookBehind && needFrom > owner->lookBehind) needFrom -= owner->lookBehind;
            needTo += owner->lookAhead;
        }
        void step(uint32_t from, uint32_t to) override {
            seen->windows.emplace_back(from, to);
            if (ReadCache* cache = ctx->cache) {
                const uint32_t contigEnd = uint32_t(ctx->contig->start + ctx->contig->length);
                // The first window keeps the look-behind; later ones start
                // where the engine's needFrom left the cache.
                uint32_t wantFrom = from;
                if (seen->windows.size() == 1) wantFrom = from > owner->lookBehind ? from - owner->lookBehind : 0;
                // The margin past the shard's end, cut at the contig's end,
                // is added to every window of the shard.
                const uint32_t margin = std::min(ctx->shard.end + owner->lookAhead, contigEnd) - ctx->shard.end;
                const uint32_t wantTo = to + margin;
                if (cache->windowStart > std::max(wantFrom, uint32_t(ctx->contig->start)) || cache->windowEnd < wantTo)
                    seen->cacheCovered = false;
            }
            needFrom = to;
        }
        void stepNoCoor() override { ++seen->noCoorBatches; }
        Result* stop() override {
            Seen* s = seen;
            seen = nullptr;
            return s;
        }

    private:
        Recorder* owner;
        Seen* seen = nullptr;
    };

    explicit Recorder(AlgoContext* ctx) : Algo(ctx, "Recorder") { modeMask = 7; }
    void accumulate(const Shard*, Result* r) override { merged.emplace_back(static_cast<Seen*>(r)); }
    Algo::Engine* newEngine(AlgoContext* ctx, int) override {
        ++engines;
        return new Engine(ctx, this);
    }
    bool skipNoCoor() override { return false; }

    std::vector<std::unique_ptr<Seen>> merged;
    std::atomic<int> engines{0};
    size_t resultMemory = 1024;
    uint32_t lookBehind = 0;
    uint32_t lookAhead = 0;
};

// The shards the work list must give, in merge order, and their windows.
std::vector<std::string> expectedShards(const WorkList& work, uint32_t shardSize) {
    std::vector<std::string> out;
    for (const Shard& item : work.items) {
        uint64_t pos = item.start;
        do {
            const uint64_t end = item.end <= pos + shardSize ? item.end : pos + shardSize;
            out.push_back(std::string(item.contig) + ":" + std::to_string(pos) + "-" + std::to_string(end));
            pos += shardSize;
        } while (pos < item.end);
    }
    return out;
}

struct Fixture {
    FastaReference reference;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    Fixture() {
        reference.open(dataPath("sim/ref.fa").c_str());
        reference.getContigs(&contigs, &contigIndex);
    }
};

struct Outcome {
    std::vector<std::string> shards;
    bool windowsTile = true;
    bool cacheCovered = true;
    int noCoorBatches = 0;
    int firstSeqOfUnmapped = -1;
};

Outcome traverse(Recorder& algo, WorkList& work, RunOptions& options, std::vector<Contig>& contigs,
                 std::map<std::string, int>& contigIndex) {
    progressLevel = 0;
    AlgoContext context;
    context.mode = TRAVERSAL_MODE;
    context.reference = options.reference;
    context.cache = options.cache;
    thread_coop pool;
    context.coop = &pool;
    for (int i = 0; i < options.threadCount; ++i) pool.startWorker([] {});
    std::vector<Algo*> algos = {&algo};
    runTraversal(work, options, contigs, contigIndex, context, algos, &pool);
    pool.stopWorkers();

    Outcome out;
    for (const auto& seen : algo.merged) {
        out.shards.push_back(describe(seen->shard));
        out.cacheCovered = out.cacheCovered && seen->cacheCovered;
        out.noCoorBatches += seen->noCoorBatches;
        if (strcmp(seen->shard.contig, kNoCoorContig) == 0) {
            out.firstSeqOfUnmapped = seen->shard.seq;
            out.windowsTile = out.windowsTile && seen->windows.empty();
            continue;
        }
        uint64_t pos = seen->shard.start;
        for (auto [from, to] : seen->windows) {
            if (from != pos || to <= from || to - from > options.windowSize) out.windowsTile = false;
            pos = to;
        }
        if (pos != std::max(seen->shard.start, seen->shard.end)) out.windowsTile = false;
    }
    return out;
}

TEST(Traversal, EveryShardOnceWindowsInOrderResultsInGenomeOrder) {
    Fixture f;
    struct Case {
        int threads;
        uint32_t shardSize;
        uint32_t windowSize;
        int between;
        int within;
        uint32_t capacity;
    };
    std::vector<Case> cases;
    const int policies[3] = {0, 1, 2};
    for (int b : policies)
        for (int w : policies) cases.push_back({3, 7000, 1000, b, w, 1000000});
    for (int threads : {1, 2, 8}) {
        cases.push_back({threads, 1000, 1000, STEAL_RANDOM_GROUP, STEAL_LAST, 1000000});
        cases.push_back({threads, 1000000, 1000, STEAL_RANDOM_GROUP, STEAL_LAST, 1000000});
        cases.push_back({threads, 2000, 700, STEAL_MOST, STEAL_RANDOM_SHARD, 1});
    }
    for (const Case& c : cases) {
        std::vector<Contig> contigs = f.contigs;
        std::map<std::string, int> index = f.contigIndex;
        WorkList work;
        std::ostringstream report;
        ASSERT_TRUE(buildWorkList(contigs, index, false, nullptr, nullptr, work, report));
        RunOptions options;
        options.threadCount = c.threads;
        options.shardSize = c.shardSize;
        options.shardSizeGiven = true;  // the cases' sizes, not the small-work cut
        options.windowSize = c.windowSize;
        options.betweenGroupPolicy = c.between;
        options.withinGroupPolicy = c.within;
        options.schedulerCapacity = c.capacity;
        options.reference = &f.reference;
        Recorder algo(nullptr);
        Outcome out = traverse(algo, work, options, contigs, index);
        const std::string label = std::to_string(c.threads) + " threads, shard " + std::to_string(c.shardSize) +
                                  ", policies " + std::to_string(c.between) + "/" + std::to_string(c.within) +
                                  ", capacity " + std::to_string(c.capacity);
        EXPECT_EQ(out.shards, expectedShards(work, c.shardSize)) << label;
        EXPECT_TRUE(out.windowsTile) << label;
        // The unmapped pass is cut first and merged last.
        EXPECT_EQ(out.firstSeqOfUnmapped, 0) << label;
        EXPECT_EQ(algo.engines.load(), c.threads) << label;
        options.reference = nullptr;
    }
}

TEST(Traversal, MemoryBackPressureNeverDeadlocks) {
    Fixture f;
    for (int threads : {2, 8}) {
        std::vector<Contig> contigs = f.contigs;
        std::map<std::string, int> index = f.contigIndex;
        WorkList work;
        std::ostringstream report;
        ASSERT_TRUE(buildWorkList(contigs, index, true, nullptr, nullptr, work, report));
        RunOptions options;
        options.threadCount = threads;
        options.shardSize = 1500;
        options.schedulerMemoryCapacity = 1;  // every queued result is over the limit
        options.reference = &f.reference;
        Recorder algo(nullptr);
        algo.resultMemory = 1 << 20;
        Outcome out = traverse(algo, work, options, contigs, index);
        EXPECT_EQ(out.shards, expectedShards(work, 1500)) << threads;
        options.reference = nullptr;
    }
}

TEST(Traversal, TwoShardRegionsOfOneIntervalMergeInOrder) {
    Fixture f;
    std::vector<Contig> contigs = f.contigs;
    std::map<std::string, int> index = f.contigIndex;
    IntervalMap shards;
    shards.add("chr1", 0, 1000);
    shards.add("chr1", 5000, 6000);
    WorkList work;
    std::ostringstream report;
    ASSERT_TRUE(buildWorkList(contigs, index, true, nullptr, &shards, work, report));
    ASSERT_EQ(work.items.size(), 2u);
    RunOptions options;
    options.threadCount = 4;
    options.shardSize = 300;
    options.reference = &f.reference;
    Recorder algo(nullptr);
    Outcome out = traverse(algo, work, options, contigs, index);
    EXPECT_EQ(out.shards,
              (std::vector<std::string>{"chr1:0-300", "chr1:300-600", "chr1:600-900", "chr1:900-1000", "chr1:5000-5300",
                                        "chr1:5300-5600", "chr1:5600-5900", "chr1:5900-6000"}));
    options.reference = nullptr;
}

TEST(Traversal, CacheFollowsTheEnginesMarginsAndStreamsUnmappedReads) {
    Fixture f;
    std::unique_ptr<BAMHandle> input(BAMHandle::open(dataPath("sim/sim.bam").c_str(), &f.reference, true));
    ASSERT_TRUE(input);
    std::vector<BAMHandle*> inputs = {input.get()};
    ReadCache cache(inputs, nullptr);
    std::vector<Contig> contigs = cache.getInputSet()->contigs;
    std::map<std::string, int> index = cache.getInputSet()->contigIndex;
    WorkList work;
    std::ostringstream report;
    ASSERT_TRUE(buildWorkList(contigs, index, false, nullptr, nullptr, work, report));
    RunOptions options;
    options.threadCount = 3;
    options.shardSize = 20000;
    options.windowSize = 1000;
    options.reference = &f.reference;
    options.cache = &cache;
    Recorder algo(nullptr);
    algo.lookBehind = 500;
    algo.lookAhead = 300;
    Outcome out = traverse(algo, work, options, contigs, index);
    EXPECT_EQ(out.shards, expectedShards(work, 20000));
    EXPECT_TRUE(out.cacheCovered);
    // The fixture's 874 unmapped reads come in one batch.
    EXPECT_EQ(out.noCoorBatches, 1);
    options.reference = nullptr;
    options.cache = nullptr;
}

}  // namespace

}  // namespace Traversal_test
