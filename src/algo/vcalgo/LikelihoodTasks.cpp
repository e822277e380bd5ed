#include "algo/vcalgo/LikelihoodTasks.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <mutex>

#include "algo/vcalgo/PairHMM.h"
#include "algo/vcalgo/ReadMarks.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"

void pairhmmChunk(const PairHMM* hmm, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                  double* out, unsigned first, unsigned last, int dump) {
    OLVEX_PROFILE_SCOPE("pairhmm");
    PairHMM::computeLikelihoods(hmm, clips, alleles, out, first, last, dump);
}

size_t likelihoodTaskClips(int chunkSize, size_t clips, size_t haplotypes) {
    if (chunkSize <= 0 || uint64_t(chunkSize) >= uint64_t(clips) * uint64_t(haplotypes)) return 0;
    return (size_t(chunkSize) + haplotypes - 1) / haplotypes;
}

namespace {

// The rows of one task, claimed a few at a time: the task that owns them
// starts at its first row, and a thread with nothing left of its own takes
// over the rows nobody has claimed yet. A region cut into a few tasks per
// thread would otherwise wait for whichever thread took the last whole task
// (or woke up late); claimed this way, it waits for at most one claim.
struct alignas(64) RowCursor {
    // 64 bits: claims past the end go on adding a step per thread and task.
    std::atomic<uint64_t> next{0};
    uint64_t last = 0;
};

struct RowFailure {
    uint64_t row = 0;
    std::exception_ptr error;
};

// State shared by a call's tasks and its waiting caller; reused by the next
// call on the same thread, so a region allocates nothing here once the
// largest task count has been seen.
struct TaskPlan {
    LikelihoodChunkFn chunk = nullptr;
    const PairHMM* hmm = nullptr;
    const std::vector<ReadClip>* clips = nullptr;
    const std::vector<Allele>* alleles = nullptr;
    double* out = nullptr;
    int dump = 0;
    unsigned step = 1;
    std::unique_ptr<RowCursor[]> cursors;  // the first `tasks` in use
    size_t tasks = 0, capacity = 0;
    std::vector<std::future<void>> futures;
    std::mutex failureMutex;
    RowFailure failure;  // the lowest failing row; error empty when none

    // Runs the rows of task t that no thread has claimed yet.
    void drain(size_t t) {
        RowCursor& c = cursors[t];
        // A task whose rows are all claimed is only read: no thread takes
        // its cursor's line away from the others.
        if (c.next.load(std::memory_order_relaxed) >= c.last) return;
        for (;;) {
            const uint64_t first = c.next.fetch_add(step, std::memory_order_relaxed);
            if (first >= c.last) return;
            const uint64_t last = std::min(c.last, first + step);
            try {
                chunk(hmm, *clips, *alleles, out, unsigned(first), unsigned(last), dump);
            } catch (...) {
                // The task's remaining rows are dropped, as they would be
                // after a failure of a task run whole; the others go on.
                c.next.store(c.last, std::memory_order_relaxed);
                std::lock_guard<std::mutex> lock(failureMutex);
                if (!failure.error || first < failure.row) failure = RowFailure{first, std::current_exception()};
                return;
            }
        }
    }

    // Task t's rows first, then whatever is left of the later tasks and of
    // the earlier ones.
    void run(size_t t) {
        for (size_t k = 0; k < tasks; ++k) drain((t + k) % tasks);
    }
};

}  // namespace

size_t computeReadLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& clips,
                              const std::vector<Allele>& alleles, std::vector<double>& matrix, int chunkSize,
                              thread_coop* pool, int dump, LikelihoodChunkFn chunk) {
    const size_t n = clips.size();
    const size_t perTask = pool ? likelihoodTaskClips(chunkSize, n, alleles.size()) : 0;
    if (perTask == 0) {
        chunk(hmm, clips, alleles, matrix.data(), 0, unsigned(n), dump);
        return 0;
    }
    // A task of a pool thread may cut its own region while this thread's
    // plan is in use further up the stack: one plan per nesting depth.
    thread_local std::vector<std::unique_ptr<TaskPlan>> plans;
    thread_local size_t depth = 0;
    if (plans.size() <= depth) plans.push_back(std::make_unique<TaskPlan>());
    TaskPlan& plan = *plans[depth];
    ++depth;
    struct DepthGuard {
        ~DepthGuard() { --depth; }
    } depthGuard;

    const size_t tasks = (n + perTask - 1) / perTask;
    plan.chunk = chunk;
    plan.hmm = hmm;
    plan.clips = &clips;
    plan.alleles = &alleles;
    plan.out = matrix.data();
    plan.dump = dump;
    // About eight claims per task: few enough that the per-call set-up of
    // the likelihood engine stays small beside the rows.
    plan.step = unsigned(std::max<size_t>(1, (perTask + 7) / 8));
    plan.failure = RowFailure{};
    if (plan.capacity < tasks) {
        plan.cursors = std::make_unique<RowCursor[]>(tasks);
        plan.capacity = tasks;
    }
    plan.tasks = tasks;
    for (size_t t = 0; t < tasks; ++t) {
        plan.cursors[t].next.store(t * perTask, std::memory_order_relaxed);
        plan.cursors[t].last = std::min((t + 1) * perTask, n);
    }
    // One batch: nothing is queued when queuing fails, so nothing may still
    // point at the plan.
    TaskPlan* shared = &plan;
    plan.futures = pool->submit_all(tasks, [shared](size_t t) { shared->run(t); });
    // Queued tasks first (their own rows before anyone else's), then the
    // rows still unclaimed of tasks that have started, and only then sleep
    // on the tasks still running.
    pool->run(0);
    plan.run(0);
    pool->wait_all(plan.futures.data(), plan.futures.data() + tasks);
    for (std::future<void>& f : plan.futures) f = std::future<void>();
    if (plan.failure.error) {
        const std::exception_ptr error = std::move(plan.failure.error);
        plan.failure = RowFailure{};
        std::rethrow_exception(error);
    }
    return tasks;
}

int realignedMapq(const double* row, size_t haplotypes, int ownMapq, bool zeroWithoutSecond) {
    if (haplotypes == 0 || isExcludedMark(row[0])) return ownMapq;
    if (std::isnan(row[0])) return 0;
    if (haplotypes < 2 && zeroWithoutSecond) return 0;
    double best = -INFINITY, second = -INFINITY;
    for (size_t h = 0; h < haplotypes; ++h) {
        if (row[h] > best) {
            second = best;
            best = row[h];
        } else if (row[h] > second) {
            second = row[h];
        }
    }
    const double gap = std::round(10 * (best - second));
    if (std::isnan(gap)) return 0;
    return gap >= 254 ? 254 : int(gap);
}
