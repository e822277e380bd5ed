// The copy-number code's order statistics and decomposition.
// BM_Median/N/KIND takes the median of N values in place (`medianInPlace`),
// BM_NthElement/N/KIND the same median with std::nth_element (the rank N/2,
// then the largest value below it), KIND 0 for uniform random values and 1
// for values with many ties (integers 0..99); the array is refilled outside
// the timed region before every call. BM_SvdPinv decomposes a 20,000 x 100
// random matrix (`svd` with 'S', 'S' on a copy) and forms its pseudo-inverse;
// BM_PseudoInverse forms the pseudo-inverse alone.
// cnv_matrix_bench.sh checks our decomposition against numpy first and prints
// the ratios.
//
//   cnv_matrix_bench --dump DIR   writes DIR/a.f64 (the benchmark's matrix,
//                                 column-major), DIR/s.f64 and DIR/pinv.f64
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/OrderStatistics.h"
#include "algo/cnv/svdMatrix.h"

namespace cnv_matrix_bench {

namespace {

constexpr int kSvdRows = 20000;
constexpr int kSvdCols = 100;

std::vector<double> medianInput(int n, int kind) {
    std::mt19937_64 gen(42);
    std::vector<double> v(n);
    if (kind == 0) {
        std::uniform_real_distribution<double> u(0, 1000);
        for (double& x : v) x = u(gen);
    } else {
        for (double& x : v) x = static_cast<double>(gen() % (kind == 1 ? 100 : 5));
    }
    return v;
}

const std::vector<double>& svdInput() {
    static const std::vector<double> a = [] {
        std::mt19937_64 gen(7);
        std::normal_distribution<double> normal(0, 1);
        std::vector<double> v(static_cast<size_t>(kSvdRows) * kSvdCols);
        for (double& x : v) x = normal(gen);
        return v;
    }();
    return a;
}

double nthElementMedian(std::vector<double>& v) {
    const size_t n = v.size();
    auto mid = v.begin() + n / 2;
    std::nth_element(v.begin(), mid, v.end());
    if (n % 2 == 1) return *mid;
    return 0.5 * (*std::max_element(v.begin(), mid) + *mid);
}

void BM_Median(benchmark::State& state) {
    const auto source = medianInput(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<double> v = source;
    const double ours = medianInPlace(v.data(), static_cast<int>(v.size()));
    v = source;
    if (ours != nthElementMedian(v)) {
        state.SkipWithError("medianInPlace and std::nth_element differ");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), v.begin());
        state.ResumeTiming();
        benchmark::DoNotOptimize(medianInPlace(v.data(), static_cast<int>(v.size())));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_NthElement(benchmark::State& state) {
    const auto source = medianInput(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::vector<double> v = source;
    for (auto _ : state) {
        state.PauseTiming();
        std::copy(source.begin(), source.end(), v.begin());
        state.ResumeTiming();
        benchmark::DoNotOptimize(nthElementMedian(v));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SvdPinv(benchmark::State& state) {
    auto a = svdInput();
    for (auto _ : state) {
        svdMatrix d(kSvdRows, kSvdCols);
        if (!d.svd(a.data(), 'S', 'S', true) || !d.pseudoInverse()) {
            state.SkipWithError("decomposition failed");
            return;
        }
        benchmark::DoNotOptimize(d.pinv[0]);
    }
}

BENCHMARK(BM_Median)->Args({1000000, 0})->Args({1000000, 1})->Args({1000000, 2})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NthElement)->Args({1000000, 0})->Args({1000000, 1})->Args({1000000, 2})->Unit(benchmark::kMillisecond);
// The pseudo-inverse alone, from one decomposition made beforehand.
void BM_PseudoInverse(benchmark::State& state) {
    auto a = svdInput();
    svdMatrix d(kSvdRows, kSvdCols);
    if (!d.svd(a.data(), 'S', 'S', true)) {
        state.SkipWithError("decomposition failed");
        return;
    }
    for (auto _ : state) {
        d.pseudoInverse();
        benchmark::DoNotOptimize(d.pinv[0]);
    }
}

BENCHMARK(BM_SvdPinv)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PseudoInverse)->Unit(benchmark::kMillisecond);

bool writeArray(const std::string& path, const double* v, size_t n) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(v, sizeof(double), n, f) == n;
    return std::fclose(f) == 0 && ok;
}

int dump(const std::string& dir) {
    auto a = svdInput();
    svdMatrix d(kSvdRows, kSvdCols);
    if (!d.svd(a.data(), 'S', 'S', true) || !d.pseudoInverse()) {
        std::fprintf(stderr, "decomposition failed\n");
        return 1;
    }
    const size_t cells = static_cast<size_t>(kSvdRows) * kSvdCols;
    if (!writeArray(dir + "/a.f64", a.data(), cells) || !writeArray(dir + "/s.f64", d.S, d.k) ||
        !writeArray(dir + "/pinv.f64", d.pinv, cells)) {
        std::fprintf(stderr, "cannot write to %s\n", dir.c_str());
        return 1;
    }
    std::printf("%d %d\n", kSvdRows, kSvdCols);
    return 0;
}

}  // namespace

}  // namespace cnv_matrix_bench

int main(int argc, char** argv) {
    using namespace cnv_matrix_bench;
    if (argc == 3 && std::strcmp(argv[1], "--dump") == 0) return dump(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
