/*
 * Reads and writes through one buffer, with fill and flush moving whole buffers. For a reader,
 * `avail` counts unread bytes and `offset` is the file position just past the buffer. For a
 * writer, `avail` is the free space and `offset` the position of the buffer's start.
 */
#include "readdata/iohandle/BufferIOHandle.h"

#include <cerrno>
#include <cstring>

BufferIOHandle::BufferIOHandle(bool write, size_t size)
    : buf(new uint8_t[size]), bufsize(size), cur(buf.get()), avail(write ? size : 0) {
    rw_mode = write;
}

// A size of 0 keeps the present buffer and only empties it. A failed flush changes nothing here.
int BufferIOHandle::set_bufsize(size_t n) {
    if (rw_mode && flush() < 0) return -1;
    if (n > 0) {
        buf.reset(new uint8_t[n]);
        bufsize = n;
    }
    cur = buf.get();
    // A reader drops its unread bytes: the next read continues at `offset`.
    avail = rw_mode ? bufsize : 0;
    return 0;
}

ssize_t BufferIOHandle::read(void* dst, size_t n) {
    if (rw_mode) {
        err = EBADF;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(dst);
    size_t copied = 0;
    while (copied < n) {
        if (avail == 0) {
            if (fill() < 0) return -1;
            if (avail == 0) break;
        }
        size_t k = std::min(n - copied, avail);
        memcpy(out + copied, cur, k);
        cur += k;
        avail -= k;
        copied += k;
    }
    return copied;
}

ssize_t BufferIOHandle::write(const void* src, size_t n) {
    if (!rw_mode) {
        err = EBADF;
        return -1;
    }
    const uint8_t* in = static_cast<const uint8_t*>(src);
    size_t copied = 0;
    while (copied < n) {
        if (avail == 0 && flush() < 0) return -1;
        size_t k = std::min(n - copied, avail);
        memcpy(cur, in + copied, k);
        cur += k;
        avail -= k;
        copied += k;
    }
    return n;
}

// Copies up to and including the delimiter. A result without it at the end means that `n` was
// reached or the data ran out.
ssize_t BufferIOHandle::read_until(void* dst, size_t n, char delim) {
    if (rw_mode) {
        err = EBADF;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(dst);
    size_t copied = 0;
    while (copied < n) {
        if (avail == 0) {
            if (fill() < 0) return -1;
            if (avail == 0) break;
        }
        size_t k = std::min(n - copied, avail);
        const uint8_t* hit = static_cast<const uint8_t*>(memchr(cur, (unsigned char)delim, k));
        if (hit) k = hit - cur + 1;
        memcpy(out + copied, cur, k);
        cur += k;
        avail -= k;
        copied += k;
        if (hit) break;
    }
    return copied;
}

long BufferIOHandle::tell() const { return rw_mode ? offset + (long)(bufsize - avail) : offset - (long)avail; }

// Returns true if the underlying file must be moved. A writer must flush first, as buffered bytes
// are forgotten.
bool BufferIOHandle::reposition(long pos) {
    // With offset 2000, 300 bytes consumed and 700 unread, the buffer starts at 1000. Moving to
    // 1200 then needs no read and leaves 800 available.
    long first = offset - (long)(cur - buf.get()) - (long)avail;
    if (!rw_mode && pos >= first && pos < offset) {
        cur = buf.get() + (pos - first);
        avail = offset - pos;
        return false;
    }
    cur = buf.get();
    avail = rw_mode ? bufsize : 0;
    bool moved = pos != offset;
    offset = pos;
    return moved;
}
