#pragma once
// A handle with one buffer, used either for reading or for writing.
// Reading: [cur, cur + avail) are buffered unread bytes and `offset` is the
// stream position just past the last byte filled. Writing: [buf, cur) are
// pending bytes, `avail` is the free space and `offset` is the stream
// position of buf[0].
#include <cstdint>
#include <memory>

#include "readdata/iohandle/IOHandle.h"

class BufferIOHandle : public IOHandle {
public:
    BufferIOHandle(bool write, size_t bufsize);

    int set_bufsize(size_t n) override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;

    // Refills the read buffer from the source: 0 (avail 0 at end of
    // stream) or -1 with `err` set.
    virtual int fill() = 0;

    // The logical stream position.
    long tell() const;
    // Moves to `pos`. Inside the buffered bytes only the cursor moves and the
    // result is false; otherwise the buffer is emptied, `offset` becomes
    // `pos`, and the result tells whether the source must be moved.
    bool reposition(long pos);

protected:
    std::unique_ptr<uint8_t[]> buf;
    size_t bufsize;
    uint8_t* cur;
    size_t avail;
    long offset = 0;
};
