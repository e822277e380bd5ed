#pragma once
// The index of a CRAM input (its `.crai`, else a `.bai` whose virtual
// offsets address slices: container offset << 16 | slice index) and the
// builder of a CRAM output's indexes (a `.crai` and such a `.bai`).
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "readdata/bamimpl/BamIndex.h"
#include "readdata/bamimpl/BamIndexHelper.h"

class FastaReference;
class IOHandle;
struct cram_index;

class CramIndex : public BamIndexBase {
public:
    class IndexQueryResult : public BamIndexBase::IndexQueryResult {
    public:
        cram_index* entry = nullptr;          // with a `.crai`
        std::vector<BamIndex::Chunk> chunks;  // with a `.bai`
    };

    // Loads the index of the CRAM file `path`: its `.crai`, else its `.bai`
    // (the other way round when cram_index_crai_first is 0). Throws
    // std::invalid_argument when none loads.
    explicit CramIndex(const char* path);
    ~CramIndex() override;
    CramIndex(const CramIndex&) = delete;
    CramIndex& operator=(const CramIndex&) = delete;

    void finish() override;
    // With a `.crai`: the slice where the 0-based `beg` lies (0), or 1 when
    // there is none. With a `.bai`: the chunks of the region; a negative tid
    // gives one empty chunk where the reads without coordinates start.
    int query(int tid, int beg, int end, BamIndexBase::IndexQueryResult* out) override;
    // Debug comparison of two indexes of one kind; true when they agree.
    bool compare(const CramIndex& other, FILE* out) const;
    // The index file loaded: the `.crai` or the `.bai`.
    std::string file() const { return bai ? bai->file : path + ".crai"; }

    std::string path;
    int size = 0;  // of entries: the `.crai`'s per-reference roots
    cram_index* entries = nullptr;
    std::unique_ptr<BamIndex> bai;
};

// Compares two `.crai` tables of n per-reference roots entry by entry (the
// container offsets may differ by one constant); 0 when they agree, -1 after
// printing the first difference (every one when bam_index_cmp_print_all is
// set).
int cramIndexCompare(const cram_index* a, const cram_index* b, int n, FILE* out);

// Writes the `.bai` of slice-addressing virtual offsets for the `.crai`
// `craiName`. Throws std::runtime_error when the `.crai` cannot be read.
void cram_index_to_bai(const char* craiName, const char* baiName, int nRef);

class CramIndexHelper : public BamIndexBaseHelper {
public:
    struct Entry {
        int32_t refid;
        int32_t start;  // 0-based
        int32_t span;
        int64_t containerOffset;
        int32_t sliceOffset;  // the container's landmark for the slice
        int32_t sliceSize;
    };
    static constexpr size_t kBatch = 1024;

    // Indexes for the output `path` of nRef references: `name` null builds
    // path.crai and path.bai; a name ending in ".bai" only that `.bai`, one
    // ending in ".crai" only that `.crai`, an empty name nothing; any other
    // name throws std::invalid_argument.
    CramIndexHelper(const std::string& path, int nRef, const char* name);
    ~CramIndexHelper() override;

    // Queues one slice's entry (slices in file order).
    void add(const Entry& e);
    void mergeShard(BamIndexBaseHelper* part, int tid, uint64_t shift, bool rawEntries) override;
    void mergeIndex(BamIndexBaseHelper* part, uint64_t shift) override;
    // Writes what is queued and completes both files.
    void finish() override;
    // Writes what is queued now (the writers' batches do it every 1024).
    void flushNow() { flush(); }

    std::deque<Entry> pending;
    std::string path;
    std::string craiName;
    std::string baiName;
    int nRef = 0;
    IOHandle* crai = nullptr;
    std::unique_ptr<BamIndex> bai;
    std::unique_ptr<BamIndexHelper> baiHelper;
    uint64_t lastVoffset = 0;
    int64_t lastContainer = -1;
    int32_t lastSlice = -1;
    int sliceIndex = 0;

private:
    void flush();
    void abandonBai();
};
