#pragma once
// The block-compressed (BGZF) stream: a series of gzip members of at most
// 64 KiB, each holding at most 65,280 uncompressed bytes, ended by a
// 28-byte empty block. Positions are virtual offsets,
// `block_address << 16 | offset_in_block`.
//
// A writer compresses on the calling thread, or, with setThreadPool, hands
// full blocks to thread_coop tasks and writes the results strictly in
// order. Block addresses are then known only once a block is written:
// pendingOffset() gives a provisional offset, -((seq << 16) + offset), and
// the callback reports (seq, address) for each block as it is written.
//
// A reader checks every block's CRC-32 against the data it inflates to; a
// mismatch is a read error (kChecksumError).
#include <cstdint>
#include <memory>

#include "readdata/iohandle/IOHandle.h"

class thread_coop;
struct libdeflate_compressor;
struct libdeflate_decompressor;

class BGZFHandle : public IOHandle {
public:
    static constexpr int kMaxBlockData = 0xff00;   // uncompressed bytes per block
    static constexpr int kMaxBlockSize = 0x10000;  // compressed bytes per block
    static constexpr int kHeaderSize = 18;
    static constexpr int kEofSize = 28;
    static const uint8_t kEofMarker[kEofSize];

    // `status` bits
    // kOffsetError: a virtual offset whose position within its block lies
    // past the block's data (no reader may go on at the next block).
    enum : int {
        kZlibError = 1,
        kHeaderError = 2,
        kIOError = 4,
        kUsageError = 8,
        kChecksumError = 16,
        kOffsetError = 32
    };
    // What a seek found where it went (landing()).
    enum class Landing { kAtData, kNoBlock, kPastBlock, kFailed };

    struct Block;
    using BlockCallback = void (*)(void* arg, uint64_t seq, uint64_t address);

    // A handle without a stream; openFile or open give it one.
    BGZFHandle();
    // Wraps `inner` (owned from now on); reader or writer as `inner` is.
    explicit BGZFHandle(IOHandle* inner);
    ~BGZFHandle() override;

    IOHandle* clone() override;
    IOHandle* open(const char* path, const char* mode) override;
    int close() override;
    int set_bufsize(size_t n) override;
    ssize_t read(void* dst, size_t n) override;
    ssize_t write(const void* src, size_t n) override;
    // seek(0, SEEK_CUR) is tell; otherwise readers only, SEEK_SET to a
    // virtual offset; 0 on success.
    long seek(long off, int whence) override;
    ssize_t read_until(void* dst, size_t n, char delim) override;
    // The virtual offset of the next byte read (seek(0, SEEK_CUR)).
    uint64_t tell() const { return block_address << 16 | uint64_t(block_offset); }
    // Readers: the next `n` bytes where they lie in the decompressed block,
    // loading the next block when the current one is used up; null when
    // they run past the block's end, at the end of the data and on a
    // failure (read() then copies them across the edge or reports why).
    // The bytes stay valid until the next peek, read or seek: consume()
    // moves past at most the `n` bytes a successful peek() showed and
    // leaves them in place (a used-up block is only set aside; the BAM
    // cursor lends records from it).
    const uint8_t* peek(size_t n) {
        if (block_offset < block_length)
            return size_t(block_length - block_offset) >= n ? block_data.get() + block_offset : nullptr;
        return peekNextBlock(n);
    }
    void consume(size_t n) {
        block_offset += int(n);
        if (block_offset == block_length) leaveBlock();
    }
    int flush() override;
    // Copies the virtual-offset range [begin, end) of another BGZF reader,
    // moving whole blocks without recompressing them. Inserts into `offsets`
    // (when given) the destination virtual offset of `begin` and, when
    // `begin` is inside a block, of the next block's start. 0, -1 for a
    // source that is not BGZF, -2 on a source failure or a source that ends
    // early, -3 on a write failure.
    int copy(IOHandle* src, long begin, long end, std::map<long, long>* offsets = nullptr) override;
    long size() override;
    long mtime() override;
    int error() override;  // the status bits
    const char* strerror() override;

    // Mode with 'r'/'R' reads, else 'w'/'W' writes; the first decimal digit
    // starts the level, 'u' means level 0, 'x' writes a part file (see
    // openIOHandle's mode "wx"). "-" is standard input/output.
    int openFile(const char* path, const char* mode);
    // Flushes the open block when `n` more bytes would not fit in it.
    int reserve(size_t n);
    long pendingOffset();
    // Writers: compress on `pool` (null: on the calling thread), reporting
    // each written block through `on_block`. Queued blocks are written first.
    // The writers of one pool share out two Blocks per worker (at least two
    // each), so their buffers grow with the thread count.
    int setThreadPool(thread_coop* pool, BlockCallback on_block, void* arg);
    // Block buffers a writer on a pool has made so far.
    size_t pooledBlocks() const;
    // Readers: keep the previous block in a one-block cache.
    void setCache(bool on);
    // The pool task: compresses one Block.
    static void compressBlock(Block* block);

    // True when the 18 bytes at `header` start a BGZF block.
    static bool isBlockHeader(const uint8_t* header);
    // Readers, right after a seek (and before any read): loads the block the
    // seek went to and tells what lies there. kAtData: a block starts at the
    // address and its data hold the offset within it (or the address is the
    // end of the data, offset 0); kNoBlock: the bytes there are no block
    // header; kPastBlock: the offset within lies past the block's data;
    // kFailed: a block starts there but does not load (error() and
    // strerror() tell why: a cut block, a checksum).
    Landing landing();
    // 1 when the stream ends with the end-of-file marker, 0 when not, -1
    // when that cannot be read. The read position is kept.
    int checkEOF();

private:
    struct Compressors;
    struct Stats {
        uint64_t seeks = 0, block_reads = 0, cache_stores = 0, cache_hits = 0;
    };

    int initStream();
    const uint8_t* peekNextBlock(size_t n);
    int loadBlock();
    int failLoad(int bit, int code);
    int writeQueued();
    void leaveBlock();
    void storeInCache();
    void swapWithCache();
    int compressCurrent(uint8_t* out);
    int writeCompressed(const uint8_t* data, int size);
    int completeOldest(bool writeIt);
    int drain();
    int copyRawBlocks(BGZFHandle* src, uint64_t stop);

    std::unique_ptr<IOHandle> inner;
    bool inner_closed = false;
    int status = 0;
    int level = -1;
    libdeflate_compressor* deflater = nullptr;  // borrowed from the process's spare compressors
    int deflaterLevel = 0;                      // the level `deflater` was made for
    libdeflate_decompressor* inflater = nullptr;

    std::unique_ptr<uint8_t[]> block_data;
    int block_length = 0;
    int block_offset = 0;
    uint64_t block_address = 0;
    uint64_t next_address = 0;

    std::unique_ptr<uint8_t[]> cache_data;
    int cache_length = 0;
    int64_t cache_address = -1;
    uint64_t cache_next = 0;

    uint64_t blocks_queued = 0;
    uint64_t blocks_written = 0;
    BlockCallback on_block = nullptr;
    void* on_block_arg = nullptr;
    std::unique_ptr<Compressors> compressors;

    Stats stats;
    Stats* stats_parent = nullptr;
};
