#include "readdata/iohandle/IOHandle.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/http/AwsCredentials.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/iohandle/GzipHandle.h"
#include "readdata/iohandle/POSIXIOHandle.h"
#include "readdata/s3file/S3File.h"

int IOHandle::set_bufsize(size_t) { return 0; }

int IOHandle::copy(IOHandle* src, long begin, long end, std::map<long, long>*) {
    if (src->seek(begin, SEEK_SET) < 0) return -2;
    char chunk[1024];
    while (begin < end) {
        size_t want = std::min<long>(end - begin, sizeof(chunk));
        ssize_t got = src->read(chunk, want);
        if (got < 0) return -2;
        if (got == 0) return -2;  // the source ended before `end`: the copy is incomplete
        if (write(chunk, got) != got) return -3;
        begin += got;
    }
    return 0;
}

long IOHandle::size() {
    long here = seek(0, SEEK_CUR);
    if (here < 0) return -1;
    long end = seek(0, SEEK_END);
    if (seek(here, SEEK_SET) < 0) return -1;
    return end;
}

long IOHandle::mtime() { return -1; }

int IOHandle::error() { return err; }

const char* IOHandle::strerror() { return systemText(err); }

const char* IOHandle::systemText(int code) {
    thread_local char text[256];
    // GNU strerror_r may return a static string instead of filling `text`.
    return strerror_r(code, text, sizeof(text));
}

ssize_t IOHandle::printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ssize_t r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}

ssize_t IOHandle::vprintf(const char* fmt, va_list ap) {
    char small[1024];
    va_list again;
    va_copy(again, ap);
    int len = vsnprintf(small, sizeof(small), fmt, ap);
    if (len < 0) {
        va_end(again);
        err = EINVAL;
        return -1;
    }
    if (len < (int)sizeof(small)) {
        va_end(again);
        return write(small, len);
    }
    std::unique_ptr<char[]> big(new char[len + 1]);
    vsnprintf(big.get(), len + 1, fmt, again);
    va_end(again);
    return write(big.get(), len);
}

namespace {

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// True when the last path component's last extension is exactly "gz".
bool hasGzExtension(const char* path) {
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = strrchr(base, '.');
    return dot && strcmp(dot + 1, "gz") == 0;
}

// Reads the first bytes of a reader through a clone, so that the handle
// itself stays untouched at position 0. Tells whether they start a gzip
// member that is not a BGZF block.
bool startsWithPlainGzip(IOHandle* h) {
    std::unique_ptr<IOHandle> probe(h->clone());
    if (!probe) return false;
    unsigned char head[18];
    ssize_t got = probe->read(head, sizeof(head));
    if (got < 2 || head[0] != 31 || head[1] != 139) return false;
    return !(got == (ssize_t)sizeof(head) && BGZFHandle::isBlockHeader(head));
}

}  // namespace

IOHandle* openIOHandle(const char* path, const char* mode) {
    std::unique_ptr<IOHandle> h;
    const bool remote = startsWith(path, "s3://") || startsWith(path, "http://") || startsWith(path, "https://");
    if (startsWith(path, "s3://")) {
        // The credentials are loaded on the first S3 open; a failure to
        // find any throws to the caller.
        S3File prototype(&sharedHttpClient, AwsCredentials::instance());
        h.reset(prototype.open(path, mode));
    } else if (startsWith(path, "http://") || startsWith(path, "https://")) {
        HTTPFile prototype(&sharedHttpClient, &noAuth);
        h.reset(prototype.open(path, mode));
    } else {
        POSIXIOHandle prototype;
        h.reset(prototype.open(path, mode));
    }
    if (!h) return nullptr;
    if (!hasGzExtension(path)) return h.release();
    if (mode[0] != 'w' && mode[0] != 'q' && startsWithPlainGzip(h.get())) {
        // A remote stream is decompressed from the handle already open (the
        // gzip opener would come back here for the URL).
        if (remote) return GzipHandle::openPumped(h.release(), path);
        h.reset();
        GzipHandle gzip;
        return gzip.open(path, "rb");
    }
    return new BGZFHandle(h.release());
}

long fileSize(const char* path) {
    std::unique_ptr<IOHandle> h(openIOHandle(path, "q"));
    if (!h) return -1;
    return h->size();
}
