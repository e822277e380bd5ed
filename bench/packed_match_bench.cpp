// The packed run counters and checkPartialMatch2 against their byte-by-byte
// twins (one code byte per base, one comparison per base; the tests' oracle).
// Run counters: 100-base stretches of 256 sequence pairs of 300 bases at
// random start indices (so random slots on both sides), half of them with a
// difference inside the stretch; rate in bases compared per ns.
// checkPartialMatch2: 150-base reads at random shifts, a third agreeing
// throughout, the rest with a change every ~25 bases; rate in calls per
// second. Before timing, every result of both sides must be equal; the
// speed-ups are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "RateReporter.h"
#include "algo/sv/PackedMatch.h"
#include "algo/sv/PlainPackedMatch.h"

namespace packed_match_bench {

namespace {

using namespace plain_match;

// Few enough that both sides work from cache, not from memory.
constexpr int kPairs = 256;
constexpr size_t kSeqLen = 300;
constexpr long long kStretch = 100;

// The sequences lie side by side in a pool, as the resolution pass keeps
// them (padding words only at the block ends).
const BASE_BIN_TYPE* intoPool(SeqPool& pool, const Codes& c) {
    const PackedWords w = packCodes(c);
    BASE_BIN_TYPE* words = pool.take(w.size());
    std::copy(w.data(), w.data() + w.size(), words);
    return words;
}

struct Stretch {
    size_t seq, i, j;
};

struct RunWorkload {
    std::vector<Codes> a, b;
    SeqPool pool;
    std::vector<const BASE_BIN_TYPE*> pa, pb;
    std::vector<Stretch> stretches;
    RunWorkload() {
        std::mt19937 rng(21);
        for (int p = 0; p < kPairs; ++p) {
            Codes x(kSeqLen);
            for (auto& c : x) c = uint8_t(rng() & 3);
            size_t i = rng() % (kSeqLen - kStretch), j = rng() % (kSeqLen - kStretch);
            Codes y(kSeqLen);
            for (auto& c : y) c = uint8_t(rng() & 3);
            for (long long k = 0; k < kStretch; ++k) y[j + k] = x[i + k];
            if (p % 2) y[j + rng() % kStretch] ^= 1;
            a.push_back(x);
            b.push_back(y);
            pa.push_back(intoPool(pool, x));
            pb.push_back(intoPool(pool, y));
            stretches.push_back({size_t(p), i, j});
        }
    }
};

const RunWorkload& runWorkload() {
    static const RunWorkload w;
    return w;
}

struct MatchCase {
    size_t base1, len1, len2;
    int shift;
    unsigned minOverlap, splitPos, anchorPos, minRun;
    Codes whole, b;
    const BASE_BIN_TYPE *pw, *pb;
};

const std::vector<MatchCase>& matchWorkload() {
    static const std::vector<MatchCase> cases = [] {
        static SeqPool pool;
        std::mt19937 rng(23);
        std::vector<MatchCase> out;
        for (int r = 0; r < kPairs; ++r) {
            MatchCase c;
            c.base1 = rng() % 64;
            c.len1 = c.len2 = 150;
            c.whole.resize(c.base1 + c.len1);
            for (auto& x : c.whole) x = uint8_t(rng() & 3);
            c.shift = int(rng() % 81) - 40;
            c.b.resize(c.len2);
            for (size_t k = 0; k < c.len2; ++k) {
                long long at = (long long)k + c.shift;
                c.b[k] = at >= 0 && at < (long long)c.len1 ? c.whole[c.base1 + at] : uint8_t(rng() & 3);
                if (r % 3 && rng() % 25 == 0) c.b[k] ^= 2;
            }
            c.minOverlap = 40;
            c.splitPos = 60;
            c.anchorPos = 50 + rng() % 40;
            c.minRun = 10;
            c.pw = intoPool(pool, c.whole);
            c.pb = intoPool(pool, c.b);
            out.push_back(std::move(c));
        }
        return out;
    }();
    return cases;
}

struct MatchResult {
    bool differs;
    unsigned s1, s2, fwd, bwd;
    int overlap;
    bool operator==(const MatchResult&) const = default;
};

MatchResult packedMatch(const MatchCase& c) {
    MatchResult m{};
    m.differs = checkPartialMatch2(c.pw, c.len1, c.base1, c.pb, c.len2, c.shift, m.s1, m.s2, m.overlap, c.minOverlap,
                                   c.splitPos, c.anchorPos, c.minRun, m.fwd, m.bwd);
    return m;
}

MatchResult bytesMatch(const MatchCase& c) {
    MatchResult m{};
    m.differs = plainPartialMatch(c.whole, c.len1, c.base1, c.b, c.len2, c.shift, m.s1, m.s2, m.overlap, c.minOverlap,
                                  c.splitPos, c.anchorPos, c.minRun, m.fwd, m.bwd);
    return m;
}

// Both directions over every stretch; the bases compared are the sum of
// the runs plus the differing base that stops a run.
template <bool Packed>
[[gnu::noinline]] long long runStretches(const RunWorkload& w) {
    long long bases = 0;
    for (const Stretch& s : w.stretches) {
        unsigned f, b;
        if constexpr (Packed) {
            f = countForwardRun(w.pa[s.seq], s.i, w.pb[s.seq], s.j, kStretch);
            b = countBackwardRun(w.pa[s.seq], s.i + kStretch - 1, w.pb[s.seq], s.j + kStretch - 1, kStretch);
        } else {
            f = plainForward(w.a[s.seq], s.i, w.b[s.seq], s.j, kStretch);
            b = plainBackward(w.a[s.seq], s.i + kStretch - 1, w.b[s.seq], s.j + kStretch - 1, kStretch);
        }
        bases += f + b;
    }
    return bases;
}

template <bool Packed>
void BM_RunCounters(benchmark::State& state) {
    const RunWorkload& w = runWorkload();
    long long bases = 0;
    for (auto _ : state) {
        long long n = runStretches<Packed>(w);
        benchmark::DoNotOptimize(n);
        bases += n;
    }
    state.counters["bases/ns"] = benchmark::Counter(double(bases) * 1e-9, benchmark::Counter::kIsRate);
}

template <bool Packed>
[[gnu::noinline]] unsigned matchAll(const std::vector<MatchCase>& cases) {
    unsigned accepted = 0;
    for (const MatchCase& c : cases) accepted += !(Packed ? packedMatch(c) : bytesMatch(c)).differs;
    return accepted;
}

template <bool Packed>
void BM_PartialMatch(benchmark::State& state) {
    const auto& cases = matchWorkload();
    for (auto _ : state) {
        unsigned accepted = matchAll<Packed>(cases);
        benchmark::DoNotOptimize(accepted);
    }
    state.counters["calls/s"] =
        benchmark::Counter(double(cases.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

}  // namespace packed_match_bench

int main(int argc, char** argv) {
    using namespace packed_match_bench;
    const RunWorkload& w = runWorkload();
    for (const Stretch& s : w.stretches) {
        unsigned f = countForwardRun(w.pa[s.seq], s.i, w.pb[s.seq], s.j, kStretch);
        unsigned b = countBackwardRun(w.pa[s.seq], s.i + kStretch - 1, w.pb[s.seq], s.j + kStretch - 1, kStretch);
        if (f != plainForward(w.a[s.seq], s.i, w.b[s.seq], s.j, kStretch) ||
            b != plainBackward(w.a[s.seq], s.i + kStretch - 1, w.b[s.seq], s.j + kStretch - 1, kStretch)) {
            std::fprintf(stderr, "packed_match_bench: run counts differ from the byte comparer's (pair %zu)\n", s.seq);
            return 1;
        }
    }
    unsigned accepted = 0;
    for (const MatchCase& c : matchWorkload()) {
        MatchResult m = packedMatch(c);
        if (!(m == bytesMatch(c))) {
            std::fprintf(stderr, "packed_match_bench: checkPartialMatch2 differs from the byte comparer's\n");
            return 1;
        }
        accepted += !m.differs;
    }
    std::printf("%u of %zu overlaps accepted\n", accepted, matchWorkload().size());
    // Under callgrind: each workload once per side, for instruction counts
    // that the load of a shared machine does not blur.
    if (argc > 1 && std::string(argv[1]) == "--once") {
        long long n = 0;
        for (int r = 0; r < 10; ++r)
            n += runStretches<true>(w) + runStretches<false>(w) + matchAll<true>(matchWorkload()) +
                 matchAll<false>(matchWorkload());
        benchmark::DoNotOptimize(n);
        return 0;
    }

    benchmark::RegisterBenchmark("RunCounters/packed", BM_RunCounters<true>);
    benchmark::RegisterBenchmark("RunCounters/bytes", BM_RunCounters<false>);
    benchmark::RegisterBenchmark("PartialMatch/packed", BM_PartialMatch<true>);
    benchmark::RegisterBenchmark("PartialMatch/bytes", BM_PartialMatch<false>);
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"bases/ns", "calls/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nspeed-up of the packed comparison over the byte-by-byte one:\n");
    for (const char* what : {"RunCounters", "PartialMatch"}) {
        auto ours = reporter.rates.find(std::string(what) + "/packed");
        auto peer = reporter.rates.find(std::string(what) + "/bytes");
        if (ours == reporter.rates.end() || peer == reporter.rates.end()) continue;
        std::printf("  %-13s %6.2fx  (%.4g vs %.4g %s)\n", what, ours->second / peer->second, ours->second,
                    peer->second, std::string(what) == "RunCounters" ? "bases/ns" : "calls/s");
    }
    return 0;
}
