#pragma once
// The CRAM kind of BAMHandle: one open codec file, its header converted to
// and from bam_header_rec, records as bam1_t, windows positioned through the
// file's CramIndex, reference bases through the CramRef of the handle's
// FastaReference, and the "cram_read_options" / "cram_write_options" sets.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramIndex.h"

struct cram_container;
struct cram_fd;
class IOHandle;
class CramIndex;
class CramRef;

class CRAMImpl : public BAMHandle {
public:
    // The read cursor. Consecutive windows on one contig are read on without
    // repositioning when they continue exactly, and by restarting the slice
    // being decoded when they start later inside it; only other windows go
    // through the index.
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(CRAMImpl* handle) : BAMHandle::FetchState(handle) {}
        void seek(int tid, int beg, int end, int prevEnd) override;
        bool next() override;
        bool readNext() override { return next(); }
    };

    explicit CRAMImpl(const char* path);
    ~CRAMImpl() override;

    // "r" or "w".
    int openFile(const char* mode) override;
    int close() override;
    void setReference(FastaReference* ref) override;
    // The set of the file's mode (cramOptionKeys), checked whole before
    // any key reaches the codec: keys outside the set print the usage and
    // throw std::invalid_argument "SET: Unknown option keys: ...\n"; a
    // value the set or the codec refuses, "SET: Invalid KEY value V\n".
    bool setOptions(const std::map<std::string, std::string>& options) override;
    BAMHandle* reopen() override;
    int setThreadPool(thread_coop*, void (*)(void*, uint64_t, uint64_t), void*) override { return 0; }
    BAMHandle::FetchState* newFetchState() override { return new FetchState(this); }
    int readHeader() override;
    int writeHeader() override;
    // Reads the header again and gives the codec the one in use; the read
    // position does not move.
    int rewind() override;
    int seekUnmapped() override { return seek(-1, -1, -1); }
    int readRecord(bam1_t*& rec) override;
    int writeRecord(const bam1_t* rec) override;
    long tell() override;
    int flush() override;
    // Takes a CramIndex (anything else is refused) and gives its `.crai`
    // table to the codec.
    void setIndex(BamIndexBase* idx) override;
    // Lends a header; the codec file takes a parsed copy of it (throws when
    // it cannot). Null takes the lent header back.
    void setHeader(bam_header_rec* h) override;
    int eofMarkerSize() override { return 38; }
    std::string indexSuffix() override { return ".crai"; }

    // Positions for the records of [beg, end) on contig tid (-1: the records
    // without coordinates): the position state, -1 when the index names no
    // place (nothing to read).
    int seek(int tid, int beg, int end);
    // Writes the `.crai` of `path`; 1.
    int buildIndex();
    // Queues one index entry per slice of the encoded container `c`, which is
    // about to be written at the file's position (one per run of records of
    // one reference for a slice of several).
    void collectIndexEntries(cram_container* c, std::deque<CramIndexHelper::Entry>& out);
    // Writes the encoded container `c` whose slice data lies in `src` from
    // `srcOffset` (from where `src` stands when negative), its record
    // counters continuing this file's; with `index`, one entry per slice.
    // 0, or -1 (the codec's error text tells why).
    int writeContainer(cram_container* c, int64_t srcOffset, IOHandle* src, CramIndexHelper* index);

    CramIndex* cramIndex() const;
    bool writing() const { return (modeFlags & kWriteMode) != 0; }

    // A reference whose bases differ from those the file was written
    // against (the M5 of the contig's @SQ line) ends the run naming both
    // files: once per contig, before its first slice decodes, unless the
    // option ignore_md5 is on.
    void checkReferenceDigest(int tid);

    cram_fd* fd = nullptr;  // owned; null while closed
    int positionState = 0;
    uint8_t modeFlags = 0;
    CramRef* cramRef = nullptr;  // the reference's piece cache; not owned

private:
    static constexpr uint8_t kWriteMode = 1;
    static constexpr uint8_t kOwnsHeader = 8;

    // The set's name in messages: "cram_read_options" or "cram_write_options".
    std::string optionSetName() const;
    // Throws "Corrupt bam: ..." for a decoded record that no sorted file with
    // this header can hold (see BAMHandle::checkRecordFields).
    void checkDecoded(const bam1_t* rec);
    // The next record decoded follows no earlier one (a new position).
    void newRun() { orderRun_ = false; }

    bool orderRun_ = false;
    // Contigs whose reference digest was checked, shared by a file and its
    // clones.
    struct DigestChecks;
    std::shared_ptr<DigestChecks> digests_;

    friend class FetchState;
};
