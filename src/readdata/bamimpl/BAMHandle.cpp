#include "readdata/bamimpl/BAMHandle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "readdata/bamimpl/BamIndex.h"

namespace {

const EnvNumber kBamCacheDumpStat("BAMCACHE_DUMPSTAT", 0, 0, INT32_MAX, EnvNumber::REFUSE);

// Read by every constructor, so that a refused value ends the construction
// and a destructor never meets it.
int dumpStatLevel() { return int(kBamCacheDumpStat.value()); }

// Hands a destroyed clone's counters to its parent.
std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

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
    printMessage("stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                 long(c[kFills]), long(c[kSeeks]), long(c[kFseeks]), long(c[kRecords]), long(c[kSkipped]),
                 long(c[kDropped]), long(c[kFetched]), displayName(path).c_str());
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

namespace {

// The field checks of checkRecordFields one by one: throws the message of
// the first fault found (the record after the one at orderTid:orderPos).
[[gnu::noinline, gnu::cold]] void throwFirstFault(const bam_header_rec& header, const std::string& path,
                                                  const bam1_t* rec, bool follows, int32_t orderTid, int32_t orderPos) {
    const bam1_core_t& c = rec->core;
    const char* name = bam_qname(rec);
    int32_t n = header.n_targets;
    if (c.tid >= n || c.tid < -1)
        throw std::runtime_error(
            errorMessage("Corrupt bam: read %s has out of bound tid %d in bam file %s\n", name, c.tid, path.c_str()));
    // The record's place in the messages below: contig ("*" for none) and
    // 1-based position.
    const char* contig = c.tid >= 0 ? header.target_name[c.tid] : "*";
    int shownPos = c.pos == INT32_MAX ? INT32_MAX : c.pos + 1;
    int64_t contigLength = c.tid >= 0 ? int64_t(header.target_len[c.tid]) : int64_t(INT32_MAX);
    if (c.pos < -1 || int64_t(c.pos) > contigLength)
        throw std::runtime_error(
            errorMessage("Corrupt bam: read %s at %s:%d lies outside its contig of length %ld in bam file %s\n", name,
                         contig, shownPos, long(contigLength), path.c_str()));

    // Cigar: known operator codes, no empty operation, and as many query
    // bases as the record holds (a record without bases stores none).
    int64_t queryLength = 0, refLength = 0;
    for (int k = 0; k < c.n_cigar; ++k) {
        uint32_t e = bam_cigar_at(rec, k), op = bam_cigar_op(e), len = bam_cigar_oplen(e);
        if (op > BAM_CDIFF)
            throw std::runtime_error(
                errorMessage("Corrupt bam: read %s at %s:%d has unknown cigar operation code %u in bam file %s\n", name,
                             contig, shownPos, op, path.c_str()));
        if (len == 0)
            throw std::runtime_error(
                errorMessage("Corrupt bam: read %s at %s:%d has a cigar operation of length 0 in bam file %s\n", name,
                             contig, shownPos, path.c_str()));
        if (bam_cigar_consumes_query(op)) queryLength += len;
        if (bam_cigar_consumes_ref(op)) refLength += len;
    }
    if (c.n_cigar && c.l_qseq && queryLength != c.l_qseq)
        throw std::runtime_error(
            errorMessage("Corrupt bam: read %s at %s:%d has a cigar of query length %ld but %d bases in bam file %s\n",
                         name, contig, shownPos, long(queryLength), c.l_qseq, path.c_str()));
    // Reference ends are kept in 32 bits everywhere downstream.
    if (int64_t(c.pos) + refLength > int64_t(INT32_MAX))
        throw std::runtime_error(
            errorMessage("Corrupt bam: read %s at %s:%d has a cigar reaching past position %ld in bam file %s\n", name,
                         contig, shownPos, long(INT32_MAX), path.c_str()));

    // Coordinate order between records read one right after the other:
    // contigs ascending, the records without a contig last, positions
    // ascending within a contig. A seek starts a new run.
    if (follows) {
        bool before = uint32_t(c.tid) < uint32_t(orderTid) || (c.tid == orderTid && c.tid >= 0 && c.pos < orderPos);
        if (before) {
            std::string prev =
                orderTid < 0 ? std::string("*")
                             : std::string(header.target_name[orderTid]) + ":" + std::to_string(int64_t(orderPos) + 1);
            throw std::runtime_error(
                errorMessage("Corrupt bam: read %s at %s:%d is out of coordinate order after %s in bam file %s\n", name,
                             contig, shownPos, prev.c_str(), path.c_str()));
        }
    }
}

}  // namespace

void BAMHandle::failRecordFields(const bam1_t* rec, bool follows) const {
    throwFirstFault(*header, path, rec, follows, orderTid_, orderPos_);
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
