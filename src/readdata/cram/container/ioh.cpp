#include "readdata/cram/container/ioh.h"

#include <cerrno>
#include <exception>
#include <memory>

#include "readdata/iohandle/GzipHandle.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/iohandle/POSIXIOHandle.h"

// Reading comes through the door (readdata/iohandle/OpenToRead.h): a file
// the system will not open is null with errno, any other refusal (a pipe,
// a folder, another compression) throws naming the file and the reason.
IOHandle* ioh_open(const char* path, const char* mode) {
    if (mode[0] != 'r') return openIOHandle(path, mode);
    return openToReadOrErrno(path, ReadRole(readkind::kAlignment));
}

IOHandle* ioh_dopen(int fd, const char* mode) { return new POSIXIOHandle(fd, mode && mode[0] == 'w'); }

IOHandle* ioh_clone(IOHandle* h, const char* /*path*/) { return h->clone(); }

int ioh_close(IOHandle* h) {
    if (!h) return -1;
    const int rc = h->close();
    delete h;
    return rc;
}

size_t ioh_read(void* buf, size_t size, size_t count, IOHandle* h) {
    // A handle may deliver fewer bytes than asked before its end (a buffer
    // boundary, a network read); only 0 or less ends the request.
    const size_t want = size * count;
    size_t got = 0;
    while (got < want) {
        const ssize_t n = h->read(static_cast<char*>(buf) + got, want - got);
        if (n <= 0) break;
        got += size_t(n);
    }
    return got;
}

size_t ioh_write(const void* buf, size_t size, size_t count, IOHandle* h) {
    const ssize_t n = h->write(buf, size * count);
    return n > 0 ? size_t(n) : 0;
}

int ioh_getc(IOHandle* h) {
    unsigned char c;
    return h->read(&c, 1) == 1 ? c : -1;
}

int ioh_putc(int c, IOHandle* h) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return h->write(&byte, 1) == 1 ? byte : -1;
}

long ioh_tell(IOHandle* h) { return h->seek(0, SEEK_CUR); }

int ioh_seek(IOHandle* h, long offset, int whence) { return h->seek(offset, whence) < 0 ? -1 : 0; }

int ioh_flush(IOHandle* h) { return h->flush(); }

char* ioh_gets(char* buf, int n, IOHandle* h) {
    if (n <= 1) return nullptr;
    const ssize_t got = h->read_until(buf, size_t(n - 1), '\n');
    if (got <= 0) return nullptr;
    buf[got] = 0;
    return buf;
}

int ioh_error(IOHandle* h) { return h->error(); }

IOHandle* ioh_gzopen(const char* path, const char* mode) {
    if (mode[0] == 'r') {
        try {
            return openToReadOrErrno(path, ReadRole(readkind::kTextIndex));
        } catch (const std::exception&) {
            errno = EINVAL;
            return nullptr;
        }
    }
    GzipHandle prototype;
    return prototype.open(path, mode);
}

std::mutex* cram_shared_mutex() {
    static std::mutex mutex;
    return &mutex;
}

void cram_shared_mutex_release(std::mutex*) {}

void cram_mutex_lock(std::mutex* m) { m->lock(); }

void cram_mutex_unlock(std::mutex* m) { m->unlock(); }
