#include "base/SignalWatcher.h"

#include <pthread.h>
#include <signal.h>

#include <cassert>

namespace {
sigset_t watchedSet(const std::map<int, SignalWatcher::Handler>& handlers) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    for (const auto& entry : handlers) sigaddset(&set, entry.first);
    return set;
}
}  // namespace

SignalWatcher::~SignalWatcher() { stop(); }

bool SignalWatcher::addHandler(int signal, Handler handler) {
    if (running() || signal == SIGIO) return false;
    handlers_[signal] = std::move(handler);
    return true;
}

bool SignalWatcher::removeHandler(int signal) {
    if (running() || signal == SIGIO) return false;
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
    // Aimed at the watcher thread: a process-directed SIGIO could land in
    // a thread that does not block it, and its default action ends the
    // process.
    pthread_kill(thread_.native_handle(), SIGIO);
    thread_.join();
}

void SignalWatcher::run() {
    sigset_t set = watchedSet(handlers_);
    while (!stopping_) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (stopping_) break;
        auto it = handlers_.find(signal);
        if (it != handlers_.end()) it->second(signal);
    }
}
