// The allele-fraction model's per-site work in the tumor/normal assembly
// caller: perAlleleLods (the evidence with every allele and without each
// alternate) over random read x allele matrices of 10 to 200 reads and 2
// to 4 alleles, a minority of reads for each alternate, one Workspace
// reused site after site as the caller does. Items are sites; the counter
// allocs_per_call is what one site allocates once the workspace is warm
// (must be 0), rounds_per_call the posterior rounds it takes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "algo/onco/somassem/SomaticLikelihoodModel.h"

#include "CountingNew.h"

namespace somatic_evidence_bench {

using olvex::bench::gAllocations;

namespace {

// Sixteen sites of `reads` x `alleles`: most reads clearly for the
// reference, one in eight for an alternate, the rest unclear.
std::vector<std::vector<double>> sites(int reads, int alleles) {
    std::mt19937 rng(unsigned(reads * 7 + alleles));
    std::uniform_real_distribution<double> low(-6.0, -2.5), jitter(-0.3, 0.0);
    std::vector<std::vector<double>> out(16);
    for (std::vector<double>& m : out)
        for (int r = 0; r < reads; ++r) {
            const int kind = int(rng() % 16);
            const int favoured = kind < 2 ? 1 + int(rng() % unsigned(alleles - 1)) : 0;
            for (int a = 0; a < alleles; ++a)
                m.push_back(kind == 15 ? -1.7 + jitter(rng) : a == favoured ? -0.05 + jitter(rng) : low(rng));
        }
    return out;
}

void BM_PerAlleleLods(benchmark::State& state) {
    const int reads = int(state.range(0)), alleles = int(state.range(1));
    const std::vector<std::vector<double>> matrices = sites(reads, alleles);
    SomaticLikelihoodModel::Workspace ws;
    std::vector<double> lods;
    for (const std::vector<double>& m : matrices) SomaticLikelihoodModel::perAlleleLods(reads, alleles, m, lods, ws);
    long long allocations = 0, rounds = 0, calls = 0;
    size_t i = 0;
    for (auto _ : state) {
        const std::vector<double>& m = matrices[i++ % matrices.size()];
        const long long before = gAllocations.load(std::memory_order_relaxed);
        rounds += SomaticLikelihoodModel::perAlleleLods(reads, alleles, m, lods, ws);
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        ++calls;
        benchmark::DoNotOptimize(lods.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_call"] = double(allocations) / double(calls);
    state.counters["rounds_per_call"] = double(rounds) / double(calls);
}
BENCHMARK(BM_PerAlleleLods)->ArgsProduct({{10, 40, 200}, {2, 3, 4}});

}  // namespace

}  // namespace somatic_evidence_bench

BENCHMARK_MAIN();
