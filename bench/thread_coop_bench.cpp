// Per-task overhead of the task pool: submit + wait of empty tasks from the
// owner with 0, 1 and 4 workers, a single round trip, and a nested fan-out
// (tasks that queue sub-tasks and wait for them through the pool).
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/coop/thread_coop.h"

namespace thread_coop_bench {

namespace {

struct Pool {
    thread_coop pool;
    explicit Pool(int workers) {
        for (int i = 0; i < workers; ++i) {
            {
                std::lock_guard<std::mutex> lock(pool.mutex);
                ++pool.active;
            }
            pool.threads.emplace_back([this] { pool.worker([] {}); });
        }
    }
    ~Pool() {
        pool.leave();
        for (auto& t : pool.threads) t.join();
    }
};

// A batch of empty tasks submitted by the owner, then waited for with
// wait_all. Items = tasks.
void BM_SubmitWaitBatch(benchmark::State& state) {
    Pool p((int)state.range(0));
    const int batch = (int)state.range(1);
    std::atomic<long> ran{0};
    std::vector<std::future<void>> f(batch);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) f[i] = p.pool.submit([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
        p.pool.wait_all(f.data(), f.data() + batch);
    }
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_SubmitWaitBatch)
    ->ArgNames({"workers", "batch"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({4, 1000})
    ->UseRealTime();

// Floor of every pool task: a std::packaged_task built, run and its future
// read on one thread, with no pool (libstdc++ sets the result through
// std::call_once, which costs a futex wake-up system call per task).
void BM_PackagedTaskAlone(benchmark::State& state) {
    std::atomic<long> ran{0};
    for (auto _ : state) {
        thread_coop::task_type t(std::function<void()>([&ran] { ran.fetch_add(1, std::memory_order_relaxed); }));
        std::future<void> f = t.get_future();
        t();
        f.get();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackagedTaskAlone)->UseRealTime();

// One task submitted and waited for: the latency of a round trip.
void BM_SubmitWaitOne(benchmark::State& state) {
    Pool p((int)state.range(0));
    for (auto _ : state) {
        std::future<void> f = p.pool.submit([] {});
        p.pool.wait_all(&f, &f + 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubmitWaitOne)->ArgNames({"workers"})->Arg(0)->Arg(1)->Arg(4)->UseRealTime();

// fanout^depth leaves; every inner task queues `fanout` children and waits
// for them through the pool. Items = tasks of the tree.
void fan(thread_coop& pool, int depth, int fanout, std::atomic<long>& leaves) {
    if (depth == 0) {
        leaves.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::vector<std::future<void>> f;
    f.reserve(fanout);
    for (int i = 0; i < fanout; ++i)
        f.push_back(pool.submit([&pool, depth, fanout, &leaves] { fan(pool, depth - 1, fanout, leaves); }));
    pool.wait_all(f.data(), f.data() + f.size());
}

void BM_NestedFanOut(benchmark::State& state) {
    Pool p((int)state.range(0));
    const int depth = 4, fanout = 8;
    std::atomic<long> leaves{0};
    long tasks = 0;
    for (long n = fanout; n <= 4096; n *= fanout) tasks += n;
    for (auto _ : state) fan(p.pool, depth, fanout, leaves);
    state.SetItemsProcessed(state.iterations() * tasks);
}
BENCHMARK(BM_NestedFanOut)->ArgNames({"workers"})->Arg(0)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

}  // namespace thread_coop_bench

BENCHMARK_MAIN();
