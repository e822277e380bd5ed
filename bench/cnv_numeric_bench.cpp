// The copy-number numeric kit: draws per second of `MTRandom::nextUniform`
// beside std::mt19937 loaded with the same 624 words (the two streams are
// checked equal first, so the peer does exactly our work), of
// `sampleExponential` beside std::exponential_distribution on std::mt19937_64
// (a different stream: only the speed compares), updates and log-density
// evaluations per second of `sliceSample` on a normal log-density, and
// summaries per second of `summarizePosterior` on 100 and 10^4 samples.
// Every benchmark counts the allocations inside its timed loop ("allocs"):
// the draws and the sampler must make none once the exponential table is
// filled.
//   bash bench/cnv_numeric_bench.sh
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

#include "CountingNew.h"
#include "algo/cnv/MTRandom.h"
#include "algo/cnv/PosteriorSummary.h"
#include "algo/cnv/SliceSampler.h"

namespace cnv_numeric_bench {

namespace {

using olvex::bench::gAllocations;

// std::mt19937 reads its state as the 624 words and then the read position.
std::mt19937 sameStream(const MTRandom& ours) {
    std::ostringstream text;
    for (uint32_t word : ours.state()) text << word << ' ';
    text << ours.position();
    std::istringstream in(text.str());
    std::mt19937 peer;
    in >> peer;
    return peer;
}

double peerUniform(std::mt19937& gen) {
    const double u = static_cast<double>(gen()) * 0x1.0p-32;
    return u <= 0 ? 1.1641532185403984e-10 : u;
}

void countAllocations(benchmark::State& state, long long before) {
    state.counters["allocs"] = static_cast<double>(gAllocations.load(std::memory_order_relaxed) - before);
}

void BM_NextUniform(benchmark::State& state) {
    MTRandom ours(25);
    std::mt19937 peer = sameStream(ours);
    for (int i = 0; i < 100000; ++i)
        if (ours.nextUniform() != peerUniform(peer)) {
            state.SkipWithError("MTRandom and std::mt19937 differ");
            return;
        }
    const long long before = gAllocations.load();
    double sum = 0;
    for (auto _ : state) sum += ours.nextUniform();
    benchmark::DoNotOptimize(sum);
    countAllocations(state, before);
    state.counters["draws/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StdMt19937Uniform(benchmark::State& state) {
    std::mt19937 peer = sameStream(MTRandom(25));
    double sum = 0;
    for (auto _ : state) sum += peerUniform(peer);
    benchmark::DoNotOptimize(sum);
    state.counters["draws/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SampleExponential(benchmark::State& state) {
    JavaUtil::Random random(42);
    sampleExponential(1.0, random);
    const long long before = gAllocations.load();
    double sum = 0;
    for (auto _ : state) sum += sampleExponential(1.0, random);
    benchmark::DoNotOptimize(sum);
    countAllocations(state, before);
    state.counters["draws/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StdExponential(benchmark::State& state) {
    std::mt19937_64 gen(42);
    std::exponential_distribution<double> exponential(1.0);
    double sum = 0;
    for (auto _ : state) sum += exponential(gen);
    benchmark::DoNotOptimize(sum);
    state.counters["draws/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SliceSampleNormal(benchmark::State& state) {
    long long evaluations = 0;
    const LogDensity f = [&](double x) {
        ++evaluations;
        const double z = (x - 1.5) / 0.7;
        return -0.5 * z * z;
    };
    JavaUtil::Random random(42);
    double x = 0;
    const double width = estimateSliceWidth(f, 1.5);
    for (int i = 0; i < 100; ++i) x = sliceSample(random, f, -20, 20, x, width);
    evaluations = 0;
    const long long before = gAllocations.load();
    for (auto _ : state) x = sliceSample(random, f, -20, 20, x, width);
    benchmark::DoNotOptimize(x);
    countAllocations(state, before);
    state.counters["updates/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["evals/s"] = benchmark::Counter(static_cast<double>(evaluations), benchmark::Counter::kIsRate);
}

void BM_SummarizePosterior(benchmark::State& state) {
    std::mt19937_64 gen(7);
    std::gamma_distribution<double> gamma(3.0, 0.2);
    std::vector<double> samples(static_cast<size_t>(state.range(0)));
    for (double& s : samples) s = gamma(gen);
    for (auto _ : state) benchmark::DoNotOptimize(summarizePosterior(samples, 0.05));
    state.counters["summaries/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_NextUniform);
BENCHMARK(BM_StdMt19937Uniform);
BENCHMARK(BM_SampleExponential);
BENCHMARK(BM_StdExponential);
BENCHMARK(BM_SliceSampleNormal);
BENCHMARK(BM_SummarizePosterior)->Arg(100)->Arg(10000);

}  // namespace cnv_numeric_bench

BENCHMARK_MAIN();
