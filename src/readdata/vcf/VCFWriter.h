#pragma once
// VCFWriter: the output side of every algo that writes a VCF file. A main
// writer owns the output and its genome index (.tbi for a ".gz" output, else
// .idx, unless an index file already beside it says otherwise). Worker
// engines write per-shard parts through clones; the parts are appended in
// shard order on the merging thread, BGZF parts by whole compressed blocks,
// and their contig indexes are relocated into the output's index.
//
// Main writer:
//     VCFWriter w(algoName, param);
//     w.open(path);  [w.index->setContigs(...)]  w.writeHeader(header);
//     then per shard result, in shard order:  w.mergeTempFile(result, partPath);
//          (the caller unlinks the part and deletes the result afterwards)
//     or partial files:  w.merge(path);
//     or records directly: per contig beginContig, records, endContig(&r)
//          and w.index->addContigIndex(r.ci.release());
//     w.close();
// Per engine:
//     std::unique_ptr<VCFWriter> shardWriter(w.clone());
//     per shard:  shardWriter->open(partPath);  shardWriter->beginContig(contig);
//                 records ...;  shardWriter->endContig(result);  shardWriter->close();
// A clone's open creates its part anew, exclusively and with mode 0600: an
// entry already at the part's name (an earlier run's part, or a symbolic link
// planted beside the output) is removed, never written through.
// Writing a record: write its line to `out` (VCFRecord::write), check
// out->error(), then register it with ci->add(start, end, position after the
// line), directly or through an IndexEntryGuard. Starts must not decrease
// within a contig.
//
// Output handles compress on the calling thread, so a position taken from
// `out` is final, unless a writer writing records directly (a main writer,
// or a clone writing one whole part, as the sorter's buckets do) was given a
// pool (setThreadPool): its BGZF output then compresses full blocks on the
// pool, positions are provisional until their block is written, and records
// are registered through addIndexEntry, which remaps them.
//
// Every failure throws std::runtime_error naming the algo (`name`).
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "readdata/index/GenomeIndex.h"

class IOHandle;
class VCFHeader;
class thread_coop;

// The header line "##ZelkorinPartial=..." in which a partial output records
// the run that wrote it, for the merge that joins it with the others
// (algo/partial/PartialRecord.h). A merge of partial files (merge(const char*))
// leaves it out of its output, which is no partial.
inline constexpr char kPartialRecordKey[] = "ZelkorinPartial";
// Whether `line` (with or without its line end) is such a line.
bool isPartialRecordLine(std::string_view line);

class VCFWriter {
public:
    // The contig index built over one shard part; an algo's per-shard result
    // class derives from this (beside Algo::Result) and carries the part's
    // path itself.
    class Result {
    public:
        Result() = default;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result() = default;
        std::unique_ptr<GenomeIndex::ContigIndex> ci;  // null until endContig

        // Lends a contig index the result does not own to it for the scope:
        // a partial file's contigs go through merge(Result*, ...) too.
        struct Lend {
            Lend(Result& r, GenomeIndex::ContigIndex* lent) : result(r) { result.ci.reset(lent); }
            ~Lend() { (void)result.ci.release(); }
            Lend(const Lend&) = delete;
            Lend& operator=(const Lend&) = delete;
            Result& result;
        };
    };

    // Registers one record with the writer's current contig index when the
    // scope ends (also through an exception), at the output position then.
    // The index may refuse the record (a tabix index cannot hold positions
    // from 2^29): that exception leaves the destructor, unless the scope is
    // already being left by another one.
    struct IndexEntryGuard {
        IndexEntryGuard(VCFWriter* w, uint32_t b, uint32_t e)
            : writer(w), begin(b), end(e), unwinding(std::uncaught_exceptions()) {}
        ~IndexEntryGuard() noexcept(false);
        IndexEntryGuard(const IndexEntryGuard&) = delete;
        IndexEntryGuard& operator=(const IndexEntryGuard&) = delete;
        VCFWriter* writer;
        uint32_t begin;  // 0-based start of the record
        uint32_t end;    // exclusive end
        int unwinding;   // exceptions in flight at construction
    };

    VCFWriter(const std::string& name, const GenomeIndex::Param& param);
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;
    // Does not close the output: call close first.
    virtual ~VCFWriter();

    // Copies one contig's records of a part into `out` and relocates its
    // index entries.
    virtual void copy(IOHandle* src, GenomeIndex::ContigIndex* tci);
    // Appends one part (r null: finishes the contig in progress).
    virtual void merge(Result* r, IOHandle* src);
    // A per-shard writer sharing this writer's output class and index.
    virtual VCFWriter* clone();
    virtual void open(const char* path);
    // Closes the output; a main writer also finishes its last contig and
    // saves the index. Nothing for a writer never opened.
    virtual void close();
    virtual void beginContig(const char* contig);
    virtual void endContig(Result* result);
    // Appends a finished, indexed partial VCF file. A file without indexed
    // records adds nothing; the header comes from the first file with
    // records, copied only while the output is empty.
    virtual void merge(const char* path);
    // Opens `output`, appends the finished partial files `partials` in their
    // order and closes it. A join that stops halfway takes back the output
    // and its index, so that nothing that looks finished stays.
    void joinPartials(const std::string& output, const std::vector<std::string>& partials);
    virtual void writeHeader(const VCFHeader& header);

    // Appends the part at `path` described by `result` (which must be the
    // shard's result, its part closed).
    void mergeTempFile(Result* result, const char* path);

    // The position of `out` after what has been written (provisional while
    // a pool is set, except right after beginContig).
    int64_t position() const;

    // Full blocks of a BGZF output are compressed on the tasks of `pool`
    // from now on (null: on the calling thread again, every queued block
    // written first). Other outputs keep compressing on the calling thread.
    // For records written directly; the compressed bytes are those of the
    // calling thread's compression.
    void setThreadPool(thread_coop* pool);
    // Registers the record [begin, end) whose line was just written with
    // the contig index: at once, or with a pool once its block is written
    // (by the latest at endContig). Starts must not decrease.
    void addIndexEntry(uint32_t begin, uint32_t end);

    std::string name;
    std::string path;
    std::unique_ptr<IOHandle> out;
    IOHandle* proto = nullptr;                // a clone's main writer's output: opens the parts
    GenomeIndex* index = nullptr;             // ownedIndex, or the main writer's in a clone
    std::unique_ptr<GenomeIndex> ownedIndex;  // the main writer's; null in a clone
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    GenomeIndex::Param param;
    bool isClone = false;

private:
    std::string copyHeaderText(IOHandle* src);
    void writeText(const std::string& text);

    // A record waiting for its block's address; `offset` is the output's
    // provisional offset after the line, -((block sequence << 16) + within).
    struct PendingEntry {
        uint32_t begin;
        uint32_t end;
        int64_t offset;
    };
    static void onBlockWritten(void* arg, uint64_t seq, uint64_t address);
    // Registers the pending records of block `seq`, written at `address`.
    void registerBlock(uint64_t seq, uint64_t address);
    // Writes every queued block and registers every pending record; the
    // pool stays set.
    void writeQueuedBlocks();

    thread_coop* pool_ = nullptr;
    std::deque<PendingEntry> pending_;
    // The index's refusal of a record met while a block was written.
    std::exception_ptr indexFailure_;

    // The header of the first partial file merged while nothing had been
    // written, for an output whose partial files all turn out empty.
    std::string pendingHeader;
};

// Copies the coordinate-sorted VCF text `in` ("-" for standard input, or
// `fp`'s descriptor when fp is given) to `outPath` and indexes the copy; with
// a null outPath indexes `in` in place. The index kind comes from the data
// path (.tbi for ".gz"). Throws std::runtime_error on every failure,
// including records out of order and a contig that comes back after another.
void indexVCFFile(const char* in, const char* outPath, FILE* fp);
