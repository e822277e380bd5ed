#pragma once
// Owning C stdio streams and getline's buffer, and the checked close of a
// written stream. FileCloser is for streams whose close cannot lose data
// (read-only ones); a written stream is closed with closeWritten by its
// writer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

// Closes a written stream: 0 when every byte reached the file, else the
// error number. The close writes the last buffer: when that fails its errno
// is the system's reason, fresh from the failing call. A write that failed
// earlier and left only the stream's error flag gives the errno standing at
// the call, or EIO: a writer that knows the errno of its failed write
// reports that instead.
inline int closeWritten(FILE* f) {
    const bool failedBefore = std::ferror(f) != 0;
    const int standing = errno;
    if (std::fclose(f) != 0) return errno ? errno : EIO;
    return failedBefore ? (standing ? standing : EIO) : 0;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// getline's buffer, which it may move as lines grow; freed with its owner.
struct LineBuffer {
    char* text = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(text); }
};
