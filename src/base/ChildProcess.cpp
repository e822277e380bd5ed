/*
 * Runs one program in a process group of its own, waits for it with or without a time limit, and
 * reports its end in a ChildEnd. While it runs, its group stands in a table of atomic slots, which
 * lets another thread or an exit kill every noted group. A slot is taken after the start and given
 * back once the wait is over.
 */
#include "base/ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace {

// The running groups; 0 marks a free slot. Lock-free, so that a signal
// handler can read it. A program started while every slot is taken runs
// unnoted.
constexpr int kChildGroupSlots = 64;
std::atomic<pid_t> childGroups[kChildGroupSlots];

std::atomic<pid_t>* noteChildGroup(pid_t group) {
    for (std::atomic<pid_t>& slot : childGroups) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's value.
        // The exchange keeps two threads from claiming the same slot.
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, group)) return &slot;
    }
    return nullptr;
}

// An exit through exit() (another thread's failure) takes the running
// programs along.
struct ChildGroupsAtExit {
    ~ChildGroupsAtExit() { killRunningChildGroups(); }
} childGroupsAtExit;

// Frees the slot and the spawn attributes however the wait ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void takeStatus(int wstatus, ChildEnd& end) {
    if (WIFSIGNALED(wstatus))
        end.signal = WTERMSIG(wstatus);
    else if (WIFEXITED(wstatus))
        end.exitStatus = WEXITSTATUS(wstatus);
}

}  // namespace

void killRunningChildGroups() {
    for (std::atomic<pid_t>& slot : childGroups) {
        const pid_t group = slot.load();
        // A negative number addresses the whole group. The test matters, since kill with 0 would
        // hit the caller's own group.
        if (group > 0) kill(-group, SIGKILL);
    }
}

ChildEnd runChildProcess(const ChildSpawn& spawn) {
    ChildEnd end;
    if (spawn.argv.empty()) {
        end.startError = EINVAL;
        return end;
    }
    SpawnSetup setup;
    const int fds[3] = {spawn.stdinFd, spawn.stdoutFd, spawn.stderrFd};
    // A negative descriptor leaves the program with the caller's own stream.
    for (int target = 0; target < 3; ++target)
        if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&setup.actions, fds[target], target);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored SIGPIPE and a blocked signal mask would otherwise be inherited by the program.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Group 0 makes the program's pid its group number, which the kills by -pid rely on.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    // Without these flags the three settings above have no effect.
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // A copy, because argv needs writable text. It must not change once the pointers are taken.
    std::vector<std::string> words = spawn.argv;
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) {
        end.startError = rc;
        return end;
    }
    std::atomic<pid_t>* slot = noteChildGroup(pid);
    struct Unnote {
        std::atomic<pid_t>* slot;
        ~Unnote() {
            if (slot) slot->store(0);
        }
    } unnote{slot};

    int wstatus = 0;
    pid_t waited;
    if (spawn.timeLimitSeconds <= 0) {
        while ((waited = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
        }
    } else {
        // Polled: no signal and no extra thread. The pause grows to 50 ms, so
        // a quick program is seen at once and a slow one costs nothing.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(spawn.timeLimitSeconds);
        std::chrono::milliseconds pause(1);
        while ((waited = waitpid(pid, &wstatus, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
            const Clock::time_point now = Clock::now();
            if (now >= deadline) {
                // Kills the program's children in the group too; the wait that follows collects
                // the program, so no zombie stays.
                kill(-pid, SIGKILL);
                end.timedOut = true;
                while ((waited = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
                }
                break;
            }
            // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, cut short so as not to sleep past the
            // deadline.
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
    if (waited < 0) {
        end.waitError = errno;
        return end;
    }
    // After a timeout the SIGKILL sent here is not reported as the program's own signal.
    if (!end.timedOut) takeStatus(wstatus, end);
    return end;
}
