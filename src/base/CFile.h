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
// error number. A write that failed earlier leaves the stream's error flag
// (its errno, or EIO when none is left); the close may fail on the last
// buffer.
inline int closeWritten(FILE* f) {
    int err = std::ferror(f) ? (errno ? errno : EIO) : 0;
    if (std::fclose(f) != 0 && err == 0) err = errno ? errno : EIO;
    return err;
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
