// Cells per second of the tumor/normal likelihood step of one region cut
// into pool tasks (computeReadLikelihoods, the novo engine's pairhmm): a
// 300-base region, 150-base reads drawn from 2 to 8 haplotypes of it (SNVs
// and small indels), 100 to 5000 reads, the tumor/normal model with the
// conservative PCR indel model. A cell is one (read base, haplotype base)
// pair. The chunk size is set so that every region has at least 8 tasks
// (at the default 12800 cells a region of R x H rows has only
// ceil(R / ceil(12800 / H)) of them). Threads: N - 1 pool workers and the
// waiting caller. Besides real time, the process CPU time per iteration is
// kept as a counter, so that the scaling under a shared machine can be
// read from both, and so are the threads' use: "busy" is the time spent in
// task bodies over threads x real time, "late_us" when the last thread
// started its first rows, "tail_us" how far apart the threads ended their
// last rows (a thread left waiting for the slowest). At the end the 1 -> N
// scaling per region shape is printed, and the share of a whole region
// (clips sized, read selection, likelihoods, realignment) that the
// likelihoods take on one thread. bench/novo_likelihood_best.py makes the
// best-of-N table of its JSON output (--benchmark_repetitions=N).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/Haplotype.h"
#include "algo/onco/pair/TumorNormalRegion.h"
#include "algo/onco/somassem/Somassem.h"
#include "algo/vcalgo/HapBamWriter.h"
#include "algo/vcalgo/LikelihoodTasks.h"
#include "algo/vcalgo/PairHMM.h"
#include "base/coop/thread_coop.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

#include "RateReporter.h"

namespace novo_likelihood_bench {

namespace {

constexpr int kRegion = 300, kReadLen = 150, kStart = 10000;

struct Region {
    std::string ref;
    std::vector<std::string> hapBases;
    std::vector<std::unique_ptr<Haplotype>> haps;
    std::vector<const Haplotype*> list;
    std::vector<Allele> alleles;
    std::vector<std::string> readBases;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<ReadClip> clips;
    PairHMM hmm = PairHMM::tumorNormal(3, 1);

    Region(int nReads, int nHaps) {
        std::mt19937 rng(unsigned(nReads * 31 + nHaps));
        const char acgt[] = "ACGT";
        for (int i = 0; i < kRegion; ++i) ref += acgt[rng() % 4];
        for (int h = 0; h < nHaps; ++h) {
            std::string b = ref;
            Cigar cigar;
            const int at = 120 + 8 * h;
            if (h % 3 == 1) b[size_t(at)] = b[size_t(at)] == 'A' ? 'C' : 'A';
            if (h % 3 == 2) {
                b.insert(size_t(at), "TG");
                appendCigarElement(cigar, uint32_t(at), kCigarMatch);
                appendCigarElement(cigar, 2, kCigarIns);
                appendCigarElement(cigar, uint32_t(kRegion - at), kCigarMatch);
            } else {
                appendCigarElement(cigar, kRegion, kCigarMatch);
            }
            hapBases.push_back(b);
            auto hap = std::make_unique<Haplotype>();
            hap->setBases(b.data(), b.size());
            hap->genomeLoc = GenomeLoc{kStart, kStart + kRegion, "chr1"};
            hap->isRef = h == 0;
            hap->cigar = cigar;
            alleles.push_back(Allele{hap->bases, int32_t(hap->len), h == 0 ? 1 : 0});
            list.push_back(hap.get());
            haps.push_back(std::move(hap));
        }
        readBases.resize(size_t(nReads));
        quals.resize(size_t(nReads));
        for (int r = 0; r < nReads; ++r) {
            const std::string& h = hapBases[size_t(r) % hapBases.size()];
            const size_t at = rng() % (h.size() - kReadLen);
            std::string s = h.substr(at, kReadLen);
            quals[size_t(r)].assign(kReadLen, 30);
            for (int e = 0; e < 2; ++e) {  // sequencing errors at quality 20
                const size_t k = rng() % kReadLen;
                s[k] = acgt[(std::string("ACGT").find(s[k]) + 1 + rng() % 3) % 4];
                quals[size_t(r)][k] = 20;
            }
            readBases[size_t(r)] = s;
            auto read = std::make_unique<Read>();
            read->name = "r";
            read->seq = readBases[size_t(r)].data();
            read->qual = quals[size_t(r)].data();
            read->len = kReadLen;
            read->mapq = 60;
            read->pos = int32_t(kStart + at);
            ReadClip c;
            c.read = read.get();
            c.eoff = kReadLen;
            c.sloc = Locus(kStart + at);
            c.eloc = Locus(kStart + at + kReadLen);
            clips.push_back(c);
            reads.push_back(std::move(read));
        }
    }
};

const Region& region(int reads, int haps) {
    static std::map<std::pair<int, int>, std::unique_ptr<Region>> cache;
    auto& slot = cache[{reads, haps}];
    if (!slot) slot = std::make_unique<Region>(reads, haps);
    return *slot;
}

// At least 8 tasks, and never below one row per task.
int chunkCells(int reads, int haps) { return std::max(haps, reads * haps / 16); }

struct Pool {
    thread_coop coop;
    explicit Pool(int threads) {
        for (int t = 1; t < threads; ++t) coop.startWorker([] {});
    }
    ~Pool() { coop.stopWorkers(); }
};

// Start and end of every task of one call, for the counters of how well the
// threads were kept busy.
struct TaskSpan {
    std::chrono::steady_clock::time_point start, end;
    std::thread::id thread;
};
std::vector<TaskSpan> spans(4096);
std::atomic<size_t> spanCount{0};
void timedChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles, double* out,
                unsigned first, unsigned last, int dump) {
    TaskSpan s;
    s.start = std::chrono::steady_clock::now();
    pairhmmChunk(hmm, clips, alleles, out, first, last, dump);
    s.end = std::chrono::steady_clock::now();
    s.thread = std::this_thread::get_id();
    spans[spanCount.fetch_add(1) % spans.size()] = s;
}

void runChunks(benchmark::State& state) {
    const int reads = int(state.range(0)), haps = int(state.range(1)), threads = int(state.range(2));
    const Region& r = region(reads, haps);
    Pool pool(threads);
    std::vector<double> table(size_t(reads) * size_t(haps));
    double cells = 0, cpu = 0, busy = 0, wall = 0, firstStart = 0, lastStart = 0, tail = 0;
    size_t tasks = 0;
    for (auto _ : state) {
        std::fill(table.begin(), table.end(), 0.0);
        const std::clock_t c0 = std::clock();
        spanCount = 0;
        const auto t0 = std::chrono::steady_clock::now();
        tasks = computeReadLikelihoods(&r.hmm, r.clips, r.alleles, table, chunkCells(reads, haps), &pool.coop, 0,
                                       timedChunk);
        const auto t1 = std::chrono::steady_clock::now();
        cpu += double(std::clock() - c0) / CLOCKS_PER_SEC;
        using D = std::chrono::duration<double>;
        wall += D(t1 - t0).count();
        std::map<std::thread::id, std::pair<double, double>> perThread;  // first start, last end
        for (size_t i = 0; i < std::min(spanCount.load(), spans.size()); ++i) {
            busy += D(spans[i].end - spans[i].start).count();
            auto [it, fresh] = perThread.try_emplace(spans[i].thread, D(spans[i].start - t0).count(), 0.0);
            it->second.first = std::min(it->second.first, D(spans[i].start - t0).count());
            it->second.second = std::max(it->second.second, D(spans[i].end - t0).count());
        }
        double first = 1e9, late = 0, lastEnd = 0, firstEnd = 1e9;
        for (auto& [id, se] : perThread) {
            first = std::min(first, se.first);
            late = std::max(late, se.first);
            lastEnd = std::max(lastEnd, se.second);
            firstEnd = std::min(firstEnd, se.second);
        }
        firstStart += first;
        lastStart += late;
        tail += lastEnd - firstEnd;
        cells += double(reads) * kReadLen * double(haps) * (kRegion + 1);
    }
    benchmark::DoNotOptimize(table.data());
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
    state.counters["cpu_s"] = benchmark::Counter(cpu / double(state.iterations()));
    state.counters["tasks"] = double(tasks);
    const double n = double(state.iterations());
    state.counters["busy"] = busy / (wall * threads);
    state.counters["late_us"] = 1e6 * lastStart / n;
    state.counters["tail_us"] = 1e6 * tail / n;
}

// One region on one thread: the likelihoods and the realignment that
// follows them, each timed apart; the counter is the likelihoods' share.
void runRegionShare(benchmark::State& state) {
    const int reads = int(state.range(0)), haps = int(state.range(1));
    const Region& r = region(reads, haps);
    std::vector<double> table;
    std::vector<int> status;
    double likelihoodTime = 0, total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        status.assign(size_t(reads), CLIP_PASS_BASE_FILTER);
        table.assign(size_t(reads) * size_t(haps), 0.0);
        computeReadLikelihoods(&r.hmm, r.clips, r.alleles, table, 0, nullptr, 0);
        const auto t1 = std::chrono::steady_clock::now();
        std::vector<ReadClip> clips = r.clips;
        std::vector<const Haplotype*> out;
        std::vector<std::unique_ptr<RealignedRead>> owned;
        realignClips(Somassem::regionRules(), *r.haps[0], r.list, r.alleles, table, 0, out, clips, owned);
        const auto t2 = std::chrono::steady_clock::now();
        likelihoodTime += std::chrono::duration<double>(t1 - t0).count();
        total += std::chrono::duration<double>(t2 - t0).count();
    }
    state.counters["likelihood_share"] = likelihoodTime / total;
}

}  // namespace

}  // namespace novo_likelihood_bench

int main(int argc, char** argv) {
    using namespace novo_likelihood_bench;
    benchmark::Initialize(&argc, argv);
    const int threadCounts[] = {1, 2, 4, 6, 8};
    for (int reads : {100, 1000, 5000})
        for (int haps : {2, 4, 8})
            for (int t : threadCounts)
                benchmark::RegisterBenchmark("NovoLikelihoodChunks", runChunks)
                    ->Args({reads, haps, t})
                    ->ArgNames({"reads", "haps", "threads"})
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
    for (int reads : {100, 1000})
        for (int haps : {2, 8})
            benchmark::RegisterBenchmark("NovoRegionShare", runRegionShare)
                ->Args({reads, haps})
                ->ArgNames({"reads", "haps"})
                ->Unit(benchmark::kMillisecond);
    olvex::bench::RateReporter reporter{"cells/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nscaling of cells/s from 1 thread (regions of at least 8 tasks):\n");
    for (int reads : {100, 1000, 5000})
        for (int haps : {2, 4, 8}) {
            char key[120];
            std::snprintf(key, sizeof key, "NovoLikelihoodChunks/reads:%d/haps:%d/threads:1/real_time", reads, haps);
            auto one = reporter.rates.find(key);
            if (one == reporter.rates.end()) continue;
            std::printf("  %4d reads x %d haplotypes:", reads, haps);
            for (int t : threadCounts) {
                std::snprintf(key, sizeof key, "NovoLikelihoodChunks/reads:%d/haps:%d/threads:%d/real_time", reads,
                              haps, t);
                auto it = reporter.rates.find(key);
                if (it != reporter.rates.end()) std::printf("  %dt %.2fx", t, it->second / one->second);
            }
            std::printf("\n");
        }
    benchmark::Shutdown();
    return 0;
}
