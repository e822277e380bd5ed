#include "readdata/cram/CramWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/ErrorMessage.h"
#include "base/RunFiles.h"
#include "base/coop/thread_coop.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/cram/CRAMImpl.h"
#include "readdata/cram/CramEntry.h"
#include "readdata/cram/container/cram_encode.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/iohandle/OpenToRead.h"

namespace {

// The name rule of an output's indexes: the option when given, none for
// standard output, else both beside the output (null).
const char* indexName(const std::string& indexFile, const std::string& output) {
    if (!indexFile.empty()) return indexFile.c_str();
    return output == "-" ? "" : nullptr;
}

// Takes back what a failed writer created: the output (not standard output)
// and its index files.
// Gives up an output: the container being filled is dropped, the file gets
// no end-of-file container, and the output and its indexes are removed.
void discardOutput(std::unique_ptr<CRAMImpl> file, std::unique_ptr<CramIndexHelper> indexHelper,
                   const std::string& output) {
    if (file) {
        if (file->fd) {
            if (cram_container* c = cramCurrentContainer(file->fd)) {
                cramDetachContainer(file->fd);
                cramFreeContainer(c, file->fd);
            }
            cramAbandon(file->fd);
        }
        try {
            file->close();
        } catch (const std::exception&) {
        }
    }
    if (output != "-") removeCreatedFile(output);
    if (indexHelper) {
        if (!indexHelper->craiName.empty()) removeCreatedFile(indexHelper->craiName);
        if (!indexHelper->baiName.empty()) removeCreatedFile(indexHelper->baiName);
    }
}

// A container that cannot be encoded or written: it is dropped, and the
// file gets no end-of-file container after the loss.
void dropContainer(cram_container* c, cram_fd* fd) {
    cramFreeContainer(c, fd);
    cramAbandon(fd);
}

[[noreturn]] void failContainer(cram_container* c, cram_fd* fd, const char* message) {
    dropContainer(c, fd);
    throw std::runtime_error(errorMessage("%s", message));
}

// Containers queued for encoding or being encoded on each pool, and the
// writers encoding there, over every writer that uses it. Readers outrun
// encoding, so a writer alone would keep a container per pool thread
// waiting; with one writer per walking thread (the parts of a sharded
// output) that would be a number of containers, and of queued records,
// growing with the square of the thread count. Every container holds its
// records while it fills, waits and is converted (30 MB for 100,000 reads
// of 100 bases). The writers of a pool share one budget instead: the pool's
// threads plus one, less one for each writer's container being filled. A
// writer over the budget encodes its container itself (in order after the
// ones it has in flight, its block compression spread over the pool), so
// none waits for another's work and every thread stays busy; a close
// queues its last container all the same.
struct PoolQueues {
    std::mutex mutex;
    std::unordered_map<const thread_coop*, int> queued;
    std::unordered_map<const thread_coop*, int> writers;
};

PoolQueues& poolQueues() {
    static PoolQueues q;
    return q;
}

// Counts a container in on `pool`: refused when the pool's budget is spent,
// unless `always`.
bool takeQueueSlot(const thread_coop* pool, int budget, bool always) {
    PoolQueues& q = poolQueues();
    std::lock_guard<std::mutex> lock(q.mutex);
    int& n = q.queued[pool];
    if (n >= budget && !always) return false;
    ++n;
    return true;
}

int queueBudget(const thread_coop* pool) {
    PoolQueues& q = poolQueues();
    std::lock_guard<std::mutex> lock(q.mutex);
    auto it = q.writers.find(pool);
    const int writers = it == q.writers.end() ? 0 : it->second;
    return std::max(1, int(pool->threads.size()) + 1 - writers);
}

void countWriter(const thread_coop* pool, int step) {
    PoolQueues& q = poolQueues();
    std::lock_guard<std::mutex> lock(q.mutex);
    int& n = q.writers[pool];
    n += step;
    if (n <= 0) q.writers.erase(pool);
}

void returnQueueSlot(const thread_coop* pool) {
    PoolQueues& q = poolQueues();
    std::lock_guard<std::mutex> lock(q.mutex);
    auto it = q.queued.find(pool);
    if (it != q.queued.end() && --it->second <= 0) q.queued.erase(it);
}

}  // namespace

void CramData::clear() {
    for (cram_container* c : containers) cramFreeContainer(c);
    containers.clear();
    entries.clear();
}

// ---------------------------------------------------------------------------
// CramWriter

struct CramWriter::Block {
    std::future<void> done;
    cram_fd* fd = nullptr;
    cram_container* c = nullptr;
    int result = 0;
};

struct CramWriter::EncodePool {
    EncodePool(cram_fd* f, thread_coop* p) : fd(f), pool(p) { countWriter(pool, 1); }
    ~EncodePool() { countWriter(pool, -1); }
    EncodePool(const EncodePool&) = delete;
    EncodePool& operator=(const EncodePool&) = delete;

    cram_fd* fd = nullptr;
    thread_coop* pool = nullptr;
    std::vector<std::unique_ptr<Block>> blocks;
    std::deque<Block*> inFlight;  // oldest first
    std::deque<Block*> free;
};

CramWriter::CramWriter(const std::string& p, FastaReference* ref, const std::map<std::string, std::string>& opts,
                       int64_t limit, const std::string& index)
    : Bamsink(p, opts), reference(ref), basesPerContainer(limit), indexFile(index) {}

CramWriter::~CramWriter() {
    if (file || encoders) abandonFile();
}

void CramWriter::abandonInFlight() {
    if (!encoders) return;
    // Every task still uses its Block and container: wait for each, write
    // none of them.
    while (!encoders->inFlight.empty()) {
        Block* b = encoders->inFlight.front();
        encoders->inFlight.pop_front();
        try {
            encoders->pool->serve_until_ready(b->done);
            b->done.get();
        } catch (...) {
        }
        cramFreeContainer(b->c, b->fd);
        b->c = nullptr;
    }
    encoders.reset();
}

void CramWriter::abandonFile() {
    abandonInFlight();
    discardOutput(std::move(file), std::move(indexHelper), fileName);
    pending.clear();
}

void CramWriter::open(const char* p, bam_header_rec* h, int writeHdr, int build) {
    if (file || encoders) abandonFile();
    fileName = p ? p : path;
    header = h;
    writeHeader = writeHdr;
    buildIndex = build;
    headerFailed = false;
    lastRefId = -2;
    baseCount = 0;
    pending.clear();
    if (!reference) throw std::invalid_argument(errorMessage("CramWriter: cram output requires reference"));
    try {
        if (writeHeader && buildIndex)
            indexHelper =
                std::make_unique<CramIndexHelper>(fileName, h ? int(h->n_targets) : 0, indexName(indexFile, fileName));
        auto f = std::make_unique<CRAMImpl>(fileName.c_str());
        // A part (no header) is created anew whatever stood at its name.
        f->openFile(writeHeader ? "w" : "wx");
        file = std::move(f);
        file->setReference(reference);
        file->setOptions(options);
        // A part's containers wait while its shard is walked, one per
        // walking thread: they keep their slices converted.
        if (!writeHeader) cramSetConvertEarly(file->fd, true);
        if (h) {
            file->setHeader(h);
            // A header that did not reach the file fails the first container
            // written after it and the close.
            if (writeHeader && file->writeHeader() < 0) headerFailed = true;
            file->setHeader(nullptr);
        }
    } catch (...) {
        abandonFile();
        throw;
    }
}

int CramWriter::write(bam1_t* record) {
    if (!file) throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", fileName.c_str(), "file not open"));
    cram_fd* fd = file->fd;
    if (record->core.tid != lastRefId) {
        flush(fd);
        lastRefId = record->core.tid;
    }
    const int rc = file->writeRecord(record);
    baseCount += record->core.l_qseq;
    if (rc < 0) {
        cramAbandon(fd);
        throw std::runtime_error(
            errorMessage("Failed to write to cram file %s: %s\n", fileName.c_str(), cramErrorText(fd)));
    }
    cram_container* c = cramCurrentContainer(fd);
    if (baseCount >= basesPerContainer || (c && cramContainerFull(c))) return flush(fd);
    return rc;
}

int CramWriter::flush(cram_fd* fd, bool final) {
    cram_container* c = cramCurrentContainer(fd);
    if (!c) return 0;
    cramDetachContainer(fd);
    baseCount = 0;
    int finished = -1;
    try {
        finished = cramFinishContainer(fd, c);
    } catch (...) {
        dropContainer(c, fd);
        throw;
    }
    if (finished < 0) failContainer(c, fd, "CramWriter: Failed to encode container");
    if (encoders) {
        thread_coop* pool = encoders->pool;
        if (encoders->free.empty() && final) {
            encoders->blocks.push_back(std::make_unique<Block>());
            encoders->free.push_back(encoders->blocks.back().get());
        }
        bool queued = true;
        try {
            if (encoders->free.empty()) completeOldest();
            if (!takeQueueSlot(pool, queueBudget(pool), final)) {
                while (!encoders->inFlight.empty()) completeOldest();
                queued = false;
            }
        } catch (...) {
            cramFreeContainer(c, fd);
            throw;
        }
        if (!queued) {
            if (cramEncodeContainer(fd, c) < 0) failContainer(c, fd, "CramWriter: Failed to encode container");
            writeEncoded(c);
            return 0;
        }
        Block* b = encoders->free.front();
        encoders->free.pop_front();
        b->fd = fd;
        b->c = c;
        b->result = 0;
        try {
            b->done = pool->submit([b, pool] {
                struct Slot {
                    const thread_coop* pool;
                    ~Slot() { returnQueueSlot(pool); }
                } slot{pool};
                b->result = cramEncodeContainer(b->fd, b->c);
            });
        } catch (...) {
            returnQueueSlot(pool);
            b->c = nullptr;
            encoders->free.push_back(b);
            cramFreeContainer(c, fd);
            throw;
        }
        encoders->inFlight.push_back(b);
        return 0;
    }
    if (cramEncodeContainer(fd, c) < 0) failContainer(c, fd, "CramWriter: Failed to encode container");
    writeEncoded(c);
    return 0;
}

int CramWriter::queueBudget(const thread_coop* pool) { return ::queueBudget(pool); }

int CramWriter::queuedContainers(const thread_coop* pool) {
    PoolQueues& q = poolQueues();
    std::lock_guard<std::mutex> lock(q.mutex);
    auto it = q.queued.find(pool);
    return it == q.queued.end() ? 0 : it->second;
}

void CramWriter::completeOldest() {
    Block* b = encoders->inFlight.front();
    encoders->inFlight.pop_front();
    encoders->pool->serve_until_ready(b->done);
    cram_container* c = b->c;
    cram_fd* fd = b->fd;
    b->c = nullptr;
    encoders->free.push_back(b);
    try {
        b->done.get();
    } catch (...) {
        dropContainer(c, fd);
        throw;
    }
    if (b->result < 0) failContainer(c, fd, "CramWriter: Failed to encode container");
    writeEncoded(c);
}

void CramWriter::writeEncoded(cram_container* c) {
    cram_fd* fd = file->fd;
    if (buildIndex) file->collectIndexEntries(c, pending.entries);
    const bool whole = writeHeader != 0;
    if (headerFailed) {
        // The header did not reach the file: no container may follow it.
        const std::string message =
            errorMessage("CramWriter: Failed to flush container to %s: %s\n", fileName.c_str(), cramErrorText(fd));
        dropContainer(c, fd);
        throw std::runtime_error(message);
    }
    if (cramWriteContainer(fd, c, whole) < 0) {
        // The file and the system's reason (a full disk, most often), read
        // before the file is abandoned.
        const std::string message =
            errorMessage("CramWriter: Failed to write to cram file %s: %s\n", fileName.c_str(), cramErrorText(fd));
        dropContainer(c, fd);
        throw std::runtime_error(message);
    }
    if (!whole) {
        pending.containers.push_back(c);
        return;
    }
    cramFreeContainer(c, fd);
    if (indexHelper) {
        for (const CramIndexHelper::Entry& e : pending.entries) indexHelper->add(e);
    }
    pending.entries.clear();
}

void CramWriter::setThreadPool(thread_coop* pool) {
    if (encoders) {
        try {
            while (!encoders->inFlight.empty()) completeOldest();
        } catch (...) {
            abandonInFlight();
            throw;
        }
        encoders.reset();
    }
    if (file && file->fd) cramSetEncodePool(file->fd, nullptr);
    // A pool without workers would only queue tasks for this thread to run
    // later: encode here at once instead.
    if (!pool || pool->threads.empty() || !file) return;
    encoders = std::make_unique<EncodePool>(file->fd, pool);
    cramSetEncodePool(file->fd, pool);
    for (size_t i = 0; i < pool->threads.size(); ++i) {
        encoders->blocks.push_back(std::make_unique<Block>());
        encoders->free.push_back(encoders->blocks.back().get());
    }
}

void CramWriter::close() {
    if (!file) return;
    try {
        flush(file->fd, true);
        setThreadPool(nullptr);
        if (headerFailed) cramAbandon(file->fd);
        // close throws when the last bytes or the end-of-file container
        // cannot be written; the codec file is gone either way.
        std::unique_ptr<CRAMImpl> f = std::move(file);
        f->close();
        if (indexHelper) {
            indexHelper->finish();
            indexHelper.reset();
        }
    } catch (...) {
        abandonFile();
        throw;
    }
    if (!writeHeader) {
        auto d = std::make_unique<CramData>();
        d->entries.swap(pending.entries);
        d->containers.swap(pending.containers);
        data = std::move(d);
    }
    pending.clear();
}

// ---------------------------------------------------------------------------
// ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& p, FastaReference* ref,
                                       const std::map<std::string, std::string>& opts, const std::string& index)
    : ParallelBamsink(p, opts), reference(ref), indexFile(index) {}

ParallelCramWriter::~ParallelCramWriter() {
    if (opened && !finished) abandon();
}

void ParallelCramWriter::abandon() { discardOutput(std::move(file), std::move(indexHelper), path); }

void ParallelCramWriter::open(bam_header_rec* header) {
    if (!reference) throw std::invalid_argument(errorMessage("CramWriter: cram output requires reference"));
    opened = true;
    try {
        auto f = std::make_unique<CRAMImpl>(path.c_str());
        f->openFile("w");
        file = std::move(f);
        file->setReference(reference);
        file->setOptions(options);
        file->setHeader(header);
        // Reported by the first merge, or by finish when nothing is merged:
        // no container may follow a header that did not reach the file.
        if (file->writeHeader() < 0) headerFailed = true;
        file->setHeader(nullptr);
        indexHelper = std::make_unique<CramIndexHelper>(path, int(header->n_targets), indexName(indexFile, path));
    } catch (...) {
        abandon();
        throw;
    }
}

void ParallelCramWriter::mergeResult(Result* result) {
    std::unique_ptr<Result> owner(result);
    if (!file) throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", path.c_str(), "file not open"));
    const char* part = result->path.c_str();
    errno = 0;
    std::unique_ptr<IOHandle> in(openToReadOrErrno(part, ReadRole(readkind::kPartial)));
    if (!in) throw std::invalid_argument(errorMessage("Failed to open file %s, %s\n", part, strerror(errno)));
    if (auto* data = dynamic_cast<CramData*>(result->data.get())) {
        size_t entry = 0;
        for (cram_container* c : data->containers) {
            // A container's data starts where the entry of its first slice
            // says; without entries the part is read in order.
            const int64_t offset = entry < data->entries.size() ? data->entries[entry].containerOffset : -1;
            entry += size_t(cramContainerSlices(c));
            if (headerFailed || file->writeContainer(c, offset, in.get(), indexHelper.get()) < 0) {
                in->close();
                throw std::invalid_argument(
                    errorMessage("Failed to merge tmp file %s, %s\n", part, cramErrorText(file->fd)));
            }
        }
    }
    in->close();
    removeCreatedFile(part);
}

void ParallelCramWriter::finish() {
    if (finished || !opened) return;
    try {
        if (!file) throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", path.c_str(), "file not open"));
        if (headerFailed) {
            cramAbandon(file->fd);
            throw std::runtime_error(
                errorMessage("Failed to write to cram file %s: %s\n", path.c_str(), cramErrorText(file->fd)));
        }
        // The end-of-file container first: an index is written only for a
        // complete file.
        std::unique_ptr<CRAMImpl> f = std::move(file);
        f->close();
        indexHelper->finish();
        indexHelper.reset();
    } catch (...) {
        abandon();
        throw;
    }
    finished = true;
}
