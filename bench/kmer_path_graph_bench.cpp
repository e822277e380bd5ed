// Growing the k-mer path graph from k = 10 to the read length (100), one
// k-mer size per step (fixupKmerPathGraph), against rebuilding it at every
// size: a fresh KMerFactory and builder, buildGraphAllUnique and the
// conversion. Regions of 300 and 600 bases, a reference and two haplotypes
// with SNPs and indels, error-free reads of 100 bases at evenly spaced
// offsets at 30x and 300x. Before timing, the haplotypes spelled by both graphs are
// compared at k = 20, 40 and 60, and the path count of both is printed for
// every size. There is no peer program; rebuilding is the baseline, and the
// ratio of the two times is printed at the end, beside the heap each holds.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/KmerGraph.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/KmerPathGraphBuild.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/ReadThreading.h"

#include "RateReporter.h"

namespace kmer_path_graph_bench {

namespace {

constexpr int kReadLen = 100;
constexpr int kMinK = 10;
const char* const kSample = "sample";

bool repeats(const std::string& s, size_t k) {
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i + k <= s.size(); ++i)
        if (!seen.insert(std::string_view(s).substr(i, k)).second) return true;
    return false;
}

struct Workload {
    std::vector<std::string> texts;  // the reference first
    GRAPH::ReadSequenceList list;
};

std::unique_ptr<Workload> makeWorkload(int regionLen, int depth) {
    auto w = std::make_unique<Workload>();
    std::mt19937 rng(unsigned(regionLen * 1000 + depth));
    const auto random = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "ACGT"[rng() % 4];
        return s;
    };
    const auto mutate = [&](char c) { return "ACGT"[(std::string("ACGT").find(c) + 1 + rng() % 3) % 4]; };
    std::string ref;
    std::vector<std::string> haps;
    do {
        ref = random(size_t(regionLen));
        haps.clear();
        // A SNP every 60 bases or so, an insertion and a deletion per
        // haplotype, 30 bases clear of the ends.
        for (int h = 0; h < 2; ++h) {
            std::string hap = ref;
            for (int at = regionLen - 40 - int(rng() % 20); at > 30; at -= 40 + int(rng() % 40)) {
                const int kind = int(rng() % 6);
                if (kind == 0)
                    hap.insert(size_t(at), random(1 + rng() % 5));
                else if (kind == 1)
                    hap.erase(size_t(at), 1 + rng() % 5);
                else
                    hap[size_t(at)] = mutate(hap[size_t(at)]);
            }
            haps.push_back(hap);
        }
    } while (repeats(ref, kMinK) || repeats(haps[0], kMinK) || repeats(haps[1], kMinK));
    w->texts.push_back(ref);
    // Reads at evenly spaced offsets of each haplotype, both ends
    // included, so that every window shorter than a read less the spacing
    // is read.
    const int perHap = regionLen * depth / kReadLen / 2;
    for (int r = 0; r < perHap; ++r) {
        for (const std::string& hap : haps) {
            const size_t start = size_t(r) * (hap.size() - kReadLen) / size_t(perHap - 1);
            w->texts.push_back(hap.substr(start, kReadLen));
        }
    }
    w->list.sequences.reserve(w->texts.size());
    for (size_t i = 0; i < w->texts.size(); ++i)
        w->list.appendEntry(i == 0 ? "ref" : "read", i == 0 ? GRAPH::kUnnamedSample : kSample,
                            reinterpret_cast<const uint8_t*>(w->texts[i].data()), 0, int(w->texts[i].size()), 1,
                            i == 0);
    return w;
}

const Workload& workload(int regionLen, int depth) {
    static std::map<std::pair<int, int>, std::unique_ptr<Workload>> made;
    auto& w = made[{regionLen, depth}];
    if (!w) w = makeWorkload(regionLen, depth);
    return *w;
}

// The path graph of the list at k, threaded and converted.
void rebuild(const Workload& w, int k, GRAPH::KmerPathGraph& into) {
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(k, &factory, &w.list, false, 1, true);
    int32_t counter = 0;
    auto graph = builder.buildGraphAllUnique(&counter, 0);
    GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, into, builder);
}

// Grows from kMinK to `to`, calling `each` with the graph of every size.
template <class F>
void grow(const Workload& w, int to, F each) {
    GRAPH::KmerPathGraph a, b;
    GRAPH::KmerPathGraph* cur = &a;
    GRAPH::KmerPathGraph* next = &b;
    rebuild(w, kMinK, *cur);
    each(*cur);
    std::vector<HaplotypeInfo> isolated;
    for (int k = kMinK + 1; k <= to; ++k) {
        GRAPH::fixupKmerPathGraph(*cur, *next, isolated, true, false, true);
        std::swap(cur, next);
        each(*cur);
    }
}

int validPaths(const GRAPH::KmerPathGraph& g) {
    int n = 0;
    for (const GRAPH::KmerPath& p : g.paths) n += !p.not_valid;
    return n;
}

// Every path from a k-mer without in-paths to one without out-paths; empty
// for a graph with a cycle.
std::set<std::string> spell(const GRAPH::KmerPathGraph& g) {
    std::set<std::string> out;
    std::vector<std::pair<int32_t, std::string>> stack;
    for (size_t i = 0; i < g.kmers.size(); ++i)
        if (!g.kmers[i].not_valid && g.kmers[i].inPaths.empty()) stack.emplace_back(int32_t(i), "");
    size_t steps = 0;
    while (!stack.empty() && ++steps < 1000000) {
        auto [kmer, bases] = std::move(stack.back());
        stack.pop_back();
        const GRAPH::KmerNode& node = g.kmers[size_t(kmer)];
        if (node.outPaths.empty()) out.insert(bases);
        for (int32_t p : node.outPaths) {
            const GRAPH::KmerPath& path = g.paths[size_t(p)];
            stack.emplace_back(path.endKmer, bases.empty() ? path.seq : bases + path.seq.substr(size_t(g.k)));
        }
    }
    return stack.empty() ? out : std::set<std::string>{};
}

size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
// Bytes in use above `base`, 0 when fewer.
size_t heapAbove(size_t base) {
    const size_t now = heapInUse();
    return now > base ? now - base : 0;
}

void BM_Grow(benchmark::State& state) {
    const Workload& w = workload(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) grow(w, kReadLen, [](const GRAPH::KmerPathGraph& g) { benchmark::DoNotOptimize(&g); });
    state.counters["sizes/s"] =
        benchmark::Counter(double(kReadLen - kMinK + 1) * double(state.iterations()), benchmark::Counter::kIsRate);
    // The heap both path graphs hold at the end, on a fresh thread.
    double kib = 0;
    std::thread([&] {
        const size_t base = heapInUse();
        size_t most = 0;
        grow(w, kReadLen, [&](const GRAPH::KmerPathGraph&) { most = std::max(most, heapAbove(base)); });
        kib = double(most) / 1024;
    }).join();
    state.counters["peak_KiB"] = kib;
}

void BM_Rebuild(benchmark::State& state) {
    const Workload& w = workload(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        for (int k = kMinK; k <= kReadLen; ++k) {
            GRAPH::KmerPathGraph g;
            rebuild(w, k, g);
            benchmark::DoNotOptimize(&g);
        }
    }
    state.counters["sizes/s"] =
        benchmark::Counter(double(kReadLen - kMinK + 1) * double(state.iterations()), benchmark::Counter::kIsRate);
    double kib = 0;
    std::thread([&] {
        const size_t base = heapInUse();
        size_t most = 0;
        for (int k = kMinK; k <= kReadLen; ++k) {
            auto factory = std::make_unique<KMerFactory>();
            GRAPH::ReadSequenceKmerGraphBuilder builder(k, factory.get(), &w.list, false, 1, true);
            int32_t counter = 0;
            auto graph = builder.buildGraphAllUnique(&counter, 0);
            GRAPH::KmerPathGraph g;
            GRAPH::convertKmerGraphToKmerPathGraph(*factory, *graph, g, builder);
            most = std::max(most, heapAbove(base));
        }
        kib = double(most) / 1024;
    }).join();
    state.counters["peak_KiB"] = kib;
}

const std::pair<int, int> kWorkloads[] = {{300, 30}, {300, 300}, {600, 30}, {600, 300}};

}  // namespace

}  // namespace kmer_path_graph_bench

int main(int argc, char** argv) {
    using namespace kmer_path_graph_bench;
    for (const auto& [len, depth] : kWorkloads) {
        const Workload& w = workload(len, depth);
        std::map<int, int> grownPaths, builtPaths;
        std::map<int, std::set<std::string>> grownSpelled;
        int k = kMinK;
        grow(w, kReadLen, [&](const GRAPH::KmerPathGraph& g) {
            grownPaths[k] = validPaths(g);
            if (k == 20 || k == 40 || k == 60) grownSpelled[k] = spell(g);
            ++k;
        });
        for (int size = kMinK; size <= kReadLen; ++size) {
            GRAPH::KmerPathGraph g;
            rebuild(w, size, g);
            builtPaths[size] = validPaths(g);
            if (grownSpelled.count(size) && (grownSpelled[size].empty() || spell(g) != grownSpelled[size])) {
                std::fprintf(stderr,
                             "kmer_path_graph_bench: %d bases at %dx: grown and rebuilt graphs differ at k %d\n", len,
                             depth, size);
                return 1;
            }
        }
        std::printf("%d bases at %dx, %zu reads: the same haplotypes at k 20, 40 and 60; paths grown/rebuilt:\n", len,
                    depth, w.texts.size() - 1);
        for (int size = kMinK; size <= kReadLen; ++size)
            std::printf(" %d:%d/%d%s", size, grownPaths[size], builtPaths[size], (size - kMinK) % 10 == 9 ? "\n" : "");
        std::printf("\n");
    }
    for (const char* name : {"Grow", "Rebuild"}) {
        auto* b = benchmark::RegisterBenchmark(name, name[0] == 'G' ? BM_Grow : BM_Rebuild)->ArgNames({"len", "depth"});
        for (const auto& [len, depth] : kWorkloads) b->Args({len, depth});
        b->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"sizes/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nk-mer sizes per second, growing over rebuilding at every size:\n");
    for (const auto& [len, depth] : kWorkloads) {
        const std::string suffix = "/len:" + std::to_string(len) + "/depth:" + std::to_string(depth);
        auto ours = reporter.rates.find("Grow" + suffix);
        auto base = reporter.rates.find("Rebuild" + suffix);
        if (ours == reporter.rates.end() || base == reporter.rates.end()) continue;
        std::printf("  %d bases %3dx: %6.2fx  (%.4g vs %.4g sizes/s)\n", len, depth, ours->second / base->second,
                    ours->second, base->second);
    }
    return 0;
}
