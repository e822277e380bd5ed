#pragma once
// What the novo engine's calling stage keeps beside each record of a region
// until the region is written, and the rules that turn it into FILTER names,
// QUAL and the region-level INFO keys. Pure functions of their arguments, so
// that every threshold can be tested on its own.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "algo/onco/pair/TumorNormalClips.h"

struct SomassemNovoBaseParam;
struct VCFRecord;

// The status bit of a clip whose read overlaps the record being called:
// the annotators count only such reads.
constexpr int CLIP_OVERLAPS_CALL = CLIP_COUNTED;
// One record's statistics; LOWMQ fields come from the low-mapping-quality
// reads of the syn modes and stay 0 elsewhere.
struct SomCallStats {
    double tlod = 0;
    double tlodMargin = 0;  // TLOD - min_tumor_lod
    double tlodLowMq = 0;
    double tumorAf = 0;
    double tumorAfLowMq = 0;
    double nlod = 0;
    double nlodMargin = 0;  // NLOD - the site's normal LOD threshold
    double nlodLowMq = 0;
    double nlodf = 0;
    double nlodfLowMq = 0;
    double normalAf = 0;
    double normalAfLowMq = 0;
    int32_t tumorAfdp = 0;
    int32_t tumorAfdpLowMq = 0;
    int32_t normalAfdp = 0;
    int32_t normalAfdpLowMq = 0;
    int32_t tumorAlthc = 0;
    int32_t normalAlthc = 0;
    int32_t tumorAlthcLowMq = 0;
    int32_t normalAlthcLowMq = 0;
    int32_t normalQss = 0;  // the normal's base-quality sum of ALT reads
    int32_t ecnt = 0;
    int32_t minEd = 0;
    int32_t maxEd = 0;
    double pv = 0;
    double pv2 = 0;
    double pvLowMq = 0;
    double pvLowMq2 = 0;
    bool germlineAtRisk = false;
    int32_t repeatUnitLength = 0;
    std::string repeatUnit;
    int32_t refRepeats = 0;
    int32_t altRepeats = 0;
    std::set<std::string> filters;
};

// What the per-allele FILTERs read besides the statistics.
struct SomAlleleFacts {
    bool withNormal = false;
    double normalLodThreshold = 0;  // of the site; NLOD below it is germline risk
    int numPass = 1;                // passing ALTs of the site
    bool ponHit = false;            // a panel-of-normals record starts at the site
    int32_t normalAlt = 0;          // the normal's ALT-supporting reads
};

// Adds the FILTER names of one ALT to stats.filters: "germline_risk",
// "triallelic_site", "t_lod_fstar", "low_t_alt_frac", "panel_of_normals",
// "alt_allele_in_normal", "str_contraction". Reads tlod, nlod, tumorAf,
// normalAf, normalQss and the repeat fields of `stats`.
void addAlleleFilters(const SomassemNovoBaseParam& param, const SomAlleleFacts& facts, SomCallStats& stats);

// QUAL from the margins: -10 log10 of the probability that the tumor (and,
// with a normal, the normal) evidence is wrong; 10 x tlodMargin when that
// probability underflows to 0.
double somaticQual(double tlodMargin, double nlodMargin, bool withNormal);

// The one-sided Fisher exact p-value of the table {c1, c2, c3, c4} (tumor
// depth, normal depth, tumor ALT reads, normal ALT reads), counts capped at
// 2000.
double oneSidedFisher(int32_t c1, int32_t c2, int32_t c3, int32_t c4);
// ALT reads from a depth and a fraction, halves away from zero.
int32_t altReads(int32_t depth, double af);

// The one-sided Fisher p-values PV (depths against ALT reads by allele
// fraction) and PV2 (depths against high-confidence ALT reads) of a record.
void tumorNormalPValues(SomCallStats& stats);

// The region statistics, into the stats and the records: with `pValues`
// (a normal, syn mode 0 or 1) PV and PV2 ("%.4f"); ECNT; MIN_ED and MAX_ED
// from the records' positions in order ("." for a lone record, whose stats
// keep 0).
void addRegionStatistics(std::vector<VCFRecord>& records, std::vector<SomCallStats>& stats, bool pValues);
