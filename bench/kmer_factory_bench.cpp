// K-mer ids per second of KmerIdList construction (a fresh KMerFactory per
// iteration, the reference entry first, then the reads) for 1,000 reads of
// 150 bases over a 500-base region, at k = 10, 25 and 35, against interning
// the same k-mers in a std::unordered_map<std::string_view, uint64_t>. Half
// of the reads carry one SNP; sequencing errors hit 10 or 2 bases in 1,000
// (err:10, a noisy region; err:2, what remains once low-quality bases have
// split the reads). Every error starts up to k new k-mers, which the
// factory has to hash and insert, so the error rate sets how often its
// successor cache can answer. Before timing, both must give the same ids at
// every position. The ratio of the rates is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceList.h"

#include "RateReporter.h"

namespace kmer_factory_bench {

namespace {

constexpr int kRegion = 500;
constexpr int kReads = 1000;
constexpr int kReadLen = 150;

struct Workload {
    std::vector<std::string> texts;  // the region first
    std::vector<GRAPH::ReadSequence> entries;
    size_t ids(int k) const {
        size_t n = 0;
        for (const std::string& t : texts) n += t.size() - size_t(k) + 1;
        return n;
    }
};

Workload makeWorkload(int errorsPerThousand) {
    Workload w;
    std::mt19937 rng(2024);
    std::string region;
    for (int i = 0; i < kRegion; ++i) region += "ACGT"[rng() % 4];
    w.texts.push_back(region);
    const int snp = kRegion / 2;
    for (int r = 0; r < kReads; ++r) {
        int start = int(rng() % (kRegion - kReadLen + 1));
        std::string read = region.substr(size_t(start), kReadLen);
        if (r % 2 && snp >= start && snp < start + kReadLen) read[size_t(snp - start)] = 'T';
        for (char& c : read)
            if (int(rng() % 1000) < errorsPerThousand) c = "ACGT"[rng() % 4];
        w.texts.push_back(read);
    }
    for (size_t i = 0; i < w.texts.size(); ++i)
        w.entries.push_back(GRAPH::ReadSequence{"s", "r", reinterpret_cast<const uint8_t*>(w.texts[i].data()), 0,
                                                int32_t(w.texts[i].size()), 1, i == 0});
    return w;
}

const Workload& workload(int errorsPerThousand) {
    static std::map<int, Workload> made;
    auto it = made.find(errorsPerThousand);
    if (it == made.end()) it = made.emplace(errorsPerThousand, makeWorkload(errorsPerThousand)).first;
    return it->second;
}

std::vector<std::vector<uint64_t>> factoryIds(const Workload& w, int k) {
    KMerFactory factory;
    std::vector<std::vector<uint64_t>> out;
    for (const GRAPH::ReadSequence& e : w.entries) out.push_back(KmerIdList(&e, k, factory).ids);
    return out;
}

std::vector<std::vector<uint64_t>> mapIds(const Workload& w, int k) {
    std::unordered_map<std::string_view, uint64_t> map;
    std::vector<std::vector<uint64_t>> out;
    for (const std::string& t : w.texts) {
        std::vector<uint64_t> ids(t.size() - size_t(k) + 1);
        for (size_t i = 0; i < ids.size(); ++i)
            ids[i] = map.try_emplace(std::string_view(t).substr(i, size_t(k)), map.size()).first->second;
        out.push_back(std::move(ids));
    }
    return out;
}

void BM_KmerIdList(benchmark::State& state) {
    const Workload& w = workload(int(state.range(1)));
    const int k = int(state.range(0));
    for (auto _ : state) {
        KMerFactory factory;
        for (const GRAPH::ReadSequence& e : w.entries) {
            KmerIdList list(&e, k, factory);
            benchmark::DoNotOptimize(list.ids.data());
        }
    }
    state.counters["ids/s"] =
        benchmark::Counter(double(w.ids(k)) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_UnorderedMap(benchmark::State& state) {
    const Workload& w = workload(int(state.range(1)));
    const int k = int(state.range(0));
    for (auto _ : state) {
        std::unordered_map<std::string_view, uint64_t> map;
        for (const std::string& t : w.texts) {
            std::vector<uint64_t> ids(t.size() - size_t(k) + 1);
            for (size_t i = 0; i < ids.size(); ++i)
                ids[i] = map.try_emplace(std::string_view(t).substr(i, size_t(k)), map.size()).first->second;
            benchmark::DoNotOptimize(ids.data());
        }
    }
    state.counters["ids/s"] =
        benchmark::Counter(double(w.ids(k)) * double(state.iterations()), benchmark::Counter::kIsRate);
}

const int kSizes[] = {10, 25, 35};
const int kErrorRates[] = {10, 2};

}  // namespace

}  // namespace kmer_factory_bench

int main(int argc, char** argv) {
    using namespace kmer_factory_bench;
    for (int err : kErrorRates) {
        for (int k : kSizes) {
            if (factoryIds(workload(err), k) != mapIds(workload(err), k)) {
                std::fprintf(stderr, "kmer_factory_bench: ids differ from the map's at k = %d, err %d\n", k, err);
                return 1;
            }
        }
    }
    benchmark::RegisterBenchmark("KmerIdList", BM_KmerIdList)
        ->ArgNames({"k", "err"})
        ->ArgsProduct({{10, 25, 35}, {10, 2}});
    benchmark::RegisterBenchmark("UnorderedMap", BM_UnorderedMap)
        ->ArgNames({"k", "err"})
        ->ArgsProduct({{10, 25, 35}, {10, 2}});
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"ids/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nk-mer ids per second, KmerIdList over std::unordered_map<std::string_view, uint64_t>:\n");
    for (int err : kErrorRates) {
        for (int k : kSizes) {
            const std::string suffix = "/k:" + std::to_string(k) + "/err:" + std::to_string(err);
            auto ours = reporter.rates.find("KmerIdList" + suffix);
            auto peer = reporter.rates.find("UnorderedMap" + suffix);
            if (ours == reporter.rates.end() || peer == reporter.rates.end()) continue;
            std::printf("  k %2d, %2d errors in 1000 bases: %5.2fx  (%.4g vs %.4g ids/s)\n", k, err,
                        ours->second / peer->second, ours->second, peer->second);
        }
    }
    return 0;
}
