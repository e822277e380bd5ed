/*
 * Builds one BAM file from a header and separately compressed parts, without recompressing the
 * parts. Opening stages the header through the BAM writer, copies its blocks to the output and
 * starts a writer thread; each merge then appends one part's bytes through a fixed pool of
 * buffers, and finishing adds the end-of-file block and completes the index. The running count of
 * output bytes ties the two together, since it gives the shift for each part's index offsets.
 * Parts land in the order they are merged, so the caller must merge them in output order.
 */
#include "readdata/ParallelBamsink.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/PartFile.h"
#include "base/RunFiles.h"
#include "readdata/AlignmentKind.h"
#include "readdata/Bamsink.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BamIndex.h"
#include "readdata/bamimpl/BamIndexHelper.h"

namespace {

// Size in bytes of the empty BGZF block that marks the end of a BAM file.
constexpr int kEofSize = 28;
// The header is copied into the output in pieces of this size.
constexpr size_t kHeaderCopy = 16384;

// The header staged in a file created exclusively (mode 0600) inside a
// private directory; removed, with a directory of its own, on destruction.
struct StagedHeader {
    std::string dir;   // private directory made here, or empty
    std::string file;  // the header file, empty until created
    // The file goes first, because rmdir removes only an empty directory.
    ~StagedHeader() {
        if (!file.empty()) removeCreatedFile(file);
        if (!dir.empty()) rmdir(dir.c_str());
    }

    // With an empty tempDir a private directory is made under TMPDIR or /tmp; otherwise the file
    // goes straight into tempDir, which is never removed here.
    void create(const std::string& tempDir, const std::string& output) {
        std::string base = tempDir;
        if (base.empty()) {
            const char* t = std::getenv("TMPDIR");
            std::string pattern = std::string(t && *t ? t : "/tmp") + "/olvex_hdr_XXXXXX";
            if (!makeUniqueDir(pattern))
                throw std::runtime_error(errorMessage("Failed to create temporary directory %s: %s\n", pattern.c_str(),
                                                      std::strerror(errno)));
            dir = pattern;
            base = dir;
        }
        size_t slash = output.find_last_of('/');
        std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
        std::string stem = base + "/" + name + "_-1_";
        // The six extra characters leave room for a unique suffix; a stem too long with it drops
        // the output's name, which is there only to be readable.
        if (stem.size() + 6 > 1023) stem = base + "/_-1_";
        std::string path;
        int fd = createUnique(stem, "", path);
        if (fd < 0)
            throw std::runtime_error(
                errorMessage("Failed to create temporary file %s: %s\n", path.c_str(), std::strerror(errno)));
        ::close(fd);
        // Set only after creation succeeded, so the destructor never removes a file that was not
        // made here.
        file = path;
    }
};

}  // namespace

// The caller owns the returned sink. BAM is matched without regard to case before the other
// alignment kinds are asked.
ParallelBamsink* ParallelBamsink::create(const std::string& path, FastaReference* reference,
                                         const std::map<std::string, std::string>& options, const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return new ParallelBamWriter(path, options);
    if (const AlignmentKind* kind = alignmentKindNamed(format))
        return kind->newParallelWriter(path, reference, options);
    throw std::invalid_argument(
        errorMessage("Output format %s of %s is not supported: only BAM and CRAM output can be written\n",
                     format.c_str(), path.c_str()));
}

ParallelBamsink::ParallelBamsink(const std::string& p, const std::map<std::string, std::string>& opts)
    : path(p), level(bamCompressionLevel(p, opts)), options(opts) {}

// ---------------------------------------------------------------------------
// AsyncWriteHelper

AsyncWriteHelper::AsyncWriteHelper(FILE* o, const std::string& p) : out(o), path(p) {
    // All buffers start out free. This fixed number bounds the memory in use: a producer faster
    // than the disk waits for a buffer to come back.
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(std::make_unique<Buffer>());
        freeBuffers.push(buffers.back().get());
    }
    pool.startWorker([this] { run(); });
}

// An error from stopping is swallowed, as a destructor must not throw; callers who need to know of
// it call stop() themselves.
AsyncWriteHelper::~AsyncWriteHelper() {
    if (!stopped) {
        try {
            stop();
        } catch (...) {
        }
    }
}

// Writer thread: takes filled buffers in queue order, so the bytes reach the file in the order
// they were queued. A null pointer ends it.
void AsyncWriteHelper::run() {
    for (;;) {
        Buffer* b = writeQueue.pop();
        if (!b) return;
        errno = 0;
        size_t n = b->count ? std::fwrite(b->data.get(), 1, size_t(b->count), out) : 0;
        b->written = int(n);
        // A short write is recorded in the buffer instead of thrown, since this thread has no
        // caller to catch it. EIO stands in when errno was not set.
        if (int(n) != b->count) b->error = errno ? errno : EIO;
        freeBuffers.push(b);
    }
}

// Hands out a free buffer, and is also where an earlier failed write surfaces: the error may
// therefore concern data queued several buffers ago.
AsyncWriteHelper::Buffer* AsyncWriteHelper::getBuffer() {
    Buffer* b = freeBuffers.pop();
    if (b->written != b->count) {
        int e = b->error;
        // Reported once: the buffer is healthy again for whoever gets it.
        b->count = b->written = b->error = 0;
        // Goes back before the throw, or the pool would shrink by one buffer with each error.
        freeBuffers.push(b);
        throw std::runtime_error(errorMessage("Failed to write to file %s, %s\n", path.c_str(), std::strerror(e)));
    }
    return b;
}

// For a buffer taken but not queued. Clearing the counts keeps it from looking like a failed
// write.
void AsyncWriteHelper::returnBuffer(Buffer* b) {
    b->count = b->written = b->error = 0;
    freeBuffers.push(b);
}

void AsyncWriteHelper::stop() {
    if (stopped) return;
    stopped = true;
    // The null comes after all queued buffers, so everything pending is written before the thread
    // ends.
    writeQueue.push(nullptr);
    pool.stopWorkers();
    // With the thread gone nothing else adds to this queue, so the null marks its end and the
    // drain below cannot wait forever.
    freeBuffers.push(nullptr);
    int firstError = -1;
    while (Buffer* b = freeBuffers.pop())
        if (b->written != b->count && firstError < 0) firstError = b->error;
    buffers.clear();
    if (firstError >= 0)
        throw std::runtime_error(
            errorMessage("Failed to write to file %s, %s\n", path.c_str(), std::strerror(firstError)));
}

// ---------------------------------------------------------------------------
// ParallelBamWriter

ParallelBamWriter::ParallelBamWriter(const std::string& p, const std::map<std::string, std::string>& opts)
    : ParallelBamsink(p, opts) {}

// Finishes an output the caller did not finish. After an explicit finish() this does nothing,
// because that call has already released the members.
ParallelBamWriter::~ParallelBamWriter() {
    try {
        finish();
    } catch (const std::exception&) {
    }
    // finish releases everything even when it fails; these are for a
    // failure before it could. The writer thread stops before its file
    // closes.
    writer.reset();
    indexBuilder.reset();
    index.reset();
    if (file && file != stdout) std::fclose(file);
}

void ParallelBamWriter::open(bam_header_rec* header) {
    try {
        openOutput(header);
    } catch (...) {
        // A failed open leaves no index to be saved later for an output
        // that was never written.
        indexBuilder.reset();
        index.reset();
        if (file && file != stdout) std::fclose(file);
        // A null file also keeps the destructor's finish() from writing an end-of-file block to an
        // output that failed to open.
        file = nullptr;
        throw;
    }
}

void ParallelBamWriter::openOutput(bam_header_rec* header) {
    indexPath = path + ".bai";
    auto it = options.find("output_index_file");
    if (it != options.end()) indexPath = it->second;

    // The header goes through the BAM writer into a staging file that only
    // this process can reach; its blocks are then copied into the output
    // and the file removed. Nothing is left beside the output (or, for
    // standard output, in the working directory).
    StagedHeader staged;
    staged.create(tempDir, path);
    const std::string& headerPath = staged.file;

    BAMHandle* bamFile = nullptr;
    BamIndex* outputIndex = nullptr;
    BamIndexHelper* builder = nullptr;
    // The index objects made here outlive the staged header: they are kept to collect the offsets
    // of the parts merged later.
    openBamOutput(headerPath.c_str(), header, 1, level, &bamFile, indexPath.c_str(), &outputIndex, &builder, 1);
    std::unique_ptr<BAMHandle> bam(bamFile);
    index.reset(outputIndex);
    indexBuilder.reset(builder);
    // Closing completes the staged file, including its end-of-file marker, before it is read back.
    bam->close();

    std::unique_ptr<FILE, FileCloser> in(std::fopen(headerPath.c_str(), "rb"));
    if (!in)
        throw std::invalid_argument(
            errorMessage("Failed to open file %s, %s\n", headerPath.c_str(), std::strerror(errno)));
    if (std::fseek(in.get(), -long(bam->eofMarkerSize()), SEEK_END) != 0)
        throw std::runtime_error(
            errorMessage("Failed to seek in file %s: %s\n", headerPath.c_str(), std::strerror(errno)));
    // Bytes before the marker, which is also where the first part will start. A staged file of
    // 1000 bytes with a 28-byte marker gives 972.
    written = std::ftell(in.get());
    if (std::fread(eofBlock, 1, kEofSize, in.get()) != size_t(kEofSize))
        throw std::runtime_error(errorMessage("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                              headerPath.c_str(), std::ftell(in.get())));
    if (std::fseek(in.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error(
            errorMessage("Failed to seek in file %s: %s\n", headerPath.c_str(), std::strerror(errno)));

    // The output is opened only once the header has been staged and read back, so a failure there
    // leaves an existing output untouched.
    FILE* o = path == "-" ? stdout : fopenCreated(path);
    if (!o)
        throw std::invalid_argument(errorMessage("Failed to open file %s, %s\n", path.c_str(), std::strerror(errno)));
    file = o;

    std::unique_ptr<char[]> piece(new char[kHeaderCopy]);
    for (int64_t left = written; left > 0;) {
        size_t want = size_t(std::min<int64_t>(left, int64_t(kHeaderCopy)));
        size_t got = std::fread(piece.get(), 1, want, in.get());
        if (got != want)
            throw std::runtime_error(errorMessage("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                                  headerPath.c_str(), std::ftell(in.get())));
        errno = 0;
        if (std::fwrite(piece.get(), 1, got, file) != got)
            throw std::invalid_argument(
                errorMessage("Failed to write to file %s, %s\n", path.c_str(), std::strerror(errno ? errno : EIO)));
        left -= int64_t(got);
    }
    // Started after the header is copied, because from here on the thread writes to the same
    // stream.
    writer = std::make_unique<AsyncWriteHelper>(file, path);
}

// Takes ownership of the result and appends its part file. The part is removed only after all of
// it was read and queued; on an error it stays on disk.
void ParallelBamWriter::mergeResult(Result* result) {
    std::unique_ptr<Result> owner(result);
    auto* data = dynamic_cast<BamIndexData*>(result->data.get());
    // The shift is where the part's first byte lands.
    if (indexBuilder) indexBuilder->mergeIndexData(data, written << 16);

    const char* part = result->path.c_str();
    int fd = ::open(part, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(errorMessage("Failed to open file %s: %s\n", part, std::strerror(errno)));
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0)
        throw std::runtime_error(errorMessage("Failed to get stat for file %s: %s\n", part, std::strerror(errno)));
    if (st.st_size < kEofSize) throw std::runtime_error(errorMessage("Corrupted file %s\n", part));

    // The part's own end-of-file block stays behind.
    int64_t size = int64_t(st.st_size) - kEofSize;
    written += size;
    int64_t copied = 0;
    while (copied < size) {
        AsyncWriteHelper::Buffer* b = writer->getBuffer();
        size_t want = size_t(std::min<int64_t>(size - copied, b->capacity));
        ssize_t n;
        // A read broken off by a signal is repeated. One that returns fewer bytes than asked is
        // fine, as the loop advances by what it got.
        do {
            n = ::read(fd, b->data.get(), want);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The part is shorter than its size said, or unreadable.
            writer->returnBuffer(b);
            throw std::runtime_error(
                errorMessage("Failed to read file %s, corrupted/truncated file at offset %ld\n", part, long(copied)));
        }
        b->count = int(n);
        // Until the thread has written it, the buffer counts as incomplete; written equals count
        // only after a full write.
        b->written = 0;
        b->error = 0;
        writer->putBuffer(b);
        copied += n;
    }
    removeCreatedFile(part);
}

// Each member is moved out or cleared before use, so a second call finds nothing to do. The first
// failure is kept while the remaining steps still release their resources, and it is thrown at the
// end.
void ParallelBamWriter::finish() {
    std::exception_ptr failure;
    if (writer) {
        std::unique_ptr<AsyncWriteHelper> w = std::move(writer);
        try {
            // Stopping first puts all queued part data ahead of the end-of-file block and leaves
            // this thread the only user of the stream.
            w->stop();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (file) {
        FILE* f = file;
        file = nullptr;
        try {
            // The final byte count, as a virtual offset, closes the last contig's index data.
            if (indexBuilder) indexBuilder->finishContig(uint64_t(written) << 16, false);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        errno = 0;
        // The flush brings out errors in buffered data, which matters for standard output since it
        // is not closed here.
        bool wrote = std::fwrite(eofBlock, 1, kEofSize, f) == size_t(kEofSize) && std::fflush(f) == 0;
        int writeErr = errno ? errno : EIO;
        // Standard output stays open for the process; a file is closed.
        int closed = 0, closeErr = 0;
        if (f != stdout) {
            errno = 0;
            closed = std::fclose(f);
            // Closing can fail too, for instance when delayed data cannot be stored, so its result
            // is checked on its own.
            closeErr = errno ? errno : EIO;
        }
        if (!failure && !wrote)
            failure = std::make_exception_ptr(std::invalid_argument(
                errorMessage("Failed to write to file %s, %s\n", path.c_str(), std::strerror(writeErr))));
        if (!failure && closed != 0)
            failure = std::make_exception_ptr(std::runtime_error(
                errorMessage("Failed to close file %s: %s\n", path.c_str(), std::strerror(closeErr))));
    }
    if (indexBuilder) {
        std::unique_ptr<BamIndexHelper> b = std::move(indexBuilder);
        b->finish();
    }
    if (index) {
        std::unique_ptr<BamIndex> i = std::move(index);
        // No index for an output that failed: it would describe bytes the
        // file does not hold.
        if (!failure) i->finish();
    }
    if (failure) std::rethrow_exception(failure);
}
