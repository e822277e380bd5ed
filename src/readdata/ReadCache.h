#pragma once
// The reads of all inputs of a run, merged into one coordinate order, passed
// through the record modifiers and read filters, and served as a sliding
// window over one contig at a time. `main` builds one cache over the opened
// inputs; each worker thread reads through its own clone, which re-opens the
// inputs, so no two threads share a file cursor or a cached read.
//
//     cache->setContig("chr1");
//     for (Locus w = 0; w < len; w += 1000) {
//         cache->fill(w, w + 1000);
//         reads.clear();
//         cache->getReads(w, w + 1000, mask, reads);
//     }
//
// Reads handed out stay owned by the cache; they remain valid until a later
// fill or getReads prunes them (once they end at or before the window
// start), the window moves backwards, the contig changes, fillUnmapped runs
// or the cache is destroyed. Pruning in fill bounds the cache by the window
// even when no engine asks for reads.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/Locus.h"
#include "readdata/ReadList.h"
#include "readdata/bamimpl/BAMHandle.h"

class BamInputSet;
class FastaReference;
class Read;
class ReadFilter;
class ReadGroupModifier;
struct ReadGroup;

class ReadCache {
public:
    // Merges the headers of `inputs` (opened by the caller, who keeps
    // owning them) into a new input set; `headerModifiers` are the run's
    // read-group modifiers, or null.
    ReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadFilter*>* headerModifiers);
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;
    virtual ~ReadCache();

    // A cache for another thread: the same input set, filters and modifiers,
    // every input re-opened. `ref` goes to re-opened CRAM inputs (may be
    // null). Throws std::runtime_error when an input cannot be re-opened.
    virtual ReadCache* clone(FastaReference* ref);

    // Record modifiers (ReadGroupModifier) to `modifiers`, every other filter
    // to `filters`, in order. Not owned.
    void addFilters(const std::vector<ReadFilter*>& all);

    // Selects a contig by name: its entry in the merged contig list, or null
    // (the cache is then empty) when the name is null or no input has it.
    const Contig* setContig(const char* name);
    // Moves the window start to `start`, drops the reads ending at or before
    // it and caches the reads up to at least `end`.
    void fill(Locus start, Locus end);
    // Appends the cached reads overlapping [beg, end) that `mask` does not
    // exclude; the length of `out`, or 0 when the range lies outside the
    // window. Reads ending at or before the window start are dropped.
    long getReads(Locus beg, Locus end, int mask, ReadList& out);
    // Appends every cached read `mask` does not exclude; the length of `out`.
    long getAllReads(int mask, ReadList& out);
    // Replaces the cached reads by up to `count` records without
    // coordinates, continuing where the previous batch stopped; the number
    // read (0 when there are no more).
    int fillUnmapped(int count);
    // Reads counted by the indexes of the inputs opened by `main`.
    long indexedReadCount() const;

    BamInputSet* getInputSet() const { return inputSet; }
    // The tuning values of MIN_SKIP_DIST and MIN_FILL_SIZE, read at the first
    // call (a bad value throws naming the variable).
    static uint32_t minSkipDist();
    static uint32_t minFillSize();

    int32_t curContig = -1;  // index into the merged contig list; -1 for none
    Locus windowStart = 0;
    Locus windowEnd = 0;  // end of the filled range; 0 when nothing is filled
    // Owned, in the order added (coordinate order). Reads leave from the
    // front part (those starting before the window), so dropping them moves
    // the rest down once per window, not once per read.
    std::vector<Read*> reads;
    std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates;  // one per input
    std::vector<std::unique_ptr<BAMHandle>> ownHandles;               // a clone's re-opened inputs
    BamInputSet* inputSet = nullptr;                                  // ownInputSet, or the primary cache's
    std::unique_ptr<BamInputSet> ownInputSet;                         // the primary cache's; null in clones
    bool isClone = false;
    std::vector<ReadFilter*> filters;
    std::vector<ReadGroupModifier*> modifiers;
    int64_t recordCount = 0;  // records turned into reads since the cursors were created

private:
    // A cursor and its input, ordered in the merge heap.
    struct HeapEntry {
        BAMHandle::FetchState* cursor;
        int input;
    };
    struct HeapAfter {
        bool operator()(const HeapEntry& a, const HeapEntry& b) const;
    };

    explicit ReadCache(const ReadCache* parent);
    void createCursors();
    void buildMateMaps();
    BAMHandle* handle(int input) const;
    // Deletes every cached read; with countDropped, reads at or after the
    // filled end count as dropped on their inputs.
    void clear(bool countDropped);
    // Deletes the cached reads that end at or before `start`; the others
    // keep their order.
    void dropBefore(Locus start);
    void fetch(Locus from, Locus to, Locus prevEnd);
    // `recordEnd`: bam_record_end(record) when the cursor knows it, else -1.
    void addRecord(bam1_t* record, int input, int64_t recordEnd);
    bool wantsIndelQuals(ReadGroup* group, int groupIndex);
    std::pair<ReadGroup*, int> readGroupOf(const bam1_t* rec, int input);
    class FetchedCount;
    // Throws "Corrupt bam: ..." for a record whose mate contig id lies
    // outside its input's header.
    [[noreturn]] void badMateTid(const bam1_t* record, int input, int32_t mtid) const;

    // mateTid[input][input tid]: the merged contig of an input's contig, or
    // -1 when the name is unknown. Built from the input set's names when the
    // first contig is selected.
    std::vector<std::vector<int32_t>> mateTid;
    bool mateMapsBuilt = false;
    // Per read group: -1 not asked yet, else whether a filter wants BI/BD
    // qualities for its reads.
    std::vector<int8_t> indelWish;
    std::vector<HeapEntry> heap;
    // The read groups records named so far, by a hash of their id (open
    // addressing, at least twice as many slots as the set has groups):
    // merged inputs interleave their groups record by record, so the last
    // group alone often misses, and the set's own index costs more.
    struct KnownGroup {
        uint64_t head = 0;  // the id's first and last words, as readGroupOf loads them
        uint64_t tail = 0;
        ReadGroup* group = nullptr;
        uint32_t idLen = UINT32_MAX;  // strlen(group->id); no id's in a free slot
        int index = -1;
    };
    std::vector<KnownGroup> knownGroups;
    size_t knownGroupMask = 0;  // knownGroups.size() - 1
    int knownGroupShift = 64;   // a hash's top bits pick its slot
    // The slot of the group found last (the table never moves once made).
    const KnownGroup* lastKnown = nullptr;
};
