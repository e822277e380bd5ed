/*
 * Tallies reads one at a time into counters and two histograms, then turns them into one
 * tab-separated summary row. handleRead sorts a read by its flags and sends it either to
 * countNoCalls or to alignedBases, which walks the CIGAR against the reference; both feed the same
 * per-cycle histogram of bad bases. Partial objects are combined with merge, which adds only raw
 * tallies, so finalize must run after the last merge and before lines. The adapter k-mers that
 * unmapped reads are tested against come from adapterKmersOf.
 */
#include "algo/metrics/AlignmentSummaryMetric.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "readdata/read/CigarCursor.h"
#include "readdata/read/Read.h"

namespace {

// The mapping-quality limit applies both to the read itself and to its mate's MQ tag.
constexpr int kHighMapq = 20, kHighBaseQual = 20;
constexpr size_t kKmer = 16;
// Share of all counted reads that must have a bad base at a cycle for that cycle to count as bad.
constexpr double kBadCycleShare = 0.8;

bool isNoCall(char base) { return base == 'N' || base == 'n' || base == '.'; }

// Shifts only characters beyond 'Z', so '.' and upper-case letters pass unchanged; 'a' (0x61)
// becomes 'A' (0x41).
char upper(char c) { return static_cast<unsigned char>(c) > 'Z' ? static_cast<char>(c - 0x20) : c; }

// Anything but upper-case A, C, G and T gives N, so an N in an adapter stays N in its reverse
// complement.
char complement(char c) {
    switch (c) {
        case 'A':
            return 'T';
        case 'C':
            return 'G';
        case 'G':
            return 'C';
        case 'T':
            return 'A';
        default:
            return 'N';
    }
}

}  // namespace

std::unique_ptr<ReadMetrics> AlignmentSummaryMetricBuilder::create() const {
    return std::make_unique<AlignmentSummaryMetric>(*this);
}

// Collects each 16-base window of each adapter together with its reverse complement, since a read
// may show the adapter on either strand. The set removes duplicates and fixes a sorted order. A
// 20-base adapter has 5 windows and so yields at most 10 k-mers; one shorter than 16 yields none.
std::vector<std::string> adapterKmersOf(const std::vector<std::string>& adapters) {
    std::set<std::string> kmers;
    for (const std::string& adapter : adapters) {
        if (adapter.size() < kKmer) continue;
        for (size_t p = 0; p + kKmer <= adapter.size(); ++p) {
            std::string window = adapter.substr(p, kKmer);
            // isAdapter tolerates one difference, which a single N in the window can use up; a
            // window with two or more would hardly match a called read.
            if (std::count(window.begin(), window.end(), 'N') >= 2) continue;
            // Must be built before the window is moved into the set below.
            std::string reverse(window.rbegin(), window.rend());
            for (char& c : reverse) c = complement(c);
            kmers.insert(std::move(window));
            kmers.insert(std::move(reverse));
        }
    }
    return std::vector<std::string>(kmers.begin(), kmers.end());
}

// Cycles count from 1 and slot 0 holds cycle 1. The histogram grows to the longest cycle seen,
// with new slots at zero, so reads of mixed length need no preset size.
void AlignmentSummaryMetric::addBadBase(int cycle) {
    const size_t at = static_cast<size_t>(cycle - 1);
    if (at >= badBasesByCycle_.size()) badBasesByCycle_.resize(at + 1, 0);
    ++badBasesByCycle_[at];
}

// For reads that are not compared with a reference: only no-calls can be bad here. A reverse read
// is stored in reference orientation, so its last stored base was sequenced first: with len 100,
// index 99 is cycle 1 and index 0 is cycle 100.
void AlignmentSummaryMetric::countNoCalls(const BAMRead& read) {
    if (read.len <= 0) return;
    const char* seq = read.getSeq();
    const int len = read.len;
    const bool reverse = read.flag & BAM_FREVERSE;
    for (int i = 0; i < len; ++i)
        if (isNoCall(seq[i])) addBadBase(reverse ? len - i : i + 1);
}

// Compares only the first 16 bases of the read, which the caller must ensure exist. One
// substitution is tolerated; the inner loop stops at the second difference.
bool AlignmentSummaryMetric::isAdapter(const char* seq) const {
    for (const std::string& kmer : settings_.adapterKmers) {
        int differences = 0;
        for (size_t i = 0; i < kKmer && differences <= 1; ++i) differences += seq[i] != kmer[i];
        if (differences <= 1) return true;
    }
    return false;
}

// Called only for a paired read whose mate is mapped too. The tests run from cheap field
// comparisons to the tag lookup, and the direction test comes last because it relies on both ends
// lying on one contig and on opposite strands.
bool AlignmentSummaryMetric::isChimera(const BAMRead& read) const {
    const uint16_t flag = read.flag;
    // Widened to 64 bits first, so that the most negative 32-bit size still has an absolute value.
    if (std::abs(static_cast<int64_t>(read.isize)) > settings_.maxInsertSize) return true;
    if (read.tid != read.mtid) return true;
    if (((flag & BAM_FREVERSE) != 0) == ((flag & BAM_FMREVERSE) != 0)) return true;
    if (bam_aux_find(&read.record, "SA")) return true;
    // The pair points inwards when a reverse read ends after its mate's start
    // and a forward read's mate lies downstream. The insert size is taken as
    // signed: near a contig's start position plus a negative insert size
    // would wrap in 32 bits and look downstream.
    if (flag & BAM_FREVERSE) return static_cast<int64_t>(read.end) <= static_cast<int64_t>(read.mpos);
    // A forward read needs a positive insert size; zero also counts as chimeric.
    return read.isize <= 0;
}

// Compares each aligned base with the reference. ref[0] is the base at position refStart, so the
// window must begin no later than the read does.
void AlignmentSummaryMetric::alignedBases(const BAMRead& read, std::string_view ref, Locus refStart, bool highQuality) {
    const int len = read.len;
    const char* seq = read.getSeq();
    const uint8_t* qual = read.getQual();
    // A read stored without qualities has no base of quality 20.
    const bool haveQualities = qual && len > 0 && qual[0] != kNoQualities;
    const bool reverse = read.flag & BAM_FREVERSE;
    // Computed in 64 bits so that start plus length cannot wrap; the smaller of this and the
    // read's end keeps the walk from indexing past ref.
    const uint64_t refEnd = static_cast<uint64_t>(refStart) + ref.size();
    const uint32_t windowEnd = static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint32_t>(read.end), refEnd));
    int64_t hqMismatches = 0;

    CigarCursor c;
    CigarCursor::init(read, c, static_cast<Locus>(read.pos), windowEnd, CIGAR_KIND_MATCH);
    while (CigarCursor::next(read, c)) {
        // The clipped reference span and the read span of an element can differ, so only their
        // common length is walked.
        const int32_t n = std::min<int32_t>(static_cast<int32_t>(c.eloc - c.sloc), c.eoff - c.soff);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t i = c.soff + k;
            if (i < 0 || i >= len) break;
            const char readBase = upper(seq[i]);
            const char refBase = upper(ref[c.sloc + k - refStart]);
            const bool q20 = haveQualities && qual[i] >= kHighBaseQual;
            // Counted before the comparison: a base later skipped as a bisulfite conversion is
            // still an aligned base, but enters neither the mismatches nor the compared bases that
            // divide them.
            ++pfAlignedBases_;
            if (highQuality) {
                ++pfHqAlignedBases_;
                if (q20) ++pfHqAlignedQ20Bases_;
            }
            if (readBase == refBase) {
                ++comparedBases_;
                if (highQuality) ++hqComparedBases_;
                // A no-call equal to the reference, N against N, is no mismatch yet still makes
                // the cycle bad.
                if (isNoCall(seq[i])) addBadBase(reverse ? len - i : i + 1);
                continue;
            }
            // Bisulfite conversion: a C of the reference read as T on the
            // forward strand is no error.
            if (!reverse && refBase == 'C' && readBase == 'T') continue;
            ++mismatches_;
            ++comparedBases_;
            if (highQuality) {
                ++hqComparedBases_;
                ++hqMismatches;
            }
            addBadBase(reverse ? len - i : i + 1);
        }
    }
    // The median is one of high-quality reads: a read below mapping quality
    // 20 has no high-quality mismatches to count, and must not pull it to 0.
    if (highQuality) {
        // The slot is the read's number of mismatches, so a read without any raises slot 0 and
        // takes part in the median.
        const size_t at = static_cast<size_t>(hqMismatches);
        if (at >= hqMismatchReads_.size()) hqMismatchReads_.resize(at + 1, 0);
        ++hqMismatchReads_[at];
    }

    // Counts CIGAR elements and not their lengths: a 3-base insertion adds 1. Reads of low mapping
    // quality count as well.
    for (int32_t e = 0; e < read.nCigar; ++e) {
        const uint32_t kind = cigarKind(read.cigarAt(e) & 0xf);
        if (kind == CIGAR_KIND_INS || kind == CIGAR_KIND_DEL) ++indels_;
    }
}

// Each early return fixes which denominators a read enters. Secondary and supplementary records
// are dropped first, so a read with several alignments is counted once; reads failing the quality
// check still add to the total reads, total bases and bad cycles.
void AlignmentSummaryMetric::handleRead(const BAMRead& read, std::string_view ref, Locus refStart) {
    const uint16_t flag = read.flag;
    if (flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return;
    ++totalReads_;
    const int len = std::max(read.len, 0);
    totalBases_ += len;
    if (flag & BAM_FQCFAIL) {
        countNoCalls(read);
        return;
    }
    ++pfReads_;
    if (const uint8_t* xn = bam_aux_find(&read.record, "XN"); xn && bam_aux_int(xn) == 1) ++pfNoiseReads_;
    if (flag & BAM_FUNMAP) {
        if (len >= static_cast<int>(kKmer) && isAdapter(read.getSeq())) ++adapterReads_;
        countNoCalls(read);
        return;
    }
    // Without a reference a mapped read is treated like an unaligned one, and the alignment
    // counters stay at zero.
    if (!settings_.referencePresent) {
        countNoCalls(read);
        return;
    }
    ++pfReadsAligned_;
    if (!(flag & BAM_FREVERSE)) ++forwardAlignedReads_;
    const bool highQuality = read.mapq >= kHighMapq;
    if ((flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED) {
        ++readsAlignedInPairs_;
        const uint8_t* mq = bam_aux_find(&read.record, "MQ");
        // With an MQ tag both mates must reach 20; without one the pair is a candidate whatever
        // the read's own mapping quality.
        if (!mq || (highQuality && bam_aux_int(mq) >= kHighMapq)) {
            ++chimeraCandidates_;
            if (isChimera(read)) ++chimeras_;
        }
    } else if (highQuality) {
        ++chimeraCandidates_;
        // With no mapped mate to compare against, a split alignment (SA tag) is the only evidence
        // of a chimera.
        if (bam_aux_find(&read.record, "SA")) ++chimeras_;
    }
    if (highQuality) ++pfHqAlignedReads_;
    alignedBases(read, ref, refStart, highQuality);
}

void AlignmentSummaryMetric::merge(const ReadMetrics& other) {
    // A reference cast throws std::bad_cast when the other metric is of a different type.
    const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other);
    totalReads_ += o.totalReads_;
    pfReads_ += o.pfReads_;
    pfNoiseReads_ += o.pfNoiseReads_;
    pfReadsAligned_ += o.pfReadsAligned_;
    pfAlignedBases_ += o.pfAlignedBases_;
    pfHqAlignedReads_ += o.pfHqAlignedReads_;
    pfHqAlignedBases_ += o.pfHqAlignedBases_;
    pfHqAlignedQ20Bases_ += o.pfHqAlignedQ20Bases_;
    readsAlignedInPairs_ += o.readsAlignedInPairs_;
    totalBases_ += o.totalBases_;
    adapterReads_ += o.adapterReads_;
    forwardAlignedReads_ += o.forwardAlignedReads_;
    chimeraCandidates_ += o.chimeraCandidates_;
    chimeras_ += o.chimeras_;
    mismatches_ += o.mismatches_;
    comparedBases_ += o.comparedBases_;
    hqComparedBases_ += o.hqComparedBases_;
    indels_ += o.indels_;
    // Grown first, because the other side may have seen longer reads; slots it lacks count as
    // zero.
    if (badBasesByCycle_.size() < o.badBasesByCycle_.size()) badBasesByCycle_.resize(o.badBasesByCycle_.size(), 0);
    for (size_t i = 0; i < o.badBasesByCycle_.size(); ++i) badBasesByCycle_[i] += o.badBasesByCycle_[i];
    if (hqMismatchReads_.size() < o.hqMismatchReads_.size()) hqMismatchReads_.resize(o.hqMismatchReads_.size(), 0);
    for (size_t i = 0; i < o.hqMismatchReads_.size(); ++i) hqMismatchReads_[i] += o.hqMismatchReads_[i];
}

void AlignmentSummaryMetric::reset() {
    totalReads_ = pfReads_ = pfNoiseReads_ = pfReadsAligned_ = pfAlignedBases_ = pfHqAlignedReads_ = pfHqAlignedBases_ =
        pfHqAlignedQ20Bases_ = readsAlignedInPairs_ = totalBases_ = adapterReads_ = forwardAlignedReads_ =
            chimeraCandidates_ = chimeras_ = mismatches_ = comparedBases_ = hqComparedBases_ = indels_ = 0;
    badBasesByCycle_.clear();
    hqMismatchReads_.clear();
    pctPfReads_ = pctPfReadsAligned_ = pfHqMedianMismatches_ = pfMismatchRate_ = pfHqErrorRate_ = pfIndelRate_ =
        meanReadLength_ = pctReadsAlignedInPairs_ = strandBalance_ = pctChimeras_ = pctAdapter_ = 0;
    badCycles_ = 0;
}

// Derives the ratios from the tallies. Each division is guarded, so a ratio with an empty
// denominator keeps its earlier value, zero after a reset.
void AlignmentSummaryMetric::finalize() {
    if (totalReads_ <= 0) return;
    const double total = static_cast<double>(totalReads_);
    // Restarted here so that a second call does not count the same cycles twice.
    badCycles_ = 0;
    pctPfReads_ = static_cast<double>(pfReads_) / total;
    meanReadLength_ = static_cast<double>(totalBases_) / total;
    if (pfReads_ > 0) pctAdapter_ = static_cast<double>(adapterReads_) / static_cast<double>(pfReads_);
    // The divisor is all counted reads, including those too short to reach the cycle: with 10
    // reads, 8 bad bases at a cycle are enough.
    for (int64_t bad : badBasesByCycle_)
        if (static_cast<double>(bad) / total >= kBadCycleShare) ++badCycles_;
    if (!settings_.referencePresent) return;
    if (pfReads_ > 0) pctPfReadsAligned_ = static_cast<double>(pfReadsAligned_) / static_cast<double>(pfReads_);
    if (pfReadsAligned_ > 0) {
        pctReadsAlignedInPairs_ = static_cast<double>(readsAlignedInPairs_) / static_cast<double>(pfReadsAligned_);
        strandBalance_ = static_cast<double>(forwardAlignedReads_) / static_cast<double>(pfReadsAligned_);
    }
    if (chimeraCandidates_ > 0) pctChimeras_ = static_cast<double>(chimeras_) / static_cast<double>(chimeraCandidates_);
    if (comparedBases_ > 0) pfMismatchRate_ = static_cast<double>(mismatches_) / static_cast<double>(comparedBases_);

    // n is the number of high-quality reads and weighted their mismatches in total, which is also
    // the numerator of the high-quality error rate.
    int64_t n = 0, weighted = 0;
    for (size_t k = 0; k < hqMismatchReads_.size(); ++k) {
        n += hqMismatchReads_[k];
        weighted += static_cast<int64_t>(k) * hqMismatchReads_[k];
    }
    pfHqMedianMismatches_ = 0;
    if (n > 0) {
        // Ranks count from 1 and coincide when n is odd. For counts {3, 1, 0, 2}, n is 6 and the
        // ranks are 3 and 4: the running sum reaches 3 at k = 0 and 4 at k = 1, giving a median of
        // 0.5.
        const int64_t lowerRank = n % 2 ? n / 2 + 1 : n / 2, upperRank = n / 2 + 1;
        int64_t sum = 0, lower = -1, upper = -1;
        for (size_t k = 0; k < hqMismatchReads_.size() && upper < 0; ++k) {
            if (hqMismatchReads_[k] == 0) continue;
            sum += hqMismatchReads_[k];
            if (lower < 0 && sum >= lowerRank) lower = static_cast<int64_t>(k);
            if (sum >= upperRank) upper = static_cast<int64_t>(k);
        }
        // One read: its own count (both ranks land on it).
        pfHqMedianMismatches_ = static_cast<double>(lower + upper) * 0.5;
    }
    if (hqComparedBases_ > 0) pfHqErrorRate_ = static_cast<double>(weighted) / static_cast<double>(hqComparedBases_);
    if (pfAlignedBases_ > 0) pfIndelRate_ = static_cast<double>(indels_) / static_cast<double>(pfAlignedBases_);
}

void AlignmentSummaryMetric::titles(std::vector<std::string>& out) const {
    out.assign(1,
               "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
               "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
               "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
               "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
               "PCT_ADAPTER\t");
}

// The 21 values must keep the order of the names in titles, and each ends with a tab as they do.
// The casts to long match %ld whatever type int64_t is.
void AlignmentSummaryMetric::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {});
    out[0].push_back(
        formatLine("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", static_cast<long>(totalReads_), static_cast<long>(pfReads_),
                   pctPfReads_, static_cast<long>(pfNoiseReads_), static_cast<long>(pfReadsAligned_),
                   pctPfReadsAligned_, static_cast<long>(pfAlignedBases_)) +
        formatLine("%ld\t%ld\t%ld\t%lf\t%lf\t", static_cast<long>(pfHqAlignedReads_),
                   static_cast<long>(pfHqAlignedBases_), static_cast<long>(pfHqAlignedQ20Bases_), pfHqMedianMismatches_,
                   pfMismatchRate_) +
        formatLine("%lf\t%lf\t%lf\t%ld\t%lf\t", pfHqErrorRate_, pfIndelRate_, meanReadLength_,
                   static_cast<long>(readsAlignedInPairs_), pctReadsAlignedInPairs_) +
        formatLine("%ld\t%lf\t%lf\t%lf\t", static_cast<long>(badCycles_), strandBalance_, pctChimeras_, pctAdapter_));
}
