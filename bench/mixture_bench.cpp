// Driver of bench/mixture_bench.sh: the calibration mixture with 8
// components over 6 annotations.
//     mixture_bench [benchmark options]
//         BM_EMIteration/N/T  one E step, M step and weight update on N data
//                             with T threads (the pool's workers plus the
//                             waiting caller), from whole trainings
//         BM_Evaluate/N/T     evaluateData with 30 % of the values missing
//     mixture_bench --train-means N ITER
//         trains on the first N rows (ITER EM iterations) and prints
//         "weight m1 ... m6" per component, for the script's check against
//         sklearn.
// MIXTURE_BENCH_DATA names a file of rows of 6 float64 values (the script
// writes it with numpy); without it the data are generated here. Chunks are
// of 8192 data, so 10^5 data make 13 chunks (the default 131072 would give
// one).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/mixture/GaussianMixtureModel.h"
#include "base/JavaUtilRandom.h"
#include "base/coop/thread_coop.h"

namespace mixture_bench {

namespace {

constexpr int kDim = 6;
constexpr int kComponents = 8;
constexpr int kPartSize = 8192;

const std::vector<double>& matrix(size_t n) {
    static std::vector<double> values;
    if (values.size() >= n * kDim) return values;
    if (const char* path = std::getenv("MIXTURE_BENCH_DATA")) {
        FILE* f = std::fopen(path, "rb");
        if (!f) {
            std::perror(path);
            std::exit(2);
        }
        values.resize(n * kDim);
        size_t got = std::fread(values.data(), sizeof(double), values.size(), f);
        std::fclose(f);
        if (got != values.size()) {
            std::fprintf(stderr, "%s: %zu values, %zu wanted\n", path, got, values.size());
            std::exit(2);
        }
        return values;
    }
    std::mt19937_64 gen(80);
    std::uniform_real_distribution<double> centre(-3, 3);
    std::normal_distribution<double> noise(0, 0.6);
    std::vector<std::vector<double>> centres(kComponents, std::vector<double>(kDim));
    for (auto& c : centres)
        for (double& v : c) v = centre(gen);
    values.resize(n * kDim);
    for (size_t j = 0; j < n; ++j)
        for (int i = 0; i < kDim; ++i) values[j * kDim + i] = centres[j % kComponents][i] + noise(gen);
    return values;
}

struct Data {
    std::vector<Datum> values;
    std::vector<Datum*> pointers;
    Data(size_t n, double missingShare) {
        const std::vector<double>& m = matrix(n);
        std::mt19937_64 gen(81);
        std::bernoulli_distribution missing(missingShare);
        values.resize(n);
        for (size_t j = 0; j < n; ++j) {
            values[j].annotations.assign(m.begin() + j * kDim, m.begin() + (j + 1) * kDim);
            if (missingShare > 0) {
                values[j].isNull.resize(kDim);
                for (int i = 0; i < kDim; ++i) values[j].isNull[i] = missing(gen);
            }
            pointers.push_back(&values[j]);
        }
    }
};

struct Pool {
    explicit Pool(int threads) {
        for (int i = 1; i < threads; ++i) coop.startWorker([] {});
    }
    ~Pool() { coop.stopWorkers(); }
    thread_coop coop;
};

Mixscore::Param param() {
    Mixscore::Param p;
    p.partSize = kPartSize;
    p.kmeansIter = 5;
    return p;
}

// Time of one EM iteration (E step, M step, weight update): the difference
// of whole trainings of 30 and 10 iterations, divided by 20, after the same
// initialisation; the peer's figure is taken the same way. No convergence
// stop: probTol below any weight change.
void BM_EMIteration(benchmark::State& state) {
    Data data(state.range(0), 0);
    Pool pool(state.range(1));
    auto train = [&](int iterations) {
        JavaUtil::Random rng(47382911);
        Mixscore::Param p = param();
        p.maxIter = iterations;
        p.minIter = iterations;
        p.probTol = -1;
        GaussianMixtureModel model(kComponents, kDim, p, &rng);
        model.pool = &pool.coop;
        const auto start = std::chrono::steady_clock::now();
        model.train(data.pointers);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        const double few = train(10), many = train(30);
        state.SetIterationTime(std::max(0.0, (many - few) / 20));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Evaluate(benchmark::State& state) {
    Data training(state.range(0), 0);
    Data scored(state.range(0), 0.3);
    Pool pool(state.range(1));
    JavaUtil::Random rng(47382911);
    Mixscore::Param p = param();
    p.maxIter = 5;
    GaussianMixtureModel model(kComponents, kDim, p, &rng);
    model.pool = &pool.coop;
    model.train(training.pointers);
    for (auto _ : state) model.evaluateData(scored.pointers, false);
    if (!model.valid) state.SkipWithError("the model turned invalid");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_EMIteration)
    ->ArgsProduct({{100000, 1000000}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(BM_Evaluate)->ArgsProduct({{100000}, {1, 2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

int trainMeans(size_t n, int iterations) {
    Data data(n, 0);
    Pool pool(4);
    JavaUtil::Random rng(47382911);
    Mixscore::Param p = param();
    p.maxIter = iterations;
    GaussianMixtureModel model(kComponents, kDim, p, &rng);
    model.pool = &pool.coop;
    model.train(data.pointers);
    for (int k = 0; k < kComponents; ++k) {
        std::printf("%.17g", std::pow(10.0, model.mixtureWeightLog10[k]));
        for (double m : model.gaussians[k]->mu) std::printf(" %.17g", m);
        std::printf("\n");
    }
    return 0;
}

}  // namespace

}  // namespace mixture_bench

int main(int argc, char** argv) {
    using namespace mixture_bench;
    if (argc == 4 && std::strcmp(argv[1], "--train-means") == 0)
        return trainMeans(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
