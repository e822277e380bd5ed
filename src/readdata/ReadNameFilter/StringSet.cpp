/*
 * Loads names from text into a set and implements the in-memory set. Trimmed lines go through the
 * virtual insert, so loadFile serves other set kinds too; the in-memory insert copies a new name
 * into a block before the table takes its pointer.
 */
#include "readdata/ReadNameFilter/StringSet.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "readdata/iohandle/OpenToRead.h"

void StringSetBase::loadFile(const std::string& path, const std::string& namedBy) {
    TextLines lines(path, ReadRole(readkind::kNameList, namedBy));
    for (std::string line; lines.next(line);) {
        if (!line.empty() && line[0] == '#') continue;
        size_t begin = 0, end = line.size();
        while (begin < end && isspace(static_cast<unsigned char>(line[begin]))) ++begin;
        while (end > begin && isspace(static_cast<unsigned char>(line[end - 1]))) --end;
        // Cutting here ends the C string after the last kept character; leading space is skipped
        // by pointer.
        line.resize(end);
        insert(line.c_str() + begin);
    }
}

uint64_t StringHashSet::hashName(const char* name) {
    uint64_t h = 0;
    // Sign extension makes the hash independent of plain char's signedness: "AB" gives 65 * 131 +
    // 66 = 8581.
    for (const char* p = name; *p; ++p)
        h = h * 131 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*p)));
    return h;
}

bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }

bool StringHashSet::contains(const char* name) { return names_.find(name) != names_.end(); }

long StringHashSet::size() { return static_cast<long>(names_.size()); }

const char* StringHashSet::store(const char* name, size_t len) {
    size_t need = len + 1;
    // Cannot wrap: blockUsed_ stays at most blockSize between calls.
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
    // Looking up first keeps duplicates from using block space, which is not reclaimed.
    if (names_.find(name) != names_.end()) return true;
    names_.insert(store(name, strlen(name)));
    return true;
}
