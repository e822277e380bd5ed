/*
 * Buffers one descriptor for either reading or writing, as fixed at construction. fill() loads the
 * buffer for the base class's reads, flush() drains what its writes left there, and offset moves
 * on by the bytes transferred. The handle that opened the descriptor uses its file position; a
 * clone passes offset to pread() and so never moves it. Failures are kept in err, which close()
 * also reports.
 */
#include "readdata/iohandle/POSIXIOHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "base/PartFile.h"
#include "base/RunFiles.h"

POSIXIOHandle::POSIXIOHandle() : BufferIOHandle(false, kBufferSize) {}

// Seeking to the end gives the size, and the second seek returns to the start. A pipe fails the
// first, so size_ stays -1 and seek() refuses to move.
POSIXIOHandle::POSIXIOHandle(int fd_, bool write) : BufferIOHandle(write, kBufferSize), fd(fd_) {
    size_ = lseek(fd, 0, SEEK_END);
    if (size_ >= 0) {
        if (lseek(fd, 0, SEEK_SET) < 0) size_ = -1;
    } else {
        size_ = -1;
    }
}

POSIXIOHandle::POSIXIOHandle(const POSIXIOHandle& other)
    : BufferIOHandle(false, kBufferSize), fd(other.fd), size_(other.size_) {
    // Keeps close() from closing a descriptor the copy does not own; the owner must stay open
    // while clones read.
    shared = 1;
}

POSIXIOHandle::~POSIXIOHandle() {
    if (fd >= 0) close();
}

IOHandle* POSIXIOHandle::clone() {
    if (fd < 0 || rw_mode) {
        err = EBADF;
        return nullptr;
    }
    return new POSIXIOHandle(*this);
}

IOHandle* POSIXIOHandle::open(const char* path, const char* mode) {
    const bool write = mode[0] == 'w';
    int newFd;
    if (write)
        // "wx" writes a part file, created anew whatever stood at its name.
        newFd = strchr(mode, 'x') ? createPart(path) : createOutput(path);
    else if (mode[0] == 'q')
        newFd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a FIFO must not block a size query
    else
        newFd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (newFd < 0) return nullptr;
    return new POSIXIOHandle(newFd, write);
}

int POSIXIOHandle::close() {
    if (fd < 0) {
        err = EBADF;
        return -1;
    }
    // Must precede ::close(). A failed write sets err, so close() returns -1 even if the
    // descriptor closes well.
    if (rw_mode) flush();
    if (!shared && ::close(fd) < 0 && err == 0) err = errno;
    fd = -1;
    return err ? -1 : 0;
}

ssize_t POSIXIOHandle::read(void* dst, size_t n) {
    if (fd < 0 || rw_mode) {
        err = EBADF;
        return -1;
    }
    return BufferIOHandle::read(dst, n);
}

ssize_t POSIXIOHandle::write(const void* src, size_t n) {
    if (fd < 0 || !rw_mode) {
        err = EBADF;
        return -1;
    }
    return BufferIOHandle::write(src, n);
}

ssize_t POSIXIOHandle::read_until(void* dst, size_t n, char delim) {
    if (fd < 0) {
        err = EBADF;
        return -1;
    }
    return BufferIOHandle::read_until(dst, n, delim);
}

long POSIXIOHandle::seek(long off, int whence) {
    if (fd < 0) {
        err = EBADF;
        return -1;
    }
    // Asking for the position comes before the checks below, so it also works on pipes and while
    // writing.
    if (off == 0 && whence == SEEK_CUR) return tell();
    if (rw_mode || size_ < 0) {
        err = EBADF;
        return -1;
    }
    long target;
    switch (whence) {
        case SEEK_SET:
            target = off;
            break;
        case SEEK_CUR:
            target = off + tell();
            break;
        case SEEK_END:
            target = off + size_;
            break;
        default:
            err = EINVAL;
            return -1;
    }
    if (target < 0 || target > size_) {
        err = EINVAL;
        return -1;
    }
    // A clone skips lseek(), which would move the position under the owner's read().
    if (reposition(target) && !shared && lseek(fd, target, SEEK_SET) < 0) {
        err = errno;
        return -1;
    }
    return target;
}

int POSIXIOHandle::flush() {
    if (fd < 0 || !rw_mode) {
        err = EBADF;
        return -1;
    }
    const uint8_t* p = buf.get();
    size_t pending = cur - p;
    while (pending > 0) {
        // write() may take only part: of 10000 bytes pending, 4096 written leave 5904 for the next
        // round.
        ssize_t n = shared ? pwrite(fd, p, pending, offset) : ::write(fd, p, pending);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return -1;
        }
        p += n;
        pending -= n;
        offset += n;
    }
    cur = buf.get();
    avail = bufsize;
    return 0;
}

long POSIXIOHandle::size() { return size_; }

long POSIXIOHandle::mtime() {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) return -1;
    return st.st_mtime;
}

int POSIXIOHandle::fill() {
    assert(!rw_mode);
    ssize_t n;
    do {
        n = shared ? pread(fd, buf.get(), bufsize, offset) : ::read(fd, buf.get(), bufsize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        err = errno;
        return -1;
    }
    // At the end of the file n is 0: avail becomes 0 and the result is still 0, not an error.
    offset += n;
    cur = buf.get();
    avail = n;
    return 0;
}
