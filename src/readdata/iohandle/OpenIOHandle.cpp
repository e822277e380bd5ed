// openIOHandle and fileSize: the one place that knows the schemes (local
// path, http(s), s3) and the compressions (BGZF, gzip, plain) a path can
// name; the byte-stream classes themselves know none of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/RedactUrl.h"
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

// Reads the first bytes of a reader through a clone, so that the handle
// itself stays untouched at position 0. Tells whether they start a gzip
// member that is not a BGZF block.
// With `orBgzf`, whether they start any gzip member.
bool startsWithPlainGzip(IOHandle* h, bool orBgzf = false) {
    std::unique_ptr<IOHandle> probe(h->clone());
    if (!probe) return false;
    unsigned char head[18];
    ssize_t got = probe->read(head, sizeof(head));
    if (got < 2 || head[0] != 31 || head[1] != 139) return false;
    return orBgzf || !(got == (ssize_t)sizeof(head) && BGZFHandle::isBlockHeader(head));
}

// The compression a text input comes in among those that are not read, by
// its magic bytes, or null. bzip2 is "BZh", the block size digit and the
// first block's magic, so that a text beginning "BZh" is not taken for it.
const char* unreadCompressionOf(const unsigned char* head, size_t n) {
    static constexpr unsigned char kXz[] = {0xfd, '7', 'z', 'X', 'Z', 0};
    static constexpr unsigned char kZstd[] = {0x28, 0xb5, 0x2f, 0xfd};
    static constexpr unsigned char kBzip2Block[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    if (n >= 10 && memcmp(head, "BZh", 3) == 0 && head[3] >= '1' && head[3] <= '9' &&
        memcmp(head + 4, kBzip2Block, sizeof kBzip2Block) == 0)
        return "bzip2";
    if (n >= sizeof kXz && memcmp(head, kXz, sizeof kXz) == 0) return "xz";
    if (n >= sizeof kZstd && memcmp(head, kZstd, sizeof kZstd) == 0) return "zstd";
    return nullptr;
}

bool isRemotePath(const char* path) {
    return startsWith(path, "s3://") || startsWith(path, "http://") || startsWith(path, "https://");
}

}  // namespace

bool hasGzExtension(const char* path) {
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = strrchr(base, '.');
    return dot && strcmp(dot + 1, "gz") == 0;
}

const char* fileContent(const char* path) {
    struct stat st;
    if (isRemotePath(path) || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    unsigned char head[BGZFHandle::kHeaderSize];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    close(fd);
    if (got < 0) return nullptr;
    if (const char* compression = unreadCompressionOf(head, size_t(got))) return compression;
    if (got < 2 || head[0] != 31 || head[1] != 139) return "plain";
    return got == ssize_t(sizeof head) && BGZFHandle::isBlockHeader(head) ? "bgzip" : "gzip";
}

const char* unreadCompression(const char* path) { return unreadCompressionOfContent(fileContent(path)); }

const char* unreadCompressionOfContent(const char* content) {
    return content && strcmp(content, "plain") != 0 && strcmp(content, "gzip") != 0 && strcmp(content, "bgzip") != 0
               ? content
               : nullptr;
}

IOHandle* openTextInput(const char* path) {
    if (isRemotePath(path)) {
        std::unique_ptr<IOHandle> h(openIOHandle(path, "r"));
        if (!h || hasGzExtension(path) || !startsWithPlainGzip(h.get(), true)) return h.release();
        return GzipHandle::openPumped(h.release(), path);
    }
    // A regular file shows its first bytes without being consumed; a pipe
    // is opened once only (its writer may be gone after a first open) and
    // taken as gzip or plain.
    unsigned char head[10];
    ssize_t got = 0;
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return nullptr;
        got = pread(fd, head, sizeof head, 0);
        close(fd);
    }
    if (const char* compression = unreadCompressionOf(head, got > 0 ? size_t(got) : 0))
        throw std::runtime_error(errorMessage(
            "File %s is %s-compressed, which is not read: give it plain, gzipped or bgzipped", path, compression));
    GzipHandle gzip;
    return gzip.open(path, "rb");
}

IOHandle* openIOHandle(const char* path, const char* mode) {
    std::unique_ptr<IOHandle> h;
    const bool remote = isRemotePath(path);
    // A URL named in a list file or a configuration, not on the command
    // line: its secrets are masked in every message from here on.
    if (remote) noteUrlSecrets(path);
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
