// The per-locus calling of Somapile's stage 3 and the judgement that writes
// a call: every alternate base of a selected locus is tested against the
// tumor, the contamination hypothesis, the normal and the artifact filters;
// the best allele is written as a call statistics row and a VCF record.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "algo/onco/pair/SomaticTables.h"
#include "algo/onco/somapile/Somapile.h"
#include "algo/onco/somapile/SomapileOutput.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/read/Read.h"

namespace {

// Index of the unordered genotype {x, y} in the order of
// SomaticTables::genotypeBases.
inline int genotypeIndex(int x, int y) {
    // Pairs are numbered by their higher base first: {0,0} is 0, {0,1} is 1, {1,1} is 2, up to 9
    // for {3,3}. Bases 3 and 1 in either order give 3 * 4 / 2 + 1 = 7.
    const int lo = std::min(x, y), hi = std::max(x, y);
    return hi * (hi + 1) / 2 + lo;
}

// The final normal depth above which a normal covers a site, at a known
// germline site and elsewhere; the final tumor depth above which a tumor
// does.
constexpr uint64_t kGermlineNormalCovered = 18;
// The depths are compared with a strict greater-than, so a normal covers an ordinary site from 8
// elements and a germline site from 19, and a tumor covers one from 14.
constexpr uint64_t kNormalCovered = 7;
constexpr uint64_t kTumorCovered = 13;
constexpr int kQ20 = 20;

// Prints the ten running genotype values after one element was added; a base code above 3 prints
// as N.
void printLikelihoods(const double* gl, uint8_t base, int qual, int mapq, int count) {
    printMessage("likelihood after update with base %c qual %d mapqual %d cnt %d\n", "ACGTN"[std::min<int>(base, 4)],
                 qual, mapq, count);
    for (int g = 0; g < 10; ++g) printMessage("%.6f ", gl[g]);
    printMessageText("\n");
}

// The division is done in float and widened afterwards, which fixes the digits that are printed;
// an empty denominator gives 0 instead of a NaN.
double ratio(uint64_t num, uint64_t den) { return den ? double(float(num) / float(den)) : 0.0; }

}  // namespace

// Needs the selection and buildPileups to have run for the same window, because callLocus finds
// its two pileups through the selected-candidate prefix counts.
void Somapile::Engine::callLoci() {
    const uint32_t n = uint32_t(loci_.size());
    for (uint32_t i = 0; i < n; ++i)
        if (locusState_[i] == LOCUS_CANDIDATE) callLocus(i);
}

// Calls one locus in a fixed order: filter mate overlaps, tally both samples, sort the tumor
// pileup, test the four bases, then report either every active allele or the best one.
void Somapile::Engine::callLocus(uint32_t index) {
    const Param& param = owner_->param;
    const SomaticTables& tables = somaticTables();
    LocusRecord& locus = loci_[index];
    // The number of selected candidates before this index is also the slot of its pileups, since
    // buildPileups makes one pair per selected candidate in window order.
    Pileup& tumor = tumorPileups_[selectedPrefix_[index]];
    Pileup& normal = normalPileups_[selectedPrefix_[index]];
    const int r = tables.baseIndex[uint8_t(locus.refBase)];
    const uint32_t p = locus.position;
    const bool debug = locus.debugLevel & 1;

    // The overlap filter has to come before the tallies, which count the elements it kept. In
    // panel-of-normals mode the tumor is filtered with the same setting as a normal.
    filterMateOverlaps(tumor, uint8_t(r), param.detect_pon, overlapOrder_);
    filterMateOverlaps(normal, uint8_t(r), true, overlapOrder_);

    LocusResults lr;
    uint64_t tumorCount[4] = {}, tumorSum[4] = {}, normalCount[4] = {}, normalSum[4] = {};
    for (int s = 0; s < 2; ++s) {
        SampleTally& tally = tally_[s];
        tally = SampleTally();
        const bool isTumorSample = s == 0;
        for (const PileupElement& e : isTumorSample ? tumor : normal) {
            // Gap events are counted before the quality filter, so elements of low base or mapping
            // quality count too. An element without a base counts as a deletion, and one element
            // can raise both counters.
            if (isTumorSample && inPileup(e, PILEUP_KEPT)) {
                if (e.flags & PILEUP_NEAR_INSERTION) ++lr.t_ins_count;
                if (!(e.flags & PILEUP_BASE) || (e.flags & PILEUP_NEAR_DELETION)) ++lr.t_del_count;
            }
            if (inPileup(e, PILEUP_KEPT | PILEUP_BASE)) ++tally.keptBases;
            if (!inPileup(e, PILEUP_QUALITY_FILTERED)) continue;
            ++tally.filtered;
            // total_reads and map_Q0_reads run over both samples together, so the mapping quality
            // 0 filter in testAllele judges the locus and not the tumor alone.
            ++lr.total_reads;
            const bool mapq = e.flags & PILEUP_MAPQ;
            if (!mapq) {
                ++tally.filteredMapq0;
                ++lr.map_Q0_reads;
            }
            if (isTumorSample) {
                // The comparison is strict: with the default of 13, a base of quality 13 is left
                // out of the tumor counts and one of 14 enters them.
                if (mapq && e.qual > param.tumor_count_min_qual) {
                    ++tumorCount[e.base];
                    tumorSum[e.base] += e.qual;
                }
            } else if (mapq || param.normal_counts_mapq0) {
                ++normalCount[e.base];
                normalSum[e.base] += e.qual;
            }
            // What follows counts the final depth, so elements of mapping quality 0 stop here even
            // where the normal's allele counts took them in.
            if (!mapq) continue;
            ++tally.final;
            if (!(e.flags & PILEUP_GOOD_READ)) ++tally.finalBadRead;
            if (e.qual >= kQ20) ++(isTumorSample ? lr.t_q20_count : lr.n_q20_count);
        }
    }
    lr.tumorFinalDepth = tally_[0].final;
    lr.normalFinalDepth = tally_[1].final;

    // The dumps come before the sort below and so show the elements in the order the pileup had
    // after filtering. Bit 0 of the debug level turns them on; bit 1 adds the per-element
    // likelihood traces in testAllele.
    if (debug) {
        const char* contig = ctx->shard.contig;
        printMessage("c tumor ins reads at %d\n", int(p));
        for (const PileupElement& e : tumor)
            if (inPileup(e, PILEUP_KEPT | PILEUP_NEAR_INSERTION)) printReadLine(messageFile(), *e.read, contig);
        printMessage("c tumor del reads at %d\n", int(p));
        for (const PileupElement& e : tumor)
            if (inPileup(e, PILEUP_KEPT) && (!(e.flags & PILEUP_BASE) || (e.flags & PILEUP_NEAR_DELETION)))
                printReadLine(messageFile(), *e.read, contig);
        struct Title {
            const Pileup* pileup;
            uint32_t mask;
            const char* text;
        };
        const Title titles[] = {
            {&tumor, PILEUP_ORG, "c org tumor pileup at %d\n"},
            {&tumor, PILEUP_NO_OVERLAP, "c noOverlapPileup tumor pileup at %d\n"},
            {&tumor, PILEUP_QUALITY_FILTERED, "c qualityScoreFilteredPileup tumor pileup at %d\n"},
            {&normal, PILEUP_QUALITY_FILTERED, "c qualityScoreFilteredPileup normal pileup at %d\n"},
            {&tumor, PILEUP_FINAL, "c final tumor pileup at %d\n"},
            {&normal, PILEUP_FINAL, "c final normal pileup at %d\n"},
            {&tumor, PILEUP_FINAL_FORWARD, "c finalPileupPositiveStrand tumor pileup at %d\n"},
            {&tumor, PILEUP_FINAL_REVERSE, "c finalPileupNegativeStrand tumor pileup at %d\n"},
            {&normal, PILEUP_FINAL_FORWARD, "c finalPileupPositiveStrand normal pileup at %d\n"},
            {&normal, PILEUP_FINAL_REVERSE, "c finalPileupNegativeStrand normal pileup at %d\n"},
        };
        for (const Title& t : titles) {
            printMessage(t.text, int(p));
            printPileup(messageFile(), *t.pileup, t.mask);
        }
    }

    // The contamination step of testAllele keeps the first alternate elements it meets, so
    // descending quality makes it keep the best ones. Elements equal in all three keys add the
    // same likelihoods, so their order among themselves does not matter to the sums.
    std::sort(tumor.begin(), tumor.end(), [](const PileupElement& x, const PileupElement& y) {
        if (x.qual != y.qual) return x.qual > y.qual;
        if (x.base != y.base) return x.base < y.base;
        return x.read->mapq > y.read->mapq;
    });

    CandidateAllele alleles[4];
    bool active[4] = {};
    for (int a = 0; a < 4; ++a) {
        CandidateAllele& c = alleles[a];
        c.altBase = "ACGT"[a];
        // The low-fraction and low-LOD verdicts of stage 2 are dropped because testAllele decides
        // both again from the filtered pileup. An allele with another bit left is not tested, not
        // even with out_all_locus.
        c.state = locus.alleleState[a] & ~(ALLELE_LOW_FRACTION | ALLELE_LOW_LOD);
        if (c.state) continue;
        active[a] = testAllele(index, r, a, lr, tumorCount, tumorSum, normalCount, normalSum, c);
    }

    // In this mode the active alleles go to the call statistics only: no best allele is chosen, no
    // VCF record is written, the triallelic reason is not set and the locus keeps its covered
    // flag.
    if (param.out_all_allele) {
        bool powers = false;
        for (int a = 0; a < 4; ++a) {
            if (!active[a]) continue;
            // The powers depend on the locus and not on the allele, so they are computed once, and
            // only when some allele is active.
            if (!powers) locusPowers(locus, lr, false);
            powers = true;
            if (streams_[CALL_STATS]) writeStatsRow(streams_[CALL_STATS], locus, lr, alleles[a]);
        }
        return;
    }

    int chosen = -1, reaching = 0;
    for (int a = 0; a < 4; ++a) {
        if (!active[a]) continue;
        // Counts the alleles that would reach the tumor LOD threshold on their own; the triallelic
        // reason needs two, so it can be set only after the loop has seen all four.
        if (alleles[a].t_lod_fstar >= double(param.min_tumor_lod)) ++reaching;
        // The highest genotype LOD wins, and a tie goes to the later base: A and G both at 12.0
        // give G.
        if (chosen < 0 || alleles[a].init_t_lod >= alleles[chosen].init_t_lod) chosen = a;
        if (debug) {
            printMessage("candidate score = %.6f\n", alleles[a].init_t_lod);
            writeStatsRow(messageFile(), locus, lr, alleles[a]);
        }
    }
    if (reaching >= 2)
        for (CandidateAllele& c : alleles) c.failureReasons |= FAIL_TRIALLELIC_SITE;
    if (chosen < 0) return;
    const CandidateAllele& call = alleles[chosen];
    // With out_only_pass a failing call leaves no row and no record, and the covered flag of the
    // locus stays as it was.
    if (call.failureReasons && param.out_only_pass) return;
    // The powers and the covered flag must be in place before judge, which hands both structures
    // to the row writer.
    locusPowers(locus, lr, true);
    judge(locus, lr, call);
}

// Works through the tumor fraction and LOD, the contamination hypothesis, the normal and the tumor
// elements of usable reads, then derives the failure reasons. A failed screen sets a state bit and
// returns early; with out_all_locus the bit is kept and the computation goes on.
bool Somapile::Engine::testAllele(uint32_t index, int r, int a, const LocusResults& lr, const uint64_t tumorCount[4],
                                  const uint64_t tumorSum[4], const uint64_t normalCount[4],
                                  const uint64_t normalSum[4], CandidateAllele& c) {
    const Param& param = owner_->param;
    const Models& models = owner_->models;
    const SomaticTables& tables = somaticTables();
    const LocusRecord& locus = loci_[index];
    const Pileup& tumor = tumorPileups_[selectedPrefix_[index]];
    const Pileup& normal = normalPileups_[selectedPrefix_[index]];
    const uint32_t p = locus.position;
    const bool debug = locus.debugLevel & 1, trace = locus.debugLevel & 2;
    const bool all = param.out_all_locus;
    const char ref = "ACGT"[r], alt = "ACGT"[a];
    const int rr = genotypeIndex(r, r), ra = genotypeIndex(r, a), aa = genotypeIndex(a, a);
    // Sums, over the tumor elements matching the mask, the log-likelihood of the base at alternate
    // fraction f minus the tabulated reference-only one. No matching element gives 0.
    auto lodAt = [&](uint32_t mask, double f) {
        double lod = 0;
        for (const PileupElement& e : tumor)
            if (inPileup(e, mask))
                lod += baseLikelihood(r, a, e.base, e.qual, f) - tables.refOnlyLog[r][a][e.base][e.qual];
        return lod;
    };

    // The fraction and LOD of the final tumor pileup.
    uint64_t refReads = 0, altReads = 0;
    // Only reference and alternate bases enter the fraction; a third base changes neither side. 3
    // alternate and 97 reference elements give 0.03.
    for (const PileupElement& e : tumor) {
        if (!inPileup(e, PILEUP_FINAL)) continue;
        refReads += e.base == r;
        altReads += e.base == a;
    }
    if (!refReads && !altReads) {
        c.state = ALLELE_LOW_FRACTION;
        if (!all) return false;
    }
    c.tumor_f = double(altReads) / double(refReads + altReads);
    if (debug) printMessage("c ref %c alt %c tumorFrac %.6f\n", ref, alt, c.tumor_f);
    if (c.tumor_f < param.min_tumor_allele_frac) {
        c.state |= ALLELE_LOW_FRACTION;
        if (!all) return false;
    }
    // This value only screens the allele. The genotype LOD computed further down from the usable
    // reads replaces it, and that later one ranks the alleles in callLocus.
    c.init_t_lod = lodAt(PILEUP_FINAL, c.tumor_f);
    if (debug) printMessage("ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", ref, alt, c.tumor_f, c.init_t_lod);
    if (c.init_t_lod < param.min_init_tumor_lod) {
        c.state |= ALLELE_LOW_LOD;
        if (!all) return false;
    }
    // An alternate seen only in bases of quality up to tumor_count_min_qual can pass the fraction
    // and LOD screens, as those take lower qualities, but it ends here.
    if (!tumorCount[a]) {
        c.state = 16;
        if (!all) return false;
    }

    // Contamination: the share of alternate reads a contaminant could
    // explain is kept as alternate, the rest counts as reference.
    const double contamination = param.effective_contamination;
    // Rounded down: a final depth of 120 at the default 0.02 keeps 2 alternate elements, and a
    // depth of 40 keeps none, so every alternate then counts as reference.
    const int64_t readsToKeep = int64_t(std::floor(double(lr.tumorFinalDepth) * contamination));
    std::optional<VarAlleleDiploidModel> fractionModel;
    const DiploidLikelihoodModel* model = &models.contaminantGenotypes;
    // The model's fraction is the smaller of the contamination and the observed fraction. At 0.02
    // an allele at 0.01 gets a model of its own, while one at 0.10 uses the shared prebuilt one.
    // The optional owns the local model, so the pointer is good only within this call.
    if (!(contamination <= c.tumor_f)) model = &fractionModel.emplace(c.tumor_f, 0);
    if (trace)
        printMessage("c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", int(p), alt,
                     int(readsToKeep));
    double gl[10] = {};
    int64_t kept = 0;
    int count = 0;
    for (const PileupElement& e : tumor) {
        if (!inPileup(e, PILEUP_FINAL)) continue;
        int base = e.base;
        // The counter advances on alternate elements only, as the left side is tested first. With
        // 2 to keep, the third and later alternates are scored as reference at their own quality.
        if (base == a && kept++ >= readsToKeep) base = r;
        model->add(r, base, e.qual, gl);
        if (trace) printLikelihoods(gl, e.base, e.qual, e.read->mapq, ++count);
    }
    // Positive when the heterozygous genotype explains the reduced pileup better than the
    // reference; only then does it raise the tumor LOD threshold below.
    c.contaminant_lod = gl[ra] - gl[rr];

    // The normal.
    c.n_alt_count = normalCount[a];
    c.n_ref_count = normalCount[r];
    c.n_alt_sum = normalSum[a];
    c.n_ref_sum = normalSum[r];
    // Without alternate elements the fraction is taken as 0 before the lower bound applies, which
    // avoids 0/0 when the normal is empty. 2 alternate and 48 reference elements give 0.04.
    c.normal_f = std::max<double>(param.min_normal_allele_frac,
                                  c.n_alt_count ? double(c.n_alt_count) / double(c.n_alt_count + c.n_ref_count) : 0.0);
    if (trace) printMessage("c calc normal likelihood at locus %d alt %c\n", int(p), alt);
    std::fill(gl, gl + 10, 0.0);
    count = 0;
    for (const PileupElement& e : normal) {
        // The genotype likelihoods take in elements of mapping quality 0 whatever
        // normal_counts_mapq0 says; that option governs only the counts and sums.
        if (!inPileup(e, PILEUP_QUALITY_FILTERED)) continue;
        models.normalGenotypes.add(r, e.base, e.qual, gl);
        if (trace) printLikelihoods(gl, e.base, e.qual, e.read->mapq, ++count);
    }
    double best = -INFINITY;
    for (int g = 0; g < 10; ++g) {
        // Values within 1e-8 count as tied and the later genotype wins, so rounding noise does not
        // decide. An empty normal leaves all ten at 0 and ends with genotype 9.
        if (gl[g] >= best - 1e-8) c.normal_best_gt = g;
        best = std::max(best, gl[g]);
    }
    // Weighs the reference genotype against heterozygous and homozygous alternate together;
    // positive favours the reference. An empty normal gives 0 - log10(2), about -0.301, which
    // misses the default thresholds.
    c.init_n_lod = gl[rr] - std::log10(std::pow(10.0, gl[ra]) + std::pow(10.0, gl[aa]));
    if (trace) {
        printMessage("c normal likelihood at locus %d alt %c\n", int(p), alt);
        printMessage("refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", gl[rr], gl[ra], gl[aa], c.init_n_lod);
    }

    // The t2 pileup: final elements of usable reads.
    if (debug) {
        printMessage("c t2 pileup at %d for alt %c\n", int(p), alt);
        printPileup(messageFile(), tumor, PILEUP_T2);
    }
    if (trace) printMessage("c calc t2 likelihood at locus %d alt %c\n", int(p), alt);
    // The likelihoods accumulate in place, so the array must be cleared of the normal's values
    // before the tumor is scored.
    std::fill(gl, gl + 10, 0.0);
    uint64_t t2Count[4] = {}, t2Sum[4] = {}, forward[4] = {}, reverse[4] = {};
    uint64_t t2Depth = 0, forwardDepth = 0, reverseDepth = 0;
    forwardOffsets_.clear();
    reverseOffsets_.clear();
    count = 0;
    for (const PileupElement& e : tumor) {
        if (inPileup(e, PILEUP_T2_FORWARD)) {
            ++forward[e.base];
            ++forwardDepth;
        }
        if (inPileup(e, PILEUP_T2_REVERSE)) {
            ++reverse[e.base];
            ++reverseDepth;
        }
        if (!inPileup(e, PILEUP_T2)) continue;
        // The tumor is scored here with the same half-fraction model as the normal, so the two
        // genotype LODs are on one scale.
        models.normalGenotypes.add(r, e.base, e.qual, gl);
        if (trace) printLikelihoods(gl, e.base, e.qual, e.read->mapq, ++count);
        ++t2Depth;
        ++t2Count[e.base];
        t2Sum[e.base] += e.qual;
        const uint8_t mapq = e.read->mapq;
        if (e.base == r) c.t_ref_max_mapq = std::max(c.t_ref_max_mapq, mapq);
        if (e.base == a) {
            c.t_alt_max_mapq = std::max(c.t_alt_max_mapq, mapq);
            // Distances of the locus from both ends of the alignment, in reference bases. A read
            // covering 100 up to but not including 200 gives 5 and 94 for a locus at 105.
            forwardOffsets_.push_back(uint64_t(int64_t(p) - e.read->pos));
            reverseOffsets_.push_back(uint64_t(int64_t(e.read->end) - 1 - int64_t(p)));
        }
    }
    // The mirror image of the normal's LOD: positive favours the genotypes with the alternate
    // base.
    c.init_t_lod = std::log10(std::pow(10.0, gl[ra]) + std::pow(10.0, gl[aa])) - gl[rr];
    if (trace) printMessage("c tumorLOD at locus %d alt %c is %.6f\n", int(p), alt, c.init_t_lod);
    // Reached when the tumor's final elements all lie on unusable reads, leaving nothing to base a
    // call on.
    if (!t2Depth) {
        c.state |= 8;
        if (!all) return false;
    }
    c.t2Depth = t2Depth;
    c.t_alt_count = t2Count[a];
    c.t_ref_count = t2Count[r];
    c.t_alt_sum = t2Sum[a];
    c.t_ref_sum = t2Sum[r];
    // From here on the fraction is that of the usable reads, replacing the one used for screening;
    // the LODs, the strand powers and the record's FA field take this one.
    c.tumor_f = c.t_alt_count ? double(c.t_alt_count) / double(c.t_alt_count + c.t_ref_count) : 0.0;
    // Each strand gets its own fraction, and a strand without the alternate gets 0, which also
    // avoids dividing by an empty strand.
    c.forwardFraction = forward[a] >= 1 ? double(forward[a]) / double(forward[a] + forward[r]) : 0.0;
    c.reverseFraction = reverse[a] >= 1 ? double(reverse[a]) / double(reverse[a] + reverse[r]) : 0.0;
    c.strand_bias_counts[0] = forward[r];
    c.strand_bias_counts[1] = reverse[r];
    c.strand_bias_counts[2] = forward[a];
    c.strand_bias_counts[3] = reverse[a];

    // Each of the three LODs is taken at the fraction observed in its own elements, so a strand is
    // not measured against the other one's fraction.
    c.t_lod_fstar = lodAt(PILEUP_T2, c.tumor_f);
    c.t_lod_fstar_forward = lodAt(PILEUP_T2_FORWARD, c.forwardFraction);
    c.t_lod_fstar_reverse = lodAt(PILEUP_T2_REVERSE, c.reverseFraction);
    // The depths are crossed on purpose: an artifact of the positive strand shows as an alternate
    // missing from the reverse strand, so the reverse depth decides whether it could be noticed,
    // and the other way round.
    c.power_to_detect_positive_strand_artifact = models.strandPower.power(reverseDepth, c.tumor_f);
    c.power_to_detect_negative_strand_artifact = models.strandPower.power(forwardDepth, c.tumor_f);

    std::tie(c.tumor_alt_fpir_median, c.tumor_alt_fpir_mad) = calcMedianMad(forwardOffsets_);
    std::tie(c.tumor_alt_rpir_median, c.tumor_alt_rpir_mad) = calcMedianMad(reverseOffsets_);
    if (debug) {
        printMessage("c forwardOffset at locus %d alt %c \n", int(p), alt);
        for (uint64_t o : forwardOffsets_) printMessage("%lu ", (unsigned long)o);
        printMessageText("\n");
        printMessage("c reverseOffset at locus %d alt %c \n", int(p), alt);
        for (uint64_t o : reverseOffsets_) printMessage("%lu ", (unsigned long)o);
        printMessageText("\n");
    }

    // The failure reasons.
    const double minTumorLod = param.min_tumor_lod;
    // The margin above the threshold, negative for a failing allele; the detailed record derives
    // its quality from it.
    c.score = c.t_lod_fstar - minTumorLod;
    int32_t& f = c.failureReasons;
    if (c.t_lod_fstar < minTumorLod) f |= FAIL_FSTAR_TUMOR_LOD;
    // In panel-of-normals mode the tumor LOD is the only reason set here; the rest would judge
    // against a normal or filter the artifacts such a panel records.
    if (!param.detect_pon) {
        // Insertions and deletions are compared separately: with a limit of 3, two of each do not
        // fail the call.
        if (lr.t_del_count >= param.max_indel || lr.t_ins_count >= param.max_indel) f |= FAIL_NEARBY_GAP_EVENTS;
        // A positive contaminant LOD is added to the threshold: 6.3 and 1.5 ask for more than 7.8,
        // so a tumor LOD of 7.0 passes the plain test and fails this one. A contamination of 0
        // turns the test off.
        if (contamination > 0 && c.t_lod_fstar <= minTumorLod + std::max(c.contaminant_lod, 0.0))
            f |= FAIL_POSSIBLE_CONTAMINATION;
        if (!owner_->normalSample.empty()) {
            const bool dbsnp = locus.flags & LOCUS_DBSNP, cosmic = locus.flags & LOCUS_COSMIC;
            c.normalLodMargin = c.init_n_lod - (dbsnp ? double(param.min_dbsnp_normal_lod) : param.min_normal_lod);
            // Known germline sites need stronger evidence from the normal unless they are known
            // somatic sites too. With the defaults a normal LOD of 4.0 fails at a dbSNP-only site
            // and passes elsewhere.
            if (dbsnp && !cosmic && c.init_n_lod < param.min_dbsnp_normal_lod) f |= FAIL_GERMLINE_RISK;
            if (c.init_n_lod < param.min_normal_lod) f |= FAIL_NORMAL_LOD;
        }
        // Either the count or the fraction must be high, and the quality sum as well: two
        // alternates of quality 8 and 9 sum to 17 and pass, two of quality 30 fail. Negative
        // limits are raised to 0 first, since the cast would turn them into huge unsigned ones.
        if ((c.n_alt_count >= uint64_t(std::max(param.max_normal_alt_cnt, 0)) ||
             c.normal_f >= param.max_normal_alt_frac) &&
            c.n_alt_sum > uint64_t(std::max(param.max_normal_alt_qsum, 0)))
            f |= FAIL_ALT_ALLELE_IN_NORMAL;
        // Alternates crowding near one read end look like alignment artifacts. Offsets that are
        // all 5 have median 5 and deviation 0 and count as clustered. The emptiness test keeps an
        // allele without alternate elements out.
        auto clustered = [&](const std::vector<uint64_t>& offsets, double median, double mad) {
            return !offsets.empty() && median <= param.min_pir_median && mad <= param.min_pir_mad;
        };
        if (clustered(forwardOffsets_, c.tumor_alt_fpir_median, c.tumor_alt_fpir_mad) ||
            clustered(reverseOffsets_, c.tumor_alt_rpir_median, c.tumor_alt_rpir_mad))
            f |= FAIL_CLUSTERED_READ_POSITION;
        // Looks at the best alternate read, so a single well-mapped one is enough to pass.
        if (c.t_alt_max_mapq < param.max_alt_mapq) f |= FAIL_POOR_MAPPING_ALT_MAPQ;
        // A strand counts against the call only if it had the power to show the alternate and its
        // own LOD is still low; a thinly covered strand is not held against it.
        if ((c.power_to_detect_negative_strand_artifact >= param.min_strand_bias_power &&
             c.t_lod_fstar_forward < param.min_strand_bias_lod) ||
            (c.power_to_detect_positive_strand_artifact >= param.min_strand_bias_power &&
             c.t_lod_fstar_reverse < param.min_strand_bias_lod))
            f |= FAIL_STRAND_ARTIFACT;
        // The limit itself fails: 10 of 20 elements at mapping quality 0 reach the default of 0.5.
        if (lr.total_reads > 0 && float(lr.map_Q0_reads) / float(lr.total_reads) >= param.max_mapq0_frac)
            f |= FAIL_POOR_MAPPING_MAPQ0;
        // A panel-of-normals site is forgiven when it is also a known somatic site.
        if ((locus.flags & LOCUS_PON) && !(locus.flags & LOCUS_COSMIC)) f |= FAIL_SEEN_IN_PON;
    }
    // Failure reasons do not make an allele inactive; only the state bits of the screens do, and
    // out_all_locus overrides those.
    return c.state == ALLELE_ACTIVE || all;
}

void Somapile::Engine::locusPowers(LocusRecord& locus, LocusResults& lr, bool setCovered) const {
    const Models& models = owner_->models;
    lr.tumor_power = models.tumorPower.power(lr.tumorFinalDepth);
    lr.normal_power_nsp = models.normalPower.power(lr.normalFinalDepth);
    lr.normal_power_wsp = models.dbsnpNormalPower.power(lr.normalFinalDepth);
    // A dbSNP site that is also in COSMIC is treated as an ordinary one, both for the normal power
    // and for the depth that covers it.
    const bool germline = (locus.flags & LOCUS_DBSNP) && !(locus.flags & LOCUS_COSMIC);
    lr.normal_power = germline ? lr.normal_power_wsp : lr.normal_power_nsp;
    const bool normalCovered = lr.normalFinalDepth > (germline ? kGermlineNormalCovered : kNormalCovered);
    const bool tumorCovered = lr.tumorFinalDepth > kTumorCovered;
    bool covered;
    if (!owner_->normalSample.empty()) {
        // Detection needs both samples, so the powers multiply: 0.9 and 0.8 give 0.72. Without a
        // normal the tumor power stands alone.
        lr.power = lr.tumor_power * lr.normal_power;
        covered = normalCovered && tumorCovered;
    } else {
        lr.power = lr.tumor_power;
        covered = tumorCovered;
    }
    if (!setCovered) return;
    // The flag is cleared as well as set, so this decision from the filtered depths replaces
    // whatever the locus carried before.
    if (covered)
        locus.flags |= LOCUS_COVERED;
    else
        locus.flags &= uint8_t(~LOCUS_COVERED);
}

void Somapile::Engine::writeStatsRow(FILE* out, const LocusRecord& locus, const LocusResults& lr,
                                     const CandidateAllele& allele) {
    char context[8];
    callStatsContext(ref_.data(), refStart_, uint32_t(ref_.size()), locus.position, context);
    // The same function prints debug rows to the message file; only rows of the shard's part raise
    // a write error and enter the count that accumulate gets.
    const bool part = out == streams_[CALL_STATS];
    if (writeCallStatsRow(out, ctx->shard.contig, context, locus, lr, allele, statsNames_) < 0 && part) {
        // The error number is saved at once because the calls that build the message may change
        // it.
        const int err = errno;
        printMessage("%s: %s\n", displayName(parts_[CALL_STATS].path()).c_str(), strerror(err));
        throw std::runtime_error(owner_->name + ": failed to write to temp file");
    }
    if (part) ++callStatsRows_;
}

void Somapile::Engine::judge(const LocusRecord& locus, const LocusResults& lr, const CandidateAllele& c) {
    // The table row does not depend on the VCF, so it is written before the check for a writer.
    if (streams_[CALL_STATS]) writeStatsRow(streams_[CALL_STATS], locus, lr, c);
    if (!writer_) return;
    static const char kBases[] = "ACGT";
    const bool detailed = moreInfoInVcf();
    const bool hasNormal = !owner_->normalSample.empty();
    const bool pass = !c.failureReasons;
    VCFRecord& rec = record_;
    rec.clear();
    rec.chrom = ctx->shard.contig;
    rec.pos = locus.position;
    rec.end = locus.position + 1;
    // The allele is one character without a terminator, so its length is given alongside. The
    // record points into the locus, which has to stay unchanged until the write below.
    rec.ref.bases = &locus.refBase;
    rec.ref.length = 1;
    Allele alt;
    // Points into the static string rather than at a local character, so the address stays valid
    // in the record, which is a member and outlives this call.
    alt.bases = kBases + (std::find(kBases, kBases + 4, c.altBase) - kBases);
    alt.length = 1;
    rec.alts.push_back(alt);
    if (locus.flags & LOCUS_DBSNP) {
        rec.id = locus.dbsnpId ? locus.dbsnpId : ".";
        rec.setInfoFlag("DB", true);
    }
    // One entry keeps the reasons in bit order; the record's set would sort
    // them by name.
    if (detailed)
        rec.filters.insert(pass ? std::string("PASS") : failureNames(c.failureReasons, ';'));
    else
        rec.filters.insert(pass ? "PASS" : "REJECT");
    if (pass) {
        rec.addInfoString("VT", "SNP");
        rec.setInfoFlag("SOMATIC", true);
    }
    const std::string& tumorName = owner_->tumorSample;
    rec.setFormatString(tumorName, "GT", "0/1");
    rec.setFormat(tumorName, "AD", "%d,%d", int(c.t_ref_count), int(c.t_alt_count));
    rec.setFormat(tumorName, "FA", "%0.3f", c.tumor_f);
    rec.setFormatSize(tumorName, "DP", size_t(c.t2Depth));
    // The mean quality is an integer division: a sum of 95 over 3 elements gives 31. Without
    // alternate elements the field is left out, which avoids dividing by zero.
    if (c.t_alt_count > 0) rec.setFormatSize(tumorName, "BQ", size_t(c.t_alt_sum / c.t_alt_count));
    if (pass) rec.setFormatString(tumorName, "SS", "2");
    if (hasNormal) {
        const std::string& normalName = owner_->normalSample;
        rec.setFormatString(normalName, "GT", "0/0");
        rec.setFormat(normalName, "AD", "%d,%d", int(c.n_ref_count), int(c.n_alt_count));
        rec.setFormat(normalName, "FA", "%0.3f", c.normal_f);
        rec.setFormatSize(normalName, "DP", size_t(locus.normalCount));
        rec.setFormatString(normalName, "BQ", ".");
        if (pass) rec.setFormatString(normalName, "SS", "0");
    }
    if (detailed) {
        // The second tally belongs to the normal and is written only when a normal sample exists.
        for (int s = 0; s < (hasNormal ? 2 : 1); ++s) {
            const SampleTally& t = tally_[s];
            const std::string& name = s == 0 ? tumorName : owner_->normalSample;
            // The unsigned difference relies on the quality-filtered elements being a subset of
            // the kept bases: 10 kept and 8 filtered give 0.200.
            rec.setFormat(name, "RLOWBQ", "%0.3f", ratio(t.keptBases - t.filtered, t.keptBases));
            rec.setFormat(name, "RMAPQ0", "%0.3f", ratio(t.filteredMapq0, t.filtered));
            rec.setFormat(name, "RSC", "%0.3f", ratio(t.finalBadRead, t.final));
        }
        rec.addInfoDouble("NLOD", c.init_n_lod);
        rec.addInfoDouble("TLOD", c.t_lod_fstar);
        // Both margins become odds of being wrong and are added, so the weaker one dominates. A
        // score of 2 and a normal margin of 1 give x = 0.01 + 0.1 = 0.11, then 0.11 / 1.11 = 0.099
        // and a quality of about 10.04.
        double x = std::pow(10.0, -c.score);
        if (hasNormal) x += std::pow(10.0, -c.normalLodMargin);
        rec.qual = -10 * std::log10(x / (1 + x));
    }
    // The guard is declared before the write and lives past it, so its construction and
    // destruction enclose the record's output.
    VCFWriter::IndexEntryGuard guard(writer_.get(), rec.pos, rec.end);
    rec.write(writer_->out.get(), sampleNames_);
    // The stream keeps its own error number, which is copied to errno for the message; the
    // exception then keeps a truncated part from being taken as complete.
    if (writer_->out->error()) {
        errno = writer_->out->error();
        printMessage("%s: %s\n", displayName(parts_[VCF].path()).c_str(), strerror(errno));
        throw std::runtime_error(errorMessage("%s: failed to write to temp file", owner_->name.c_str()));
    }
}
