// log10AddApprox (table lookup) against the exact log10(10^a + 10^b), over
// the same random pairs of log10 likelihoods with differences from 0 to 10.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "base/Log10Math.h"

namespace log10_bench {

namespace {

// Every benchmark sums its results over one block of pairs and hands the sum to DoNotOptimize, so
// the compiler cannot drop the calls. The pairs live in a static per element type, fetched before
// the timed loop, so building them is not timed. Items are iterations times kPairs, which makes
// the rates per pair.
constexpr size_t kPairs = 4096;

template <class T>
struct Pairs {
    std::vector<T> a, b;
    // The seed is fixed and the draws are made in double for both element types, so the float set
    // holds the double pairs rounded. b is never above a: a = -3 with a drawn difference of 2
    // gives b = -5.
    Pairs() {
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> base(-60.0, 0.0), diff(0.0, 10.0);
        for (size_t i = 0; i < kPairs; ++i) {
            double x = base(rng);
            a.push_back(static_cast<T>(x));
            b.push_back(static_cast<T>(x - diff(rng)));
        }
    }
};

const Pairs<double>& doublePairs() {
    static const Pairs<double> p;
    return p;
}

const Pairs<float>& floatPairs() {
    static const Pairs<float> p;
    return p;
}

void BM_log10AddApprox(benchmark::State& state) {
    const auto& p = doublePairs();
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i < kPairs; ++i) acc += log10AddApprox(p.a[i], p.b[i]);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_log10AddApprox);

void BM_log10AddExact(benchmark::State& state) {
    const auto& p = doublePairs();
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i < kPairs; ++i) acc += std::log10(std::pow(10.0, p.a[i]) + std::pow(10.0, p.b[i]));
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_log10AddExact);

// The exact sum in its numerically safe form: one power and one log1p.
void BM_log10AddExactStable(benchmark::State& state) {
    const auto& p = doublePairs();
    for (auto _ : state) {
        double acc = 0;
        for (size_t i = 0; i < kPairs; ++i) {
            // Ordering the pair keeps the exponent at or below 0, so the power cannot exceed 1.
            // The factor turns log1p's natural logarithm into base 10. For a = b = -2, log1p(1) =
            // 0.6931 becomes 0.3010 and the sum is -1.699, which is log10(0.02).
            double hi = std::max(p.a[i], p.b[i]), lo = std::min(p.a[i], p.b[i]);
            acc += hi + std::log1p(std::pow(10.0, lo - hi)) * 0.4342944819032518;
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_log10AddExactStable);

void BM_log10AddApproxFloat(benchmark::State& state) {
    const auto& p = floatPairs();
    for (auto _ : state) {
        float acc = 0;
        for (size_t i = 0; i < kPairs; ++i) acc += log10AddApproxFloat(p.a[i], p.b[i]);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_log10AddApproxFloat);

void BM_log10AddExactFloat(benchmark::State& state) {
    const auto& p = floatPairs();
    for (auto _ : state) {
        float acc = 0;
        for (size_t i = 0; i < kPairs; ++i) acc += log10f(powf(10.0f, p.a[i]) + powf(10.0f, p.b[i]));
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_log10AddExactFloat);

}  // namespace

}  // namespace log10_bench

BENCHMARK_MAIN();
