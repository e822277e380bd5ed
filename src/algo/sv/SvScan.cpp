/*
 * Finds candidate breakpoints from clipped tumor reads in one stretch of a contig, and collects
 * read pairs with an unusual orientation or distance. SvClipScan::scan runs collect, consensus,
 * checkSupport and finalFilter in that order: clips are grouped into loci, reduced to one
 * candidate or none per side, weighed against the reads in support_, and turned into records that
 * scan prints. Clips, candidates and records hold pointers into the reads' bases instead of
 * copies, so the reads must stay alive until the lines are written. svStepWindows supplies windows
 * for stepping through a shard; the mate functions work independently of the clip scan.
 */
#include "algo/sv/SvScan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Printer.h"
#include "base/ProfileTimer.h"
#include "base/coop/thread_coop.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

constexpr uint32_t kScanMargin = 150;

// Start, forward before reverse, name, flag, mapq, mate contig (unsigned: a
// missing mate contig sorts last), mate start, insert size, then the bases,
// so equal keys of different reads still order the same in every run.
bool mateOrder(const SvMateRecord& x, const SvMateRecord& y) {
    const Read& a = *x.read;
    const Read& b = *y.read;
    if (a.pos != b.pos) return a.pos < b.pos;
    const bool ra = a.flag & BAM_FREVERSE, rb = b.flag & BAM_FREVERSE;
    // When the strands differ, one read is reverse; a comes first exactly when b is that one.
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

// A read without a read group belongs to no sample, so callers that ask for the tumor treat it
// like the other sample's reads.
bool isSample(const Read& r, int sampleIndex) { return r.readGroup && r.readGroup->sampleIndex == sampleIndex; }

// The part of a forward/reverse pair's read that lies within its fragment:
// bases past the mate's far end are adapter, not genome.
void fragmentSpan(const Read& r, uint32_t& beg, uint32_t& end) {
    beg = uint32_t(r.pos);
    end = uint32_t(r.end);
    if (!(r.flag & BAM_FPAIRED) || (r.flag & BAM_FMUNMAP) || r.isize == 0) return;
    if (bool(r.flag & BAM_FREVERSE) == bool(r.flag & BAM_FMREVERSE)) return;
    if (!(r.flag & BAM_FREVERSE)) {
        // Forward read at 100..200 with insert size 80 and mate start 120: 120 + 80 >= 100 holds,
        // and end becomes min(200, 100 + 80) = 180.
        if (int64_t(r.mpos) + r.isize >= r.pos)
            end = std::min<int64_t>(end, int64_t(r.pos) + std::abs(int64_t(r.isize)));
    } else if (int64_t(r.mpos) + 1 < r.end) {
        // Reverse read at 100..200 with its mate at 110: beg becomes 110, which leaves out the
        // bases before the mate's start.
        beg = std::max<int64_t>(beg, r.mpos);
    }
}

int32_t cigarLenIf(const Read& r, int index, uint32_t op) {
    if (index < 0 || index >= r.nCigar) return 0;
    const uint32_t e = r.cigarAt(index);
    return bam_cigar_op(e) == op ? int32_t(bam_cigar_oplen(e)) : 0;
}

// The aligned blocks of a read that a support check needs: the first and
// the last, and the query offset of one reference position.
struct BlockWalk {
    bool any = false;
    uint32_t firstStart = 0, lastEnd = 0;
    int32_t firstQuery = 0, lastQuery = 0;
    int32_t query = -1;  // query offset of `at`; -1 when no block holds it
};

BlockWalk walkBlocks(const Read& r, uint32_t at) {
    BlockWalk w;
    uint32_t beg, end;
    fragmentSpan(r, beg, end);
    CigarCursor c;
    CigarCursor::init(r, c, beg, end, CIGAR_KIND_MATCH | CIGAR_KIND_OTHER);
    while (CigarCursor::next(r, c)) {
        if (c.kind != CIGAR_KIND_MATCH) {
            const char* ops = "MIDNSHP=XB";
            // strchr also finds the terminating zero, so c.op is tested as well before the index
            // is printed; otherwise a zero operator would print as 10.
            const char* at = std::strchr(ops, c.op);
            printMessage("Unrecognized cigar operator: %d\n", at && c.op ? int(at - ops) : c.op);
            continue;
        }
        if (!w.any) {
            w.any = true;
            w.firstStart = c.sloc;
            w.firstQuery = c.soff;
        }
        w.lastEnd = c.eloc;
        w.lastQuery = c.soff;
        // Blocks are half-open: with a block from 100 to 150 starting at query offset 10, at = 120
        // gives 10 + 20 = 30, while at = 150 is outside it.
        if (at >= c.sloc && at < c.eloc) w.query = c.soff + int32_t(at - c.sloc);
    }
    return w;
}

// Backward (side 0) or forward (side 1) agreement of the read's bases at q
// with the clip's bases next to the junction: the compared length when all
// agree, minus the agreeing run when a difference ends it, 0 when the first
// base differs.
int32_t clipAgreement(const char* seq, int32_t len, int32_t q, const SoftClipStruct& k) {
    // For a clip ACGT on side 1, a read going on with ACGT gives 4, one with just ACG left gives
    // 3, and one going on with ACTT gives -2. The caller has to keep q inside the read.
    int32_t n, j = 0;
    if (k.side == 0) {
        n = std::min(q, k.clipLen);
        while (j < n && seq[q - 1 - j] == k.clip[k.clipLen - 1 - j]) ++j;
    } else {
        n = std::min(len - q, k.clipLen);
        while (j < n && seq[q + j] == k.clip[j]) ++j;
    }
    return j == n ? n : -j;
}

}  // namespace

// Weighs one candidate against the reads that collect put into support_. Tumor reads can raise its
// count and mapqSum; a read of another sample can reject it with status 2. Shorter or broken
// matches raise conflictLen, by which finalFilter moves the breakpoint. Of the shared data it
// changes cand alone, which lets checkSupport run candidates in parallel.
void checkClipSupport(const std::vector<const Read*>& support, SvCandidate& cand, int32_t minMutLen, int tumorIndex) {
    SoftClipStruct& k = cand.clip;
    k.status = 1;
    if (cand.low >= cand.high) return;
    const uint32_t P = k.position;
    // The junction as the seed read shows it: clip bases next to the
    // breakpoint and the reference-side bases after (side 0) or before
    // (side 1) them.
    thread_local std::string junction;
    // With minMutLen 10, clipLen 14 and anchorLen 6, n is 10 and m is 6, so a read has to hold
    // these 16 bases in one run to show the junction.
    const int32_t n = std::min(minMutLen, k.clipLen);
    const int32_t m = std::min(n, k.anchorLen);
    if (k.side == 0) {
        junction.assign(k.clip + k.clipLen - n, size_t(n));
        junction.append(k.anchor, size_t(m));
    } else {
        junction.assign(k.anchor + k.anchorLen - m, size_t(m));
        junction.append(k.clip, size_t(n));
    }
    for (const Read* rp : support) {
        const Read& r = *rp;
        if (uint32_t(r.end) < cand.low || uint32_t(r.pos) > cand.high) continue;
        // On side 0 the breakpoint P is the first anchored base; on side 1 it lies one past the
        // last, so the walk asks for P - 1.
        const BlockWalk w = walkBlocks(r, k.side == 0 ? P : P - 1);
        if (!w.any) continue;
        const bool tumor = isSample(r, tumorIndex);
        const char* seq = r.getSeq();
        int32_t t = 0;
        // A read of the other sample that holds the junction anywhere in its bases counts as
        // agreement over n, whatever its alignment says at P. Tumor reads have to agree in place.
        if (!tumor && memmem(seq, size_t(r.len), junction.data(), junction.size())) {
            t = n;
        } else if (k.side == 0) {
            if (uint32_t(r.pos) > P || P >= uint32_t(r.end) || w.query <= 0) continue;
            const int32_t q = w.query;
            // A tumor read must also match the reference side; one that differs there neither
            // supports nor weakens the clip. The other sample's reads skip this test.
            if (tumor && std::memcmp(seq + q, k.anchor, size_t(std::min(r.len - q, k.anchorLen))) != 0) continue;
            t = clipAgreement(seq, r.len, q, k);
        } else {
            if (uint32_t(r.pos) >= P || P > uint32_t(r.end) || w.query < 0) continue;
            const int32_t q = w.query + 1;
            if (q >= r.len) continue;
            const int32_t a = std::min(q, k.anchorLen);
            if (tumor && std::memcmp(seq + q - a, k.anchor + k.anchorLen - a, size_t(a)) != 0) continue;
            t = clipAgreement(seq, r.len, q, k);
        }
        const int32_t at = std::abs(t);
        if (tumor) {
            // Full agreement is support. A negative t tells how many clip bases also fit a read
            // that then goes another way, and the longest such run is kept.
            if (t > 0) {
                ++k.count;
                k.mapqSum += r.mapq;
            } else if (t < 0) {
                k.conflictLen = std::max(k.conflictLen, at);
            }
            continue;
        }
        if (t == 0) continue;
        // The other sample's read shows this junction, or its own alignment
        // breaks here with a long unaligned stretch beyond: not somatic.
        const bool breaksHere = k.side == 0 ? w.firstStart == P && w.firstQuery > minMutLen
                                            : w.lastEnd == P && r.len - w.lastQuery > minMutLen;
        // supportLen is the clip length that init_min_read_support + 1 agreeing tumor reads
        // reached, so a match that long in the other sample rejects the clip just as one of
        // minMutLen does. The sign is gone from at, so a run that later differs counts as well.
        if (at >= minMutLen || at >= k.supportLen || breaksHere) {
            k.status = 2;
            k.count = 0;
            return;
        }
        k.conflictLen = std::max(k.conflictLen, at);
    }
}

// Cuts one traversal step into windows that lag behind it, so that reads past the processed part
// are at hand. For a shard 1000..5000, the step 1000..2000 processes 1000..1850 and the step
// 2000..3000 goes on with 1850..2850, so no stretch is skipped or done twice; the last step runs
// up to the shard's end.
SvStepWindows svStepWindows(uint32_t shardStart, uint32_t shardEnd, uint32_t needTo, uint32_t from, uint32_t to) {
    SvStepWindows w;
    w.procFrom = from == shardStart ? from : minusClamped(from, kScanMargin);
    w.procTo = to == shardEnd ? to : minusClamped(to, kScanMargin);
    // With traversal windows under 150 bases the trailing edge could fall
    // before the shard; the previous shard has processed that stretch.
    w.procFrom = std::max(w.procFrom, shardStart);
    w.procTo = std::max(w.procTo, shardStart);
    w.extFrom = minusClamped(w.procFrom, kScanMargin);
    w.extTo = to == shardEnd ? needTo : to;
    // The next step starts processing at to - 150 and looks back another 150, so reads reaching to
    // - 300 are still needed: for to = 2000 that is 1700.
    w.needFrom = minusClamped(to, 2 * kScanMargin);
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
            // Both limits are exclusive: with 100 and 500, a distance of 300 is ordinary, while
            // 100 and 500 themselves are recorded. A forward read at 1000 with its mate at 800
            // gives d = -200.
            if (d > param.min_isize && d < param.max_isize) continue;
            type = 0;
        }
        records.push_back({r, type});
    }
    // Sorts the appended part alone; entries that were there before keep their places.
    std::sort(records.begin() + std::ptrdiff_t(first), records.end(), mateOrder);
}

int svWriteMateLines(const std::vector<SvMateRecord>& records, int tumorIndex, FILE* out) {
    int failure = 0;
    for (const SvMateRecord& rec : records) {
        const Read& r = *rec.read;
        const char* mate = r.mateContigName();
        const char* own = r.contigName();
        const int tumor = r.readGroup && r.readGroup->sampleIndex == tumorIndex ? 1 : 0;
        // The line is placed at the mate: contig and 1-based start are the mate's, and the read's
        // own place follows in the apr fields with a 0-based start. A mate start of -1 prints as
        // 0.
        if (std::fprintf(out, "%s\t%u\t%s\t*\t*\t%d\t*\tAR=%d;TN=%d;OR=%d;aprrname=%s;aprpos=%u;aprmapq=%d;aprend=%d\n",
                         mate ? mate : "*", uint32_t(r.mpos) + 1, r.name, int(r.flag), rec.type, tumor,
                         r.flag & BAM_FREVERSE ? 0 : 1, own ? own : "*", uint32_t(r.pos), int(r.mapq), r.end) < 0 &&
            failure == 0)
            failure = errno ? errno : EIO;
    }
    return failure;
}

int SvClipScan::scan(const char* contig, uint32_t from, uint32_t to, const ReadList& reads,
                     const Somrearr::OncoSVAlgoParam& param, int tumorIndex, uint32_t extFrom, uint32_t extTo,
                     thread_coop* pool, FILE* out) {
    static ProfileCounters* const collectTimer = ProfileTimer::lookup("TranCount1");
    static ProfileCounters* const consensusTimer = ProfileTimer::lookup("TranCount");
    static ProfileCounters* const supportTimer = ProfileTimer::lookup("HAPCMP");
    static ProfileCounters* const filterTimer = ProfileTimer::lookup("VARFINALFILTERING");
    candidates.clear();
    records.clear();
    {
        ProfileTimer timer(collectTimer);
        collect(reads, from, to, param, tumorIndex, extFrom, extTo);
    }
    {
        ProfileTimer timer(consensusTimer);
        consensus(param);
    }
    if (candidates.empty()) return 0;
    {
        ProfileTimer timer(supportTimer);
        checkSupport(param, tumorIndex, pool);
    }
    ProfileTimer timer(filterTimer);
    finalFilter(param, extFrom);
    int failure = 0;
    for (const Record& rec : records) {
        if (std::fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\t%s=%u;%s=%u;%s=%c;%s=%.*s%.*s;%s=%.*s;%s=%u;%s=%u\n", contig,
                         rec.position + 1, svkey::kEnd, rec.position + 2, svkey::kReadCount, uint32_t(rec.count),
                         svkey::kType, rec.type, svkey::kRef, rec.refHeadLen, rec.refHead, rec.refTailLen, rec.refTail,
                         svkey::kAlt, rec.altLen, rec.alt, svkey::kMapqSum, rec.mapqSum, svkey::kDepth,
                         rec.depth) < 0 &&
            failure == 0)
            failure = errno ? errno : EIO;
    }
    return failure;
}

// Sorts the reads into clips that propose a breakpoint and reads that later test one. Reads of
// other samples go to support_ without adding to the depth or opening a locus.
void SvClipScan::collect(const ReadList& reads, uint32_t from, uint32_t to, const Somrearr::OncoSVAlgoParam& param,
                         int tumorIndex, uint32_t extFrom, uint32_t extTo) {
    clips_.clear();
    clipLocus_.clear();
    keys_.clear();
    support_.clear();
    const size_t span = extTo > extFrom ? extTo - extFrom : 0;
    // One element more than there are positions, so a read reaching extTo can still put its
    // decrement at the end.
    depth_.assign(span + 1, 0);  // differences; summed in finalFilter
    const bool syn = param.syn_mode != 0;
    SoftClipStruct accepted[2];
    for (const Read* rp : reads) {
        const Read& r = *rp;
        const bool tumor = isSample(r, tumorIndex);
        if (!tumor) {
            support_.push_back(rp);
            continue;
        }
        const uint32_t lo = std::max(extFrom, uint32_t(r.pos)), hi = std::min(uint32_t(r.end), extTo);
        if (lo < hi) {
            // With extFrom 1000, a read from 1010 to 1100 adds 1 at index 10 and takes 1 off at
            // index 100; the running sum then counts it for 10..99.
            ++depth_[lo - extFrom];
            --depth_[hi - extFrom];
        }
        if (uint32_t(r.end) <= from || uint32_t(r.pos) >= to) continue;
        if (!syn && r.mapq == 255) continue;
        uint32_t beg, end;
        fragmentSpan(r, beg, end);
        CigarCursor c;
        CigarCursor::init(r, c, beg, end, CIGAR_KIND_INS | CIGAR_KIND_SOFT_CLIP);
        int endClips = 0, nAccepted = 0;
        const char* seq = nullptr;
        while (CigarCursor::next(r, c)) {
            // No element before or after marks an end of the read. An insertion there is treated
            // as a clip; one in the middle is passed over.
            const bool leading = c.prevKind == 0, trailing = c.nextKind == 0;
            if (!leading && !trailing) {
                if (c.kind == CIGAR_KIND_SOFT_CLIP) printMessage("Read %s has soft clips in the middle!", r.name);
                continue;
            }
            ++endClips;
            if (!seq) seq = r.getSeq();
            SoftClipStruct k;
            if (leading) {
                // A leading clip belongs to the window with from <= pos < to, a trailing one to
                // the window with from < end <= to, so adjoining windows do not both take it.
                if (uint32_t(r.pos) < from) continue;
                // An insertion right after the clip is unaligned too, so its bases join the clip.
                const int32_t clipEnd = c.eoff + cigarLenIf(r, c.index, BAM_CINS);
                int32_t clipStart = c.soff;
                // Keeps the clip bases between its last N and the junction: ACNGT is cut down to
                // GT.
                for (int32_t i = clipEnd; i > clipStart; --i) {
                    if (seq[i - 1] == 'N') {
                        clipStart = i;
                        break;
                    }
                }
                const char* n = static_cast<const char*>(std::memchr(seq + clipEnd, 'N', size_t(r.len - clipEnd)));
                k.position = uint32_t(r.pos);
                k.side = 0;
                k.clip = seq + clipStart;
                k.clipLen = clipEnd - clipStart;
                k.anchor = seq + clipEnd;
                k.anchorLen = n ? int32_t(n - k.anchor) : r.len - clipEnd;
            } else {
                if (uint32_t(r.end) > to) continue;
                const int32_t length = c.eoff - c.soff + cigarLenIf(r, c.index - 2, BAM_CINS);
                const int32_t clipStart = r.len - length;
                int32_t anchorStart = 0;
                for (int32_t i = clipStart; i > 0; --i) {
                    if (seq[i - 1] == 'N') {
                        anchorStart = i;
                        break;
                    }
                }
                const char* n = static_cast<const char*>(std::memchr(seq + clipStart, 'N', size_t(length)));
                k.position = uint32_t(r.end);
                k.side = 1;
                k.clip = seq + clipStart;
                k.clipLen = n ? int32_t(n - k.clip) : length;
                k.anchor = seq + anchorStart;
                k.anchorLen = clipStart - anchorStart;
            }
            // The clip must be shorter than one and a half anchors: next to 20 anchor bases, 29
            // clip bases pass and 30 do not.
            if (k.clipLen <= 0 || k.anchorLen <= 0 || !(float(k.clipLen) < 1.5f * float(k.anchorLen))) continue;
            k.mapqSum = r.mapq;
            if (nAccepted < 2) accepted[nAccepted++] = k;
        }
        // endClips also counts clips that were turned down. Outside syn mode a read with such
        // clips alone is dropped; in syn mode a read with two clipped ends, or with none accepted,
        // becomes a support read.
        if (endClips == 0) {
            support_.push_back(rp);
        } else if (!syn) {
            for (int i = 0; i < nAccepted; ++i) merge(accepted[i], param);
        } else if (endClips >= 2 || nAccepted == 0) {
            support_.push_back(rp);
        } else {
            merge(accepted[0], param);
        }
    }
}

// The clip joins the lowest locus within max_locus_gap of its position, or
// opens its own.
void SvClipScan::merge(const SoftClipStruct& clip, const Somrearr::OncoSVAlgoParam& param) {
    const uint32_t p = clip.position, gap = uint32_t(param.max_locus_gap);
    uint32_t key = p;
    auto it = std::lower_bound(keys_.begin(), keys_.end(), p);
    if (p >= gap) {
        // With gap 10 and a key at 100, position 108 joins 100. The key does not move, so 112 then
        // opens its own locus.
        auto near = std::lower_bound(keys_.begin(), keys_.end(), p - gap);
        if (near != keys_.end() && uint64_t(*near) <= uint64_t(p) + gap) key = *near;
    }
    if (key == p && (it == keys_.end() || *it != p)) keys_.insert(it, p);
    clips_.push_back(clip);
    clipLocus_.push_back(key);
}

// Reduces the clips of each locus and side to at most one candidate: they are moved to a common
// junction, long enough clips gather the others that agree with them, and the group with the most
// reads wins.
void SvClipScan::consensus(const Somrearr::OncoSVAlgoParam& param) {
    order_.resize(clips_.size());
    for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::stable_sort(order_.begin(), order_.end(), [this](uint32_t a, uint32_t b) {
        if (clipLocus_[a] != clipLocus_[b]) return clipLocus_[a] < clipLocus_[b];
        return clips_[a].side < clips_[b].side;
    });
    const bool syn = param.syn_mode != 0;
    const int32_t init = param.init_min_read_support, minMutLen = param.min_mut_len;
    size_t i = 0;
    while (i < order_.size()) {
        const uint32_t locus = clipLocus_[order_[i]];
        size_t sideEnd[2], sideBegin[2];
        sideBegin[0] = i;
        size_t j = i;
        while (j < order_.size() && clipLocus_[order_[j]] == locus && clips_[order_[j]].side == 0) ++j;
        sideEnd[0] = sideBegin[1] = j;
        while (j < order_.size() && clipLocus_[order_[j]] == locus) ++j;
        sideEnd[1] = j;
        i = j;
        for (int side = 0; side < 2; ++side) {
            const auto first = order_.begin() + std::ptrdiff_t(sideBegin[side]);
            const auto last = order_.begin() + std::ptrdiff_t(sideEnd[side]);
            // The rightmost position for side 0 and the leftmost for side 1, so a move takes bases
            // from the anchor and not from the clip.
            uint32_t low = 2147483647, high = 0, junction = side == 0 ? 0 : UINT32_MAX;
            for (auto o = first; o != last; ++o) {
                const SoftClipStruct& k = clips_[*o];
                if (side == 0) {
                    low = std::min(low, k.position > uint32_t(k.clipLen) ? k.position - uint32_t(k.clipLen) : 0);
                    high = std::max(high, k.position + uint32_t(k.anchorLen));
                    junction = std::max(junction, k.position);
                } else {
                    low = std::min(low, k.position > uint32_t(k.anchorLen) ? k.position - uint32_t(k.anchorLen) : 0);
                    high = std::max(high, k.position + uint32_t(k.clipLen));
                    junction = std::min(junction, k.position);
                }
            }
            // Every clip is moved to the common junction: the clip takes over
            // the bases between, as long as the anchor has them.
            for (auto o = first; o != last; ++o) {
                SoftClipStruct& k = clips_[*o];
                const uint32_t s = side == 0 ? junction - k.position : k.position - junction;
                if (s == 0) continue;
                if (s > uint32_t(k.anchorLen)) {
                    k.status = 2;
                    continue;
                }
                // Clip and anchor are neighbours in the read, so moving the border needs no
                // copying: positions 100 and 103 on side 0 give junction 103, and the first clip
                // grows by 3 while its anchor starts 3 later.
                k.clipLen += int32_t(s);
                k.anchorLen -= int32_t(s);
                if (side == 0) {
                    k.anchor += s;
                } else {
                    k.clip -= s;
                }
            }
            if (last - first <= init) continue;
            // Longest first: a seed is compared with clips no longer than itself, which keeps the
            // offset into its bases from going negative, and the seed loop can stop at the first
            // clip under minMutLen.
            std::stable_sort(first, last,
                             [this](uint32_t a, uint32_t b) { return clips_[a].clipLen > clips_[b].clipLen; });
            if (clips_[*first].clipLen < minMutLen) continue;
            SoftClipStruct best;
            bool have = false;
            for (auto s = first; s != last; ++s) {
                const SoftClipStruct& seed = clips_[*s];
                if (seed.clipLen < minMutLen) break;
                // A clip gathered by an earlier seed opens no group of its own, yet with status 1
                // it can still count for a later seed.
                if (seed.status != 0) continue;
                SoftClipStruct cand = seed;
                cand.count = 1;
                cand.supportLen = 0;
                for (auto o = s + 1; o != last; ++o) {
                    SoftClipStruct& other = clips_[*o];
                    if (other.status == 2) continue;
                    // Side 0 clips are lined up at their right ends: for lengths 12 and 8 the
                    // comparison starts at offset 4 of the seed.
                    const char* seedClip = side == 0 ? seed.clip + seed.clipLen - other.clipLen : seed.clip;
                    if (std::memcmp(other.clip, seedClip, size_t(other.clipLen)) != 0) continue;
                    int32_t n = std::min(seed.anchorLen, other.anchorLen);
                    if (!syn) n = std::min(n, 25);
                    const bool anchorsAgree = side == 0 ? std::memcmp(other.anchor, seed.anchor, size_t(n)) == 0
                                                        : std::memcmp(other.anchor + other.anchorLen - n,
                                                                      seed.anchor + seed.anchorLen - n, size_t(n)) == 0;
                    if (!anchorsAgree) continue;
                    ++cand.count;
                    cand.mapqSum += other.mapqSum;
                    other.status = 1;
                    if (other.anchorLen > seed.anchorLen) {
                        cand.anchor = other.anchor;
                        cand.anchorLen = other.anchorLen;
                    }
                    // Lengths do not rise along the loop, so with init 2 and agreeing clips of 30,
                    // 25 and 18 bases, supportLen is 18, the length that three reads share.
                    if (cand.count == init + 1) cand.supportLen = other.clipLen;
                }
                if (!have || cand.count > best.count) {
                    best = cand;
                    have = true;
                }
            }
            if (!have || best.count <= init) continue;
            best.conflictLen = 0;
            best.status = 0;
            // Pushed in order of locus, which finalFilter relies on to total a locus in one run.
            candidates.push_back({best, locus, low, high});
        }
    }
}

void SvClipScan::checkSupport(const Somrearr::OncoSVAlgoParam& param, int tumorIndex, thread_coop* pool) {
    const int32_t minMutLen = param.min_mut_len;
    if (candidates.size() <= 100 || !pool) {
        for (SvCandidate& c : candidates) checkClipSupport(support_, c, minMutLen, tumorIndex);
        return;
    }
    futures_.clear();
    for (SvCandidate& c : candidates) {
        futures_.push_back(
            pool->submit([this, &c, minMutLen, tumorIndex] { checkClipSupport(support_, c, minMutLen, tumorIndex); }));
    }
    // The tasks hold references into candidates and read support_ together, so neither may be
    // resized until this wait is over.
    pool->wait_all(futures_.data(), futures_.data() + futures_.size());
}

void SvClipScan::finalFilter(const Somrearr::OncoSVAlgoParam& param, uint32_t extFrom) {
    for (size_t i = 1; i < depth_.size(); ++i) depth_[i] += depth_[i - 1];
    const size_t counters = depth_.size() - 1;
    const int32_t minMutLen = param.min_mut_len;
    size_t i = 0;
    while (i < candidates.size()) {
        size_t j = i;
        int64_t locusCount = 0;
        while (j < candidates.size() && candidates[j].locus == candidates[i].locus)
            locusCount += candidates[j++].clip.count;
        // In syn mode the counts of both sides together have to exceed the limit. Candidates
        // rejected by checkClipSupport have count 0 and add nothing.
        const bool considered = param.syn_mode == 0 || locusCount > param.min_read_support;
        for (; considered && i < j; ++i) {
            const SoftClipStruct& k = candidates[i].clip;
            const int32_t c = k.conflictLen;
            // After the move at least minMutLen clip bases must be left: with minMutLen 10 and c =
            // 3, a clip of 13 stays and one of 12 goes. The last test keeps the position from
            // wrapping below 0.
            if (k.status != 1 || c >= minMutLen || minMutLen + c > k.clipLen || uint32_t(c) > k.position) continue;
            Record rec{};
            if (k.side == 0) {
                // The breakpoint moves c bases into the clip: those bases go
                // to the reference side.
                rec.position = k.position - uint32_t(c);
                rec.type = 'L';
                // With position 500, c = 3 and a clip of 20, the record stands at 497, REF begins
                // with the last 3 clip bases and ALT keeps the first 17.
                rec.refHead = k.clip + k.clipLen - c;
                rec.refHeadLen = c;
                rec.refTail = k.anchor;
                rec.refTailLen = k.anchorLen;
                rec.alt = k.clip;
                rec.altLen = k.clipLen - c;
            } else {
                rec.position = k.position + uint32_t(c);
                rec.type = 'R';
                rec.refHead = k.anchor;
                rec.refHeadLen = k.anchorLen;
                rec.refTail = k.clip;
                rec.refTailLen = c;
                rec.alt = k.clip + c;
                rec.altLen = k.clipLen - c;
            }
            rec.count = k.count;
            rec.mapqSum = k.mapqSum;
            if (counters > 0) {
                // A moved breakpoint, or one at extTo, can lie outside the counted range, so the
                // index is held to 0..counters - 1.
                const size_t at = rec.position < extFrom ? 0 : std::min<size_t>(rec.position - extFrom, counters - 1);
                rec.depth = uint32_t(depth_[at]);
            }
            records.push_back(rec);
        }
        i = j;
    }
    // The moves by conflictLen can break the locus order; records at equal positions keep the
    // order they had.
    std::stable_sort(records.begin(), records.end(),
                     [](const Record& a, const Record& b) { return a.position < b.position; });
}
