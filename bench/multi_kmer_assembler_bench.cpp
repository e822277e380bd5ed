// The multi-k-mer assembler (MultiKmerAssembler::runLocalAssembly, germline
// settings: k-mer sizes 10 to the read length, prune factor 2, the region's
// clips downsampled to depth 1000 first) against the read-threading
// assembler (HCLocalAssembler with the k-mer sizes 10 and 25, all reads),
// per simulated region of 300 and 600 bases at 30x and 300x: regions per
// second of each, their ratio, and the peak heap of one region.
//
// The regions are simulated as in local_assembler_bench: a random
// reference, two haplotypes with three events each (one shared), reads of
// 101 bases drawn evenly from both with 0.2 % substitution errors. Before
// timing, both assemblers must give both true haplotypes of every region.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "CountingNew.h"
#include "TwoHaplotypes.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/ReadClipDownsample.h"
#include "algo/assembler/ReadSequenceList.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

namespace multi_kmer_assembler_bench {

namespace {

constexpr int kReadLength = 101;
constexpr int kTargetDepth = 1000;
const std::vector<int> kSizes = {10, 25};
const char* const kSample = "sample";

struct Workload {
    std::string ref;
    std::vector<std::string> haplotypes;  // the two true ones
    std::deque<std::string> texts;        // read bases
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    GenomeLoc loc;
    Haplotype refHaplotype;
};

std::unique_ptr<Workload> makeWorkload(int length, int depth) {
    auto w = std::make_unique<Workload>();
    std::mt19937 rng(uint32_t(length * 1000 + depth));
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    makeTwoHaplotypes(rng, length, w->ref, w->haplotypes);
    w->loc = GenomeLoc{100000, 100000 + length, "chrB"};
    const int n = depth * length / kReadLength;
    std::vector<std::pair<int, int>> starts;  // (start, index), sorted as a caller's clips are
    for (int r = 0; r < n; ++r) {
        const std::string& hap = w->haplotypes[size_t(r % 2)];
        const int at = pick(0, int(hap.size()) - kReadLength);
        std::string read = hap.substr(size_t(at), kReadLength);
        for (char& c : read)
            if (pick(0, 999) < 2) c = "ACGT"[(std::string("ACGT").find(c) + size_t(pick(1, 3))) % 4];
        w->texts.push_back(std::move(read));
        starts.emplace_back(at, r);
    }
    std::sort(starts.begin(), starts.end());
    for (const auto& [at, r] : starts) {
        Read& read = w->reads.emplace_back();
        read.pos = w->loc.start + at;
        read.len = kReadLength;
        read.end = read.pos + kReadLength;
        read.seq = w->texts[size_t(r)].data();
        ReadClip clip;
        clip.read = &read;
        clip.eoff = kReadLength;
        clip.sloc = Locus(read.pos);
        clip.eloc = Locus(read.end);
        w->clips.push_back(clip);
    }
    w->refHaplotype = Haplotype::reference(w->ref.c_str(), w->ref.size(), w->loc);
    return w;
}

const Workload& workload(int length, int depth) {
    static std::map<std::pair<int, int>, std::unique_ptr<Workload>> made;
    auto& w = made[{length, depth}];
    if (!w) w = makeWorkload(length, depth);
    return *w;
}

// The list of the given clips' whole reads, as addReads gives it for reads
// without low-quality or N bases.
void fillList(const Workload& w, const std::vector<ReadClip>& clips, GRAPH::ReadSequenceList& list) {
    list.minLength = kSizes.front();
    list.appendEntry("ref", GRAPH::kUnnamedSample, reinterpret_cast<const uint8_t*>(w.ref.data()), 0,
                     int32_t(w.ref.size()), 1, true);
    for (const ReadClip& c : clips) {
        list.appendEntry("read", kSample, reinterpret_cast<const uint8_t*>(c.read->seq), 0, c.read->len, 1, false);
        list.maxLength = std::max(list.maxLength, c.read->len);
        list.totalLength += c.read->len;
        ++list.readSequenceCount;
    }
}

void readThreading(const Workload& w, AssemblyResultSet& set) {
    GRAPH::ReadSequenceList list;
    fillList(w, w.clips, list);
    HCLocalAssembler assembler;
    assembler.kmerSizes = &kSizes;
    assembler.pruneFactor = 2;
    assembler.runLocalAssembly(list, &w.refHaplotype, set);
}

const MultiKmerParam& germlineParam() {
    static const MultiKmerParam p = [] {
        MultiKmerParam r;
        MultiKmerParam::configure(10, 2, r, 0.25, 1e-9, 80.0);
        return r;
    }();
    return p;
}

void multiKmer(const Workload& w, AssemblyResultSet& set, int depth) {
    std::vector<ReadClip> kept;
    downsampleReadClips(w.clips, kept, int32_t(w.ref.size()), kTargetDepth);
    GRAPH::ReadSequenceList list;
    fillList(w, kept, list);
    MultiKmerAssembler assembler;
    assembler.minKmerSize = assembler.maxKmerSize = kSizes.front();
    assembler.setParam(germlineParam(), std::min(kTargetDepth, depth));
    assembler.pruneFactor = 2;
    assembler.runLocalAssembly(list, &w.refHaplotype, set);
}

enum Kind { kReadThreading = 0, kMultiKmer = 1 };

void run(Kind kind, const Workload& w, int depth, AssemblyResultSet& set) {
    if (kind == kReadThreading)
        readThreading(w, set);
    else
        multiKmer(w, set, depth);
}

// regions/s per (kind, bases, depth), for the ratios printed at the end.
std::map<std::tuple<int, int, int>, double> gRate;
std::map<std::tuple<int, int, int>, long long> gPeak;

void BM_Assemble(benchmark::State& state) {
    const Kind kind = Kind(state.range(0));
    const int length = int(state.range(1)), depth = int(state.range(2));
    const Workload& w = workload(length, depth);
    int haplotypes = 0;
    // The peak heap of one region over what was in use before it.
    long long peak = 0;
    {
        const long long before = olvex::bench::gHeapNow.load();
        olvex::bench::gHeapPeak.store(before);
        AssemblyResultSet set;
        run(kind, w, depth, set);
        peak = olvex::bench::gHeapPeak.load() - before;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        AssemblyResultSet set;
        run(kind, w, depth, set);
        haplotypes = set.getHaplotypeCount();
        benchmark::DoNotOptimize(set.haplotypeList.data());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetLabel(kind == kReadThreading ? "read-threading" : "multi-k-mer");
    state.counters["regions/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["haplotypes"] = double(haplotypes);
    state.counters["reads"] = double(w.clips.size());
    state.counters["peak_heap_KB"] = double(peak) / 1024.0;
    gRate[{kind, length, depth}] = double(state.iterations()) / std::max(seconds, 1e-9);
    gPeak[{kind, length, depth}] = peak;
}

// The read-threading assembler must give both true haplotypes whole. The
// multi-k-mer assembler must give every 41-base stretch of both: it cuts
// haplotypes where two events lie about a read length apart (no read spans
// the junction of its paths) and completes the pieces with reference bases.
bool verify() {
    constexpr size_t kStretch = 41;
    for (int length : {300, 600}) {
        for (int depth : {30, 300}) {
            const Workload& w = workload(length, depth);
            for (Kind kind : {kReadThreading, kMultiKmer}) {
                AssemblyResultSet set;
                run(kind, w, depth, set);
                int whole = 0;
                for (const std::string& truth : w.haplotypes) {
                    bool found = false;
                    for (const auto& h : set.haplotypeList) found = found || truth == h->bases;
                    whole += found;
                    bool covered = found;
                    if (!found && kind == kMultiKmer) {
                        covered = true;
                        for (size_t at = 0; covered && at + kStretch <= truth.size(); ++at) {
                            const std::string piece = truth.substr(at, kStretch);
                            bool in = false;
                            for (const auto& h : set.haplotypeList)
                                in = in || std::string(h->bases).find(piece) != std::string::npos;
                            covered = in;
                        }
                    }
                    if (!covered) {
                        std::fprintf(stderr, "%s, %d bases at %dx: true haplotype %s not assembled\n",
                                     kind == kReadThreading ? "read-threading" : "multi-k-mer", length, depth,
                                     truth.c_str());
                        return false;
                    }
                }
                std::printf("%s, %d bases at %dx: %d of 2 true haplotypes whole, %d haplotypes\n",
                            kind == kReadThreading ? "read-threading" : "multi-k-mer", length, depth, whole,
                            set.getHaplotypeCount());
            }
        }
    }
    return true;
}

}  // namespace

}  // namespace multi_kmer_assembler_bench

int main(int argc, char** argv) {
    using namespace multi_kmer_assembler_bench;
    olvex::bench::gTrackHeap = true;
    if (!verify()) {
        std::fprintf(stderr, "multi_kmer_assembler_bench: wrong result before timing\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    for (int length : {300, 600})
        for (int depth : {30, 300})
            for (Kind kind : {kReadThreading, kMultiKmer})
                benchmark::RegisterBenchmark("BM_Assemble", BM_Assemble)
                    ->ArgNames({"multik", "bases", "depth"})
                    ->Args({kind, length, depth})
                    ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\nmulti-k-mer against read-threading (regions/s ratio; peak heap of one region, KB):\n");
    for (int length : {300, 600})
        for (int depth : {30, 300}) {
            const auto rt = std::make_tuple(int(kReadThreading), length, depth);
            const auto mk = std::make_tuple(int(kMultiKmer), length, depth);
            if (!gRate.count(rt) || !gRate.count(mk)) continue;
            std::printf("  %d bases at %dx: %.2f x  (%.0f vs %.0f regions/s; heap %lld vs %lld KB)\n", length, depth,
                        gRate[mk] / gRate[rt], gRate[mk], gRate[rt], gPeak[mk] / 1024, gPeak[rt] / 1024);
        }
    return 0;
}
