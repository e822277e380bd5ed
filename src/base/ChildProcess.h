#pragma once
// External programs a run starts and waits for: started by argument vector
// (posix_spawnp: the program looked up on PATH, never a shell), each in a
// process group of its own, waited for with an optional time limit. A
// program that outlives its limit loses its whole group (SIGKILL), so a
// helper it started cannot hold its output open either.
//
// The groups still running are noted: a run that ends while one runs (an
// interrupt, an exit after another thread's failure) kills them with
// killRunningChildGroups, and an exit through exit() does so by itself. A
// group of its own keeps the terminal's interrupt from reaching the program
// directly; the run passes it on this way.
#include <string>
#include <vector>

struct ChildSpawn {
    std::vector<std::string> argv;  // the program, then its arguments; not empty
    // Descriptors for the program's standard input, output and error; -1
    // leaves ours.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    // Whole seconds the program may run; 0: no limit.
    int timeLimitSeconds = 0;
};

struct ChildEnd {
    int startError = 0;     // errno value when the program could not be started
    int waitError = 0;      // errno value when it could not be waited for
    bool timedOut = false;  // the limit passed: its group was killed
    int exitStatus = -1;    // the status it exited with, else -1
    int signal = 0;         // the signal that ended it, else 0
};

// Starts `spawn.argv` with the signal mask cleared and SIGPIPE at its
// default action (the run blocks and ignores signals of its own), and waits
// for it to end. Thread-safe.
ChildEnd runChildProcess(const ChildSpawn& spawn);

// SIGKILL to every noted group still running. Async-signal-safe.
void killRunningChildGroups();
