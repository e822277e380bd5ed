#pragma once
// Sets of read names: the interface, and the in-memory kind filled from text
// files or explicit names. The on-disk kind (LMDB) is in StringMdbSet.h.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>

class StringSetBase {
public:
    StringSetBase() = default;
    StringSetBase(const StringSetBase&) = delete;
    StringSetBase& operator=(const StringSetBase&) = delete;
    virtual ~StringSetBase() = default;

    // Safe to call from several threads at once once the set is filled.
    virtual bool contains(const char* name) = 0;
    // Number of distinct names.
    virtual long size() = 0;
    virtual bool insert(const char* name) = 0;
    // Inserts every line of a text file read through the door (local or
    // remote, plain, gzip or BGZF whatever its name), one name a line:
    // lines beginning with '#' are skipped, white space around a name is
    // removed, an empty line stores the empty name. Throws
    // std::runtime_error naming `namedBy` and the file when it cannot be
    // opened or read.
    virtual void loadFile(const std::string& path, const std::string& namedBy);
};

// Names are copied, NUL included, into 1 MiB character blocks kept until the
// set is destroyed, so filling the set costs one allocation per block rather
// than one per name; the hash set holds pointers into the blocks.
class StringHashSet : public StringSetBase {
public:
    static constexpr size_t blockSize = 1 << 20;

    StringHashSet() = default;
    ~StringHashSet() override = default;

    bool contains(const char* name) override;
    long size() override;
    bool insert(const char* name) override;

    // h = h * 131 + c over the characters taken as signed bytes, from 0.
    static uint64_t hashName(const char* name);

private:
    struct Hash {
        size_t operator()(const char* s) const { return hashName(s); }
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };
    // Copies `name` (len bytes and a NUL) into the current block, starting a
    // new block when it does not fit.
    const char* store(const char* name, size_t len);

    std::deque<std::unique_ptr<char[]>> blocks_;
    size_t blockUsed_ = blockSize;  // bytes used in the last block; full before the first
    // libstdc++ caches the hash code of every node for a hasher like this one.
    std::unordered_set<const char*, Hash, Equal> names_;
};
