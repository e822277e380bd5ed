#include "readdata/Bamsink.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/AlignmentKind.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamIndex.h"
#include "readdata/bamimpl/BamIndexHelper.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/bgzfhandle/BGZFHandle.h"

namespace {

// Entries handed to the builder in batches of at least this many.
constexpr size_t kIndexBatch = 1024;

}  // namespace

Bamsink* Bamsink::create(const std::string& path, FastaReference* reference,
                         const std::map<std::string, std::string>& options, const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") == 0) return new BamWriter(path, options);
    if (const AlignmentKind* kind = alignmentKindNamed(format)) return kind->newWriter(path, reference, options);
    throw std::invalid_argument(
        errorMessage("Output format %s of %s is not supported: only BAM and CRAM output can be written\n",
                     format.c_str(), path.c_str()));
}

int bamCompressionLevel(const std::string& path, const std::map<std::string, std::string>& options) {
    auto it = options.find("bam_compression");
    if (it == options.end()) return -1;
    long long level = 0;
    if (readDecimalInteger(it->second.c_str(), level) != 0 || level < 0 || level > 9)
        throw std::invalid_argument(
            errorMessage("Invalid %s value %s for %s\n", "bam_compression", it->second.c_str(), path.c_str()));
    return static_cast<int>(level);
}

Bamsink::Bamsink(const std::string& p, const std::map<std::string, std::string>& opts)
    : path(p), level(bamCompressionLevel(p, opts)), options(opts) {}

Bamsink::~Bamsink() = default;

void openBamOutput(const char* path, bam_header_rec* header, int writeHeader, int level, BAMHandle** out,
                   const char* indexPath, BamIndex** index, BamIndexHelper** indexBuilder, int buildIndex) {
    bool wholeIndex = writeHeader && header && buildIndex;
    // Checked before the file is created, so a refused output leaves no
    // file without its end-of-file block behind.
    if (wholeIndex && !BamIndex::checkContigLengths(header))
        throw std::runtime_error(errorMessage("Failed to create bam index, contig length out of range\n"));

    auto bam = std::make_unique<BAMImpl>(path);
    // A file without a header is a shard's part, at a name the shard
    // reserved: it is created anew ("x"), never written through whatever
    // took the name since.
    const char* kind = writeHeader ? "w" : "wx";
    char mode[16];
    if (level >= 0)
        std::snprintf(mode, sizeof mode, "%s%d", kind, level);
    else
        std::snprintf(mode, sizeof mode, "%s", kind);
    bam->openFile(mode);
    if (writeHeader && header) {
        // The handle only borrows the header.
        bam->setHeader(header);
        try {
            bam->writeHeader();
        } catch (...) {
            bam->setHeader(nullptr);
            throw;
        }
        bam->setHeader(nullptr);
    }
    std::unique_ptr<BamIndex> idx;
    std::unique_ptr<BamIndexHelper> builder;
    if (wholeIndex) {
        idx = std::make_unique<BamIndex>(indexPath, int(header->n_targets));
        builder = std::make_unique<BamIndexHelper>(idx.get(), uint64_t(bam->tell()));
    }
    *out = bam.release();
    if (index) *index = idx.release();
    if (indexBuilder) *indexBuilder = builder.release();
}

BamWriter::BamWriter(const std::string& p, const std::map<std::string, std::string>& opts) : Bamsink(p, opts) {}

BamWriter::~BamWriter() { releaseFile(); }

void BamWriter::releaseFile() {
    if (out && pool) {
        // Queued blocks must finish before the writer they report to goes.
        try {
            out->setThreadPool(nullptr, nullptr, nullptr);
        } catch (...) {
        }
    }
    pool = nullptr;
    out.reset();
    indexBuilder.reset();  // before the index it stores its count into
    index.reset();
}

void BamWriter::open(const char* p, bam_header_rec* h, int writeHdr, int build) {
    releaseFile();
    failure = nullptr;
    buildIndex = build;
    header = h;
    writeHeader = writeHdr;
    fileName = p ? p : path;

    std::string indexPath = fileName + ".bai";
    if (buildIndex && writeHeader) {
        auto it = options.find("output_index_file");
        if (it != options.end()) indexPath = it->second;
    }
    pending.entries.clear();
    pending.partialIndex.reset();
    byBlock.clear();
    BAMHandle* file = nullptr;
    BamIndex* fileIndex = nullptr;
    BamIndexHelper* builder = nullptr;
    openBamOutput(fileName.c_str(), header, writeHeader, level, &file, indexPath.c_str(), &fileIndex, &builder,
                  buildIndex);
    out.reset(file);
    index.reset(fileIndex);
    indexBuilder.reset(builder);
}

void BamWriter::rethrowFailure() {
    if (failure) {
        std::exception_ptr f = failure;
        failure = nullptr;
        std::rethrow_exception(f);
    }
}

int BamWriter::write(bam1_t* record) {
    if (!out) throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", fileName.c_str(), "file not open"));
    BGZFHandle* bgzf = static_cast<BAMImpl*>(out.get())->bgzf.get();
    // The whole record must fit in the current block, so the offset taken
    // next is where its first byte lands.
    int rc = bgzf->reserve(size_t(record->data_len) + 36);
    rethrowFailure();
    if (rc < 0)
        throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", fileName.c_str(), bgzf->strerror()));
    if (buildIndex) {
        const bam1_core_t& c = record->core;
        addIndexEntry(c.tid, c.pos, int32_t(bam_record_end(record)), c.flag);
    }
    int n = out->writeRecord(record);
    rethrowFailure();
    return n;
}

void BamWriter::addIndexEntry(int32_t tid, int32_t beg, int32_t end, int32_t flag) {
    if (!pool) {
        pending.entries.push_back({tid, beg, end, flag, int64_t(out->tell())});
        if (pending.entries.size() >= kIndexBatch) flushIndexEntries(-1);
        return;
    }
    int64_t p = static_cast<BAMImpl*>(out.get())->bgzf->pendingOffset();
    int64_t key = -p >> 16;
    // Records arrive block after block: the group is nearly always the last.
    auto it = byBlock.empty() || byBlock.rbegin()->first != key ? byBlock.try_emplace(byBlock.end(), key)
                                                                : std::prev(byBlock.end());
    it->second.push_back({tid, beg, end, flag, p});
}

void BamWriter::onBlockWritten(void* arg, uint64_t seq, uint64_t address) {
    auto* w = static_cast<BamWriter*>(arg);
    if (!w->buildIndex || w->failure) return;
    try {
        w->blockWritten(int64_t(seq), int64_t(address));
    } catch (...) {
        w->failure = std::current_exception();
    }
}

int BamWriter::blockWritten(int64_t seq, int64_t coffset) {
    auto it = byBlock.find(seq);
    if (it == byBlock.end()) return 0;
    for (auto& e : it->second) {
        e.voffset = coffset << 16 | ((-e.voffset) & 0xffff);
        pending.entries.push_back(e);
    }
    byBlock.erase(it);
    if (pending.entries.size() >= kIndexBatch) {
        flushIndexEntries(-1);
        return 0;
    }
    return int(pending.entries.size());
}

void BamWriter::flushIndexEntries(long at) {
    if (!buildIndex) return;
    BamIndexHelper* builder = indexBuilder ? indexBuilder.get() : pending.partialIndex.get();
    if (!builder) {
        if (pending.entries.empty()) return;
        const auto& first = pending.entries.front();
        // The part's linear index starts at the 16 kb window of its first
        // record; the merge places it by linearBase >> 14.
        pending.partialIndex = std::make_unique<BamIndexHelper>(first.tid, first.beg & ~0x3fff);
        builder = pending.partialIndex.get();
    }
    for (const auto& e : pending.entries)
        if (builder->bi_add(e.tid, uint32_t(e.beg), uint32_t(e.end), e.flag, uint64_t(e.voffset), nullptr) == -2)
            throw std::runtime_error(errorMessage("Failed to add read to bam index\n"));
    pending.entries.clear();
    if (at >= 1) {
        out->flush();
        if (builder == pending.partialIndex.get()) builder->finishContig(uint64_t(out->tell()), true);
    }
}

void BamWriter::flushBlocks() {
    if (pool) {
        // Back to synchronous compression: every queued block is written
        // and reported first.
        BGZFHandle* bgzf = static_cast<BAMImpl*>(out.get())->bgzf.get();
        int rc = out->setThreadPool(nullptr, nullptr, nullptr);
        pool = nullptr;
        rethrowFailure();
        if (rc < 0)
            throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", fileName.c_str(), bgzf->strerror()));
        // What remains belongs to the block being filled, which the next
        // flush writes at the current address.
        if (!byBlock.empty() && buildIndex) blockWritten(byBlock.begin()->first, out->tell() >> 16);
        byBlock.clear();
    }
    flushIndexEntries(out->tell());
}

void BamWriter::close() {
    if (!out) return;
    flushBlocks();
    long a = out->tell();
    // close throws when the final flush fails; the handle goes either way.
    std::unique_ptr<BAMHandle> closing = std::move(out);
    closing->close();
    closing.reset();
    if (buildIndex && writeHeader && index) {
        indexBuilder->mergeIndexData(&pending, 0);
        pending.entries.clear();
        // The end handed to the index is the address just past the
        // end-of-file block.
        indexBuilder->finishContig(uint64_t((a >> 16) + 28) << 16, false);
        indexBuilder->finish();
        indexBuilder.reset();
        index->finish();
        index.reset();
    } else if (buildIndex && !writeHeader) {
        auto d = std::make_unique<BamIndexData>();
        d->entries.swap(pending.entries);
        d->partialIndex = std::move(pending.partialIndex);
        data = std::move(d);
    }
    releaseFile();
}

void BamWriter::setThreadPool(thread_coop* p) {
    if (!out) return;
    int rc = out->setThreadPool(p, p ? onBlockWritten : nullptr, this);
    rethrowFailure();
    if (rc < 0)
        throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", fileName.c_str(),
                                              static_cast<BAMImpl*>(out.get())->bgzf->strerror()));
    pool = p;
}
