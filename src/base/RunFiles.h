#pragma once
// The files and directories a run creates, noted as they are created so
// that a run that fails or is interrupted takes them back: no part file, no
// half-written output and no index of one stays behind to pass as a result.
//
// Only regular files and directories are noted, each with its device and
// inode; removal unlinks a path only while that same file still stands
// there, and a directory only while it is the same one and empty, so
// nothing the run did not create (a device such as /dev/null given as the
// output, a file put in its place since) is ever removed. Thread-safe; the
// noted entries are kept for the life of the process.
//
// The one way to create: every file or directory the program makes is made
// here (openCreated and the calls built on it, makeCreatedDir,
// makeUniqueDir) and renamed here (renameCreated). Code elsewhere never
// calls a creating system or library call (fopen for writing, open with
// O_CREAT or O_TRUNC, mkdir, mkdtemp, rename, a C++ output stream, a library
// that makes its own file): a library that insists on opening its file by
// name gets it made first by createNotedFile. The part files of
// base/PartFile.h and every IOHandle opened for writing come through
// openCreated too. A test over the source tree (tests/main/CreationPath_test)
// names the file and line of any creating call outside this file, with a
// short list of exceptions, each with its reason.
#include <cstdio>
#include <exception>
#include <string>

// What becomes of a created file when the run fails or is interrupted:
// taken back (an output, a part, an index), or kept as the record of why it
// failed (a dump written for the reader of a failure).
enum class OnFailure { remove, keep };

// open(path, flags, mode) for a file the run writes; the file is noted when
// it is a regular file (and `fate` is remove). Creation and noting happen
// under one lock, so no file is created after the removal began (then: -1
// with errno ECANCELED). The interrupting signals (interruptSignalSet of
// base/RunEndingSignals.h) wait meanwhile on this thread, so that their
// handler never runs between a file's creation and its noting. The
// descriptor, or -1 with errno.
int openCreated(const std::string& path, int flags, unsigned mode, OnFailure fate = OnFailure::remove);
// An output created or emptied for writing (O_WRONLY | O_CREAT | O_TRUNC,
// mode 0666, close-on-exec) through openCreated. The descriptor, or -1 with
// errno.
int createOutput(const std::string& path, OnFailure fate = OnFailure::remove);
// fopen(path, "w") through createOutput; for a name ending ".gz" a stream
// that writes BGZF (base/BgzfStream.h), so every text output named so is
// BGZF, read back by gzip, zcat and bgzip -d.
FILE* fopenCreated(const std::string& path, OnFailure fate = OnFailure::remove);
// Creates (or empties) the file at `path` through createOutput and closes
// it, for a writer that then opens it by its name itself (a C++ stream, a
// library): the run takes it back on failure all the same. False with errno.
bool createNotedFile(const std::string& path);
// Removes the file at `path` when it is one the run created and that same
// file still stands there (a writer taking back an output it abandons).
// True when it was removed.
bool removeCreatedFile(const std::string& path);
// Renames the created file `from` to `to` (replacing what stood there): a
// noted file is taken back under its new name, a kept one stays kept.
// False with errno; ECANCELED once the removal began.
bool renameCreated(const std::string& from, const std::string& to);
// mkdir(path, mode), the directory noted: it is removed, when empty, with
// the run's files. False with errno (EEXIST when anything has the name).
bool makeCreatedDir(const std::string& path, unsigned mode);
// mkdtemp: `pattern` ends in "XXXXXX", which becomes six characters of a new
// directory's name (mode 0700), noted as makeCreatedDir's. False with errno;
// `pattern` then keeps the X's, for the message.
bool makeUniqueDir(std::string& pattern);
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
// The list of what a run made, for a caller that must tell the run's files
// from anything else in a folder (a script that removes only what its own
// runs made there): the caller makes a regular file and names it in the
// environment variable ZELKORIN_CREATED_LIST; a run that ends well appends a
// record to it for each file and directory it created that still stands
// where it was made, and a run that fails or is interrupted appends nothing.
// Records are NUL-terminated, "TYPE DEVICE INODE SIZE PATH": TYPE f (a
// regular file) or d (a directory, SIZE "-"), DEVICE and INODE decimal as
// stat gives them, PATH absolute with its folder resolved (symbolic links
// followed; the last component as the run made it), any bytes but NUL. A
// run's records go in one write under an exclusive lock of the list, so
// runs that share a list never interleave.
//
// Opens the list at `path` for appending, at start-up, before anything is
// created: never created here, it must be a regular file (else errno
// EINVAL). False with errno.
bool openCreatedList(const std::string& path);
// Appends the records of what stands now, in the order it was created, and
// closes the list; true at once when none was opened. Called once the run's
// outputs are whole and before they are kept (keepCreatedFiles), so that a
// run that cannot say what it made fails and takes them back. False with
// errno.
bool appendCreatedList();
// Ends the process at once, without cleanup: prints the exception's message
// on standard error, removes the created files, then quick_exit(-1). Once a
// signal handler has begun the removal, waits for the signal to end the
// process instead, silent.
[[noreturn]] void quitAtOnce(const std::exception& e);
