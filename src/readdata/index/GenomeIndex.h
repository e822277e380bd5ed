#pragma once
// A genome index maps a contig and a range of positions to the byte ranges
// ("chunks") of a coordinate-sorted text file (VCF, plain or BGZF) that hold
// the records overlapping that range. Two file formats share this interface:
// the Tribble feature index ".idx" (LinearIndex) and the tabix index ".tbi"
// (Tabix).
//
// Every offset is what the data file's IOHandle reports as its position
// (seek(0, SEEK_CUR)): a byte offset for a plain file, a virtual offset
// (block address << 16 | offset in block) for a BGZF file.
//
// Writing (one output, records in coordinate order):
//     idx = openGenomeIndex(path, param);  idx->setContigs(headerContigs);
//     per contig:  ci = idx->newContigIndex(name);  ci->init(pos);
//                  per record, after its line:  ci->add(beg, end, pos);
//                  ci->finish();  idx->addContigIndex(ci);   (or delete ci)
//     shard parts: outputCi->add(*partCi, blockMap);
//     close:       idx->save(path);
// Reading:
//     idx = openGenomeIndex(path, param);  idx->load(path);
//     ci = idx->getContigIndex(name);  ci->query(beg, end, &chunks) ...;
//     idx->releaseContigIndex(ci);      (before the index is destroyed)
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"

// A half-open range of data-file offsets [first, second).
using Chunk = std::pair<int64_t, int64_t>;

// Offsets of a source (shard part) file mapped to where those bytes landed
// in the destination: a source offset x moves by (value - key) of the entry
// with the greatest key not above x. Empty: the part was appended as is.
using BlockMap = std::map<int64_t, int64_t>;

// Sorts chunks and merges them (bin_index::sortAndMergeChunks): a chunk
// ending within the previous one kept is dropped, and one whose
// (begin >> shift) <= (previous end >> shift) joins it. Shift 0 merges
// overlapping or touching chunks; shift 16 merges BGZF chunks that share a
// block.
void normalizeChunks(std::vector<Chunk>& chunks, unsigned shift);

// Relocates source offsets through a BlockMap, caching the current entry's
// range. With an empty map every offset moves by `appendShift`. `sourceEnd`
// bounds the last entry's range.
class BlockRelocator {
public:
    BlockRelocator(const BlockMap& map, int64_t appendShift, int64_t sourceEnd);
    int64_t operator()(int64_t offset);

private:
    const BlockMap& map_;
    int64_t sourceEnd_;
    int64_t lo_ = 1, hi_ = 0;  // [lo_, hi_) relocates by delta_; empty at first
    int64_t delta_ = 0;
};

class GenomeIndex {
public:
    struct Param {
        // Data kind for the tabix header ("vcf", "bed", "gff", "sam");
        // empty: decided from the data file's name.
        std::string kind;
        // No bin compaction at save, so that partial outputs stay mergeable.
        bool uncompacted = false;
        // .idx: 128000-base linear bins instead of 8000. .tbi: a contig
        // reloaded on demand has its small bins compacted.
        bool wideBins = false;
        // .tbi only: contig data is kept out of memory and reloaded from the
        // file while a contig is borrowed.
        bool lazyLoad = false;
    };

    class ContigIndex {
    public:
        explicit ContigIndex(const char* contigName) : name(contigName ? contigName : "") {}
        virtual ~ContigIndex() = default;
        ContigIndex(const ContigIndex&) = delete;
        ContigIndex& operator=(const ContigIndex&) = delete;

        // Appends the chunks that may hold records overlapping the 0-based
        // half-open range [beg, end), sorted and merged. False when none.
        virtual bool query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const = 0;
        // Sets both offsets to where the contig's first record will begin.
        virtual void init(int64_t offset);
        // Closes the contig after its last record.
        virtual void finish();
        // One record [beg, end) whose line ends at `offset`. Records come in
        // non-decreasing beg.
        virtual void add(uint32_t beg, uint32_t end, int64_t offset) = 0;
        // Appends an index of the same class for the same contig built over
        // another file, relocating its offsets through `map`.
        virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
        // The first n records were consumed elsewhere; the data now begins
        // at `offset`.
        virtual void skipRecords(int n, int64_t offset) = 0;
        // The count once n records before `offset` are consumed: 0 when none
        // is left, else at least 1. A loaded count is no record count (a
        // file stores what its format keeps), so subtracting n alone could
        // drop records that are still there.
        int32_t countAfterSkip(int n, int64_t offset) const {
            if (offset >= endOffset) return 0;
            return count - n > 0 ? count - n : 1;
        }

        std::string name;
        int64_t startOffset = 0;  // where the first record begins (loaded: smallest offset)
        int64_t endOffset = 0;    // just after the last record (loaded: largest offset)
        uint32_t lastPos = 0;     // start of the last record added, for the sort check
        int32_t count = 0;        // records added (loaded: what the file stores)
    };

    explicit GenomeIndex(const Param& param);
    virtual ~GenomeIndex();
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;

    // An empty index of the same class and format header with the same
    // contig list, built from a default Param; no contig index is copied.
    virtual GenomeIndex* clone() const = 0;
    // A new, empty contig index of this class, owned by the caller until
    // handed to addContigIndex.
    virtual ContigIndex* newContigIndex(const char* name) const = 0;
    // Read `dataPath` + ".idx"/".tbi". False after one line on standard
    // error; the object is then fit only for deletion.
    virtual bool load(const char* dataPath) = 0;
    virtual bool save(const char* dataPath) = 0;
    // The contig's index, null when absent. Pair with releaseContigIndex.
    virtual ContigIndex* getContigIndex(const char* name);
    virtual void releaseContigIndex(ContigIndex* ci);
    // Releases a contig index taken with getContigIndex when the scope ends.
    struct ContigIndexRelease {
        GenomeIndex* idx;
        ContigIndex* ci;
        ~ContigIndexRelease() { idx->releaseContigIndex(ci); }
    };

    // Replaces the contig list; names enter `indices` (existing entries keep
    // their index) and the list's names point at the map's keys.
    void setContigs(const std::vector<Contig>& list);
    // Takes ownership of ci under its name (a new name is appended to the
    // contig list with length 0) and returns its record count. A second
    // index for one name is a programming error.
    int addContigIndex(ContigIndex* ci);

    std::string kind;
    std::string file;  // the index file load() read
    bool uncompacted;
    bool wideBins;
    bool lazyLoad;
    std::vector<Contig> contigs;                                  // file order; names owned by `indices`
    std::map<std::string, std::unique_ptr<ContigIndex>> indices;  // null: contig known, not indexed
    int32_t total = 0;                                            // sum of the contig indexes' counts

protected:
    // Inserts ci under its name and returns it; null (ci deleted) when that
    // name already has an index. The loaders use it to reject files naming a
    // contig twice.
    ContigIndex* insertContigIndex(std::unique_ptr<ContigIndex> ci);
};

// The index for a data file, nothing loaded: ".idx" beside it -> LinearIndex;
// else ".tbi" beside it -> Tabix; else a last path component ending in
// exactly ".gz" -> Tabix; else LinearIndex. New, owned by the caller.
GenomeIndex* openGenomeIndex(const char* dataPath, const GenomeIndex::Param& param);

// A fatal programming error of the index code: prints where and aborts.
[[noreturn]] void genomeIndexAssertFailed(const char* expr, const char* file, int line);
#define GENOME_INDEX_ASSERT(cond) ((cond) ? (void)0 : genomeIndexAssertFailed(#cond, __FILE__, __LINE__))
