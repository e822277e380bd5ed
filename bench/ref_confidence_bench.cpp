// Reference confidence folded into GVCF blocks by the variant callers'
// engine base (VariantCallAlgo::Engine::addRefConfidence): 50 Mb of
// synthetic likelihood rows whose GQ wanders across the default bands in
// runs (mean length about 60), handed over window by window, the blocks
// closed and written into a shard part as the GQ leaves its band. Reports
// positions per second on one thread; no packaged peer does this.
//     ref_confidence_bench [--benchmark_...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcbase/VariantCallAlgo.h"
#include "readdata/Contig.h"

namespace ref_confidence_bench {

namespace {

constexpr uint32_t kPositions = 50000000;
constexpr uint32_t kWindow = 1000;
// Rows are drawn from a pool that repeats along the contig.
constexpr uint32_t kPool = 1024 * kWindow;

class BenchCaller : public VariantCallAlgo {
public:
    class Engine : public VariantCallAlgo::Engine {
    public:
        using VariantCallAlgo::Engine::Engine;
        void step(uint32_t, uint32_t) override {}
    };
    explicit BenchCaller(AlgoContext* c) : VariantCallAlgo(c, "BenchCaller") {}
    Algo::Engine* newEngine(AlgoContext* c, int) override { return new Engine(c, this); }
};

struct Pool {
    std::vector<double> rows;  // three per position
    std::vector<int32_t> depths;
    std::vector<char> bases;
};

// GQ in runs of one default band (one per GQ below 60, then tens up to 99,
// then 99), varying inside the band.
const Pool& pool() {
    static const Pool p = [] {
        std::vector<int> bounds;
        for (int b = 1; b <= 60; ++b) bounds.push_back(b);
        for (int b : {70, 80, 90, 99, 100}) bounds.push_back(b);
        Pool made;
        std::mt19937 rng(7);
        made.rows.reserve(3 * size_t(kPool));
        for (uint32_t p = 0; p < kPool;) {
            const uint32_t run = 1 + rng() % 120;
            const size_t k = rng() % bounds.size();
            const int lo = k ? bounds[k - 1] : 0, hi = bounds[k];
            for (uint32_t q = 0; q < run && p < kPool; ++q, ++p) {
                const int gq = lo + int(rng() % uint32_t(hi - lo));
                made.rows.insert(made.rows.end(), {0.0, -(gq + 0.3) / 10, -(gq + 20 + rng() % 300) / 10.0});
                made.depths.push_back(int32_t(20 + rng() % 30));
                made.bases.push_back("ACGT"[rng() & 3]);
            }
        }
        return made;
    }();
    return p;
}

void BM_AddRefConfidence(benchmark::State& state) {
    const Pool& rows = pool();
    char dirTemplate[] = "/tmp/ref_confidence_benchXXXXXX";
    if (!mkdtemp(dirTemplate)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::string dir = dirTemplate;
    AlgoContext runCtx;
    auto algo = std::make_unique<BenchCaller>(&runCtx);
    algo->sampleNames = {"S1"};
    algo->sampleIds = {0};
    algo->sampleIndex = {0};
    algo->emitMode = EMIT_GVCF;
    algo->outputPath = dir + "/out.g.vcf.gz";
    algo->open();
    AlgoContext threadCtx = runCtx;
    const Contig contig{"chr1", 0, int32_t(kPositions + 1)};
    threadCtx.contig = &contig;
    threadCtx.shard.contig = "chr1";
    threadCtx.shard.start = 0;
    threadCtx.shard.end = kPositions;
    BenchCaller::Engine engine(&threadCtx, algo.get());

    int64_t positions = 0;
    for (auto _ : state) {
        engine.start();
        for (uint32_t from = 0; from < kPositions; from += kWindow) {
            const uint32_t at = from % kPool;
            engine.addRefConfidence(from, from + kWindow, rows.bases.data() + at, rows.depths.data() + at,
                                    rows.rows.data() + 3 * size_t(at), 3);
        }
        std::unique_ptr<VariantCallAlgo::Result> result(engine.stop());
        state.PauseTiming();
        result->part.remove();
        state.ResumeTiming();
        positions += kPositions;
    }
    state.SetItemsProcessed(positions);
    algo->close();
    unlink(algo->outputPath.c_str());
    unlink((algo->outputPath + ".tbi").c_str());
    rmdir(dir.c_str());
}

BENCHMARK(BM_AddRefConfidence)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace ref_confidence_bench

BENCHMARK_MAIN();
