#pragma once
// The mate fixer of indel realignment. Every read the Indelshift engine
// emits, realigned or not, passes through one fixer per engine. The fixer
// keeps a coordinate-ordered output buffer, pairs each read with its mate
// when both are seen within the shard's extended range, rewrites the mate
// fields of both (mate position, insert size, "MC" and "MQ"), writes buffered
// reads once no later read can sort before them, and writes only reads whose
// position lies inside the current shard, so that every read is written by
// exactly one shard.
//
//     RealignMateFixer fixer(ctx, write, maxIsize, 200, 150000);
//     fixer.reset(needFrom);                         // shard start
//     fixer.addRead(fixer.makeEntry(*read), true);   // per emitted read
//     fixer.flush();                                 // end of the extended range
//
// No read is ever dropped: a read emitted inside the shard is written, in
// coordinate order. Later entries are assumed to lie at most `window` bases
// left of their source position (realignment moves a read by no more); an
// entry that would still land behind written output is written with its
// original alignment when that keeps the order (counted in keptOriginal),
// and otherwise the fixer throws std::runtime_error naming the read.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "readdata/bamimpl/bam1.h"

struct AlgoContext;
class Read;

// Bits of MateFixEntry::mateFlags.
enum : uint8_t {
    MATE_FIX_MATE_UNMAPPED = 1,  // the mate is unmapped: no "MQ" is written
    MATE_FIX_FIXED = 2,          // the mate fields were fixed
};
// Bits of MateFixEntry::ownFlags.
enum : uint8_t {
    MATE_FIX_MODIFIED = 1,     // the read was realigned
    MATE_FIX_OWNS_RECORD = 2,  // the entry owns its record (always, here)
};

// One emitted read on its way to the output.
struct MateFixEntry {
    BamRecordPtr record;  // the read's record, owned
    // The alignment the read came with, for a realigned read (null
    // otherwise); written instead when the new one would break the order.
    BamRecordPtr original;
    int32_t pos = 0;      // the position to write
    int32_t matePos = 0;  // the mate position to write
    int32_t isize = 0;    // the insert size to write
    uint16_t bin = 0;     // the BAM bin to write
    uint8_t mateMappingQual = 0;
    uint8_t mateFlags = 0;
    uint8_t ownFlags = 0;
    std::string mateCigar;  // written as "MC" when not empty
    // The lowest source position a later entry can have: the read's own
    // position as the engine emits reads in coordinate order.
    int32_t sourcePos = 0;

    // Fixer bookkeeping.
    std::list<std::unique_ptr<MateFixEntry>>::iterator self;  // node in the fixer's live or spare list
    bool inBuffer = false;
    bool waiting = false;  // the entry is the one forMateMatching holds under its name
    bool written = false;
    uint64_t serial = 0;  // insertion number: equal entries keep insertion order

    const char* name() const { return bam_qname(record.get()); }
};

using MateFixEntryPtr = std::unique_ptr<MateFixEntry>;

// The entry order of the output buffer: contig index (unsigned), pos, strand
// (forward first), name, flags, mapping quality, mate contig (unsigned),
// matePos, isize, bin, then the size of cigar, bases and qualities and their
// bytes. Negative, 0 or positive.
int compareMateFixEntries(const MateFixEntry& a, const MateFixEntry& b);

// The trace line of a record with the given position, mate position and
// insert size: name, flag, contig index, pos + 1, mapq, cigar ("*" when
// none), mate contig ("=" when the same), mate pos + 1, insert size, bases
// and qualities + 33, tab-separated, no line break.
std::string realignRecordLine(const bam1_t* b, int32_t pos, int32_t matePos, int32_t isize);

class RealignMateFixer {
public:
    using Writer = std::function<void(bam1_t*)>;

    // `ctx` is the engine's context (shard bounds, read per call);
    // `maxIsize` 0 turns pairing off; `window` bounds how far a later entry
    // can lie left of its source position; `bufferLimit` bounds the buffer:
    // at the first entry the caller lets flush at or past each multiple of
    // flushSpacing, a buffer still holding that many entries after the
    // periodic emission is flushed (its mates are no longer waited for).
    RealignMateFixer(const AlgoContext* ctx, Writer writer, int maxIsize, int window, int bufferLimit);
    // The grid of forced flushes, and how far a flush reaches on either
    // side: the entries a flush counts lie at most this far before its grid
    // point, and what it changes (entries written early, waiting names
    // dropped) at most this far after. A shard starting within the reach
    // after a grid point begins its reads a reach before that point.
    static int32_t flushSpacing(int maxIsize, int window);
    static int32_t flushReach(int maxIsize, int window);
    // Where a shard starting at shardStart begins its reads: `margin` before
    // it, or a reach before the grid point whose flush may still change it.
    static uint32_t shardReadsFrom(uint32_t shardStart, uint32_t margin, int maxIsize, int window);
    static constexpr int32_t kMinFlushSpacing = 100000;
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // Frees every entry still held; lastMateFixLoc = position.
    void reset(int32_t position);
    // A new entry holding a copy of the read's record (merged contig
    // numbering), with pos, matePos, isize and bin from the record.
    // The entry stays the fixer's: it is released by addRead or reset.
    MateFixEntry* makeEntry(const Read& read);
    // A new entry for a record of its own (pos etc. from the record).
    MateFixEntry* makeEntry(BamRecordPtr record);
    void addRead(MateFixEntry* entry, bool canFlush);
    // Writes every buffered entry in buffer order.
    void flush();

    void setTrace(FILE* out) { trace_ = out; }

    int32_t lastMateFixLoc = 0;       // the engine never releases reads below it
    int32_t lastForcedFlushPos = -1;  // pos of the last entry of a full-buffer flush
    int64_t keptOriginal = 0;         // entries written with their original alignment to keep the order
    size_t bufferedCount() const { return buffer_.size(); }
    size_t waitingCount() const { return forMateMatching_.size(); }

private:
    struct EntryLess {
        bool operator()(const MateFixEntry* a, const MateFixEntry* b) const;
    };
    using Buffer = std::pmr::multiset<MateFixEntry*, EntryLess>;

    void insertIntoBuffer(MateFixEntry* e);
    void removeFromBuffer(MateFixEntry* e);
    void writeOut(MateFixEntry* f);
    void fixMates(MateFixEntry* w, MateFixEntry* e);
    // Writes front entries that no later entry can sort before (source
    // frontier `n`), and when `mateAware` only those whose mate cannot come.
    void emitFront(int32_t n, bool mateAware);
    bool mayStillMeetMate(const MateFixEntry* f, int32_t n) const;
    void eraseWaiting(MateFixEntry* e, const char* traceTag);
    // Frees the entry once nothing holds it any more.
    void release(MateFixEntry* e);
    void restoreOriginal(MateFixEntry* e);
    void traceEntry(const char* what, const MateFixEntry* e);
    bool inShard(int32_t pos) const;

    const AlgoContext* ctx_;
    Writer writer_;
    int maxIsize_;
    int window_;
    int bufferLimit_;
    int32_t flushSpacing_;
    int64_t flushCell_ = 0;  // the last grid cell whose buffer was counted
    FILE* trace_ = nullptr;
    // The nodes of the buffer and of the tables, one or two per read, come
    // from this pool and return to it.
    std::pmr::unsynchronized_pool_resource nodes_;
    Buffer buffer_{&nodes_};
    std::pmr::unordered_map<std::string_view, MateFixEntry*> forMateMatching_{&nodes_};
    std::pmr::unordered_set<MateFixEntry*> writtenWaiting_{&nodes_};
    // Every entry handed out lives in live_ until released, then waits in
    // spare_ for reuse (nodes move by splicing, records keep their buffers).
    std::list<MateFixEntryPtr> live_;
    std::list<MateFixEntryPtr> spare_;
    MateFixEntry* takeSpare();
    int64_t addedCount_ = 0;
    uint64_t serial_ = 0;
    int64_t lastWrittenPos_ = INT64_MIN;  // pos of the last record handed to the writer
};
