#include "base/CrashReport.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "base/ChildProcess.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunActivity.h"
#include "base/RunEndingSignals.h"
#include "base/RunFiles.h"
#include "base/WriteWhole.h"

namespace {

constexpr int kMaxFrames = 256;

// --- async-signal-safe output ---------------------------------------------

void writeAll(const char* s, size_t n) { writeWhole(STDERR_FILENO, s, n); }

void writeText(const char* s) { writeAll(s, strlen(s)); }

// One register line, " %-6s %016lx\n", formatted by hand.
void writeRegister(const char* name, unsigned long value) {
    char line[32];
    size_t pos = 0;
    line[pos++] = ' ';
    size_t len = strlen(name);
    for (size_t i = 0; i < len && pos < 7; ++i) line[pos++] = name[i];
    while (pos < 7) line[pos++] = ' ';
    line[pos++] = ' ';
    static const char kHex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) line[pos++] = kHex[(value >> shift) & 0xf];
    line[pos++] = '\n';
    writeAll(line, pos);
}

#if defined(__x86_64__)
struct RegisterName {
    const char* name;
    int index;
};
constexpr RegisterName kRegisters[] = {
    {"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rbx", REG_RBX}, {"rsp", REG_RSP}, {"rbp", REG_RBP},
    {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},   {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11},
    {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL},
};
#endif

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    int savedErrno = errno;
    writeText("Registers:\n");
#if defined(__x86_64__)
    if (context) {
        const ucontext_t* uc = static_cast<const ucontext_t*>(context);
        for (const RegisterName& r : kRegisters)
            writeRegister(r.name, static_cast<unsigned long>(uc->uc_mcontext.gregs[r.index]));
    }
#endif
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    if (n > 0) {
        writeText("Backtrace:\n");
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }
    // What a crashed run wrote cannot be trusted: the files it created go
    // as an interrupted run's do, unless it had kept them already.
    const bool takenBack = claimCreatedFilesInSignalHandler();
    if (takenBack) removeCreatedFilesInSignalHandler();
    // An external program's group outlives the process unless killed.
    if (takenBack) killRunningChildGroups();
    // The signal named, as the interrupt handler names its own (a table
    // filled at installation: async-signal-safe).
    writeText("Ended by ");
    writeText(signalName(sig));
    writeText(takenBack ? ": the run's files are removed\n" : "\n");

    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // A fault recurs when the instruction runs again, and abort() raises
    // once more; a signal sent by kill or raise would not, so send it again
    // (delivered with the default action) lest the process carry on.
    if (!info || info->si_code <= 0) raise(sig);
    errno = savedErrno;
}

}  // namespace

void reportUncaughtException() {
    std::exception_ptr current = std::current_exception();
    if (!current) abort();

    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string text;
    try {
        std::rethrow_exception(current);
    } catch (const std::bad_alloc& e) {
        // A failed allocation says what the run was doing, without
        // allocating (it is printed here and the process ends).
        static char allocationText[800];
        printMessage("Uncaught exception \"std::bad_alloc\": %s\n",
                     allocationFailureText(e, allocationText, sizeof allocationText));
        abort();
    } catch (const std::system_error& e) {
        text = e.what();
        if (text.empty()) text = e.code().message();
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
    }

    const char* mangled = type ? type->name() : "";
    if (*mangled == '*') ++mangled;  // marks a type with internal linkage
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    printMessage("Uncaught exception \"%s\": %s\n", status == 0 && demangled ? demangled : mangled,
                 redactUrlCredentials(text).c_str());
    free(demangled);
    abort();
}

void installCrashHandlers() {
    // Loads the unwinder now: the first backtrace() may dlopen libgcc_s,
    // which is not safe inside a signal handler.
    void* frame[1];
    backtrace(frame, 1);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : runEndingSignals())
        if (isCrashSignal(sig)) sigaction(sig, &sa, nullptr);

    std::set_terminate(reportUncaughtException);
}
