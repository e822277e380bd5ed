#include "algo/assembler/KMerFactory.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/ProfileTimer.h"
#include "base/RunActivity.h"
#include "base/ThreadLocalObject.h"

namespace {

// The lookup and table buffers of the factories destroyed on this thread,
// handed to the next factory made on it. One assembly attempt after another
// then grows its lookup and table in memory the thread has already touched,
// where fresh buffers would often be fresh pages: the allocator gives freed
// memory back to the system once enough of it lies at the top of the heap,
// and every page faults again on first use. Buffers larger than the caps
// are freed instead of kept.
struct SpareBuffers {
    std::vector<uint64_t> slots;
    std::vector<uint64_t> grownSlots;
    std::vector<KmerEntry> table;
};
constexpr size_t kSpareSlotBytes = size_t(1) << 20;
constexpr size_t kSpareTableBytes = size_t(2) << 20;

// This thread's spare buffers, null once the thread is exiting.
SpareBuffers* spareBuffers() { return ThreadLocalObject<SpareBuffers>::get(); }

template <class T>
void giveBack(std::vector<T>& ours, std::vector<T>& spare, size_t capBytes) {
    if (ours.capacity() * sizeof(T) <= capBytes && ours.capacity() > spare.capacity()) {
        ours.clear();
        ours.swap(spare);
    }
}

}  // namespace

KMerFactory::KMerFactory() {
    if (SpareBuffers* spares = spareBuffers()) {
        slots_.swap(spares->slots);
        grownSlots_.swap(spares->grownSlots);
        table_.swap(spares->table);
    }
    slots_.assign(kFirstSlots, 0);
    table_.clear();
    table_.reserve(1024);
    blocks_.reserve(16);
    allocateBuff();
    probe_ = takeRecord();
}

KMerFactory::~KMerFactory() {
    for (Kmer* block : blocks_) std::free(block);
    if (SpareBuffers* spares = spareBuffers()) {
        giveBack(slots_, spares->slots, kSpareSlotBytes);
        giveBack(grownSlots_, spares->grownSlots, kSpareSlotBytes);
        giveBack(table_, spares->table, kSpareTableBytes);
    }
}

void KMerFactory::allocateBuff() {
    OLVEX_PROFILE_SCOPE("\"KMerFactory::allocateBuff\"");
    // Room first, so that a failing push_back cannot lose the new block.
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 1);
    auto* block = static_cast<Kmer*>(std::malloc(kBlockRecords * sizeof(Kmer)));
    if (!block) throwOutOfMemory();
    blocks_.push_back(block);
    currentBlock_ = block;
    usedInBlock_ = 0;
}

Kmer* KMerFactory::takeRecord() {
    Kmer* record = currentBlock_ + usedInBlock_;
    if (usedInBlock_ + 1 == kBlockRecords)
        allocateBuff();
    else
        ++usedInBlock_;
    return record;
}

uint64_t KMerFactory::insert(uint64_t at, const uint8_t* bytes, int64_t k, uint64_t hash) {
    // A slot keeps id + 1 in 32 bits.
    if (count_ + 1 >= (uint64_t(1) << 32)) throw std::length_error("KMerFactory: too many k-mers");
    if (2 * (count_ + 1) > slots_.size()) {
        growSlots();
        at = mixHash(hash) >> slotShift_;
        while (slots_[at] != 0) at = (at + 1) & slotMask_;
    }
    probe_->length = k;
    probe_->bases = bytes;
    probe_->hash = hash;
    table_.push_back(KmerEntry{probe_, {-1, -1, -1, -1, -1}});
    try {
        probe_ = takeRecord();
    } catch (...) {
        table_.pop_back();
        throw;
    }
    slots_[at] = (mixHash(hash) & kTagMask) | (count_ + 1);
    return count_++;
}

void KMerFactory::growSlots() {
    std::vector<uint64_t>& grown = grownSlots_;
    grown.assign(2 * slots_.size(), 0);
    const uint64_t mask = grown.size() - 1;
    const int shift = slotShift_ - 1;
    for (const uint64_t slot : slots_) {
        if (slot == 0) continue;
        uint64_t at = slot >> shift;  // the tag is the mixed hash's top bits
        while (grown[at] != 0) at = (at + 1) & mask;
        grown[at] = slot;
    }
    slots_.swap(grown);
    slotMask_ = mask;
    slotShift_ = shift;
}

const uint8_t* KMerFactory::ownString(std::unique_ptr<std::string> text) {
    strings_.push_back(std::move(text));
    return reinterpret_cast<const uint8_t*>(strings_.back()->data());
}

KmerIdList::KmerIdList(const GRAPH::ReadSequence* entry, int64_t k, KMerFactory& factory) : entry(entry) {
    const uint8_t* s = entry->bases;
    const int64_t last = int64_t(entry->stop) - k;  // position of the last k-mer
    if (last < 0) return;                           // shorter than one k-mer: no ids
    ids.assign(size_t(last + 1), 0);
    const uint64_t lead = kmerHashLeadWeight(k);
    uint64_t hash = kmerHash(s, k);
    ids[0] = factory.intern(s, k, hash);
    if (entry->isRef) {
        // The reference is always hashed; its steps fill the successor cache
        // that the reads then follow.
        for (int64_t i = 1; i <= last; ++i) {
            hash = kmerHashRoll(hash, s[i - 1], s[i + k - 1], lead);
            const uint64_t id = factory.intern(s + i, k, hash);
            factory.entry(ids[size_t(i - 1)]).successor[baseToCode[s[i + k - 1]]] = int32_t(id);
            ids[size_t(i)] = id;
        }
        return;
    }
    // `hash` stays the hash of the k-mer at position i - 1 only while every
    // step is hashed; after a step through the successor cache it is
    // recomputed, because the cached k-mer may differ from the read's bytes
    // in case or among non-ACGT bytes, and a record must carry the hash of
    // its own bytes.
    bool hashCurrent = true;
    for (int64_t i = 1; i <= last; ++i) {
        const uint8_t in = s[i + k - 1];
        int32_t& slot = factory.entry(ids[size_t(i - 1)]).successor[baseToCode[in]];
        if (slot >= 0) {
            ids[size_t(i)] = uint64_t(slot);
            hashCurrent = false;
            continue;
        }
        hash = hashCurrent ? kmerHashRoll(hash, s[i - 1], in, lead) : kmerHash(s + i, k);
        hashCurrent = true;
        const uint64_t id = factory.intern(s + i, k, hash);
        // intern may grow the table: look the slot up again.
        factory.entry(ids[size_t(i - 1)]).successor[baseToCode[in]] = int32_t(id);
        ids[size_t(i)] = id;
    }
}
