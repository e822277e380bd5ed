#pragma once
// Reference bases by contig and range, located through the FASTA file's
// .fai index (which must exist; it is never built here). Each thread works on
// its own copy, which shares the read-only index and has its own handle.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Contig.h"

class IOHandle;

class FastaIndex {
public:
    struct Entry {
        int32_t index;       // position of the name in `names`
        uint32_t length;     // bases of the contig
        uint32_t lineBases;  // bases per full line
        uint32_t lineBytes;  // bytes per full line, terminator included
        uint64_t offset;     // file offset of the first base
    };

    // 0, or -1 after printing the reason. Each entry must have the shape of
    // an index line (four whole numbers, line widths that hold their bases)
    // and, when `fastaSize` is not negative, lie inside the FASTA file
    // `fastaPath` of that many bytes.
    int load(const char* faiPath, const char* fastaPath = nullptr, int64_t fastaSize = -1);
    int save(const char* faiPath) const;

    std::vector<std::string> names;
    std::map<std::string, Entry> entries;
};

class FastaReference {
public:
    // What an area above keeps per reference object (the CRAM area's
    // reference-piece cache) goes with the object: the area registers a
    // hook from a static initialiser, and the destructor calls every hook
    // first, while the object is still whole. Returns true, for the
    // registering constant.
    using ReleaseHook = void (*)(FastaReference* ref);
    static bool addReleaseHook(ReleaseHook hook);

    FastaReference();
    FastaReference(const FastaReference&) = delete;
    FastaReference& operator=(const FastaReference&) = delete;
    ~FastaReference();

    // Opens the FASTA file at `path` and loads its index; throws
    // std::invalid_argument on every failure.
    void open(const char* path);
    // Becomes a copy of `src` for another thread: shares its index (src must
    // outlive this copy) and reads through a clone of its handle.
    void copy(const FastaReference& src);

    // Copies the bases of [begin, end) of `contig`, upper-cased, into out
    // (end - begin bytes, no NUL). The number of bases written, 0 for an
    // empty range, -1 on failure (printed, except for an unknown contig).
    int fetch(const char* contig, uint32_t begin, uint32_t end, char* out);
    // Appends the contigs in .fai order to list, skipping names already in
    // byName; the number of contigs of the index.
    int getContigs(std::vector<Contig>* list, std::map<std::string, int>* byName) const;

    const FastaIndex* fastaIndex() const { return index; }

    std::string path;
    FastaIndex* index = nullptr;             // ownedIndex, or the source's in a copy
    std::unique_ptr<FastaIndex> ownedIndex;  // null in a copy
    std::unique_ptr<IOHandle> handle;
    bool shared = false;

private:
    void checkStart();
};
