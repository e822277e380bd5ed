#pragma once
// The process's task pool. Threads that wait for tasks they queued do not
// sleep while work is queued: they run queued tasks themselves, the most
// deeply nested first, so nested parallel code (a task that queues tasks
// and waits for them) never starves the pool and never needs more threads
// than were started.
//
// Owner protocol: build the pool; per worker, increment `active` under
// `mutex` and start a std::thread running worker(start); submit and wait;
// to stop, leave(), join and empty `threads`, then increment `active`
// again under `mutex` (the pool then runs every task on the owner alone).
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

struct ProfileCounters;

class thread_coop {
public:
    using task_type = std::packaged_task<void()>;

    // Number of nesting levels, and of queues. A task queued from level L
    // goes to queue L; a thread at level 8 (running a task taken from queue
    // 7) must not queue tasks.
    static constexpr int levels = 8;

    // Nesting level of the task the calling thread is running: 0 for a
    // thread that runs no task, the runner's level + 1 inside a task.
    static thread_local int nested;

    explicit thread_coop(ProfileCounters* idle = nullptr);
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Queues a task at the caller's level. Throws std::logic_error when the
    // caller is at level 8 (in every build, not only with assertions on).
    void enqueue(task_type&& task);

    // Queues every task of `tasks` (left empty) at the caller's level, in
    // list order, under one lock and with at most one wake-up; throws as
    // enqueue does, queuing none. For a batch known at once: queued one at a
    // time, each task that finds the sleepers back asleep wakes them all
    // again, and a notify_all may block the queuing thread until every
    // thread woken by the previous one has run (milliseconds on a loaded
    // machine), the rest of the batch still unqueued meanwhile.
    void enqueue_all(std::list<task_type>& tasks);

    // Wraps fn in a task, queues it and returns its future. An empty fn is
    // accepted; running it stores std::bad_function_call in the future.
    std::future<void> submit(std::function<void()> fn);

    // Wraps fn(0) .. fn(n - 1) in n tasks, queues them as one batch
    // (enqueue_all) and returns their futures in that order; throws as
    // enqueue does, queuing none. Parallel loops queue their tasks this way.
    std::vector<std::future<void>> submit_all(size_t n, std::function<void(size_t)> fn);

    // Moves the next task the caller may run (queues 7 down to its own
    // level, deepest first, FIFO within a level) into out. Timeout in ms:
    // 0 takes only what is queued now, > 0 waits up to that long for work,
    // < 0 waits until work arrives or the pool stops (active <= 0).
    bool next_task(task_type& out, int timeout);

    // Runs tasks until next_task(timeout) returns false. A task's exception
    // goes into its future, not to the runner.
    void run(int timeout);

    // Waits for `f` (its result is not taken), running queued tasks on the
    // caller one at a time while it is not ready, also those queued while
    // it waits (with nothing to run it sleeps on `f` for at most 200
    // microseconds at a time): a writer that waits for its oldest task in
    // order keeps the workers supplied, where draining the whole queue
    // (run(0)) would do their work on this thread.
    void serve_until_ready(std::future<void>& f);

    // Body of a worker thread: start(), then leave the set of starters and
    // serve the pool until it stops.
    void worker(std::function<void()> start);

    // The owner's departure: lets the workers finish once nothing is queued.
    void leave();

    // Owner side of the lifecycle: startWorker counts a new worker in and
    // starts its thread running worker(start); stopWorkers leaves, joins
    // every worker once all queued tasks have run, and rejoins as the sole
    // participant, so the owner can keep using the pool alone.
    void startWorker(std::function<void()> start);
    void stopWorkers();

    // Waits for [first, last) through the pool, then rethrows the first
    // stored exception in range order (releasing the futures up to it).
    void wait_all(std::future<void>* first, std::future<void>* last);

    // True when the calling thread is one of `threads`.
    bool on_worker() const;

    // As wait_all, except that a caller which is not one of the workers
    // (the owner) sleeps while workers exist instead of running tasks: the
    // tasks then run on as many threads as were started, not on one more.
    // For data-parallel loops whose phases wait for their slowest thread.
    void wait_all_by_workers(std::future<void>* first, std::future<void>* last);

    std::vector<std::thread> threads;
    // Participants that may still queue work: the owner plus every worker
    // that has not finished its start function.
    int active = 1;
    // Lowest level at which a thread sleeps in next_task; `levels` when none
    // has registered since the last wake-up.
    int minwait = levels;
    std::vector<std::list<task_type>> taskq;
    std::mutex mutex;
    std::condition_variable cond;
    // Counters of the "idle" timer (time spent asleep in the pool), or null.
    ProfileCounters* idle = nullptr;
};
