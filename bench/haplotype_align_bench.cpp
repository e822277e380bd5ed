// Haplotype-to-reference alignment speed: the haplotypes of one region, in
// sorted order, aligned
// - in the workspace with the incremental aligner and its resume values
//   (alignHaplotypeToRefInWorkspace; the workspace prepared once per pass);
// - one by one with alignHaplotypeToRef (prefix aligner, padded copies);
// - one by one with plain `align` (SOFTCLIP) on the padded texts.
// Regions of 300 and 600 bases with 17, 32, 64 and 128 haplotypes, each a
// few SNPs and indels away from the reference.
//
// Before timing, the workspace form must accept the same haplotypes with the
// same cigars as the one-by-one form on every region. At the end the ratios
// of haplotypes per second are printed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/HaplotypeAlign.h"
#include "algo/assembler/SmithWaterman.h"

#include "RateReporter.h"
#include "algo/assembler/HaplotypeResume.h"

namespace haplotype_align_bench {

namespace {

using namespace SMITHWATERMAN;
using olvex::test::Resume;
using olvex::test::resumeValues;

constexpr int kRefLens[] = {300, 600};
constexpr int kCounts[] = {17, 32, 64, 128};

// One test case. haps, padded and resume share their index, and longest is the length of the
// longest haplotype without padding, used to size the workspace.
struct Region {
    std::string ref, paddedRef;
    std::vector<std::string> haps, padded;  // sorted
    std::vector<Resume> resume;
    int32_t longest = 0;
};

// Haplotypes made of a few shared events (as assembled paths of one region
// combine a handful of variants), each with one to four of them.
Region makeRegion(int refLen, int count) {
    // The seed comes from the two parameters, 300017 for 300 bases and 17 haplotypes, so each case
    // differs from the others but is the same on each run.
    std::mt19937 rng(uint32_t(refLen * 1000 + count));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    Region g;
    for (int i = 0; i < refLen; ++i) g.ref += "ACGT"[pick(0, 3)];
    struct Variant {
        int at, kind, len;
        std::string ins;
    };
    std::vector<Variant> variants;
    // Variants start at least 15 bases apart and are at most 5 long, so two different ones never
    // touch. The margins keep them away from both ends of the reference.
    for (int at = pick(15, 40); at < refLen - 15; at += pick(15, 40)) {
        Variant v{at, pick(0, 2), pick(1, 5), ""};
        for (int i = 0; i < v.len; ++i) v.ins += "ACGT"[pick(0, 3)];
        variants.push_back(v);
    }
    std::vector<std::string> haps;
    while (int(haps.size()) < count) {
        std::string h = g.ref;
        std::vector<Variant> chosen;
        for (int n = pick(1, 4); n > 0; --n) chosen.push_back(variants[size_t(pick(0, int(variants.size()) - 1))]);
        // Applied from the highest position down, so that an insertion or deletion does not shift
        // the positions still to be edited: 3 bases inserted at 200 leave position 50 where it
        // was.
        std::sort(chosen.begin(), chosen.end(), [](const Variant& a, const Variant& b) { return a.at > b.at; });
        int last = refLen + 100;
        for (const Variant& v : chosen) {
            // Given the spacing above, this drops a variant drawn twice; applied again, a SNP
            // could turn back into the reference base.
            if (v.at + v.len + 1 >= last) continue;  // overlapping or repeated: keep the later one only
            last = v.at;
            // Kind 0 is a SNP that always changes the base (A becomes C, others become A), kind 1
            // inserts before the position, and kind 2 deletes from it.
            if (v.kind == 0)
                h[size_t(v.at)] = h[size_t(v.at)] == 'A' ? 'C' : 'A';
            else if (v.kind == 1)
                h.insert(size_t(v.at), v.ins);
            else
                h.erase(size_t(v.at), size_t(v.len));
        }
        // A repeated sequence is dropped and another drawn, so the region ends with exactly count
        // distinct haplotypes.
        if (std::find(haps.begin(), haps.end(), h) == haps.end()) haps.push_back(h);
    }
    std::vector<Haplotype> objs;
    for (const std::string& h : haps) objs.emplace_back(h.c_str(), h.size(), GenomeLoc{});
    // Pointers are taken only after objs is complete, as growth of the vector would move the
    // objects.
    std::vector<const Haplotype*> order;
    for (const Haplotype& o : objs) order.push_back(&o);
    std::sort(order.begin(), order.end(), haplotypeSequenceLess);
    for (const Haplotype* o : order) {
        g.haps.emplace_back(o->bases, o->len);
        g.padded.push_back(ALIGN_PADDING + g.haps.back() + ALIGN_PADDING);
        g.longest = std::max(g.longest, int32_t(o->len));
    }
    g.paddedRef = ALIGN_PADDING + g.ref + ALIGN_PADDING;
    // Computed over the padded texts in sorted order. Each value belongs to its place in that
    // order, so sorting or changing the list later would make the values wrong.
    g.resume = resumeValues(g.padded);
    return g;
}

// Builds each region once and keeps it. verify() asks for all eight before the timing, so no
// benchmark pays for building them, and references into a std::map stay valid when others are
// added.
const Region& region(int refLen, int count) {
    static std::map<std::pair<int, int>, Region> cache;
    auto it = cache.find({refLen, count});
    if (it == cache.end()) it = cache.emplace(std::make_pair(refLen, count), makeRegion(refLen, count)).first;
    return it->second;
}

// One timed pass with the workspace. Preparing it is part of the pass, and the haplotypes are
// visited in sorted order, which the resume values rely on. The sum only makes the results used.
int64_t workspacePass(const Region& g, AlignWorkspace& ws, Cigar& cigar) {
    int64_t sum = 0;
    prepareAlignWorkspace(ws, int32_t(g.ref.size()), g.longest);
    for (size_t k = 0; k < g.haps.size(); ++k) {
        const Resume& r = g.resume[k];
        sum += alignHaplotypeToRefInWorkspace(g.ref.data(), int32_t(g.ref.size()), g.haps[k].data(),
                                              int32_t(g.haps[k].size()), r.b, r.c, r.d, r.e, g.longest, cigar, ws);
        sum += int64_t(cigar.size());
    }
    return sum;
}

// The same haplotypes with no state carried over but the cigar object, so their order does not
// matter here.
int64_t singlePass(const Region& g, Cigar& cigar) {
    int64_t sum = 0;
    for (const std::string& h : g.haps) {
        sum += alignHaplotypeToRef(g.ref.data(), int32_t(g.ref.size()), h.data(), int32_t(h.size()), cigar);
        sum += int64_t(cigar.size());
    }
    return sum;
}

// Aligns the padded texts directly and adds up the scores, so its sum is not comparable with those
// of the other two passes.
int64_t plainPass(const Region& g, SWPairwiseAlignment& aligner, Cigar& cigar) {
    int64_t sum = 0;
    for (const std::string& q : g.padded) {
        // The cigar object is reused through the result's pointer, so it is emptied before each
        // alignment.
        cigar.clear();
        AlignResult result;
        result.cigar = &cigar;
        aligner.align(&result, g.paddedRef.data(), int32_t(g.paddedRef.size()), q.data(), int32_t(q.size()),
                      &DEFAULT_ALIGN_SCORES, nullptr, 0);
        sum += result.score;
    }
    return sum;
}

// Runs both forms over each region and returns false if any haplotype differs. It goes on after a
// mismatch, so that one run reports them all.
bool verify() {
    bool ok = true;
    for (int refLen : kRefLens)
        for (int count : kCounts) {
            const Region& g = region(refLen, count);
            AlignWorkspace ws;
            // Once per region, as in the timed pass, so the check covers the workspace as it is
            // carried from one haplotype to the next.
            prepareAlignWorkspace(ws, int32_t(g.ref.size()), g.longest);
            int accepted = 0;
            for (size_t k = 0; k < g.haps.size(); ++k) {
                const Resume& r = g.resume[k];
                Cigar a, b;
                const bool okA =
                    alignHaplotypeToRefInWorkspace(g.ref.data(), int32_t(g.ref.size()), g.haps[k].data(),
                                                   int32_t(g.haps[k].size()), r.b, r.c, r.d, r.e, g.longest, a, ws);
                const bool okB = alignHaplotypeToRef(g.ref.data(), int32_t(g.ref.size()), g.haps[k].data(),
                                                     int32_t(g.haps[k].size()), b);
                accepted += okA;
                // Cigars are compared only when both forms accept; for a haplotype that both
                // reject, their contents do not count.
                if (okA != okB || (okA && a != b)) {
                    std::fprintf(stderr, "region %d/%d haplotype %zu: workspace %s %s, single %s %s\n", refLen, count,
                                 k, okA ? "accepts" : "rejects", a.toString().c_str(), okB ? "accepts" : "rejects",
                                 b.toString().c_str());
                    ok = false;
                }
            }
            std::printf("region %d bases, %d haplotypes: %d accepted by both forms\n", refLen, count, accepted);
        }
    return ok;
}

// Shared timing loop: pass handles the whole region once per iteration, and the region is looked
// up before the clock starts.
template <class Pass>
void runPasses(benchmark::State& state, Pass pass) {
    const Region& g = region(int(state.range(0)), int(state.range(1)));
    double haplotypes = 0;
    int64_t checksum = 0;
    for (auto _ : state) {
        checksum += pass(g);
        haplotypes += double(g.haps.size());
    }
    // Keeps the compiler from dropping the alignments as unused work.
    benchmark::DoNotOptimize(checksum);
    // kIsRate divides the total by the measured time: 10 iterations over 64 haplotypes in 2
    // seconds give 320 per second.
    state.counters["haplotypes/s"] = benchmark::Counter(haplotypes, benchmark::Counter::kIsRate);
}

void benchWorkspace(benchmark::State& state) {
    // Lives outside the timing loop, so later iterations reuse the same workspace object.
    AlignWorkspace ws;
    Cigar cigar;
    runPasses(state, [&](const Region& g) { return workspacePass(g, ws, cigar); });
}

void benchSingle(benchmark::State& state) {
    Cigar cigar;
    runPasses(state, [&](const Region& g) { return singlePass(g, cigar); });
}

void benchPlain(benchmark::State& state) {
    // Built once, so constructing the aligner is not part of the measured time.
    SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
    Cigar cigar;
    runPasses(state, [&](const Region& g) { return plainPass(g, aligner, cigar); });
}

}  // namespace

}  // namespace haplotype_align_bench

int main(int argc, char** argv) {
    using namespace haplotype_align_bench;
    // Must come first: a speed ratio means nothing if the two forms disagree.
    if (!verify()) {
        std::fprintf(stderr, "haplotype_align_bench: the workspace form differs from the single form; nothing timed\n");
        return 1;
    }
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
    };
    for (const Entry& e : {Entry{"HapAlign/workspace", benchWorkspace}, Entry{"HapAlign/single", benchSingle},
                           Entry{"HapAlign/align", benchPlain}}) {
        // The argument names become part of the benchmark's name, such as
        // HapAlign/workspace/ref:300/haps:17. The ratio table below rebuilds these names to look
        // up the rates, so both must change together.
        auto* b = benchmark::RegisterBenchmark(e.name, e.fn)->ArgNames({"ref", "haps"})->Unit(benchmark::kMillisecond);
        for (int refLen : kRefLens)
            for (int count : kCounts) b->Args({refLen, count});
    }
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"haplotypes/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nhaplotypes/s of the workspace form over each peer's (above 1: the workspace is faster):\n");
    for (int refLen : kRefLens)
        for (int count : kCounts) {
            const std::string suffix = "/ref:" + std::to_string(refLen) + "/haps:" + std::to_string(count);
            const auto ours = reporter.rates.find("HapAlign/workspace" + suffix);
            // A benchmark left out by a filter flag has no rate, so its row is skipped instead of
            // reading past the map's end.
            if (ours == reporter.rates.end()) continue;
            for (const char* peer : {"single", "align"}) {
                const auto other = reporter.rates.find(std::string("HapAlign/") + peer + suffix);
                if (other == reporter.rates.end()) continue;
                // Rates of 5000 for the workspace and 2000 for the peer print as 2.50x.
                std::printf("  ref %d, %3d haplotypes vs %-6s: %5.2fx  (%.4g vs %.4g haplotypes/s)\n", refLen, count,
                            peer, ours->second / other->second, ours->second, other->second);
            }
        }
    benchmark::Shutdown();
    return 0;
}
