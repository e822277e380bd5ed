// Reads per second and k-mers per second of read threading (a fresh
// KMerFactory and builder per iteration, then buildGraph) for 1,000 reads of
// 150 bases over a 500-base region, at k = 10, 25 and 35, with 1 % sequencing
// errors; and the memory that the factory with the builder's k-mer ids, and
// the graph, hold after one build. The peer threads the same sequences into
// a plain map-based de Bruijn graph (std::unordered_map from k-mer text to
// vertex, out-edges in a vector per vertex). Reads with a repeated 10-mer
// are not used, so that both graphs must have the same k-mers and the same
// edges; that is checked before timing. The ratio of the rates is printed at
// the end, beside the k-mer interning rate of kmer_factory_bench.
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/assembler/KMerFactory.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/ReadThreading.h"

#include "RateReporter.h"

namespace read_threading_bench {

namespace {

constexpr int kRegion = 500;
constexpr int kReads = 1000;
constexpr int kReadLen = 150;
constexpr int kErrorsPerThousand = 10;
const char* const kSample = "sample";

bool repeats(const std::string& s, size_t k) {
    std::unordered_set<std::string_view> seen;
    for (size_t i = 0; i + k <= s.size(); ++i)
        if (!seen.insert(std::string_view(s).substr(i, k)).second) return true;
    return false;
}

struct Workload {
    std::vector<std::string> texts;  // the region first
    GRAPH::ReadSequenceList list;
    size_t kmers(int k) const {
        size_t n = 0;
        for (const std::string& t : texts) n += t.size() - size_t(k) + 1;
        return n;
    }
};

const Workload& workload() {
    static const std::unique_ptr<Workload> made = [] {
        auto w = std::make_unique<Workload>();
        std::mt19937 rng(2025);
        std::string region;
        do {
            region.clear();
            for (int i = 0; i < kRegion; ++i) region += "ACGT"[rng() % 4];
        } while (repeats(region, 10));
        w->texts.push_back(region);
        while (int(w->texts.size()) < kReads + 1) {
            const int start = int(rng() % (kRegion - kReadLen + 1));
            std::string read = region.substr(size_t(start), kReadLen);
            for (char& c : read)
                if (int(rng() % 1000) < kErrorsPerThousand)
                    c = "ACGT"[(std::string("ACGT").find(c) + 1 + rng() % 3) % 4];
            if (!repeats(read, 10)) w->texts.push_back(read);
        }
        w->list.sequences.reserve(w->texts.size());
        for (size_t i = 0; i < w->texts.size(); ++i)
            w->list.appendEntry(i == 0 ? "ref" : "read", i == 0 ? GRAPH::kUnnamedSample : kSample,
                                reinterpret_cast<const uint8_t*>(w->texts[i].data()), 0, int(w->texts[i].size()), 1,
                                i == 0);
        return w;
    }();
    return *made;
}

// The peer: a de Bruijn graph keyed by k-mer text, every sequence threaded
// from its first k-mer, counts per edge.
struct MapGraph {
    std::unordered_map<std::string_view, uint32_t> vertexOf;
    std::vector<std::vector<std::pair<uint32_t, int>>> out;  // (target, count)

    void build(const Workload& w, size_t k) {
        for (const std::string& t : w.texts) {
            uint32_t prev = UINT32_MAX;
            for (size_t i = 0; i + k <= t.size(); ++i) {
                auto [it, added] = vertexOf.try_emplace(std::string_view(t).substr(i, k), uint32_t(out.size()));
                if (added) out.emplace_back();
                const uint32_t v = it->second;
                if (prev != UINT32_MAX) {
                    bool found = false;
                    for (auto& [target, count] : out[prev])
                        if (target == v) {
                            ++count;
                            found = true;
                            break;
                        }
                    if (!found) out[prev].emplace_back(v, 1);
                }
                prev = v;
            }
        }
    }
};

using EdgeSet = std::set<std::pair<std::string, std::string>>;

std::pair<std::set<std::string>, EdgeSet> ourSets(const Workload& w, int k) {
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(k, &factory, &w.list, false, 1, false);
    int32_t counter = 0;
    auto graph = builder.buildGraph(&counter, 0);
    std::set<std::string> vertices;
    EdgeSet edges;
    if (!graph) return {};
    auto text = [&](GRAPH::SeqKmerGraph::Vertex v) {
        const Kmer* kmer = graph->vertexData(v).kmer;
        return std::string(reinterpret_cast<const char*>(kmer->bases), size_t(kmer->length));
    };
    for (auto [it, end] = boost::vertices(*graph); it != end; ++it) vertices.insert(text(*it));
    for (auto [it, end] = boost::edges(*graph); it != end; ++it)
        edges.emplace(text(boost::source(*it, *graph)), text(boost::target(*it, *graph)));
    if (vertices.size() != boost::num_vertices(*graph)) vertices.clear();  // a k-mer with two vertices
    return {vertices, edges};
}

std::pair<std::set<std::string>, EdgeSet> peerSets(const Workload& w, int k) {
    MapGraph g;
    g.build(w, size_t(k));
    std::vector<std::string> name(g.out.size());
    for (const auto& [kmer, v] : g.vertexOf) name[v] = std::string(kmer);
    std::set<std::string> vertices(name.begin(), name.end());
    EdgeSet edges;
    for (size_t v = 0; v < g.out.size(); ++v)
        for (const auto& [target, count] : g.out[v]) edges.emplace(name[v], name[target]);
    return {vertices, edges};
}

// Bytes in use from malloc: the arena's and the blocks it mapped directly.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

void setRates(benchmark::State& state, const Workload& w, int k) {
    state.counters["reads/s"] =
        benchmark::Counter(double(w.texts.size() - 1) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["kmers/s"] =
        benchmark::Counter(double(w.kmers(k)) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BuildGraph(benchmark::State& state) {
    const Workload& w = workload();
    const int k = int(state.range(0));
    for (auto _ : state) {
        KMerFactory factory;
        GRAPH::ReadSequenceKmerGraphBuilder builder(k, &factory, &w.list, false, 1, false);
        int32_t counter = 0;
        auto graph = builder.buildGraph(&counter, 0);
        benchmark::DoNotOptimize(graph.get());
    }
    setRates(state, w, k);
    // Memory of one build, outside the timed loop, on a fresh thread: a
    // thread keeps the lookup and table buffers of its last factory for the
    // next, which would hide them here.
    double factoryKiB = 0, graphKiB = 0, vertices = 0;
    std::thread([&] {
        const size_t base = heapInUse();
        auto factory = std::make_unique<KMerFactory>();
        auto builder =
            std::make_unique<GRAPH::ReadSequenceKmerGraphBuilder>(k, factory.get(), &w.list, false, 1, false);
        const size_t afterFactory = heapInUse();
        int32_t counter = 0;
        auto graph = builder->buildGraph(&counter, 0);
        const size_t afterGraph = heapInUse();
        factoryKiB = double(afterFactory - base) / 1024;
        graphKiB = double(afterGraph - afterFactory) / 1024;
        vertices = double(boost::num_vertices(*graph));
    }).join();
    state.counters["factory_KiB"] = factoryKiB;
    state.counters["graph_KiB"] = graphKiB;
    state.counters["vertices"] = vertices;
}

void BM_MapGraph(benchmark::State& state) {
    const Workload& w = workload();
    const int k = int(state.range(0));
    for (auto _ : state) {
        MapGraph g;
        g.build(w, size_t(k));
        benchmark::DoNotOptimize(g.out.data());
    }
    setRates(state, w, k);
}

const int kSizes[] = {10, 25, 35};

}  // namespace

}  // namespace read_threading_bench

int main(int argc, char** argv) {
    using namespace read_threading_bench;
    for (int k : kSizes) {
        const auto ours = ourSets(workload(), k);
        const auto peer = peerSets(workload(), k);
        if (ours.first.empty() || ours != peer) {
            std::fprintf(stderr, "read_threading_bench: the graph differs from the peer's at k = %d\n", k);
            return 1;
        }
        std::printf("k %2d: %zu k-mers, %zu edges, the same in both graphs\n", k, ours.first.size(),
                    ours.second.size());
    }
    benchmark::RegisterBenchmark("BuildGraph", BM_BuildGraph)->ArgName("k")->Arg(10)->Arg(25)->Arg(35);
    benchmark::RegisterBenchmark("MapGraph", BM_MapGraph)->ArgName("k")->Arg(10)->Arg(25)->Arg(35);
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"reads/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nreads per second, buildGraph over the map-based graph:\n");
    for (int k : kSizes) {
        const std::string suffix = "/k:" + std::to_string(k);
        auto ours = reporter.rates.find("BuildGraph" + suffix);
        auto peer = reporter.rates.find("MapGraph" + suffix);
        if (ours == reporter.rates.end() || peer == reporter.rates.end()) continue;
        std::printf("  k %2d: %5.2fx  (%.4g vs %.4g reads/s; %.4g k-mers/s)\n", k, ours->second / peer->second,
                    ours->second, peer->second,
                    ours->second * double(workload().kmers(k)) / double(workload().texts.size() - 1));
    }
    return 0;
}
