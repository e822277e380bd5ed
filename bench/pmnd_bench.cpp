// Per-read covariate keys of the calibration model, the empirical quality
// estimator, and writing a whole calibration table.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/pmnd/AlignQualBase.h"
#include "algo/pmnd/PmndCovariates.h"

namespace pmnd_bench {

namespace {

// Sets the length of each read, the size of the key buffers and the items counted per iteration,
// so the key benchmarks report bases per second.
constexpr int kReadLength = 150;

struct Read {
    std::string bases;
    std::vector<uint8_t> quals;
};

// The fixed seed gives the same reads on every run. About 1 base in 100 is N, the rest are drawn
// evenly from ACGT, and qualities fall in 2 to 41.
std::vector<Read> makeReads(int n) {
    std::mt19937 rng(7);
    std::vector<Read> reads(n);
    for (Read& r : reads) {
        for (int i = 0; i < kReadLength; ++i) {
            r.bases.push_back("ACGTN"[rng() % 100 < 1 ? 4 : rng() % 4]);
            r.quals.push_back(static_cast<uint8_t>(2 + rng() % 40));
        }
    }
    return reads;
}

void BM_ContextKeys(benchmark::State& state) {
    const auto reads = makeReads(256);
    std::vector<int32_t> out(kReadLength);
    const int k = static_cast<int>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index only because makeReads returned 256 reads, a power of two. The
        // increment comes before the (i & 1) test below, so read 0 is passed true, read 1 false,
        // and a given read gets the same flag on every round.
        const Read& r = reads[i++ & 255];
        contextKeys(r.bases.data(), kReadLength, r.quals.data(), k, (i & 1) != 0, 2, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReadLength);
}
BENCHMARK(BM_ContextKeys)->Arg(2)->Arg(3);

void BM_CycleKeys(benchmark::State& state) {
    const auto reads = makeReads(256);
    AlignQualBase m;
    std::vector<int32_t> a(kReadLength), b(kReadLength);
    const int platform = static_cast<int>(state.range(0));
    size_t i = 0;
    for (auto _ : state) {
        const Read& r = reads[i++ & 255];
        PmndCycleKeys keys;
        // The two flags step through all four combinations over four successive reads. The lookup
        // pointer is borrowed from m, which therefore has to outlive the loop.
        cycleKeys(r.bases.data(), kReadLength, platform, (i & 2) != 0, (i & 1) != 0, m.minCycle, m.maxCycle,
                  2 * m.args.maximum_cycle_value + 1, m.args.maximum_cycle_value, m.cycleLookup.get(), a.data(),
                  b.data(), keys);
        benchmark::DoNotOptimize(keys);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kReadLength);
}
BENCHMARK(BM_CycleKeys)->Arg(0)->Arg(5);

void BM_EmpiricalQuality(benchmark::State& state) {
    uint64_t n = 1;
    for (auto _ : state) {
        // Unsigned overflow wraps by definition, which this generator relies on. The shift by 44
        // keeps the top 20 bits, so obs runs from 0 to 1048575, zero included; the low bits of
        // such a generator repeat too soon to be used.
        n = n * 6364136223846793005ull + 1442695040888963407ull;
        const uint64_t obs = n >> 44;
        benchmark::DoNotOptimize(AlignQualBase::empiricalQuality(obs, 93, 30, static_cast<double>(obs % 977) / 100.0));
    }
}
BENCHMARK(BM_EmpiricalQuality);

// A table as a whole-genome run leaves it: 8 read groups, qualities 2..41,
// every context, cycles up to 150 on both reads of a pair.
void BM_WriteTextTable(benchmark::State& state) {
    AlignQualBase m;
    for (int g = 0; g < 8; ++g) {
        const std::string name = "rg" + std::to_string(g);
        m.getRGId(name.c_str(), nullptr, "ILLUMINA");
    }
    // The error counts below go up to 2^36, more than one 32-bit draw could cover.
    std::mt19937_64 rng(3);
    for (size_t s = 0; s < m.slots.size(); ++s) {
        m.tables[s] = m.newTable();
        PmndDataUnit* t = m.tables[s].get();
        for (int e = 0; e < 3; ++e) {
            PmndDataUnit* block = t + m.blockOffset(e);
            const int offset = e == 0 ? 0 : 33;
            // For e of 0 the loop visits qualities 2 to 41. For 1 and 2 both bounds are 45 + 33 =
            // 78, so it runs once.
            const int lo = e == 0 ? 2 : 45 + offset, hi = e == 0 ? 41 : 45 + offset;
            for (int q = lo; q <= hi; ++q) {
                block[1 + q].observations = 1 + rng() % 1000000;
                block[1 + q].errors = rng() % (uint64_t{1} << 36);
                // Cells are laid out row by row, one row per quality, and the last cell of each
                // context row is left as newTable made it.
                for (int c = 0; c + 1 < m.contextWidth(e); ++c) {
                    auto& cell = block[m.contextCellsOffset() + q * m.contextWidth(e) + c];
                    cell.observations = 1 + rng() % 100000;
                    cell.errors = rng() % (uint64_t{1} << 32);
                }
                for (int cyc = -150; cyc <= 150; ++cyc) {
                    if (cyc == 0) continue;
                    // Subtracting minCycle turns a signed cycle into a column from 0: were
                    // minCycle -500, cycle -150 would land in column 350. Cycles -150 to 150 must
                    // fit in the row, or they would spill into a neighbouring quality.
                    auto& cell = block[m.cycleCellsOffset(e) + q * m.cycleWidth() + cyc - m.minCycle];
                    cell.observations = 1 + rng() % 100000;
                    cell.errors = rng() % (uint64_t{1} << 32);
                }
            }
            block[0].observations = 1 + rng() % 100000000;
        }
    }
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char path[] = "/tmp/pmnd_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("mkstemp failed");
        return;
    }
    close(fd);
    for (auto _ : state) m.writeTable(path, false);
    FILE* f = fopen(path, "r");
    fseek(f, 0, SEEK_END);
    // The table does not change between iterations, so the size of the file left by the last write
    // counts for each of them.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ftell(f));
    fclose(f);
    unlink(path);
}
BENCHMARK(BM_WriteTextTable)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace pmnd_bench

BENCHMARK_MAIN();
