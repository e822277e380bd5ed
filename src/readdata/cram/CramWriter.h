#pragma once
// CRAM output: `CramWriter` writes one whole CRAM file, or one shard's part
// of a sharded output; `ParallelCramWriter` joins the parts in shard order
// into the output and indexes it (`.crai` and a slice-addressed `.bai`).
//
// A part file holds only the slices' data blocks; the encoded containers
// (compression header, slice headers) stay in memory and travel in the
// shard's result as `CramData`. The join writes each container's headers
// from memory, renumbered to continue the output's record counter, and
// copies its slice data from the part unchanged.
//
// Containers are cut when the reference changes (a container never holds
// two references; reads without coordinates get their own), when the
// codec's container is full (reads per slice x slices per container) and
// when the bases written since the last cut reach the writer's limit. With
// a task pool each container is encoded as a pool task while this thread
// fills the next; encoded containers are written strictly in the order they
// were cut, at most one per pool thread in flight. The writers of one pool
// share a budget of queued containers: the pool's threads plus one, less
// one per writer encoding there (at least one). A writer over the budget
// encodes its container on its own thread: a sharded output's writers hold
// about one container per thread between them, growing with the thread
// count, not with its square. A part converts each slice of the container
// it fills once the next slice starts (cramSetConvertEarly): the container
// of every walking thread holds one slice of record copies, the rest
// converted and compressed. Encoding a container spreads its
// block compression over the same pool. A slice's large scratch buffers
// (raw block data, record table) pass from one container to the next
// through the codec's shared bin, whichever thread fills or encodes them;
// no heap pages are handed back to the system to be faulted in again.
//
// A lost container is never hidden: any failure to encode or write throws
// (with or without a pool), and a file that failed gets no end-of-file
// container; a sharded output that failed is removed with its indexes.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/Bamsink.h"
#include "readdata/ParallelBamsink.h"
#include "readdata/WriterData.h"
#include "readdata/cram/CramIndex.h"

class CRAMImpl;
class FastaReference;
class thread_coop;
struct cram_container;
struct cram_fd;

// What a CRAM part writer hands over at close: one index entry per slice
// written (container offsets are positions in the part file) and the
// encoded containers, whose slice data lies in the part file, in file order.
class CramData : public WriterDataImpl {
public:
    CramData() = default;
    CramData(const CramData&) = delete;
    CramData& operator=(const CramData&) = delete;
    ~CramData() override { clear(); }

    // Frees every kept container and empties the entry queue.
    void clear();

    std::deque<CramIndexHelper::Entry> entries;
    std::vector<cram_container*> containers;  // owned
};

class CramWriter : public Bamsink {
public:
    static constexpr int64_t kBasesPerContainer = 10485760;

    // `options` without "bases_per_container" and "output_index_file": the
    // "cram_write_options" keys (and "bam_compression", which CRAM ignores).
    // `indexFile`: where a whole file's index goes ("" beside the output).
    CramWriter(const std::string& path, FastaReference* reference, const std::map<std::string, std::string>& options,
               int64_t basesPerContainer, const std::string& indexFile);
    // An open file is abandoned: no end-of-file container, no index.
    ~CramWriter() override;

    // `path` null: the creation path. writeHeader 1: a whole file starting
    // with `header` (indexed when buildIndex); 0: a shard's part, created
    // anew and exclusively, whose CramData close leaves in `data`.
    void open(const char* path, bam_header_rec* header, int writeHeader, int buildIndex) override;
    // Writes what is pending; a whole file gets its end-of-file container
    // and its indexes. Throws when any container was lost.
    void close() override;
    // 0 or more; throws on a record the codec cannot store and on a failed
    // container.
    int write(bam1_t* record) override;
    // Completes what is in flight, then encodes on `pool` (one container per
    // worker in flight, within the pool's shared budget) or, with no pool or
    // a pool without workers, on the calling thread.
    void setThreadPool(thread_coop* pool) override;
    // Ends the container being filled: encoded at once, or queued on the
    // pool. 0 (failures throw). The final flush of a close queues without
    // waiting for a free slot or the pool's budget, so that this thread
    // encodes the last container while the workers finish the ones before
    // it.
    int flush(cram_fd* fd, bool final = false);
    // Containers queued or being encoded on `pool` by every writer.
    static int queuedContainers(const thread_coop* pool);
    // How many containers the writers encoding on `pool` may queue there
    // between them now.
    static int queueBudget(const thread_coop* pool);

    FastaReference* reference = nullptr;
    int64_t basesPerContainer = kBasesPerContainer;
    int64_t baseCount = 0;  // bases written since the last cut
    int lastRefId = -2;
    std::string indexFile;

    bam_header_rec* header = nullptr;  // not owned
    std::unique_ptr<CRAMImpl> file;
    std::unique_ptr<CramIndexHelper> indexHelper;
    CramData pending;  // entries not yet handed on; in part mode the containers written so far

private:
    struct Block;
    struct EncodePool;

    void completeOldest();
    // Index entries, then the container written; whole files free it, parts
    // keep it. Throws "CramWriter: Failed to flush container to FILE: REASON"
    // after a header that failed, else "CramWriter: Failed to write to cram
    // file FILE: REASON".
    void writeEncoded(cram_container* c);
    // Waits for everything in flight without writing it, then drops the
    // pool state.
    void abandonInFlight();
    void abandonFile();

    std::unique_ptr<EncodePool> encoders;
    bool headerFailed = false;
};

class ParallelCramWriter : public ParallelBamsink {
public:
    // `options` as for CramWriter; `indexFile` names the output's one index
    // ("" for both beside the output).
    ParallelCramWriter(const std::string& path, FastaReference* reference,
                       const std::map<std::string, std::string>& options, const std::string& indexFile);
    // Without a successful finish, the output and its indexes are removed.
    ~ParallelCramWriter() override;

    // Throws std::invalid_argument "CramWriter: cram output requires
    // reference" without a reference.
    void open(bam_header_rec* header) override;
    // Writes the shard's containers (data copied from its part file), indexes
    // them and removes the part.
    void mergeResult(Result* result) override;
    void finish() override;

    FastaReference* reference = nullptr;
    std::string indexFile;
    std::unique_ptr<CRAMImpl> file;
    std::unique_ptr<CramIndexHelper> indexHelper;

private:
    void abandon();

    bool opened = false;
    bool headerFailed = false;
    bool finished = false;
};
