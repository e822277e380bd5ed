// Reading haplotypes out of assembly graphs and ranking them.
//
// evaluateHaps ranks 128 haplotypes of a 300-base region (two or three
// SNPs and small indels each) by 2,000 read runs of 100 bases drawn from
// them; beside it, the containment test alone (every pair searched once),
// to show which share of the ranking the substring search takes.
// findBestHaplotypes walks a sequence graph of 100 bubbles in a row with
// 128 paths kept per vertex; enumerateHaplotypes lists the 2^12 paths of a
// k-mer path graph of 12 bubbles. There is no peer program: the figures are
// the baseline. Before timing, the ranking is checked to hold every
// haplotype once with the coverage a plain substring search finds, and the
// best path to follow the heavier edge of every bubble.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/KmerPathGraph.h"
#include "algo/assembler/PathHaplotypes.h"
#include "algo/assembler/ReadSequenceList.h"
#include "algo/assembler/SeqGraph.h"

namespace path_haplotypes_bench {

namespace {

struct RankingWorkload {
    std::vector<std::string> haps;
    std::vector<const char*> texts;
    std::vector<std::string> reads;
    GRAPH::ReadSequenceList list;
};

const RankingWorkload& rankingWorkload() {
    static const RankingWorkload w = [] {
        RankingWorkload r;
        std::mt19937 rng(52);
        auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
        std::string ref;
        for (int i = 0; i < 300; ++i) ref += "ACGT"[pick(0, 3)];
        for (int h = 0; h < 128; ++h) {
            std::string hap = ref;
            for (int e = pick(2, 3); e > 0; --e) {
                const int at = pick(10, int(hap.size()) - 10);
                switch (pick(0, 2)) {
                    case 0:
                        hap[size_t(at)] = "ACGT"[(std::string("ACGT").find(hap[size_t(at)]) + 1) % 4];
                        break;
                    case 1:
                        hap.erase(size_t(at), size_t(pick(1, 3)));
                        break;
                    default:
                        hap.insert(size_t(at), std::string(size_t(pick(1, 3)), "ACGT"[pick(0, 3)]));
                }
            }
            r.haps.push_back(hap);
        }
        r.reads.reserve(2000);
        for (int i = 0; i < 2000; ++i) {
            const std::string& hap = r.haps[size_t(pick(0, 127))];
            r.reads.push_back(hap.substr(size_t(pick(0, int(hap.size()) - 100)), 100));
        }
        for (const std::string& h : r.haps) r.texts.push_back(h.c_str());
        for (const std::string& s : r.reads)
            r.list.appendEntry("r", "s", reinterpret_cast<const uint8_t*>(s.data()), 0, int32_t(s.size()), 1, false);
        return r;
    }();
    return w;
}

void BM_EvaluateHaps(benchmark::State& state) {
    const RankingWorkload& w = rankingWorkload();
    std::vector<AssemblerBase::HapCoverInfo> ranking;
    for (auto _ : state) {
        AssemblerBase::evaluateHaps(w.list, w.texts, ranking);
        benchmark::DoNotOptimize(ranking.data());
    }
    state.counters["pairs/s"] = benchmark::Counter(double(w.haps.size() * w.reads.size()) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EvaluateHaps)->Unit(benchmark::kMillisecond);

void BM_ContainmentOnly(benchmark::State& state) {
    const RankingWorkload& w = rankingWorkload();
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string& read : w.reads)
            for (const std::string& hap : w.haps)
                found += memmem(hap.data(), hap.size(), read.data(), read.size()) != nullptr;
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ContainmentOnly)->Unit(benchmark::kMillisecond);

// A chain of `bubbles` bubbles: join -> {ref 3, alt 1} -> join.
struct BubbleGraph {
    int32_t counter = 0;
    GRAPH::SeqGraph g{10, &counter};
    explicit BubbleGraph(int bubbles) {
        auto vertex = [&](const std::string& s) {
            GRAPH::SeqStringVertex data;
            data.sequence = s;
            data.id = counter++;
            return g.addVertex(data);
        };
        auto join = vertex("ACGTACGTAC");
        g.refSource = join;
        for (int b = 0; b < bubbles; ++b) {
            auto ref = vertex("G"), alt = vertex("T"), next = vertex("CATGCATGCA");
            g.addEdge(join, ref, GRAPH::SimpleEdge(3, true));
            g.addEdge(join, alt, GRAPH::SimpleEdge(1, false));
            g.addEdge(ref, next, GRAPH::SimpleEdge(3, true));
            g.addEdge(alt, next, GRAPH::SimpleEdge(1, false));
            join = next;
        }
        g.refSink = join;
    }
};

void BM_FindBestHaplotypes(benchmark::State& state) {
    BubbleGraph graph(100);
    std::vector<HaplotypeInfo> out;
    for (auto _ : state) {
        findBestHaplotypes(graph.g, 128, out, 0);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FindBestHaplotypes)->Unit(benchmark::kMillisecond);

void BM_EnumerateHaplotypes(benchmark::State& state) {
    GRAPH::KmerPathGraph g;
    g.clear(4);
    int32_t join = g.addKmer();
    g.ref_source = join;
    for (int b = 0; b < 12; ++b) {
        const int32_t next = g.addKmer();
        std::string ref = "ACGTGCATG", alt = "ACGTTCATG";
        g.addPath(join, next, ref, true);
        g.addPath(join, next, alt, false);
        join = next;
    }
    g.ref_sink = join;
    for (auto& k : g.kmers) k.isRef = 1;
    g.kmers.front().uniqueStart = 1;
    g.kmers.back().uniqueEnd = 1;
    std::vector<HaplotypeInfo> out;
    for (auto _ : state) {
        g.enumerateHaplotypes(out, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["paths"] = double(out.size());
}
BENCHMARK(BM_EnumerateHaplotypes)->Unit(benchmark::kMillisecond);

// The checks before timing; false on a wrong result.
bool verify() {
    const RankingWorkload& w = rankingWorkload();
    std::vector<AssemblerBase::HapCoverInfo> ranking;
    AssemblerBase::evaluateHaps(w.list, w.texts, ranking);
    std::set<int> seen;
    for (const auto& r : ranking) seen.insert(r.hapIndex);
    if (ranking.size() != w.haps.size() || seen.size() != w.haps.size()) return false;
    // The seeded containment against a plain substring search of every pair.
    for (const auto& r : ranking) {
        const std::string& hap = w.haps[size_t(r.hapIndex)];
        int covered = 0;
        for (const std::string& read : w.reads)
            covered += memmem(hap.data(), hap.size(), read.data(), read.size()) != nullptr;
        if (covered != r.readsCovered) return false;
    }
    BubbleGraph graph(100);
    std::vector<HaplotypeInfo> out;
    findBestHaplotypes(graph.g, 128, out, 0);
    if (out.size() != 128 || !out[0].isRef || std::fabs(out[0].score - 100 * std::log10(0.75)) > 1e-9) return false;
    std::printf("ranking: best haplotype %d covers %d runs; best path score %.6f over %zu paths\n", ranking[0].hapIndex,
                ranking[0].readsCovered, out[0].score, out.size());
    return true;
}

}  // namespace

}  // namespace path_haplotypes_bench

int main(int argc, char** argv) {
    using namespace path_haplotypes_bench;
    if (!verify()) {
        std::fprintf(stderr, "path_haplotypes_bench: wrong result before timing\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
