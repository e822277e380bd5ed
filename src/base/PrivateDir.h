#pragma once
// The per-run temporary directory. Part files of every output are created
// in it, so it must be the process's own: another user able to write into it
// could swap or read parts, and a symbolic link planted under its name would
// send them elsewhere.

// Creates `path` with mode 0700 (noted among the run's files, so a run that
// fails takes it back once empty), or accepts an existing `path` when it is a
// real directory (not a symbolic link), owned by the effective user and
// writable by nobody else. 0 on success, else an errno value for the
// message: the mkdir error, ELOOP for a symbolic link, ENOTDIR for another
// kind of file, EPERM for a directory of another owner or one that group or
// others may write.
int makePrivateDir(const char* path);
