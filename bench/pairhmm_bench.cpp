// Cell updates per second of every PairHMM engine: batches of 100 reads of 150
// bases, each scored against 8 haplotypes of about 300 or 600 bases, in two
// workloads:
// - related:1: the haplotypes are variants of one region (a SNP, an insertion
//   or a deletion in the middle), fed in lexicographic order as the likelihood
//   computation does, so the engines reuse the columns of shared prefixes and
//   suffixes and compute only the middle (about a quarter of the cells);
// - related:0: 8 unrelated haplotypes, so every cell is computed.
// A cell is one (read base, haplotype base) pair of the full matrix: R x H per
// pair, whether computed or reused. At the end the speed-up of each vector
// engine over its scalar twin is printed for both workloads (from the medians
// when repetitions are asked for).
//
// The vector engines switch their thread to flush-to-zero; the scalar engines
// leave the mode alone and meet subnormal results in float, which costs them
// time. PairHMM/<scalar>ftz runs a scalar engine after switching the thread
// to flush-to-zero (registered after the plain scalar runs, before the vector
// ones), and a second table gives each vector engine's speed-up over its twin
// in the same floating-point mode.
//
// PairHMMBatch/threads:N: whole computeLikelihoods batches (400 read clips of
// 150 bases against 8 haplotypes of 300 bases, the haplotype model with the
// aggressive PCR indel model) split into tasks of 10 reads on a pool of N
// threads (N - 1 workers and the waiting caller), with the engines the
// processor chooses (or `phmm`). Counter: read x haplotype pairs per second;
// the scaling from 1 to 8 threads is printed at the end.
#include <benchmark/benchmark.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "algo/vcalgo/CpuFeatures.h"
#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/PairHMMEngine.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

#include "RateReporter.h"

namespace pairhmm_bench {

namespace {

constexpr int kReads = 100;
constexpr int kHaps = 8;
constexpr int kReadLen = 150;

struct Workload {
    std::vector<std::string> reads;
    std::vector<std::vector<unsigned>> baseQuals;
    std::vector<std::string> haps;
};

const Workload& workload(int hapLen, bool related = true) {
    static std::map<std::pair<int, bool>, Workload> cache;
    auto it = cache.find({hapLen, related});
    if (it != cache.end()) return it->second;
    std::mt19937 rng{unsigned(hapLen)};
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomBases = [&](int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += "ACGT"[pick(0, 3)];
        return b;
    };
    Workload w;
    const std::string ref = randomBases(hapLen);
    w.haps.push_back(ref);
    while (int(w.haps.size()) < kHaps) {
        std::string h = ref;
        int pos = pick(hapLen / 4, 3 * hapLen / 4);
        switch (w.haps.size() % 3) {
            case 0:
                h[pos] = "ACGT"[pick(0, 3)];
                break;
            case 1:
                h.insert(size_t(pos), std::string(size_t(pick(1, 5)), 'T'));
                break;
            default:
                h.erase(size_t(pos), size_t(pick(1, 5)));
                break;
        }
        if (!related) h = randomBases(int(h.size()));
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
    return cache.emplace(std::pair{hapLen, related}, std::move(w)).first->second;
}

// One pass of the workload: each read's qualities loaded once, then the read
// scored against every haplotype.
void pass(PairHMM::Engine& e, const Workload& w, double& checksum) {
    for (int r = 0; r < kReads; ++r) {
        for (int i = 0; i < kReadLen; ++i) e.setQuals(kReadLen, i, w.baseQuals[r][i], 45, 45, 10);
        for (const auto& h : w.haps) checksum += e.compute(kReadLen, w.reads[r].data(), int(h.size()), h.data(), false);
    }
}

void runEngine(benchmark::State& state, const std::string& name) {
    const int hapLen = int(state.range(0));
    const Workload& w = workload(hapLen, state.range(1) != 0);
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
    double cellsPerPass = 0;
    for (const auto& h : w.haps) cellsPerPass += double(kReads) * double(kReadLen) * double(h.size());
    double cells = 0, checksum = 0;
    for (auto _ : state) {
        pass(*e, w, checksum);
        cells += cellsPerPass;
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}

// Thread CPU time in nanoseconds.
double threadNanos() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

// One pass of the workload (every read against every haplotype); returns its
// thread CPU time in nanoseconds.
double timedPass(PairHMM::Engine& e, const Workload& w, double& checksum) {
    const double start = threadNanos();
    pass(e, w, checksum);
    return threadNanos() - start;
}

// A vector engine and its scalar twin in alternation, one pass each per
// iteration, so that both meet the same load of a shared machine. Each runs in
// its own floating-point mode: the vector engine with the flush-to-zero mode
// its construction set, the twin without it (as on a thread that never made a
// vector engine; an earlier run on this thread may have set it). Counter: the
// twin's time over the vector engine's.
void runSpeedup(benchmark::State& state, const std::string& name) {
    const Workload& w = workload(int(state.range(0)), state.range(1) != 0);
    constexpr unsigned kFlushToZero = 0x8000;
    std::unique_ptr<PairHMM::Engine> twin(PairHMM::createEngine(name.substr(0, 3)));
    std::unique_ptr<PairHMM::Engine> vec;
    try {
        vec.reset(PairHMM::createEngine(name));
    } catch (const std::exception& ex) {
        state.SkipWithError(ex.what());
        return;
    }
    const unsigned vectorMode = _mm_getcsr();
    const unsigned plainMode = vectorMode & ~kFlushToZero;
    int maxHap = 0;
    for (const auto& h : w.haps) maxHap = std::max(maxHap, int(h.size()));
    twin->resize(kReadLen, maxHap, kReadLen);
    vec->resize(kReadLen, maxHap, kReadLen);
    double twinNs = 0, vecNs = 0, checksum = 0;
    for (auto _ : state) {
        _mm_setcsr(plainMode);
        twinNs += timedPass(*twin, w, checksum);
        _mm_setcsr(vectorMode);
        vecNs += timedPass(*vec, w, checksum);
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["speed-up"] = twinNs / vecNs;
}

// A batch of the likelihood computation: reads as the caller holds them.
struct Batch {
    static constexpr int kBatchReads = 400;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<ReadClip> clips;
    std::vector<Allele> haps;
    PairHMM hmm = PairHMM::haplotype(2);

    Batch() {
        const Workload& w = workload(300);
        quals.resize(kBatchReads);
        for (int r = 0; r < kBatchReads; ++r) {
            const int k = r % kReads;
            quals[size_t(r)].assign(w.baseQuals[size_t(k)].begin(), w.baseQuals[size_t(k)].end());
            auto read = std::make_unique<Read>();
            read->name = "read";
            read->seq = w.reads[size_t(k)].data();
            read->qual = quals[size_t(r)].data();
            read->len = kReadLen;
            read->mapq = 60;
            ReadClip c;
            c.read = read.get();
            c.soff = 0;
            c.eoff = kReadLen;
            clips.push_back(c);
            reads.push_back(std::move(read));
        }
        for (size_t h = 0; h < w.haps.size(); ++h)
            haps.push_back({w.haps[h].data(), int32_t(w.haps[h].size()), h == 0 ? 1 : 0});
    }
};

void runBatch(benchmark::State& state) {
    static const Batch batch;
    const int threads = int(state.range(0));
    thread_coop pool;
    for (int t = 1; t < threads; ++t) {
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            ++pool.active;
        }
        pool.threads.emplace_back([&pool] { pool.worker([] {}); });
    }
    const unsigned n = unsigned(batch.clips.size());
    const size_t H = batch.haps.size();
    std::vector<double> out(n * H);
    std::vector<std::future<void>> tasks;
    double pairs = 0;
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        tasks.clear();
        for (unsigned first = 0; first < n; first += 10)
            tasks.push_back(
                pool.submit(std::bind(PairHMM::computeLikelihoods, &batch.hmm, std::cref(batch.clips),
                                      std::cref(batch.haps), out.data(), first, std::min(n, first + 10), 0)));
        pool.wait_all(tasks.data(), tasks.data() + tasks.size());
        pairs += double(n) * double(H);
    }
    benchmark::DoNotOptimize(out.data());
    pool.leave();
    for (auto& t : pool.threads) t.join();
    state.counters["pairs/s"] = benchmark::Counter(pairs, benchmark::Counter::kIsRate);
}

const char* const kEngines[] = {"drh",    "frh",    "dhr",    "fhr",    "drhsse", "frhsse",
                                "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"};

}  // namespace

}  // namespace pairhmm_bench

int main(int argc, char** argv) {
    using namespace pairhmm_bench;
    for (const char* name : kEngines) {
        std::string n = name;
        benchmark::RegisterBenchmark(("PairHMM/" + n).c_str(), [n](benchmark::State& s) { runEngine(s, n); })
            ->ArgNames({"hap", "related"})
            ->ArgsProduct({{300, 600}, {1, 0}})
            ->Unit(benchmark::kMillisecond);
        if (n == "fhr") {
            // Benchmarks run in registration order: the scalar engines again,
            // now in flush-to-zero mode, which stays on for the rest.
            for (const char* scalar : kEngines) {
                const std::string sn = scalar;
                if (sn.size() != 3) continue;
                benchmark::RegisterBenchmark(("PairHMM/" + sn + "ftz").c_str(),
                                             [sn](benchmark::State& st) {
                                                 enableFlushToZero();
                                                 runEngine(st, sn);
                                             })
                    ->ArgNames({"hap", "related"})
                    ->ArgsProduct({{300, 600}, {1, 0}})
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (const char* name : kEngines) {
        std::string n = name;
        if (n.size() == 3) continue;
        benchmark::RegisterBenchmark(("PairHMMSpeedup/" + n).c_str(), [n](benchmark::State& s) { runSpeedup(s, n); })
            ->ArgNames({"hap", "related"})
            ->ArgsProduct({{300, 600}, {1, 0}})
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("PairHMMBatch", runBatch)
        ->ArgName("threads")
        ->Arg(1)
        ->Arg(8)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"cells/s", "pairs/s", "speed-up"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* suffix : {"", "ftz"}) {
        if (*suffix)
            std::printf("\nthe same, twin in flush-to-zero mode (as the vector engines run):\n");
        else
            std::printf("\nspeed-up over the scalar twin (cells/s ratio):\n");
        for (const char* name : kEngines) {
            std::string n = name;
            if (n.size() == 3) continue;
            std::string twin = n.substr(0, 3) + suffix;
            for (int related : {1, 0})
                for (int len : {300, 600}) {
                    char vecName[64], twinName[64];
                    std::snprintf(vecName, sizeof vecName, "PairHMM/%s/hap:%d/related:%d", n.c_str(), len, related);
                    std::snprintf(twinName, sizeof twinName, "PairHMM/%s/hap:%d/related:%d", twin.c_str(), len,
                                  related);
                    auto v = reporter.rates.find(vecName);
                    auto t = reporter.rates.find(twinName);
                    if (v == reporter.rates.end() || t == reporter.rates.end()) continue;
                    std::printf("  %-7s vs %-7s hap %3d %-9s: %5.2fx  (%.3g vs %.3g cells/s)\n", n.c_str(),
                                twin.c_str(), len, related ? "related" : "unrelated", v->second / t->second, v->second,
                                t->second);
                }
        }
    }
    std::printf("\nspeed-up over the scalar twin, the two run in alternation (CPU time ratio):\n");
    for (const char* name : kEngines) {
        std::string n = name;
        if (n.size() == 3) continue;
        for (int related : {1, 0})
            for (int len : {300, 600}) {
                char key[80];
                std::snprintf(key, sizeof key, "PairHMMSpeedup/%s/hap:%d/related:%d", n.c_str(), len, related);
                auto it = reporter.rates.find(key);
                if (it == reporter.rates.end()) continue;
                std::printf("  %-7s vs %-7s hap %3d %-9s: %5.2fx\n", n.c_str(), n.substr(0, 3).c_str(), len,
                            related ? "related" : "unrelated", it->second);
            }
    }
    auto one = reporter.rates.find("PairHMMBatch/threads:1/real_time");
    auto eight = reporter.rates.find("PairHMMBatch/threads:8/real_time");
    if (one != reporter.rates.end() && eight != reporter.rates.end())
        std::printf("\ncomputeLikelihoods batches: %.4g pairs/s on 1 thread, %.4g on 8 (scaling %.2fx)\n", one->second,
                    eight->second, eight->second / one->second);
    benchmark::Shutdown();
    return 0;
}
