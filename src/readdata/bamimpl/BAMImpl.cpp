#include "readdata/bamimpl/BAMImpl.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunActivity.h"
#include "base/TextCodec.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/bgzfhandle/BGZFHandle.h"
#include "readdata/index/IndexMismatch.h"

namespace {

constexpr const char* kTruncated = "corrupted or truncated";
constexpr const char* kPastTheData = "its index points past the end of the data; the file is probably truncated";
constexpr uint64_t kOpenEnd = ~uint64_t(0);
// Index entries that say nothing of the contig of the record there.
constexpr int kAnyContig = -3;
// Header texts and names are read in steps of this size, so a corrupt
// length allocates no more than the file actually holds plus one step.
constexpr size_t kHeaderStep = 1 << 16;

template <typename T>
void storeLE(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// A virtual offset as the words of a message.
std::string whereInBlock(uint64_t offset) {
    return "offset " + std::to_string(offset >> 16) + " (byte " + std::to_string(offset & 0xffff) + " of its block)";
}

// Contig `tid` of `h` as the words of a message.
std::string contigOf(const bam_header_rec* h, int tid) {
    if (tid < 0) return "no contig";
    if (h && tid < h->n_targets) return "contig " + escapeControlChars(h->target_name[tid]);
    return "contig number " + std::to_string(tid);
}

// malloc'ed copy of s with its NUL.
char* mallocString(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (!p) throwOutOfMemory();
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = 0;
    return p;
}

}  // namespace

BAMImpl::BAMImpl(const char* p) : BAMHandle(p, "BAM") {}

BAMImpl::~BAMImpl() {
    // Writers close explicitly and see the error there; a failure here has
    // nobody left to report to.
    if (bgzf) bgzf->close();
}

int BAMImpl::openFile(const char* mode) {
    auto s = std::make_unique<BGZFHandle>();
    if (s->openFile(path.c_str(), mode) < 0)
        throw std::runtime_error(errorMessage("Failed to open %s: %s\n", path.c_str(), s->strerror()));
    bgzf = std::move(s);
    return 0;
}

int BAMImpl::close() {
    if (!bgzf) return 0;
    int rc = bgzf->close();
    std::string why = rc < 0 ? bgzf->strerror() : "";
    bgzf.reset();
    if (rc < 0) throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", path.c_str(), why.c_str()));
    return 0;
}

BAMHandle* BAMImpl::reopen() {
    if (!bgzf) return nullptr;
    std::unique_ptr<IOHandle> c(bgzf->clone());
    auto* stream = dynamic_cast<BGZFHandle*>(c.get());
    if (!stream || stream->error()) {
        std::string why = stream ? stream->strerror() : bgzf->strerror();
        throw std::runtime_error(errorMessage("Failed to re-open %s: %s\n", path.c_str(), why.c_str()));
    }
    auto h = std::make_unique<BAMImpl>(path.c_str());
    c.release();
    h->bgzf.reset(stream);
    // The clone reads through its parent's index, which it does not own.
    h->index = index;
    // ... and checks its records against its parent's header, which it
    // borrows (the parent outlives every clone).
    h->header = header;
    h->eofChecked_ = true;
    h->parentCounters = recordCounters;
    return h.release();
}

int BAMImpl::setThreadPool(thread_coop* pool, void (*onBlock)(void*, uint64_t, uint64_t), void* arg) {
    return bgzf ? bgzf->setThreadPool(pool, onBlock, arg) : 0;
}

BAMHandle::FetchState* BAMImpl::newFetchState() { return new FetchState(this); }

void BAMImpl::readFailed(const char* why) {
    // A record that does not even parse where the index pointed: the index
    // is of another file (a stale one), far likelier than damage just there.
    if (entryTid_ != kNoEntry && why == kTruncated) {
        entryTid_ = kNoEntry;
        indexMismatch(whereInBlock(entryOffset_) + " is not the start of a record");
    }
    entryTid_ = kNoEntry;
    throw std::runtime_error(errorMessage("Failed to read %s: %s\n", path.c_str(), why));
}

int BAMImpl::readHeader() {
    if (!bgzf) readFailed("file not open");
    if (bgzf->seek(0, SEEK_SET) < 0)
        throw std::runtime_error(errorMessage("Failed to rewind %s: %s\n", path.c_str(), bgzf->strerror()));

    // Exact reads: a stream error names the stream's reason, a short read
    // means the file ends inside the header.
    auto readExact = [this](void* dst, size_t n) {
        ssize_t got = bgzf->read(dst, n);
        if (got < 0) readFailed(bgzf->strerror());
        if (size_t(got) != n) readFailed(kTruncated);
    };
    auto readInt = [&]() {
        int32_t v;
        readExact(&v, 4);
        return v;
    };
    auto readBlob = [&](size_t n, std::string* out) {
        out->clear();
        while (out->size() < n) {
            size_t k = std::min(kHeaderStep, n - out->size());
            size_t at = out->size();
            out->resize(at + k);
            readExact(out->data() + at, k);
        }
    };

    char magic[4];
    ssize_t got = bgzf->read(magic, 4);
    if (got < 0) readFailed(bgzf->strerror());
    if (got != 4 || std::memcmp(magic, "BAM\1", 4) != 0)
        throw std::runtime_error(errorMessage("Invalid BAM header from file %s\n", path.c_str()));

    // A file cut at a block boundary reads as a shorter valid file; only
    // the missing end-of-file block tells. Warned once per file, once it is
    // known to be a BAM file.
    if (!eofChecked_) {
        eofChecked_ = true;
        if (bgzf->checkEOF() == 0)
            printMessage("Warning: %s has no BGZF end-of-file marker; the file is probably truncated\n",
                         displayName(path).c_str());
    }

    BamHeaderPtr h = makeBamHeader();
    int32_t lText = readInt();
    if (lText < 0) throw std::runtime_error(errorMessage("Invalid BAM header from file %s\n", path.c_str()));
    std::string text;
    readBlob(size_t(lText), &text);
    h->l_text = uint32_t(lText);
    h->text = mallocString(text);

    int32_t nTargets = readInt();
    if (nTargets < 0) throw std::runtime_error(errorMessage("Invalid BAM header from file %s\n", path.c_str()));
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    std::string name;
    for (int32_t i = 0; i < nTargets; ++i) {
        int32_t lName = readInt();
        if (lName < 1) throw std::runtime_error(errorMessage("Invalid BAM header from file %s\n", path.c_str()));
        readBlob(size_t(lName), &name);
        // The stored length counts the NUL; a name without one is cut at
        // the buffer's end instead of running on.
        name.resize(std::strlen(name.c_str()));
        names.push_back(name);
        uint32_t len;
        readExact(&len, 4);
        // Positions are 32-bit signed: a longer contig has no place in them.
        if (len > uint32_t(INT32_MAX))
            throw std::runtime_error(errorMessage("Invalid length %u of contig %s in the header of BAM file %s\n", len,
                                                  escapeControlChars(name).c_str(), path.c_str()));
        lengths.push_back(len);
    }
    if (bgzf->error()) readFailed(bgzf->strerror());

    h->target_name = static_cast<char**>(std::calloc(size_t(std::max(nTargets, 1)), sizeof(char*)));
    h->target_len = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * size_t(std::max(nTargets, 1))));
    if (!h->target_name || !h->target_len) throwOutOfMemory();
    h->n_targets = nTargets;
    for (int32_t i = 0; i < nTargets; ++i) {
        h->target_name[i] = mallocString(names[size_t(i)]);
        h->target_len[i] = lengths[size_t(i)];
    }
    // Checked before the header is kept: a handle whose index does not fit
    // its header must not look readable to anyone who catches the error.
    checkIndexAgainstHeader(h.get());
    ownedHeader = std::move(h);
    header = ownedHeader.get();
    orderNext_ = ~uint64_t(0);
    return 0;
}

void BAMImpl::checkIndexAgainstHeader(const bam_header_rec* h) const {
    // An index of another file (or of an older version of this one) would
    // send every query to wrong offsets.
    BamIndex* idx = bamIndex();
    if (!idx || !h || idx->n_ref == h->n_targets) return;
    indexMismatch("the index lists " + std::to_string(idx->n_ref) + " contigs, the file's header " +
                  std::to_string(h->n_targets));
}

void BAMImpl::indexMismatch(const std::string& what) const {
    BamIndex* idx = bamIndex();
    throwIndexMismatch(idx && !idx->file.empty() ? idx->file : path + ".bai", path, what);
}

void BAMImpl::enterIndexOffset(uint64_t offset, int tid, bool recordThere) {
    entryTid_ = kNoEntry;
    switch (bgzf->landing()) {
        case BGZFHandle::Landing::kAtData:
            break;
        case BGZFHandle::Landing::kNoBlock:
            indexMismatch(notABlockStart(offset >> 16));
        case BGZFHandle::Landing::kPastBlock:
            indexMismatch(whereInBlock(offset) + " lies past the data of its block");
        case BGZFHandle::Landing::kFailed:
            // A block starts there but is damaged: the data file's fault.
            readFailed(bgzf->strerror());
    }
    entryTid_ = tid;
    entryOffset_ = offset;
    entryRecord_ = recordThere;
}

void BAMImpl::pastTheData(uint64_t offset) {
    // A file cut after it was indexed lacks its end-of-file marker; a
    // complete file that ends before the index's offset is not the file
    // the index was made for.
    if (bgzf && bgzf->checkEOF() == 1) indexMismatch(pastTheEnd(offset >> 16));
    readFailed(kPastTheData);
}

int BAMImpl::writeHeader() {
    if (!bgzf || !header)
        throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", path.c_str(), "no header"));
    bool ok = true;
    auto put = [&](const void* p, size_t n) {
        if (n && bgzf->write(p, n) != ssize_t(n)) ok = false;
    };
    put("BAM\1", 4);
    int32_t lText = int32_t(header->l_text);
    put(&lText, 4);
    if (header->l_text) put(header->text, header->l_text);
    put(&header->n_targets, 4);
    for (int32_t i = 0; i < header->n_targets; ++i) {
        int32_t lName = int32_t(std::strlen(header->target_name[i]) + 1);
        put(&lName, 4);
        put(header->target_name[i], size_t(lName));
        put(&header->target_len[i], 4);
    }
    if (!ok || bgzf->flush() < 0)
        throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", path.c_str(), bgzf->strerror()));
    return 0;
}

int BAMImpl::rewind() {
    // The header read again is dropped: callers hold pointers into the one
    // in use.
    bam_header_rec* kept = header;
    BamHeaderPtr keptOwned = std::move(ownedHeader);
    header = nullptr;
    int rc;
    try {
        rc = readHeader();
    } catch (...) {
        header = kept;
        ownedHeader = std::move(keptOwned);
        throw;
    }
    header = kept;
    ownedHeader = std::move(keptOwned);
    return rc;
}

int BAMImpl::seekUnmapped() {
    BamIndex* idx = bamIndex();
    if (!idx || !bgzf) return -1;
    auto [offset, exact] = idx->noCoorOffset();
    long size = bgzf->size();
    if (offset != kOpenEnd && size > 0 && (offset >> 16) > uint64_t(size)) pastTheData(offset);
    if (exact) {
        // No contig has reads: the reads without coordinates start the file.
        if (offset == kOpenEnd) return rewind();
        if (bgzf->seek(long(offset), SEEK_SET) < 0) return -1;
        enterIndexOffset(offset, -1, false);
        return 0;
    }
    // Without a pseudo-bin the offset is an estimate at or before the first
    // read without coordinates: scan forward to it.
    if (bgzf->seek(long(offset), SEEK_SET) < 0) return -1;
    enterIndexOffset(offset, kAnyContig, false);
    long at = long(offset);
    BamRecordPtr owned = makeBamRecord();
    bam1_t* rec = owned.get();
    while (readRecord(rec) > 0 && rec->core.tid >= 0) at = tell();
    return bgzf->seek(at, SEEK_SET) < 0 ? -1 : 0;
}

namespace {

// The fixed part of a record after its block length: 32 bytes.
void decodeCore(const uint8_t* p, bam1_core_t& c) {
    c.tid = loadLE<int32_t>(p);
    c.pos = loadLE<int32_t>(p + 4);
    uint32_t binMqNl = loadLE<uint32_t>(p + 8);
    uint32_t flagNc = loadLE<uint32_t>(p + 12);
    c.bin = uint16_t(binMqNl >> 16);
    c.mapq = uint8_t(binMqNl >> 8);
    c.l_qname = uint8_t(binMqNl);
    c.flag = uint16_t(flagNc >> 16);
    c.n_cigar = uint16_t(flagNc);
    c.l_qseq = loadLE<int32_t>(p + 16);
    c.mtid = loadLE<int32_t>(p + 20);
    c.mpos = loadLE<int32_t>(p + 24);
    c.isize = loadLE<int32_t>(p + 28);
}

}  // namespace

int BAMImpl::readRecord(bam1_t*& rec) {
    if (!rec) {
        rec = bam_init();
        if (!rec) throwOutOfMemory();
    }
    return readRecordInto(rec, nullptr, bgzf ? bgzf->tell() : 0);
}

// Once per record: the checks and decoding it calls within this file are
// inlined.
[[gnu::flatten]] int BAMImpl::readRecordInto(bam1_t* rec, LentBuffer* lent, uint64_t at) {
    if (!bgzf) readFailed("file not open");
    bam1_core_t& c = rec->core;
    int32_t blockLen;
    // Most records lie inside one decompressed block: their length and
    // fixed part are decoded where they lie, and the variable part is copied
    // once, straight into the record. A record across a block edge (or any
    // failure) takes the copying reads below, which also tell the end of
    // the data from a short or failed read.
    if (const uint8_t* p = bgzf->peek(36)) {
        blockLen = loadLE<int32_t>(p);
        if (blockLen <= 32) {
            bgzf->consume(4);
            readFailed(kTruncated);
        }
        decodeCore(p + 4, c);
        rec->data_len = 0;
        rec->l_aux = 0;
        if (const uint8_t* whole = bgzf->peek(size_t(blockLen) + 4)) {
            int32_t dataLen = blockLen - 32;
            if (lent) {
                // No copy: the record's data is the block's, its own buffer
                // is kept aside for the caller.
                lent->data = rec->data;
                lent->size = rec->m_data;
                rec->data = const_cast<uint8_t*>(whole + 36);
                rec->m_data = dataLen;
                lent->active = true;
            } else {
                // The record's buffer usually holds the previous record already.
                if (dataLen > rec->m_data && bam_reserve(rec, size_t(dataLen)) < 0) readFailed(kTruncated);
                std::memcpy(rec->data, whole + 36, size_t(dataLen));
            }
            bgzf->consume(size_t(blockLen) + 4);
            return finishRecord(rec, dataLen, at);
        }
        bgzf->consume(36);
    } else {
        uint8_t buf[36];
        ssize_t got = bgzf->read(buf, 4);
        if (got == 0) {
            // The index promised a record where the data end.
            const bool promised = entryTid_ != kNoEntry && entryRecord_;
            entryTid_ = kNoEntry;
            if (promised) pastTheData(entryOffset_);
            return 0;
        }
        if (got < 0) readFailed(bgzf->strerror());
        if (got != 4) readFailed(kTruncated);
        blockLen = loadLE<int32_t>(buf);
        if (blockLen <= 32) readFailed(kTruncated);
        got = bgzf->read(buf + 4, 32);
        if (got < 0) readFailed(bgzf->strerror());
        if (got != 32) readFailed(kTruncated);
        decodeCore(buf + 4, c);
        // Mark the record empty until its data is complete, so nothing
        // reads a half-filled buffer under the new lengths.
        rec->data_len = 0;
        rec->l_aux = 0;
    }

    int32_t dataLen = blockLen - 32;
    // The buffer grows with the data that actually arrives: a corrupt block
    // length fails at the end of the file, not with a huge allocation.
    constexpr int32_t kStep = 1 << 22;
    for (int32_t have = 0; have < dataLen;) {
        int32_t k = std::min(kStep, dataLen - have);
        if (bam_reserve(rec, size_t(have) + size_t(k)) < 0) readFailed(kTruncated);
        ssize_t got = bgzf->read(rec->data + have, size_t(k));
        if (got < 0) readFailed(bgzf->strerror());
        if (got != k) readFailed(kTruncated);
        have += k;
    }
    return finishRecord(rec, dataLen, at);
}

int BAMImpl::finishRecord(bam1_t* rec, int32_t dataLen, uint64_t at) {
    const bam1_core_t& c = rec->core;
    rec->data_len = dataLen;
    // The checks of bam_lengths_valid, the length of the fixed fields kept
    // for the aux data's (a negative base count fails them whatever the
    // shift makes of it).
    const int64_t fixed =
        int64_t(c.l_qname) + 4 * int64_t(c.n_cigar) + ((int64_t(c.l_qseq) + 1) >> 1) + int64_t(c.l_qseq);
    if (c.l_qname < 1 || c.l_qseq < 0 || dataLen < 0 || fixed > dataLen || rec->data[c.l_qname - 1] != 0) {
        rec->data_len = 0;
        readFailed(kTruncated);
    }
    rec->l_aux = dataLen - int32_t(fixed);
    if (entryTid_ != kNoEntry) {
        const int want = entryTid_;
        entryTid_ = kNoEntry;
        // The record the index points at belongs to the contig it indexes.
        if (want != kAnyContig && c.tid != want)
            indexMismatch("the record at " + whereInBlock(entryOffset_) + " lies on " + contigOf(header, c.tid) +
                          ", not on " + contigOf(header, want));
    }

    endKnown_ = false;
    if (header) checkRecordFields(rec, at);
    return dataLen + 36;
}

void BAMImpl::checkRecordFields(const bam1_t* rec, uint64_t at) {
    BAMHandle::checkRecordFields(rec, at == orderNext_);
    orderNext_ = bgzf->tell();
}

int BAMImpl::writeRecord(const bam1_t* rec) {
    int n = writeRecordParts(rec, rec->data_len, rec->data);
    if (n < 0) throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", path.c_str(), bgzf->strerror()));
    return n;
}

int BAMImpl::writeRecordParts(const bam1_t* rec, int dataLen, const uint8_t* data) {
    if (!bgzf || dataLen < 0) return -1;
    if (bgzf->reserve(size_t(dataLen) + 36) < 0) return -1;
    uint8_t buf[36];
    const bam1_core_t& c = rec->core;
    storeLE<int32_t>(buf, dataLen + 32);
    storeLE<int32_t>(buf + 4, c.tid);
    storeLE<int32_t>(buf + 8, c.pos);
    storeLE<uint32_t>(buf + 12, uint32_t(c.bin) << 16 | uint32_t(c.mapq) << 8 | c.l_qname);
    storeLE<uint32_t>(buf + 16, uint32_t(c.flag) << 16 | c.n_cigar);
    storeLE<int32_t>(buf + 20, c.l_qseq);
    storeLE<int32_t>(buf + 24, c.mtid);
    storeLE<int32_t>(buf + 28, c.mpos);
    storeLE<int32_t>(buf + 32, c.isize);
    if (bgzf->write(buf, 36) != 36) return -1;
    if (dataLen && bgzf->write(data, size_t(dataLen)) != dataLen) return -1;
    if (bgzf->error()) return -1;
    return dataLen + 36;
}

long BAMImpl::tell() { return bgzf ? long(bgzf->tell()) : 0; }

int BAMImpl::flush() {
    if (bgzf && bgzf->flush() < 0)
        throw std::runtime_error(errorMessage("Failed to write to %s: %s\n", path.c_str(), bgzf->strerror()));
    return 0;
}

void BAMImpl::setIndex(BamIndexBase* idx) {
    BAMHandle::setIndex(idx);
    if (!BamIndex::checkContigLengths(header))
        throw std::runtime_error(
            errorMessage("Failed to create bam index for BAM file %s, contig length out of range\n", path.c_str()));
    checkIndexAgainstHeader(header);
}

long BAMImpl::indexedReadCount() {
    BamIndex* idx = bamIndex();
    return idx ? idx->readCount() : 0;
}

// ---- cursor ----

BAMImpl::FetchState::~FetchState() { dropLent(); }

void BAMImpl::FetchState::dropLent() {
    if (!lent_.active) return;
    record->data = lent_.data;
    record->m_data = lent_.size;
    lent_.active = false;
}

void BAMImpl::FetchState::ownRecord() {
    if (!lent_.active) return;
    bam1_t* r = record.get();
    const uint8_t* data = r->data;
    dropLent();
    if (r->data_len > r->m_data && bam_reserve(r, size_t(r->data_len)) < 0) {
        r->data_len = 0;
        r->l_aux = 0;
        throwOutOfMemory();
    }
    if (r->data_len) std::memcpy(r->data, data, size_t(r->data_len));
}

void BAMImpl::FetchState::take() {
    ownRecord();
    BAMHandle::FetchState::take();
}

bool BAMImpl::FetchState::readNext() {
    dropLent();
    return BAMHandle::FetchState::readNext();
}

void BAMImpl::FetchState::seek(int t, int b, int e, int pe) {
    // Seeks move the stream: a record still lent by it takes its own copy.
    ownRecord();
    BamIndex* idx = bam()->bamIndex();
    if (!idx) throw std::runtime_error(errorMessage("Index not loaded for BAM file %s\n", handle->path.c_str()));
    handle->count(kFills);

    if (t < 0) {
        if (tid >= 0) {
            if (handle->seekUnmapped() < 0)
                throw std::runtime_error(
                    errorMessage("Cannot skip to unmapped reads for BAM file %s\n", handle->path.c_str()));
            // A record held past a contig window has no use among the reads
            // without coordinates.
            keepSpare(std::move(pending));
            if (!readNext()) take();
        }
        tid = t;
        beg = end = prevEnd = 0;
        chunkIndex = -1;
        return;
    }
    if (t >= idx->n_ref)
        throw std::out_of_range(errorMessage("Invalid contig index %d for BAM file %s\n", t, handle->path.c_str()));

    bool continuing = t == tid && end == pe && pe == b && lastOffset > 0;
    tid = t;
    beg = b;
    end = e;
    prevEnd = pe;
    chunkIndex = -1;
    chunks.clear();
    ownBegin = continuing ? lastOffset : kOpenEnd;
    if (continuing) {
        // The next window of the same contig: read on from where the last
        // one stopped, no index query.
        chunks.push_back({lastOffset, kOpenEnd});
        if (pending && compareToWindow(pending.get()) == 0) {
            record = std::move(pending);
            knownEnd = -1;
            chunkIndex = 0;
            handle->recordCounters[kSkipped] -= 1;
            return;
        }
    } else {
        lastOffset = 0;
        idx->queryChunks(t, uint32_t(std::max(b, 0)), uint32_t(std::max(e, 0)), &chunks);
        skipSeen(t, b);
    }
    if (!nextChunk()) take();
}

void BAMImpl::FetchState::skipSeen(int t, int b) {
    if (seen.empty() || chunks.empty()) return;
    uint64_t from = chunks.front().first;
    if (from < seen.front().offset || from >= seenEnd) return;
    // Every record in [from, seenEnd) was read: reading has to start at the
    // first group that may touch the window. A group on a later contig (or
    // without one) ends the window, so reading starts there too.
    auto it = std::upper_bound(seen.begin(), seen.end(), from,
                               [](uint64_t off, const SeenGroup& g) { return off < g.offset; });
    --it;  // the group holding `from`
    uint64_t start = seenEnd;
    for (; it != seen.end(); ++it) {
        if (uint32_t(it->tid) > uint32_t(t) || (it->tid == t && int64_t(it->maxEnd) > int64_t(b))) {
            start = it->offset;
            break;
        }
    }
    size_t w = 0;
    for (const BamIndex::Chunk& c : chunks) {
        if (c.first < start) ownBegin = start;
        BamIndex::Chunk k{std::max(c.first, start), c.second};
        if (k.first < k.second) chunks[w++] = k;
    }
    chunks.resize(w);
}

uint64_t BAMImpl::FetchState::streamAt() const {
    const BGZFHandle* s = bam()->bgzf.get();
    return s ? s->tell() : 0;
}

int BAMImpl::FetchState::recordToWindow() const {
    // compareToWindow with the end already known.
    const bam1_core_t& c = record->core;
    if (c.tid < 0) return tid >= 0 ? 1 : 0;
    if (tid < 0) return -1;
    if (c.tid != tid) return c.tid - tid;
    if (c.pos >= end) return 1;
    if (int64_t(recordEnd) <= int64_t(beg)) return -1;
    if (c.pos < prevEnd) return -1;
    return 0;
}

int BAMImpl::FetchState::readSeen(uint64_t at) {
    // readInto, the handle's record read called directly (and so inlined
    // into the cursor's step); a record inside the current block is lent by
    // the stream rather than copied.
    knownEnd = -1;
    if (!record) record = spare ? std::move(spare) : makeBamRecord();
    // The record read before is replaced: its data need not be kept.
    dropLent();
    bam1_t* rec = record.get();
    int n;
    try {
        n = bam()->readRecordInto(rec, &lent_, at);
    } catch (...) {
        dropLent();
        record.reset();
        throw;
    }
    if (n <= 0) return n;
    if (at != seenEnd) seen.clear();
    int32_t t = record->core.tid;
    const BAMImpl* b = bam();
    uint32_t e = b->endKnown_ ? b->knownEnd_ : bam_record_end(record.get());
    recordEnd = e;
    knownEnd = e;
    if (seen.empty() || seen.back().tid != t || seen.back().count == kSeenGroup) {
        if (seen.size() == kSeenGroupsMax) seen.erase(seen.begin(), seen.begin() + kSeenGroupsMax / 2);
        seen.push_back({at, t, e, 1});
    } else {
        SeenGroup& g = seen.back();
        g.maxEnd = std::max(g.maxEnd, e);
        ++g.count;
    }
    seenEnd = streamAt();
    return n;
}

void BAMImpl::FetchState::pastTheData(uint64_t offset) const { bam()->pastTheData(offset); }

bool BAMImpl::FetchState::enterChunk() {
    if (chunkIndex < 0 || size_t(chunkIndex) >= chunks.size()) return false;
    handle->count(kSeeks);
    long before = handle->tell();
    uint64_t to = chunks[size_t(chunkIndex)].first;
    // An index chunk beyond the data: the file lost its end after it was
    // indexed. Reading there would meet the end of the file and end the
    // window as if it were complete.
    long size = bam()->bgzf->size();
    if (size > 0 && (to >> 16) >= uint64_t(size)) pastTheData(to);
    if (bam()->bgzf->seek(long(to), SEEK_SET) < 0)
        throw std::runtime_error(
            errorMessage("Failed to set file offset %ld for %s\n", long(to >> 16), handle->path.c_str()));
    if (to != ownBegin) bam()->enterIndexOffset(to, tid, true);
    if ((uint64_t(before) >> 16) != (to >> 16)) handle->count(kFseeks);
    return true;
}

bool BAMImpl::FetchState::nextChunk() {
    ++chunkIndex;
    if (!enterChunk()) return false;
    return next();
}

// Once per record: next() and the calls it makes within this file are
// inlined.
[[gnu::flatten]] void BAMImpl::FetchState::advance() {
    bool more = tid >= 0 ? BAMImpl::FetchState::next() : readNext();
    if (!more) take();
}

// Once per record: the calls it makes within this file are inlined.
[[gnu::flatten]] bool BAMImpl::FetchState::next() {
    for (;;) {
        if (chunkIndex < 0 || size_t(chunkIndex) >= chunks.size()) return false;
        const uint64_t at = streamAt();
        if (at >= chunks[size_t(chunkIndex)].second) {
            if (record && compareToWindow(record.get()) > 0) {
                handle->count(kDropped);
                return false;
            }
            ++chunkIndex;
            ownRecord();
            if (!enterChunk()) return false;
            continue;
        }
        if (readSeen(at) == 0) {
            keepSpare(std::move(record));
            // The index promised more data than the file holds: the chunk
            // (or, read on from an earlier window, the contig) ends later.
            uint64_t dataEnd = chunks[size_t(chunkIndex)].second;
            if (dataEnd == kOpenEnd) dataEnd = bam()->bamIndex()->contigDataEnd(tid);
            if (uint64_t(handle->tell()) < dataEnd) pastTheData(dataEnd);
            return false;
        }
        handle->count(kRecords);
        int c = recordToWindow();
        if (c < 0) {
            handle->count(kSkipped);
            continue;
        }
        if (c > 0) {
            handle->count(kDropped);
            return false;
        }
        // In a coordinate-sorted file later chunks only hold records past
        // this window once one record starts inside it.
        if (record->core.pos >= beg && chunks.size() > size_t(chunkIndex) + 1) chunks.resize(size_t(chunkIndex) + 1);
        lastOffset = seenEnd;
        return true;
    }
}
