// openIOHandle and fileSize: the one place that knows the schemes (local
// path, http(s), s3) and the compressions (BGZF, gzip, plain) a path can
// name; the byte-stream classes themselves know none of them.
#include <cstring>
#include <memory>

#include "base/http/AwsCredentials.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/iohandle/GzipHandle.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/POSIXIOHandle.h"
#include "readdata/s3file/S3File.h"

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
