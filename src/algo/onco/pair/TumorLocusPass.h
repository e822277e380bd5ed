#pragma once
// The per-locus activity test shared by the assembly callers that score a
// position with quality-30 LODs: per window, the tumor's reference and
// alternate counts, the candidates whose alternate fraction is high enough,
// their tumor LOD, then the normal check of the survivors. The pass holds
// the window's scratch, which grows only; the engine owns the reference
// window, the read list and what the activity becomes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "readdata/IntervalList.h"
#include "readdata/ReadList.h"

class Read;

// The part of a read's alignment that is not its mate's, [lo, hi): a
// fragment of at most 100 bases (a paired read, both ends mapped on
// opposite strands) leaves adapter bases past the mate's far end.
void fragmentSpan(const Read& read, int32_t& lo, int32_t& hi);

// log10 terms of the locus pass, for a base of quality 30: log10(1 - e),
// log10((1 - e) / 2 + e / 6), log10(e / 3), 1 - e, (1 - e) / 3, e / 3,
// log10(2 (1 - e) / 3). Built by the first call (thread-safe).
const std::array<double, 7>& quality30Terms();

// The evidence of one position of the window.
struct ActiveLocusStats {
    int tumorRefCount = 0;
    int tumorAltCount = 0;
    double tumorAltFrac = 0;
    double tumorRefSum = 0;
    double tumorAltSum = 0;
    double tumorLod = 0;
    double normalRefSum = 0;  // the reference model's log10 likelihood
    double normalHetSum = 0;  // the heterozygous model's
    double normalLod = 0;
    int normalRefCount = 0;
    int normalAltCount = 0;
    int depth = 0;
    // Bit 0: a normal read covered the position at the normal stage; bits 1
    // to 16: the position's debug level (only in a debugged window).
    int flags = 0;
};

// Why a position is not active; active when its word is 0.
enum : int {
    ACTIVE_NOT_ACGT = 0x1,
    ACTIVE_LOW_FRACTION = 0x2,
    ACTIVE_LOW_TUMOR_LOD = 0x4,
    ACTIVE_NO_TUMOR_BASE = 0x8,
    ACTIVE_IN_NORMAL = 0x10,
};

struct TumorLocusSettings {
    int32_t tumorSampleId = 0;
    bool hasNormal = false;  // a normal sample is named
    int tumorMinMapq = 20;   // the normal's reads have no such test
    int minBaseQual = 10;    // bases count above it
    float minTumorAlleleFrac = 0.00001f;
    float minInitTumorLod = 4.0f;
    double minNormalLodActive = 1.0;
    int maxNormalAltActive = 4;
    // Strictly between 0 and 1: the alternate-count rule of the normal
    // check also needs the tumor/normal Fisher p-value at least this.
    double maxFisherPvActive = 0;
    // log10(1 - e), log10((1 - e) / 2 + e / 6), log10(e / 3), 1 - e,
    // (1 - e) / 3, e / 3, log10(2 (1 - e) / 3) of a quality-30 base.
    const double* terms = nullptr;
};

// Calls `f` for each position of [begin, end) inside the run's work
// intervals: the shard's (`shardItem`, entry `index` of one contiguous list)
// and the earlier ones of its contig that reach into the window (a position
// of overlapping intervals more than once).
template <class F>
void forWorkIntervalPositions(const Interval* shardItem, int index, uint32_t begin, uint32_t end, F f) {
    if (index < 0 || !shardItem) return;
    const Interval* iv = shardItem;
    for (int k = index;; --k, --iv) {
        if (iv->contig != shardItem->contig || iv->end <= begin) break;
        for (uint32_t p = std::max(begin, iv->start); p < std::min(iv->end, end); ++p) f(p);
        if (k == 0) break;
    }
}

class TumorLocusPass {
public:
    // The window [begin, begin + n) and its reference bases (upper case).
    // Zeroes the scratch.
    void reset(uint32_t begin, size_t n, const char* ref);
    // Position i's debug level, kept in its stats flags: 0x80 prints the
    // per-base lines of the scans.
    void setDebugLevel(size_t i, int level);
    int debugLevel(size_t i) const { return stats[i].flags >> 1; }
    bool coveredByNormal(size_t i) const { return stats[i].flags & 1; }

    // The four stages; without the normal check the last two are skipped.
    void run(const TumorLocusSettings& s, const ReadList& reads, bool normalCheck);

    // Counts the tumor reads' bases per position.
    void countTumor(const TumorLocusSettings& s, const ReadList& reads);
    // Flags positions that cannot be active and lists the others.
    void selectFraction(const TumorLocusSettings& s);
    // Sums the two tumor models' log10 likelihoods at the candidates.
    void scoreTumor(const TumorLocusSettings& s, const ReadList& reads);
    void selectTumorLod(const TumorLocusSettings& s);
    // Sums the normal models' log10 likelihoods at the surviving candidates
    // from every read not of the tumor, whatever its mapping quality.
    void scoreNormal(const TumorLocusSettings& s, const ReadList& reads);
    void checkNormal(const TumorLocusSettings& s);

    // The "At locus" and "Locus ... is active" lines of position i.
    void printLocus(const char* contig, size_t i) const;

    uint32_t begin = 0;
    uint32_t end = 0;
    const char* ref = nullptr;
    std::vector<ActiveLocusStats> stats;
    std::vector<int> flags;
    // Window offsets, ascending, each list ended by the window length.
    std::vector<int> candidates1, candidates2;
    // Entry k counts the unflagged positions among the first k after each
    // selection.
    std::vector<int> prefix1, prefix2;

private:
    // The read's walk span in the window; false when it has none.
    bool walkSpan(const Read& read, int32_t& lo, int32_t& hi) const;
};
