// The arc statistics of the segmentation as a permutation test calls them
// (up to 10,000 times per test): per permutation, `Segment::shuffle` of the
// centred values and then the block-bounded `maxArcStatistic` (the full
// test) or `shortArcStatistic` with K = 25 (the hybrid test), on 200, 2,000
// and 20,000 values; `findMaxArc` once on the unshuffled segment; the exact
// O(n^2) search over every arc as the peer of the block search, after a check
// that both find the same strongest arc on the permuted values; and the
// one-off default stopping boundary (10,000 permutations, alpha 0.01, 101
// rows). The timed loops of the permutations count their allocations
// ("allocs"): the scratch of a segment is grown once.
//   bash bench/cnv_segments_bench.sh
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "CountingNew.h"
#include "algo/cnv/Segments.h"

namespace cnv_segments_bench {

namespace {

using olvex::bench::gAllocations;

// n values of noise with a planted step over a fifth of them, on one contig,
// and a centred segment over all of them.
struct Fixture {
    std::vector<Target> records;
    std::vector<const Target*> pointers;
    std::vector<double> values;
    std::unique_ptr<Segments> owner;
    std::unique_ptr<Segment> segment;
    std::vector<double> centred;

    explicit Fixture(int n) : records(n), values(n) {
        std::mt19937_64 gen(n);
        std::normal_distribution<double> noise(0.0, 0.3);
        for (int i = 0; i < n; ++i) {
            records[i] = Target{"chr1", static_cast<uint32_t>(100 * i), static_cast<uint32_t>(100 * i + 100), ""};
            values[i] = noise(gen) + (i >= 2 * n / 5 && i < 3 * n / 5 ? 0.6 : 0.0);
        }
        for (const Target& t : records) pointers.push_back(&t);
        owner = std::make_unique<Segments>(pointers, values.data());
        segment = std::make_unique<Segment>("chr1", 0, n, owner.get());
        segment->center();
        centred.assign(segment->values.begin(), segment->values.begin() + n);
    }
};

double exhaustiveStrength(const std::vector<double>& x, int mw, std::vector<double>& sums) {
    const int n = static_cast<int>(x.size());
    sums.resize(n);
    double s = 0;
    for (int i = 0; i < n; ++i) sums[i] = s += x[i];
    double best = 0;
    for (int i = 0; i < n; ++i)
        for (int j = i + mw; j < n && j - i <= n - mw; ++j) {
            const double d = sums[j] - sums[i];
            best = std::max(best, d * d * n / (static_cast<double>(j - i) * (n - j + i)));
        }
    return best;
}

void rates(benchmark::State& state, long long before) {
    state.counters["allocs"] = static_cast<double>(gAllocations.load(std::memory_order_relaxed) - before);
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FullPermutation(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    Segment w(*f.segment);
    w.shuffle(f.centred.data());
    w.maxArcStatistic();
    const long long before = gAllocations.load();
    double sum = 0;
    for (auto _ : state) {
        w.shuffle(f.centred.data());
        sum += w.maxArcStatistic();
    }
    benchmark::DoNotOptimize(sum);
    rates(state, before);
}

void BM_HybridPermutation(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    Segment w(*f.segment);
    w.shuffle(f.centred.data());
    w.shortArcStatistic(25);
    const long long before = gAllocations.load();
    double sum = 0;
    for (auto _ : state) {
        w.shuffle(f.centred.data());
        sum += w.shortArcStatistic(25);
    }
    benchmark::DoNotOptimize(sum);
    rates(state, before);
}

void BM_Shuffle(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    Segment w(*f.segment);
    for (auto _ : state) {
        w.shuffle(f.centred.data());
        benchmark::DoNotOptimize(w.values.data());
    }
    rates(state, gAllocations.load());
}

void BM_FindMaxArc(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(f.segment->findMaxArc());
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The peer: every arc of at least mw values on both sides, on permuted
// values; checked first against the block search on 20 permutations.
void BM_ExhaustivePermutation(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    Segment w(*f.segment);
    std::vector<double> sums, x;
    for (int k = 0; k < 20; ++k) {
        w.shuffle(f.centred.data());
        x.assign(w.values.begin(), w.values.begin() + w.count);
        const double best = exhaustiveStrength(x, w.min_target_per_segment, sums);
        const double t = w.tss <= best + 0.0001 ? (w.count - 2) * best : best / ((w.tss - best) / (w.count - 2));
        if (w.maxArcStatistic() != t) {
            state.SkipWithError("the block search and the exhaustive search differ");
            return;
        }
    }
    double sum = 0;
    for (auto _ : state) {
        w.shuffle(f.centred.data());
        x.assign(w.values.begin(), w.values.begin() + w.count);
        sum += exhaustiveStrength(x, w.min_target_per_segment, sums);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ComputeStopBoundary(benchmark::State& state) {
    std::vector<const Target*> none;
    const Segments defaults(none, nullptr);
    for (auto _ : state) {
        stopBoundary.clear();
        defaults.computeStopBoundary();
    }
    if (stopBoundary.size() != 5151 || stopBoundary[0] != 9500) state.SkipWithError("wrong default boundary");
    state.counters["seconds"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_FullPermutation)->Arg(200)->Arg(2000)->Arg(20000);
BENCHMARK(BM_HybridPermutation)->Arg(200)->Arg(2000)->Arg(20000);
BENCHMARK(BM_Shuffle)->Arg(200)->Arg(2000)->Arg(20000);
BENCHMARK(BM_FindMaxArc)->Arg(200)->Arg(2000)->Arg(20000);
BENCHMARK(BM_ExhaustivePermutation)->Arg(200)->Arg(2000);
BENCHMARK(BM_ComputeStopBoundary)->Unit(benchmark::kMillisecond);

}  // namespace cnv_segments_bench

BENCHMARK_MAIN();
