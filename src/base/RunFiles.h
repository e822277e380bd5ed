#pragma once
// The files and directories a run creates, noted as they are created so
// that a run that fails or is interrupted takes them back: no part file, no
// half-written output and no index of one stays behind to pass as a result.
//
// Only regular files are noted, each with its device and inode; removal
// unlinks a path only while that same file still stands there, so nothing
// the run did not create (a device such as /dev/null given as the output, a
// file put in its place since) is ever removed. Thread-safe; the noted
// entries are kept for the life of the process.
#include <cstdio>
#include <exception>
#include <string>

// open(path, flags, mode) for a file the run writes; the file is noted when
// it is a regular file. Creation and noting happen under one lock, so no
// file is created after the removal began (then: -1 with errno ECANCELED).
// The descriptor, or -1 with errno.
int openCreated(const std::string& path, int flags, unsigned mode);
// fopen(path, "w") through openCreated (mode 0666, close-on-exec).
FILE* fopenCreated(const std::string& path);
// Creates (or empties) the file at `path` through openCreated and closes it,
// for a writer that then opens it by its name itself (a C++ stream, a
// library): the run takes it back on failure all the same. False with errno.
bool createNotedFile(const std::string& path);
// Removes the file at `path` when it is one the run created and that same
// file still stands there (a writer taking back an output it abandons).
// True when it was removed.
bool removeCreatedFile(const std::string& path);
// Notes a directory the run made; it is removed when it is empty.
void noteCreatedDir(const std::string& path);
// Removes every noted file still in place, then the noted directories that
// are empty, latest first. From then on no file can be created through
// openCreated: the run is ending and whatever it still writes is lost
// anyway. Returns the number of files removed.
int removeCreatedFiles();
// A signal handler's first step: true when it is to take the files back,
// false when the run has kept them already (keepCreatedFiles): it ended well
// and the signal changes nothing. One of the two wins, whatever the threads;
// async-signal-safe.
bool claimCreatedFilesInSignalHandler();
// The run's last step once its outputs are whole: they stay. When a signal
// handler or a failure (removeCreatedFiles) has claimed the files first,
// never returns: the files go and that signal or failure ends the process,
// so a run that is being taken back never exits 0.
void keepCreatedFiles();
// removeCreatedFiles for a signal handler that claimed the files:
// async-signal-safe (no lock; files being created meanwhile remove
// themselves).
void removeCreatedFilesInSignalHandler();
// Ends the process at once, without cleanup: prints the exception's message
// on standard error, removes the created files, then quick_exit(-1). Once a
// signal handler has begun the removal, waits for the signal to end the
// process instead, silent.
[[noreturn]] void quitAtOnce(const std::exception& e);
