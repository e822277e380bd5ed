// Read realignment speed: `align` (SOFTCLIP, the default scores, the vector
// fill in the object's scratch block with the rescoring traceback) on reads
// of 150 bases against haplotypes of 300 and 700 bases, against two peers on
// the same pairs:
// - scalar: our plain scalar fill with the backtrack-matrix traceback, its
//   matrices kept between calls (zeroed per call);
// - ssw: ssw_align of libssw (striped 8/16-bit SIMD), a cigar requested, the
//   read's profile built per read. Its 8-bit scores cannot hold ours, so it
//   runs with its own small scores (match 2, mismatch -2, gap open 3, gap
//   extend 1).
// A cell is one (read base, haplotype base) pair: R x Q per alignment.
//
// Before timing, the vector path must give the scalar path's cigar, offset
// and score on every pair, ssw must return a cigar for every pair, and a
// second pass of the vector path over the workload must obtain no new
// scratch block. At the end the ratios of alignments per second are printed.
#include <benchmark/benchmark.h>
#include <ssw.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/SmithWaterman.h"
#include "algo/assembler/SmithWatermanFill.h"

#include "RateReporter.h"

namespace smith_waterman_bench {

namespace {

using namespace SMITHWATERMAN;

constexpr int kReads = 200;
constexpr int kReadLen = 150;
constexpr int kHapLens[] = {300, 700};

struct Workload {
    std::vector<std::string> haps;   // kReads / 8 haplotypes share the reads
    std::vector<std::string> reads;  // read r aligns to haps[r % haps.size()]
    std::vector<std::vector<int8_t>> hapCodes, readCodes;
};

int8_t sswCode(char c) {
    switch (c) {
        case 'A':
            return 0;
        case 'C':
            return 1;
        case 'G':
            return 2;
        case 'T':
            return 3;
        default:
            return 4;
    }
}

// Haplotypes with a SNP, an insertion or a deletion against one region;
// reads drawn from them with 1% substitutions, some starting before the
// haplotype (their first bases soft-clipped), as the realignment meets them.
const Workload& workload(int hapLen) {
    static std::map<int, Workload> cache;
    auto it = cache.find(hapLen);
    if (it != cache.end()) return it->second;
    std::mt19937 rng{unsigned(hapLen)};
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto randomBases = [&](int n) {
        std::string b;
        for (int i = 0; i < n; ++i) b += "ACGT"[pick(0, 3)];
        return b;
    };
    Workload w;
    const std::string region = randomBases(hapLen);
    for (int h = 0; h < 8; ++h) {
        std::string hap = region;
        const int pos = pick(hapLen / 4, 3 * hapLen / 4);
        if (h % 3 == 0) hap[size_t(pos)] = "ACGT"[pick(0, 3)];
        if (h % 3 == 1) hap.insert(size_t(pos), randomBases(pick(1, 6)));
        if (h % 3 == 2) hap.erase(size_t(pos), size_t(pick(1, 6)));
        w.haps.push_back(hap);
    }
    for (int r = 0; r < kReads; ++r) {
        const std::string& hap = w.haps[size_t(r) % w.haps.size()];
        const int start = pick(-10, int(hap.size()) - kReadLen);
        std::string read = start < 0 ? randomBases(-start) + hap.substr(0, size_t(kReadLen + start))
                                     : hap.substr(size_t(start), kReadLen);
        for (char& c : read)
            if (pick(0, 99) == 0) c = "ACGT"[pick(0, 3)];
        w.reads.push_back(read);
    }
    for (const std::string& h : w.haps) {
        std::vector<int8_t> codes;
        for (char c : h) codes.push_back(sswCode(c));
        w.hapCodes.push_back(codes);
    }
    for (const std::string& r : w.reads) {
        std::vector<int8_t> codes;
        for (char c : r) codes.push_back(sswCode(c));
        w.readCodes.push_back(codes);
    }
    return cache.emplace(hapLen, std::move(w)).first->second;
}

const std::string& hapOf(const Workload& w, int r) { return w.haps[size_t(r) % w.haps.size()]; }

double cellsPerPass(const Workload& w) {
    double cells = 0;
    for (int r = 0; r < kReads; ++r) cells += double(hapOf(w, r).size()) * double(w.reads[size_t(r)].size());
    return cells;
}

struct Outcome {
    int offset = 0, score = 0;
};

Outcome alignProfile(SWPairwiseAlignment& aligner, const std::string& hap, const std::string& read, Cigar& cigar) {
    cigar.clear();
    AlignResult result;
    result.cigar = &cigar;
    aligner.align(&result, hap.data(), int32_t(hap.size()), read.data(), int32_t(read.size()), &DEFAULT_ALIGN_SCORES,
                  nullptr, 0);
    return {result.offset, result.score};
}

// The matrices are kept between calls (and zeroed per call, as the fill
// needs), so that the peer pays for no allocation.
Outcome alignScalar(const std::string& hap, const std::string& read, Cigar& cigar) {
    static std::vector<int32_t> H, B;
    cigar.clear();
    const int32_t R = int32_t(hap.size()), Q = int32_t(read.size());
    H.assign((size_t(R) + 1) * (size_t(Q) + 1) + 512, 0);
    B.assign(H.size(), 0);
    fillPlain(hap.data(), R, read.data(), Q, DEFAULT_ALIGN_SCORES, SMITHWATERMAN::SOFTCLIP, H.data(), B.data());
    AlignResult result;
    result.cigar = &cigar;
    tracebackFromMatrix(&result, R, Q, H.data(), B.data(), SMITHWATERMAN::SOFTCLIP);
    return {result.offset, result.score};
}

const int8_t kSswMatrix[25] = {2, -2, -2, -2, 0, -2, 2, -2, -2, 0, -2, -2, 2, -2, 0, -2, -2, -2, 2, 0, 0, 0, 0, 0, 0};

// Cigar length of ssw's alignment (0 when it returned none).
int alignSsw(const Workload& w, int r) {
    const std::vector<int8_t>& read = w.readCodes[size_t(r)];
    const std::vector<int8_t>& hap = w.hapCodes[size_t(r) % w.hapCodes.size()];
    s_profile* profile = ssw_init(read.data(), int32_t(read.size()), kSswMatrix, 5, 2);
    s_align* a = ssw_align(profile, hap.data(), int32_t(hap.size()), 3, 1, 1, 0, 0, kReadLen / 2);
    const int n = a ? a->cigarLen : 0;
    if (a) align_destroy(a);
    init_destroy(profile);
    return n;
}

int gBlocks = 0;
void* countingAllocate(size_t bytes) {
    ++gBlocks;
    return std::malloc(bytes);
}

// The vector path equals the scalar path on every pair, ssw returns a
// cigar, and a second pass obtains no new scratch block.
bool verify() {
    bool ok = true;
    for (int hapLen : kHapLens) {
        const Workload& w = workload(hapLen);
        AlignAllocator counting;
        counting.allocate = countingAllocate;
        SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP, counting);
        Cigar a, b;
        gBlocks = 0;
        for (int r = 0; r < kReads; ++r) {
            const std::string& hap = hapOf(w, r);
            const Outcome p = alignProfile(aligner, hap, w.reads[size_t(r)], a);
            const Outcome s = alignScalar(hap, w.reads[size_t(r)], b);
            if (a != b || p.offset != s.offset || p.score != s.score) {
                std::fprintf(stderr, "hap %d read %d: vector %s at %d (%d), scalar %s at %d (%d)\n", hapLen, r,
                             a.toString().c_str(), p.offset, p.score, b.toString().c_str(), s.offset, s.score);
                ok = false;
            }
            if (alignSsw(w, r) == 0) {
                std::fprintf(stderr, "hap %d read %d: ssw returned no cigar\n", hapLen, r);
                ok = false;
            }
        }
        const int firstPass = gBlocks;
        for (int r = 0; r < kReads; ++r) alignProfile(aligner, hapOf(w, r), w.reads[size_t(r)], a);
        std::printf("hap %d: %d scratch block(s) in the first pass, %d in the second\n", hapLen, firstPass,
                    gBlocks - firstPass);
        if (gBlocks != firstPass) ok = false;
    }
    return ok;
}

template <class AlignOne>
void runPasses(benchmark::State& state, AlignOne alignOne) {
    const Workload& w = workload(int(state.range(0)));
    double alignments = 0, cells = 0;
    const double passCells = cellsPerPass(w);
    int64_t checksum = 0;
    for (auto _ : state) {
        for (int r = 0; r < kReads; ++r) checksum += alignOne(w, r);
        alignments += kReads;
        cells += passCells;
    }
    benchmark::DoNotOptimize(checksum);
    state.counters["alignments/s"] = benchmark::Counter(alignments, benchmark::Counter::kIsRate);
    state.counters["cells/s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
}

void benchProfile(benchmark::State& state) {
    SWPairwiseAlignment aligner(false, SMITHWATERMAN::SOFTCLIP);
    Cigar cigar;
    runPasses(state, [&](const Workload& w, int r) {
        return alignProfile(aligner, hapOf(w, r), w.reads[size_t(r)], cigar).score + int(cigar.size());
    });
}

void benchScalar(benchmark::State& state) {
    Cigar cigar;
    runPasses(state, [&](const Workload& w, int r) {
        return alignScalar(hapOf(w, r), w.reads[size_t(r)], cigar).score + int(cigar.size());
    });
}

void benchSsw(benchmark::State& state) {
    runPasses(state, [](const Workload& w, int r) { return alignSsw(w, r); });
}

}  // namespace

}  // namespace smith_waterman_bench

int main(int argc, char** argv) {
    using namespace smith_waterman_bench;
    if (!verify()) {
        std::fprintf(stderr, "smith_waterman_bench: the vector path differs from its peers; nothing timed\n");
        return 1;
    }
    struct Entry {
        const char* name;
        void (*fn)(benchmark::State&);
    };
    for (const Entry& e :
         {Entry{"SW/profile", benchProfile}, Entry{"SW/scalar", benchScalar}, Entry{"SW/ssw", benchSsw}})
        benchmark::RegisterBenchmark(e.name, e.fn)->ArgName("hap")->Arg(300)->Arg(700)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    olvex::bench::RateReporter reporter{"alignments/s"};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nalignments/s of the vector path over each peer's (above 1: ours is faster):\n");
    for (int hapLen : kHapLens) {
        const std::string suffix = "/hap:" + std::to_string(hapLen);
        const auto ours = reporter.rates.find("SW/profile" + suffix);
        if (ours == reporter.rates.end()) continue;
        for (const char* peer : {"scalar", "ssw"}) {
            const auto other = reporter.rates.find(std::string("SW/") + peer + suffix);
            if (other == reporter.rates.end()) continue;
            std::printf("  hap %3d vs %-6s: %5.2fx  (%.4g vs %.4g alignments/s)\n", hapLen, peer,
                        ours->second / other->second, ours->second, other->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
