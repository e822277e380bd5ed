/*
 * Feeds timings into the profile timers, by hand-made snapshots or by real scopes, and reads them
 * back as report text or as raw counters. The timers live in one table shared by the whole
 * process, so the tests that use it clear it with report(true) before they start. Counters are
 * reached by name through lookup, and the pointer it returns outlives both clearing and removal,
 * which is what lets a call site keep it.
 */
#include "base/ProfileTimer.h"

#include <gtest/gtest.h>

#include "base/RegexMatch_helper.h"

#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace ProfileTimer_test {

using olvex::test::regexMatch;

namespace {

// Times are whole microseconds: 1500000 is 1.5 s.
ProfileSnapshot at(uint64_t user, uint64_t sys, uint64_t wall) {
    ProfileSnapshot s;
    s.user = user;
    s.system = sys;
    s.wall = wall;
    return s;
}

std::string report(bool clear = false) {
    std::ostringstream out;
    ProfileTimer::report(out, clear);
    return out.str();
}

const char* const kOverall =
    "^overall: [0-9]+ mem [0-9]+\\.[0-9]{3} user [0-9]+\\.[0-9]{3} sys [0-9]+\\.[0-9]{3} real\n$";

}  // namespace

TEST(ProfileTimer, ReportLines) {
    report(true);  // start from no timers
    EXPECT_TRUE(regexMatch(report(), kOverall)) << report();

    // Three stops of 1.5 s, 0.25 s and 0.0009 s of wall time.
    ProfileCounters* walk = ProfileTimer::lookup("walk");
    // The sums show that the report truncates. User time is 1000000 + 234567 = 1234567, printed as
    // 1.234 and not 1.235; wall time is 1500000 + 250000 + 900 = 1750900, printed as 1.750.
    walk->add(at(0, 0, 0), at(1000000, 0, 1500000));
    walk->add(at(5, 7, 100), at(234572, 7, 250100));
    walk->add(at(0, 0, 10), at(0, 1234567, 910));
    // A clock stepped back adds nothing rather than wrapping.
    walk->add(at(10, 10, 10), at(5, 5, 5));
    // The stop with the clock stepped back adds no time but still counts as a call.
    EXPECT_EQ(walk->calls.load(), 4u);
    ProfileTimer::lookup("accumulate");  // looked up, never run

    std::string text = report();
    // Lines are sorted by name: accumulate comes first although it was looked up last.
    std::string lines =
        "accumulate: 0 calls 0.000 user 0.000 sys 0.000 real\n"
        "walk: 4 calls 1.234 user 1.234 sys 1.750 real\n";
    ASSERT_EQ(text.compare(0, lines.size(), lines), 0) << text;
    EXPECT_TRUE(regexMatch(text.substr(lines.size()), kOverall)) << text;
}

TEST(ProfileTimer, LookupIsStableAndRemovalHides) {
    report(true);
    ProfileCounters* a = ProfileTimer::lookup("stable");
    // Adding many names makes the table grow, which must not move counters already handed out.
    for (int i = 0; i < 200; ++i) ProfileTimer::lookup(("filler" + std::to_string(i)).c_str());
    EXPECT_EQ(ProfileTimer::lookup("stable"), a);
    report(true);
    EXPECT_TRUE(regexMatch(report(), kOverall));

    // A call site that cached the pointer keeps working after removal, and
    // the timer shows again, counted afresh.
    a->add(at(0, 0, 0), at(0, 0, 2000));
    // The 200 fillers were cleared and not used since, so the report must begin with this timer.
    EXPECT_EQ(report().substr(0, 12), "stable: 1 ca");
    ProfileTimer::remove("stable");
    EXPECT_TRUE(regexMatch(report(), kOverall));
    EXPECT_EQ(ProfileTimer::lookup("stable"), a);
    EXPECT_EQ(a->calls.load(), 0u);
    // Looking the name up is enough to list the timer again, with zero calls.
    EXPECT_EQ(report().substr(0, 12), "stable: 0 ca");
    report(true);
}

TEST(ProfileTimer, ScopedTimersFromManyThreads) {
    report(true);
    constexpr int kThreads = 4, kRuns = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kRuns; ++i) {
                // The scope ends with each pass of the loop, so every pass adds one call.
                OLVEX_PROFILE_SCOPE("scoped");
            }
        });
    for (auto& t : threads) t.join();
    ProfileCounters* c = ProfileTimer::lookup("scoped");
    // Four threads of 500 runs must give exactly 2000; a lost update would leave fewer.
    EXPECT_EQ(c->calls.load(), static_cast<uint64_t>(kThreads * kRuns));

    ProfileTimer idle(nullptr);  // no counters: never runs
    EXPECT_FALSE(idle.running());
    ProfileTimer t(c);
    EXPECT_TRUE(t.running());
    t.stop();
    t.stop();  // a second stop adds nothing
    EXPECT_EQ(c->calls.load(), static_cast<uint64_t>(kThreads * kRuns + 1));
    report(true);
}

TEST(ProfileTimer, SnapshotAndProbes) {
    ProfileSnapshot s;
    s.take();
    double now = wallClockSeconds();
    // The wall field counts microseconds since the epoch, so scaling by 1e-6 makes it comparable
    // with the clock in seconds. The five-second margin allows for a slow machine.
    EXPECT_NEAR(static_cast<double>(s.wall) * 1e-6, now, 5.0);
    EXPECT_NEAR(now, static_cast<double>(time(nullptr)), 5.0);
    long rss = residentMemoryBytes();
    EXPECT_GT(rss, 0);
    EXPECT_GT(peakMemoryBytes(), 0);
}

}  // namespace ProfileTimer_test
