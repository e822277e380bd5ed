// The second stage of the structural-variant resolution (the matching
// tasks, seeding excluded) on n synthetic clip points over four 50 Mb
// contigs: a tenth of them are the two sides of junctions (half within one
// contig, half across two), the rest unrelated 100-base points, so nearly
// every task scans all the points after its own. Arguments: points,
// threads (the pool with threads - 1 workers beside the caller). Before
// timing, each run's pairs must equal those of the inline run (no pool);
// counter "junctions" is what the stage found, "planted" what it should,
// "cpu_s" the CPU seconds of all threads (a measure that shared cores do
// not skew as much as the wall time).
//
// BM_Grouping: syn-mode duplicate grouping of n points (a tenth of them
// copies of another point clipped a few bases apart), for its growth with n.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/sv/ClipPointMatch.h"
#include "base/coop/thread_coop.h"

namespace clip_point_match_bench {

namespace {

constexpr uint32_t kContigLength = 50000000;
const char* const kContigs[] = {"chr1", "chr2", "chr3", "chr4"};

std::string randomText(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() & 3];
    return s;
}

struct Synthetic {
    SeqPool pool;
    PointTable points;
    size_t planted = 0;
};

struct Raw {
    std::string contig;
    uint32_t pos;
    char side;
    std::string clip, anchor;
};

void add(Synthetic& s, const Raw& r) {
    PointMtStruct& p = s.points[r.contig].emplace_back();
    p.side = r.side;
    p.pos = r.pos;
    p.support = 8;
    packPoint(p, r.clip, r.anchor, s.pool);
}

// Points in position order per contig, as loading leaves them.
void fill(Synthetic& s, std::vector<Raw>& raw) {
    std::sort(raw.begin(), raw.end(),
              [](const Raw& a, const Raw& b) { return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos; });
    for (const Raw& r : raw) add(s, r);
}

std::unique_ptr<Synthetic> junctionPoints(size_t n) {
    auto s = std::make_unique<Synthetic>();
    std::mt19937 rng{uint32_t(n)};
    std::vector<Raw> raw;
    auto place = [&] { return 1000 + uint32_t(rng() % (kContigLength - 2000)); };
    const size_t junctions = n / 20;
    for (size_t i = 0; i < junctions; ++i) {
        // left[0, 60) joined to right[0, 60): 'R' before, 'L' after.
        const std::string left = randomText(rng, 60), right = randomText(rng, 60);
        const char* a = kContigs[rng() % 4];
        const char* b = i % 2 ? a : kContigs[rng() % 4];
        raw.push_back({a, place(), 'R', right.substr(0, 40), left});
        raw.push_back({b, place(), 'L', left.substr(20), right});
    }
    s->planted = junctions;
    while (raw.size() < n) raw.push_back({kContigs[rng() % 4], place(), 'L', randomText(rng, 40), randomText(rng, 60)});
    fill(*s, raw);
    return s;
}

// User and system CPU seconds of the whole process, all threads.
double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::string pairsText(const BndPairsMap& pairs) {
    std::string out;
    for (const auto& [contig, byIndex] : pairs)
        for (const auto& [index, list] : byIndex)
            for (const auto& b : list)
                out += contig + ":" + std::to_string(index) + ">" + std::to_string(b->contigB) + ":" +
                       std::to_string(b->posB) + " " + std::to_string(b->posA) + "\n";
    return out;
}

void BM_SecondStage(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const int threads = int(state.range(1));
    static std::map<size_t, std::unique_ptr<Synthetic>> cache;
    std::unique_ptr<Synthetic>& s = cache[n];
    if (!s) s = junctionPoints(n);
    std::vector<std::string> names(std::begin(kContigs), std::end(kContigs));
    const ContigIds ids = contigIds(names, s->points);
    const ClipPointTable table = seedClipPoints(s->points, 40, 3);
    // Progress lines would time the terminal; stderr goes to the script.
    static std::map<size_t, std::string> inline_;
    if (!inline_.count(n)) {
        BndPairsMap pairs;
        matchClipPoints(nullptr, table, {}, 3, 40, 150, ids.ids, pairs);
        inline_[n] = pairsText(pairs);
    }
    thread_coop pool;
    for (int i = 1; i < threads; ++i) pool.startWorker([] {});
    size_t junctions = 0;
    double cpu = 0;
    for (auto _ : state) {
        BndPairsMap pairs;
        const double cpuStart = processCpuSeconds();
        matchClipPoints(&pool, table, {}, 3, 40, 150, ids.ids, pairs);
        cpu += processCpuSeconds() - cpuStart;
        state.PauseTiming();
        const std::string text = pairsText(pairs);
        if (text != inline_[n]) state.SkipWithError("the pairs differ from the inline run's");
        junctions = 0;
        for (const auto& [contig, byIndex] : pairs) junctions += byIndex.size();
        state.ResumeTiming();
    }
    pool.stopWorkers();
    state.counters["junctions"] = double(junctions);
    state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
    state.counters["planted"] = double(s->planted);
    state.counters["pairs/s"] =
        benchmark::Counter(double(table.totalPairs), benchmark::Counter::kIsIterationInvariantRate);
}

// The attainable speed-up at this moment: n tasks of the stage's shape
// (task i spins n - i steps of a dependent chain, no memory) through the
// same pool. Shared cores make the wall-clock speed-up of the stage only
// meaningful beside this one's.
void BM_Control(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    const int threads = int(state.range(1));
    thread_coop pool;
    for (int i = 1; i < threads; ++i) pool.startWorker([] {});
    std::vector<uint64_t> sinks(n);
    for (auto _ : state) {
        std::vector<std::future<void>> futures;
        futures.reserve(n);
        for (size_t i = 0; i < n; ++i)
            futures.push_back(pool.submit([&sinks, i, n] {
                uint64_t x = i;
                for (size_t j = 0; j < 4 * (n - i); ++j) x = x * 6364136223846793005ull + 1442695040888963407ull;
                sinks[i] = x;
            }));
        pool.wait_all(futures.data(), futures.data() + futures.size());
    }
    pool.stopWorkers();
    benchmark::DoNotOptimize(sinks.data());
}

void BM_Grouping(benchmark::State& state) {
    const size_t n = size_t(state.range(0));
    size_t grouped = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Synthetic s;
        std::mt19937 rng{uint32_t(n)};
        std::vector<Raw> raw;
        while (raw.size() < n) {
            const std::string anchor = randomText(rng, 60), clip = randomText(rng, 42);
            const uint32_t pos = 1000 + uint32_t(rng() % (kContigLength - 2000));
            const char* contig = kContigs[rng() % 4];
            raw.push_back({contig, pos, 'R', clip.substr(0, 40), anchor});
            if (rng() % 10 == 0 && raw.size() < n)
                raw.push_back({contig, pos + 2, 'R', clip.substr(2), anchor.substr(10) + clip.substr(0, 2)});
        }
        fill(s, raw);
        std::vector<PMUGroup> groups;
        state.ResumeTiming();
        groupDuplicatePoints(s.points, groups, s.pool, false);
        state.PauseTiming();
        grouped = 0;
        for (const PMUGroup& g : groups) grouped += g.members.size();
        state.ResumeTiming();
    }
    state.counters["grouped"] = double(grouped);
    state.counters["pairs/s"] =
        benchmark::Counter(double(n) * double(n - 1) / 2, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_SecondStage)
    ->ArgsProduct({{10000, 100000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Control)
    ->ArgsProduct({{10000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_Grouping)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace clip_point_match_bench

BENCHMARK_MAIN();
