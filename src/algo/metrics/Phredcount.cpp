/*
 * Tallies reads, bases and base qualities into a single row of yield figures, with most counts
 * kept twice: for every accepted read and for those without the QC-fail flag. handleRead adds raw
 * sums, merge joins the sums of two accumulators, finalize derives the read length and the yields,
 * and lines prints the result. Merging has to come before finalize, which overwrites the raw
 * quality sums in place.
 */
#include "algo/metrics/Phredcount.h"

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "readdata/read/Read.h"

namespace {}  // namespace

std::unique_ptr<ReadMetrics> PhredcountMetricsBuilder::create() const {
    return std::make_unique<PhredcountMetrics>(*this);
}

// The reference and its start are unnamed because these counts need only the record. A record
// flagged both secondary and supplementary is counted only when both options are on.
void PhredcountMetrics::handleRead(const BAMRead& read, std::string_view, Locus) {
    const uint16_t flag = read.flag;
    if ((flag & BAM_FSECONDARY) && !settings_.includeSecondary) return;
    if ((flag & BAM_FSUPPLEMENTARY) && !settings_.includeSupplementary) return;
    const int64_t len = read.len > 0 ? read.len : 0;
    const bool pf = !(flag & BAM_FQCFAIL);
    // Reads and bases are counted before the qualities are looked at, so a read without qualities
    // still adds to the totals while adding nothing to the Q20, Q30 and yield figures.
    ++totalReads_;
    totalBases_ += len;
    if (pf) {
        ++pfReads_;
        pfBases_ += len;
    }
    const uint8_t* qual = read.getQual();
    // 0xFF at every base marks qualities the record does not have; counted as
    // quality 255 they would make every such base a Q30 base.
    if (len == 0 || !qual || qual[0] == kNoQualities) return;
    // Each comparison adds 0 or 1, so qualities 10, 20 and 35 give sum 65, q20 2 and q30 1. A Q30
    // base is also a Q20 base.
    int64_t sum = 0, q20 = 0, q30 = 0;
    for (int64_t i = 0; i < len; ++i) {
        const uint8_t q = qual[i];
        sum += q;
        q20 += q >= 20;
        q30 += q >= 30;
    }
    q20EquivalentYield_ += sum;
    q20Bases_ += q20;
    q30Bases_ += q30;
    if (pf) {
        pfQ20EquivalentYield_ += sum;
        pfQ20Bases_ += q20;
        pfQ30Bases_ += q30;
    }
}

// readLength_ is left out because finalize derives it from the merged totals. An accumulator of
// another type makes the cast throw std::bad_cast.
void PhredcountMetrics::merge(const ReadMetrics& other) {
    const auto& o = dynamic_cast<const PhredcountMetrics&>(other);
    totalReads_ += o.totalReads_;
    pfReads_ += o.pfReads_;
    totalBases_ += o.totalBases_;
    pfBases_ += o.pfBases_;
    q20Bases_ += o.q20Bases_;
    pfQ20Bases_ += o.pfQ20Bases_;
    q30Bases_ += o.q30Bases_;
    pfQ30Bases_ += o.pfQ30Bases_;
    q20EquivalentYield_ += o.q20EquivalentYield_;
    pfQ20EquivalentYield_ += o.pfQ20EquivalentYield_;
}

void PhredcountMetrics::reset() {
    totalReads_ = pfReads_ = readLength_ = totalBases_ = pfBases_ = q20Bases_ = pfQ20Bases_ = q30Bases_ = pfQ30Bases_ =
        q20EquivalentYield_ = pfQ20EquivalentYield_ = 0;
}

// Call it once, after the last merge: a second call would divide the yields by 20 again. Dividing
// too early also loses remainders: sums of 30 and 30 merged first give 60 / 20 = 3, but divided
// first give 1 + 1 = 2.
void PhredcountMetrics::finalize() {
    // Whole-number mean, rounded down: 301 bases in 2 reads give 150. With no reads it stays 0
    // instead of dividing by zero.
    readLength_ = totalReads_ > 0 ? totalBases_ / totalReads_ : 0;
    q20EquivalentYield_ /= 20;
    pfQ20EquivalentYield_ /= 20;
}

void PhredcountMetrics::titles(std::vector<std::string>& out) const {
    out.assign(1,
               "TOTAL_READS\tPF_READS\tREAD_LENGTH\tTOTAL_BASES\tPF_BASES\tQ20_BASES\tPF_Q20_BASES\tQ30_BASES\t"
               "PF_Q30_BASES\tQ20_EQUIVALENT_YIELD\tPF_Q20_EQUIVALENT_YIELD");
}

// The values must keep the column order of titles. The casts give %ld the long it requires,
// whichever type int64_t is.
void PhredcountMetrics::lines(std::vector<std::vector<std::string>>& out) const {
    out.assign(1, {});
    out[0].push_back(
        formatLine("%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t", static_cast<long>(totalReads_),
                   static_cast<long>(pfReads_), static_cast<long>(readLength_), static_cast<long>(totalBases_),
                   static_cast<long>(pfBases_), static_cast<long>(q20Bases_), static_cast<long>(pfQ20Bases_),
                   static_cast<long>(q30Bases_), static_cast<long>(pfQ30Bases_), static_cast<long>(q20EquivalentYield_),
                   static_cast<long>(pfQ20EquivalentYield_)));
}

Phredcount::Phredcount(AlgoContext* ctx, int argc, char** argv) : ReadMetricsAlgo(ctx, argv[0]) {
    AlgoOptions options;
    booleanOption(options, *this, "include_secondary", include_secondary,
                  "Include bases from secondary alignments in metrics\n(default: false)");
    booleanOption(options, *this, "include_supplementary", include_supplementary,
                  "Include bases from supplementary alignments in metrics\n(default: false)");
    if (!parseSegment(options, argc, argv)) return;
    // Built after parsing so that the factory receives the flags as the segment set them.
    addFactory(std::make_unique<PhredcountMetricsBuilder>(include_secondary, include_supplementary));
}

namespace {
TemplateAlgoBuilder<Phredcount> phredcountBuilder("Phredcount", "Metrics");
}  // namespace
