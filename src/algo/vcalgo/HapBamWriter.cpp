/*
 * Collects BAM records in a heap, earliest first, and writes them out up to a position the caller
 * names. A writer made by copying produces one shard's part file; the original merges such parts,
 * holding back records that the next part may precede. `open` has to come before merging, closing
 * or flushing waiting records, while pushing needs only the heap. Reads enter as RealignedRead
 * objects, which carry either a newly supplied alignment or the source alignment cut to the clip's
 * window.
 */
#include "algo/vcalgo/HapBamWriter.h"

#include "algo/partial/ShardPart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "algo/vcalgo/LikelihoodTasks.h"
#include "base/ErrorMessage.h"
#include "base/PartFile.h"
#include "base/Printer.h"
#include "base/RunActivity.h"
#include "base/RunFiles.h"
#include "readdata/Bamsink.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/read/ReadClip.h"

namespace {

[[noreturn]] void hapBamAssertFailed(const char* expr, const char* file, int line) {
    printMessage("Assertion failed: %s (%s:%d)\n", expr, file, line);
    abort();
}
#define HAPBAM_ASSERT(cond) ((cond) ? (void)0 : hapBamAssertFailed(#cond, __FILE__, __LINE__))

// Standard heaps keep the greatest element in front; ranking the later record as the smaller puts
// the earliest one there.
struct HeapOrder {
    bool operator()(const BamRecordPtr& a, const BamRecordPtr& b) const { return recordAfter(a.get(), b.get()); }
};

// The ZH text of a part record; its absence is a programming error of the
// callers, which tag every record before it enters a writer.
const char* regionTag(const bam1_t* b) {
    const char* zh = bam_aux_string(bam_aux_find(b, "ZH"));
    HAPBAM_ASSERT(zh != nullptr && zh[0] == 'A');
    return zh;
}

}  // namespace

// Equal records give false in both directions, as the heap functions require of their comparison.
// At one position forward reads come before reverse ones.
bool recordAfter(const bam1_t* a, const bam1_t* b) {
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    if (x.tid != y.tid) return x.tid > y.tid;
    if (x.pos != y.pos) return x.pos > y.pos;
    bool xr = x.flag & BAM_FREVERSE, yr = y.flag & BAM_FREVERSE;
    if (xr != yr) return xr;
    int c = strcmp(bam_qname(a), bam_qname(b));
    if (c != 0) return c > 0;
    if (x.flag != y.flag) return x.flag > y.flag;
    if (x.mapq != y.mapq) return x.mapq > y.mapq;
    if (x.mtid != y.mtid) return x.mtid > y.mtid;
    if (x.mpos != y.mpos) return x.mpos > y.mpos;
    if (x.isize != y.isize) return x.isize > y.isize;
    // The haplotypes of a region agree on every field above: their bytes
    // decide, so that the output does not depend on what else the heap held.
    if (a->data_len != b->data_len) return a->data_len > b->data_len;
    return memcmp(a->data, b->data, size_t(a->data_len)) > 0;
}

std::string haplotypeTag(uint32_t regionStart, uint32_t regionEnd, int hap) {
    char buf[64];
    snprintf(buf, sizeof buf, "A%u_%u_H%d", regionStart, regionEnd, hap);
    return buf;
}

std::string realignedReadTag(uint32_t regionStart, uint32_t regionEnd, int hap, int read) {
    char buf[80];
    snprintf(buf, sizeof buf, "A%u_%u_H%d_R%d", regionStart, regionEnd, hap, read);
    return buf;
}

void addStringTag(bam1_t* record, const char tag[2], const std::string& value) {
    // The length counts the terminating zero byte, which a Z tag stores as part of its value.
    if (bam_aux_append(record, tag, 'Z', int(value.size() + 1), reinterpret_cast<const uint8_t*>(value.c_str())) < 0)
        throwOutOfMemory();
}

// ------------------------------------------------------------ HapBamWriter

HapBamWriter::HapBamWriter(BamHeaderPtr h, const std::map<std::string, std::string>& opts)
    : header(h.get()), ownedHeader(std::move(h)), options(opts) {}

// Borrows the header, so the writer that owns it has to outlive the copy. The heap and the open
// file are not taken over.
HapBamWriter::HapBamWriter(const HapBamWriter& other) : header(other.header), options(other.options), isCopy(true) {}

HapBamWriter::~HapBamWriter() = default;

void HapBamWriter::open(const char* path) {
    writer.reset();
    if (isCopy) {
        // A shard's part, at a name the shard reserved: it is created anew,
        // so the writer never follows a link planted there since.
        int fd = createPart(path);
        if (fd < 0) {
            int err = errno;
            throw std::runtime_error(errorMessage("Failed to create %s: %s\n", path, strerror(err)));
        }
        ::close(fd);
    }
    auto w = std::make_unique<BamWriter>(path, options);
    w->open(path, header, 1, isCopy ? 0 : 1);
    writer = std::move(w);
}

void HapBamWriter::push(BamRecordPtr record) {
    heap.push_back(std::move(record));
    std::push_heap(heap.begin(), heap.end(), HeapOrder());
}

void HapBamWriter::pushInRegion(BamRecordPtr record, uint32_t regionStart) {
    // A record before the region could belong ahead of output already flushed up to regionStart,
    // which would break the sort order.
    if (record->core.pos < int(regionStart)) throw std::logic_error("b->core.pos >= (int)s");
    push(std::move(record));
}

void HapBamWriter::pushRealignedReads(uint32_t regionStart, uint32_t regionEnd, const std::vector<ReadClip>& clips,
                                      const std::vector<double>& likelihoods, size_t haplotypes,
                                      bool zeroWithoutSecond) {
    for (size_t j = 0; j < clips.size(); ++j) {
        const RealignedRead* rr = dynamic_cast<const RealignedRead*>(clips[j].read);
        std::unique_ptr<RealignedRead> own;
        if (!rr) {
            // The constructor takes a non-const reference, so the clip is copied first. A read
            // built this way has haplotype index -1 and gets a tag such as A100_200_H-1.
            ReadClip copy = clips[j];
            own = std::make_unique<RealignedRead>(copy, true);
            rr = own.get();
        }
        BamRecordPtr b = makeBamRecord();
        rr->toBam(b.get());
        const int h = rr->hapIndex;
        addStringTag(b.get(), "ZH", haplotypeTag(regionStart, regionEnd, h));
        addStringTag(b.get(), "ZR", realignedReadTag(regionStart, regionEnd, h, int(j)));
        // Likelihoods are stored read by read: with 4 haplotypes, read 2 uses entries 8 to 11.
        // Without haplotypes the mapping quality stays as it was.
        if (haplotypes > 0)
            b->core.mapq = uint8_t(
                realignedMapq(likelihoods.data() + j * haplotypes, haplotypes, b->core.mapq, zeroWithoutSecond));
        pushInRegion(std::move(b), regionStart);
    }
}

void HapBamWriter::flush(int pos) {
    // Records at `pos` itself wait, since another one at the same position may still be pushed and
    // sort before them.
    while (!heap.empty() && heap.front()->core.pos < pos) {
        std::pop_heap(heap.begin(), heap.end(), HeapOrder());
        BamRecordPtr b = std::move(heap.back());
        heap.pop_back();
        writer->write(b.get());
    }
}

void HapBamWriter::close() {
    HAPBAM_ASSERT(writer != nullptr);
    flush(2147483647);
    writer->close();
    writer.reset();
}

void HapBamWriter::merge(ShardPart& part, int nextFrom) {
    if (part.empty()) return;
    merge(part.path().c_str(), nextFrom);
    part.release();
}

void HapBamWriter::merge(const char* partPath, int nextFrom) {
    HAPBAM_ASSERT(writer != nullptr);
    std::unique_ptr<BAMHandle> part(BAMHandle::open(partPath, nullptr, false));
    if (!part)
        throw std::runtime_error(errorMessage("Failed to open file %s: %s\n", partPath, strerror(errno ? errno : EIO)));
    if (part->rewind() < 0) throw std::runtime_error(errorMessage("Failed to read file %s\n", partPath));
    // A waiting record goes out once it comes before the part's next record
    // (the part is sorted) and before nextFrom, where later parts begin.
    int tid = -1;
    auto drain = [&](const bam1_t* next) {
        while (!heap.empty()) {
            const bam1_t* top = heap.front().get();
            // With nextFrom 1000 and waiting records at 990 and 1005, the first may be written and
            // the second stays, because the next part may hold something at 1000. A record on an
            // earlier contig is not held back by this test.
            if (top->core.tid == tid && top->core.pos >= nextFrom) break;
            if (next && recordAfter(top, next)) break;
            std::pop_heap(heap.begin(), heap.end(), HeapOrder());
            writer->write(heap.back().get());
            heap.pop_back();
        }
    };
    BamRecordPtr rec = makeBamRecord();
    for (;;) {
        bam1_t* b = rec.get();
        if (part->readRecord(b) <= 0) break;
        regionTag(b);
        tid = b->core.tid;
        // Draining before the push writes what sorts ahead of this record; the record itself then
        // waits to be compared with its successor.
        drain(b);
        push(std::move(rec));
        rec = makeBamRecord();
    }
    // A part without records says nothing of the contig its waiting
    // records lie on.
    if (tid >= 0) drain(nullptr);
    part->close();
    removeCreatedFile(partPath);
}

// ----------------------------------------------------------- RealignedRead

namespace {

void appendElement(std::vector<uint32_t>& cigar, uint32_t length, uint32_t op) {
    // BAM packs the length above a 4-bit operation code, so adding length << 4 extends the
    // element: 5M followed by 3M becomes 8M.
    if (!cigar.empty() && bam_cigar_op(cigar.back()) == op)
        cigar.back() += length << 4;
    else
        cigar.push_back(length << 4 | op);
}

}  // namespace

void RealignedRead::finish(const ReadClip& clip, bool softClipEnds) {
    if (softClipEnds && !cigarStore.empty()) {
        // Insertions and soft clips both consume read bases and no reference, so the swap changes
        // neither the read length nor the end position.
        if (bam_cigar_op(cigarStore.front()) == BAM_CINS)
            cigarStore.front() = (cigarStore.front() & ~0xfu) | BAM_CSOFT_CLIP;
        if (bam_cigar_op(cigarStore.back()) == BAM_CINS)
            cigarStore.back() = (cigarStore.back() & ~0xfu) | BAM_CSOFT_CLIP;
    }
    // Points into cigarStore, so it is set after the last element has been added; later growth
    // could leave it dangling.
    cigar = cigarStore.data();
    nCigar = int32_t(cigarStore.size());
    // The clip's bases and qualities, in the source read's buffers.
    const char* bases = clip.read->getSeq();
    const uint8_t* quals = clip.read->getQual();
    seq = bases ? bases + clip.soff : nullptr;
    qual = quals ? quals + clip.soff : nullptr;
    len = clip.eoff - clip.soff;
}

RealignedRead::RealignedRead(ReadClip& clip, int newPos, const std::vector<uint32_t>& newCigar, int hap,
                             bool softClipEnds)
    : Read(*clip.read), hapIndex(hap) {
    // For example, newPos 100 with 2D5M1I4M gives 5M1I4M from 102 to 111.
    int32_t start = newPos, stop = newPos;
    for (uint32_t e : newCigar) {
        uint32_t op = bam_cigar_op(e), n = bam_cigar_oplen(e);
        if (cigarStore.empty() && op == BAM_CDEL) {
            // A deletion before any copied element only moves the start.
            start += int32_t(n);
            stop += int32_t(n);
            continue;
        }
        appendElement(cigarStore, n, op);
        if (bam_cigar_consumes_ref(op)) stop += int32_t(n);
    }
    // Has to run before the clip is rewritten below, since it reads the clip's old source read and
    // offsets.
    finish(clip, softClipEnds);
    pos = start;
    end = stop;

    int32_t queryLen = clip.eoff - clip.soff;
    // The clip now points at this object, which has to live as long as the clip is used.
    clip.read = this;
    clip.sloc = Locus(start);
    clip.soff = 0;
    clip.eoff = queryLen;
    clip.eloc = Locus(stop);
}

RealignedRead::RealignedRead(ReadClip& clip, bool softClipEnds) : Read(*clip.read), hapIndex(-1) {
    const Read& src = *clip.read;
    const int64_t rs = clip.sloc, re = clip.eloc, qs = clip.soff, qe = clip.eoff;
    int64_t q = 0, r = src.pos;
    for (int k = 0; k < src.nCigar; ++k) {
        uint32_t e = src.cigarAt(k);
        uint32_t op = bam_cigar_op(e);
        const int64_t n = bam_cigar_oplen(e);
        int64_t r0 = r;
        int64_t refLen = bam_cigar_consumes_ref(op) ? n : 0;
        const int64_t qLen = bam_cigar_consumes_query(op) ? n : 0;
        uint32_t outOp = op;
        if (op == BAM_CSOFT_CLIP && k == 0 && rs < r) {
            // Soft-clipped bases that the window reaches back into are
            // placed before the read's start as matches.
            r0 = r - n;
            // A read at 100 with 5S10M and a window from 97 has r0 = 95 here; 95-100 overlaps the
            // window by 3, so 3M is put before the 10M.
            refLen = n;
            outOp = BAM_CMATCH;
        } else if (op == BAM_CSOFT_CLIP && k > 0 && r < re) {
            refLen = n;
            outOp = BAM_CMATCH;
        }
        // Both axes have to be past the window: an insertion lying exactly at the reference end
        // may still have read bases to contribute.
        if (r0 >= re && q >= qe) break;
        if (r0 + refLen > rs || q + qLen > qs) {
            // Reference overlap is tried first. An insertion at 105 in a window 100-110 gives
            // exactly 0 and is measured on the read instead; one at 95 gives -5 and is dropped.
            int64_t overlap = std::min(r0 + refLen, re) - std::max(r0, rs);
            if (overlap == 0) overlap = std::min(q + qLen, qe) - std::max(q, qs);
            // Padding and hard clips inside the window overlap on neither
            // axis: they are left out.
            if (overlap > 0) appendElement(cigarStore, uint32_t(overlap), outOp);
        }
        q += qLen;
        // A leading clip turned into matches began at r0, so 95 + 5 returns to the read's start at
        // 100, where r + refLen would give 105.
        r = outOp != op ? r0 + n : r + refLen;
    }
    finish(clip, softClipEnds);
    pos = int32_t(clip.sloc);
    end = int32_t(clip.eloc);
}
