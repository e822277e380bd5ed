// The allele-fraction model's global log-likelihood over 100,000 simulated
// het sites in 100 segments: evaluations per second of
// `AllelicFraction::logLikelihood` (each site's outlier lnΓ terms kept from
// initSites) beside the same sum from `hetLogLikelihood` with every term
// recomputed per site, checked equal to 1e-9 relative first.
//   bash bench/cnv_allele_bench.sh
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/Segments.h"

namespace cnv_allele_bench {

namespace {

// Builds one synthetic set of het sites on first use and times two ways of summing the same
// mixture log-likelihood over it. Both benchmarks read this shared static data, so they see
// identical counts, segments and minor fractions. `recomputed` serves twice: as the reference
// `logLikelihood` is compared with before timing, and as the peer timed on its own.
constexpr int kSites = 100000;
constexpr int kSegments = 100;

AllelicFraction& data() {
    static AllelicFraction d;
    static std::once_flag made;
    std::call_once(made, [] {
        std::mt19937_64 gen(7);
        std::poisson_distribution<int> depth(60);
        for (int i = 0; i < kSites; ++i) {
            // Adding 2 keeps n at 2 or more even for a Poisson draw of 0, so the clamp range
            // 1..n-1 is never empty and both alleles get at least one read.
            const int n = depth(gen) + 2;
            // Blocks of 1,000 sites alternate: sites 0-999 draw at 0.5, sites 1000-1999 at 0.3.
            const double f = (i / (kSites / kSegments)) % 2 ? 0.3 : 0.5;
            const int alt = std::clamp(std::binomial_distribution<int>(n, f)(gen), 1, n - 1);
            d.input.push_back({"chr1", static_cast<uint32_t>(100 + 200 * i), n - alt, alt});
        }
        d.groupByContig();
        d.initSites();
        // Fixed segments of equal size instead of a segmentation.
        std::vector<const Target*> markers;
        for (const auto& t : d.siteTargets) markers.push_back(t.get());
        d.snpSegments = std::make_unique<Segments>(markers, nullptr);
        for (int s = 0; s < kSegments; ++s)
            d.snpSegments->segments.push_back(
                std::make_unique<Segment>("chr1", s * (kSites / kSegments), (s + 1) * (kSites / kSegments),
                                          d.snpSegments.get(), std::vector<double>(kSites / kSegments, 0.0)));
        d.minorFractions.assign(kSegments, 0.4);
    });
    return d;
}

double recomputed(const AllelicFraction& d, double mu, double var, double pi) {
    // Shape and rate of a gamma with mean mu and variance var: mu 1.05 and var 0.02 give alpha
    // 55.125 and beta 52.5.
    const double alpha = mu * mu / var, beta = mu / var;
    double sum = 0;
    for (size_t i = 0; i < d.segmentCount(); ++i) {
        auto [first, end] = d.segmentSites(i);
        const double f = d.minorFractions[i];
        for (int k = first; k < end; ++k) {
            const int a = d.hets[k].altCount, r = d.hets[k].refCount;
            int sign = 0;
            // The outlier term is pi * a! * r! / (a + r + 1)!, so one read of each allele gives pi
            // / 6. The arguments are all positive, so the sign is not needed.
            const double o =
                std::log(pi) + lgamma_r(a + 1.0, &sign) + lgamma_r(r + 1.0, &sign) - lgamma_r(a + r + 2.0, &sign);
            // The two allele orientations, f and 1 - f, split the non-outlier weight equally:
            // 0.495 each at pi 0.01.
            const double t1 = std::log((1 - pi) / 2) + hetLogLikelihood(a, r, alpha, beta, f);
            const double t2 = std::log((1 - pi) / 2) + hetLogLikelihood(a, r, alpha, beta, 1 - f);
            // Subtracting the largest term makes its exponential 1, so the logarithm below never
            // sees a sum that underflowed to 0.
            const double m = std::max(o, std::max(t1, t2));
            sum += m + std::log((std::exp(o - m) + std::exp(t1 - m)) + std::exp(t2 - m));
        }
    }
    return sum;
}

// Times `sum` at a mean bias that moves a little between evaluations.
template <typename Sum>
void timeEvaluations(benchmark::State& state, Sum sum) {
    double mu = 1.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sum(mu));
        mu = mu < 1.2 ? mu + 1e-3 : 1.0;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["evals/s"] = benchmark::Counter(n, benchmark::Counter::kIsRate);
    state.counters["sites/s"] = benchmark::Counter(n * kSites, benchmark::Counter::kIsRate);
}

void BM_LogLikelihood(benchmark::State& state) {
    const AllelicFraction& d = data();
    const double want = recomputed(d, 1.05, 0.02, 0.01);
    // No return is needed after the error: the timed loop then runs no iterations.
    if (std::abs(d.logLikelihood(1.05, 0.02, 0.01) - want) > 1e-9 * std::abs(want))
        state.SkipWithError("logLikelihood differs from the recomputed sum");
    timeEvaluations(state, [&](double mu) { return d.logLikelihood(mu, 0.02, 0.01); });
}
BENCHMARK(BM_LogLikelihood)->Unit(benchmark::kMillisecond);

void BM_RecomputedTerms(benchmark::State& state) {
    const AllelicFraction& d = data();
    timeEvaluations(state, [&](double mu) { return recomputed(d, mu, 0.02, 0.01); });
}
BENCHMARK(BM_RecomputedTerms)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace cnv_allele_bench

BENCHMARK_MAIN();
