#pragma once
// Runs handlers for chosen signals on a thread of its own: the signals are
// blocked in the thread that starts the watcher (and so in the threads it
// creates afterwards) and taken with sigwait by the watcher thread.
#include <atomic>
#include <functional>
#include <map>
#include <thread>

class SignalWatcher {
public:
    using Handler = std::function<void(int signal)>;

    SignalWatcher() = default;
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Change the handlers only while idle; SIGIO (the stop signal) is
    // refused. True when the map changed.
    bool addHandler(int signal, Handler handler);
    bool removeHandler(int signal);

    // Blocks the registered signals and SIGIO in the calling thread and
    // starts the watcher thread.
    void start();
    // Wakes the watcher thread with SIGIO and joins it.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run();

    std::map<int, Handler> handlers_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
