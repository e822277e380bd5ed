/*
 * Filters somatic calls in two stages over parallel vectors of records and statistics.
 * synPostFilter removes calls outright, running Fisher tests where the verdict asks for them, and
 * packs the survivors together; addSynThresholdFilters then removes nothing but gives a record at
 * most one filter name, from the threshold row for its contig and variant type. The first stage
 * must run first: it clears the filter names and computes p-values the second one reads.
 */
#include "algo/onco/somscan/SynModeFilter.h"

#include <algorithm>
#include <cmath>

#include "algo/annotator/StrandBiasAnnotator.h"
#include "algo/onco/somscan/SomCallStats.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// Positions of the thresholds in a SynThresholdTable row.
enum Threshold {
    // These values index the row directly from 0, so a name inserted in the middle shifts every
    // later threshold.
    MIN_TLOD_LOWMQ,
    MIN_TAF_LOWMQ,
    MIN_NLODF_LOWMQ,
    MIN_NLOD_LOWMQ_DB,
    MAX_PV,
    MAX_PV2,
    ALT_IN_NORMAL_QSS,
    ALT_IN_NORMAL_NAFHC_LOWMQ,
    ALT_IN_NORMAL_NHC_LOWMQ,
    CLUSTER_ECNT,
    CLUSTER_MIN_ED,
    HOMOLOGUOUS_ECNT,
    MULTIEVENTS_ALT_IN_NORMAL_ECNT,
    MULTIEVENTS_ALT_IN_NORMAL_NHC_LOWMQ,
};

}  // namespace

SynVerdict synVerdict(const SomCallStats& s, bool withNormal, bool given, int synMode) {
    // Both readings must be low: tlod 3.5 with tlodLowMq 5 is not weak, but fractions of 0.03 and
    // 0.035 are, whatever the TLOD.
    const bool weak = (s.tlod < 4 && s.tlodLowMq < 4) || (s.tumorAf < 0.04 && s.tumorAfLowMq < 0.04);
    if (!withNormal) return weak && !given ? SynVerdict::Drop : SynVerdict::Keep;
    // One sign in the normal is enough; exactly 2 in normalAlthc still passes.
    const bool evidence = s.nlodf < 0.5 || s.nlodfLowMq < 0.5 || s.normalAlthc > 2 || s.normalAf > 0.05;
    if (!given && (evidence || weak)) return SynVerdict::Drop;
    return synMode == 2 ? SynVerdict::Keep : SynVerdict::Test;
}

void synPostFilter(std::vector<VCFRecord>& records, std::vector<SomCallStats>& stats, bool withNormal, bool given,
                   int synMode) {
    // Next free slot; survivors move down to it, so both vectors keep matching indexes.
    size_t kept = 0;
    for (size_t k = 0; k < records.size(); ++k) {
        SomCallStats& s = stats[k];
        SynVerdict verdict = synVerdict(s, withNormal, given, synMode);
        if (verdict == SynVerdict::Test) {
            tumorNormalPValues(s);
            s.pvLowMq = oneSidedFisher(s.tumorAfdpLowMq, s.normalAfdpLowMq, altReads(s.tumorAfdpLowMq, s.tumorAfLowMq),
                                       altReads(s.normalAfdpLowMq, s.normalAfLowMq));
            s.pvLowMq2 = oneSidedFisher(s.tumorAfdpLowMq, s.normalAfdpLowMq, s.tumorAlthcLowMq, s.normalAlthcLowMq);
            // The low-MQ p-values are only reported, not tested. With pv 0.1 and pv2 0.3 a call is
            // dropped unless it was given.
            verdict = (s.pv <= 0.2 && s.pv2 <= 0.2) || given ? SynVerdict::Keep : SynVerdict::Drop;
            if (verdict == SynVerdict::Keep) {
                records[k].addInfoDouble("PV", s.pv);
                records[k].addInfoDouble("PV2", s.pv2);
                records[k].addInfoDouble("PVLOWMQ", s.pvLowMq);
                records[k].addInfoDouble("PVLOWMQ2", s.pvLowMq2);
            }
        }
        if (verdict == SynVerdict::Drop) continue;
        s.filters.clear();
        if (kept != k) {
            records[kept] = std::move(records[k]);
            stats[kept] = std::move(s);
        }
        ++kept;
    }
    records.resize(kept);
    stats.resize(kept);
}

int synThresholdRow(const std::string& contig, const VCFRecord& rec) {
    const bool chrX = contig == "X" || contig == "x" || contig == "chrX" || contig == "chrx";
    // Only the first ALT counts, and equal lengths suffice: AC to GT uses the SNV row, a record
    // without ALT the indel row.
    const bool snv = !rec.alts.empty() && rec.ref.length == rec.alts[0].length;
    if (chrX) return snv ? SynThresholdTable::SNV_CHRX : SynThresholdTable::INDEL_CHRX;
    return snv ? SynThresholdTable::SNV : SynThresholdTable::INDEL;
}

const char* synThresholdFilter(const double* T, const SomCallStats& s, bool withNormal) {
    // The first failing test names the filter, so the order of tests matters; a value equal to its
    // minimum passes.
    if (T[MIN_TLOD_LOWMQ] > s.tlodLowMq || T[MIN_TAF_LOWMQ] > s.tumorAfLowMq) return "t_lod_fstar";
    if (withNormal) {
        // Both germline tests read the low-MQ NLODF.
        const double nlodFloor = s.germlineAtRisk ? T[MIN_NLOD_LOWMQ_DB] : T[MIN_NLODF_LOWMQ];
        if (nlodFloor > s.nlodfLowMq) return "germline_risk";
        if (s.pv > T[MAX_PV] || s.pv2 > T[MAX_PV2]) return "germline_risk";
        const double althc = s.normalAlthcLowMq;
        // Depth 0 counts as 1, which keeps the fraction limit from collapsing to zero.
        if (s.normalQss > T[ALT_IN_NORMAL_QSS] &&
            (althc > std::max<double>(s.normalAfdpLowMq, 1) * T[ALT_IN_NORMAL_NAFHC_LOWMQ] ||
             althc > T[ALT_IN_NORMAL_NHC_LOWMQ]))
            return "alt_allele_in_normal";
    }
    // A minEd of 0 never counts as clustered.
    if (s.ecnt > T[CLUSTER_ECNT] && s.minEd < T[CLUSTER_MIN_ED] && s.minEd != 0) return "clustered_events";
    if (s.ecnt >= T[HOMOLOGUOUS_ECNT]) return "homologous_mapping_event";
    // Reached only with ecnt below the homologous limit, which has already returned otherwise.
    if (withNormal && s.ecnt > T[MULTIEVENTS_ALT_IN_NORMAL_ECNT] &&
        s.normalAlthcLowMq > T[MULTIEVENTS_ALT_IN_NORMAL_NHC_LOWMQ])
        return "multi_event_alt_allele_in_normal";
    return nullptr;
}

void addSynThresholdFilters(const SynThresholdTable& table, const std::vector<VCFRecord>& records,
                            std::vector<SomCallStats>& stats, bool withNormal) {
    for (size_t k = 0; k < records.size(); ++k)
        if (const char* name =
                synThresholdFilter(table.values[synThresholdRow(records[k].chrom, records[k])], stats[k], withNormal))
            stats[k].filters.insert(name);
}
