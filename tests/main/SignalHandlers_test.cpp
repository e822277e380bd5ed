// One way to handle a signal: the signals that end a run are read from the
// system by src/base/RunEndingSignals.cpp, and the crash report and the
// run's interrupt handler take every one of them. Any other code under src/
// that sets a signal's disposition (sigaction, signal and their kin: a
// SIG_IGN there would let a run-ending signal pass unnamed, a handler of its
// own would skip taking the run's files back), holds a signal off
// (pthread_sigmask, sigprocmask) or takes a pending one (sigwait and its
// kin, signalfd) is named here with its file and line. The few exceptions
// are listed in kAllowed, one line each with its reason; an exception
// nothing uses any more is reported too.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace SignalHandlers_test {

namespace fs = std::filesystem;

namespace {

using olvex::test::LineAllowance;
using olvex::test::Token;

// The door itself: it tries each signal's disposition to learn whether a
// handler may take it.
const char kDoor[] = "base/RunEndingSignals.cpp";

const LineAllowance kAllowed[] = {
    {"base/CrashReport.cpp", "sigaction", "sigaction(sig, &dfl, nullptr);",
     "the crash handler gives the signal back its default action, so that the fault ends the process by it"},
    {"base/CrashReport.cpp", "sigaction", "if (isCrashSignal(sig)) sigaction(sig, &sa, nullptr);",
     "the crash report's handler, installed for the crash signals of the door's set"},
    {"main/Run.cpp", "sigaction", "sigaction(sig, &fallback, nullptr);",
     "the interrupt handler gives the signal back its default action, so that it ends the process once the "
     "files are gone"},
    {"main/Run.cpp", "sigaction", "if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;",
     "reads whether the caller ignores the signal (nohup): an ignored signal never ends a run"},
    {"main/Run.cpp", "sigaction", "sigaction(signal, &action, nullptr);",
     "the interrupt handler, installed for every signal of the door's set that is not a crash signal"},
    {"main/Run.cpp", "pthread_sigmask", "pthread_sigmask(SIG_UNBLOCK, &own, nullptr);",
     "the interrupt handler lets its own signal, raised again at its default action, end the process"},
    {"base/RunFiles.cpp", "pthread_sigmask", "pthread_sigmask(SIG_BLOCK, &interruptSignalSet(), &old_);",
     "a file's creation and its noting are one step: the interrupts wait for it, then land"},
    {"base/RunFiles.cpp", "pthread_sigmask", "pthread_sigmask(SIG_SETMASK, &old_, nullptr);",
     "the end of a file's creation: the mask as it was"},
    {"base/http/HTTPOpener.cpp", "pthread_sigmask", "pthread_sigmask(SIG_BLOCK, &pipe, &old_);",
     "an exchange's writes fail with EPIPE instead of raising SIGPIPE on a closed connection (SocketSignalHold)"},
    {"base/http/HTTPOpener.cpp", "sigtimedwait", "while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {",
     "takes only the SIGPIPE the exchange's own write raised; one pending before stays"},
    {"base/http/HTTPOpener.cpp", "pthread_sigmask", "pthread_sigmask(SIG_SETMASK, &old_, nullptr);",
     "the end of an exchange: the mask as it was"},
    {"base/SignalWatcher.cpp", "pthread_sigmask", "pthread_sigmask(SIG_BLOCK, &set, nullptr);",
     "the watcher takes its registered signals on a thread of its own: they are held everywhere else"},
    {"base/SignalWatcher.cpp", "sigwaitinfo", "if (sigwaitinfo(&set, &info) < 0) continue;",
     "the watcher thread takes its registered signals and runs their handlers"},
    {"base/SignalWatcher.cpp", "pthread_sigmask", "pthread_sigmask(SIG_UNBLOCK, &own, nullptr);",
     "a SIGPOLL nobody registered takes its default action, as it would without the watcher"},
    {"base/SignalWatcher.cpp", "signal", "signal(SIGPOLL, SIG_DFL);",
     "a SIGPOLL nobody registered takes its default action, as it would without the watcher"},
};

// The calls that set a disposition, hold signals off or take pending ones.
const std::set<std::string> kSignalCalls = {"sigaction",   "signal",          "sigset",  "sigignore",   "bsd_signal",
                                            "sysv_signal", "siginterrupt",    "sighold", "sigrelse",    "sigpause",
                                            "sigprocmask", "pthread_sigmask", "sigwait", "sigwaitinfo", "sigtimedwait",
                                            "signalfd",    "sigsuspend"};

// The signal calls in one source: (line, "NAME: why").
std::vector<std::pair<int, std::string>> signalCallsIn(const std::string& source, std::vector<std::string>& names) {
    std::vector<std::pair<int, std::string>> found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName || !kSignalCalls.count(t.text)) continue;
        // `struct sigaction sa;` declares; `sigaction(...)` calls.
        if (k > 0 && tokens[k - 1].text == "struct") continue;
        if (!olvex::test::isLibraryCall(tokens, k)) continue;
        found.emplace_back(t.line, t.text + ": handles a signal outside base/RunEndingSignals.h's door");
        names.push_back(t.text);
    }
    return found;
}

olvex::test::TreeReport checkSignals(const fs::path& src) {
    static const std::vector<std::string> kHints = {"sig", "signal"};
    return olvex::test::checkTree(src, kDoor, kAllowed, kHints, signalCallsIn);
}

TEST(SignalHandlers, TreeHandlesSignalsThroughTheDoorOnly) {
    ASSERT_TRUE(olvex::test::sourceExists(kDoor));
    olvex::test::expectCleanTree(checkSignals(olvex::test::sourceRoot()),
                                 "signal dispositions, masks or waits outside the door (every signal that ends a run "
                                 "is runEndingSignals() of base/RunEndingSignals.h, taken by the crash report or the "
                                 "run's interrupt handler)");
}

// One source a row: the calls the check must catch or let through.
TEST(SignalHandlers, CheckerCatchesEverySignalCall) {
    const olvex::test::UseCase cases[] = {
        {"dispositions",
         "signal(SIGPIPE, SIG_IGN);\n::sigaction(SIGTERM, &sa, nullptr);\nstd::signal(SIGINT, onInt);\n"
         "sigset(SIGHUP, SIG_IGN);\nbsd_signal(SIGUSR1, f);",
         {"1: signal", "2: sigaction", "3: signal", "4: sigset", "5: bsd_signal"}},
        {"masksAndWaits",
         "pthread_sigmask(SIG_BLOCK, &s, nullptr);\nsigprocmask(SIG_SETMASK, &s, &o);\nsigwait(&s, &n);\n"
         "int fd = signalfd(-1, &s, 0);\nsigtimedwait(&s, &i, &t);",
         {"1: pthread_sigmask", "2: sigprocmask", "3: sigwait", "4: signalfd", "5: sigtimedwait"}},
        {"notCalls",
         "struct sigaction sa = {};\nsigemptyset(&s);\nsigaddset(&s, SIGPIPE);\nw.signal(3);\n"
         "void Watcher::signal(int s);\nconst char* n = signalName(SIGINT);\nraise(SIGTERM);",
         {}},
        {"commentsAndStrings", "// signal(SIGPIPE, SIG_IGN) would hide it\nconst char* t = \"sigaction(2)\";", {}},
    };
    olvex::test::expectUseLines(signalCallsIn, cases);
}

// A small tree: file and line named, an exception lets its own line through
// and no other line of its file, the door's own file is free, and stale
// exceptions are reported.
TEST(SignalHandlers, ReportNamesFileAndLineAndStaleExceptions) {
    olvex::test::TempDir dir;
    const fs::path src = olvex::test::writeTree(
        dir,
        {{"base/RunEndingSignals.cpp", "if (sigaction(sig, nullptr, &current) != 0) return false;\n"},
         {"base/RunFiles.cpp",
          "pthread_sigmask(SIG_BLOCK, &interruptSignalSet(), &old_);\npthread_sigmask(SIG_BLOCK, &all, nullptr);\n"},
         {"readdata/s3file/HTTPFile.cpp", "// a peer that closes\n\nsignal(SIGPIPE, SIG_IGN);\n"}});
    const olvex::test::TreeReport report = checkSignals(src);
    olvex::test::expectTreeReport(
        report,
        {"src/base/RunFiles.cpp:2: pthread_sigmask: handles a signal outside base/RunEndingSignals.h's door",
         "src/readdata/s3file/HTTPFile.cpp:3: signal: handles a signal outside base/RunEndingSignals.h's "
         "door"},
        std::size(kAllowed) - 1);
}

}  // namespace

}  // namespace SignalHandlers_test
