// MateInfoByVcf::load: score records per second for one window of 200,000
// records (ten parsing tasks), without a pool and on pools of 1 and 8 worker
// threads. Before timing, every pooled map is checked against the serial one.
//   mate_info_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "algo/preprocess/MateInfoByVcf.h"
#include "base/coop/thread_coop.h"

namespace mate_info_bench {

namespace {

// One static window of made-up score lines serves all thread counts. The benchmark first loads it
// serially and through the pool and compares the two maps, then times repeated loads of the same
// list.
constexpr int kRecords = 200000;

// Score lines as VCFCache leaves them: columns NUL-terminated in place.
struct Window {
    std::vector<std::string> texts;
    std::vector<VCFCache::Event> events;
    std::vector<const VCFCache::Event*> list;

    Window() {
        texts.reserve(kRecords);
        // Sized once before the second loop takes addresses, because list keeps pointers into
        // events and a later growth would leave them dangling.
        events.resize(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            // Two neighbouring records share a position, but the trailing i keeps their texts
            // distinct. For i = 3 this gives 998;1149;3003;99;4;SIM:1:3:21:3.
            char info[128];
            snprintf(info, sizeof info, "%d;%d;%d;%d;%d;SIM:1:%d:%d:%d", 1000 + i / 2 - 3, 1000 + i / 2 + 148,
                     3000 + i % 1000, i % 2 ? 99 : 147, i % 300 + 1, i % 4000, i * 7 % 100000, i);
            std::string text = "chr1\t" + std::to_string(1001 + i / 2) + "\t*\t*\t*\t*\t*\t" + info;
            texts.push_back(std::move(text));
        }
        for (int i = 0; i < kRecords; ++i) {
            std::string& t = texts[size_t(i)];
            VCFCache::Event& ev = events[size_t(i)];
            ev.line = t.data();
            ev.start = 1000 + i / 2;
            ev.end = ev.start + 1;
            std::vector<uint32_t> starts;
            for (size_t k = 0; k < t.size(); ++k)
                if (t[k] == '\t') {
                    t[k] = '\0';
                    starts.push_back(uint32_t(k + 1));
                }
            // starts[0] is the second column, so offset[0] is the third: in a line beginning chr1,
            // 1001 it is 10. A column the line lacks gets the text's length, where the string's
            // closing NUL reads as empty.
            for (int c = 0; c < VCFCache::Event::kColumns; ++c)
                ev.offset[c] = size_t(c) + 1 < starts.size() ? starts[size_t(c) + 1] : uint32_t(t.size());
            list.push_back(&ev);
        }
    }
};

Window& window() {
    static Window w;
    return w;
}

// Walks both maps in step, so order counts too. The size test comes first because only b's end is
// checked.
bool sameMaps(const MateInfoByVcf& a, const MateInfoByVcf& b) {
    if (a.size() != b.size()) return false;
    auto x = a.records().begin();
    for (auto y = b.records().begin(); y != b.records().end(); ++x, ++y)
        if (x->first.position != y->first.position || x->first.nameKey != y->first.nameKey ||
            strcmp(x->first.name, y->first.name) != 0 || memcmp(&x->second, &y->second, sizeof(MateRecord)) != 0)
            return false;
    return true;
}

void BM_load(benchmark::State& state) {
    const int threads = int(state.range(0));
    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.startWorker([] {});
    thread_coop* p = threads > 0 ? &pool : nullptr;
    {
        MateInfoByVcf serial, pooled;
        serial.load(window().list, nullptr);
        pooled.load(window().list, p);
        // The size test catches records lost by both loads alike, which comparing the maps would
        // miss.
        if (serial.size() != size_t(kRecords) || !sameMaps(serial, pooled)) {
            state.SkipWithError("the pooled map differs from the serial one");
            pool.stopWorkers();
            return;
        }
    }
    MateInfoByVcf mates;
    for (auto _ : state) {
        mates.load(window().list, p);
        benchmark::DoNotOptimize(mates.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRecords);
    pool.stopWorkers();
}

}  // namespace

// Real time is used because the workers' CPU time is not part of the benchmark thread's own.
BENCHMARK(BM_load)->Name("load")->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace mate_info_bench

BENCHMARK_MAIN();
