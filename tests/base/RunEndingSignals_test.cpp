#include "base/RunEndingSignals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace RunEndingSignals_test {

namespace {

// What the signal's default action does to a process, seen by the system
// itself: a forked child puts every signal back at its default, unblocks
// them all and sends itself `sig`. Ends it, stops it or leaves it running
// (it then exits 0); -1 when the signal cannot be given its default action
// (SIGKILL and SIGSTOP can, the C library's own numbers cannot).
enum class Effect { ends, stops, none, notSettable };

Effect defaultEffect(int sig) {
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, &dfl, nullptr) != 0) _exit(3);
        // No core file from a core-dumping default.
        struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        kill(getpid(), sig);
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, WUNTRACED) < 0) {
    }
    if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0) {
        }
        return Effect::stops;
    }
    if (WIFSIGNALED(status)) return Effect::ends;
    return WEXITSTATUS(status) == 3 ? Effect::notSettable : Effect::none;
}

}  // namespace

// The set is the system's: every signal from 1 to SIGRTMAX that a forked
// process is seen to die of at its default action, less SIGKILL (no handler
// may take it), and nothing else; the real-time signals are all in it.
TEST(RunEndingSignals, SetIsEverySignalTheSystemEndsAProcessWith) {
    std::set<int> expected;
    int realTime = 0;
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        const Effect effect = defaultEffect(sig);
        if (effect == Effect::ends && sig != SIGKILL) expected.insert(sig);
        if (effect == Effect::ends && sig >= SIGRTMIN) ++realTime;
    }
    const std::vector<int>& set = runEndingSignals();
    EXPECT_EQ(std::set<int>(set.begin(), set.end()), expected);
    EXPECT_TRUE(std::is_sorted(set.begin(), set.end()));
    EXPECT_EQ(realTime, SIGRTMAX - SIGRTMIN + 1);
    // A handler can take each one.
    for (int sig : set) {
        struct sigaction current;
        ASSERT_EQ(sigaction(sig, nullptr, &current), 0) << sig;
        EXPECT_EQ(sigaction(sig, &current, nullptr), 0) << signalName(sig);
    }
    // The ones that never end a process by default, and the ones no handler
    // may take, are out.
    for (int sig : {SIGKILL, SIGSTOP, SIGCHLD, SIGCONT, SIGURG, SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU})
        EXPECT_EQ(std::count(set.begin(), set.end(), sig), 0) << signalName(sig);
}

// The crash signals go to the crash report, the others are the interrupts;
// together they are the set. Names as the system's tools write them, the
// real-time signals counted from SIGRTMIN.
TEST(RunEndingSignals, CrashSignalsInterruptsAndNames) {
    const std::vector<int>& set = runEndingSignals();
    const sigset_t& interrupts = interruptSignalSet();
    std::set<int> crashes;
    for (int sig : set) {
        EXPECT_NE(isCrashSignal(sig), sigismember(&interrupts, sig) == 1) << signalName(sig);
        if (isCrashSignal(sig)) crashes.insert(sig);
    }
    EXPECT_EQ(crashes, (std::set<int>{SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}));
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&interrupts, sig) == 1) {
            EXPECT_NE(std::count(set.begin(), set.end(), sig), 0) << sig;
        }
    }

    const struct {
        int sig;
        std::string name;
    } names[] = {
        {SIGHUP, "SIGHUP"},
        {SIGTERM, "SIGTERM"},
        {SIGPOLL, "SIGPOLL"},
        {SIGPWR, "SIGPWR"},
        {SIGSTKFLT, "SIGSTKFLT"},
        {SIGSYS, "SIGSYS"},
        {SIGRTMIN, "SIGRTMIN+0"},
        {SIGRTMIN + 3, "SIGRTMIN+3"},
        {SIGRTMAX, "SIGRTMIN+" + std::to_string(SIGRTMAX - SIGRTMIN)},
        {0, "SIG?"},
        {-4, "SIG?"},
        {100000, "SIG?"},
    };
    for (const auto& n : names) EXPECT_EQ(signalName(n.sig), n.name) << n.sig;
    // Every signal of the set has a name of its own.
    std::set<std::string> seen;
    for (int sig : set) EXPECT_TRUE(seen.insert(signalName(sig)).second) << signalName(sig);
}

}  // namespace RunEndingSignals_test
