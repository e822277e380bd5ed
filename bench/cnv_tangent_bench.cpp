// Tangent normalisation of 1 and 10 samples against a panel of 200,000
// targets, 100 samples and 20 eigen-samples, and the save and load of that
// panel's HDF5 file. The panel's values are random: the work does not depend
// on them.
//
//   cnv_tangent_bench [--benchmark_filter=...]
//
// The panel file goes to $TMPDIR (or /tmp) and is removed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TangentNormal.h"
#include "algo/cnv/Target.h"
#include "algo/cnv/TargetWeightMatrix.h"

namespace cnv_tangent_bench {

namespace {

// These sizes fix every array below: the samples-by-targets array holds 100 * 200,000 = 20,000,000
// doubles, about 160 MB.
constexpr int kTargets = 200000;
constexpr int kSamples = 100;
constexpr int kEigen = 20;

// Returns a bare new[] array, so whoever receives it must arrange for delete[]. Each call advances
// the caller's generator.
double* randomArray(size_t n, std::mt19937& gen) {
    std::normal_distribution<double> normal;
    double* v = new double[n];
    for (size_t i = 0; i < n; ++i) v[i] = normal(gen);
    return v;
}

// Builds one row per target and one column per sample, each row a separate allocation. `names`
// must hold at least `cols` entries, since the first `cols` of them label the columns.
std::unique_ptr<TargetWeightMatrix> randomCoverage(int rows, int cols, std::mt19937& gen,
                                                   const std::vector<const Target*>& targets,
                                                   const std::vector<const char*>& names) {
    std::poisson_distribution<int> counts(80);
    std::vector<std::unique_ptr<double[]>> data(rows);
    for (auto& row : data) {
        row = std::make_unique<double[]>(cols);
        for (int c = 0; c < cols; ++c) row[c] = counts(gen);
    }
    auto m = std::make_unique<TargetWeightMatrix>(rows, cols, std::move(data));
    m->setTargets(targets);
    m->setColumnNames(std::vector<const char*>(names.begin(), names.begin() + cols));
    return m;
}

// Member order matters: members are destroyed in reverse, so the panel goes before the two
// matrices it points to, and `records`, which hands out the target and name pointers, goes last.
struct World {
    TargetRecords records;
    std::vector<const Target*> targets;
    std::vector<const char*> names;
    std::unique_ptr<TargetWeightMatrix> control, normals;
    std::unique_ptr<PanelOfNormals> panel;
    std::string path;

    World() {
        std::mt19937 gen(1);
        // Ten thousand targets share a chromosome, and starts keep rising across chromosomes:
        // target 199,999 lies on chr20 at 199,999,000, which still fits 32 unsigned bits.
        for (int t = 0; t < kTargets; ++t)
            targets.push_back(records.addTarget(
                {"chr" + std::to_string(1 + t / 10000), 1000u * t, 1000u * t + 150, "target_" + std::to_string(t)}));
        for (int s = 0; s < kSamples; ++s) {
            const std::string name = "normal_" + std::to_string(s);
            names.push_back(records.addName(name.c_str(), name.size()));
        }
        control = randomCoverage(kTargets, kSamples, gen, targets, names);
        normals = randomCoverage(kTargets, kSamples, gen, targets, names);
        panel = std::make_unique<PanelOfNormals>(
            kTargets, kSamples, kSamples, kEigen, randomArray(size_t(kSamples) * kTargets, gen),
            randomArray(kSamples, gen), randomArray(size_t(kTargets) * kEigen, gen),
            randomArray(size_t(kEigen) * kTargets, gen), targets);
        panel->targetVariances.reset(randomArray(kTargets, gen));
        panel->targetFactors.assign(kTargets, 1.0);
        // `control` and `normals` keep ownership; the panel gets plain pointers to them.
        panel->fntControlMatrix = control.get();
        panel->logNormals = normals.get();
        const char* tmp = std::getenv("TMPDIR");
        // The process id keeps concurrent runs from sharing a file.
        path = std::string(tmp != nullptr ? tmp : "/tmp") + "/cnv_tangent_bench." + std::to_string(getpid()) + ".hdf5";
    }
    // If no benchmark saved the panel, the removal fails and its result is ignored.
    ~World() { std::remove(path.c_str()); }
};

// Built on the first call and shared by all benchmarks, which call it before their timed loops, so
// the setup is not measured.
World& world() {
    static World w;
    return w;
}

void BM_TangentNormalize(benchmark::State& state) {
    World& w = world();
    std::mt19937 gen(2);
    // The argument, 1 or 10, is the number of sample columns.
    auto counts = randomCoverage(kTargets, static_cast<int>(state.range(0)), gen, w.targets, w.names);
    for (auto _ : state) {
        auto result = tangentNormalize(*counts, *w.panel);
        benchmark::DoNotOptimize(result->tangentNormalized->data());
    }
}
BENCHMARK(BM_TangentNormalize)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_PanelSave(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) w.panel->save(w.path.c_str());
}
BENCHMARK(BM_PanelSave)->Unit(benchmark::kMillisecond);

void BM_PanelLoad(benchmark::State& state) {
    World& w = world();
    // Saved here, untimed, so that loading also works when a filter leaves out BM_PanelSave.
    w.panel->save(w.path.c_str());
    for (auto _ : state) {
        // `back` is destroyed in each iteration, so the time includes freeing the loaded panel.
        auto back = PanelOfNormals::load(w.path.c_str());
        benchmark::DoNotOptimize(back.get());
    }
}
BENCHMARK(BM_PanelLoad)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace cnv_tangent_bench

BENCHMARK_MAIN();
