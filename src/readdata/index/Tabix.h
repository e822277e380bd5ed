#pragma once
// The tabix index, stored as the data path + ".tbi": one BGZF stream with,
// per contig, the bins of the binning scheme (index/BinIndex.h) holding
// chunk lists of offsets, and a linear index of 16384-base windows.
//
// With Param::lazyLoad the per-contig data is dropped after loading and read
// again from the file while a contig is borrowed (getContigIndex /
// releaseContigIndex, reference counted under one mutex), so that many
// worker threads can share the index of a large file.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "readdata/index/BinIndex.h"
#include "readdata/index/GenomeIndex.h"

class IOHandle;

class Tabix : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x01494254;  // "TBI\1"
    // Positions at or beyond this cannot be binned.
    static constexpr uint32_t kMaxPosition = bin_index::kMaxPosition;

    struct Header {
        int32_t magic = 0;
        int32_t n_ref = 0;
        int32_t format = 0;   // 0 generic, 1 SAM, 2 VCF; 0x10000: 0-based coordinates
        int32_t col_seq = 0;  // 1-based columns
        int32_t col_beg = 0;
        int32_t col_end = 0;
        int32_t meta = 0;  // comment character
        int32_t skip = 0;  // lines to skip
        int32_t l_nm = 0;  // bytes of the names block
    };

    class Index : public ContigIndex {
    public:
        explicit Index(const char* name) : ContigIndex(name) {}
        ~Index() override;

        bool query(uint32_t beg, uint32_t end, std::vector<Chunk>* chunks) const override;
        // Throws std::runtime_error for a record at or beyond 2^29.
        void add(uint32_t beg, uint32_t end, int64_t offset) override;
        void add(const ContigIndex& other, const BlockMap& map) override;
        void skipRecords(int n, int64_t offset) override;

        // Merges bins whose chunks span less than `minSpan` (in offset units
        // >> shift) into their parents, finest level first.
        void compact(int64_t minSpan, unsigned shift);
        void freeData();

        int32_t refcnt = 0;           // borrowers in lazy mode
        int32_t firstWindow = 0;      // window of linear[0]; -1: data not in memory
        int64_t reloadOffset = -1;    // where this contig's data begins in the .tbi
        std::vector<int64_t> linear;  // smallest offset of a record overlapping each window
        std::map<uint32_t, std::vector<Chunk>> bins;

    private:
        friend class Tabix;
        bool hasCurrentBin = false;
        std::map<uint32_t, std::vector<Chunk>>::iterator currentBin;
    };

    explicit Tabix(const Param& param);
    ~Tabix() override;

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* dataPath) override;
    bool save(const char* dataPath) override;
    ContigIndex* getContigIndex(const char* name) override;
    void releaseContigIndex(ContigIndex* ci) override;

    Header header;
    int64_t n_no_coor = 0;  // records without coordinates (optional trailer)
    int64_t minBinSpan;     // compaction threshold at save; 0 keeps small bins

private:
    enum class ReadResult { ok, failed, corrupt };
    // Reads one contig's bins and linear offsets from the current position;
    // `corruption` says why on ReadResult::corrupt (a negative count, a chunk
    // that ends before it starts).
    static ReadResult readContigData(IOHandle* in, Index* ci, const char*& corruption);

    std::mutex mutex_;
    std::string tbiPath_;               // lazy mode: the file to reload from
    std::unique_ptr<IOHandle> reload_;  // lazy mode: used only under mutex_
};
