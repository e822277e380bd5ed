#include "readdata/bgzfhandle/BGZFHandle.h"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Crc32.h"
#include "base/Printer.h"
#include "base/coop/thread_coop.h"
#include "readdata/iohandle/OpenToRead.h"
#include "readdata/iohandle/POSIXIOHandle.h"

const uint8_t BGZFHandle::kEofMarker[BGZFHandle::kEofSize] = {
    0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0x06, 0x00, 0x42, 0x43,
    0x02, 0x00, 0x1b, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

constexpr int kTrailerSize = 8;
constexpr size_t kInnerBufferSize = 65536;

const uint8_t kBlockHeader[BGZFHandle::kHeaderSize] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                       0xff, 0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x00, 0x00};

void put16(uint8_t* p, uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}

void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

uint32_t get16(const uint8_t* p) { return p[0] | (uint32_t)p[1] << 8; }

uint32_t get32(const uint8_t* p) { return get16(p) | get16(p + 2) << 16; }

// Compressed bytes of one block, per thread: reading blocks and compressing
// without a pool reuse it for the thread's life.
uint8_t* scratch() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer.reset(new uint8_t[BGZFHandle::kMaxBlockSize]);
    return buffer.get();
}

// libdeflate's levels run to 12; zlib's default (-1) is its level 6.
int deflateLevel(int level) { return level < 0 || level > 9 ? 6 : level; }

// libdeflate compressors keep nothing from one call to the next, and making
// one (hundreds of kilobytes) costs more than compressing a short output, as
// the part file of a small shard is: handles borrow them from here and give
// them back. A bounded number is kept; the rest are freed.
class SpareDeflaters {
public:
    libdeflate_compressor* take(int lvl) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = spare_.size(); i-- > 0;) {
                if (spare_[i].first != lvl) continue;
                libdeflate_compressor* c = spare_[i].second;
                spare_.erase(spare_.begin() + ptrdiff_t(i));
                return c;
            }
        }
        return libdeflate_alloc_compressor(lvl);
    }
    void give(libdeflate_compressor* c, int lvl) {
        if (!c) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (spare_.size() < kKept) {
                spare_.emplace_back(lvl, c);
                return;
            }
        }
        libdeflate_free_compressor(c);
    }

private:
    static constexpr size_t kKept = 32;
    std::mutex mutex_;
    std::vector<std::pair<int, libdeflate_compressor*>> spare_;
};

// Never destroyed: handles that outlive static destruction still give back.
SpareDeflaters& spareDeflaters() {
    static auto* spare = new SpareDeflaters;
    return *spare;
}

// The compressor of the calling thread for `lvl`, kept for the thread's
// life (given back to the spares when it ends): pool tasks compress with
// their worker's, so a pool holds one per worker, not one per queued block
// of every writer. Null when none can be made.
libdeflate_compressor* threadDeflater(int lvl) {
    struct Held {
        libdeflate_compressor* deflater = nullptr;
        int level = 0;
        ~Held() { spareDeflaters().give(deflater, level); }
    };
    thread_local Held held;
    if (!held.deflater || held.level != lvl) {
        spareDeflaters().give(held.deflater, held.level);
        held.deflater = spareDeflaters().take(lvl);
        held.level = lvl;
    }
    return held.deflater;
}

// Writes one whole block (header, raw deflate, CRC-32, ISIZE) into `out`,
// which holds kMaxBlockSize bytes. Returns the block size, -1 when the data
// does not fit.
int encodeBlock(libdeflate_compressor* deflater, const uint8_t* data, int length, uint8_t* out) {
    memcpy(out, kBlockHeader, BGZFHandle::kHeaderSize);
    size_t room = BGZFHandle::kMaxBlockSize - BGZFHandle::kHeaderSize - kTrailerSize;
    size_t packed = libdeflate_deflate_compress(deflater, data, length, out + BGZFHandle::kHeaderSize, room);
    if (packed == 0) return -1;
    int total = BGZFHandle::kHeaderSize + packed + kTrailerSize;
    put32(out + BGZFHandle::kHeaderSize + packed, crc32Update(0, data, length));
    put32(out + BGZFHandle::kHeaderSize + packed + 4, length);
    put16(out + 16, total - 1);
    return total;
}

bool dumpStatsEnabled() {
    static const bool enabled = getenv("BGZF_DUMPSTAT") != nullptr;
    return enabled;
}

std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

size_t workerCount(thread_coop* pool) { return pool->threads.size(); }

// Writers compressing on each pool. A sharded output has one writer per
// walking thread; two Blocks per worker for each of them would be a number
// of Blocks growing with the square of the thread count, where the writers
// of a pool together only need to keep its workers supplied.
struct PoolWriters {
    std::mutex mutex;
    std::unordered_map<const thread_coop*, size_t> count;
};

PoolWriters& poolWriters() {
    static PoolWriters* writers = new PoolWriters;
    return *writers;
}

size_t writersOn(const thread_coop* pool) {
    PoolWriters& w = poolWriters();
    std::lock_guard<std::mutex> lock(w.mutex);
    auto it = w.count.find(pool);
    return it == w.count.end() ? 0 : it->second;
}

void countWriter(const thread_coop* pool, bool joins) {
    PoolWriters& w = poolWriters();
    std::lock_guard<std::mutex> lock(w.mutex);
    size_t& n = w.count[pool];
    n = joins ? n + 1 : n - 1;
    if (n == 0) w.count.erase(pool);
}

}  // namespace

struct BGZFHandle::Block {
    std::future<void> done;
    std::unique_ptr<uint8_t[]> input{new uint8_t[kMaxBlockSize]};
    std::unique_ptr<uint8_t[]> output{new uint8_t[kMaxBlockSize]};
    int length = 0;
    int result = 0;  // compressed size; -1 when compression failed; 0 once written
    int level = 0;   // compressed with the worker's compressor of this level

    explicit Block(int lvl) : level(lvl) {}
};

struct BGZFHandle::Compressors {
    explicit Compressors(thread_coop* p) : pool(p) { countWriter(pool, true); }
    ~Compressors() { countWriter(pool, false); }
    Compressors(const Compressors&) = delete;
    Compressors& operator=(const Compressors&) = delete;

    // Made as the queue needs them: up to two per worker shared out among
    // the pool's writers, at least two each.
    size_t maxBlocks() const {
        return std::max<size_t>(2, 2 * workerCount(pool) / std::max<size_t>(1, writersOn(pool)));
    }

    thread_coop* pool = nullptr;
    std::vector<std::unique_ptr<Block>> blocks;
    std::deque<Block*> queued;  // compression queued or running, oldest first
    std::deque<Block*> free;
};

bool BGZFHandle::isBlockHeader(const uint8_t* h) {
    return h[0] == 31 && h[1] == 139 && h[2] == 8 && (h[3] & 4) && h[10] == 6 && h[12] == 'B' && h[13] == 'C' &&
           h[14] == 2;
}

BGZFHandle::BGZFHandle() : block_data(new uint8_t[kMaxBlockSize]) { assert(compressBound(0xff00) < 0x10000); }

BGZFHandle::BGZFHandle(IOHandle* in) : BGZFHandle() {
    inner.reset(in);
    rw_mode = in->isWriter();
    shared = in->isShared();
    err = in->error();
    if (initStream() < 0) status |= kZlibError;
    inner->set_bufsize(kInnerBufferSize);
}

BGZFHandle::~BGZFHandle() {
    if (inner && !inner_closed) {
        try {
            close();
        } catch (...) {
            // A destructor cannot report a failed compression task.
        }
    }
    if (compressors) {
        try {
            drain();
        } catch (...) {
        }
    }
    spareDeflaters().give(deflater, deflaterLevel);
    libdeflate_free_decompressor(inflater);
    if (dumpStatsEnabled()) {
        if (stats_parent) {
            std::lock_guard<std::mutex> lock(statsMutex());
            stats_parent->seeks += stats.seeks;
            stats_parent->block_reads += stats.block_reads;
            stats_parent->cache_stores += stats.cache_stores;
            stats_parent->cache_hits += stats.cache_hits;
        } else if (stats.seeks > 0) {
            printMessage("bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n", (unsigned long)stats.seeks,
                         (unsigned long)stats.block_reads, (unsigned long)stats.cache_stores,
                         (unsigned long)stats.cache_hits, inner ? inner->size() : -1L);
        }
    }
}

int BGZFHandle::initStream() {
    if (rw_mode) {
        spareDeflaters().give(deflater, deflaterLevel);
        deflaterLevel = deflateLevel(level);
        deflater = spareDeflaters().take(deflaterLevel);
        return deflater ? 0 : -1;
    }
    if (!inflater) inflater = libdeflate_alloc_decompressor();
    return inflater ? 0 : -1;
}

int BGZFHandle::openFile(const char* path, const char* mode) {
    bool write;
    if (strpbrk(mode, "rR"))
        write = false;
    else if (strpbrk(mode, "wW"))
        write = true;
    else {
        status |= kUsageError;
        return -1;
    }
    std::unique_ptr<IOHandle> h;
    if (strcmp(path, "-") == 0) {
        h = std::make_unique<POSIXIOHandle>(write ? STDOUT_FILENO : STDIN_FILENO, write);
    } else {
        // A pipe, a folder or another compression is refused by the door,
        // which throws naming the file and the reason.
        h.reset(write ? openIOHandle(path, strchr(mode, 'x') ? "wx" : "w")
                      : openToReadOrErrno(path, ReadRole(readkind::kBgzfFile)));
        if (!h) {
            status |= kIOError;
            err = errno;
            return -1;
        }
        // The opener already wraps ".gz" names in a BGZF stream; this handle
        // is that stream, so take its file.
        if (auto* wrapped = dynamic_cast<BGZFHandle*>(h.get())) h = std::move(wrapped->inner);
    }
    if (write) {
        level = -1;
        const char* digit = strpbrk(mode, "0123456789");
        // One digit: "w10" names no level.
        if (digit) level = isdigit(static_cast<unsigned char>(digit[1])) ? -1 : digit[0] - '0';
        if (strchr(mode, 'u')) level = 0;
        if (level < 0 || level > 9) level = -1;
    }
    inner = std::move(h);
    inner_closed = false;
    rw_mode = write;
    shared = 0;
    if (initStream() < 0) {
        status |= kZlibError;
        return -1;
    }
    inner->set_bufsize(kInnerBufferSize);
    return 0;
}

IOHandle* BGZFHandle::clone() {
    if (rw_mode || !inner) {
        status |= kUsageError;
        return nullptr;
    }
    IOHandle* innerClone = inner->clone();
    if (!innerClone) {
        status |= kIOError;
        err = inner->error();
        return nullptr;
    }
    auto* c = new BGZFHandle(innerClone);  // takes the clone
    c->shared = 1;
    c->level = level;
    if (cache_data) c->setCache(true);
    c->stats_parent = &stats;
    return c;
}

IOHandle* BGZFHandle::open(const char* path, const char* mode) {
    IOHandle* h;
    if (inner) {
        h = inner->open(path, mode);
    } else {
        POSIXIOHandle prototype;
        h = prototype.open(path, mode);
    }
    if (!h) return nullptr;
    auto* b = new BGZFHandle();
    b->inner.reset(h);
    b->rw_mode = mode[0] == 'w';
    b->level = level;
    if (b->initStream() < 0) b->status |= kZlibError;
    h->set_bufsize(kInnerBufferSize);
    return b;
}

int BGZFHandle::set_bufsize(size_t n) {
    if (rw_mode && flush() < 0) return -1;
    return inner ? inner->set_bufsize(n) : 0;
}

long BGZFHandle::size() { return inner ? inner->size() : -1; }

long BGZFHandle::mtime() { return -1; }

int BGZFHandle::error() { return status; }

const char* BGZFHandle::strerror() {
    if (status & kIOError) {
        if (err == 0) return "truncated file";
        return inner ? inner->strerror() : systemText(err);
    }
    if (status & kHeaderError) return "corrupted or invalid header";
    if (status & kChecksumError) return "block data does not match its CRC-32";
    if (status & kOffsetError) return "a virtual offset lies past the data of its block";
    if (status & kZlibError) return "zlib error";
    if (status & kUsageError) return "usage error";
    return inner ? inner->strerror() : systemText(err);
}

// ---- reading ----

void BGZFHandle::setCache(bool on) {
    if (rw_mode) return;
    if (on && !cache_data) {
        cache_data.reset(new uint8_t[kMaxBlockSize]);
        cache_length = 0;
        cache_address = -1;
    } else if (!on) {
        cache_data.reset();
        cache_length = 0;
        cache_address = -1;
    }
}

// Moves the loaded block into the cache when the cache holds an earlier one.
void BGZFHandle::storeInCache() {
    if (!cache_data || block_length <= 0 || cache_address >= (int64_t)block_address) return;
    std::swap(block_data, cache_data);
    cache_length = block_length;
    cache_address = block_address;
    cache_next = next_address;
    stats.cache_stores++;
}

// Exchanges the current block and the cached one; an unloaded current block
// leaves the cache empty.
void BGZFHandle::swapWithCache() {
    std::swap(block_data, cache_data);
    int length = block_length;
    uint64_t address = block_address, next = next_address;
    block_length = cache_length;
    block_address = cache_address;
    next_address = cache_next;
    cache_length = length;
    cache_address = length > 0 ? (int64_t)address : -1;
    cache_next = next;
    stats.cache_hits++;
}

void BGZFHandle::leaveBlock() {
    storeInCache();
    block_address = next_address;
    block_length = 0;
    block_offset = 0;
}

// A block that fails to load stays the next one to load, so every later
// read that reaches it fails again; a seek elsewhere may still succeed.
int BGZFHandle::failLoad(int bit, int code) {
    status |= bit;
    if (bit == kIOError) err = code;
    next_address = block_address;
    block_length = 0;
    inner->seek(block_address, SEEK_SET);
    return -1;
}

int BGZFHandle::loadBlock() {
    uint8_t* packed = scratch();
    if (block_length > 0) block_offset = 0;
    // A seek within a block not yet loaded: the offset must lie in it.
    const int within = block_offset;
    if (cache_data) {
        if (cache_length > 0 && cache_address == (int64_t)next_address) {
            swapWithCache();
            if (inner->seek(next_address, SEEK_SET) < 0) {
                status |= kIOError;
                err = inner->error();
                return -1;
            }
            if (within > block_length) return failLoad(kOffsetError, 0);
            return 1;
        }
        storeInCache();
    }
    block_address = next_address;
    block_length = 0;
    ssize_t got = inner->read(packed, kHeaderSize);
    if (got == 0) {
        if (within > 0) return failLoad(kOffsetError, 0);
        return 0;
    }
    if (got < 0) return failLoad(kIOError, inner->error());
    if (got < kHeaderSize || !isBlockHeader(packed)) return failLoad(kHeaderError, 0);
    int blockSize = get16(packed + 16) + 1;
    if (blockSize < kHeaderSize + kTrailerSize) return failLoad(kHeaderError, 0);
    int rest = blockSize - kHeaderSize;
    got = inner->read(packed + kHeaderSize, rest);
    if (got != rest) return failLoad(kIOError, got < 0 ? inner->error() : 0);
    stats.block_reads++;
    uint32_t isize = get32(packed + blockSize - 4);
    if (isize > (uint32_t)kMaxBlockSize ||
        libdeflate_deflate_decompress(inflater, packed + kHeaderSize, blockSize - kHeaderSize - kTrailerSize,
                                      block_data.get(), isize, nullptr) != LIBDEFLATE_SUCCESS)
        return failLoad(kZlibError, 0);
    // A block that inflates but no longer holds the data it was written
    // with (a flipped bit in a stored block, say) must not pass as reads.
    if (crc32Update(0, block_data.get(), isize) != get32(packed + blockSize - 8)) return failLoad(kChecksumError, 0);
    next_address += blockSize;
    block_length = isize;
    if (within > block_length) return failLoad(kOffsetError, 0);
    return 1;
}

BGZFHandle::Landing BGZFHandle::landing() {
    if (!inner || rw_mode) return Landing::kFailed;
    if (block_length > 0) return block_offset <= block_length ? Landing::kAtData : Landing::kPastBlock;
    const int before = status;
    status = 0;
    const int r = loadBlock();
    const int found = status;
    status |= before;
    if (r >= 0) return Landing::kAtData;
    if (found & kHeaderError) return Landing::kNoBlock;
    if (found & kOffsetError) return Landing::kPastBlock;
    return Landing::kFailed;
}

ssize_t BGZFHandle::read(void* dst, size_t n) {
    assert(rw_mode == 0);
    if (n == 0) return 0;
    if (!inner || rw_mode) {
        status |= kUsageError;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(dst);
    size_t copied = 0;
    while (copied < n) {
        if (block_offset >= block_length) {
            int r = loadBlock();
            if (r < 0) return -1;
            if (r == 0) break;
            continue;
        }
        size_t k = std::min<size_t>(block_length - block_offset, n - copied);
        memcpy(out + copied, block_data.get() + block_offset, k);
        block_offset += k;
        copied += k;
        if (block_offset == block_length) leaveBlock();
    }
    return copied;
}

const uint8_t* BGZFHandle::peekNextBlock(size_t n) {
    if (!inner || rw_mode) return nullptr;
    while (block_offset >= block_length)
        if (loadBlock() <= 0) return nullptr;
    return size_t(block_length - block_offset) >= n ? block_data.get() + block_offset : nullptr;
}

ssize_t BGZFHandle::read_until(void* dst, size_t n, char delim) {
    assert(rw_mode == 0);
    if (n == 0) return 0;
    if (!inner || rw_mode) {
        status |= kUsageError;
        return -1;
    }
    uint8_t* out = static_cast<uint8_t*>(dst);
    size_t copied = 0;
    while (copied < n) {
        if (block_offset >= block_length) {
            int r = loadBlock();
            if (r < 0) return -1;
            if (r == 0) break;
            continue;
        }
        const uint8_t* from = block_data.get() + block_offset;
        size_t k = std::min<size_t>(block_length - block_offset, n - copied);
        const uint8_t* hit = static_cast<const uint8_t*>(memchr(from, (unsigned char)delim, k));
        if (hit) k = hit - from + 1;
        memcpy(out + copied, from, k);
        block_offset += k;
        copied += k;
        if (block_offset == block_length) leaveBlock();
        if (hit) break;
    }
    return copied;
}

long BGZFHandle::seek(long off, int whence) {
    if (off == 0 && whence == SEEK_CUR) return (long)(block_address << 16 | (uint64_t)block_offset);
    if (rw_mode || whence != SEEK_SET || !inner || off < 0) {
        status |= kUsageError;
        return -1;
    }
    uint64_t address = (uint64_t)off >> 16;
    int within = off & 0xffff;
    if (address == block_address) {
        block_offset = within;
        return 0;
    }
    if (cache_data && cache_length > 0 && cache_address == (int64_t)address) {
        swapWithCache();
        block_offset = within;
    } else {
        storeInCache();
        block_address = next_address = address;
        block_offset = within;
        block_length = 0;
        stats.seeks++;
    }
    if (inner->seek(next_address, SEEK_SET) < 0) {
        status |= kIOError;
        err = inner->error();
        return -1;
    }
    return 0;
}

int BGZFHandle::checkEOF() {
    if (!inner) return -1;
    long here = inner->seek(0, SEEK_CUR);
    if (here < 0 || inner->seek(-kEofSize, SEEK_END) < 0) return -1;
    uint8_t tail[kEofSize];
    ssize_t got = inner->read(tail, kEofSize);
    if (inner->seek(here, SEEK_SET) < 0 || got < 0) return -1;
    return got == kEofSize && memcmp(tail, kEofMarker, kEofSize) == 0;
}

// ---- writing ----

int BGZFHandle::compressCurrent(uint8_t* out) { return encodeBlock(deflater, block_data.get(), block_offset, out); }

int BGZFHandle::writeCompressed(const uint8_t* data, int size) {
    if (inner->write(data, size) != size) {
        status |= kIOError;
        err = inner->error();
        return -1;
    }
    block_address += size;
    blocks_written++;
    return 0;
}

void BGZFHandle::compressBlock(Block* b) {
    libdeflate_compressor* deflater = threadDeflater(b->level);
    b->result = deflater ? encodeBlock(deflater, b->input.get(), b->length, b->output.get()) : -1;
}

// Waits for the oldest queued Block and, when `writeIt`, reports and writes
// it. The Block returns to the free list in every case.
int BGZFHandle::completeOldest(bool writeIt) {
    Block* b = compressors->queued.front();
    compressors->queued.pop_front();
    struct Release {
        Compressors* c;
        Block* b;
        ~Release() {
            b->result = 0;
            c->free.push_back(b);
        }
    } release{compressors.get(), b};
    // Draining the whole queue here (run(0)) would make this thread
    // compress block after block while the workers starve for free Blocks.
    compressors->pool->serve_until_ready(b->done);
    try {
        b->done.get();
    } catch (...) {
        status |= kZlibError;  // the block is lost: no later block may follow it
        throw;
    }
    if (!writeIt) return 0;
    if (b->result < 0) {
        status |= kZlibError;
        return -1;
    }
    if (on_block) on_block(on_block_arg, blocks_written, block_address);
    return writeCompressed(b->output.get(), b->result);
}

// Writes every queued Block in order, then drops the parallel state. After a
// failure the remaining Blocks are still awaited (their tasks use them) but
// not written, so no block lands after a missing one.
int BGZFHandle::drain() {
    int rc = 0;
    std::exception_ptr failure;
    while (compressors && !compressors->queued.empty()) {
        try {
            if (completeOldest(rc == 0 && (status & (kZlibError | kIOError)) == 0) < 0) rc = -1;
        } catch (...) {
            if (!failure) failure = std::current_exception();
            rc = -1;
        }
    }
    compressors.reset();
    on_block = nullptr;
    on_block_arg = nullptr;
    if (failure) std::rethrow_exception(failure);
    return rc;
}

int BGZFHandle::writeQueued() {
    while (compressors && !compressors->queued.empty())
        if (completeOldest(true) < 0) return -1;
    return 0;
}

int BGZFHandle::flush() {
    if (!rw_mode || !inner) {
        status |= kUsageError;
        return -1;
    }
    if (block_offset == 0) return 0;
    if (status & (kZlibError | kIOError)) return -1;
    if (!compressors) {
        // Serial: also the path of a pool without workers, which still
        // reports each block.
        uint8_t* out = scratch();
        int size = compressCurrent(out);
        if (size < 0) {
            status |= kZlibError;
            return -1;
        }
        if (on_block) on_block(on_block_arg, blocks_written, block_address);
        if (writeCompressed(out, size) < 0) return -1;
    } else {
        if (compressors->free.empty() && compressors->blocks.size() < compressors->maxBlocks()) {
            auto fresh = std::make_unique<Block>(deflateLevel(level));
            compressors->free.push_back(fresh.get());
            compressors->blocks.push_back(std::move(fresh));
        }
        if (compressors->free.empty() && completeOldest(true) < 0) return -1;
        Block* b = compressors->free.front();
        compressors->free.pop_front();
        std::swap(block_data, b->input);
        b->length = block_offset;
        b->done = compressors->pool->submit([b] { compressBlock(b); });
        compressors->queued.push_back(b);
    }
    block_offset = 0;
    blocks_queued++;
    return 0;
}

ssize_t BGZFHandle::write(const void* src, size_t n) {
    if (!rw_mode || !inner) {
        status |= kUsageError;
        return -1;
    }
    const uint8_t* in = static_cast<const uint8_t*>(src);
    size_t done = 0;
    while (done < n) {
        size_t k = std::min<size_t>(kMaxBlockData - block_offset, n - done);
        memcpy(block_data.get() + block_offset, in + done, k);
        block_offset += k;
        done += k;
        if (block_offset == kMaxBlockData && flush() < 0) return -1;
    }
    return n;
}

int BGZFHandle::reserve(size_t n) {
    if (block_offset + n > (size_t)kMaxBlockData) return flush();
    return 0;
}

long BGZFHandle::pendingOffset() { return -(long)((blocks_queued << 16) + block_offset); }

int BGZFHandle::setThreadPool(thread_coop* pool, BlockCallback callback, void* arg) {
    if (!rw_mode) return 0;
    int rc = compressors ? drain() : 0;
    on_block = nullptr;
    on_block_arg = nullptr;
    if (!pool) return rc;
    on_block = callback;
    on_block_arg = arg;
    size_t workers = workerCount(pool);
    if (workers == 0) return rc;  // no worker to hand blocks to: compress on this thread
    // Up to two Blocks per worker for a sole writer: while this thread
    // waits for the oldest block, every worker still has a block to
    // compress. One is made now, the others when the queue needs them, so a
    // short output does not pay for all of them. A Block is its two buffers
    // (128 KB); the compressor is the worker's.
    compressors.reset(new Compressors(pool));
    auto b = std::make_unique<Block>(deflateLevel(level));
    compressors->free.push_back(b.get());
    compressors->blocks.push_back(std::move(b));
    return rc;
}

size_t BGZFHandle::pooledBlocks() const { return compressors ? compressors->blocks.size() : 0; }

int BGZFHandle::close() {
    if (!inner || inner_closed) return 0;
    int rc = 0;
    if (rw_mode) {
        if (flush() != 0) return -1;
        if (compressors && drain() < 0) return -1;
        // A lost block must not be hidden behind an end-of-file marker.
        if (status & (kZlibError | kIOError)) return -1;
        if (inner->write(kEofMarker, kEofSize) != kEofSize || inner->flush() < 0) {
            status |= kIOError;
            err = inner->error();
            rc = -1;
        }
    }
    block_length = block_offset = 0;
    inner_closed = true;
    if (inner->close() < 0 && rc == 0) {
        status |= kIOError;
        err = inner->error();
        rc = -1;
    }
    return rc;
}

// ---- block copy ----

// Moves `src`'s whole blocks from its current block address up to (not
// including) the block at `stop` straight to this writer's file; with `stop`
// at UINT64_MAX, to the end of `src`. Empty blocks are dropped.
int BGZFHandle::copyRawBlocks(BGZFHandle* src, uint64_t stop) {
    uint8_t* packed = scratch();
    uint64_t address = src->block_address;
    src->block_length = src->block_offset = 0;
    if (src->inner->seek(address, SEEK_SET) < 0) {
        src->status |= kIOError;
        src->err = src->inner->error();
        return -2;
    }
    while (address < stop) {
        ssize_t got = src->inner->read(packed, kHeaderSize);
        if (got == 0) {
            if (stop == UINT64_MAX) break;
            return -2;  // the source ended before the range did
        }
        if (got < 0) {
            src->status |= kIOError;
            src->err = src->inner->error();
            return -2;
        }
        if (got < kHeaderSize || !isBlockHeader(packed) || get16(packed + 16) + 1 < kHeaderSize + kTrailerSize) {
            src->status |= kHeaderError;
            return -2;
        }
        int blockSize = get16(packed + 16) + 1;
        got = src->inner->read(packed + kHeaderSize, blockSize - kHeaderSize);
        if (got != blockSize - kHeaderSize) {
            src->status |= kIOError;
            src->err = got < 0 ? src->inner->error() : 0;
            return -2;
        }
        address += blockSize;
        src->stats.block_reads++;
        if (get32(packed + blockSize - 4) == 0) continue;
        if (inner->write(packed, blockSize) != blockSize) {
            status |= kIOError;
            err = inner->error();
            return -3;
        }
        block_address += blockSize;
    }
    src->block_address = src->next_address = address;
    return 0;
}

int BGZFHandle::copy(IOHandle* srcHandle, long begin, long end, std::map<long, long>* offsets) {
    auto* src = dynamic_cast<BGZFHandle*>(srcHandle);
    if (!src) {
        err = EINVAL;
        status |= kUsageError;
        return -1;
    }
    if (!rw_mode || !inner) {
        status |= kUsageError;
        return -1;
    }
    if (src->seek(begin, SEEK_SET) < 0) return -2;
    // Destination offsets must be final, and whole blocks go straight to the
    // file: every queued block is written first.
    if (writeQueued() < 0) return -3;
    uint64_t endAddress = (uint64_t)end >> 16;
    int endWithin = end & 0xffff;
    int beginWithin = begin & 0xffff;
    if (beginWithin > 0) {
        if (src->block_length == 0 && src->loadBlock() <= 0) return -2;
        bool endsHere = endAddress == src->block_address;
        int stop = endsHere ? endWithin : src->block_length;
        if (stop > src->block_length || stop < src->block_offset) return -2;
        int part = stop - src->block_offset;
        if (block_offset + part > kMaxBlockData && (flush() < 0 || writeQueued() < 0)) return -3;
        if (offsets) offsets->emplace(begin, seek(0, SEEK_CUR));
        if (write(src->block_data.get() + src->block_offset, part) < 0) return -3;
        src->block_offset = stop;
        if (endsHere) {
            if (stop == src->block_length) src->leaveBlock();
            return 0;
        }
        src->leaveBlock();
        begin = (long)(src->block_address << 16);
    }
    if (flush() < 0 || writeQueued() < 0) return -3;
    if (offsets) offsets->emplace(begin, (long)(block_address << 16));
    int rc = copyRawBlocks(src, endAddress);
    if (rc < 0) return rc;
    if (endWithin > 0) {
        if (src->loadBlock() <= 0 || src->block_length < endWithin) return -2;
        if (write(src->block_data.get(), endWithin) < 0) return -3;
        src->block_offset = endWithin;
        if (endWithin == src->block_length) src->leaveBlock();
    }
    return 0;
}
