#pragma once
// One alignment file, input or output, with its header, its index and its
// byte stream. BAMImpl is the BAM kind; the CRAM kind plugs in behind the
// same interface. Read cursors (FetchState) deliver the records of one
// genomic window at a time through the index. A handle and its cursors
// belong to one thread; other threads read through reopen() clones, which
// share the index read-only.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "readdata/bamimpl/bam1.h"

class BamIndexBase;
class FastaReference;
class thread_coop;

class BAMHandle {
public:
    // Indexes of recordCounters.
    enum Counter { kFills, kSeeks, kFseeks, kRecords, kSkipped, kDropped, kFetched, kNumCounters };

    // The read cursor. The read cache reads `record` after seek() and after
    // every advance(); a null record ends the window.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* handle) : handle(handle) {}
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        // Starts a query of [beg, end) on contig tid; records starting before
        // prevEnd were delivered by the previous window. tid < 0 selects the
        // records without coordinates.
        virtual void seek(int tid, int beg, int end, int prevEnd) {}
        // Reads on to the next record of the window into `record`.
        virtual bool next() { return false; }
        // Reads the next record of the file into `record`.
        virtual bool readNext();
        // Negative before the window, 0 inside, positive after it.
        virtual int compareToWindow(const bam1_t* rec) const;
        // Moves past the current record.
        virtual void advance();
        // End of data: the current record is kept as `pending` on a contig
        // window (a continuing query may start with it), else freed.
        virtual void take();
        virtual ~FetchState();

        BAMHandle* handle;
        BamRecordPtr record;
        // bam_record_end(record) when the cursor found it on its way, else -1.
        int64_t knownEnd = -1;
        BamRecordPtr pending;
        int32_t tid = 0;
        int32_t beg = -1;
        int32_t end = -1;
        int32_t prevEnd = -1;

    protected:
        // readRecord into `record`; on a failure the record is dropped before
        // the exception goes on, so the cursor never holds a broken record.
        int readInto();
        // A record (with its buffer) this cursor no longer holds, reused for
        // the next one read, so windows ending and starting allocate nothing.
        void keepSpare(BamRecordPtr rec) {
            if (rec) spare = std::move(rec);
        }
        BamRecordPtr spare;
    };

    // Opens an input for reading, choosing the kind by the file's content.
    // With wantIndex the index is loaded (a missing one is an error). The
    // header is not read here. The caller owns the handle.
    static BAMHandle* open(const char* path, FastaReference* ref, bool wantIndex);
    // Drops what the CRAM kind caches for `ref`.
    static void releaseReference(FastaReference* ref);

    BAMHandle(const char* path, const std::string& kind);
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;

    virtual ~BAMHandle();
    virtual int openFile(const char* mode) = 0;
    virtual int close() = 0;
    virtual void setReference(FastaReference* ref) { reference = ref; }
    // Only the CRAM kind reads options; every other kind accepts them.
    virtual bool setOptions(const std::map<std::string, std::string>& options) { return true; }
    // A second handle on the same file for another thread; null when closed.
    virtual BAMHandle* reopen() = 0;
    virtual int setThreadPool(thread_coop* pool, void (*onBlock)(void*, uint64_t, uint64_t), void* arg) = 0;
    virtual FetchState* newFetchState() = 0;
    virtual int readHeader() = 0;
    virtual int writeHeader() = 0;
    virtual int rewind() = 0;
    virtual int seekUnmapped() = 0;
    // 0 at the end of the file, else the bytes consumed. `rec` is allocated
    // when null and its buffer reused otherwise.
    virtual int readRecord(bam1_t*& rec) = 0;
    virtual int writeRecord(const bam1_t* rec) = 0;
    virtual long tell() = 0;
    virtual int flush() = 0;
    // Attaches an index the handle then owns.
    virtual void setIndex(BamIndexBase* idx);
    // Lends a header: a writer stores one and takes it back with
    // setHeader(nullptr). A header the handle read itself stays owned.
    virtual void setHeader(bam_header_rec* h) { header = h; }
    virtual int eofMarkerSize() = 0;
    virtual std::string indexSuffix() = 0;
    virtual long indexedReadCount() { return 0; }
    virtual bool hasReadCounts() { return false; }

    // The header, read on first use; null when it cannot be read.
    bam_header_rec* getHeader();
    // True when tid and mtid lie in -1 .. n_targets - 1 and the read name
    // ends with its only NUL.
    bool checkRecord(const bam1_t* rec) const;

    void count(Counter c, int64_t n = 1) { recordCounters[c] += uint64_t(n); }

    std::string path;
    std::string kind;
    bam_header_rec* header = nullptr;  // the header in use: ownedHeader or a lent one
    BamHeaderPtr ownedHeader;          // the header readHeader read
    BamIndexBase* index = nullptr;     // ownedIndex, or a clone's parent's index
    std::unique_ptr<BamIndexBase> ownedIndex;
    FastaReference* reference = nullptr;
    uint64_t recordCounters[kNumCounters] = {};
    uint64_t* parentCounters = nullptr;

protected:
    // Throws "Corrupt bam: ..." (naming the read, its place and this file)
    // for a record that no coordinate-sorted file with this header can
    // hold: tid or mate tid outside the header, a position outside its
    // contig, a cigar with unknown or empty operations or another query
    // length than the bases, or, when it `follows` the record checked last,
    // a record sorting before that one. Needs the header.
    void checkRecordFields(const bam1_t* rec, bool follows);

    // The record checked last: its contig and position.
    int32_t orderTid_ = -1;
    int32_t orderPos_ = -1;
    // Its reference end, as bam_record_end gives it, when the field checks
    // found it on their way (a cigar without back operations); a cursor
    // then need not walk the cigar again.
    uint32_t knownEnd_ = 0;
    bool endKnown_ = false;
};
