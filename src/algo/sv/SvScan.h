#pragma once
// Somrearr's per-window scan: the window arithmetic of a traversal step, the
// abnormal-pair (mate line) scan and the soft-clip breakpoint scan (data
// lines).
#include <cstdint>
#include <cstdio>
#include <future>
#include <vector>

#include "algo/sv/Somrearr.h"
#include "readdata/ReadList.h"

class Read;
class thread_coop;

// The INFO keys of the data and mate evidence lines, shared by the writer
// and the resolution pass that reads them back.
namespace svkey {
inline constexpr const char* kEnd = "end";
inline constexpr const char* kReadCount = "rct";
inline constexpr const char* kType = "type";
inline constexpr const char* kRef = "ref";
inline constexpr const char* kAlt = "alt";
inline constexpr const char* kMapqSum = "tmapq";
inline constexpr const char* kDepth = "rd";
inline constexpr const char* kReadContig = "aprrname";
inline constexpr const char* kReadPos = "aprpos";
inline constexpr const char* kReadEnd = "aprend";
inline constexpr const char* kReadMapq = "aprmapq";
}  // namespace svkey

// The windows of one traversal step [from, to) of a shard [shardStart,
// shardEnd). Each processed window [procFrom, procTo) trails the traversal
// window by 150 bases except at the shard's edges, so that it sees every
// read within 150 bases on both sides; the processed windows of a shard
// tile it whatever the traversal window size.
struct SvStepWindows {
    uint32_t procFrom = 0, procTo = 0;  // empty when procTo <= procFrom
    uint32_t extFrom = 0, extTo = 0;    // the reads fetched
    uint32_t needFrom = 0;              // what the traversal must keep
};
SvStepWindows svStepWindows(uint32_t shardStart, uint32_t shardEnd, uint32_t needTo, uint32_t from, uint32_t to);

// One abnormal-pair record: the read and why it is abnormal.
struct SvMateRecord {
    const Read* read;
    int type;  // 0 pair distance outside (min_isize, max_isize), 1 same orientation, 2 mate unmapped
};

// Appends to `records` the reads of `reads` starting in [from, to) that are
// one end of an abnormal pair, in the order the mate lines are written.
void svCollectMatePairs(const ReadList& reads, uint32_t from, uint32_t to, const Somrearr::OncoSVAlgoParam& param,
                        std::vector<SvMateRecord>& records);
// One mate line per record, keyed by the mate's coordinate; `tumorIndex` is
// the tumor's sample index. Returns 0, or the errno of the first write that
// failed (the stream's error flag alone would not keep the reason).
int svWriteMateLines(const std::vector<SvMateRecord>& records, int tumorIndex, FILE* out);

// One soft clip of a tumor read; after the consensus, one breakpoint
// candidate. Texts point into the reads' sequences (the cache owns them).
struct SoftClipStruct {
    // The read's start for a leading clip (side 0), its alignment end for a
    // trailing clip (side 1): the reference side of the junction starts
    // here, the clip lies before it (side 0) or from it on (side 1).
    uint32_t position = 0;
    const char* clip = nullptr;
    int32_t clipLen = 0;
    const char* anchor = nullptr;  // the read's bases on the reference side
    int32_t anchorLen = 0;
    int32_t side = 0;
    int32_t count = 1;  // agreeing tumor reads
    uint32_t mapqSum = 0;
    int32_t conflictLen = 0;  // longest partial agreement seen in other reads
    int32_t supportLen = 0;   // clip length of the read that made the count enough
    int32_t status = 0;       // 0 open, 1 checked or consumed, 2 excluded or vetoed
};

// A candidate with the span its locus side covers, [low, high]: only reads
// overlapping it are checked against the candidate.
struct SvCandidate {
    SoftClipStruct clip;
    uint32_t locus = 0;
    uint32_t low = 0, high = 0;
};

// Checks `cand` against the reads of `support`: tumor reads that continue
// its clip add to its count, reads of other samples that carry its junction
// veto it (status 2), partial agreement raises the conflict length.
void checkClipSupport(const std::vector<const Read*>& support, SvCandidate& cand, int32_t minMutLen, int tumorIndex);

// The soft-clip breakpoint scan of one processed window; one object per
// engine, its buffers reused from window to window.
class SvClipScan {
public:
    // Clips of tumor reads of `reads` near [from, to) are gathered per
    // locus, agreeing clips become candidates, the candidates are checked
    // against the other reads (on `pool` when there are more than 100), and
    // one data line per survivor goes to `out` in position order. The reads
    // span [extFrom, extTo). Returns 0, or the errno of the first write to
    // `out` that failed.
    int scan(const char* contig, uint32_t from, uint32_t to, const ReadList& reads,
             const Somrearr::OncoSVAlgoParam& param, int tumorIndex, uint32_t extFrom, uint32_t extTo,
             thread_coop* pool, FILE* out);

    // One data line's fields: ref is refHead followed by refTail.
    struct Record {
        uint32_t position;
        char type;
        const char *refHead, *refTail, *alt;
        int32_t refHeadLen, refTailLen, altLen;
        int32_t count;
        uint32_t mapqSum, depth;
    };
    // Filled by scan: the candidates after the support check, the records
    // written (for tests).
    std::vector<SvCandidate> candidates;
    std::vector<Record> records;

private:
    void collect(const ReadList& reads, uint32_t from, uint32_t to, const Somrearr::OncoSVAlgoParam& param,
                 int tumorIndex, uint32_t extFrom, uint32_t extTo);
    void merge(const SoftClipStruct& clip, const Somrearr::OncoSVAlgoParam& param);
    void consensus(const Somrearr::OncoSVAlgoParam& param);
    void checkSupport(const Somrearr::OncoSVAlgoParam& param, int tumorIndex, thread_coop* pool);
    void finalFilter(const Somrearr::OncoSVAlgoParam& param, uint32_t extFrom);

    std::vector<SoftClipStruct> clips_;  // in collection order
    std::vector<uint32_t> clipLocus_;    // the locus of each clip
    std::vector<uint32_t> keys_;         // the loci, ascending
    std::vector<uint32_t> order_;        // clip indexes by (locus, side, collection order)
    std::vector<const Read*> support_;
    std::vector<int64_t> depth_;  // tumor depth over [extFrom, extTo)
    std::vector<std::future<void>> futures_;
};
