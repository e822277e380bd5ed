// The pileup caller's accumulation: addSingleReads and addMatePairs over
// 1000-base windows of the simulated fixture (tests/data/sim, 2x ~30x), with
// the SSE2 row additions and with the plain loop. Items are aligned bases
// handed to the window, so ns per base is 1e9 / items_per_second;
// pileup_bench.sh prints both and their ratio. Every benchmark first checks
// that both paths give the same rows. BM_InitLookup times the tables at
// ploidy 2 and reports their bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/AlgoBuilder.h"
#include "algo/vcall/Pileupcall.h"
#include "readdata/BamInputSet.h"
#include "readdata/Contig.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

#include "SimFixture.h"

namespace pileup_bench {

namespace {

constexpr uint32_t kWindow = 1000;
constexpr uint32_t kFrom = 10000, kTo = 60000;  // chr1 windows timed

// The fixture's chr1 reads, a Pileupcall at ploidy 2 and one engine.
struct Setup {
    Setup() {
        reference.open(simFixture("ref.fa").c_str());
        input.reset(BAMHandle::open(simFixture("sim.bam").c_str(), nullptr, true));
        std::vector<BAMHandle*> inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs, nullptr);
        ctx.reference = &reference;
        ctx.cache = cache.get();
        ctx.commandLine = "olvex";
        std::vector<std::string> words = {"Pileupcall", "/dev/null"};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        algo.reset(dynamic_cast<Pileupcall*>(algoRegistry().at("Pileupcall")->create(&ctx, 2, argv.data())));
        threadCtx = ctx;
        engine = std::make_unique<Pileupcall::Engine>(&threadCtx, algo.get());

        again.reset(BAMHandle::open(simFixture("sim.bam").c_str(), nullptr, false));
        set.merge({again.get()}, nullptr);
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        while (again->readRecord(rec) > 0) {
            if (rec->core.tid != 0 || (rec->core.flag & 0x904) || rec->core.pos >= int64_t(kTo)) continue;
            ReadGroup* group = set.readGroups.empty() ? nullptr : &set.readGroups[0];
            reads.push_back(std::make_unique<BAMRead>(rec, group, false, 0));
        }
        refBases.resize(kTo + 1000);
        reference.fetch("chr1", 0, uint32_t(refBases.size()), refBases.data());
    }

    // Reads overlapping [w, w + kWindow): singles and overlapping pairs.
    void windowReads(uint32_t w, ReadList& singles, ReadList& pairs) const {
        singles.clear();
        pairs.clear();
        for (const auto& r : reads)
            if (r->pos < int32_t(w + kWindow) && r->end > int32_t(w)) singles.push_back(r.get());
        extractOverlappingMates(singles, pairs);
    }

    // Accumulates every window once; the rows of the last one.
    std::vector<double> runAll(bool mates) {
        std::vector<double> last;
        ReadList singles, pairs;
        for (uint32_t w = kFrom; w < kTo; w += kWindow) {
            windowReads(w, singles, pairs);
            engine->resetWorkspace(int(kWindow));
            engine->refWindow = refBases.data() + w;
            if (mates)
                engine->addMatePairs(pairs, w, w + kWindow);
            else
                engine->addSingleReads(singles, w, w + kWindow);
            last.assign(engine->rowAt(0, 0), engine->rowAt(0, int(kWindow)));
        }
        return last;
    }

    FastaReference reference;
    std::unique_ptr<BAMHandle> input, again;
    std::unique_ptr<ReadCache> cache;
    AlgoContext ctx, threadCtx;
    std::unique_ptr<Pileupcall> algo;
    std::unique_ptr<Pileupcall::Engine> engine;
    BamInputSet set;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<char> refBases;
};

Setup& setup() {
    static Setup s;
    return s;
}

void runAccumulation(benchmark::State& state, bool mates, bool vector) {
    Setup& s = setup();
    s.engine->addRow = addPileupRow;
    const std::vector<double> sse = s.runAll(mates);
    s.engine->addRow = addPileupRowPlain;
    const std::vector<double> plain = s.runAll(mates);
    if (sse != plain) {
        state.SkipWithError("the SSE2 and plain rows differ");
        return;
    }
    s.engine->addRow = vector ? addPileupRow : addPileupRowPlain;
    std::vector<ReadList> singles((kTo - kFrom) / kWindow), pairs(singles.size());
    // The reference span the reads cover inside the windows.
    int64_t totalBases = 0;
    for (size_t k = 0; k < singles.size(); ++k) {
        const uint32_t w = kFrom + uint32_t(k) * kWindow;
        s.windowReads(w, singles[k], pairs[k]);
        for (const Read* r : mates ? pairs[k] : singles[k])
            totalBases += std::min<int64_t>(r->end, w + kWindow) - std::max<int64_t>(r->pos, w);
    }
    // Rows keep adding up over the iterations: only the additions are timed,
    // not the clearing of the workspace.
    s.engine->resetWorkspace(int(kWindow));
    for (auto _ : state) {
        for (size_t k = 0; k < singles.size(); ++k) {
            const uint32_t w = kFrom + uint32_t(k) * kWindow;
            s.engine->refWindow = s.refBases.data() + w;
            if (mates)
                s.engine->addMatePairs(pairs[k], w, w + kWindow);
            else
                s.engine->addSingleReads(singles[k], w, w + kWindow);
        }
        benchmark::DoNotOptimize(s.engine->rowAt(0, 0));
    }
    state.SetItemsProcessed(state.iterations() * totalBases);
}

void BM_SingleReadsSse2(benchmark::State& state) { runAccumulation(state, false, true); }
void BM_SingleReadsPlain(benchmark::State& state) { runAccumulation(state, false, false); }
void BM_MatePairsSse2(benchmark::State& state) { runAccumulation(state, true, true); }
void BM_MatePairsPlain(benchmark::State& state) { runAccumulation(state, true, false); }

void BM_InitLookup(benchmark::State& state) {
    PileupLookup lookup;
    PileupParam param;
    for (auto _ : state) PileupLookup::init(lookup, param);
    state.counters["table_bytes"] = double(lookup.tableBytes());
}

BENCHMARK(BM_SingleReadsSse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleReadsPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatePairsSse2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatePairsPlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InitLookup)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace pileup_bench

BENCHMARK_MAIN();
