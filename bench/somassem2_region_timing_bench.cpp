// The time of each region piece of Somassem2 (fetch, clips, assembly,
// trimming, likelihoods and genotyping of one piece), which the run's
// timers only give as sums: the median and 99th percentile of the pieces'
// wall times with THREADS engines working side by side, as `-t THREADS`
// has them, each on its own shards of 100 kb with its own read cache. The
// locus pass and the region loop are the engine's own; only the loop over
// the pieces of a popped region is repeated here to time each piece.
//   somassem2_region_timing_bench REF TUMOR_BAM NORMAL_BAM THREADS
// Prints "wall ms: pieces N median MS p99 MS max MS" and the same line of
// the pieces' thread CPU times ("cpu ms").
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/vcalgo/ActivityTracker.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"

namespace somassem2_region_timing_bench {

namespace {

constexpr uint32_t kShardSize = 100000;
constexpr uint32_t kWindow = 1000;
constexpr uint32_t kMargin = 1000;

// CPU time of the calling thread: on a shared machine a piece's wall time
// also holds the time other work kept its thread off a core.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

struct Times {
    double wall, cpu;
};

struct Inputs {
    std::vector<std::unique_ptr<BAMHandle>> bams;
    std::unique_ptr<ReadCache> cache;
    Inputs(const char* tumor, const char* normal, FastaReference* ref) {
        for (const char* p : {tumor, normal}) bams.emplace_back(BAMHandle::open(p, ref, true));
        cache = std::make_unique<ReadCache>(std::vector<BAMHandle*>{bams[0].get(), bams[1].get()}, nullptr);
    }
};

}  // namespace

}  // namespace somassem2_region_timing_bench

int main(int argc, char** argv) {
    using namespace somassem2_region_timing_bench;
    if (argc != 5) {
        fprintf(stderr, "usage: %s REF TUMOR_BAM NORMAL_BAM THREADS\n", argv[0]);
        return 2;
    }
    const int threads = std::max(1, atoi(argv[4]));
    FastaReference reference;
    reference.open(argv[1]);
    Inputs main(argv[2], argv[3], &reference);
    AlgoContext ctx;
    ctx.reference = &reference;
    ctx.cache = main.cache.get();
    ctx.commandLine = "olvex";
    std::string out = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/somassem2_region_timing_bench.vcf";
    std::vector<std::string> words = {"Somassem2", "--tumor_sample", "T", "--normal_sample", "N", out};
    std::vector<char*> args;
    for (std::string& w : words) args.push_back(w.data());
    std::unique_ptr<Somassem2> algo(
        static_cast<Somassem2*>(algoRegistry().at("Somassem2")->create(&ctx, int(args.size()), args.data())));
    algo->open();

    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    reference.getContigs(&contigs, &byName);
    struct Shard {
        std::string contig;
        uint32_t start, end, length;
    };
    std::vector<Shard> shards;
    for (const Contig& c : contigs)
        for (uint32_t s = 0; s < uint32_t(c.length); s += kShardSize)
            shards.push_back({c.name, s, std::min<uint32_t>(s + kShardSize, uint32_t(c.length)), uint32_t(c.length)});

    std::atomic<size_t> next{0};
    std::mutex timesLock;
    std::vector<Times> times;
    auto work = [&](int id) {
        // A reference and a read cache per thread, as each worker of a run
        // has its own.
        FastaReference ref;
        ref.open(argv[1]);
        Inputs in(argv[2], argv[3], &ref);
        AlgoContext tctx = ctx;
        tctx.reference = &ref;
        tctx.cache = in.cache.get();
        std::unique_ptr<Somassem2::Engine> engine;
        std::vector<Times> mine;
        std::vector<Interval> pieces;
        auto pop = [&] {
            uint32_t start = 0, end = 0;
            while (engine->tracker.popRegion(&start, &end, 50, 300)) {
                pieces.clear();
                splitRegionByIntervals(engine->shardIntervalIndex, engine->shardItem,
                                       Interval{engine->shardItem->contig, start, end}, 300, pieces);
                for (const Interval& piece : pieces) {
                    const auto t0 = std::chrono::steady_clock::now();
                    const double c0 = threadCpuMs();
                    engine->processRegion(piece);
                    const double cpu = threadCpuMs() - c0;
                    mine.push_back(
                        {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
                         cpu});
                }
            }
        };
        for (size_t k; (k = next++) < shards.size();) {
            const Shard& s = shards[k];
            tctx.shard.contig = s.contig.c_str();
            tctx.shard.start = s.start;
            tctx.shard.end = s.end;
            tctx.contig = in.cache->setContig(s.contig.c_str());
            const uint32_t from = s.start > kMargin ? s.start - kMargin : 0;
            const uint32_t to = std::min(s.end + kMargin, s.length);
            in.cache->fill(from, to);
            engine.reset(static_cast<Somassem2::Engine*>(algo->newEngine(&tctx, id)));
            engine->start();
            for (uint32_t w = from; w < to; w += kWindow) {
                engine->findActiveLoci(w, std::min(w + kWindow, to));
                pop();
            }
            engine->tracker.truncate(engine->shardItem->end);
            pop();
            delete engine->stop();
        }
        std::lock_guard<std::mutex> lock(timesLock);
        times.insert(times.end(), mine.begin(), mine.end());
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t);
    for (std::thread& t : pool) t.join();
    algo->close();
    std::remove(out.c_str());
    if (times.empty()) {
        fputs("no pieces\n", stderr);
        return 1;
    }
    auto print = [&](const char* what, double Times::*field) {
        std::vector<double> v;
        for (const Times& t : times) v.push_back(t.*field);
        std::sort(v.begin(), v.end());
        auto at = [&](double q) { return v[std::min(v.size() - 1, size_t(q * double(v.size())))]; };
        printf("%s: pieces %zu median %.3f p99 %.3f max %.3f\n", what, v.size(), at(0.5), at(0.99), v.back());
    };
    print("wall ms", &Times::wall);
    print("cpu ms", &Times::cpu);
    return 0;
}
