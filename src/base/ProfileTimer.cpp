/*
 * Scoped timers accumulate into counters kept in one process-wide map by name. A timer takes a
 * snapshot at start and another at stop, and the differences go into the counters by relaxed
 * atomic additions, so timing a scope takes no lock. The registry's mutex guards the map and the
 * listed flags, which lookup, report, print and remove use. A lookup must come first, as it
 * creates the counters that a timer is given.
 */
#include "base/ProfileTimer.h"
#include "base/Printer.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

namespace {

uint64_t toMicros(const struct timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t wallMicros() {
    struct timeval tv;
    return gettimeofday(&tv, nullptr) == 0 ? toMicros(tv) : 0;
}

// Wall-clock time at start-up: the zero of the "overall:" line.
const uint64_t baselineWall = wallMicros();

struct TimerEntry {
    ProfileCounters counters;
    // Shown in the report; cleared by removal. A removed timer keeps its
    // object (call sites hold the pointer) and shows again once used.
    bool listed = true;
};

// The map's nodes stay put as others are inserted, so a counters pointer handed out stays good;
// replacing it with a container that moves its elements would break every call site.
struct TimerRegistry {
    std::mutex mutex;
    std::map<std::string, TimerEntry> timers;
};

// Never destroyed: call sites keep counters pointers in function-local
// statics and may stop timers while the process exits.
TimerRegistry& registry() {
    static TimerRegistry* r = new TimerRegistry;
    return *r;
}

// end - start, or 0 when the clock went backwards (the time of day can be
// stepped back), so a counter never wraps.
uint64_t elapsed(uint64_t start, uint64_t end) { return end > start ? end - start : 0; }

// Relaxed order is enough because no other data is published through these counters; the four
// stores are separate, not one atomic step.
void zero(ProfileCounters& c) {
    c.user.store(0, std::memory_order_relaxed);
    c.system.store(0, std::memory_order_relaxed);
    c.wall.store(0, std::memory_order_relaxed);
    c.calls.store(0, std::memory_order_relaxed);
}

// Call sites usually look a name up once, so a hidden timer cannot rely on lookup to list it
// again: a non-zero call count brings it back.
bool shown(const TimerEntry& e) { return e.listed || e.counters.calls.load(std::memory_order_relaxed) != 0; }

void hide(TimerEntry& e) {
    e.listed = false;
    zero(e.counters);
}

unsigned long long secs(uint64_t us) { return us / 1000000u; }
// Cut, not rounded: 1234567 microseconds give 1 from secs and 234 here, printed as 1.234.
unsigned long long millis(uint64_t us) { return (us % 1000000u) / 1000u; }

// The report line of one timer into `buf` (1024 bytes).
void formatTimer(char* buf, size_t size, const std::string& name, const ProfileCounters& c) {
    uint64_t user = c.user.load(std::memory_order_relaxed);
    uint64_t sys = c.system.load(std::memory_order_relaxed);
    uint64_t wall = c.wall.load(std::memory_order_relaxed);
    snprintf(buf, size, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", name.c_str(),
             static_cast<unsigned long long>(c.calls.load(std::memory_order_relaxed)), secs(user), millis(user),
             secs(sys), millis(sys), secs(wall), millis(wall));
}

}  // namespace

void ProfileSnapshot::take() {
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        user = toMicros(ru.ru_utime);
        system = toMicros(ru.ru_stime);
    } else {
        user = system = 0;
    }
    wall = wallMicros();
}

// Each clock is clamped on its own: if the wall clock steps back during a scope, wall gains 0
// while the CPU times and the call still count.
void ProfileCounters::add(const ProfileSnapshot& start, const ProfileSnapshot& end) {
    user.fetch_add(elapsed(start.user, end.user), std::memory_order_relaxed);
    system.fetch_add(elapsed(start.system, end.system), std::memory_order_relaxed);
    wall.fetch_add(elapsed(start.wall, end.wall), std::memory_order_relaxed);
    calls.fetch_add(1, std::memory_order_relaxed);
}

ProfileTimer::ProfileTimer(ProfileCounters* counters) : counters_(counters) { start(); }

ProfileTimer::~ProfileTimer() { stop(); }

// Without counters running_ stays false, which is what keeps stop() from using the null pointer.
// Starting a running timer replaces its start snapshot, and the time before that is not counted.
void ProfileTimer::start() {
    if (!counters_) return;
    start_.take();
    running_ = true;
}

void ProfileTimer::stop() {
    if (!running_) return;
    end_.take();
    counters_->add(start_, end_);
    // Makes the destructor add nothing after an explicit stop.
    running_ = false;
}

ProfileCounters* ProfileTimer::lookup(const char* name) {
    TimerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    TimerEntry& e = r.timers[name];
    // Lists a removed timer again even before its first new call.
    e.listed = true;
    return &e.counters;
}

void ProfileTimer::report(std::ostream& out, bool clear) {
    TimerRegistry& r = registry();
    // Held until the end, and not recursive: writing to the stream must not call back into lookup,
    // report, print or remove.
    std::lock_guard<std::mutex> lock(r.mutex);
    char buf[1024];
    for (auto& [name, entry] : r.timers) {
        if (!shown(entry)) continue;
        formatTimer(buf, sizeof buf, name, entry.counters);
        out << buf;
    }

    uint64_t mem = 0, user = 0, sys = 0, wall = 0;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        // Linux gives ru_maxrss in units of 1024 bytes, so 2048 becomes 2097152.
        mem = static_cast<uint64_t>(ru.ru_maxrss) * 1024u;
        user = toMicros(ru.ru_utime);
        sys = toMicros(ru.ru_stime);
    }
    struct timeval tv;
    // The comparison keeps the unsigned subtraction from wrapping when the clock now stands before
    // the baseline; wall then stays 0.
    if (gettimeofday(&tv, nullptr) == 0 && toMicros(tv) >= baselineWall) wall = toMicros(tv) - baselineWall;
    snprintf(buf, sizeof buf, "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
             static_cast<unsigned long long>(mem), secs(user), millis(user), secs(sys), millis(sys), secs(wall),
             millis(wall));
    out << buf;

    if (clear)
        for (auto& [name, entry] : r.timers) hide(entry);
}

void ProfileTimer::print(const char* prefix, bool clear) {
    TimerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    char buf[1024];
    for (auto& [name, entry] : r.timers) {
        if (!shown(entry)) continue;
        formatTimer(buf, sizeof buf, name, entry.counters);
        // The line is passed as an argument or as plain text, never as the format, so a '%' in a
        // timer's name prints as it is.
        if (prefix)
            printMessage("%s\t%s", prefix, buf);
        else
            printMessageText(buf);
        if (clear) hide(entry);
    }
}

void ProfileTimer::remove(const char* name) {
    TimerRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Uses find, since indexing would create an entry for an unknown name.
    auto it = r.timers.find(name);
    if (it != r.timers.end()) hide(it->second);
}

double wallClockSeconds() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

long peakMemoryBytes() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return ru.ru_maxrss * 1024;
}

long residentMemoryBytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0;
    // The first field, the total size, is skipped and not counted, so success is 1. With "5000
    // 1200" and 4096-byte pages the result is 1200 * 4096 = 4915200.
    int n = fscanf(f, "%*s%ld", &pages);
    fclose(f);
    if (n != 1) return 0;
    return pages * sysconf(_SC_PAGESIZE);
}
