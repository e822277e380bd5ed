#pragma once
// The mate lookup of the second duplicate-marking pass, over the score info
// file that Pairtally writes.
//
// Score info file: VCF-shaped text, sorted by contig and position, plain
// with a .idx or BGZF with a .tbi, with a header of contig lines only. Each
// data line records one read at its mate's locus:
//
//     CHROM = mate contig, POS = mate start + 1, ID..FILTER = "*",
//     INFO  = fivePrime;end;score;flags;order;name   (of the recorded read)
//
// so that a pass holding the mate finds the record by the mate's own
// position, name and first-of-pair bit.
//
//     MateInfoByVcf mates;
//     mates.load(events, pool);           // the records of one window
//     if (const MateRecord* m = mates.lookup(read)) ...
//
// A load replaces everything: records and the pointers lookup handed out
// are valid until the next load. One thread uses an object; load spreads its
// parsing over the pool.
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class Read;
class thread_coop;

// The facts of a read's mate, as written by the first pass.
struct MateRecord {
    int32_t fivePrime = 0;  // unclipped 5' position, 0-based
    int32_t end = 0;        // exclusive alignment end
    int32_t score = 0;      // sum of base qualities >= 15
    int32_t flags = 0;      // status << 16 | BAM flag
    int32_t order = 0;      // 1-based place in the first pass's window list
};

// A record's identity: the 0-based position of the read that looks it up,
// the hash of its name with its first-of-pair bit, and the name.
struct MateKey {
    uint32_t position = 0;
    int32_t nameKey = 0;
    const char* name = nullptr;  // NUL-terminated, owned by the map's arena

    bool operator<(const MateKey& o) const {
        if (position != o.position) return position < o.position;
        if (nameKey != o.nameKey) return nameKey < o.nameKey;
        return strcmp(name, o.name) < 0;
    }
};

// h = h * 131 + c over the name's bytes as signed chars (modulo 2^32), then
// (h * 2) | bit.
int32_t mateNameKey(const char* name, uint32_t bit);

class MateInfoBase {
public:
    virtual ~MateInfoBase();
    // The record of `read`'s mate, or null.
    virtual const MateRecord* lookup(const Read& read) const = 0;
};

// The records of one task's share of a load.
struct ScoreInfoTaskData {
    struct Entry {
        uint32_t position;
        int32_t nameKey;
        const char* name;
        MateRecord record;
    };
    std::deque<Entry> entries;
    std::deque<std::unique_ptr<char[]>> blocks;  // name arena
    size_t blockUsed = 0;                        // bytes used in blocks.back()
    size_t blockSize = 0;                        // capacity of blocks.back()
    bool error = false;
    size_t errorEvent = 0;  // with `error`: the index of the malformed record
    std::string why;        // with `error`: what is wrong with it
};

class MateInfoByVcf : public MateInfoBase {
public:
    // Names are copied into blocks of this size; a longer name gets a block
    // of its own size.
    static constexpr size_t kBlockSize = 1 << 20;
    // Records per parsing task.
    static constexpr size_t kTaskRecords = 20000;

    MateInfoByVcf() = default;
    ~MateInfoByVcf() override;
    MateInfoByVcf(const MateInfoByVcf&) = delete;
    MateInfoByVcf& operator=(const MateInfoByVcf&) = delete;

    // Replaces the content by the score lines `events`; `pool` may be null.
    // Throws std::runtime_error on a malformed INFO column (fewer than five
    // ';'-ended numbers, a field that is no decimal number, or a negative
    // end, score, flags or order), after keeping every record parsed before
    // it in its task: "Twinflag: score info fie is in incorrect format or
    // corrupted: record at CHROM:POS: WHY", for the first such record;
    // malformedEvent() then tells its index in `events`. A task's exception
    // is rethrown.
    void load(const std::vector<const VCFCache::Event*>& events, thread_coop* pool);
    // The index of the record the last load refused, SIZE_MAX when none.
    size_t malformedEvent() const { return malformed_; }
    const MateRecord* lookup(const Read& read) const override;

    size_t size() const { return map_.size(); }
    const std::map<MateKey, MateRecord>& records() const { return map_; }

    // Parses events [begin, end) into `data` (cleared flag on entry).
    static void parseEvents(const std::vector<const VCFCache::Event*>& events, size_t begin, size_t end,
                            ScoreInfoTaskData& data);

private:
    std::map<MateKey, MateRecord> map_;
    std::deque<std::unique_ptr<char[]>> arena_;
    bool error_ = false;
    size_t malformed_ = SIZE_MAX;
};
