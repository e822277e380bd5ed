// Pairing reads by name, the first step of duplicate marking's windows and
// of the callers' mate handling: extractMatePairs over the read lists that
// Twinflag's windows hold (1000-base windows of the simulated fixture,
// tests/data/sim, with the 1200 bases before each), and
// extractOverlappingMates over the plain 1000-base windows. Items are reads
// offered, so ns per read is 1e9 / items_per_second. Each iteration puts the
// pairs back behind the unpaired reads, so every iteration pairs as many
// reads as the first without allocating.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"

#include "SimFixture.h"

namespace read_pairing_bench {

namespace {

constexpr uint32_t kWindow = 1000;
constexpr uint32_t kBehind = 1200;
constexpr uint32_t kFrom = 2000, kTo = 60000;  // chr1 windows timed

struct Setup {
    Setup() {
        input.reset(BAMHandle::open(simFixture("sim.bam").c_str(), nullptr, false));
        set.merge({input.get()}, nullptr);
        BamRecordPtr owned = makeBamRecord();
        bam1_t* rec = owned.get();
        while (input->readRecord(rec) > 0) {
            if (rec->core.tid != 0 || (rec->core.flag & 0x900) || rec->core.pos >= int64_t(kTo)) continue;
            ReadGroup* group = set.readGroups.empty() ? nullptr : &set.readGroups[0];
            reads.push_back(std::make_unique<BAMRead>(rec, group, false, 0));
        }
    }

    // The reads of each window's list: those overlapping
    // [w - behind, w + kWindow), in coordinate order.
    std::vector<ReadList> windows(uint32_t behind) const {
        std::vector<ReadList> lists;
        for (uint32_t w = kFrom; w < kTo; w += kWindow) {
            lists.emplace_back();
            for (const auto& r : reads)
                if (r->pos < int32_t(w + kWindow) && r->end > int32_t(w - behind)) lists.back().push_back(r.get());
        }
        return lists;
    }

    std::unique_ptr<BAMHandle> input;
    BamInputSet set;
    std::vector<std::unique_ptr<BAMRead>> reads;
};

Setup& setup() {
    static Setup s;
    return s;
}

template <typename Pairing>
void runPairing(benchmark::State& state, uint32_t behind, Pairing pairing) {
    std::vector<ReadList> lists = setup().windows(behind);
    int64_t offered = 0, paired = 0;
    for (const ReadList& l : lists) offered += int64_t(l.size());
    ReadList pairs;
    for (auto _ : state) {
        for (ReadList& l : lists) {
            pairing(l, pairs);
            paired += int64_t(pairs.size());
            l.splice(l.end(), pairs);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * offered);
    state.counters["paired_share"] = double(paired) / double(std::max<int64_t>(1, offered * state.iterations()));
}

void BM_MatePairs(benchmark::State& state) {
    runPairing(state, kBehind, [](ReadList& l, ReadList& pairs) { extractMatePairs(l, pairs, 0x8); });
}
BENCHMARK(BM_MatePairs);

void BM_OverlappingMates(benchmark::State& state) {
    runPairing(state, 0, [](ReadList& l, ReadList& pairs) { extractOverlappingMates(l, pairs); });
}
BENCHMARK(BM_OverlappingMates);

}  // namespace

}  // namespace read_pairing_bench

BENCHMARK_MAIN();
