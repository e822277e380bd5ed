#pragma once
// The signals that end a run, as the system defines them: every signal from
// 1 to SIGRTMAX that a program may handle (sigaction takes a handler for it:
// not SIGKILL or SIGSTOP, nor the few numbers the C library keeps for
// itself) and whose default action ends the process, which on this system
// is every signal but the few whose default is to be ignored (SIGCHLD,
// SIGCONT, SIGURG, SIGWINCH) or to stop the process (SIGTSTP, SIGTTIN,
// SIGTTOU). The real-time signals are among them. The set is read from the
// system once, at the first call, so a signal the system adds is in it
// without a change here.
//
// The one door: the crash report (base/CrashReport.h) handles the crash
// signals of the set and the run's interrupt handler (src/main) the others;
// nothing else installs a handler or a disposition for a signal (the
// SignalHandlers test names the file and line of any other sigaction or
// signal call under src/).
#include <signal.h>

#include <vector>

// The set, in ascending order; the first call reads it from the system
// (call it before any thread or signal handler may ask).
const std::vector<int>& runEndingSignals();

// Whether `sig` is one of the faults an instruction raises in the thread
// that runs it (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) or
// SIGABRT, which abort() raises: these go to the crash report, with the
// registers and the backtrace of the thread that failed.
bool isCrashSignal(int sig);

// The set less the crash signals: what ends a run from outside (a user, a
// scheduler, a time or size limit). A handler of one of these runs while
// the others wait, and the run's file creation holds them off
// (base/RunFiles.h). Async-signal-safe once runEndingSignals() has run.
const sigset_t& interruptSignalSet();

// The signal's name as the system's tools write it: "SIGTERM", "SIGPOLL",
// and "SIGRTMIN+N" for the real-time signals (SIGRTMAX is
// "SIGRTMIN+" its distance); "SIG?" for a number out of the range.
// Async-signal-safe once runEndingSignals() has run.
const char* signalName(int sig);
