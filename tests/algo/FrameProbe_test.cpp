// Drives the hidden FrameProbe algo through a traversal by hand: the calling
// order the framework guarantees, per-shard part files in the temp directory,
// and the merge in shard order.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "support/TestSupport.h"

namespace FrameProbe_test {

using olvex::test::readFile;
using olvex::test::TempDir;

namespace {

// Checks the text, part files, merge order, options and shard count of FrameProbe without a real
// framework behind it. An algo is built from an argument list through the registry, then opened;
// engines made from it run start, step or stepNoCoor, and stop, and the results go to accumulate.
// An engine learns its shard through the context pointer given at its creation, so the tests
// change that context between runs and keep it alive until the engine is released. Directory
// listings taken between the calls show when part files come and go.
std::unique_ptr<Algo> makeProbe(AlgoContext* ctx, std::vector<std::string> args) {
    args.insert(args.begin(), "FrameProbe");
    std::vector<char*> argv;
    // The pointers are taken after the insert above, which may move the strings; args must not
    // change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    AlgoBuilder* builder = algoRegistry().at("FrameProbe");
    return std::unique_ptr<Algo>(builder->create(ctx, static_cast<int>(args.size()), argv.data()));
}

// Names come in whatever order readdir gives, so a caller expecting several sorts them. A
// directory that cannot be opened gives the same empty list as an empty one.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

struct ShardRun {
    Shard shard;
    std::vector<std::pair<uint32_t, uint32_t>> windows;  // none: one NO_COOR batch
};

// Runs every shard on one of two engines (alternating), then merges the
// results in shard order.
void traverse(Algo& algo, AlgoContext& runCtx, const std::vector<ShardRun>& shards) {
    // One context copy per engine, because the loop below writes a different shard into each.
    AlgoContext threadCtx[2] = {runCtx, runCtx};
    Algo::Engine* engines[2] = {algo.newEngine(&threadCtx[0], 0), algo.newEngine(&threadCtx[1], 0)};
    // Indexed by shard rather than by finishing order, so the merge loop can walk it forwards.
    std::vector<Algo::Result*> results(shards.size());
    // Run the shards in reverse so that merging really reorders them.
    for (size_t k = shards.size(); k-- > 0;) {
        // With four shards k runs 3, 2, 1, 0: engine 1 takes shards 3 and 1, engine 0 takes 2 and
        // 0, so both are restarted after a stop.
        int t = static_cast<int>(k % 2);
        threadCtx[t].shard = shards[k].shard;
        engines[t]->start();
        if (shards[k].windows.empty()) engines[t]->stepNoCoor();
        for (auto [from, to] : shards[k].windows) engines[t]->step(from, to);
        results[k] = engines[t]->stop();
    }
    for (size_t k = 0; k < shards.size(); ++k) algo.accumulate(&shards[k].shard, results[k]);
    algo.releaseEngine(engines[0]);
    algo.releaseEngine(engines[1]);
}

// The fifth value of a shard is its seq, equal here to its index, so kShards[2] yields a part
// named probe_2_. The windows of a shard adjoin and cover it whole.
const std::vector<ShardRun> kShards = {
    {{"chr1", 0, 2000, 0, 0, nullptr}, {{0, 1000}, {1000, 2000}}},
    {{"chr1", 2000, 2500, 0, 1, nullptr}, {{2000, 2500}}},
    {{"chr2", 0, 1000, 1, 2, nullptr}, {{0, 1000}}},
    {{"NO_COOR", 0, 0, 2, 3, nullptr}, {}},
};
// One line per step, so chr1 0-2000 gives two; the NO_COOR batch writes its name without a range.
const char* kExpected =
    "chr1\t0\t1000\nchr1\t1000\t2000\n"
    "chr1\t2000\t2500\n"
    "chr2\t0\t1000\n"
    "NO_COOR\n";

TEST(FrameProbe, PartsInTempDirMergedInShardOrder) {
    TempDir dir;
    AlgoContext ctx;
    ctx.tempDir = dir.file("job1");
    // A directory apart from the output, so that listing it counts parts alone.
    ASSERT_EQ(mkdir(ctx.tempDir.c_str(), 0700), 0);
    std::string out = dir.file("probe.txt");
    auto algo = makeProbe(&ctx, {"--no_coor", out});
    EXPECT_FALSE(algo->skipNoCoor());
    algo->open();

    AlgoContext threadCtx = ctx;
    Algo::Engine* engine = algo->newEngine(&threadCtx, 0);
    // Set after the engine was made but before start, which must pick up the new shard.
    threadCtx.shard = kShards[2].shard;
    engine->start();
    // The part of shard 2 lies in the temp dir, named after the output.
    std::vector<std::string> inTemp = listDir(ctx.tempDir);
    ASSERT_EQ(inTemp.size(), 1u);
    EXPECT_EQ(inTemp[0].rfind("probe_2_", 0), 0u) << inTemp[0];
    // The six characters after the prefix vary from run to run, so only the length is compared.
    EXPECT_EQ(inTemp[0].size(), std::string("probe_2_XXXXXX.txt").size());
    EXPECT_EQ(inTemp[0].substr(inTemp[0].size() - 4), ".txt");
    std::unique_ptr<Algo::Result>(engine->stop());  // a result that is never merged takes its part along
    algo->releaseEngine(engine);
    EXPECT_TRUE(listDir(ctx.tempDir).empty());

    traverse(*algo, ctx, kShards);
    EXPECT_TRUE(listDir(ctx.tempDir).empty()) << "parts are removed once merged";
    algo->close();
    EXPECT_EQ(readFile(out), kExpected);
    std::map<std::string, std::vector<std::string>> stats;
    algo->report(stats);
    // Five runs were started, but the abandoned one was never merged and does not count.
    EXPECT_EQ(stats["probe shards"], std::vector<std::string>{"4"});
}

TEST(FrameProbe, PartsBesideTheOutputWithoutTempDir) {
    TempDir dir;
    AlgoContext ctx;
    std::string out = dir.file("probe.txt");
    auto algo = makeProbe(&ctx, {out});
    EXPECT_TRUE(algo->skipNoCoor());
    algo->open();
    AlgoContext threadCtx = ctx;
    threadCtx.shard = kShards[1].shard;
    Algo::Engine* engine = algo->newEngine(&threadCtx, 0);
    engine->start();
    engine->step(2000, 2500);
    Algo::Result* res = engine->stop();
    // Beside the output, named after it and the shard with characters of its
    // own, so that no file of the user's is ever at its name.
    std::vector<std::string> beside = listDir(dir.path());
    // '.' sorts before '_', which puts probe.txt ahead of the part.
    std::sort(beside.begin(), beside.end());
    ASSERT_EQ(beside.size(), 2u);
    EXPECT_EQ(beside[0], "probe.txt");
    EXPECT_EQ(beside[1].rfind("probe_1_", 0), 0u) << beside[1];
    EXPECT_EQ(beside[1].size(), std::string("probe_1_XXXXXX.txt").size());
    // The part can be read in full once stop has returned, before any merge.
    EXPECT_EQ(readFile(dir.file(beside[1])), "chr1\t2000\t2500\n");
    delete res;
    algo->releaseEngine(engine);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"probe.txt"});

    auto second = makeProbe(&ctx, {out});
    second->open();
    // Without --no_coor the algo only reports that the unmapped pass can be skipped; this
    // traversal runs it anyway, and its line is expected.
    traverse(*second, ctx, kShards);
    second->close();
    EXPECT_EQ(readFile(out), kExpected);
    EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"probe.txt"});
}

TEST(FrameProbe, RejectsResultsOutOfShardOrder) {
    AlgoContext ctx;
    auto algo = makeProbe(&ctx, {});
    algo->open();
    AlgoContext threadCtx = ctx;
    Algo::Engine* engine = algo->newEngine(&threadCtx, 0);
    // Runs a shard with no steps, since only the order of the results matters here.
    auto resultOf = [&](const Shard& shard) {
        threadCtx.shard = shard;
        engine->start();
        return engine->stop();
    };
    // The unmapped pass is cut first (sequence 0) but merges last, after
    // the later interval entries.
    Shard noCoor = kShards[3].shard;
    noCoor.seq = 0;
    Shard first = kShards[0].shard;
    first.seq = 1;
    Shard second = kShards[1].shard;
    second.seq = 2;
    algo->accumulate(&first, resultOf(first));
    try {
        // The refused merge must leave the last merged shard at 1, or shard 2 below would not be
        // accepted.
        algo->accumulate(&first, resultOf(first));
        ADD_FAILURE() << "accepted shard 1 twice";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: FrameProbe: shard 1 merged out of order, after shard 1\n");
    }
    algo->accumulate(&second, resultOf(second));
    algo->accumulate(&noCoor, resultOf(noCoor));
    try {
        // Seq 2 is above the last merged seq, 0, so comparing numbers alone would let it through;
        // it is refused because the unmapped pass ends the order.
        algo->accumulate(&kShards[2].shard, resultOf(kShards[2].shard));
        ADD_FAILURE() << "accepted an earlier interval after the unmapped pass";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: FrameProbe: shard 2 merged out of order, after shard 0\n");
    }
    algo->releaseEngine(engine);
}

TEST(FrameProbe, OptionsSetModesAndResultMemory) {
    AlgoContext ctx;
    ctx.mode = NON_TRAVERSAL_MODE;
    auto algo = makeProbe(&ctx, {"--mode_mask", "1", "--result_memory", "123456"});
    EXPECT_EQ(algo->modeMask, 1);
    try {
        algo->open();
        ADD_FAILURE() << "opened in a mode outside its mask";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: Algo FrameProbe does not support non-traversal mode");
    }
    // The refused open does not stop an engine from being made and run, which is enough to obtain
    // a result.
    AlgoContext threadCtx = ctx;
    Algo::Engine* engine = algo->newEngine(&threadCtx, 0);
    engine->start();
    std::unique_ptr<Algo::Result> res(engine->stop());
    // The option's number is reported as it stands, though the run had no steps.
    EXPECT_EQ(res->memoryUsage(), 123456u);
    algo->releaseEngine(engine);

    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--mode_mask", "9"}, std::vector<std::string>{"--result_memory", "lots"},
          std::vector<std::string>{"a.txt", "b.txt"}}) {
        // The refusal comes at creation, before open. makeProbe takes its own copy of the list, so
        // bad[0] is still intact for the message.
        EXPECT_THROW(makeProbe(&ctx, bad), std::invalid_argument) << bad[0];
    }
}

}  // namespace

}  // namespace FrameProbe_test
