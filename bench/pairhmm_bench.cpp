// Cell updates per second of every PairHMM engine: batches of 100 reads of 150
// bases against 8 haplotypes of 300 or 600 bases (haplotype variants of one
// region, fed in lexicographic order as the likelihood computation does, so
// shared prefixes and suffixes are reused). A cell is one (read base,
// haplotype base) pair of the full matrix: R x H per pair, whether computed or
// reused. At the end the speed-up of each vector engine over its scalar twin
// is printed (from the medians when repetitions are asked for). With
// PAIRHMM_BENCH_NOREUSE=1 in the environment nothing is
// reused and every counted cell is computed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/CpuFeatures.h"
#include "algo/vcall/PairHMMEngine.h"

namespace {

constexpr int kReads = 100;
constexpr int kHaps = 8;
constexpr int kReadLen = 150;

struct Workload {
    std::vector<std::string> reads;
    std::vector<std::vector<unsigned>> baseQuals;
    std::vector<std::string> haps;
};

const Workload& workload(int hapLen) {
    static std::map<int, Workload> cache;
    auto it = cache.find(hapLen);
    if (it != cache.end()) return it->second;
    std::mt19937 rng{unsigned(hapLen)};
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Workload w;
    std::string ref;
    for (int i = 0; i < hapLen; ++i) ref += "ACGT"[pick(0, 3)];
    w.haps.push_back(ref);
    while (int(w.haps.size()) < kHaps) {
        std::string h = ref;
        int pos = pick(hapLen / 4, 3 * hapLen / 4);
        switch (w.haps.size() % 3) {
        case 0: h[pos] = "ACGT"[pick(0, 3)]; break;
        case 1: h.insert(size_t(pos), std::string(size_t(pick(1, 5)), 'T')); break;
        default: h.erase(size_t(pos), size_t(pick(1, 5))); break;
        }
        if (std::find(w.haps.begin(), w.haps.end(), h) == w.haps.end()) w.haps.push_back(h);
    }
    std::sort(w.haps.begin(), w.haps.end());
    for (int r = 0; r < kReads; ++r) {
        const std::string& src = w.haps[size_t(pick(0, kHaps - 1))];
        std::string read = src.substr(size_t(pick(0, int(src.size()) - kReadLen)), kReadLen);
        for (char& c : read)
            if (pick(0, 99) == 0) c = "ACGT"[pick(0, 3)];
        w.reads.push_back(read);
        std::vector<unsigned> q;
        for (int i = 0; i < kReadLen; ++i) q.push_back(unsigned(pick(20, 40)));
        w.baseQuals.push_back(q);
    }
    return cache.emplace(hapLen, std::move(w)).first->second;
}

void runEngine(benchmark::State& state, const std::string& name) {
    const int hapLen = int(state.range(0));
    const Workload& w = workload(hapLen);
    std::unique_ptr<PairHMM::Engine> e;
    try {
        e.reset(PairHMM::createEngine(name));
    } catch (const std::exception& ex) {
        state.SkipWithError(ex.what());
        return;
    }
    int maxHap = 0;
    for (const auto& h : w.haps) maxHap = std::max(maxHap, int(h.size()));
    e->resize(kReadLen, maxHap, kReadLen);
    double cells = 0, checksum = 0;
    // PAIRHMM_BENCH_NOREUSE=1 reloads the read before every haplotype, so
    // every cell of every pair is computed.
    const bool noReuse = getenv("PAIRHMM_BENCH_NOREUSE") != nullptr;
    for (auto _ : state) {
        for (int r = 0; r < kReads; ++r) {
            for (int i = 0; i < kReadLen; ++i) e->setQuals(kReadLen, i, w.baseQuals[r][i], 45, 45, 10);
            for (const auto& h : w.haps) {
                if (noReuse)
                    for (int i = 0; i < kReadLen; ++i) e->setQuals(kReadLen, i, w.baseQuals[r][i], 45, 45, 10);
                checksum += e->compute(kReadLen, w.reads[r].data(), int(h.size()), h.data(), false);
                cells += double(kReadLen) * double(h.size());
            }
        }
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}

// Records the rate of every run for the speed-up table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;
    void ReportRuns(const std::vector<Run>& runs) override {
        // With --benchmark_repetitions the median stands for the benchmark.
        for (const Run& run : runs) {
            auto it = run.counters.find("cells/s");
            if (it == run.counters.end() || run.error_occurred) continue;
            std::string name = run.benchmark_name();
            const std::string median = "_median";
            if (name.size() > median.size() && name.compare(name.size() - median.size(), median.size(), median) == 0)
                rates[name.substr(0, name.size() - median.size())] = it->second.value;
            else if (run.run_type == Run::RT_Iteration && !rates.count(name))
                rates[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

const char* const kEngines[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};

}  // namespace

int main(int argc, char** argv) {
    for (const char* name : kEngines) {
        std::string n = name;
        benchmark::RegisterBenchmark(("PairHMM/" + n).c_str(), [n](benchmark::State& s) { runEngine(s, n); })
            ->Arg(300)
            ->Arg(600)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nspeed-up over the scalar twin (cells/s ratio):\n");
    for (const char* name : kEngines) {
        std::string n = name;
        if (n.size() == 3) continue;
        std::string twin = n.substr(0, 3);
        for (int len : {300, 600}) {
            char vecName[64], twinName[64];
            std::snprintf(vecName, sizeof vecName, "PairHMM/%s/%d", n.c_str(), len);
            std::snprintf(twinName, sizeof twinName, "PairHMM/%s/%d", twin.c_str(), len);
            auto v = reporter.rates.find(vecName);
            auto s = reporter.rates.find(twinName);
            if (v == reporter.rates.end() || s == reporter.rates.end()) continue;
            std::printf("  %-7s vs %-4s hap %3d: %5.2fx  (%.3g vs %.3g cells/s)\n", n.c_str(), twin.c_str(), len,
                        v->second / s->second, v->second, s->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
