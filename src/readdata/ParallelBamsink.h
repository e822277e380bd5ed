#pragma once
// Sharded read writers: the parts that worker threads write per shard (see
// Bamsink.h, part mode) joined into one output in shard order, with one
// index.
//
// The BAM kind joins without recompressing: BGZF blocks are self-contained,
// so each part's blocks are copied byte for byte behind the previous ones,
// minus the part's own end-of-file block, and the part's index data is merged
// with every virtual offset moved by the bytes that precede the part. One
// writer thread does the output writes, fed through a fixed set of buffers,
// so the merging thread reads the next part while earlier bytes are written.
//
// Calling order: open once, mergeResult once per shard in shard order,
// finish once (again: nothing; the destructor calls it). All three run on
// one thread at a time.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/WriterData.h"

class BamIndex;
class BamIndexHelper;
class FastaReference;
struct bam_header_rec;

class ParallelBamsink {
public:
    // One shard's contribution: its part file and the part writer's data
    // (taken from Bamsink::data after close; owned, may be null).
    class Result {
    public:
        Result() = default;
        Result(const std::string& p, std::unique_ptr<WriterDataImpl> d) : path(p), data(std::move(d)) {}
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        virtual ~Result() = default;

        std::string path;
        std::unique_ptr<WriterDataImpl> data;
    };

    // A ParallelBamWriter when `format` is "bam", else the sharded writer of
    // the registered kind of that format (any case; readdata/AlignmentKind.h),
    // a ParallelCramWriter for "cram"; other formats fail with
    // std::invalid_argument.
    static ParallelBamsink* create(const std::string& path, FastaReference* reference,
                                   const std::map<std::string, std::string>& options, const std::string& format);

    ParallelBamsink(const std::string& path, const std::map<std::string, std::string>& options);
    ParallelBamsink(const ParallelBamsink&) = delete;
    ParallelBamsink& operator=(const ParallelBamsink&) = delete;
    virtual ~ParallelBamsink() = default;

    // Creates the output and writes the header.
    virtual void open(bam_header_rec* header) = 0;
    // Appends one shard's part (deleting the part file) and takes ownership
    // of `result`.
    virtual void mergeResult(Result* result) = 0;
    // Ends the output and saves the index.
    virtual void finish() = 0;

    std::string path;  // "-" is standard output
    int level = -1;    // "bam_compression", -1 when absent
    std::map<std::string, std::string> options;
    // The run's private temporary directory, where open stages the header;
    // empty: open makes a private directory of its own under $TMPDIR (or
    // /tmp) and removes it again.
    std::string tempDir;
};

// A FIFO of pointers (not owned) with a capacity; pushing null closes it.
template <typename T>
class BlockingQueue {
public:
    explicit BlockingQueue(size_t cap) : capacity(cap) {}

    // null closes the queue and wakes every waiter; otherwise waits while
    // the queue is full, then appends.
    void push(T* item) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!item) {
            closed = true;
            notEmpty.notify_all();
            notFull.notify_all();
            return;
        }
        notFull.wait(lock, [this] { return items.size() < capacity || closed; });
        items.push_back(item);
        notEmpty.notify_one();
    }
    // The front item; null once the queue is empty and closed.
    T* pop() {
        std::unique_lock<std::mutex> lock(mutex);
        notEmpty.wait(lock, [this] { return !items.empty() || closed; });
        if (items.empty()) return nullptr;
        T* item = items.front();
        items.pop_front();
        notFull.notify_one();
        return item;
    }

private:
    std::deque<T*> items;
    std::mutex mutex;
    std::condition_variable notFull, notEmpty;
    size_t capacity;
    bool closed = false;
};

// The writer thread of a sharded output and its buffers.
class AsyncWriteHelper {
public:
    struct Buffer {
        static constexpr int kCapacity = 262144;
        Buffer() : data(new char[kCapacity]) {}

        std::unique_ptr<char[]> data;
        int capacity = kCapacity;
        int count = 0;    // bytes filled
        int written = 0;  // bytes the writer thread wrote of them
        int error = 0;    // errno of a short write
    };
    static constexpr int kBuffers = 16;

    // Starts the writer thread on `out` (not owned).
    AsyncWriteHelper(FILE* out, const std::string& path);
    // Stops the thread when stop was not called; errors are dropped.
    ~AsyncWriteHelper();
    AsyncWriteHelper(const AsyncWriteHelper&) = delete;
    AsyncWriteHelper& operator=(const AsyncWriteHelper&) = delete;

    // A free buffer (waits for one). Throws std::runtime_error "Failed to
    // write to file %s, %s\n" when the buffer's previous write fell short.
    Buffer* getBuffer();
    // Queues a filled buffer for writing.
    void putBuffer(Buffer* b) { writeQueue.push(b); }
    // Returns a buffer unused, e.g. after a failed read.
    void returnBuffer(Buffer* b);
    // Writes everything queued, joins the thread and releases the buffers;
    // throws like getBuffer for any short write still unreported.
    void stop();
    // The thread body.
    void run();

    FILE* out;
    std::string path;
    // Every buffer; the queues pass them between the two threads.
    std::vector<std::unique_ptr<Buffer>> buffers;
    BlockingQueue<Buffer> freeBuffers{2147483647};
    BlockingQueue<Buffer> writeQueue{2147483647};
    thread_coop pool;

private:
    bool stopped = false;
};

class ParallelBamWriter : public ParallelBamsink {
public:
    ParallelBamWriter(const std::string& path, const std::map<std::string, std::string>& options);
    // Calls finish and discards its failure.
    ~ParallelBamWriter() override;

    void open(bam_header_rec* header) override;
    void mergeResult(Result* result) override;
    void finish() override;

    std::unique_ptr<AsyncWriteHelper> writer;
    FILE* file = nullptr;
    // Output bytes so far without the end-of-file block.
    int64_t written = 0;
    unsigned char eofBlock[28] = {};
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> indexBuilder;  // destroyed before the index it stores its count into
    std::string indexPath;

private:
    void openOutput(bam_header_rec* header);
};
