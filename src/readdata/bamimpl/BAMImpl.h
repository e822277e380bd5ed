#pragma once
// The BAM kind of BAMHandle: records through a BGZF stream, windows through
// the .bai index.
#include <memory>
#include <vector>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BamIndex.h"

class BGZFHandle;

class BAMImpl : public BAMHandle {
    // A record's own buffer, kept aside while the record's data is lent by
    // the stream (see FetchState).
    struct LentBuffer {
        uint8_t* data = nullptr;
        int32_t size = 0;
        bool active = false;
    };

public:
    // The cursor reads a record that lies inside the current decompressed
    // block without copying it: `record` then points into the block, which
    // stays as it is until the stream moves, and the record's own buffer is
    // kept aside. Every step that moves the stream or hands the record on
    // (take, seek, a new chunk) first gives the record its own copy, and a
    // new read first takes the record's buffer back.
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(BAMImpl* handle) : BAMHandle::FetchState(handle) {}
        ~FetchState() override;
        void seek(int tid, int beg, int end, int prevEnd) override;
        bool next() override;
        bool readNext() override;
        void take() override;
        void ownRecord() override;
        // The base's step, with next() called directly.
        void advance() override;
        // Moves to the next chunk and reads from it.
        bool nextChunk();

        int chunkIndex = -1;
        // Virtual offset just after the last record returned inside a
        // window; 0 when none.
        uint64_t lastOffset = 0;
        std::vector<BamIndex::Chunk> chunks;

    private:
        // A run of up to kSeenGroup records this cursor read in a row on one
        // contig: where the first starts, the contig and the largest end.
        struct SeenGroup {
            uint64_t offset;
            int32_t tid;
            uint32_t maxEnd;
            uint32_t count;
        };
        static constexpr uint32_t kSeenGroup = 64;
        static constexpr size_t kSeenGroupsMax = size_t(1) << 16;
        // Seeks to chunk chunkIndex; false past the last chunk.
        bool enterChunk();
        // Throws the error of an index chunk that lies past the file's data
        // at `offset` (a virtual offset).
        [[noreturn]] void pastTheData(uint64_t offset) const;
        // Reads the next record, which starts at the stream's offset `at`,
        // into `record`, notes it in `seen` and sets recordEnd and seenEnd.
        int readSeen(uint64_t at);
        // compareToWindow of `record`, whose end readSeen found.
        int recordToWindow() const;
        // The stream's virtual offset (the handle's tell(), without the
        // virtual call).
        uint64_t streamAt() const;
        // Moves chunk begins past records already read that cannot overlap
        // [beg, ...) of contig tid.
        void skipSeen(int tid, int beg);
        BAMImpl* bam() const { return static_cast<BAMImpl*>(handle); }

        // The records of one gap-free stretch of the file read by this
        // cursor, in groups, in file order, up to seenEnd (the offset after
        // the last). A query whose chunks start inside the stretch need not
        // decode those records again: the linear index only tells where the
        // reads of a 16 kb window begin, so small queries close to each other
        // would otherwise decode the same records over and over. Bounded
        // (1 MB, 4M records): the oldest half is dropped when it is full.
        std::vector<SeenGroup> seen;
        uint64_t seenEnd = 0;
        // A chunk begin this cursor chose itself (read on from a window, or
        // past records already seen), not the index: kNoOffset when none.
        uint64_t ownBegin = ~uint64_t(0);
        uint32_t recordEnd = 0;  // reference end of the record readSeen read last
        LentBuffer lent_;        // `record`'s own buffer while its data is lent
        // Gives `record` back its own buffer, dropping lent data.
        void dropLent();
    };

    explicit BAMImpl(const char* path);
    ~BAMImpl() override;

    // "r", or "w" followed by a compression level.
    int openFile(const char* mode) override;
    int close() override;
    BAMHandle* reopen() override;
    int setThreadPool(thread_coop* pool, void (*onBlock)(void*, uint64_t, uint64_t), void* arg) override;
    BAMHandle::FetchState* newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int rewind() override;
    int seekUnmapped() override;
    int readRecord(bam1_t*& rec) override;
    int writeRecord(const bam1_t* rec) override;
    long tell() override;
    int flush() override;
    void setIndex(BamIndexBase* idx) override;
    int eofMarkerSize() override { return 28; }
    std::string indexSuffix() override { return ".bai"; }
    long indexedReadCount() override;
    bool hasReadCounts() override { return true; }
    // Writes one record from its core and a separate data block; the bytes
    // written (dataLen + 36), or -1.
    virtual int writeRecordParts(const bam1_t* rec, int dataLen, const uint8_t* data);

    BamIndex* bamIndex() const { return dynamic_cast<BamIndex*>(index); }

    std::unique_ptr<BGZFHandle> bgzf;  // the open stream; null while closed

    // The stream was just positioned at `offset`, a virtual offset the
    // index gave for records of contig `tid`: checks that a block starts
    // there and holds the offset, and has the next record read checked as
    // a record of that contig (throwIndexMismatch otherwise, naming both
    // files); with `recordThere`, the data must not end there either (a
    // chunk's start; where the reads without coordinates begin, the data
    // may end).
    void enterIndexOffset(uint64_t offset, int tid, bool recordThere);
    // Throws the error of an index offset past the data: a file that lost
    // its end (no end-of-file marker) is truncated, a complete one does not
    // match its index.
    [[noreturn]] void pastTheData(uint64_t offset);

private:
    [[noreturn]] void readFailed(const char* why);
    [[noreturn]] void indexMismatch(const std::string& what) const;
    // readRecord into `rec` from the stream at `at` (its tell()); with
    // `lent`, a record inside the current block is not copied but lent (see
    // FetchState).
    int readRecordInto(bam1_t* rec, LentBuffer* lent, uint64_t at);
    void checkIndexAgainstHeader(const bam_header_rec* h) const;
    // The field checks of BAMHandle; `at` is where the record began (the
    // order check applies when it follows the record read last).
    void checkRecordFields(const bam1_t* rec, uint64_t at);
    // Checks a record whose `dataLen` bytes of data are in place; the bytes
    // it took from the file.
    int finishRecord(bam1_t* rec, int32_t dataLen, uint64_t at);

    // The last record read, for the order check: its contig and position,
    // and the offset right after it (a record read from there follows it).
    uint64_t orderNext_ = ~uint64_t(0);
    bool eofChecked_ = false;  // the missing end-of-file marker is warned once
    // The record about to be read starts at an index offset: its contig
    // (entryTid_) and that offset; entryTid_ is kNoEntry otherwise.
    static constexpr int kNoEntry = -2;
    int entryTid_ = kNoEntry;
    bool entryRecord_ = false;  // a record must start at the entry
    uint64_t entryOffset_ = 0;
};
