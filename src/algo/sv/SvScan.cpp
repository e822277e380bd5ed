#include "algo/sv/SvScan.h"

#include <algorithm>
#include <cstring>

#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

namespace {

constexpr uint32_t kMargin = 150;

uint32_t minusClamped(uint32_t v, uint32_t d) { return v > d ? v - d : 0; }

// Start, forward before reverse, name, flag, mapq, mate contig (unsigned: a
// missing mate contig sorts last), mate start, insert size, then the bases,
// so equal keys of different reads still order the same in every run.
bool mateOrder(const SvMateRecord& x, const SvMateRecord& y) {
    const Read& a = *x.read;
    const Read& b = *y.read;
    if (a.pos != b.pos) return a.pos < b.pos;
    const bool ra = a.flag & BAM_FREVERSE, rb = b.flag & BAM_FREVERSE;
    if (ra != rb) return rb;
    if (int c = std::strcmp(a.name, b.name)) return c < 0;
    if (a.flag != b.flag) return a.flag < b.flag;
    if (a.mapq != b.mapq) return a.mapq < b.mapq;
    if (a.mtid != b.mtid) return uint32_t(a.mtid) < uint32_t(b.mtid);
    if (a.mpos != b.mpos) return a.mpos < b.mpos;
    if (a.isize != b.isize) return a.isize < b.isize;
    if (a.end != b.end) return a.end < b.end;
    if (a.len != b.len) return a.len < b.len;
    return std::memcmp(a.getSeq(), b.getSeq(), size_t(a.len)) < 0;
}

}  // namespace

SvStepWindows svStepWindows(uint32_t shardStart, uint32_t shardEnd, uint32_t needTo, uint32_t from, uint32_t to) {
    SvStepWindows w;
    w.procFrom = from == shardStart ? from : minusClamped(from, kMargin);
    w.procTo = to == shardEnd ? to : minusClamped(to, kMargin);
    // With traversal windows under 150 bases the trailing edge could fall
    // before the shard; the previous shard has processed that stretch.
    w.procFrom = std::max(w.procFrom, shardStart);
    w.procTo = std::max(w.procTo, shardStart);
    w.extFrom = minusClamped(w.procFrom, kMargin);
    w.extTo = to == shardEnd ? needTo : to;
    w.needFrom = minusClamped(to, 2 * kMargin);
    return w;
}

void svCollectMatePairs(const ReadList& reads, uint32_t from, uint32_t to, const Somrearr::OncoSVAlgoParam& param,
                        std::vector<SvMateRecord>& records) {
    const size_t first = records.size();
    for (const Read* r : reads) {
        if (r->pos < 0 || uint32_t(r->pos) < from || uint32_t(r->pos) >= to) continue;
        if (r->mapq < param.min_maq_sv || r->mapq == 255) continue;
        if (!(r->flag & BAM_FPAIRED) || (r->flag & BAM_FUNMAP)) continue;
        int type;
        if (r->flag & BAM_FMUNMAP) {
            type = 2;
        } else if (bool(r->flag & BAM_FREVERSE) == bool(r->flag & BAM_FMREVERSE)) {
            type = 1;
        } else {
            // The two starts alone: a mate on another contig is judged as if
            // it lay on this one.
            const int64_t d =
                r->flag & BAM_FREVERSE ? int64_t(r->pos) - int64_t(r->mpos) : int64_t(r->mpos) - int64_t(r->pos);
            if (d > param.min_isize && d < param.max_isize) continue;
            type = 0;
        }
        records.push_back({r, type});
    }
    std::sort(records.begin() + std::ptrdiff_t(first), records.end(), mateOrder);
}

void svWriteMateLines(const std::vector<SvMateRecord>& records, int tumorIndex, FILE* out) {
    for (const SvMateRecord& rec : records) {
        const Read& r = *rec.read;
        const char* mate = r.mateContigName();
        const char* own = r.contigName();
        const int tumor = r.readGroup && r.readGroup->sampleIndex == tumorIndex ? 1 : 0;
        std::fprintf(out, "%s\t%u\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%u;aprmapq=%d;aprend=%d\n",
                     mate ? mate : "*", uint32_t(r.mpos) + 1, r.name, int(r.flag), rec.type, tumor,
                     r.flag & BAM_FREVERSE ? 0 : 1, own ? own : "*", uint32_t(r.pos), int(r.mapq), r.end);
    }
}
