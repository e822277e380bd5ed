#include "algo/assembler/KMerFactory.h"

#include <cstdlib>
#include <new>

#include "algo/assembler/Haplotype.h"
#include "algo/assembler/ReadSequenceList.h"
#include "base/ProfileTimer.h"

KMerFactory::KMerFactory() : lookup_(1024) {
    lookup_.max_load_factor(1.0f);
    table_.reserve(1024);
    blocks_.reserve(16);
    allocateBuff();
    probe_ = takeRecord();
}

KMerFactory::~KMerFactory() {
    for (Kmer* block : blocks_) std::free(block);
}

void KMerFactory::allocateBuff() {
    OLVEX_PROFILE_SCOPE("\"KMerFactory::allocateBuff\"");
    // Room first, so that a failing push_back cannot lose the new block.
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 1);
    auto* block = static_cast<Kmer*>(std::malloc(kBlockRecords * sizeof(Kmer)));
    if (!block) throw std::bad_alloc();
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

uint64_t KMerFactory::keepProbe(Lookup::iterator at) {
    try {
        table_.push_back(KmerEntry{probe_, {-1, -1, -1, -1, -1}});
    } catch (...) {
        lookup_.erase(at);
        throw;
    }
    try {
        probe_ = takeRecord();
    } catch (...) {
        table_.pop_back();
        lookup_.erase(at);
        throw;
    }
    return count_++;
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
