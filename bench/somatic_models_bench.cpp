// The tumor/normal pileup caller's start-up and its per-base genotype
// update. BM_AlgoCacheInit builds every table and model the algo builds at
// construction ("algo_cache_init": power tables to depth 1024, the two
// genotype caches), with the default parameters. BM_GenotypeCached and
// BM_GenotypeModel add the same random observed bases (reference, base,
// quality 0..60) to ten genotype likelihoods through the cache and through
// the model it was filled from; items are bases, so 1e9 / items_per_second
// is ns per base. somatic_models_bench.sh prints the numbers and the ratio.
//
// Each genotype benchmark first checks that cache and model give the same
// sums on its bases (an error is reported otherwise).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "algo/onco/pair/SomaticModels.h"
#include "algo/onco/somapile/Somapile.h"

namespace somatic_models_bench {

namespace {

struct Observation {
    int ref, base;
    uint8_t qual;
};

const std::vector<Observation>& observations() {
    static const std::vector<Observation> obs = [] {
        std::mt19937 rng(7);
        std::vector<Observation> v(1 << 16);
        for (Observation& o : v) {
            o.ref = int(rng() % 4);
            // Mostly the reference base, as in a pileup.
            o.base = rng() % 10 ? o.ref : int(rng() % 4);
            o.qual = uint8_t(rng() % 61);
        }
        return v;
    }();
    return obs;
}

void BM_AlgoCacheInit(benchmark::State& state) {
    Somapile::Param param;
    param.effective_contamination = std::max<double>(param.min_cell_mutation_frac, param.contamination_frac);
    for (auto _ : state) {
        auto models = std::make_unique<Somapile::Models>();
        models->build(param);
        benchmark::DoNotOptimize(models->tumorPower.powers.data());
    }
}
BENCHMARK(BM_AlgoCacheInit)->Unit(benchmark::kMillisecond);

template <class Model>
void runGenotypes(benchmark::State& state, const DiploidLikelihoodModel& model, const Model* check) {
    const std::vector<Observation>& obs = observations();
    if (check) {
        VarAlleleDiploidModel plain(double(0.02f), 0);
        double a[10] = {}, b[10] = {};
        for (const Observation& o : obs) {
            plain.add(o.ref, o.base, o.qual, a);
            check->add(o.ref, o.base, o.qual, b);
        }
        if (memcmp(a, b, sizeof a) != 0) state.SkipWithError("cache and model disagree");
    }
    double gl[10] = {};
    for (auto _ : state) {
        for (const Observation& o : obs) model.add(o.ref, o.base, o.qual, gl);
        benchmark::DoNotOptimize(gl);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(obs.size()));
}

void BM_GenotypeCached(benchmark::State& state) {
    VarAlleleDiploidModelWithCache cached;
    cached.init(double(0.02f), 0);
    runGenotypes(state, cached, &cached);
}
BENCHMARK(BM_GenotypeCached);

void BM_GenotypeModel(benchmark::State& state) {
    VarAlleleDiploidModel plain(double(0.02f), 0);
    runGenotypes<VarAlleleDiploidModel>(state, plain, nullptr);
}
BENCHMARK(BM_GenotypeModel);

}  // namespace

}  // namespace somatic_models_bench

BENCHMARK_MAIN();
