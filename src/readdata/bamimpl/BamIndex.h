#pragma once
// The .bai index in memory: per contig a binning index (bin -> chunks of
// virtual offsets) and a linear index (smallest offset of the reads that
// overlap each 16 kb window), plus the count of reads without coordinates.
// The file layout is the BAI format, with pseudo-bin 37450 per contig and the
// optional trailing no-coordinate count.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readdata/index/BinIndex.h"

struct bam_header_rec;
class IOHandle;

// Interface shared with the CRAM index.
class BamIndexBase {
public:
    // Abstract result of a region query; each index kind has its own.
    class IndexQueryResult {
    public:
        virtual ~IndexQueryResult() = default;
    };

    virtual void finish() = 0;
    virtual ~BamIndexBase() = default;
    // 0 with the region's result in `out`; non-zero when nothing applies.
    virtual int query(int tid, int beg, int end, IndexQueryResult* out) = 0;
};

class BamIndex : public BamIndexBase {
public:
    // A chunk: begin and end virtual offsets (block address << 16 | offset),
    // stored exactly as the file holds them.
    struct Chunk {
        uint64_t first;
        uint64_t second;
        friend bool operator==(const Chunk&, const Chunk&) = default;
        friend auto operator<=>(const Chunk&, const Chunk&) = default;
    };
    static_assert(sizeof(Chunk) == 16);

    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
    public:
        std::vector<Chunk> chunks;
    };

    static constexpr int kPseudoBin = int(bin_index::kPseudoBin);
    // Positions the index can address: up to 2^29 - 1.
    static constexpr uint32_t kMaxPosition = bin_index::kMaxPosition - 1;

    // An index to be loaded (load) for the BAM file `path`.
    explicit BamIndex(const char* path);
    // An empty output index of nRef contigs, saved to `path` by finish().
    BamIndex(const char* path, int nRef);
    ~BamIndex() override = default;

    // Loads bamPath + ".bai", else bamPath with a final ".bam" replaced by
    // ".bai". 0, or throws (a missing index is an error).
    int load(const char* bamPath);
    // Builds the index by reading every record of the BAM file. 0, or throws.
    int build(const char* bamPath);
    // Parses an index from `in`; `name` is used in messages. 0, or throws.
    int read(IOHandle* in, const char* name);
    // Writes the index file. 0, or throws.
    int save(const char* indexPath) const;

    // Chunks to read for [beg, end) of contig tid, sorted and merged, into
    // `out` (emptied by the caller). 1 without adding anything when tid < 0
    // or end < beg; -1 when tid is not a contig of the index; else 0.
    int queryChunks(int tid, uint32_t beg, uint32_t end, std::vector<Chunk>* out) const;
    int query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) override;

    // Where the reads without coordinates begin, and whether that is exact:
    // the end of the last contig's pseudo-bin first chunk when it has one,
    // else the largest end of its bins' last chunks (not exact). No contig
    // with bins: (2^64 - 1, true).
    std::pair<uint64_t, bool> noCoorOffset() const;

    // The largest chunk end among the real bins of contig tid: where its
    // records end in the file. 0 when the contig has none.
    uint64_t contigDataEnd(int tid) const;

    // n_no_coor plus the mapped and unmapped counts of every pseudo-bin.
    long readCount() const;
    // Mapped and unmapped counts of contig tid from its pseudo-bin; false
    // when the contig has none.
    bool contigReadCounts(int tid, uint64_t* mapped, uint64_t* unmapped) const;

    void finish() override;
    // Debug listing when bam_index_print is set.
    void print(FILE* out) const;
    // Debug comparison: true when both indexes are equivalent up to one
    // constant shift of the offsets.
    bool comparePrint(const BamIndex& other, FILE* out) const;
    // True for a null header or when every target fits kMaxPosition; prints
    // every longer target and answers false otherwise.
    static bool checkContigLengths(const bam_header_rec* header);

    std::string path;
    std::string file;  // the index file load() read
    int saveOnFinish = 0;
    int buildStatus = 0;
    int32_t n_ref = 0;
    uint64_t n_no_coor = 0;
    std::vector<std::map<int, std::vector<Chunk>>> binIndex;
    std::vector<std::vector<uint64_t>> linearIndex;
};
