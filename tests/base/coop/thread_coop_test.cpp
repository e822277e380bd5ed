#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/coop/thread_coop.h"

#include "base/ProfileTimer.h"

namespace thread_coop_test {

namespace {

// Starts and stops a pool's workers the way an owner does.
void startWorkers(thread_coop& pool, int count) {
    for (int i = 0; i < count; ++i) {
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            ++pool.active;
        }
        pool.threads.emplace_back([&pool] { pool.worker([] {}); });
    }
}

void stopWorkers(thread_coop& pool) {
    pool.leave();
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();
    std::lock_guard<std::mutex> lock(pool.mutex);
    ++pool.active;
}

struct Pool {
    thread_coop pool;
    explicit Pool(int workers) { startWorkers(pool, workers); }
    ~Pool() {
        if (!pool.threads.empty()) stopWorkers(pool);
    }
};

void waitAll(thread_coop& pool, std::vector<std::future<void>>& f) { pool.wait_all(f.data(), f.data() + f.size()); }

class PoolWorkers : public testing::TestWithParam<int> {};

// A task that queues sub-tasks and waits for them through the pool.
TEST_P(PoolWorkers, TaskWaitingForSubTasksCompletes) {
    Pool p(GetParam());
    std::atomic<int> done{0};
    std::vector<int> levels(16, -1);
    auto top = p.pool.submit([&] {
        std::vector<std::future<void>> subs;
        for (int i = 0; i < 16; ++i)
            subs.push_back(p.pool.submit([&, i] {
                levels[i] = thread_coop::nested;
                ++done;
            }));
        waitAll(p.pool, subs);
        EXPECT_EQ(done.load(), 16);
        for (auto& s : subs) EXPECT_FALSE(s.valid());
    });
    std::vector<std::future<void>> f;
    f.push_back(std::move(top));
    waitAll(p.pool, f);
    EXPECT_EQ(done.load(), 16);
    EXPECT_EQ(thread_coop::nested, 0);
    // Each runner is at level 0 or 1 when it takes a sub-task.
    for (int l : levels) EXPECT_TRUE(l == 1 || l == 2) << l;
}

// A randomised tree of tasks, each queuing 0 to 4 children and waiting for
// them either with wait_all or with its own loop of run(0) and a readiness
// test. Ends with every node run once and no deadlock.
TEST_P(PoolWorkers, RandomNestedTreeCompletes) {
    constexpr int maxDepth = 7;
    for (unsigned seed = 1; seed <= 4; ++seed) {
        Pool p(GetParam());
        std::atomic<int> ran{0};
        std::atomic<int> maxLevel{0};
        std::atomic<int> expected{0};

        std::function<void(int, uint64_t)> node = [&](int depth, uint64_t key) {
            ++ran;
            int lv = thread_coop::nested;
            int m = maxLevel.load();
            while (lv > m && !maxLevel.compare_exchange_weak(m, lv)) {
            }
            std::mt19937_64 rng(key);
            int children = depth < maxDepth ? (int)(rng() % 5) : 0;
            if (depth < 3 && children < 2) children = 2;  // keep the tree deep enough
            expected += children;
            std::vector<std::future<void>> subs;
            for (int c = 0; c < children; ++c) {
                uint64_t childKey = rng();
                subs.push_back(p.pool.submit([&, depth, childKey] { node(depth + 1, childKey); }));
            }
            if (rng() % 2) {
                waitAll(p.pool, subs);
            } else {
                for (auto& s : subs) {
                    while (s.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                        p.pool.run(0);
                        std::this_thread::yield();
                    }
                    s.get();
                }
            }
        };

        std::vector<std::future<void>> roots;
        std::mt19937_64 rng(seed);
        for (int r = 0; r < 4; ++r) {
            uint64_t key = rng();
            roots.push_back(p.pool.submit([&, key] { node(1, key); }));
        }
        expected += 4;
        waitAll(p.pool, roots);
        EXPECT_EQ(ran.load(), expected.load()) << "seed " << seed;
        EXPECT_LE(maxLevel.load(), maxDepth);
        EXPECT_GT(ran.load(), 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, PoolWorkers, testing::Values(0, 1, 2, 4));

// With one worker and an owner that does not serve the pool, the worker
// runs the waiting task's sub-tasks itself.
TEST(ThreadCoop, SingleWorkerRunsSubTasksOfItsOwnTask) {
    Pool p(1);
    std::thread::id topThread, subThread[3];
    auto top = p.pool.submit([&] {
        topThread = std::this_thread::get_id();
        std::vector<std::future<void>> subs;
        for (int i = 0; i < 3; ++i)
            subs.push_back(p.pool.submit([&, i] { subThread[i] = std::this_thread::get_id(); }));
        waitAll(p.pool, subs);
    });
    top.get();  // plain blocking wait: only the worker runs tasks
    EXPECT_NE(topThread, std::this_thread::get_id());
    for (auto& id : subThread) EXPECT_EQ(id, topThread);
}

// Waiting by the workers: from the owner the tasks run on the workers
// alone (on the owner when there is none); from a worker, that worker runs
// them too, so a single worker still finishes its own task's sub-tasks. A
// failure comes back in range order either way.
TEST(ThreadCoop, WaitAllByWorkersLeavesTheOwnerOut) {
    for (int workers : {0, 1, 3}) {
        for (bool fromWorker : {false, true}) {
            SCOPED_TRACE(std::to_string(workers) + (fromWorker ? " workers, from a task" : " workers, from the owner"));
            Pool p(workers);
            const std::thread::id owner = std::this_thread::get_id();
            std::vector<std::thread::id> ran(48);
            std::thread::id caller;
            bool callerIsWorker = true;
            std::string failure;
            auto body = [&] {
                caller = std::this_thread::get_id();
                callerIsWorker = p.pool.on_worker();
                std::vector<std::future<void>> f;
                for (size_t i = 0; i < ran.size(); ++i)
                    f.push_back(p.pool.submit([&, i] {
                        ran[i] = std::this_thread::get_id();
                        if (i == 7 || i == 30) throw std::runtime_error("task " + std::to_string(i));
                    }));
                try {
                    p.pool.wait_all_by_workers(f.data(), f.data() + f.size());
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            };
            if (fromWorker && workers > 0) {
                p.pool.submit(body).get();
                EXPECT_TRUE(callerIsWorker);
            } else {
                body();
                EXPECT_EQ(callerIsWorker, false);
            }
            EXPECT_EQ(failure, "task 7");
            const bool ownerRuns = workers == 0;
            for (const std::thread::id& id : ran) {
                EXPECT_NE(id, std::thread::id());
                if (!ownerRuns && caller == owner) {
                    EXPECT_NE(id, owner);
                }
                if (workers == 1 && caller != owner) {
                    EXPECT_EQ(id, caller);
                }
            }
        }
    }
}

TEST(ThreadCoop, OwnerAloneRunsTasksAtLevelOne) {
    thread_coop pool;
    std::thread::id ranOn;
    int level = -1;
    std::vector<std::future<void>> f;
    f.push_back(pool.submit([&] {
        ranOn = std::this_thread::get_id();
        level = thread_coop::nested;
    }));
    waitAll(pool, f);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(level, 1);
    EXPECT_EQ(thread_coop::nested, 0);
}

TEST(ThreadCoop, SameLevelRunsInQueueOrder) {
    thread_coop pool;
    std::vector<int> order;
    std::vector<std::future<void>> f;
    for (int i = 0; i < 6; ++i) f.push_back(pool.submit([&, i] { order.push_back(i); }));
    pool.run(0);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A batch goes behind what is queued, in list order, and leaves the list
// empty; refused at level 8, it queues nothing and the tasks stay with the
// caller, as a single refused task does.
TEST(ThreadCoop, EnqueueAllKeepsOrderAndQueuesAllOrNothing) {
    thread_coop pool;
    std::vector<int> order;
    std::vector<std::future<void>> f;
    f.push_back(pool.submit([&] { order.push_back(0); }));
    std::list<thread_coop::task_type> batch;
    for (int i = 1; i <= 3; ++i) {
        batch.emplace_back([&order, i] { order.push_back(i); });
        f.push_back(batch.back().get_future());
    }
    pool.enqueue_all(batch);
    EXPECT_TRUE(batch.empty());
    pool.enqueue_all(batch);  // an empty batch queues nothing
    for (auto& g : pool.submit_all(3, [&order](size_t k) { order.push_back(int(k) + 4); })) f.push_back(std::move(g));
    EXPECT_TRUE(pool.submit_all(0, [](size_t) {}).empty());
    waitAll(pool, f);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

    struct AtLevelEight {
        AtLevelEight() { thread_coop::nested = 8; }
        ~AtLevelEight() { thread_coop::nested = 0; }
    };
    for (int i = 0; i < 2; ++i) batch.emplace_back([] {});
    thread_coop::task_type single([] {});
    {
        AtLevelEight level;
        EXPECT_THROW(pool.enqueue_all(batch), std::logic_error);
        EXPECT_THROW(pool.enqueue(std::move(single)), std::logic_error);
        EXPECT_THROW(pool.submit_all(2, [](size_t) {}), std::logic_error);
    }
    EXPECT_EQ(batch.size(), 2u);
    for (auto& task : batch) EXPECT_TRUE(task.valid());
    EXPECT_TRUE(single.valid());
    for (auto& q : pool.taskq) EXPECT_TRUE(q.empty());
}

// Queues: 0 holds "Z0"; the level-1 task "R" queues "S" and "Y1" into
// queue 1 and serves the pool; "S" (level 2) queues "W2" into queue 2.
// The deepest queue runs first, and R's thread never takes queue 0.
TEST(ThreadCoop, DeepestLevelRunsFirstAndWaitersSkipShallowerQueues) {
    thread_coop pool;
    std::vector<std::string> order;
    std::vector<std::future<void>> f;
    f.push_back(pool.submit([&] {
        order.push_back("R");
        f.push_back(pool.submit([&] {
            order.push_back("S");
            f.push_back(pool.submit([&] { order.push_back("W2@" + std::to_string(thread_coop::nested)); }));
        }));
        f.push_back(pool.submit([&] { order.push_back("Y1"); }));
        pool.run(0);
        order.push_back("R-done");
    }));
    f.push_back(pool.submit([&] { order.push_back("Z0"); }));
    pool.run(0);
    EXPECT_EQ(order, (std::vector<std::string>{"R", "S", "W2@2", "Y1", "R-done", "Z0"}));
}

TEST(ThreadCoop, ThrowingTaskRethrowsSameTextAndRunnerContinues) {
    Pool p(1);
    auto bad = p.pool.submit([] { throw std::runtime_error("Error: sample broke at 17"); });
    auto good = p.pool.submit([] {});
    try {
        bad.get();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: sample broke at 17");
    }
    good.get();

    auto empty = p.pool.submit(std::function<void()>());
    EXPECT_THROW(empty.get(), std::bad_function_call);
}

// Second and third fail: wait_all waits for all three, rethrows the second
// and leaves the third untouched.
TEST_P(PoolWorkers, WaitAllRethrowsFirstFailureInRangeOrder) {
    Pool p(GetParam());
    std::vector<std::future<void>> f;
    f.push_back(p.pool.submit([] {}));
    f.push_back(p.pool.submit([] { throw std::runtime_error("second"); }));
    f.push_back(p.pool.submit([] { throw std::invalid_argument("third"); }));
    try {
        waitAll(p.pool, f);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "second");
    }
    EXPECT_FALSE(f[0].valid());
    EXPECT_FALSE(f[1].valid());
    ASSERT_TRUE(f[2].valid());
    EXPECT_EQ(f[2].wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_THROW(f[2].get(), std::invalid_argument);
}

// Level 7 (a task taken from queue 6) may still queue, into queue 7; level
// 8 must not, in every build.
TEST(ThreadCoop, EnqueueAtLevelEightFailsCleanly) {
    thread_coop pool;
    std::vector<int> levelsRun;
    std::function<void()> chain = [&] {
        levelsRun.push_back(thread_coop::nested);
        std::vector<std::future<void>> f;
        f.push_back(pool.submit(chain));
        waitAll(pool, f);
    };
    std::vector<std::future<void>> f;
    f.push_back(pool.submit(chain));
    try {
        waitAll(pool, f);
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find("nested < (int)taskq.size()"), std::string::npos) << e.what();
    }
    EXPECT_EQ(levelsRun, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(thread_coop::nested, 0);
    for (auto& q : pool.taskq) EXPECT_TRUE(q.empty());

    // The pool stays usable.
    std::vector<std::future<void>> g;
    bool ran = false;
    g.push_back(pool.submit([&] { ran = true; }));
    waitAll(pool, g);
    EXPECT_TRUE(ran);
}

TEST(ThreadCoop, DestroyingPoolBreaksQueuedPromises) {
    auto pool = std::make_unique<thread_coop>();
    bool ran = false;
    auto f = pool->submit([&] { ran = true; });
    pool.reset();
    try {
        f.get();
        FAIL() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        EXPECT_STREQ(e.what(), "std::future_error: Broken promise");
    }
    EXPECT_FALSE(ran);
}

TEST(ThreadCoop, RunOnIdlePool) {
    thread_coop pool;
    pool.run(0);
    pool.run(5);
    thread_coop::task_type t;
    EXPECT_FALSE(pool.next_task(t, 0));
    EXPECT_FALSE(t.valid());
}

// run(-1) sleeps while the owner is present, wakes for a queued task and
// returns once the owner leaves.
TEST(ThreadCoop, RunForeverWakesForTasksAndEndsOnLeave) {
    thread_coop pool;
    std::thread::id runner;
    std::atomic<bool> returned{false};
    std::thread sleeper([&] {
        pool.run(-1);
        returned = true;
    });
    auto f = pool.submit([&] { runner = std::this_thread::get_id(); });
    f.get();  // the owner does not serve the pool: only the sleeper can run it
    EXPECT_EQ(runner, sleeper.get_id());
    EXPECT_FALSE(returned.load());
    pool.leave();
    sleeper.join();
    EXPECT_TRUE(returned.load());
}

// Tasks queued while the workers are asleep, about to sleep or still busy,
// round after round, to an owner that does not serve the pool: a lost
// wake-up leaves a task queued with every worker asleep.
TEST(ThreadCoop, SleepingWorkersWakeForEveryTask) {
    struct Case {
        int workers, burst;
        bool batch;  // the burst queued by one enqueue_all
    };
    for (const Case& c : {Case{1, 1, false}, Case{2, 1, false}, Case{7, 1, false}, Case{3, 4, false}, Case{3, 4, true},
                          Case{7, 16, true}}) {
        SCOPED_TRACE("workers " + std::to_string(c.workers) + ", burst " + std::to_string(c.burst) +
                     (c.batch ? " in one batch" : ""));
        Pool pool(c.workers);
        std::mt19937 rng(unsigned(c.workers * 10 + c.burst));
        std::vector<std::future<void>> f(size_t(c.burst));
        for (int round = 0; round < 300; ++round) {
            if (c.batch) {
                std::list<thread_coop::task_type> batch;
                for (auto& x : f) {
                    batch.emplace_back([] {});
                    x = batch.back().get_future();
                }
                pool.pool.enqueue_all(batch);
            } else {
                for (auto& x : f) x = pool.pool.submit([] {});
            }
            for (auto& x : f) ASSERT_EQ(x.wait_for(std::chrono::seconds(10)), std::future_status::ready) << round;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        }
    }
}

// Stopping runs every queued task on the workers before the join ends;
// afterwards the owner alone runs the pool's tasks.
TEST(ThreadCoop, StopDrainsQueueThenOwnerRunsAlone) {
    thread_coop pool;
    std::atomic<int> ran{0};
    std::atomic<bool> ownerRan{false};
    const auto owner = std::this_thread::get_id();
    std::vector<std::future<void>> f;
    startWorkers(pool, 2);
    for (int i = 0; i < 200; ++i)
        f.push_back(pool.submit([&] {
            ++ran;
            if (std::this_thread::get_id() == owner) ownerRan = true;
        }));
    stopWorkers(pool);
    EXPECT_EQ(ran.load(), 200);
    EXPECT_FALSE(ownerRan.load());
    EXPECT_EQ(pool.active, 1);

    std::vector<std::future<void>> g;
    std::thread::id ranOn;
    g.push_back(pool.submit([&] { ranOn = std::this_thread::get_id(); }));
    waitAll(pool, g);
    EXPECT_EQ(ranOn, owner);
}

TEST(ThreadCoop, WorkersLeaveStartersAfterStartFunction) {
    thread_coop pool;
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            ++pool.active;
        }
        pool.threads.emplace_back([&] { pool.worker([&] { ++started; }); });
    }
    stopWorkers(pool);
    EXPECT_EQ(started.load(), 3);
}

TEST(ThreadCoop, SleepTimeGoesToIdleCounters) {
    ProfileCounters counters{};
    thread_coop pool(&counters);
    pool.run(20);  // nothing queued: sleeps until the deadline
    EXPECT_GE((uint64_t)counters.calls, 1u);
    EXPECT_GE((uint64_t)counters.wall, 10000u);
}

}  // namespace

// The owner operations: workers started with startWorker run queued tasks;
// stopWorkers runs everything queued, joins, and leaves the pool to the owner.
TEST(ThreadCoop, StartAndStopWorkersAsOwner) {
    thread_coop pool;
    std::atomic<int> started{0}, ran{0};
    for (int i = 0; i < 3; ++i) pool.startWorker([&] { ++started; });
    for (int i = 0; i < 50; ++i) pool.submit([&] { ++ran; });
    pool.stopWorkers();
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(ran.load(), 50);
    EXPECT_TRUE(pool.threads.empty());
    std::future<void> f = pool.submit([&] { ++ran; });
    pool.wait_all(&f, &f + 1);
    EXPECT_EQ(ran.load(), 51);
}

// A thread waiting through serve_until_ready runs the tasks queued while it
// waits, not only those queued before: here the one worker is busy, and the
// awaited task is queued only after the wait began, so only the waiting
// thread can run it.
TEST(ThreadCoop, ServeUntilReadyRunsTasksQueuedWhileWaiting) {
    Pool pool(1);
    std::promise<void> gate;
    std::shared_future<void> released = gate.get_future().share();
    std::atomic<bool> holding{false};
    std::future<void> held = pool.pool.submit([&holding, released] {
        holding = true;
        released.wait();
    });
    while (!holding.load()) std::this_thread::yield();

    std::promise<std::future<void>> handed;
    std::future<std::future<void>> handle = handed.get_future();
    std::thread::id ranOn;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        handed.set_value(pool.pool.submit([&ranOn] { ranOn = std::this_thread::get_id(); }));
    });
    // Waits for a task that is not queued yet: a promise fulfilled by the
    // late thread's task would do, but the task's own future shows best that
    // this thread ran it.
    std::promise<void> done;
    std::future<void> doneFuture = done.get_future();
    std::thread relay([&] {
        std::future<void> task = handle.get();
        task.wait();
        done.set_value();
    });
    // A watchdog frees the worker should the wait not run the task itself.
    std::thread watchdog([&, released] {
        if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) gate.set_value();
    });
    pool.pool.serve_until_ready(doneFuture);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    late.join();
    relay.join();
    try {
        gate.set_value();
    } catch (const std::future_error&) {
    }
    watchdog.join();
    held.wait();
}

}  // namespace thread_coop_test
