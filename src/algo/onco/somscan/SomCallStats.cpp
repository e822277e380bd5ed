/*
 * Turns the figures gathered for an ALT into FILTER names, a QUAL and Fisher p-values, then
 * finishes a region's records together. The per-allele rules look at one SomCallStats at a time;
 * the region step needs the whole list, because the event count and the distances depend on the
 * neighbours. There stats[k] must belong to records[k], and the records must be in position order.
 */
#include "algo/onco/somscan/SomCallStats.h"

#include <algorithm>
#include <cmath>

#include "algo/annotator/StrandBiasAnnotator.h"
#include "algo/onco/somscan/SomassemNovo.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

constexpr int32_t kFisherCap = 2000;

}  // namespace

double oneSidedFisher(int32_t c1, int32_t c2, int32_t c3, int32_t c4) {
    ContingencyTable table{{c1, c2, c3, c4}};
    return fisherExactTest(kFisherCap, table, true);
}

int32_t altReads(int32_t depth, double af) { return int32_t(std::lround(depth * af)); }

void addAlleleFilters(const SomassemNovoBaseParam& param, const SomAlleleFacts& facts, SomCallStats& stats) {
    std::set<std::string>& f = stats.filters;
    if (facts.withNormal && facts.normalLodThreshold > stats.nlod) f.insert("germline_risk");
    if (facts.numPass != 1) f.insert("triallelic_site");
    if (stats.tlod < double(param.min_tumor_lod)) f.insert("t_lod_fstar");
    if (param.filter_t_alt_frac > stats.tumorAf) f.insert("low_t_alt_frac");
    if (facts.ponHit) f.insert("panel_of_normals");
    // Neither the count nor the fraction is enough alone: the base qualities must also sum above
    // the limit. With the defaults, a single normal ALT read of quality 20 is let through and one
    // of 21 is filtered.
    if (facts.withNormal &&
        (facts.normalAlt >= param.max_normal_alt_cnt || stats.normalAf >= param.max_normal_alt_frac) &&
        stats.normalQss > param.max_normal_alt_qsum)
        f.insert("alt_allele_in_normal");
    if (param.filter_str_contraction && stats.repeatUnitLength > 1 && stats.refRepeats - stats.altRepeats == 1)
        f.insert("str_contraction");
}

double somaticQual(double tlodMargin, double nlodMargin, bool withNormal) {
    // A margin acts as log10 odds: 2 gives pT = 0.01, p = 0.01 / 1.01 and a QUAL of about 20.04. A
    // normal margin of 2 as well brings it down to about 17.08.
    const double pT = std::pow(10.0, -tlodMargin);
    double p;
    if (withNormal) {
        const double pN = std::pow(10.0, -nlodMargin);
        p = (pT + pN) / (pT + pN + 1);
    } else {
        p = pT / (1 + pT);
    }
    return p == 0 ? 10 * tlodMargin : -10 * std::log10(p);
}

void tumorNormalPValues(SomCallStats& s) {
    // Halves away from zero, as std::lround does.
    s.pv =
        oneSidedFisher(s.tumorAfdp, s.normalAfdp, altReads(s.tumorAfdp, s.tumorAf), altReads(s.normalAfdp, s.normalAf));
    s.pv2 = oneSidedFisher(s.tumorAfdp, s.normalAfdp, s.tumorAlthc, s.normalAlthc);
}

void addRegionStatistics(std::vector<VCFRecord>& records, std::vector<SomCallStats>& stats, bool pValues) {
    const size_t n = records.size();
    for (size_t k = 0; k < n && pValues; ++k) {
        tumorNormalPValues(stats[k]);
        records[k].addInfo("PV", "%.4f", stats[k].pv);
        records[k].addInfo("PV2", "%.4f", stats[k].pv2);
    }
    for (size_t k = 0; k < n; ++k) {
        VCFRecord& rec = records[k];
        SomCallStats& s = stats[k];
        s.ecnt = int32_t(n);
        rec.addInfoInt("ECNT", s.ecnt);
        // A lone record must leave here, since gap(k, k + 1) below would read past the end.
        if (n == 1) {
            rec.addInfo("MIN_ED", ".");
            rec.addInfo("MAX_ED", ".");
            continue;
        }
        const auto gap = [&records](size_t a, size_t b) { return int32_t(records[b].pos) - int32_t(records[a].pos); };
        s.maxEd = gap(0, n - 1);
        // An end record has one neighbour, an inner one takes the nearer of its two: positions
        // 100, 110 and 150 give 10, 10 and 40, with a maximum of 50 for all three.
        s.minEd = k > 0 ? gap(k - 1, k) : gap(k, k + 1);
        if (k > 0 && k + 1 < n) s.minEd = std::min(s.minEd, gap(k, k + 1));
        rec.addInfoInt("MIN_ED", s.minEd);
        rec.addInfoInt("MAX_ED", s.maxEd);
    }
}
