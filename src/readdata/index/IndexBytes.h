#pragma once
// Little-endian field encoding shared by the .idx and .tbi readers and
// writers. Both formats are little-endian and the platform is x86-64, so
// fields are copied as they lie in memory.
#include <cstdint>
#include <cstring>
#include <string>

#include "readdata/iohandle/IOHandle.h"

namespace genome_index_bytes {

// Collects fields in memory; the caller writes `bytes` with one checked
// write per section.
struct ByteWriter {
    std::string bytes;

    template <typename T>
    void put(T value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
    }
    // A string is its bytes and one NUL.
    void putString(const std::string& text) { bytes.append(text.c_str(), text.size() + 1); }
    // Writes everything collected so far; true when all bytes went out.
    bool flushTo(IOHandle* h) {
        if (bytes.empty()) return true;
        ssize_t n = h->write(bytes.data(), bytes.size());
        bool ok = n == (ssize_t)bytes.size();
        bytes.clear();
        return ok;
    }
};

// Reads fields from a handle. A short read (end of input) and a read error
// both return false; the handle's error() tells them apart.
class FieldReader {
public:
    explicit FieldReader(IOHandle* h) : h_(h) {}

    bool read(void* dst, size_t n) {
        char* p = static_cast<char*>(dst);
        while (n > 0) {
            ssize_t got = h_->read(p, n);
            if (got <= 0) return false;
            p += got;
            n -= (size_t)got;
        }
        return true;
    }
    template <typename T>
    bool get(T& value) {
        return read(&value, sizeof(value));
    }
    // A NUL-terminated string of at most `limit` bytes.
    bool getString(std::string& text, size_t limit = 1 << 20) {
        text.clear();
        char piece[256];
        while (text.size() < limit) {
            ssize_t got = h_->read_until(piece, sizeof(piece), '\0');
            if (got <= 0) return false;
            if (piece[got - 1] == '\0') {
                text.append(piece, got - 1);
                return true;
            }
            text.append(piece, got);
        }
        return false;
    }
    // The reason of a failed read for messages: the handle's error text, or
    // "file truncated" when the input simply ended.
    const char* failureText() { return h_->error() ? h_->strerror() : "file truncated"; }

private:
    IOHandle* h_;
};

}  // namespace genome_index_bytes
