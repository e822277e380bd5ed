// Joining the tumor's copy-ratio and het-site segmentations, and the
// copy-ratio model's sampler:
//   BM_JoinSegments: mergeCnvAndSnpSegments then mergeSmallSegments (width
//     3) over 5,000 CNV segments (20,000 targets, about a fifth of the
//     segments two targets wide) and 2,000 SNP segments (40,000 sites);
//   BM_CopyRatioFit: one fitMCMC with the default counts (100 samples,
//     burn-in 50) over 200,000 targets in 500 segments, 5 % outliers;
//   BM_HodgesLehmann: the quadratic shift of two 100-value lists, the size
//     the weights of a small segment's neighbours compare.
//   bash bench/cnv_join_bench.sh
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <random>

#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/CopyRatioModeller.h"
#include "algo/cnv/SegmentJoin.h"
#include "algo/cnv/Segments.h"

namespace cnv_join_bench {

namespace {

// Lays out synthetic segmentations on one contig and times joining them, fitting the copy-ratio
// model and computing a shift estimate. Each data set is a function-local static built once, so
// repeated runs of a benchmark reuse it and its construction stays outside the timed loops. The
// `Segments` objects work on raw pointers to targets and values that the same struct owns, so
// those must stay in place as long as the segments are used. Random generators are seeded with
// fixed numbers, which keeps the inputs the same from run to run.
struct Layout {
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<double> ratios;
    std::unique_ptr<Segments> cnv;
    AllelicFraction af;
};

// Targets 1,000 bases apart with a site every 500 bases; segment levels
// alternate so that the weights have differences to find.
Layout& joinLayout() {
    static Layout d;
    static std::once_flag made;
    std::call_once(made, [] {
        std::mt19937_64 gen(11);
        std::normal_distribution<double> noise(0, 0.2);
        std::vector<const Target*> pointers;
        const int kTargets = 20000;
        for (int i = 0; i < kTargets; ++i) {
            d.targets.push_back(
                std::make_unique<Target>(Target{"chr1", uint32_t(1000 * i), uint32_t(1000 * i + 200), ""}));
            // The pointer stays valid while `targets` grows, because the vector moves only the
            // owning pointers and not the targets themselves.
            pointers.push_back(d.targets.back().get());
        }
        d.ratios.resize(kTargets);
        d.cnv = std::make_unique<Segments>(pointers, nullptr);
        int first = 0;
        for (int s = 0; s < 5000; ++s) {
            // Ten consecutive segments take 2+5+4+5+4+2+4+5+4+5 = 40 targets, so 5,000 segments
            // use exactly 20,000. The last one takes whatever remains, here 5, so the segments
            // cover every target even if the pattern is changed slightly.
            const int size = s == 4999 ? kTargets - first : (s % 5 == 0 ? 2 : 4 + s % 2);
            for (int i = first; i < first + size; ++i) d.ratios[i] = (s % 2 ? 1.0 : 0.5) + noise(gen);
            d.cnv->segments.push_back(std::make_unique<Segment>("chr1", first, first + size, d.cnv.get()));
            first += size;
        }
        // Set only after `ratios` has its final size, since a later resize could leave this
        // pointer dangling.
        d.cnv->input = d.ratios.data();
        std::vector<const Target*> markers;
        std::binomial_distribution<int> alt(40, 0.4);
        const int kSites = 40000;
        for (int i = 0; i < kSites; ++i) {
            const int a = alt(gen);
            // Sites fall at offsets 300 and 800 of each 1,000 bases, while targets cover offsets 0
            // to 199, so no site lies inside a target.
            d.af.hets.push_back({"chr1", uint32_t(500 * i + 300), 40 - a, a});
            d.af.siteTargets.push_back(
                std::make_unique<SiteTarget>(Target{"chr1", uint32_t(500 * i + 300), uint32_t(500 * i + 301), ""}));
            markers.push_back(d.af.siteTargets.back().get());
            // The signal is the smaller allele fraction: 16 of 40 gives 0.4 and 28 of 40 gives
            // 0.3. The floor of 1e-6 replaces the 0 that 0 or 40 alternate reads would give.
            // Entries here, in `hets` and in `siteTargets` share one index per site.
            d.af.signalCache.push_back(std::max(std::min(a / 40.0, 1 - a / 40.0), 1e-6));
        }
        d.af.snpSegments = std::make_unique<Segments>(markers, nullptr);
        for (int s = 0; s < 2000; ++s)
            d.af.snpSegments->segments.push_back(
                std::make_unique<Segment>("chr1", s * 20, s * 20 + 20, d.af.snpSegments.get()));
    });
    return d;
}

void BM_JoinSegments(benchmark::State& state) {
    Layout& d = joinLayout();
    std::lock_guard<std::mutex> hold(copyNumberLock());
    size_t out = 0;
    for (auto _ : state) {
        // Reseeding the shared generator starts each iteration from the same random stream, so
        // iterations can be compared.
        copyNumberRandom.setSeed(42);
        auto joined = mergeCnvAndSnpSegments(d.af, *d.cnv);
        for (JointSegment& s : joined) s.updateBounds();
        // The joined list is moved away here, so each iteration has to build a new one.
        out = mergeSmallSegments(d.af, std::move(joined), 3).size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["segments"] = static_cast<double>(out);
}
BENCHMARK(BM_JoinSegments)->Unit(benchmark::kMillisecond);

struct FitData {
    std::vector<std::unique_ptr<Target>> targets;
    std::vector<double> values;
    std::unique_ptr<Segments> cnv;
    std::vector<JointSegment> segments;
};

FitData& fitData() {
    static FitData d;
    static std::once_flag made;
    std::call_once(made, [] {
        std::mt19937_64 gen(13);
        std::normal_distribution<double> noise(0, 0.25);
        std::uniform_real_distribution<double> uniform(0, 1);
        const int kTargets = 200000, kSegments = 500, per = kTargets / kSegments;
        std::vector<const Target*> pointers;
        for (int i = 0; i < kTargets; ++i) {
            d.targets.push_back(
                std::make_unique<Target>(Target{"chr1", uint32_t(1000 * i), uint32_t(1000 * i + 200), ""}));
            pointers.push_back(d.targets.back().get());
            // Levels cycle through -0.5, 0 and 0.5 every 400 targets: target 400 is at 0 and
            // target 1200 is back at -0.5.
            const double level = (i / per) % 3 * 0.5 - 0.5;
            d.values.push_back(uniform(gen) < 0.05 ? uniform(gen) * 4 - 2 : level + noise(gen));
        }
        // Taken after the last push_back, because growth of `values` would move the array.
        d.cnv = std::make_unique<Segments>(pointers, d.values.data());
        for (int s = 0; s < kSegments; ++s) {
            d.cnv->segments.push_back(std::make_unique<Segment>("chr1", s * per, (s + 1) * per, d.cnv.get()));
            // The end is the stop of the segment's last target: segment 1 covers targets 400 to
            // 799 and spans 400,000 to 799,200. The null pointer leaves it without a SNP segment.
            d.segments.emplace_back("chr1", uint32_t(1000 * s * per), uint32_t(1000 * ((s + 1) * per - 1) + 200),
                                    d.cnv->segments.back().get(), nullptr);
        }
    });
    return d;
}

void BM_CopyRatioFit(benchmark::State& state) {
    FitData& d = fitData();
    for (auto _ : state) {
        // A new model and a generator with the same seed make each iteration repeat the same fit;
        // set-up and summaries are timed along with it.
        CopyRatioModeller model;
        model.initialize(d.segments);
        JavaUtil::Random generator(42);
        model.fitMCMC(generator, 100, 50);
        benchmark::DoNotOptimize(model.segmentSummaries(0.05));
    }
}
BENCHMARK(BM_CopyRatioFit)->Unit(benchmark::kMillisecond);

void BM_HodgesLehmann(benchmark::State& state) {
    std::mt19937_64 gen(3);
    std::normal_distribution<double> noise(0, 1);
    std::vector<double> a(100), b(100);
    for (double& x : a) x = noise(gen);
    // The 0.3 offset gives the estimator a real shift to find across the 100 x 100 = 10,000 pairs.
    for (double& x : b) x = noise(gen) + 0.3;
    for (auto _ : state) benchmark::DoNotOptimize(hodgesLehmannShift(a, b));
}
BENCHMARK(BM_HodgesLehmann)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace cnv_join_bench

BENCHMARK_MAIN();
