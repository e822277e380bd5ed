// Positions per second of ActivityTracker::add plus popRegion over a 10 Mb
// simulated track, in both spread modes, against the dense brute-force
// model of the tests. Activity comes in bursts (about 5 % of the positions
// carry a probability), a fifth of them widened by 0..100. The track is fed
// in windows of 1000 positions with the callers' sizes (50, 300), then
// truncated. Before any time is taken both must cut the same regions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

#include "algo/vcalgo/ActivityTracker.h"
#include "support/DenseActivityModel.h"

namespace activity_bench {

namespace {

constexpr uint32_t kLength = 10'000'000;
constexpr uint32_t kWindow = 1000;

struct Site {
    uint32_t pos;
    double prob;
    int width;
};

const std::vector<Site>& sites() {
    static const std::vector<Site> all = [] {
        std::vector<Site> v;
        std::mt19937_64 rng(47);
        std::uniform_real_distribution<double> unit;
        for (uint32_t p = 0; p < kLength; ++p) {
            if (rng() % 1000 != 0) continue;
            for (uint32_t q = p; q < p + 100 && q < kLength; ++q)
                if (unit(rng) < 0.5) v.push_back({q, 0.01 + 0.5 * unit(rng), unit(rng) < 0.2 ? int(rng() % 101) : 0});
            p += 100;
        }
        return v;
    }();
    return all;
}

using Regions = std::vector<std::tuple<bool, uint32_t, uint32_t>>;

// Feeds the track window by window into `t` (ActivityTracker or the model
// through a small adapter) and returns the regions.
template <class Feed>
size_t feed(Feed&& f) {
    const auto& all = sites();
    std::vector<double> prob(kWindow);
    std::vector<int> width(kWindow);
    size_t next = 0, regions = 0;
    for (uint32_t start = 0; start < kLength; start += kWindow) {
        std::fill(prob.begin(), prob.end(), 0.0);
        std::fill(width.begin(), width.end(), 0);
        for (; next < all.size() && all[next].pos < start + kWindow; ++next) {
            prob[all[next].pos - start] = all[next].prob;
            width[all[next].pos - start] = all[next].width;
        }
        regions += f.add(start, start + kWindow, prob.data(), width.data());
    }
    return regions + f.finish(kLength);
}

struct TrackerFeed {
    ActivityTracker t{50, 17.0, 1e-5};
    Regions* out = nullptr;
    explicit TrackerFeed(bool atSite, Regions* o = nullptr) : out(o) {
        t.spreadAtSite = atSite;
        t.reset(0);
    }
    size_t pops() {
        size_t n = 0;
        uint32_t s, e;
        while (t.popRegion(&s, &e, 50, 300)) {
            ++n;
            if (out) out->emplace_back(true, s, e);
        }
        return n;
    }
    size_t add(uint32_t from, uint32_t to, const double* p, const int* w) {
        t.add(int(from), to, p, w);
        return pops();
    }
    size_t finish(uint32_t end) {
        t.truncate(end);
        return pops();
    }
};

struct ModelFeed {
    DenseActivityModel m;
    Regions* out = nullptr;
    ModelFeed(bool atSite, Regions* o = nullptr) : m(ActivityTracker(50, 17.0, 1e-5).kernel, 100, atSite), out(o) {
        m.reset(0);
    }
    size_t pops() {
        size_t n = 0;
        for (;;) {
            auto r = m.pop(50, 300);
            if (!std::get<0>(r)) return n;
            ++n;
            if (out) out->push_back(r);
        }
    }
    size_t add(uint32_t from, uint32_t to, const double* p, const int* w) {
        m.add(int(from), to, p, w);
        return pops();
    }
    size_t finish(uint32_t end) {
        m.truncate(end);
        return pops();
    }
};

void verify(bool atSite) {
    Regions a, b;
    feed(TrackerFeed(atSite, &a));
    feed(ModelFeed(atSite, &b));
    if (a != b || a.empty()) {
        std::fprintf(stderr, "activity_bench: tracker and model cut different regions (%zu, %zu)\n", a.size(),
                     b.size());
        std::exit(1);
    }
    uint64_t covered = 0;
    for (auto& [ok, s, e] : a) covered += e - s;
    std::fprintf(stderr, "mode %s: %zu regions covering %.1f %% of the track\n", atSite ? "at-site" : "spread",
                 a.size(), 100.0 * double(covered) / kLength);
}

bool verified[2] = {false, false};

template <class F>
void BM_activity(benchmark::State& state) {
    const bool atSite = state.range(0) != 0;
    if (!verified[atSite]) {
        verify(atSite);
        verified[atSite] = true;
    }
    for (auto _ : state) benchmark::DoNotOptimize(feed(F(atSite)));
    state.SetItemsProcessed(int64_t(state.iterations()) * kLength);
}
BENCHMARK(BM_activity<TrackerFeed>)->Name("tracker")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_activity<ModelFeed>)->Name("dense_model")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

}  // namespace activity_bench

BENCHMARK_MAIN();
