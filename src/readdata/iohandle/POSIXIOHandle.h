#pragma once
// A local file, or an already open descriptor (standard input or output).
// The handle that opened the descriptor reads with read() and moves it with
// lseek(); clones share it and use positional reads at their own offset.
#include "readdata/iohandle/BufferIOHandle.h"

class POSIXIOHandle : public BufferIOHandle {
public:
    static constexpr size_t kBufferSize = 16384;

    // A closed handle, used as the prototype for open().
    POSIXIOHandle();
    // Wraps an open descriptor; the handle owns it from now on.
    POSIXIOHandle(int fd, bool write);
    // A shared reader on `other`'s descriptor, at position 0.
    POSIXIOHandle(const POSIXIOHandle& other);
    ~POSIXIOHandle() override;

    IOHandle* clone() override;
    IOHandle* open(const char* path, const char* mode) override;
    int close() override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    long seek(long off, int whence) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    int flush() override;
    long size() override;
    long mtime() override;
    int fill() override;

private:
    int fd = -1;
    long size_ = -1;  // from a seek to the end at open; -1 when it cannot seek
};
