#include "base/coop/thread_coop.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/ProfileTimer.h"

thread_local int thread_coop::nested = 0;

namespace {

using Clock = std::chrono::steady_clock;

// Longest single sleep without a deadline.
constexpr std::chrono::hours maxSleep{1};

// Restores the caller's level even when running a task throws (a task
// without a shared state, or one already run).
struct LevelGuard {
    LevelGuard() { ++thread_coop::nested; }
    ~LevelGuard() { --thread_coop::nested; }
};

}  // namespace

thread_coop::thread_coop(ProfileCounters* idleCounters) : taskq(levels), idle(idleCounters) {}

namespace {

// The caller's level, checked before anything is queued or moved. A real
// check: exceeding the nesting limit would index past the queues.
int queueLevel(size_t queues) {
    const int level = thread_coop::nested;
    if (!(level < (int)queues))
        throw std::logic_error("thread_coop::enqueue: assertion \"nested < (int)taskq.size()\" failed");
    return level;
}

}  // namespace

void thread_coop::enqueue(task_type&& task) {
    queueLevel(taskq.size());  // a refused task stays with the caller
    std::list<task_type> node;
    node.push_back(std::move(task));  // allocate outside the lock
    enqueue_all(node);
}

void thread_coop::enqueue_all(std::list<task_type>& tasks) {
    const int level = queueLevel(taskq.size());
    if (tasks.empty()) return;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (minwait <= level) {
            wake = true;
            minwait = levels;
        }
        taskq[level].splice(taskq[level].end(), tasks);
    }
    // Woken after the unlock: a sleeper woken under the lock would only
    // block again on the mutex this thread still holds.
    if (wake) cond.notify_all();
}

std::future<void> thread_coop::submit(std::function<void()> fn) {
    task_type task(std::move(fn));
    std::future<void> result = task.get_future();
    enqueue(std::move(task));
    return result;
}

std::vector<std::future<void>> thread_coop::submit_all(size_t n, std::function<void(size_t)> fn) {
    std::vector<std::future<void>> futures;
    futures.reserve(n);
    std::list<task_type> batch;
    const auto shared = std::make_shared<const std::function<void(size_t)>>(std::move(fn));
    for (size_t k = 0; k < n; ++k) {
        task_type task([shared, k] { (*shared)(k); });
        futures.push_back(task.get_future());
        batch.push_back(std::move(task));
    }
    enqueue_all(batch);
    return futures;
}

bool thread_coop::next_task(task_type& out, int timeout) {
    const int level = nested;
    std::unique_lock<std::mutex> lock(mutex);
    const bool hasDeadline = timeout >= 0;
    // Timeout 0 (the common poll from wait_all) needs no clock reading.
    const Clock::time_point deadline =
        timeout > 0 ? Clock::now() + std::chrono::milliseconds(timeout) : Clock::time_point();
    for (;;) {
        for (int q = (int)taskq.size() - 1; q >= level; --q) {
            if (!taskq[q].empty()) {
                out = std::move(taskq[q].front());
                taskq[q].pop_front();
                return true;
            }
        }
        if (timeout == 0 || (hasDeadline && deadline <= Clock::now())) return false;
        if (active <= 0) return false;

        ProfileSnapshot before;
        if (idle) before.take();
        minwait = std::min(minwait, level);
        if (hasDeadline)
            cond.wait_until(lock, deadline);
        else
            cond.wait_for(lock, maxSleep);
        if (idle) {
            ProfileSnapshot after;
            after.take();
            idle->add(before, after);
        }
    }
}

void thread_coop::run(int timeout) {
    task_type task;
    while (next_task(task, timeout)) {
        {
            LevelGuard guard;
            task();
        }
        // Release the finished task (and what its function captured) here,
        // not under the pool's lock in the next next_task.
        task = task_type();
    }
}

void thread_coop::serve_until_ready(std::future<void>& f) {
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        task_type task;
        if (!next_task(task, 0)) {
            // Sleeps on the future, which wakes at once when it is ready,
            // and looks at the queues again soon after: work queued while
            // this thread waits is run here too.
            f.wait_for(std::chrono::microseconds(200));
            continue;
        }
        LevelGuard guard;
        task();
    }
}

void thread_coop::worker(std::function<void()> start) {
    start();
    leave();
    run(-1);
}

void thread_coop::leave() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--active <= 0) {
        cond.notify_all();
        minwait = levels;
    }
}

void thread_coop::startWorker(std::function<void()> start) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++active;
    }
    threads.emplace_back([this, start = std::move(start)] { worker(start); });
}

void thread_coop::stopWorkers() {
    leave();
    for (std::thread& t : threads) t.join();
    threads.clear();
    std::lock_guard<std::mutex> lock(mutex);
    ++active;
}

void thread_coop::wait_all(std::future<void>* first, std::future<void>* last) {
    for (std::future<void>* f = first; f != last; ++f) {
        run(0);
        // A future without a state (already consumed) has nothing to deliver.
        if (f->valid()) f->wait();
    }
    for (std::future<void>* f = first; f != last; ++f) {
        if (f->valid()) f->get();  // rethrows a stored exception
    }
}

bool thread_coop::on_worker() const {
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(threads.begin(), threads.end(), [self](const std::thread& t) { return t.get_id() == self; });
}

void thread_coop::wait_all_by_workers(std::future<void>* first, std::future<void>* last) {
    if (threads.empty() || on_worker()) {
        wait_all(first, last);
        return;
    }
    for (std::future<void>* f = first; f != last; ++f)
        if (f->valid()) f->wait();
    for (std::future<void>* f = first; f != last; ++f)
        if (f->valid()) f->get();
}
