// Read-threading assembly of one active region (HCLocalAssembler with the
// k-mer sizes 10 and 25, prune factor 2), per region of 300 and 600 bases
// at 30x and 300x depth: regions per second, and each named timer's share
// of the region's time (its wall time over the sum of the three top-level
// timers "assemble", "checkGraph" and "findHaplotype").
//
// The regions are simulated here: a random reference, two haplotypes with
// three events each (SNPs, insertions and deletions of 1 to 3 bases; one
// shared), and reads of 101 bases drawn evenly from both with 0.2 %
// substitution errors. Before timing, both true haplotypes must be among
// the assembled ones. There is no peer program: the figures are the
// baseline the later assembler work compares against.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "TwoHaplotypes.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/ProfileTimer.h"

namespace local_assembler_bench {

namespace {

constexpr int kReadLength = 101;
const std::vector<int> kSizes = {10, 25};
const char* const kSample = "sample";

struct Workload {
    std::string ref;
    std::vector<std::string> haplotypes;  // the two true ones
    std::vector<std::string> reads;
    GRAPH::ReadSequenceList list;
    GenomeLoc loc;
    Haplotype refHaplotype;
};

std::unique_ptr<Workload> makeWorkload(int length, int depth) {
    auto w = std::make_unique<Workload>();
    std::mt19937 rng(uint32_t(length * 1000 + depth));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    makeTwoHaplotypes(rng, length, w->ref, w->haplotypes);
    const int reads = depth * length / kReadLength;
    for (int r = 0; r < reads; ++r) {
        const std::string& hap = w->haplotypes[size_t(r % 2)];
        std::string read = hap.substr(size_t(pick(0, int(hap.size()) - kReadLength)), kReadLength);
        for (char& c : read)
            if (pick(0, 999) < 2) c = "ACGT"[(std::string("ACGT").find(c) + size_t(pick(1, 3))) % 4];
        w->reads.push_back(std::move(read));
    }
    w->loc = GenomeLoc{100000, 100000 + length, "chrB"};
    w->refHaplotype = Haplotype::reference(w->ref.c_str(), w->ref.size(), w->loc);
    w->list.minLength = kSizes.front();
    w->list.appendEntry("ref", GRAPH::kUnnamedSample, reinterpret_cast<const uint8_t*>(w->ref.data()), 0, length, 1,
                        true);
    for (const std::string& read : w->reads)
        w->list.appendEntry("read", kSample, reinterpret_cast<const uint8_t*>(read.data()), 0, kReadLength, 1, false);
    return w;
}

const Workload& workload(int length, int depth) {
    static std::map<std::pair<int, int>, std::unique_ptr<Workload>> made;
    auto& w = made[{length, depth}];
    if (!w) w = makeWorkload(length, depth);
    return *w;
}

int assemble(const Workload& w, AssemblyResultSet& set) {
    HCLocalAssembler assembler;
    assembler.kmerSizes = &kSizes;
    assembler.pruneFactor = 2;
    assembler.runLocalAssembly(w.list, &w.refHaplotype, set);
    return set.getHaplotypeCount();
}

// Per case: timer name -> wall microseconds of the last timed batch.
std::map<std::string, std::map<std::string, double>> timerWall;

std::map<std::string, double> takeTimers() {
    std::ostringstream out;
    ProfileTimer::report(out, true);
    std::map<std::string, double> wall;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.rfind(": ");
        if (colon == std::string::npos || line.compare(0, 8, "overall:") == 0) continue;
        unsigned long long calls = 0, u = 0, um = 0, s = 0, sm = 0, r = 0, rm = 0;
        if (std::sscanf(line.c_str() + colon + 2, "%llu calls %llu.%llu user %llu.%llu sys %llu.%llu real", &calls, &u,
                        &um, &s, &sm, &r, &rm) == 7)
            wall[line.substr(0, colon)] = double(r) * 1e6 + double(rm) * 1e3;
    }
    return wall;
}

void BM_Assemble(benchmark::State& state) {
    const int length = int(state.range(0)), depth = int(state.range(1));
    const Workload& w = workload(length, depth);
    takeTimers();
    int haplotypes = 0;
    for (auto _ : state) {
        AssemblyResultSet set;
        haplotypes = assemble(w, set);
        benchmark::DoNotOptimize(set.haplotypeList.data());
    }
    timerWall[std::to_string(length) + " bases at " + std::to_string(depth) + "x"] = takeTimers();
    state.counters["regions/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["haplotypes"] = double(haplotypes);
    state.counters["reads"] = double(w.reads.size());
}
BENCHMARK(BM_Assemble)
    ->ArgNames({"bases", "depth"})
    ->Args({300, 30})
    ->Args({300, 300})
    ->Args({600, 30})
    ->Args({600, 300})
    ->Unit(benchmark::kMillisecond);

bool verify() {
    for (int length : {300, 600}) {
        for (int depth : {30, 300}) {
            const Workload& w = workload(length, depth);
            AssemblyResultSet set;
            assemble(w, set);
            for (const std::string& truth : w.haplotypes) {
                bool found = false;
                for (const auto& h : set.haplotypeList) found = found || truth == h->bases;
                if (!found) {
                    std::fprintf(stderr, "%d bases at %dx: true haplotype %s not assembled\n", length, depth,
                                 truth.c_str());
                    return false;
                }
            }
        }
    }
    takeTimers();
    return true;
}

void printShares() {
    std::printf("\nshare of each named timer in the region's time (wall, nested timers overlap):\n");
    for (const auto& [name, wall] : timerWall) {
        double total = 0;
        for (const char* top : {"\"assemble\"", "\"checkGraph\"", "\"findHaplotype\""})
            if (wall.count(top)) total += wall.at(top);
        std::printf("%s\n", name.c_str());
        if (total <= 0) continue;
        for (const auto& [timer, us] : wall) std::printf("  %-34s %6.1f %%\n", timer.c_str(), 100.0 * us / total);
    }
}

}  // namespace

}  // namespace local_assembler_bench

int main(int argc, char** argv) {
    using namespace local_assembler_bench;
    if (!verify()) {
        std::fprintf(stderr, "local_assembler_bench: wrong result before timing\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printShares();
    return 0;
}
