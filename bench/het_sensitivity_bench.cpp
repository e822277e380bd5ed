// The het SNP sensitivity's sampling at its default size (10000 samples of
// 251 depths) with the base qualities of a simulated 30x run (dwgsim,
// qualities 6 to 32) and Poisson depths, on the closing thread alone and
// with 7 workers, by the widest vector scan allowed. Real time: at the
// close of a run the sampling is all that is left to wait for.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "algo/metrics/Genomegauge.h"
#include "base/coop/thread_coop.h"

namespace het_sensitivity_bench {

namespace {

std::vector<double> runQualities() {
    // Bases by quality, from 6 up, of the 1 Mb 30x benchmark BAM.
    const double counts[] = {1,       23,      139,     1028,    5745,    25572,   92630,   274774,  666857,
                             1597583, 3100999, 4177189, 4815815, 4500775, 3680363, 2694889, 1882657, 1152497,
                             566492,  272980,  112606,  38609,   10918,   2560,    489,     73,      8};
    std::vector<double> quality(127, 0.0);
    double total = 0;
    for (double c : counts) total += c;
    for (size_t i = 0; i < std::size(counts); ++i) quality[6 + i] = counts[i] / total;
    return quality;
}

// Shares of positions by depth as a 1 Mb genome sampled at `mean` has them:
// Poisson counts of 10^6 positions, rounded (none past the deepest).
std::vector<double> poissonDepths(double mean) {
    std::vector<double> depth(251);
    double total = 0;
    for (size_t n = 0; n < depth.size(); ++n) {
        const double share =
            std::exp(static_cast<double>(n) * std::log(mean) - mean - std::lgamma(static_cast<double>(n) + 1));
        depth[n] = std::round(share * 1e6);
        total += depth[n];
    }
    for (double& d : depth) d /= total;
    return depth;
}

void BM_HetSnpSensitivity(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    const auto scan = static_cast<SensitivityScan>(state.range(1));
    thread_coop pool;
    for (int i = 0; i < workers; ++i) pool.startWorker([] {});
    const std::vector<double> quality = runQualities(), depth = poissonDepths(30);
    double result = 0;
    for (auto _ : state) result = hetSnpSensitivity(quality, depth, 10000, 3.0, workers > 0 ? &pool : nullptr, scan);
    benchmark::DoNotOptimize(result);
    pool.stopWorkers();
}
BENCHMARK(BM_HetSnpSensitivity)
    ->ArgNames({"workers", "scan"})
    ->ArgsProduct({{0, 7},
                   {static_cast<int>(SensitivityScan::Plain), static_cast<int>(SensitivityScan::Avx2),
                    static_cast<int>(SensitivityScan::Avx512)}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

}  // namespace het_sensitivity_bench

BENCHMARK_MAIN();
