// Interval loading and merging, and turning records into reads.
//
// Peer for the interval case: bedtools merge on the same sorted BED file
// (time it by hand: `bedtools merge -i FILE > /dev/null`; the file is written
// to $TMPDIR/olvex-bench-intervals.bed by the first run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/BamInputSet.h"
#include "readdata/IntervalList.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/Read.h"

namespace inputs_bench {

namespace {

// 500,000 sorted intervals on 24 contigs, about half of them overlapping a
// neighbour.
const std::string& bedFile() {
    static const std::string path = [] {
        const char* tmp = getenv("TMPDIR");
        std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/olvex-bench-intervals.bed";
        FILE* f = fopen(p.c_str(), "w");
        if (!f) abort();
        std::mt19937 rng(11);
        for (int c = 1; c <= 24; ++c) {
            uint32_t pos = 0;
            for (int k = 0; k < 500000 / 24; ++k) {
                pos += unsigned(rng() % 400);
                fprintf(f, "chr%d\t%u\t%u\tt%d\n", c, pos, unsigned(pos + 100 + rng() % 300), k);
            }
        }
        if (fclose(f) != 0) abort();
        return p;
    }();
    return path;
}

void BM_IntervalLoadMerge(benchmark::State& state) {
    const std::string& path = bedFile();
    for (auto _ : state) {
        IntervalList list;
        if (!list.load(path.c_str())) state.SkipWithError("load failed");
        list.merge();
        benchmark::DoNotOptimize(list.entries.data());
    }
    state.SetItemsProcessed(state.iterations() * 500000 / 24 * 24);
}
BENCHMARK(BM_IntervalLoadMerge)->Unit(benchmark::kMillisecond);

struct Fixture {
    std::unique_ptr<BAMHandle> handle;
    BamInputSet set;
    std::vector<BamRecordPtr> records;
    Fixture() {
        const char* path = getenv("OLVEX_BENCH_BAM");
        // The build passes full source paths, so the fixture lies beside this file.
        std::string here = __FILE__;
        std::string p = path ? path : here.substr(0, here.rfind('/')) + "/../tests/data/sim/sim.bam";
        handle.reset(BAMHandle::open(p.c_str(), nullptr, false));
        set.merge({handle.get()}, nullptr);
        for (;;) {
            BamRecordPtr owned = makeBamRecord();
            bam1_t* rec = owned.get();
            if (handle->readRecord(rec) <= 0) break;
            records.push_back(std::move(owned));
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// What the read cache does per record: find its read group, wrap it, and
// engines then ask for bases and an alignment range.
void BM_BAMReadFromRecord(benchmark::State& state) {
    Fixture& f = fixture();
    const bool indelQuals = state.range(0) != 0;
    long bases = 0;
    for (auto _ : state) {
        for (const BamRecordPtr& rec : f.records) {
            ReadGroup* group = f.set.findReadGroup(rec.get(), 0).first;
            BAMRead read(rec.get(), group, indelQuals, 0);
            bases += read.getSeq()[0];
            int s, e;
            if (read.getAlignment(Locus(read.pos), Locus(read.pos + 50), s, e)) bases += e - s;
        }
    }
    benchmark::DoNotOptimize(bases);
    state.SetItemsProcessed(state.iterations() * long(f.records.size()));
}
BENCHMARK(BM_BAMReadFromRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace inputs_bench

BENCHMARK_MAIN();
