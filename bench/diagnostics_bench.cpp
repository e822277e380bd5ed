// Cost of the runtime's diagnostics on paths that run often: a scoped timer
// (two getrusage and two gettimeofday calls, four atomic additions) and an
// error message formatted into the thread's buffer.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstring>

#include "base/ErrorMessage.h"
#include "base/ProfileTimer.h"

namespace diagnostics_bench {

static void BM_ProfileTimerScope(benchmark::State& state) {
    ProfileCounters* counters = ProfileTimer::lookup("bench");
    for (auto _ : state) {
        ProfileTimer timer(counters);
        benchmark::DoNotOptimize(timer.running());
    }
}
BENCHMARK(BM_ProfileTimerScope)->ThreadRange(1, 4);

static void BM_ErrorMessage(benchmark::State& state) {
    for (auto _ : state) {
        const char* m = errorMessage("Failed to open %s: %s\n", "sample.bam", strerror(ENOENT));
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_ErrorMessage);

static void BM_Snprintf(benchmark::State& state) {
    char buf[4096];
    for (auto _ : state) {
        snprintf(buf, sizeof buf, "Error: Failed to open %s: %s\n", "sample.bam", strerror(ENOENT));
        benchmark::DoNotOptimize(buf);
    }
}
BENCHMARK(BM_Snprintf);

}  // namespace diagnostics_bench

BENCHMARK_MAIN();
