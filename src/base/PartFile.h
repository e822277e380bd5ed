#pragma once
// Part and temporary files: the files a run makes for itself beside an
// output or in its temporary directory, writes, and later appends or
// removes. Each one is created new and exclusively (O_CREAT | O_EXCL |
// O_NOFOLLOW | O_CLOEXEC) with mode 0600, so nothing that stood at its name
// before, a symbolic link planted there included, receives a byte of it,
// and no other user reads it.
#include <string>

// Creates `path` exclusively, open for writing. The descriptor, or -1 with
// errno (EEXIST when anything has the name, a dangling link included).
int createExclusive(const std::string& path);

// A part at a name the run reserved (the empty file createUnique made): an
// entry of that name that is not a directory (that empty file, or a link
// planted there since) is removed, then the file is created exclusively.
// The descriptor, or -1 with errno.
int createPart(const std::string& path);

// A new file with a name of its own: `path` becomes `stem`, six characters
// of [A-Za-z0-9] and `suffix`, created exclusively; other characters are
// tried while a name is taken. The descriptor, or -1 with errno; then `path`
// holds the pattern, with "XXXXXX" for the six characters, for the message.
int createUnique(const std::string& stem, const std::string& suffix, std::string& path);

// Appends everything from `in`'s offset to its end at `out`'s offset,
// advancing both: inside the kernel where the file systems allow it, else
// through a buffer. 0, or the error number; then `readFailed` tells whether
// reading `in` (true) or writing `out` (false) failed.
int appendFile(int out, int in, bool& readFailed);
