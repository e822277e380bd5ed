// External programs run by argument vector: how each ends is told apart, a
// time limit takes the whole process group, the run's blocked and ignored
// signals do not reach the program, and a run that ends kills what still runs.
#include "base/ChildProcess.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/TestSupport.h"

namespace ChildProcess_test {

using namespace olvex::test;

namespace {

// Whether process `pid` still runs (a zombie waiting for its reaper does
// not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The process id a script wrote to `path`, waiting for it to appear.
pid_t writtenPid(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0) return pid_t(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// One hexadecimal mask line ("SigBlk:", "SigIgn:") of /proc/self/status
// as the program saw it.
unsigned long long maskOf(const std::string& status, const std::string& key) {
    std::istringstream in(status);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0) return std::stoull(line.substr(key.size()), nullptr, 16);
    ADD_FAILURE() << key << " missing in " << status;
    return ~0ull;
}

}  // namespace

TEST(ChildProcess, EndsAreToldApart) {
    const struct Case {
        const char* what;
        std::vector<std::string> argv;
        int limit;
        int startError, exitStatus, signal;
    } cases[] = {
        {"exit 0", {"sh", "-c", "exit 0"}, 0, 0, 0, 0},
        {"exit 3 under a limit", {"sh", "-c", "exit 3"}, 30, 0, 3, 0},
        {"killed", {"sh", "-c", "kill -9 $$"}, 0, 0, -1, 9},
        {"not there", {"no-such-program-here", "x"}, 0, ENOENT, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChildSpawn spawn;
        spawn.argv = c.argv;
        spawn.timeLimitSeconds = c.limit;
        const ChildEnd end = runChildProcess(spawn);
        EXPECT_EQ(end.startError, c.startError);
        EXPECT_EQ(end.exitStatus, c.exitStatus);
        EXPECT_EQ(end.signal, c.signal);
        EXPECT_FALSE(end.timedOut);
        EXPECT_EQ(end.waitError, 0);
    }
}

// A program that outlives its limit is stopped with the helper it started
// in the background, which would otherwise keep running unseen.
TEST(ChildProcess, TimeLimitStopsTheWholeGroup) {
    TempDir dir;
    const std::string pidFile = dir.file("helper.pid");
    ChildSpawn spawn;
    spawn.argv = {"sh", "-c", "sleep 1000 & echo $! > '" + pidFile + "'; wait"};
    spawn.timeLimitSeconds = 1;
    const auto start = std::chrono::steady_clock::now();
    const ChildEnd end = runChildProcess(spawn);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(end.timedOut);
    EXPECT_EQ(end.exitStatus, -1);
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 30);
    const pid_t helper = writtenPid(pidFile);
    ASSERT_GT(helper, 0);
    for (int i = 0; i < 200 && running(helper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(helper));
}

// The signals a run blocks in its threads and the SIGPIPE it ignores for its
// sockets stay the run's: the program starts with none blocked and SIGPIPE
// at its default.
TEST(ChildProcess, ProgramGetsNoBlockedOrIgnoredPipeSignal) {
    TempDir dir;
    const std::string status = dir.file("status");
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &before), 0);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    ChildSpawn spawn;
    spawn.argv = {"sh", "-c", "cat /proc/self/status > '" + status + "'"};
    const ChildEnd end = runChildProcess(spawn);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &before, nullptr);
    ASSERT_EQ(end.exitStatus, 0);
    const std::string text = readFile(status);
    EXPECT_EQ(maskOf(text, "SigBlk:"), 0u) << text;
    EXPECT_EQ(maskOf(text, "SigIgn:") & (1ull << (SIGPIPE - 1)), 0u) << text;
}

// A run that ends (an interrupt, another thread's failure) takes the
// programs still running along.
TEST(ChildProcess, RunningGroupsAreKilledWhenTheRunEnds) {
    TempDir dir;
    const std::string pidFile = dir.file("child.pid");
    ChildEnd end;
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        ChildSpawn spawn;
        spawn.argv = {"sh", "-c", "echo $$ > '" + pidFile + "'; sleep 1000"};
        spawn.timeLimitSeconds = 600;
        end = runChildProcess(spawn);
        ended = true;
    });
    const pid_t child = writtenPid(pidFile);
    // The program may write its id before the waiter has noted its group.
    for (int i = 0; i < 1000 && !ended; ++i) {
        killRunningChildGroups();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiter.join();
    EXPECT_GT(child, 0);
    EXPECT_EQ(end.signal, SIGKILL);
    EXPECT_FALSE(end.timedOut);
}

}  // namespace ChildProcess_test
