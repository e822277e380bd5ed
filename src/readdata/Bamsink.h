#pragma once
// Read writers: bam1_t records into one BAM or CRAM file, with the file's
// index built while writing (the CRAM kind: cram/CramWriter.h).
//
// A writer makes either a whole file (header, records, index saved at close)
// or a part file of a sharded output (no header; the index entries of its
// records become a part builder handed over in `data` at close, which the
// sharded writer merges with the part's final position).
//
// With a task pool, BGZF blocks are compressed as pool tasks, so where a
// record lands is known only when its block is written: each index entry
// carries a provisional offset, -((block sequence << 16) + offset in block),
// grouped by block until the stream reports the block's file address.
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "readdata/WriterData.h"

class BAMHandle;
class BamIndex;
class BamIndexHelper;
class FastaReference;
class thread_coop;
struct bam1_t;
struct bam_header_rec;

class Bamsink {
public:
    // A BamWriter when `format` is "bam", else the writer of the registered
    // kind of that format (any case; readdata/AlignmentKind.h), a CramWriter
    // for "cram"; other formats fail with std::invalid_argument. The writer
    // keeps a copy of `options` ("bam_compression": compression level;
    // "output_index_file": where a whole file's index goes; for CRAM
    // "bases_per_container": the bases after which a container is cut, and
    // the "cram_write_options" keys).
    static Bamsink* create(const std::string& path, FastaReference* reference,
                           const std::map<std::string, std::string>& options, const std::string& format);

    Bamsink(const std::string& path, const std::map<std::string, std::string>& options);
    Bamsink(const Bamsink&) = delete;
    Bamsink& operator=(const Bamsink&) = delete;
    virtual ~Bamsink();

    // `path` null: the creation path. writeHeader 1: a whole file starting
    // with `header`; 0: a part. buildIndex: build index data while writing.
    virtual void open(const char* path, bam_header_rec* header, int writeHeader, int buildIndex) {
        this->buildIndex = buildIndex;
    }
    virtual void close() = 0;
    // The bytes written for the record.
    virtual int write(bam1_t* record) = 0;
    virtual void setThreadPool(thread_coop* pool) = 0;

    std::string path;
    std::string fileName;
    int writeHeader = 0;
    int buildIndex = 1;
    int level = -1;
    std::unique_ptr<WriterDataImpl> data;  // a part's data after close
    std::map<std::string, std::string> options;
};

class BamWriter : public Bamsink {
public:
    BamWriter(const std::string& path, const std::map<std::string, std::string>& options);
    // Releases an open file without finishing it (no index is saved).
    ~BamWriter() override;

    void open(const char* path, bam_header_rec* header, int writeHeader, int buildIndex) override;
    // Without an open file: close and setThreadPool do nothing, write throws.
    void close() override;
    int write(bam1_t* record) override;
    void setThreadPool(thread_coop* pool) override;

    // The stream reports a block written: `seq` its sequence number,
    // `coffset` its file address. Fixes the offsets of the block's entries.
    // The number of entries left pending, 0 after handing them on.
    int blockWritten(int64_t seq, int64_t coffset);

    std::unique_ptr<BAMHandle> out;
    bam_header_rec* header = nullptr;  // not owned
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> indexBuilder;  // destroyed before the index it stores its count into
    BamIndexData pending;
    thread_coop* pool = nullptr;
    std::map<int64_t, std::deque<BamIndexData::Entry>> byBlock;

private:
    void addIndexEntry(int32_t tid, int32_t beg, int32_t end, int32_t flag);
    void flushIndexEntries(long at);
    void flushBlocks();
    void releaseFile();
    void rethrowFailure();
    static void onBlockWritten(void* writer, uint64_t seq, uint64_t address);

    // A failure inside the stream's block report, kept until control is
    // back in a writer call: exceptions never cross the BGZF layer.
    std::exception_ptr failure;
};

// The "bam_compression" of a writer's `options`: 0 to 9, -1 when absent; any
// other text throws std::invalid_argument naming the output `path`.
int bamCompressionLevel(const std::string& path, const std::map<std::string, std::string>& options);

// Opens a BAM file for writing (mode "w", or "w<level>" for a level >= 0)
// into *out. Without writeHeader the file is a part, created anew and
// exclusively (base/PartFile.h) whatever stood at its name. With writeHeader
// and a header, writes the header; with buildIndex as well, makes *index
// (saved to indexPath by its finish) and *indexBuilder starting right after
// the header. Throws std::runtime_error
// "Failed to create bam index, contig length out of range\n" before creating
// the file when a contig is too long for the index.
void openBamOutput(const char* path, bam_header_rec* header, int writeHeader, int level, BAMHandle** out,
                   const char* indexPath, BamIndex** index, BamIndexHelper** indexBuilder, int buildIndex);
