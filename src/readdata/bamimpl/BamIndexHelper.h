#pragma once
// Builders of the .bai index. A builder sees the records of a BAM file in
// file order (contig, start, end, flag and the virtual offset where each
// record begins) and fills the binning and linear indexes of a BamIndex.
//
// Two kinds of BamIndexHelper exist and share this class:
// - an output builder fills the arrays of the index it was made for, with
//   offsets of the output file;
// - a part builder (one per shard part of a sharded output) covers a single
//   contig in arrays of its own, with offsets relative to the part file and a
//   linear index that starts at `linearBase`. It is closed with
//   finishContig(end, true) and later appended to an output builder by
//   mergeShard, with every offset moved by where the part landed.
//
// Environment, read once at start-up: disable_bam_max_bin (set: no
// pseudo-bin 37450 is written) and bam_index_dump (set: every bi_add is
// printed on standard error).
#include <cstdint>
#include <map>
#include <vector>

#include "readdata/bamimpl/BamIndex.h"

struct BamIndexData;

// The builder interface shared with the CRAM index builders.
class BamIndexBaseHelper {
public:
    virtual ~BamIndexBaseHelper() = default;
    // Appends a single-contig part builder (contig `tid`, -1 for the part of
    // the reads without coordinates) with its offsets moved by `shift`.
    // `rawEntries`: the part's linear index is still unfilled (unset entries
    // all ones) rather than finished (unset entries 0).
    virtual void mergeShard(BamIndexBaseHelper* part, int tid, uint64_t shift, bool rawEntries) = 0;
    // Appends a complete builder contig by contig.
    virtual void mergeIndex(BamIndexBaseHelper* part, uint64_t shift) = 0;
    virtual void finish() = 0;
};

class BamIndexHelper : public BamIndexBaseHelper {
public:
    using Chunk = BamIndex::Chunk;
    using BinMap = std::map<int, std::vector<Chunk>>;
    static constexpr uint64_t kUnset = ~uint64_t(0);
    static constexpr int kMaxIndexableBin = 37449;

    // Output builder over the arrays of `index` (n_ref contigs), whose first
    // record follows `start` (the offset just after the header). Destroying
    // it stores the count of reads without coordinates in index->n_no_coor.
    BamIndexHelper(BamIndex* index, uint64_t start);
    // Part builder: contig `tid` only, own arrays, offsets from 0, linear
    // index starting at position `linearBase` (a multiple of 16384).
    BamIndexHelper(int tid, int32_t linearBase);
    // A builder over `nContigs` own contigs starting at `firstTid`.
    BamIndexHelper(int firstTid, int nContigs, int32_t linearBase);
    ~BamIndexHelper() override;
    BamIndexHelper(const BamIndexHelper&) = delete;
    BamIndexHelper& operator=(const BamIndexHelper&) = delete;

    void mergeShard(BamIndexBaseHelper* part, int tid, uint64_t shift, bool rawEntries) override;
    void mergeIndex(BamIndexBaseHelper* part, uint64_t shift) override;
    void finish() override {}

    // Closes the open chunk and the last contig at `endOffset`; unless
    // `partial`, also merges the chunks of each bin that touch inside one
    // compressed block and fills the unset linear entries.
    void finishContig(uint64_t endOffset, bool partial);
    // Adds one record: tid -1 for none, [beg, end) its reference span,
    // `offset` the virtual offset where it begins. 0; -1 for the first record
    // without coordinates (which closes the last contig); -2 when the record
    // lies outside what the index can address (message printed). Throws
    // std::runtime_error for records out of order.
    int bi_add(int tid, uint32_t beg, uint32_t end, int flag, uint64_t offset, const char* name);
    // Adds one writer's index data with every virtual offset moved by
    // `shift`: its part builder through mergeShard, else its loose entries
    // through bi_add. Null data adds nothing.
    void mergeIndexData(BamIndexData* data, int64_t shift);

    BinMap& bins(int tid) { return binIndex[tid - firstTid]; }
    std::vector<uint64_t>& linear(int tid) { return linearIndex[tid - firstTid]; }
    bool covers(int tid) const { return tid >= firstTid && tid - firstTid < nContigs; }

    int firstTid = 0;
    int nContigs = 0;
    int last_bin = -1;
    int save_bin = -1;
    int firstBin = -1;
    int last_coor = -1;
    int last_tid = -1;
    int save_tid = -1;
    uint64_t save_off = 0;
    uint64_t n_mapped = 0, n_unmapped = 0;
    uint64_t off_beg = 0, off_end = 0;
    uint64_t n_no_coor = 0;
    uint64_t noCoorOffset = kUnset;
    int32_t linearBase = 0;
    uint64_t* noCoorOut = nullptr;
    BinMap* binIndex = nullptr;
    std::vector<uint64_t>* linearIndex = nullptr;
    int ownsArrays = 0;

private:
    void closeContigPseudoBin(int tid);
    std::vector<BinMap> ownBins;
    std::vector<std::vector<uint64_t>> ownLinear;
};
