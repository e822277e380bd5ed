#include "readdata/bamimpl/BAMHandle.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/bamimpl/BamIndex.h"
#include "readdata/cram/CramDetect.h"
#include "readdata/cram/CramRef.h"

namespace {

int dumpStatLevel() {
    static const int level = [] {
        const char* v = std::getenv("BAMCACHE_DUMPSTAT");
        return v ? int(std::strtol(v, nullptr, 10)) : 0;
    }();
    return level;
}

// Hands a destroyed clone's counters to its parent.
std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

BAMHandle* BAMHandle::open(const char* path, FastaReference* ref, bool wantIndex) {
    if (isCramFile(path))
        throw std::runtime_error(
            errorMessage("Failed to open cram file %s: %s\n", path, "CRAM input is not supported by this build"));
    std::unique_ptr<BAMHandle> h(new BAMImpl(path));
    h->openFile("r");
    if (wantIndex) {
        auto idx = std::make_unique<BamIndex>(path, "0");
        idx->load(path);
        idx->print(stderr);
        h->setIndex(idx.release());
    }
    return h.release();
}

void BAMHandle::releaseReference(FastaReference* ref) {
    // Only the CRAM kind caches reference data: its piece cache goes.
    CramRef::remove(ref);
}

BAMHandle::BAMHandle(const char* p, const std::string& k) : path(p ? p : ""), kind(k) { dumpStatLevel(); }

BAMHandle::~BAMHandle() {
    if (!dumpStatLevel()) return;
    if (parentCounters) {
        std::lock_guard<std::mutex> lock(statsMutex());
        for (int i = 0; i < kNumCounters; ++i) parentCounters[i] += recordCounters[i];
        return;
    }
    std::lock_guard<std::mutex> lock(statsMutex());
    const uint64_t* c = recordCounters;
    if (c[kFills] == 0) return;
    std::fprintf(stderr,
                 "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                 long(c[kFills]), long(c[kSeeks]), long(c[kFseeks]), long(c[kRecords]), long(c[kSkipped]),
                 long(c[kDropped]), long(c[kFetched]), path.c_str());
}

void BAMHandle::setIndex(BamIndexBase* idx) {
    ownedIndex.reset(idx);
    index = idx;
}

bam_header_rec* BAMHandle::getHeader() {
    if (!header) readHeader();
    return header;
}

bool BAMHandle::checkRecord(const bam1_t* rec) const {
    int32_t n = header ? header->n_targets : 0;
    const bam1_core_t& c = rec->core;
    if (c.tid < -1 || c.tid >= n || c.mtid < -1 || c.mtid >= n) return false;
    if (c.l_qname < 1 || rec->data_len < c.l_qname) return false;
    return std::strlen(bam_qname(rec)) + 1 == c.l_qname;
}

// ---- cursor base ----

BAMHandle::FetchState::~FetchState() = default;

int BAMHandle::FetchState::readInto() {
    knownEnd = -1;
    if (!record) record = spare ? std::move(spare) : makeBamRecord();
    bam1_t* rec = record.get();
    try {
        return handle->readRecord(rec);
    } catch (...) {
        record.reset();
        throw;
    }
}

bool BAMHandle::FetchState::readNext() {
    if (readInto() <= 0) return false;
    handle->count(kRecords);
    return true;
}

int BAMHandle::FetchState::compareToWindow(const bam1_t* rec) const {
    const bam1_core_t& c = rec->core;
    if (c.tid < 0) return tid >= 0 ? 1 : 0;
    if (tid < 0) return -1;
    if (c.tid != tid) return c.tid - tid;
    if (c.pos >= end) return 1;
    // Exclusive end: a record ending at beg does not overlap the window.
    if (int64_t(bam_record_end(rec)) <= int64_t(beg)) return -1;
    if (c.pos < prevEnd) return -1;
    return 0;
}

void BAMHandle::FetchState::advance() {
    bool more = tid >= 0 ? next() : readNext();
    if (!more) take();
}

void BAMHandle::FetchState::take() {
    keepSpare(std::move(pending));
    if (tid >= 0)
        pending = std::move(record);
    else
        keepSpare(std::move(record));
}
