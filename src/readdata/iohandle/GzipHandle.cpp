/*
 * Reads and writes gzip data through zlib's file calls, so byte counts and positions here are
 * those of the decompressed data. A source that is not a local file is read by a thread, which
 * sends the compressed bytes through a socket pair to zlib. Both read() and fill() take their data
 * from readStream(), which turns a truncated stream or a failed thread into an error. The thread
 * reports through an atomic flag and a message, and the stream must be closed before the thread is
 * joined. A failure leaves either a zlib code or an errno value in `err`.
 */
#include "readdata/iohandle/GzipHandle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/Crc32.h"
#include "base/ErrorMessage.h"
#include "base/RunFiles.h"

GzipHandle::GzipHandle() : BufferIOHandle(false, kBufferSize) {}

GzipHandle::GzipHandle(gzFile stream, bool write) : BufferIOHandle(write, kBufferSize), gzfile(stream) {}

// A failure of this implicit close() is lost, so a writer that must know its data was written
// calls close() itself.
GzipHandle::~GzipHandle() {
    if (gzfile) close();
    stopPump();
}

void GzipHandle::stopPump() {
    // A thread can be joined only once; the test lets close() and the destructor both come here.
    // With the stream still open, a pump blocked in send() on a full socket would never end.
    if (pump.joinable()) pump.join();
}

GzipHandle* GzipHandle::openPumped(IOHandle* innerRaw, const char* path) {
    std::unique_ptr<IOHandle> inner(innerRaw);
    int ends[2];
    // A socket pair instead of a pipe: the pump writes with MSG_NOSIGNAL, so
    // a reader that stops early ends the pump with EPIPE, not a signal.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) return nullptr;
    gzFile stream = gzdopen(ends[0], "rb");
    if (!stream) {
        ::close(ends[0]);
        ::close(ends[1]);
        return nullptr;
    }
    auto* h = new GzipHandle(stream, false);
    h->pumpFd = ends[0];
    int writeEnd = ends[1];
    // The thread can outlive the caller's string, so it carries its own copy.
    std::string name(path);
    h->pump = std::thread([h, writeEnd, name, in = std::move(inner)]() mutable {
        std::unique_ptr<char[]> piece(new char[kBufferSize]);
        bool ok = true;
        for (;;) {
            ssize_t got = in->read(piece.get(), kBufferSize);
            if (got < 0) {
                ok = false;
                break;
            }
            if (got == 0) break;
            const char* p = piece.get();
            size_t left = got;
            while (left > 0) {
                // send() may take only a part: if 10000 of 16384 bytes go, the next turn sends the
                // remaining 6384.
                ssize_t sent = send(writeEnd, p, left, MSG_NOSIGNAL);
                if (sent < 0 && errno == EINTR) continue;
                if (sent <= 0) {
                    ok = false;
                    break;
                }
                p += sent;
                left -= sent;
            }
            if (!ok) break;
        }
        if (in->close() < 0) ok = false;
        in.reset();
        // The order matters: message, then flag, then closing the socket. A reader that meets the
        // end of the data therefore already sees the flag, and through it the finished message.
        if (!ok) {
            h->pumpMessage = errorMessage("Failed to read from %s\n", name.c_str());
            h->pumpFailed.store(true, std::memory_order_release);
        }
        ::close(writeEnd);
    });
    return h;
}

IOHandle* GzipHandle::clone() {
    err = EBADF;
    return nullptr;
}

IOHandle* GzipHandle::open(const char* path, const char* mode) {
    if (mode[0] == 'w') {
        // Made through the run's file list: a run that fails takes it back.
        const int fd = createOutput(path);
        if (fd < 0) return nullptr;
        gzFile stream = gzdopen(fd, mode);
        if (!stream) {
            // Closing the descriptor may change errno, so the reason is kept across it.
            const int err = errno ? errno : ENOMEM;
            ::close(fd);
            errno = err;
            return nullptr;
        }
        return new GzipHandle(stream, true);
    }
    if (access(path, F_OK) == 0) {
        gzFile stream = gzopen(path, "rb");
        return stream ? new GzipHandle(stream, false) : nullptr;
    }
    IOHandle* inner = openIOHandle(path, mode);
    if (!inner) return nullptr;
    return openPumped(inner, path);
}

int GzipHandle::close() {
    if (!gzfile) {
        err = EBADF;
        return -1;
    }
    if (rw_mode) flush();
    // zlib writes out what it still holds here, so a write can fail this late. For a pumped stream
    // this also closes the reading end, which stops a pump that is still sending and lets the join
    // below return.
    int rc = gzclose(gzfile);
    gzfile = nullptr;
    if (rc != Z_OK && err == 0) err = rc;
    stopPump();
    if (err == 0 && pumpFailed.load(std::memory_order_acquire)) err = EIO;
    return err ? -1 : 0;
}

ssize_t GzipHandle::readStream(void* dst, size_t n) {
    int got = gzread(gzfile, dst, n);
    int code = Z_OK;
    if (got <= 0) {
        gzerror(gzfile, &code);
        // A failed pump also cuts the gzip data short, so its flag is tested before zlib's code to
        // report the cause, not the symptom.
        if (pumpFailed.load(std::memory_order_acquire)) {
            err = EIO;
            return -1;
        }
        if (got < 0 || code != Z_OK) {
            // Z_BUF_ERROR at the end means the last member was cut short.
            err = code == Z_OK ? Z_DATA_ERROR : code;
            return -1;
        }
    }
    return got;
}

int GzipHandle::fill() {
    if (!gzfile) {
        err = EBADF;
        return -1;
    }
    // This overwrites the buffer from its start, so unread bytes must be used up before a refill.
    ssize_t got = readStream(buf.get(), bufsize);
    if (got < 0) return -1;
    offset += got;
    cur = buf.get();
    avail = got;
    return 0;
}

ssize_t GzipHandle::read(void* dst, size_t n) {
    if (!gzfile || rw_mode) {
        err = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    // Bytes a line read left in the buffer come first; the rest bypasses it.
    size_t copied = std::min(n, avail);
    memcpy(dst, cur, copied);
    cur += copied;
    avail -= copied;
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (copied < n) {
        // gzread returns its count as an int, so large requests are split: 3 GiB takes at least
        // three calls.
        size_t want = std::min<size_t>(n - copied, 1u << 30);
        ssize_t got = readStream(out + copied, want);
        if (got < 0) return -1;
        if (got == 0) break;
        copied += got;
        // Bytes taken from the buffer were counted by fill(), so only those straight from the
        // stream are added.
        offset += got;
    }
    return copied;
}

ssize_t GzipHandle::write(const void* src, size_t n) {
    if (!gzfile || !rw_mode) {
        err = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    size_t done = 0;
    while (done < n) {
        unsigned piece = std::min<size_t>(n - done, 1u << 30);
        int put = gzwrite(gzfile, in + done, piece);
        if (put <= 0) {
            gzerror(gzfile, &err);
            if (err == Z_OK) err = Z_STREAM_ERROR;
            return -1;
        }
        done += put;
    }
    return n;
}

long GzipHandle::seek(long off, int whence) {
    if (!gzfile) {
        err = EBADF;
        return -1;
    }
    if (rw_mode) {
        if (off == 0 && whence == SEEK_CUR) return gzseek(gzfile, 0, SEEK_CUR);
        err = EBADF;
        return -1;
    }
    // The stream stands `avail` bytes past the reader's logical position.
    long here = gzseek(gzfile, 0, SEEK_CUR) - (long)avail;
    if (off == 0 && whence == SEEK_CUR) return here;
    // zlib would count from its own position, ahead of the reader's. With the stream at 16384 and
    // 16000 bytes unread, `here` is 384, and a move by 10 goes to 394, not 16394.
    if (whence == SEEK_CUR) {
        off += here;
        whence = SEEK_SET;
    }
    cur = buf.get();
    avail = 0;
    long r = gzseek(gzfile, off, whence);
    if (r < 0) {
        int code;
        gzerror(gzfile, &code);
        // gzseek refuses SEEK_END without setting a stream error, which ends up here as EINVAL.
        err = code != Z_OK ? code : EINVAL;
    }
    return r;
}

int GzipHandle::flush() {
    if (!gzfile || !rw_mode) {
        err = EBADF;
        return -1;
    }
    // write() bypasses the buffer, so nothing is ever pending here.
    return 0;
}

long GzipHandle::size() { return -1; }

long GzipHandle::mtime() { return -1; }

const char* GzipHandle::strerror() {
    if (pumpFailed.load(std::memory_order_acquire)) return pumpMessage.c_str();
    // The stream's own words for the two ways gzip data goes bad.
    if (err == Z_BUF_ERROR) return "gzip data cut short";
    if (err == Z_DATA_ERROR) return "damaged gzip data";
    // zlib's error codes are negative and errno values positive, so the sign picks the table.
    if (err < 0) return zlibErrorText(err);
    return systemText(err);
}
