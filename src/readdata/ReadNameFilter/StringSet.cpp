#include "readdata/ReadNameFilter/StringSet.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "readdata/iohandle/IOHandle.h"

bool StringSetBase::loadFile(const char* path) {
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in) return false;
    // One line (or one piece of a long line) at a time: at most 65,535
    // bytes, cut with a NUL after the bytes read.
    constexpr size_t maxLine = 65535;
    std::vector<char> buf(maxLine + 1);
    bool ok = true;
    for (;;) {
        ssize_t n = in->read_until(buf.data(), maxLine, '\n');
        if (n == 0) break;
        if (n < 0) {
            // A file that stops reading part-way is not a complete list.
            int e = in->error();
            errno = e > 0 ? e : EIO;
            ok = false;
            break;
        }
        char* line = buf.data();
        line[n] = '\0';
        if (line[0] == '#') continue;
        char* end = line + n;
        while (line < end && isspace(static_cast<unsigned char>(*line))) ++line;
        while (end > line && isspace(static_cast<unsigned char>(end[-1]))) --end;
        *end = '\0';
        insert(line);
    }
    if (in->close() < 0 && ok) {
        int e = in->error();
        errno = e > 0 ? e : EIO;
        ok = false;
    }
    return ok;
}

uint64_t StringHashSet::hashName(const char* name) {
    uint64_t h = 0;
    for (const char* p = name; *p; ++p)
        h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
    return h;
}

bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }

bool StringHashSet::contains(const char* name) { return names_.find(name) != names_.end(); }

long StringHashSet::size() { return static_cast<long>(names_.size()); }

const char* StringHashSet::store(const char* name, size_t len) {
    size_t need = len + 1;
    if (need > blockSize - blockUsed_) {
        // A name longer than a block (never a read name) gets a block of its own.
        blocks_.emplace_back(new char[need > blockSize ? need : blockSize]);
        blockUsed_ = 0;
    }
    char* dst = blocks_.back().get() + blockUsed_;
    memcpy(dst, name, need);
    blockUsed_ += need;
    if (blockUsed_ > blockSize) blockUsed_ = blockSize;  // an oversize block takes nothing else
    return dst;
}

bool StringHashSet::insert(const char* name) {
    if (names_.find(name) != names_.end()) return true;
    names_.insert(store(name, strlen(name)));
    return true;
}
