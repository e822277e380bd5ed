#include "base/RunEndingSignals.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// The signals whose default action leaves the process running: ignored
// (SIGCHLD, SIGCONT's continue, SIGURG, SIGWINCH) or stopped (SIGTSTP,
// SIGTTIN, SIGTTOU; SIGSTOP cannot be handled anyway). Every other signal's
// default action terminates the process or dumps its core.
bool defaultLeavesProcessRunning(int sig) {
    switch (sig) {
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGSTOP:
            return true;
        default:
            return false;
    }
}

// Whether a program may set a handler for `sig`: the system refuses
// SIGKILL, SIGSTOP and the numbers the C library keeps. Tried by putting
// back the disposition the signal has, which changes nothing.
bool handlerAllowed(int sig) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0) return false;
    return sigaction(sig, &current, nullptr) == 0;
}

constexpr int kMaxSignal = 128;
constexpr size_t kSignalNameSize = 16;

struct SignalTable {
    std::vector<int> ending;
    sigset_t interrupts;
    char names[kMaxSignal + 1][kSignalNameSize] = {};
};

void nameSignal(char (&name)[kSignalNameSize], int sig) {
    const int firstRealTime = SIGRTMIN;
    if (sig >= firstRealTime && sig <= SIGRTMAX) {
        snprintf(name, sizeof name, "SIGRTMIN+%d", sig - firstRealTime);
        return;
    }
    const char* abbrev = sigabbrev_np(sig);
    if (abbrev)
        snprintf(name, sizeof name, "SIG%s", abbrev);
    else
        snprintf(name, sizeof name, "SIG%d", sig);
}

const SignalTable& signalTable() {
    // Never destroyed: a signal handler may read it while the process exits.
    static const SignalTable* table = [] {
        auto* t = new SignalTable;
        sigemptyset(&t->interrupts);
        const int last = SIGRTMAX < kMaxSignal ? SIGRTMAX : kMaxSignal;
        for (int sig = 1; sig <= last; ++sig) {
            nameSignal(t->names[sig], sig);
            if (defaultLeavesProcessRunning(sig) || !handlerAllowed(sig)) continue;
            t->ending.push_back(sig);
            if (!isCrashSignal(sig)) sigaddset(&t->interrupts, sig);
        }
        return t;
    }();
    return *table;
}

}  // namespace

const std::vector<int>& runEndingSignals() { return signalTable().ending; }

bool isCrashSignal(int sig) {
    switch (sig) {
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT:
            return true;
        default:
            return false;
    }
}

const sigset_t& interruptSignalSet() { return signalTable().interrupts; }

const char* signalName(int sig) {
    if (sig < 1 || sig > kMaxSignal) return "SIG?";
    const char* name = signalTable().names[sig];
    return *name ? name : "SIG?";
}
