#include "base/CrashReport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/RunFiles.h"
#include "support/TestSupport.h"

namespace CrashReport_test {

// The handlers replace the sanitizer's own SEGV handler when installed after
// it (the sanitizer lets a program install its own), so these checks hold in
// the sanitizer build too. Each case runs in a forked child.

namespace {

// The whole report: the register file in its order, then the backtrace.
const char* const kReport =
    "Registers:\n"
    " rax    [0-9a-f]{16}\n rcx    [0-9a-f]{16}\n rdx    [0-9a-f]{16}\n rbx    [0-9a-f]{16}\n"
    " rsp    [0-9a-f]{16}\n rbp    [0-9a-f]{16}\n rsi    [0-9a-f]{16}\n rdi    [0-9a-f]{16}\n"
    " r8     [0-9a-f]{16}\n r9     [0-9a-f]{16}\n r10    [0-9a-f]{16}\n r11    [0-9a-f]{16}\n"
    " r12    [0-9a-f]{16}\n r13    [0-9a-f]{16}\n r14    [0-9a-f]{16}\n r15    [0-9a-f]{16}\n"
    " rip    [0-9a-f]{16}\n rflags [0-9a-f]{16}\n"
    "Backtrace:\n.*base_tests";

// A real fault: a store into a page without access. Not a null pointer, so
// the undefined-behaviour checks leave it to the hardware.
[[gnu::noinline]] void writeToProtectedPage() {
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    *static_cast<volatile int*>(page) = 1;
}

[[gnu::noinline]] void throwRuntimeError() { throw std::runtime_error("Error: Failed to open x.bam\n"); }
[[gnu::noinline]] void escape() noexcept { throwRuntimeError(); }

struct QuietSystemError : std::system_error {
    using std::system_error::system_error;
    const char* what() const noexcept override { return ""; }
};
[[gnu::noinline]] void throwQuiet() {
    throw QuietSystemError(std::make_error_code(std::errc::no_such_file_or_directory));
}
[[gnu::noinline]] void escapeQuiet() noexcept { throwQuiet(); }

struct Oddball {
    int code;
};
[[gnu::noinline]] void throwOddball() { throw Oddball{3}; }
[[gnu::noinline]] void escapeOddball() noexcept { throwOddball(); }

}  // namespace

TEST(CrashReportDeathTest, SegmentationFaultPrintsReportAndDiesBySignal) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            writeToProtectedPage();
        },
        testing::KilledBySignal(SIGSEGV), kReport);
}

TEST(CrashReportDeathTest, EveryFatalSignalReportsAndKeepsItsEffect) {
    // Sent by raise: the handler sends it again, as returning would not
    // repeat it.
    for (int sig : {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV}) {
        EXPECT_EXIT(
            {
                installCrashHandlers();
                raise(sig);
                fprintf(stderr, "survived\n");
                exit(0);
            },
            testing::KilledBySignal(sig), kReport)
            << strsignal(sig);
    }
}

TEST(CrashReportDeathTest, AbortReports) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            abort();
        },
        testing::KilledBySignal(SIGABRT), kReport);
}

TEST(CrashReportDeathTest, UncaughtExceptionPrintsTypeAndText) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            escape();
        },
        testing::KilledBySignal(SIGABRT),
        "^Uncaught exception \"std::runtime_error\": Error: Failed to open x.bam\n\nRegisters:\n");
}

TEST(CrashReportDeathTest, SystemErrorWithoutTextPrintsItsCode) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            escapeQuiet();
        },
        testing::KilledBySignal(SIGABRT),
        "^Uncaught exception \"CrashReport_test::\\(anonymous namespace\\)::QuietSystemError\": No such file or "
        "directory\n");
}

TEST(CrashReportDeathTest, ForeignExceptionPrintsTypeOnly) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            escapeOddball();
        },
        testing::KilledBySignal(SIGABRT),
        "^Uncaught exception \"CrashReport_test::\\(anonymous namespace\\)::Oddball\": \n");
}

TEST(CrashReportDeathTest, TerminateWithoutExceptionOnlyAborts) {
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::terminate();
        },
        testing::KilledBySignal(SIGABRT), "^Registers:\n");
}

// A crash takes back the files the run created, as an interrupt does: what
// it wrote cannot be trusted. Once the run has kept them (it crashed on its
// way out), they stay.
TEST(CrashReportDeathTest, CrashTakesBackTheRunsFilesUnlessKept) {
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept" : "not kept");
        olvex::test::TempDir dir;
        const std::string out = dir.file("out.txt");
        EXPECT_EXIT(
            {
                installCrashHandlers();
                FILE* f = fopenCreated(out);
                if (!f || fputs("half\n", f) < 0 || fclose(f) != 0) exit(2);
                if (kept) keepCreatedFiles();
                writeToProtectedPage();
            },
            testing::KilledBySignal(SIGSEGV), kReport);
        EXPECT_EQ(access(out.c_str(), F_OK) == 0, kept);
    }
}

}  // namespace CrashReport_test
