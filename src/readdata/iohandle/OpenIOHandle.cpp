// openIOHandle and fileSize: the one place that knows the schemes (local
// path, http(s), s3) and the compressions (BGZF, gzip, plain) a path can
// name; the byte-stream classes themselves know none of them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ErrorMessage.h"
#include "base/RedactUrl.h"
#include "base/http/AwsCredentials.h"
#include "base/http/HTTPAuth.h"
#include "base/http/HTTPClient.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/iohandle/GzipHandle.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/iohandle/POSIXIOHandle.h"
#include "readdata/s3file/S3File.h"

namespace {

bool startsWith(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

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

// Up to `n` first bytes of a stream, reading on through short reads.
std::string readHead(IOHandle* h, size_t n) {
    std::string head(n, '\0');
    size_t got = 0;
    while (got < n) {
        const ssize_t r = h->read(head.data() + got, n - got);
        if (r < 0) return std::string();  // the caller reads the error
        if (r == 0) break;
        got += size_t(r);
    }
    head.resize(got);
    return head;
}

// The content a file's first bytes show: an unread compression, "bgzip",
// "gzip" or "plain".
const char* contentOfHead(const std::string& head) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(head.data());
    if (const char* compression = unreadCompressionOf(bytes, head.size())) return compression;
    if (head.size() < 2 || bytes[0] != 31 || bytes[1] != 139) return "plain";
    return head.size() >= size_t(BGZFHandle::kHeaderSize) && BGZFHandle::isBlockHeader(bytes) ? "bgzip" : "gzip";
}

// The first bytes of the file at `path` (read with pread, so a FIFO is not
// consumed), or -1 with errno.
ssize_t fileHead(const char* path, std::string& head) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    head.assign(BGZFHandle::kHeaderSize, '\0');
    const ssize_t got = pread(fd, head.data(), head.size(), 0);
    const int err = errno;
    close(fd);
    head.resize(got < 0 ? 0 : size_t(got));
    errno = err;
    return got;
}

// Reads the first bytes of a reader through a clone, so that the handle
// itself stays untouched at position 0. Tells whether they start a gzip
// member that is not a BGZF block.
bool startsWithPlainGzip(IOHandle* h) {
    std::unique_ptr<IOHandle> probe(h->clone());
    return probe && strcmp(contentOfHead(readHead(probe.get(), BGZFHandle::kHeaderSize)), "gzip") == 0;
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
    std::string head;
    return fileHead(path, head) < 0 ? nullptr : contentOfHead(head);
}

const char* unreadCompression(const char* path) { return unreadCompressionOfContent(fileContent(path)); }

const char* unreadCompressionOfContent(const char* content) {
    return content && strcmp(content, "plain") != 0 && strcmp(content, "gzip") != 0 && strcmp(content, "bgzip") != 0
               ? content
               : nullptr;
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

// ---- The door: every file a run reads ----

namespace {

// The bytes `head` and then the rest of `inner`: what a stream's first
// bytes were read for (its compression, a byte-order mark) is given back.
class PrefixHandle : public IOHandle {
public:
    PrefixHandle(std::string head, IOHandle* inner) : head_(std::move(head)), inner_(inner) {}
    IOHandle* clone() override {
        err = EBADF;
        return nullptr;
    }
    IOHandle* open(const char*, const char*) override {
        err = EBADF;
        return nullptr;
    }
    int close() override { return inner_->close(); }
    ssize_t read(void* dst, size_t n) override {
        if (at_ < head_.size()) {
            const size_t take = std::min(n, head_.size() - at_);
            memcpy(dst, head_.data() + at_, take);
            at_ += take;
            pos_ += long(take);
            return ssize_t(take);
        }
        // The inner stream keeps its own failure, told by error() and
        // strerror() below.
        const ssize_t got = inner_->read(dst, n);
        if (got > 0) pos_ += got;
        return got;
    }
    // As every handle's: up to and including `delim`, the prefix's bytes and
    // the inner stream's taken as one.
    ssize_t read_until(void* dst, size_t n, char delim) override {
        size_t take = 0;
        if (at_ < head_.size()) {
            take = std::min(n, head_.size() - at_);
            const void* stop = memchr(head_.data() + at_, delim, take);
            if (stop) take = size_t(static_cast<const char*>(stop) - (head_.data() + at_)) + 1;
            memcpy(dst, head_.data() + at_, take);
            at_ += take;
            pos_ += long(take);
            if (stop || take == n) return ssize_t(take);
        }
        const ssize_t got = inner_->read_until(static_cast<char*>(dst) + take, n - take, delim);
        if (got < 0) return take ? ssize_t(take) : got;
        pos_ += got;
        return ssize_t(take) + got;
    }
    ssize_t write(const void*, size_t) override {
        err = EBADF;
        return -1;
    }
    long seek(long off, int whence) override {
        if (off == 0 && whence == SEEK_CUR) return pos_;
        err = ESPIPE;
        return -1;
    }
    int flush() override { return 0; }
    long size() override { return -1; }
    int error() override { return err ? err : inner_->error(); }
    const char* strerror() override { return err ? systemText(err) : inner_->strerror(); }

private:
    std::string head_;
    size_t at_ = 0;
    long pos_ = 0;
    std::unique_ptr<IOHandle> inner_;
};

// A regular file read from past its first `skip` bytes (a byte-order
// mark): positions count from there, as if the bytes skipped were not.
class SkipHandle : public IOHandle {
public:
    SkipHandle(IOHandle* inner, long skip) : inner_(inner), skip_(skip) {}
    IOHandle* clone() override {
        IOHandle* c = inner_->clone();
        if (!c) return nullptr;
        auto copy = std::make_unique<SkipHandle>(c, skip_);
        if (c->seek(skip_, SEEK_SET) < 0) return nullptr;
        return copy.release();
    }
    IOHandle* open(const char*, const char*) override {
        err = EBADF;
        return nullptr;
    }
    int close() override { return inner_->close(); }
    ssize_t read(void* dst, size_t n) override { return inner_->read(dst, n); }
    ssize_t read_until(void* dst, size_t n, char delim) override { return inner_->read_until(dst, n, delim); }
    ssize_t write(const void*, size_t) override {
        err = EBADF;
        return -1;
    }
    long seek(long off, int whence) override {
        const long at = inner_->seek(whence == SEEK_SET ? off + skip_ : off, whence);
        return at < 0 ? at : at - skip_;
    }
    int flush() override { return 0; }
    long size() override {
        const long n = inner_->size();
        return n < 0 ? n : n - skip_;
    }
    long mtime() override { return inner_->mtime(); }
    int error() override { return err ? err : inner_->error(); }
    const char* strerror() override { return err ? systemText(err) : inner_->strerror(); }

private:
    std::unique_ptr<IOHandle> inner_;
    long skip_;
};

constexpr unsigned char kByteOrderMark[] = {0xef, 0xbb, 0xbf};

bool startsWithByteOrderMark(const std::string& bytes) {
    return bytes.size() >= sizeof kByteOrderMark && memcmp(bytes.data(), kByteOrderMark, sizeof kByteOrderMark) == 0;
}

// A file the system would not open (missing, not allowed): its errno.
struct SystemOpenError {
    int err;
};

[[noreturn]] void refuseOpen(const std::string&, const ReadRole&, int err) { throw SystemOpenError{err}; }

std::string openRefusal(const std::string& path, const ReadRole& role, int err) {
    return errorMessage("Failed to open %s %s: %s\n", role.subject().c_str(), displayName(path).c_str(), strerror(err));
}

[[noreturn]] void refuseRead(const std::string& path, const ReadRole& role, const char* reason) {
    throw std::runtime_error(
        errorMessage("Failed to read %s %s: %s\n", role.subject().c_str(), displayName(path).c_str(), reason));
}

// A local file opened to be read as it is stored, or refused with the
// system's reason.
std::unique_ptr<IOHandle> openLocal(const std::string& path, const ReadRole& role) {
    errno = 0;
    std::unique_ptr<IOHandle> h(POSIXIOHandle().open(path.c_str(), "r"));
    if (!h) refuseOpen(path, role, errno ? errno : EIO);
    return h;
}

[[noreturn]] void refuseCompression(const std::string& path, const ReadRole& role, const char* compression) {
    throw std::runtime_error(
        errorMessage("%s %s is %s-compressed, which is not read: give it plain, gzipped or "
                     "bgzipped\n",
                     role.subject().c_str(), displayName(path).c_str(), compression));
}

// The local checks every kind shares; the file's stat into `st`.
void checkLocal(const std::string& path, const ReadRole& role, struct stat& st) {
    if (stat(path.c_str(), &st) != 0) refuseOpen(path, role, errno);
    // A folder is what the system says it is when opened to be read.
    if (S_ISDIR(st.st_mode)) refuseOpen(path, role, EISDIR);
    if (!S_ISREG(st.st_mode) && role.kind.access != ReadAccess::kStream)
        throw std::runtime_error(
            errorMessage("%s %s is a pipe or device, which cannot be read by position or "
                         "twice: give a regular file\n",
                         role.subject().c_str(), displayName(path).c_str()));
}

// A stream's text with a leading byte-order mark skipped.
std::unique_ptr<IOHandle> skipByteOrderMark(std::unique_ptr<IOHandle> h, const std::string& path,
                                            const ReadRole& role) {
    std::string head = readHead(h.get(), sizeof kByteOrderMark);
    if (h->error()) refuseRead(path, role, h->strerror());
    if (startsWithByteOrderMark(head)) head.clear();
    return std::make_unique<PrefixHandle>(std::move(head), h.release());
}

std::unique_ptr<IOHandle> openRemoteToRead(const std::string& path, const ReadRole& role) {
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "r"));
    if (!h) refuseOpen(path, role, errno ? errno : EIO);
    if (role.kind.access == ReadAccess::kAsStored || hasGzExtension(path.c_str())) return h;
    std::unique_ptr<IOHandle> probe(h->clone());
    const std::string head = probe ? readHead(probe.get(), BGZFHandle::kHeaderSize) : std::string();
    probe.reset();
    const char* content = contentOfHead(head);
    if (const char* compression = unreadCompressionOfContent(content)) refuseCompression(path, role, compression);
    if (role.kind.access == ReadAccess::kByPosition) {
        if (strcmp(content, "bgzip") == 0) return std::make_unique<BGZFHandle>(h.release());
        return h;
    }
    if (strcmp(content, "plain") != 0) h.reset(GzipHandle::openPumped(h.release(), path.c_str()));
    if (!h) refuseOpen(path, role, errno ? errno : EIO);
    return skipByteOrderMark(std::move(h), path, role);
}

}  // namespace

static std::unique_ptr<IOHandle> openToReadOrThrow(const std::string& path, const ReadRole& role);
static void checkToReadOrThrow(const std::string& path, const ReadRole& role);

const std::vector<const ReadKind*>& readKinds() {
    using namespace readkind;
    static const std::vector<const ReadKind*> kinds = {
        &kAlignment,      &kIndex,        &kTextIndex,        &kBgzfFile,       &kReference,
        &kReferenceIndex, &kVcf,          &kVcfStream,        &kPartial,        &kIntervalList,
        &kNameList,       &kGeneList,     &kCalibrationTable, &kModel,          &kParameters,
        &kScript,         &kSampleGroups, &kCoverageFile,     &kPanelOfNormals, &kNameSet,
        &kCoverageTable,  &kSegmentTable, &kPileupTable,      &kTranchesTable};
    return kinds;
}

const char* contentOfFile(const std::string& path) { return fileContent(path.c_str()); }

std::unique_ptr<IOHandle> openToRead(const std::string& path, const ReadRole& role) {
    int err = 0;
    std::unique_ptr<IOHandle> h = openToRead(path, role, err);
    if (!h) throw std::runtime_error(openRefusal(path, role, err));
    return h;
}

std::unique_ptr<IOHandle> openToRead(const std::string& path, const ReadRole& role, int& openError) {
    try {
        return openToReadOrThrow(path, role);
    } catch (const SystemOpenError& e) {
        openError = e.err ? e.err : EIO;
        return nullptr;
    }
}

IOHandle* openToReadOrErrno(const std::string& path, const ReadRole& role) {
    int err = 0;
    std::unique_ptr<IOHandle> h = openToRead(path, role, err);
    if (!h) errno = err;
    return h.release();
}

static std::unique_ptr<IOHandle> openToReadOrThrow(const std::string& path, const ReadRole& role) {
    if (path.empty()) refuseOpen(path, role, ENOENT);
    if (isRemotePath(path.c_str())) return openRemoteToRead(path, role);
    struct stat st;
    checkLocal(path, role, st);
    const bool regular = S_ISREG(st.st_mode);
    if (role.kind.access != ReadAccess::kStream) {
        // Read by position: a regular file (checkLocal refused anything
        // else), sniffed by a reader of its own so that the handle given
        // back has read nothing.
        std::string head;
        {
            std::unique_ptr<IOHandle> probe = openLocal(path, role);
            head = readHead(probe.get(), BGZFHandle::kHeaderSize);
            if (probe->error()) refuseRead(path, role, probe->strerror());
        }
        const char* content = contentOfHead(head);
        if (const char* compression = unreadCompressionOfContent(content)) refuseCompression(path, role, compression);
        const bool gzip = strcmp(content, "plain") != 0;
        std::unique_ptr<IOHandle> raw = openLocal(path, role);
        if (role.kind.access == ReadAccess::kAsStored) return raw;
        if (strcmp(content, "gzip") == 0)
            throw std::runtime_error(
                errorMessage("%s %s is gzip-compressed but not bgzip-compressed, which cannot be "
                             "read by position: compress it with bgzip\n",
                             role.subject().c_str(), displayName(path).c_str()));
        // Offsets count from the first byte: a byte-order mark cannot be
        // skipped here, so it is refused where it stands. A BGZF text's
        // first bytes are read through a reader of its own.
        std::string start = head.substr(0, sizeof kByteOrderMark);
        if (gzip) {
            BGZFHandle probe(openLocal(path, role).release());
            start = readHead(&probe, sizeof kByteOrderMark);
        }
        if (startsWithByteOrderMark(start))
            throw std::runtime_error(
                errorMessage("%s %s line 1 begins with a UTF-8 byte-order mark, which a file read "
                             "by position cannot skip: save it without one\n",
                             role.subject().c_str(), displayName(path).c_str()));
        if (!gzip) return raw;
        return std::make_unique<BGZFHandle>(raw.release());
    }
    std::unique_ptr<IOHandle> raw = openLocal(path, role);
    // A regular file is sniffed and then read from its start; a pipe's first
    // bytes are read once and given back in front of the rest.
    std::string head = readHead(raw.get(), BGZFHandle::kHeaderSize);
    if (raw->error()) refuseRead(path, role, raw->strerror());
    const char* content = contentOfHead(head);
    if (const char* compression = unreadCompressionOfContent(content)) refuseCompression(path, role, compression);
    const bool gzip = strcmp(content, "plain") != 0;
    std::unique_ptr<IOHandle> text;
    if (regular) {
        // Opened anew from its start, so that a reader may still move in it
        // (a reader that reads it twice, or rewinds after a look).
        raw.reset();
        const auto reopen = [&] {
            errno = 0;
            if (!gzip) {
                text = openLocal(path, role);
                return;
            }
            errno = 0;
            GzipHandle gz;
            text.reset(gz.open(path.c_str(), "rb"));
            if (!text) refuseOpen(path, role, errno ? errno : EIO);
        };
        reopen();
        const std::string start = readHead(text.get(), sizeof kByteOrderMark);
        if (text->error()) {
            // Damage at the start (a gzip member cut short) is the reader's
            // to meet and word, at its line: it gets the file afresh.
            reopen();
            return text;
        }
        if (startsWithByteOrderMark(start))
            return std::make_unique<SkipHandle>(text.release(), long(sizeof kByteOrderMark));
        if (text->seek(0, SEEK_SET) != 0) refuseOpen(path, role, text->error() > 0 ? text->error() : EIO);
        return text;
    }
    if (!gzip) {
        text = std::make_unique<PrefixHandle>(std::move(head), raw.release());
    } else {
        text.reset(GzipHandle::openPumped(new PrefixHandle(std::move(head), raw.release()), path.c_str()));
        if (!text) refuseOpen(path, role, errno ? errno : EIO);
    }
    return skipByteOrderMark(std::move(text), path, role);
}

std::string readWholeFile(const std::string& path, const ReadRole& role) {
    int err = 0;
    std::string all = readWholeFile(path, role, err);
    if (err) throw std::runtime_error(openRefusal(path, role, err));
    return all;
}

std::string readWholeFile(const std::string& path, const ReadRole& role, int& openError) {
    std::unique_ptr<IOHandle> in = openToRead(path, role, openError);
    if (!in) return {};
    std::string all;
    std::vector<char> piece(1 << 16);
    for (;;) {
        const ssize_t got = in->read(piece.data(), piece.size());
        if (got < 0) refuseRead(path, role, in->strerror());
        if (got == 0) break;
        all.append(piece.data(), size_t(got));
    }
    if (in->close() < 0) refuseRead(path, role, in->strerror());
    return all;
}

void checkToRead(const std::string& path, const ReadRole& role) {
    try {
        checkToReadOrThrow(path, role);
    } catch (const SystemOpenError& e) {
        throw std::runtime_error(openRefusal(path, role, e.err));
    }
}

static void checkToReadOrThrow(const std::string& path, const ReadRole& role) {
    if (path.empty()) refuseOpen(path, role, ENOENT);
    if (isRemotePath(path.c_str()))
        throw std::runtime_error(errorMessage("%s %s is a remote file, which is read only as a local one\n",
                                              role.subject().c_str(), displayName(path).c_str()));
    struct stat st;
    checkLocal(path, role, st);
    std::string head;
    if (fileHead(path.c_str(), head) < 0) refuseOpen(path, role, errno);
    const char* content = contentOfHead(head);
    if (strcmp(content, "plain") != 0)
        throw std::runtime_error(errorMessage("%s %s is %s-compressed, which is not read: give it uncompressed\n",
                                              role.subject().c_str(), displayName(path).c_str(), content));
}

namespace {

// The stdio functions of a FILE read through a door's handle.
ssize_t cookieRead(void* cookie, char* buf, size_t size) {
    auto* h = static_cast<IOHandle*>(cookie);
    const ssize_t got = h->read(buf, size);
    if (got < 0) errno = h->error() > 0 ? h->error() : EIO;
    return got;
}

int cookieSeek(void* cookie, off64_t* offset, int whence) {
    auto* h = static_cast<IOHandle*>(cookie);
    const long at = h->seek(long(*offset), whence);
    if (at < 0) {
        errno = h->error() > 0 ? h->error() : ESPIPE;
        return -1;
    }
    *offset = at;
    return 0;
}

int cookieClose(void* cookie) {
    std::unique_ptr<IOHandle> h(static_cast<IOHandle*>(cookie));
    if (h->close() < 0) {
        errno = h->error() > 0 ? h->error() : EIO;
        return -1;
    }
    return 0;
}

}  // namespace

FILE* openToReadStdio(const std::string& path, const ReadRole& role, int& openError) {
    std::unique_ptr<IOHandle> h = openToRead(path, role, openError);
    if (!h) return nullptr;
    cookie_io_functions_t io = {cookieRead, nullptr, cookieSeek, cookieClose};
    FILE* f = fopencookie(h.get(), "r", io);
    if (!f) {
        openError = errno ? errno : ENOMEM;
        return nullptr;
    }
    h.release();
    return f;
}

TextLines::TextLines(const std::string& path, const ReadRole& role) : TextLines(openToRead(path, role), path) {}

TextLines::TextLines(std::unique_ptr<IOHandle> handle, std::string path)
    : handle_(std::move(handle)), path_(std::move(path)), buf_(1 << 16) {}

TextLines::~TextLines() = default;

bool TextLines::fill() {
    if (eof_) return false;
    const ssize_t got = handle_->read(buf_.data(), buf_.size());
    if (got < 0)
        throw std::runtime_error(
            errorMessage("Failed to read file %s: %s\n", displayName(path_).c_str(), handle_->strerror()));
    at_ = 0;
    end_ = size_t(got);
    if (got == 0) eof_ = true;
    return got > 0;
}

bool TextLines::next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (at_ == end_ && !fill()) {
            if (any) ++number_;
            return any;
        }
        if (skipLf_) {
            skipLf_ = false;
            if (buf_[at_] == '\n') {
                ++at_;
                continue;
            }
        }
        const char* begin = buf_.data() + at_;
        const size_t n = end_ - at_;
        size_t k = 0;
        while (k < n && begin[k] != '\n' && begin[k] != '\r') ++k;
        line.append(begin, k);
        any = true;
        at_ += k;
        if (k < n) {
            skipLf_ = begin[k] == '\r';
            ++at_;
            ++number_;
            return true;
        }
    }
}
