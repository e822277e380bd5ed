/*
 * Collects the text that stdio hands over in a Writer and turns it into framed, compressed blocks
 * on a descriptor. The stream's write callback cuts off a block whenever enough text has gathered,
 * and its close callback writes the rest and the end marker. The first error stays in the Writer,
 * where both callbacks look before doing more work. The Writer belongs to the stream once that
 * exists, and the close callback frees it.
 */
#include "base/BgzfStream.h"

#include <libdeflate.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Crc32.h"
#include "base/WriteWhole.h"

namespace {

constexpr size_t kBlockData = 0xff00;  // text bytes per block, as bgzip cuts them
constexpr size_t kMaxBlock = 0x10000;  // a whole block, header to trailer
constexpr size_t kHeader = 18, kTrailer = 8;
constexpr unsigned char kEof[28] = {0x1f, 0x8b, 8,    4, 0, 0, 0, 0, 0, 0xff, 6, 0, 0x42, 0x43,
                                    2,    0,    0x1b, 0, 3, 0, 0, 0, 0, 0,    0, 0, 0,    0};

struct Writer {
    int fd;
    std::vector<unsigned char> text;
    std::vector<unsigned char> block = std::vector<unsigned char>(kMaxBlock);
    libdeflate_compressor* deflater = nullptr;
    int err = 0;  // the first failure, kept for every later call

    ~Writer() {
        if (deflater) libdeflate_free_compressor(deflater);
    }

    bool writeAll(const unsigned char* p, size_t n) {
        const int failed = writeWhole(fd, p, n);
        if (failed) err = failed;
        return failed == 0;
    }

    // Compresses and writes the first `n` bytes of `text` as one block.
    bool writeBlock(size_t n) {
        size_t packed = libdeflate_deflate_compress(deflater, text.data(), n, block.data() + kHeader,
                                                    kMaxBlock - kHeader - kTrailer);
        // libdeflate returns 0 when its output does not fit. The stored form always fits: 65,280
        // bytes of text with 5 of stored header, 18 of header and 8 of trailer make 65,311, below
        // 65,536.
        if (packed == 0) {
            // Text that does not shrink is stored: a stored deflate block.
            packed = n + 5;
            unsigned char* d = block.data() + kHeader;
            // Marks a final stored block; the length and its complement follow, low byte first.
            // For n = 0xff00 the four bytes are 00 ff ff 00.
            d[0] = 1;
            d[1] = uint8_t(n & 0xff);
            d[2] = uint8_t(n >> 8);
            d[3] = uint8_t(~n & 0xff);
            d[4] = uint8_t((~n >> 8) & 0xff);
            memcpy(d + 5, text.data(), n);
        }
        const size_t total = kHeader + packed + kTrailer;
        unsigned char* b = block.data();
        // The last two bytes hold the block's size less one, so that even a full 65,536 bytes fits
        // in 16 bits.
        const unsigned char head[kHeader] = {0x1f,
                                             0x8b,
                                             8,
                                             4,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0,
                                             0xff,
                                             6,
                                             0,
                                             0x42,
                                             0x43,
                                             2,
                                             0,
                                             uint8_t((total - 1) & 0xff),
                                             uint8_t((total - 1) >> 8)};
        memcpy(b, head, kHeader);
        const uint32_t crc = crc32Update(0, text.data(), n);
        unsigned char* t = b + kHeader + packed;
        // The checksum and the length describe the uncompressed text, both low byte first.
        for (int i = 0; i < 4; ++i) t[i] = uint8_t(crc >> (8 * i));
        for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(uint32_t(n) >> (8 * i));
        if (!writeAll(b, total)) return false;
        text.erase(text.begin(), text.begin() + long(n));
        return true;
    }
};

ssize_t streamWrite(void* cookie, const char* buf, size_t size) {
    auto* w = static_cast<Writer*>(cookie);
    if (w->err) {
        errno = w->err;
        return -1;
    }
    w->text.insert(w->text.end(), buf, buf + size);
    // With 70,000 bytes gathered, one block of 65,280 is written and 4,720 wait for the next call
    // or the close.
    while (w->text.size() >= kBlockData)
        if (!w->writeBlock(kBlockData)) {
            errno = w->err;
            return -1;
        }
    return ssize_t(size);
}

int streamClose(void* cookie) {
    // Takes the Writer back from the stream, so it and its compressor are freed on every way out.
    std::unique_ptr<Writer> w(static_cast<Writer*>(cookie));
    bool ok = w->err == 0;
    if (ok && !w->text.empty()) ok = w->writeBlock(w->text.size());
    if (ok) ok = w->writeAll(kEof, sizeof kEof);
    // The descriptor is closed even after a failure, but its error counts only when nothing failed
    // earlier.
    if (::close(w->fd) != 0 && ok) {
        w->err = errno;
        ok = false;
    }
    if (!ok) errno = w->err ? w->err : EIO;
    return ok ? 0 : -1;
}

}  // namespace

// Only the last component counts: "a.tar.gz" passes, while "dir.gz/out" and "a.gz.tmp" do not.
bool namesGzip(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.rfind('.');
    return dot != std::string::npos && base.compare(dot + 1, std::string::npos, "gz") == 0;
}

FILE* bgzfWriteStream(int fd) {
    auto w = std::make_unique<Writer>();
    w->fd = fd;
    w->deflater = libdeflate_alloc_compressor(6);
    if (!w->deflater) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    cookie_io_functions_t io = {nullptr, streamWrite, nullptr, streamClose};
    FILE* f = fopencookie(w.get(), "w", io);
    if (!f) {
        // Saved because close may change errno.
        const int err = errno ? errno : ENOMEM;
        ::close(fd);
        errno = err;
        return nullptr;
    }
    // Released only now that streamClose will free it; on the earlier returns the Writer frees
    // itself.
    w.release();
    return f;
}
