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
        // A cursor may leave `record` pointing into its stream's buffer,
        // valid until it moves on; a caller that changes the record (or
        // keeps it past the cursor's next step) calls this first to give it
        // its own copy. Throws std::bad_alloc.
        virtual void ownRecord() {}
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

    // Opens an input for reading, choosing the kind by the file's content
    // (readdata/AlignmentKind.h: BAM unless a registered kind recognises
    // it); what is neither BAM nor CRAM is refused as such, whatever its
    // name. With wantIndex the header is read and then the index loaded (a
    // damaged header and a missing index are errors), else the header is
    // read on first use. The caller owns the handle.
    static BAMHandle* open(const char* path, FastaReference* ref, bool wantIndex);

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
    // It borrows this handle's index and header (this handle outlives it)
    // and checks its records against them as this handle does.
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
    // hold: a tid outside the header, a position outside its contig, a
    // cigar with unknown or empty operations or another query length than
    // the bases, or, when it `follows` the record checked last, a record
    // sorting before that one (a mate tid outside the header is the read
    // cache's to refuse). Needs the header.
    // Inline: the readers' per-record loops take it without a call.
    void checkRecordFields(const bam1_t* rec, bool follows);

    // The record checked last: its contig and position.
    int32_t orderTid_ = -1;
    int32_t orderPos_ = -1;
    // Its reference end, as bam_record_end gives it, when the field checks
    // found it on their way (a cigar without back operations); a cursor
    // then need not walk the cigar again.
    uint32_t knownEnd_ = 0;
    bool endKnown_ = false;

private:
    // Throws the message of the first fault checkRecordFields found.
    [[gnu::noinline, gnu::cold]] void failRecordFields(const bam1_t* rec, bool follows) const;
};

inline void BAMHandle::checkRecordFields(const bam1_t* rec, bool follows) {
    // Every check at once, without a message or a branch per fault; a record
    // failing any of them is looked at again, check by check, to name what
    // is wrong.
    const bam1_core_t& c = rec->core;
    bool bad = c.tid >= header->n_targets || c.tid < -1;
    if (!bad) {
        int64_t contigLength = c.tid >= 0 ? int64_t(header->target_len[c.tid]) : int64_t(INT32_MAX);
        bad = c.pos < -1 || int64_t(c.pos) > contigLength;
    }
    // Operation codes above BAM_CDIFF (back operations among them) and empty
    // operations are faults; codes past the table consume nothing.
    int64_t queryLength = 0, refLength = 0;
    bool badOp = false;
    for (int k = 0; k < c.n_cigar; ++k) {
        uint32_t e = bam_cigar_at(rec, k), op = bam_cigar_op(e), len = bam_cigar_oplen(e);
        badOp |= (op > BAM_CDIFF) | (len == 0);
        uint32_t consumes = (kCigarConsumes >> (op * 2)) & 3;
        queryLength += (consumes & 1) ? len : 0;
        refLength += (consumes & 2) ? len : 0;
    }
    bad |=
        badOp || (c.n_cigar && c.l_qseq && queryLength != c.l_qseq) || int64_t(c.pos) + refLength > int64_t(INT32_MAX);
    if (follows)
        bad |= uint32_t(c.tid) < uint32_t(orderTid_) || (c.tid == orderTid_ && c.tid >= 0 && c.pos < orderPos_);
    if (bad) failRecordFields(rec, follows);
    orderTid_ = c.tid;
    orderPos_ = c.pos;
    // A record that passed has no back operations: its end is the position
    // plus the reference the cigar covers (one base without a cigar), as
    // bam_record_end has it.
    knownEnd_ = uint32_t(c.n_cigar ? int64_t(c.pos) + refLength : int64_t(c.pos) + 1);
    endKnown_ = true;
}
