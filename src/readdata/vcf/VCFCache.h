#pragma once
// VCFCache: random access by contig and window to one indexed input VCF
// (plain with a .idx, or BGZF with a .tbi/.idx). The primary cache is opened
// once per input; each worker thread uses its own copy (the copy
// constructor), which shares the primary's index and reads through a clone
// of its handle. The primary must outlive its copies.
//
// An engine walks its shard in increasing windows:
//     cache.setContig("chr1");
//     cache.advance(b, e);                 // caches every record overlapping [b, e)
//     cache.query(qb, qe, events);         // [qb, qe) inside [b, e)
// Records are parsed once, in place, into Events pointing into pooled text
// blocks (no copy after reading). The index is used only to find where
// reading starts; from there the file is read on to the end of the contig's
// data, and short forward moves continue without a new seek.
//
// Every failure throws std::runtime_error. Records are read strictly: what
// a caller could not trust ends the run with the file, the record and the
// field named ("Corrupt vcf file PATH: record at CHROM:POS ..."):
// - the header must hold its #CHROM line, and every record as many columns
//   as that line;
// - POS is a whole number from 1, REF and ALT are not empty, an END= of
//   INFO is a whole number not below POS;
// - within a contig the records are sorted by position;
// - in a GVCF (its header defines the ALT <NON_REF> or holds GVCFBlock
//   lines), a position is given once: no record starts inside the reference
//   block before it (a record whose only ALT is <NON_REF>, from POS to END), a reference block does not start at the
//   position of the record before it, and records at one position do not repeat an allele (the same REF and ALT).
//   Records inside a deletion's REF, and records at one position with different alleles, as writers that split a site
//   give, are kept;
// - with the reading thread's reference (the copy constructor), a record
//   lies inside its contig. Its REF bases should be the reference's (an N
//   or another code on either side matches anything; a REF that is no run
//   of letters, as "*" of the duplicate score files, is not compared): known
//   sites may differ from the reference and are matched by their alleles,
//   so records that do are counted and named in a warning when the primary
//   cache goes, unless refusing them was asked for (refMismatchIsError).
// Callers read field values with the strict readers of base/StringUtils.h
// and refuse them with failRecord, which names the record the same way.
//
// Environment, read once per process: MAX_VCF_RECORD_SIZE (largest text
// block for one long line, default 16M), VCFCACHE_BLOCKSIZE (pooled block
// size, default 16384), VCFCACHE_MINSKIP (forward moves shorter than this
// many bases past the cached data read on instead of seeking, default 2000),
// VCFCACHE_DUMPSTAT (set: the primary prints its statistics when
// destroyed). Numbers take a K, M or G suffix (powers of 2^10).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/Locus.h"
#include "readdata/index/GenomeIndex.h"

class FastaReference;
class IOHandle;
class VCFHeader;

class VCFCache {
public:
    // One parsed record. CHROM and the columns ID..FORMAT are NUL-terminated
    // in place; the sample columns keep their tabs. A column the line lacks
    // reads as the empty text at the line's end.
    struct Event {
        enum Column { ID, REF, ALT, QUAL, FILTER, INFO, FORMAT, SAMPLES, kColumns };

        char* line = nullptr;            // CHROM
        int32_t start = 0;               // 0-based POS - 1
        int32_t end = 0;                 // exclusive: INFO END= when present, else start + length of REF
        uint32_t offset[kColumns] = {};  // from line to each column's first character

        const char* chrom() const { return line; }
        const char* column(Column c) const { return line + offset[c]; }
        // Appends the line as it was read: its columns joined by tabs, no
        // newline.
        void appendLine(std::string& out) const;
    };

    // Walks the INFO items (sample < 0) or one sample's FORMAT values of an
    // event:
    //     for (VCFCache::FieldIterator it(ev, -1); it.index >= 0; it.next()) ...
    // key/value are not NUL-terminated; value is null for an INFO flag.
    struct FieldIterator {
        FieldIterator(const Event* event, int sample);
        void next();

        const Event* event;
        int32_t sample;
        int32_t index = 0;                // 1-based number of the current field, -1 at the end
        const char* columnEnd = nullptr;  // end of the selected sample column
        const char* key = nullptr;
        int32_t keyLength = 0;
        const char* value = nullptr;
        int32_t valueLength = 0;
    };

    // What a primary cache does with a part of a --shard run, a VCF whose
    // header records its run ("##ZelkorinPartial=", readdata/PartialLines.h):
    // such a file holds one range of the run's records, so read as a whole
    // file it would leave the others out without a word. Only a reader
    // that holds the parts it is given to the whole of their run before it
    // reads them (Twinflag's score parts, algo/partial/PartialInputs.h)
    // reads one.
    enum class Parts { REFUSED, READ };

    // Opens `path` (a ".gz" name is read as BGZF), checks its file-format
    // line (VCF major version 4) and its #CHROM line, and loads its index.
    // A part of a run is refused (Parts::REFUSED): std::runtime_error "vcf
    // file PATH is a part of a --shard run, not a whole file (...): --merge
    // joins the run's parts into the whole file".
    explicit VCFCache(const char* path, Parts parts = Parts::REFUSED);
    VCFCache(const char* path, const GenomeIndex::Param& param, Parts parts = Parts::REFUSED);
    // A per-thread copy of a primary cache: shares its index, reads through
    // a clone of its handle, starts empty. With `reference` (the thread's
    // own copy) every record read is checked against it.
    VCFCache(const VCFCache& parent, FastaReference* reference = nullptr);
    VCFCache& operator=(const VCFCache&) = delete;
    ~VCFCache();

    // Primary cache only (they read the file from the start and restore the
    // position).
    void readHeader(VCFHeader& header);
    // The first record, parsed into the start of `buffer` (which also holds
    // its text); null when the file has none.
    const Event* readFirstRecord(VCFHeader& header, std::vector<char>& buffer);
    // Compares the header's contigs (the assembly group sharing the most
    // names with the index) with the reference's. Prints a line on standard
    // error per contig missing from the reference (when reportMissing) or
    // of another size; false when any was printed. The contigs that hold
    // records count too: one the reference lacks is an error when
    // reportMissing, else a warning with the number of such contigs (their
    // records are never read; no warning when `warnOffReference` is false,
    // for a caller that reads them itself); a record the index places past
    // the end of its reference contig is an error (thrown).
    bool checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                            const std::map<std::string, int>& refByName, bool reportMissing,
                            bool warnOffReference = true);
    bool checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refByName,
                      bool reportMissing, bool warnOffReference = true);
    // Calls f(event) for each record the index places on a contig the
    // reference lacks: contig by contig in index order, each in file order.
    // The event lives for the call. Primary cache only.
    void forEachRecordOffReference(const std::map<std::string, int>& refByName,
                                   const std::function<void(const Event&)>& f);
    // The index's contig list, lengths filled from the header (-1 when it
    // gives none) in the primary cache.
    const std::vector<Contig>& getContigs();
    // Text blocks of at least n bytes (a power of two) for files of very
    // long lines; only while nothing is cached.
    void setCacheBlockSize(unsigned n);

    // Selects a contig (null or unknown: none; advance/query then give
    // nothing). A different contig drops the cache.
    void setContig(const char* name);
    // Makes the cache hold every record of the current contig overlapping
    // [begin, end). Moving back drops everything.
    void advance(Locus begin, Locus end);
    // Appends the cached records overlapping [begin, end) in file order.
    void query(Locus begin, Locus end, std::vector<const Event*>& out);

    const std::string& getPath() const { return path; }
    // Primary only, before copies are made: a REF the reference does not
    // have ends the run instead of being counted (the records are
    // genotyped).
    void refuseRefMismatch() { refMismatchIsError = true; }

    // Whether the header marks the file a GVCF (the ALT <NON_REF> defined or a
    // GVCFBlock line), whose records are held to the layout above.
    bool isGvcf() const { return gvcf; }

    // The columns of the header's #CHROM line, and the samples among them.
    int columns() const { return headerColumns; }
    int sampleCount() const { return headerColumns > 9 ? headerColumns - 9 : 0; }

    // Ends the run for a record the caller cannot trust: std::runtime_error
    // "Corrupt vcf file PATH: record at CHROM:POS " + `what`.
    [[noreturn]] void failRecord(const Event& event, const std::string& what) const;

    // Splits a record line of `length` bytes (no newline) in place into
    // `ev`: the columns NUL-terminated, POS and end (INFO END= when present,
    // else POS + the length of REF). A line whose column count is not
    // `headerColumns`, or with an empty CHROM, REF or ALT, a POS that is not
    // a whole number from 1, or an END before POS, fails with "Corrupt vcf
    // file PATH: record at CHROM:POS ..." (std::runtime_error).
    static void parseEvent(char* line, size_t length, Event& ev, const std::string& path, int headerColumns);

    struct Stats {
        uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0;
        uint64_t maxBlocks = 0, maxBlockSize = 0;
    };
    const Stats& statistics() const { return stats; }

    struct TextBlock;

private:
    void openFile(const GenomeIndex::Param& param, Parts parts);
    // Scans the header for its #CHROM line: headerColumns. A line that
    // records a run ends the scan with the refusal unless `parts` reads it.
    void readColumns(Parts parts);
    // The static parseEvent with this file's path and columns.
    void parseEvent(char* line, size_t length, Event& ev) const;
    [[noreturn]] void failLine(const char* chrom, const char* pos, const std::string& what) const;
    // Checks a record read in order on the current contig (its line at
    // `lineOffset`) against the record before it and the reference.
    void checkRecord(const Event& ev, long lineOffset);
    // The GVCF layout of a record read in order, before lastStart moves on
    // to it.
    void checkGvcfLayout(const Event& ev);
    // Order is judged afresh from the next record read (a seek, a new
    // contig).
    void forgetOrder();
    void countMismatch(const Event& ev, long lineOffset, const std::string& what);
    // Whether the index places any record on `contig`.
    bool holdsRecords(const char* contig);
    // Reads whatever records the index places at or after `length` on
    // `contig` and refuses any that lies past that end.
    void checkNothingPast(const char* contig, int64_t length);
    // Calls f(event) for each record the index places on `contig` from
    // `from` on, in file order, then restores the file position.
    template <class F>
    void scanContig(const char* contig, uint32_t from, F&& f);
    void fill(Locus begin, Locus end, Locus filledTo);
    void dropAll();
    void releaseBlock(TextBlock* block);
    TextBlock* newBlock();
    void appendBlock(TextBlock* block);
    void seekTo(int64_t offset);
    // seekTo an offset the index gave: a line must start there (for BGZF,
    // in a block that starts at its address), else throwIndexMismatch.
    void seekToIndexed(int64_t offset);
    // Throws the error of an index offset past the data: a file that lost
    // its end is truncated, a complete one does not match its index.
    [[noreturn]] void pastTheData(int64_t offset) const;
    // The index file, for messages.
    std::string indexFile() const;
    [[noreturn]] void failRead();
    // Throws when a chunk of a query reaches past the end of the file (one
    // cut after it was indexed): read there, the window would end early.
    void checkChunks(const std::vector<Chunk>& chunks) const;
    // Chooses the header's contig group that shares the most names with the
    // index's list.
    const std::vector<Contig>* chooseContigSet(const std::map<std::string, std::vector<Contig>>& sets) const;

    std::string path;
    GenomeIndex* index = nullptr;             // ownedIndex, or the primary's in a copy
    std::unique_ptr<GenomeIndex> ownedIndex;  // the primary's; null in a copy
    std::unique_ptr<IOHandle> handle;
    bool isCopy = false;
    GenomeIndex::ContigIndex* current = nullptr;
    Locus windowBegin = 0;
    Locus filledTo = 0;
    std::deque<Event> events;
    bool sequential = false;
    Stats stats;
    Stats* parentStats = nullptr;
    TextBlock* head = nullptr;
    TextBlock* tail = nullptr;
    int32_t blockCount = 0;
    int32_t ownBlockSize = 0;  // 0: the pooled size
    int headerColumns = 0;
    int64_t dataSize = -1;        // the file's size in bytes (compressed); -1 unknown
    bool virtualOffsets = false;  // BGZF: an offset's high 48 bits address its block
    // Order: the start of the last record read in order on the current
    // contig; -1 after a seek.
    int64_t lastStart = -1;
    // A GVCF's layout since then: the last reference block read ([blockStart,
    // blockEnd), blockEnd -1: none) and the REF and ALT alleles of the
    // records read at lastStart.
    bool gvcf = false;
    int64_t blockStart = 0, blockEnd = -1;
    std::string allelesHere;
    // The reference check (copies given a reference): the current contig's
    // length (-1: not on the reference) and a block of its bases.
    FastaReference* reference = nullptr;
    bool refMismatchIsError = false;
    // REFs that differ from the reference, kept by the primary for all its
    // copies: a record is read again after a backward seek, as the
    // look-ahead of a window and by the copies of neighbouring shards, so
    // each is known by its place in the file and counted once, up to
    // kMaxCountedMismatches; the first one in file order is named.
    struct RefMismatches {
        struct Place {
            int contig = 0;  // rank in the index
            int32_t start = 0;
            bool operator<(const Place& o) const { return contig != o.contig ? contig < o.contig : start < o.start; }
        };
        std::mutex mutex;
        std::vector<std::unordered_set<long>> offsets;  // per contig rank
        uint64_t count = 0;
        Place place;
        std::string first;
    };
    static constexpr uint64_t kMaxCountedMismatches = 250000;
    std::unique_ptr<RefMismatches> ownMismatches;  // the primary's
    RefMismatches* refMismatches = nullptr;        // the primary's, in a copy too
    int contigRank = -1;
    int64_t contigLength = -1;
    std::vector<char> refBlock;
    int64_t refBlockStart = 0, refBlockEnd = 0;
};

// True at once without a reference. Otherwise opens the VCF through a
// VCFCache and compares its header contigs with the reference's
// (VCFCache::checkContigs); `reportMissing` makes contigs absent from the
// reference an error. Exceptions of opening the VCF pass to the caller.
bool checkVcfContigs(const FastaReference* ref, const char* vcfPath, bool reportMissing, bool warnOffReference = true);
