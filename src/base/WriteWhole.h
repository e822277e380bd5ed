#pragma once
// Writing a whole buffer to a descriptor: write() may take less than it is
// given, or be interrupted by a signal before it takes anything, and either
// is no failure. Async-signal-safe, so crash and signal handlers use it too.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Writes the `n` bytes at `data` to `fd`, on through short and interrupted
// writes: 0 when all were written, else the errno of the failed write (EIO
// for a write that took nothing without one).
inline int writeWhole(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? errno : EIO;
        p += put;
        n -= size_t(put);
    }
    return 0;
}
