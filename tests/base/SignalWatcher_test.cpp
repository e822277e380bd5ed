#include "base/SignalWatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace SignalWatcher_test {

TEST(SignalWatcher, RunsHandlersOnItsOwnThread) {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    std::thread::id handlerThread;

    SignalWatcher watcher;
    ASSERT_TRUE(watcher.addHandler(SIGUSR1, [&](int sig) {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(sig, SIGUSR1);
        ++calls;
        handlerThread = std::this_thread::get_id();
        cv.notify_all();
    }));
    ASSERT_TRUE(watcher.addHandler(SIGUSR2, [](int) {}));
    ASSERT_TRUE(watcher.removeHandler(SIGUSR2));
    EXPECT_FALSE(watcher.removeHandler(SIGUSR2));

    watcher.start();
    EXPECT_TRUE(watcher.running());
    EXPECT_FALSE(watcher.addHandler(SIGUSR2, [](int) {}));  // not while running
    kill(getpid(), SIGUSR1);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
    }
    EXPECT_NE(handlerThread, std::this_thread::get_id());
    watcher.stop();
    EXPECT_FALSE(watcher.running());
    EXPECT_TRUE(watcher.addHandler(SIGUSR2, [](int) {}));

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGPOLL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The watcher wakes its thread with SIGPOLL, which ends a run like any
// other signal: one sent from outside reaches a handler registered for it
// (and does not stop the watcher), and without one it ends the process by
// its default action, as it would without the watcher.
TEST(SignalWatcherDeathTest, SigpollFromOutsideIsNeverSwallowed) {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    {
        SignalWatcher watcher;
        ASSERT_TRUE(watcher.addHandler(SIGPOLL, [&](int sig) {
            std::lock_guard<std::mutex> lock(m);
            EXPECT_EQ(sig, SIGPOLL);
            ++calls;
            cv.notify_all();
        }));
        watcher.start();
        for (int k = 1; k <= 2; ++k) {
            kill(getpid(), SIGPOLL);
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == k; }));
        }
        EXPECT_TRUE(watcher.running());
        watcher.stop();
        EXPECT_FALSE(watcher.running());
        EXPECT_EQ(calls, 2);
    }
    EXPECT_EXIT(
        {
            SignalWatcher watcher;
            watcher.addHandler(SIGUSR1, [](int) {});
            watcher.start();
            kill(getpid(), SIGPOLL);
            sleep(10);
            exit(0);
        },
        testing::KilledBySignal(SIGPOLL), "");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPOLL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace SignalWatcher_test
