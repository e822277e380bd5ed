// Times simplifyGraph on sequence graphs as the read-threading assembler
// makes them: a reference path of one-base vertices after a leading k-mer,
// with 10 to 200 bubbles (a substitution, an insertion or a deletion, each
// branch of one to three bases that may repeat the reference's) joined back
// a few bases on. Reports the passes per call and the vertices left.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "algo/assembler/SeqGraph.h"
#include "algo/assembler/SeqGraphSimplify.h"

namespace seq_graph_simplify_bench {

namespace {

using GRAPH::SeqGraph;

void buildBubbles(SeqGraph& g, int bubbles, uint32_t seed) {
    std::mt19937 rng(seed);
    auto add = [&](const std::string& seq) {
        GRAPH::SeqStringVertex v;
        v.sequence = seq;
        v.id = (*g.vertexCounter)++;
        return g.addVertex(v);
    };
    auto base = [&] { return std::string(1, "ACGT"[rng() % 4]); };
    const int spacing = 12;
    const int length = bubbles * spacing + 8;
    std::vector<SeqGraph::Vertex> ref;
    ref.push_back(add("ACGTACGTACGTACGTACGTACGTA"));
    for (int i = 1; i < length; ++i) {
        ref.push_back(add(base()));
        g.addEdge(ref[i - 1], ref[i], GRAPH::SimpleEdge(20, true));
    }
    for (int b = 0; b < bubbles; ++b) {
        const int from = 1 + b * spacing + int(rng() % 4);
        const int kind = int(rng() % 3);
        const int to = from + (kind == 1 ? 1 : 2) + int(rng() % 2);
        const int bases = kind == 2 ? 0 : 1 + int(rng() % 3);
        SeqGraph::Vertex prev = ref[from];
        for (int j = 0; j < bases; ++j) {
            const SeqGraph::Vertex v = add(rng() % 2 ? g.vertexData(ref[from + 1 + j]).sequence : base());
            g.addEdge(prev, v, GRAPH::SimpleEdge(3, false));
            prev = v;
        }
        g.addEdge(prev, ref[to], GRAPH::SimpleEdge(3, false));
    }
}

void BM_SimplifyGraph(benchmark::State& state) {
    const int bubbles = int(state.range(0));
    int64_t passes = 0, calls = 0, left = 0, endless = 0;
    for (auto _ : state) {
        state.PauseTiming();
        int32_t counter = 0;
        SeqGraph graph(25, &counter);
        buildBubbles(graph, bubbles, uint32_t(calls + 1));
        state.ResumeTiming();
        try {
            GRAPH::simplifyGraphWith(false, graph, "b_", 2147483647,
                                     [&](SeqGraph& g, int32_t i, const std::string& prefix, bool dump) {
                                         ++passes;
                                         return GRAPH::simplifyPass(g, i, prefix, dump);
                                     });
        } catch (const std::runtime_error&) {
            ++endless;
        }
        ++calls;
        left += int64_t(boost::num_vertices(graph));
        benchmark::DoNotOptimize(graph);
    }
    state.counters["passes_per_call"] = double(passes) / double(calls);
    state.counters["vertices_left"] = double(left) / double(calls);
    state.counters["endless_calls"] = double(endless);
    state.counters["bubbles_per_s"] = benchmark::Counter(double(calls) * bubbles, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SimplifyGraph)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace seq_graph_simplify_bench

BENCHMARK_MAIN();
