#pragma once
// The crash report. After installCrashHandlers():
// - the crash signals (isCrashSignal of base/RunEndingSignals.h: SIGABRT,
//   SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP) write "Registers:" with the
//   interrupted register file and "Backtrace:" with up to 256 symbolised
//   frames to standard error (async-signal-safe: write(2) only, no stdio, no
//   allocation), remove the files the run created unless it kept them
//   (base/RunFiles.h) and kill its external programs' groups
//   (base/ChildProcess.h), name the signal ("Ended by SIGSEGV: the run's files
//   are removed"), then restore the default action so that the fault
//   recurs and the process ends by the signal;
// - an exception that escapes prints
//   "Uncaught exception \"TYPE\": TEXT" (the demangled type name and what())
//   on standard error and aborts.
// main calls it once at start-up, before parsing its options.
void installCrashHandlers();

// The terminate handler that installCrashHandlers sets: prints the current
// exception as above, then abort(); without one, only abort().
[[noreturn]] void reportUncaughtException();
