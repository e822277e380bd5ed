#pragma once
// Runs handlers for chosen signals on a thread of its own: the signals are
// blocked in the thread that starts the watcher (and so in the threads it
// creates afterwards) and taken with sigwaitinfo by the watcher thread. The
// watcher wakes its own thread with SIGPOLL: a SIGPOLL sent from outside
// goes to its handler when one is registered, else takes its default action
// (it ends the process), as it would without the watcher.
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

    // Change the handlers only while idle. True when the map changed.
    bool addHandler(int signal, Handler handler);
    bool removeHandler(int signal);

    // Blocks the registered signals and SIGPOLL in the calling thread and
    // starts the watcher thread.
    void start();
    // Wakes the watcher thread with SIGPOLL and joins it.
    void stop();
    bool running() const { return thread_.joinable(); }

private:
    void run();

    std::map<int, Handler> handlers_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
