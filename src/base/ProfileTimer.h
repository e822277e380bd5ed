#pragma once
// Named profiling timers: per-thread user and system CPU time, wall time and
// call counts, accumulated for the whole process and reported at the end.
//
// A call site looks its counters up once and times a scope:
//     static ProfileCounters* const counters = ProfileTimer::lookup("pileup");
//     ProfileTimer timer(counters);
// or simply OLVEX_PROFILE_SCOPE("pileup"). A timer measures the calling
// thread's CPU time, so it must be started and stopped on the same thread.
#include <atomic>
#include <cstdint>
#include <iosfwd>

// Times of the calling thread, in microseconds.
struct ProfileSnapshot {
    uint64_t user = 0;    // user CPU time of the thread
    uint64_t system = 0;  // system CPU time of the thread
    uint64_t wall = 0;    // time of day

    // getrusage(RUSAGE_THREAD) and gettimeofday; a failing call gives 0s.
    void take();
};

// Accumulated times of one timer name. Updated with atomic additions from
// any thread; the object never moves once created.
struct ProfileCounters {
    std::atomic<uint64_t> user{0};    // microseconds
    std::atomic<uint64_t> system{0};  // microseconds
    std::atomic<uint64_t> wall{0};    // microseconds
    std::atomic<uint64_t> calls{0};

    // Adds end - start and one call.
    void add(const ProfileSnapshot& start, const ProfileSnapshot& end);
};

class ProfileTimer {
public:
    // Starts at once when `counters` is not null.
    explicit ProfileTimer(ProfileCounters* counters);
    // Stops a running timer.
    ~ProfileTimer();
    ProfileTimer(const ProfileTimer&) = delete;
    ProfileTimer& operator=(const ProfileTimer&) = delete;

    // Takes the start snapshot (nothing without counters).
    void start();
    // Adds the time since start and one call to the counters; nothing when
    // not running.
    void stop();
    bool running() const { return running_; }

    // The counters of `name`, created zeroed on first use. The pointer stays
    // valid for the life of the process (removing a timer only hides it from
    // the report and zeroes it until it is used again).
    static ProfileCounters* lookup(const char* name);

    // One line per timer in name order:
    //   "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n"
    // then the process line
    //   "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n"
    // (peak resident bytes, process CPU times, wall time since start-up).
    // With `clear`, every timer is removed afterwards.
    static void report(std::ostream& out, bool clear);
    // The timer lines on standard error, each preceded by `prefix` and a tab
    // when `prefix` is not null; with `clear`, the timers are removed.
    static void print(const char* prefix, bool clear);
    // Removes one timer from the report.
    static void remove(const char* name);

private:
    ProfileCounters* counters_;
    ProfileSnapshot start_;
    bool running_ = false;
    ProfileSnapshot end_;
};

#define OLVEX_PROFILE_CONCAT2(a, b) a##b
#define OLVEX_PROFILE_CONCAT(a, b) OLVEX_PROFILE_CONCAT2(a, b)
// Times the rest of the enclosing scope under `name` (a literal).
#define OLVEX_PROFILE_SCOPE(name)                                                                         \
    static ProfileCounters* const OLVEX_PROFILE_CONCAT(olvex_pc_, __LINE__) = ProfileTimer::lookup(name); \
    ProfileTimer OLVEX_PROFILE_CONCAT(olvex_pt_, __LINE__)(OLVEX_PROFILE_CONCAT(olvex_pc_, __LINE__))

// gettimeofday in seconds.
double wallClockSeconds();
// Peak resident set size of the process in bytes (getrusage), 0 on failure.
long peakMemoryBytes();
// Current resident set size in bytes (/proc/self/statm), 0 on failure.
long residentMemoryBytes();
