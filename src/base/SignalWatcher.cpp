#include "base/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cassert>

namespace {
sigset_t watchedSet(const std::map<int, SignalWatcher::Handler>& handlers) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPOLL);
    for (const auto& entry : handlers) sigaddset(&set, entry.first);
    return set;
}
}  // namespace

SignalWatcher::~SignalWatcher() { stop(); }

bool SignalWatcher::addHandler(int signal, Handler handler) {
    if (running()) return false;
    handlers_[signal] = std::move(handler);
    return true;
}

bool SignalWatcher::removeHandler(int signal) {
    if (running()) return false;
    return handlers_.erase(signal) > 0;
}

void SignalWatcher::start() {
    assert(!running());
    sigset_t set = watchedSet(handlers_);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    stopping_ = false;
    thread_ = std::thread(&SignalWatcher::run, this);
}

void SignalWatcher::stop() {
    if (!running()) return;
    stopping_ = true;
    // Aimed at the watcher thread: a process-directed SIGPOLL could land in
    // a thread that does not block it, and its default action ends the
    // process.
    // Queued with this watcher's address: a wake-up tells itself apart from
    // a SIGPOLL sent by kill (the C library reports a thread-directed
    // signal as sent by kill).
    sigval self;
    self.sival_ptr = this;
    pthread_sigqueue(thread_.native_handle(), SIGPOLL, self);
    thread_.join();
}

void SignalWatcher::run() {
    sigset_t set = watchedSet(handlers_);
    const pid_t self = getpid();
    for (;;) {
        siginfo_t info;
        if (sigwaitinfo(&set, &info) < 0) continue;
        const int signal = info.si_signo;
        // The wake-up of stop(): queued to this thread by this process.
        const bool wakeUp =
            signal == SIGPOLL && info.si_code == SI_QUEUE && info.si_pid == self && info.si_value.sival_ptr == this;
        if (wakeUp && stopping_) break;
        auto it = handlers_.find(signal);
        if (it != handlers_.end()) {
            it->second(signal);
        } else if (signal == SIGPOLL && !wakeUp) {
            // Nobody asked for it: its default action, which ends the process.
            ::signal(SIGPOLL, SIG_DFL);
            sigset_t own;
            sigemptyset(&own);
            sigaddset(&own, SIGPOLL);
            raise(SIGPOLL);
            pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
        }
    }
}
