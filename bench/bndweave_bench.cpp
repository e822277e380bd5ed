// The breakend pair search of Bndweave (load excluded) on synthetic single
// breakends: n/2 mated pairs of 30- to 60-base haplotypes, a tenth with
// inserted bases, spread over one 200 Mb contig. Arguments: breakends,
// threads (1: one search on the caller; more: the pool's runs of 100 with
// threads - 1 workers beside the caller). Counter "adjacencies" is what the
// search found, "mated" the breakends that got a mate (every one should).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/sv/Bndweave.h"
#include "base/coop/thread_coop.h"
#include "readdata/FastaReference.h"
#include "readdata/vcf/VCFWriter.h"

namespace bndweave_bench {

namespace {

// Times Bndweave's solve() on generated input whose pairing is known in advance. breakendVcf() and
// reference() write their files into the directory of workDir() on first use and return the same
// paths later, so runs with equal input size share one VCF. BM_PairSearch then builds and loads a
// fresh Bndweave in each iteration with the timer paused, times solve() alone, and counts the
// results with the timer paused again.
constexpr uint32_t kContigLength = 200000000;

// Reads s backwards and swaps each base, so AAC gives GTT. Input must be A, C, G and T only: any
// other character becomes A.
std::string reverseComplement(const std::string& s) {
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return out;
}

std::string workDir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "bndweave_bench_XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    return dir;
}

// A reference of N bases with its .fai.
std::string reference() {
    static const std::string path = [] {
        const std::string fa = workDir() + "/ref.fa";
        FILE* f = fopen(fa.c_str(), "w");
        fputs(">chr1\n", f);
        const std::string line(100, 'N');
        for (uint32_t i = 0; i < kContigLength / 100; ++i) fprintf(f, "%s\n", line.c_str());
        fclose(f);
        FILE* fai = fopen((fa + ".fai").c_str(), "w");
        // Columns are name, length, offset of the first base (6, after ">chr1" and its newline),
        // bases per line and bytes per line (100 plus the newline). They must follow the line
        // layout written above.
        fprintf(fai, "chr1\t%u\t6\t100\t101\n", kContigLength);
        fclose(fai);
        return fa;
    }();
    return path;
}

// A VCF of n single breakends with its .idx, made once per n.
std::string breakendVcf(int n) {
    const std::string path = workDir() + "/bnd_" + std::to_string(n) + ".vcf";
    // The index is written last, so its presence means the VCF is complete.
    if (std::filesystem::exists(path + ".idx")) return path;
    std::mt19937 rng{uint32_t(n)};
    auto bases = [&](int length) {
        std::string s;
        for (int i = 0; i < length; ++i) s += "ACGT"[rng() % 4];
        return s;
    };
    struct Record {
        uint32_t pos;
        std::string allele, bndhap;
    };
    std::vector<Record> records;
    // Even spacing keeps positions distinct and inside the contig: for n = 1000 the step is 199800
    // and the last slot 1000 + 999 * 199800 = 199601200.
    const uint32_t step = kContigLength / uint32_t(n + 1);
    std::vector<uint32_t> slots(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) slots[size_t(i)] = 1000 + uint32_t(i) * step;
    std::shuffle(slots.begin(), slots.end(), rng);
    // An odd n leaves its last slot unused, which the load check in BM_PairSearch allows for with
    // n - n % 2.
    for (int i = 0; i + 1 < n; i += 2) {
        const std::string ins = rng() % 10 == 0 ? bases(1 + int(rng() % 5)) : "";
        const std::string core = bases(30 + int(rng() % 21));
        const std::string hap = ins + core;  // the left side's; the right side's is its reverse complement
        records.push_back({slots[size_t(i)], "." + ins + "N", core});
        const std::string right = reverseComplement(hap);
        // Reversing twice gives hap again, so this side's BNDHAP includes the inserted bases,
        // while the left side carries them in its allele. With ins AC and core GGT the left record
        // has .ACN and GGT, the right one N. and ACGGT.
        records.push_back({slots[size_t(i) + 1], "N.", reverseComplement(right)});
    }
    // Shuffled slots left the records out of order; the VCF must be sorted by position before it
    // is indexed.
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.pos < b.pos; });
    FILE* f = fopen(path.c_str(), "w");
    fputs(
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=200000000>\n"
        "##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Breakend haplotype\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n",
        f);
    for (const Record& r : records)
        fprintf(f, "chr1\t%u\t.\tN\t%s\t50\tPASS\tBNDHAP=%s\tGT:AD\t0/1:3,6\n", r.pos, r.allele.c_str(),
                r.bndhap.c_str());
    fclose(f);
    indexVCFFile(path.c_str(), nullptr, nullptr);
    return path;
}

void BM_PairSearch(benchmark::State& state) {
    const int n = int(state.range(0)), threads = int(state.range(1));
    const std::string vcf = breakendVcf(n);
    FastaReference ref;
    ref.open(reference().c_str());
    thread_coop pool;
    for (int i = 1; i < threads; ++i) pool.startWorker([] {});
    size_t adjacencies = 0, mated = 0;
    for (auto _ : state) {
        state.PauseTiming();
        AlgoContext ctx;
        ctx.reference = &ref;
        ctx.coop = threads > 1 ? &pool : nullptr;
        std::string words[] = {"Bndweave", "--vcf", vcf, workDir() + "/out.vcf"};
        char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data()};
        Bndweave algo(&ctx, 4, argv);
        algo.load();
        if (algo.breakends().size() != size_t(n - n % 2)) state.SkipWithError("breakends not loaded");
        state.ResumeTiming();
        algo.solve();
        state.PauseTiming();
        adjacencies = algo.adjacencies().size();
        mated = 0;
        for (const auto& entry : algo.breakends()) mated += entry.second != nullptr;
        state.ResumeTiming();
    }
    pool.stopWorkers();
    state.counters["adjacencies"] = double(adjacencies);
    state.counters["mated"] = double(mated);
    state.counters["breakends/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Wall time, since the main thread's CPU time would leave out the pool's workers. One iteration
// per pair of arguments.
BENCHMARK(BM_PairSearch)
    ->ArgsProduct({{1000, 10000, 100000}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace bndweave_bench

BENCHMARK_MAIN();
