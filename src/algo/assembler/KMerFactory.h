#pragma once
// Dense ids for the k-mers of one assembly attempt, so that graph building
// can index plain arrays by k-mer id instead of hashing k-mers again.
//
// One factory serves one k-mer length. Its records never copy bases: a
// record points into the sequence where the k-mer was first seen (an entry
// of the ReadSequenceList) or into a string the factory owns. The list must
// outlive the factory, and the factory every graph whose vertices point at
// its records. A factory belongs to one thread.
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace GRAPH {
struct ReadSequence;
}

// One distinct k-mer: k bytes (not terminated) and their polynomial hash.
// Records live in blocks of the factory and are never freed one by one.
struct Kmer {
    int64_t length;
    const uint8_t* bases;
    uint64_t hash;
};

// One row of the k-mer table, indexed by k-mer id. successor[c] is the id of
// the k-mer made of this one's last k - 1 bytes and a byte of base code c
// (baseToCode: upper and lower case share a slot, every other byte slot 4),
// -1 until known.
struct KmerEntry {
    const Kmer* kmer;
    int32_t successor[5];
};

// The polynomial hash of k bytes read as signed 8-bit values:
// h = h * 33 + b over the bytes, with 64-bit wrap-around.
inline uint64_t kmerHash(const uint8_t* bytes, int64_t k) {
    uint64_t h = 0;
    for (int64_t i = 0; i < k; ++i) h = h * 33 + uint64_t(int64_t(int8_t(bytes[i])));
    return h;
}
// 33^(k-1) with wrap-around: the weight of a k-mer's first byte.
inline uint64_t kmerHashLeadWeight(int64_t k) {
    uint64_t p = 1;
    for (int64_t i = 1; i < k; ++i) p *= 33;
    return p;
}
// The hash of the next k-mer: `out` leaves at the front, `in` enters at the end.
inline uint64_t kmerHashRoll(uint64_t h, uint8_t out, uint8_t in, uint64_t leadWeight) {
    return (h - uint64_t(int64_t(int8_t(out))) * leadWeight) * 33 + uint64_t(int64_t(int8_t(in)));
}

struct HashForKmerPtr {
    size_t operator()(const Kmer* k) const { return size_t(k->hash); }
};
// Records always carry the hash of their own bytes, so different hashes
// settle most comparisons without touching the bases.
struct EqualForKmerPtr {
    bool operator()(const Kmer* a, const Kmer* b) const {
        return a == b || (a->hash == b->hash && a->length == b->length &&
                          std::memcmp(a->bases, b->bases, size_t(a->length)) == 0);
    }
};

class KMerFactory {
public:
    static constexpr size_t kBlockRecords = 256;

    // An empty factory with its first block. Throws std::bad_alloc when a
    // block cannot be allocated. Takes over the lookup and table buffers
    // that factories destroyed on its thread left behind (each slot buffer
    // up to 1 MB, the table up to 2 MB), so a warm thread's attempts reuse
    // memory already touched.
    KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;
    ~KMerFactory();

    // The id of the k bytes at `bytes`, whose hash is `hash` (kmerHash); a
    // k-mer not seen before gets the next id and a record pointing at `bytes`.
    uint64_t intern(const uint8_t* bytes, int64_t k, uint64_t hash) {
        const uint64_t mixed = mixHash(hash);
        const uint64_t tag = mixed & kTagMask;
        for (uint64_t at = mixed >> slotShift_;; at = (at + 1) & slotMask_) {
            const uint64_t slot = slots_[at];
            if (slot == 0) return insert(at, bytes, k, hash);
            if ((slot & kTagMask) == tag) {
                const uint64_t id = (slot & ~kTagMask) - 1;
                const Kmer* record = table_[id].kmer;
                if (record->hash == hash && record->length == k && std::memcmp(record->bases, bytes, size_t(k)) == 0)
                    return id;
            }
        }
    }

    // Allocates a block of kBlockRecords records and makes it current.
    // Throws std::bad_alloc when the system has no memory for it.
    void allocateBuff();

    // Keeps `text` alive until the factory is destroyed; the returned bytes
    // may be interned.
    const uint8_t* ownString(std::unique_ptr<std::string> text);

    uint64_t count() const { return count_; }
    const Kmer* kmer(uint64_t id) const { return table_[id].kmer; }
    KmerEntry& entry(uint64_t id) { return table_[id]; }
    const KmerEntry& entry(uint64_t id) const { return table_[id]; }
    size_t blockCount() const { return blocks_.size(); }

private:
    // The lookup from k-mer to id: open addressing with linear probing over
    // a power-of-two number of 64-bit slots, at most half of them used. A
    // slot holds the top 32 bits of the k-mer's mixed hash (its tag) and
    // id + 1 below them, 0 when empty. The first slot probed is given by the
    // tag's top bits, so that growing reads no record, and different tags
    // settle most comparisons without touching a record.
    static constexpr uint64_t kTagMask = ~uint64_t(0) << 32;
    static constexpr uint64_t kFirstSlots = 2048;

    static uint64_t mixHash(uint64_t hash) { return (hash ^ (hash >> 29)) * 0x9e3779b97f4a7c15u; }
    // Adds the k-mer as the next id in the empty slot `at` (found for
    // `hash`): the probe becomes its record and the next free record the
    // probe. A failed allocation leaves the factory as it was.
    uint64_t insert(uint64_t at, const uint8_t* bytes, int64_t k, uint64_t hash);
    // Doubles the slots and places every id again; the old slots become the
    // buffer of the next growth.
    void growSlots();
    // The next free record. As soon as the last record of the current block
    // is handed out the next block is allocated, so every record is used.
    Kmer* takeRecord();

    std::vector<Kmer*> blocks_;  // malloc'ed, freed by the destructor
    uint64_t usedInBlock_ = 0;
    Kmer* currentBlock_ = nullptr;
    std::vector<uint64_t> slots_;
    std::vector<uint64_t> grownSlots_;  // the buffer the next growth fills
    uint64_t slotMask_ = kFirstSlots - 1;
    int slotShift_ = 64 - std::countr_zero(kFirstSlots);  // 64 - log2(slot count)
    Kmer* probe_ = nullptr;                               // the next free record; permanent once inserted
    std::vector<KmerEntry> table_;
    uint64_t count_ = 0;
    std::vector<std::unique_ptr<std::string>> strings_;
};

// The k-mer ids of every position 0 .. stop - k of one sequence entry
// (positions before the entry's start included); none when stop < k.
struct KmerIdList {
    KmerIdList(const GRAPH::ReadSequence* entry, int64_t k, KMerFactory& factory);

    const GRAPH::ReadSequence* entry;  // not owned
    std::vector<uint64_t> ids;
};
