// The feature-graph assembler against the read-threading assembler on the
// same active regions: regions of 300 and 600 bases at 30x and 300x, each
// assembled from its read clips (the read-threading side builds its
// sequence list from the clips with addReads, k-mer sizes 10 and 25, prune
// factor 2, as its callers do). Prints regions per second of both and their
// ratio.
//
// The regions are simulated here: a random reference, two haplotypes with
// three events each (SNPs, insertions and deletions of 1 to 3 bases; one
// shared), and reads of 101 bases drawn evenly from both with 0.2 %
// substitution errors, each aligned to the reference through its
// haplotype's known placement. Before timing, the read-threading assembler
// must return both true haplotypes of every region and the feature-graph
// assembler every true event (its haplotypes join only the alleles that
// one read spans, and the events lie further apart).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "RateReporter.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeAlign.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/ReadSequenceList.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace feature_graph_bench {

namespace {

constexpr int kReadLength = 101;
constexpr int32_t kRegionStart = 100000;
const std::vector<int> kSizes = {10, 25};
const std::vector<int> kLengths = {300, 600};
const std::vector<int> kDepths = {30, 300};

// A haplotype base and the reference offset it stands on (-1 inserted).
struct Placed {
    char base;
    int32_t ref;
};
using PlacedHaplotype = std::vector<Placed>;

std::string basesOf(const PlacedHaplotype& h) {
    std::string s;
    for (const Placed& p : h) s += p.base;
    return s;
}

struct Workload {
    std::string ref;
    std::vector<std::string> haplotypes;  // the two true ones
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<ReadClip> clips;
    GenomeLoc loc;
    Haplotype refHaplotype;
    ReadGroup group;
};

PlacedHaplotype withEvent(std::mt19937& rng, PlacedHaplotype h, int at) {
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const std::string acgt = "ACGT";
    switch (pick(0, 2)) {
        case 0:
            h[size_t(at)].base = acgt[(acgt.find(h[size_t(at)].base) + size_t(pick(1, 3))) % 4];
            break;
        case 1:
            h.erase(h.begin() + at, h.begin() + at + pick(1, 3));
            break;
        default:
            for (int i = pick(1, 3); i > 0; --i) h.insert(h.begin() + at, Placed{acgt[size_t(pick(0, 3))], -1});
    }
    return h;
}

// A read of `n` placed bases from `from` on: its record with the cigar of
// the placement (its first and last bases must stand on the reference).
std::unique_ptr<BAMRead> makeRead(const PlacedHaplotype& h, size_t from, const std::string& bases, int index,
                                  ReadGroup* group) {
    std::vector<uint32_t> cigar;
    auto append = [&](uint32_t len, uint32_t op) {
        if (!cigar.empty() && (cigar.back() & 0xf) == op)
            cigar.back() += len << 4;
        else
            cigar.push_back(len << 4 | op);
    };
    int32_t last = h[from].ref - 1;
    for (size_t i = from; i < from + bases.size(); ++i) {
        if (h[i].ref < 0) {
            append(1, BAM_CINS);
            continue;
        }
        if (h[i].ref > last + 1) append(uint32_t(h[i].ref - last - 1), BAM_CDEL);
        append(1, BAM_CMATCH);
        last = h[i].ref;
    }
    std::string name = "r";
    name += std::to_string(index);
    const std::vector<uint8_t> quals(bases.size(), 30);
    BamRecordPtr b = makeBamRecord();
    const int pos = kRegionStart + h[from].ref, end = kRegionStart + last + 1;
    if (bam_build_record(b.get(), name.c_str(), int(name.size()), 0, 0, pos, end, 60, int(cigar.size()), cigar.data(),
                         -1, -1, 0, int(bases.size()), bases.c_str(), quals.data(), 0, nullptr) != 0)
        return nullptr;
    return std::make_unique<BAMRead>(b.get(), group, false, 0);
}

std::unique_ptr<Workload> makeWorkload(int length, int depth) {
    auto w = std::make_unique<Workload>();
    w->group.sample = "sample";
    std::mt19937 rng(uint32_t(length * 1000 + depth));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    PlacedHaplotype ref;
    for (int i = 0; i < length; ++i) ref.push_back({"ACGT"[pick(0, 3)], int32_t(i)});
    w->ref = basesOf(ref);
    // Events placed from the right end down, so earlier positions stay put;
    // the first is shared by both haplotypes.
    const int step = length / 4;
    const PlacedHaplotype shared = withEvent(rng, ref, 3 * step + pick(0, step / 2));
    const PlacedHaplotype haps[2] = {
        withEvent(rng, withEvent(rng, shared, 2 * step + pick(0, step / 2)), step),
        withEvent(rng, withEvent(rng, shared, 2 * step + step / 2 + pick(0, step / 4)), step + step / 2)};
    for (const PlacedHaplotype& h : haps) w->haplotypes.push_back(basesOf(h));
    const int reads = depth * length / kReadLength;
    for (int r = 0; r < reads; ++r) {
        const PlacedHaplotype& h = haps[r % 2];
        size_t from;
        do from = size_t(pick(0, int(h.size()) - kReadLength));
        while (h[from].ref < 0 || h[from + kReadLength - 1].ref < 0);
        std::string bases = basesOf(PlacedHaplotype(h.begin() + long(from), h.begin() + long(from) + kReadLength));
        for (char& c : bases)
            if (pick(0, 999) < 2) c = "ACGT"[(std::string("ACGT").find(c) + size_t(pick(1, 3))) % 4];
        std::unique_ptr<BAMRead> read = makeRead(h, from, bases, r, &w->group);
        if (!read) return nullptr;
        w->reads.push_back(std::move(read));
    }
    w->loc = GenomeLoc{kRegionStart, kRegionStart + length, "chrB"};
    w->refHaplotype = Haplotype::reference(w->ref.c_str(), w->ref.size(), w->loc);
    ReadClip c;
    for (const auto& r : w->reads)
        if (r->makeClip(Locus(w->loc.start), Locus(w->loc.stop), 0, c, 0)) w->clips.push_back(c);
    std::sort(w->clips.begin(), w->clips.end());
    return w;
}

const Workload& workload(int length, int depth) {
    static std::map<std::pair<int, int>, std::unique_ptr<Workload>> made;
    auto& w = made[{length, depth}];
    if (!w) w = makeWorkload(length, depth);
    return *w;
}

void assembleFeatureGraph(const Workload& w, AssemblyResultSet& set) {
    static const FeatureGraphParam param;
    FeatureGraphAssembler assembler(&param, 0);
    assembler.assemble(&w.refHaplotype, w.clips, set);
}

void assembleReadThreading(const Workload& w, AssemblyResultSet& set) {
    HCLocalAssembler assembler;
    assembler.kmerSizes = &kSizes;
    assembler.minBaseQuality = 10;
    std::unique_ptr<GRAPH::ReadSequenceList> list =
        assembler.addReads(w.clips, &w.refHaplotype, {}, nullptr, kSizes.front());
    assembler.pruneFactor = 2;
    assembler.runLocalAssembly(*list, &w.refHaplotype, set);
}

template <void (*Assemble)(const Workload&, AssemblyResultSet&)>
void benchAssemble(benchmark::State& state) {
    const Workload& w = workload(int(state.range(0)), int(state.range(1)));
    int haplotypes = 0;
    for (auto _ : state) {
        AssemblyResultSet set;
        Assemble(w, set);
        haplotypes = set.getHaplotypeCount();
        benchmark::DoNotOptimize(set.haplotypeList.data());
    }
    state.counters["regions/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["haplotypes"] = double(haplotypes);
    state.counters["reads"] = double(w.reads.size());
}

// The events of a haplotype against the region's reference, each as
// "start-stop:allele".
std::set<std::string> eventsOf(const Workload& w, const std::string& bases) {
    Haplotype h(bases.data(), bases.size(), w.loc);
    std::set<std::string> out;
    if (!alignHaplotypeToRef(w.ref.data(), int32_t(w.ref.size()), bases.data(), int32_t(bases.size()), h.cigar))
        return {"unaligned"};
    std::vector<Event> events;
    h.getEvents(w.refHaplotype, events);
    for (const Event& e : events)
        out.insert(std::to_string(e.loc.start) + "-" + std::to_string(e.loc.stop) + ":" + std::string(e.allele()));
    return out;
}

// The read-threading assembler must return both true haplotypes. The
// feature-graph assembler phases only alleles that reads join, and the
// events of a region lie further apart than a read: every true event must
// be in one of its haplotypes.
bool verify() {
    for (int length : kLengths) {
        for (int depth : kDepths) {
            const Workload& w = workload(length, depth);
            AssemblyResultSet threaded;
            assembleReadThreading(w, threaded);
            for (const std::string& truth : w.haplotypes) {
                bool found = false;
                for (const auto& h : threaded.haplotypeList) found = found || truth == h->bases;
                if (!found) {
                    std::fprintf(stderr, "%d bases at %dx, read threading: true haplotype %s not assembled\n", length,
                                 depth, truth.c_str());
                    return false;
                }
            }
            AssemblyResultSet featured;
            assembleFeatureGraph(w, featured);
            std::set<std::string> found;
            for (const auto& h : featured.haplotypeList) {
                const std::set<std::string> events = eventsOf(w, std::string(h->bases, h->len));
                found.insert(events.begin(), events.end());
            }
            for (const std::string& truth : w.haplotypes) {
                for (const std::string& event : eventsOf(w, truth)) {
                    if (!found.count(event)) {
                        std::fprintf(stderr, "%d bases at %dx, feature graph: true event %s not assembled\n", length,
                                     depth, event.c_str());
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

}  // namespace

}  // namespace feature_graph_bench

int main(int argc, char** argv) {
    using namespace feature_graph_bench;
    if (!verify()) {
        std::fprintf(stderr, "feature_graph_bench: wrong result before timing\n");
        return 1;
    }
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
    };
    for (const Entry& e : {Entry{"Assemble/feature_graph", benchAssemble<assembleFeatureGraph>},
                           Entry{"Assemble/read_threading", benchAssemble<assembleReadThreading>}}) {
        auto* b =
            benchmark::RegisterBenchmark(e.name, e.fn)->ArgNames({"bases", "depth"})->Unit(benchmark::kMillisecond);
        for (int length : kLengths)
            for (int depth : kDepths) b->Args({length, depth});
    }
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"regions/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nregions/s of the feature graph over read threading (above 1: the feature graph is faster):\n");
    for (int length : kLengths)
        for (int depth : kDepths) {
            const std::string suffix = "/bases:" + std::to_string(length) + "/depth:" + std::to_string(depth);
            const auto ours = reporter.rates.find("Assemble/feature_graph" + suffix);
            const auto peer = reporter.rates.find("Assemble/read_threading" + suffix);
            if (ours == reporter.rates.end() || peer == reporter.rates.end()) continue;
            std::printf("  %d bases at %3dx: %6.2fx  (%.4g vs %.4g regions/s)\n", length, depth,
                        ours->second / peer->second, ours->second, peer->second);
        }
    benchmark::Shutdown();
    return 0;
}
