/*
 * Fills a site's VCF record with allele counts, genotype quality statistics, the MAPQ-0 read
 * count, inbreeding measures and tandem repeat fields. Each annotator has a table of keys, and a
 * static builder registers the class under them at program start. From then on annotate() reads
 * the site's AnnotationContext and adds values to the record; genotypes and the GQ mean and
 * deviation must already be in the context. The inbreeding code reduces the samples to three
 * genotype counts for hweExcessHetPValue, and two small read filters decide which reads MQ0 looks
 * at.
 */
#include "algo/annotator/SiteAnnotators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/RawData.h"
#include "base/Log10Math.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

const AnnotationRow kAlleleCountRows[] = {
    {ANNOTATION_INFO, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
    {ANNOTATION_INFO, "AC", "A", "Integer",
     "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
    {ANNOTATION_INFO, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
    {ANNOTATION_INFO, "MLEAC", "A", "Integer",
     "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
     "listed\""},
    {ANNOTATION_INFO, "MLEAF", "A", "Float",
     "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
     "listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationRow kGQStatRows[] = {
    {ANNOTATION_INFO, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
    {ANNOTATION_INFO, "NCC", "1", "Integer", "\"Number of no-called samples\""},
    {ANNOTATION_INFO, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
    {ANNOTATION_INFO, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationRow kInbreedingRows[] = {
    {ANNOTATION_INFO, "InbreedingCoeff", "1", "Float",
     "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
     "Hardy-Weinberg expectation\""},
    {ANNOTATION_INFO, "AS_InbreedingCoeff", "A", "Float",
     "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared "
     "against the Hardy-Weinberg expectation\""},
    {ANNOTATION_INFO, "ExcessHet", "1", "Float", "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationRow kMQZeroRows[] = {
    {ANNOTATION_INFO, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

const AnnotationRow kTandemRepeatRows[] = {
    {ANNOTATION_INFO, "RPA", ".", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {ANNOTATION_INFO, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {ANNOTATION_INFO, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

TemplateAnnotatorBuilder<AlleleCountAnnotator> alleleCountBuilder(kAlleleCountRows);
TemplateAnnotatorBuilder<GQStatAnnotator> gqStatBuilder(kGQStatRows);
TemplateAnnotatorBuilder<InbreedingAnnotator> inbreedingBuilder(kInbreedingRows);
TemplateAnnotatorBuilder<MQZeroAnnotator> mqZeroBuilder(kMQZeroRows);
TemplateAnnotatorBuilder<TandemRepeatAnnotator> tandemRepeatBuilder(kTandemRepeatRows);

const std::string kAN = "AN", kAC = "AC", kAF = "AF", kMLEAC = "MLEAC", kMLEAF = "MLEAF";
const std::string kNCC = "NCC", kGQMean = "GQ_MEAN", kGQStddev = "GQ_STDDEV";
const std::string kMQ0 = "MQ0";
const std::string kInbreeding = "InbreedingCoeff", kASInbreeding = "AS_InbreedingCoeff", kExcessHet = "ExcessHet";
const std::string kRPA = "RPA", kRU = "RU", kSTR = "STR";

bool called(const GenotypeLikelihoods& gl) { return !gl.gl.empty(); }

}  // namespace

bool clippedReadCovers(const Read& read, int32_t pos) {
    // An unmapped read placed at its mate has no alignment to cover with.
    if ((read.flag & 0x4) || read.nCigar == 0) return false;
    // Narrows copies, so the read keeps its span. The window is half open: begin 100 and end 150
    // cover positions 100 to 149.
    int32_t begin = read.pos, end = read.end;
    adapterClipWindow(read, begin, end);
    return pos >= begin && pos < end;
}

bool likelihoodRowCounts(const double* row) { return !std::isnan(row[0]) || std::signbit(row[0]); }

// ---------------------------------------------------------------------------
// Allele counts

void AlleleCountAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const std::vector<Allele>& alts = *ctx.alts;
    const std::vector<GenotypeLikelihoods>& gls = *ctx.likelihoods;
    if (alts.empty() || gls.empty()) return;
    int32_t an = 0;
    for (const GenotypeLikelihoods& gl : gls)
        if (called(gl)) an += gl.ploidy;
    // AN is the divisor of AF and MLEAF, so a site without called chromosomes gets none of the
    // five fields.
    if (an == 0) return;
    for (size_t j = 0; j < alts.size(); ++j) {
        // Skips without renumbering: j still counts all alternates of the site, and since allele 0
        // is the reference, alternate j is read at j + 1.
        if (alts[j].length == 0) continue;
        int32_t ac = 0;
        for (size_t s = 0; s < gls.size(); ++s)
            if (called(gls[s]) && j + 1 < ctx.genotypes[s].size()) ac += ctx.genotypes[s][j + 1];
        setInfoInt(rec, kAC, ac);
        setInfo(rec, kAF, "%.3f", double(ac) / an);
        const int32_t mle =
            ctx.alleleCounts && j < ctx.alleleCounts->mleCounts.size() ? ctx.alleleCounts->mleCounts[j] : 0;
        setInfoInt(rec, kMLEAC, mle);
        setInfo(rec, kMLEAF, "%.3f", double(mle) / an);
    }
    setInfoInt(rec, kAN, an);
}

// ---------------------------------------------------------------------------
// GQ statistics

void GQStatAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    int32_t noCalls = 0;
    for (const GenotypeLikelihoods& gl : *ctx.likelihoods)
        if (!called(gl)) ++noCalls;
    // Written even when it is 0, unlike the GQ values, which are left out when they are NaN.
    setInfoInt(rec, kNCC, noCalls);
    if (!std::isnan(ctx.gqMean)) setInfoFloat(rec, kGQMean, ctx.gqMean);
    if (!std::isnan(ctx.gqStddev)) setInfoFloat(rec, kGQStddev, ctx.gqStddev);
}

// ---------------------------------------------------------------------------
// MAPQ-0 reads

Annotator::RawData* MQZeroAnnotator::newRawData(const std::string& key) { return new SumRawData(key); }

void MQZeroAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    int32_t covering = 0, zero = 0;
    if (ctx.alleleMask <= ALLELE_MASK_SNP && ctx.pileup) {
        for (const Read* read : *ctx.pileup) {
            // Relies on the pileup being sorted by start: the first read beginning after the site
            // ends the scan.
            if (read->pos > ctx.pos) break;
            if (ctx.pos >= read->end || !clippedReadCovers(*read, ctx.pos)) continue;
            ++covering;
            zero += read->mapq == 0;
        }
    } else if (ctx.clips && !ctx.clips->empty()) {
        const size_t width = ctx.alts->size() + 1;
        for (size_t i = 0; i < ctx.clips->size(); ++i) {
            // Row i belongs to clip i and has a value for the reference and every alternate,
            // dropped ones included.
            if (!likelihoodRowCounts(ctx.readLikelihoods + i * width)) continue;
            ++covering;
            zero += (*ctx.clips)[i].read->mapq == 0;
        }
    }
    // Covering reads without a MAPQ of 0 give MQ0 = 0, while a site with no covering read gets no
    // MQ0.
    if (covering > 0) setInfoInt(rec, kMQ0, zero);
}

// ---------------------------------------------------------------------------
// Inbreeding and excess heterozygosity

double hweExcessHetPValue(std::array<int32_t, 3>& counts) {
    // The swap stays in the caller's array. It makes rare the smaller allele count: {1, 2, 7}
    // gives rare = 4 and common = 16 over n = 10 samples.
    if (counts[0] > counts[2]) std::swap(counts[0], counts[2]);
    const int64_t het = counts[1];
    const int64_t rare = 2 * int64_t(counts[0]) + het;
    const int64_t common = 2 * int64_t(counts[2]) + het;
    const int64_t n = int64_t(counts[0]) + counts[2] + het;
    // With fewer than two rare alleles only one het count is possible, and half of its whole
    // probability is 0.5.
    if (rare < 2) return 0.5;
    // Starts near the most likely het count, so the weights built from it shrink outwards. The
    // start must share the parity of rare, because rare minus hets is twice a homozygous count.
    // For {1, 2, 7}, 4 * 16 / 19 floors to 3 and is raised to 4.
    int64_t mid = int64_t(std::floor(double(rare) * double(common) / double(2 * n - 1)));
    if ((mid & 1) != (rare & 1)) ++mid;
    mid = std::min(mid, rare);
    // Probabilities of the het counts of rare's parity, slot h / 2.
    std::vector<double> p(size_t(rare / 2 + 1), 0.0);
    auto at = [&](int64_t h) -> double& { return p[size_t(h / 2)]; };
    at(mid) = 1;
    double sum = 1;
    // Turning one homozygote of each kind into two hets scales the weight by this ratio; the
    // second loop undoes such steps. In the example only the second runs, giving at(2) = 12 / 28 =
    // 0.4286 and at(0) = 0.0134.
    for (int64_t h = mid; h + 2 <= rare; h += 2) {
        at(h + 2) = at(h) * double(rare - h) * double(common - h) / (double(h + 1) * double(h + 2));
        sum += at(h + 2);
    }
    for (int64_t h = mid - 2; h >= 0; h -= 2) {
        at(h) = at(h + 2) * double(h + 2) * double(h + 1) / (double(rare - h) * double(common - h));
        sum += at(h);
    }
    // The observed count enters with half its weight, larger ones in full. In the example (0.5 *
    // 0.4286 + 1) / 1.4420 = 0.8421.
    double tail = 0.5 * at(het);
    for (int64_t h = het + 2; h <= rare; h += 2) tail += at(h);
    return tail / sum;
}

void InbreedingAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    if (ctx.alleleMask == 0) return;
    const std::vector<Allele>& alts = *ctx.alts;
    const std::vector<GenotypeLikelihoods>& gls = *ctx.likelihoods;
    const size_t nAlleles = alts.size() + 1;
    // The alleles that remain, in site order; renumbered 0, 1, 2 ...
    std::vector<size_t> kept;
    // Maps a site allele to its place in kept. With allele 1 of 0, 1, 2 dropped, kept is {0, 2}
    // and renumbered {0, -1, 1}.
    std::vector<int> renumbered(nAlleles, -1);
    for (size_t a = 0; a < nAlleles; ++a) {
        if (a > 0 && alts[a - 1].length == 0) continue;
        renumbered[a] = int(kept.size());
        kept.push_back(a);
    }
    if (kept.size() < 2) return;

    std::vector<double> hetSum(nAlleles, 0.0), homSum(nAlleles, 0.0), posteriors;
    std::array<int32_t, 3> triple = {0, 0, 0};
    double homRefSum = 0, hetSumAll = 0, homVarSum = 0;
    int32_t n = 0, calledPloidy = 0;
    for (size_t s = 0; s < gls.size(); ++s) {
        const GenotypeLikelihoods& gl = gls[s];
        if (!called(gl)) continue;
        calledPloidy += gl.ploidy;
        if (gl.ploidy != 2) continue;
        const std::vector<int32_t>& best = ctx.genotypes[s];
        posteriors.clear();
        for (size_t jj = 0; jj < kept.size(); ++jj)
            for (size_t ii = 0; ii <= jj; ++ii) {
                // VCF genotype order: alleles i <= j sit at j * (j + 1) / 2 + i, so 1/2 is entry
                // 4. The lookup needs the site's allele numbers, while the pushes follow the new
                // ones.
                const size_t index = kept[jj] * (kept[jj] + 1) / 2 + kept[ii];
                posteriors.push_back(index < gl.gl.size() ? gl.gl[index] : -std::numeric_limits<double>::infinity());
            }
        normalizeLog10(posteriors);
        ++n;

        int a1 = -1, a2 = -1;
        // Spreads allele counts into two allele numbers: {0, 1, 1} gives 1 and 2, {0, 2} gives 1
        // and 1. If dropping alleles leaves no copy the sample becomes hom-ref, and a single copy
        // left makes it homozygous for that allele.
        for (size_t a = 0; a < nAlleles && a < best.size(); ++a) {
            if (renumbered[a] < 0) continue;
            for (int32_t c = 0; c < best[a]; ++c) (a1 < 0 ? a1 : a2) = renumbered[a];
        }
        if (a1 < 0) a1 = 0;
        if (a2 < 0) a2 = a1;
        if (a1 > 0 && a2 > 0 && a1 != a2) {
            ++triple[2];
            homVarSum += 1.0;
        } else {
            // Compares the reference with one alternate: the one in the genotype, or the first
            // kept one for a hom-ref sample. For a = 2 the posteriors used are 0, 3 and 5.
            const int a = a1 == 0 && a2 == 0 ? 1 : std::max(a1, a2);
            const double p00 = posteriors[0], p0a = posteriors[size_t(a * (a + 1) / 2)],
                         paa = posteriors[size_t(a * (a + 1) / 2 + a)];
            homRefSum += p00;
            hetSumAll += p0a;
            homVarSum += paa;
            // The exact test needs whole samples. Posteriors of 0.4, 0.35 and 0.25 add nothing, so
            // the triple can hold fewer than n.
            triple[0] += int32_t(std::lround(p00));
            triple[1] += int32_t(std::lround(p0a));
            triple[2] += int32_t(std::lround(paa));
        }
        // g relies on these loops running in the order of the pushes above. A het counts once for
        // both its alleles and a homozygote twice for one, so hetSum plus homSum is the expected
        // number of copies.
        size_t g = 0;
        for (size_t jj = 0; jj < kept.size(); ++jj)
            for (size_t ii = 0; ii <= jj; ++ii, ++g) {
                const double p = posteriors[g];
                if (ii < jj) {
                    hetSum[kept[ii]] += p;
                    hetSum[kept[jj]] += p;
                } else {
                    homSum[kept[jj]] += 2 * p;
                }
            }
    }
    if (n == 0) return;

    if (n >= 10) {
        // p is the reference frequency, and the coefficient compares observed with expected hets.
        // Ten samples with sums of 4 hom-ref, 2 het and 4 hom-var give p = 0.5, 5 expected hets
        // and 1 - 2 / 5 = 0.6.
        const double p = (0.5 * hetSumAll + homRefSum) / (homVarSum + homRefSum + hetSumAll);
        // Every sample homozygous for one allele leaves the coefficient
        // undefined (0 / 0): it is not written rather than written as nan.
        const double coefficient = 1 - hetSumAll / ((1 - p) * (2.0 * n * p));
        if (std::isfinite(coefficient)) setInfo(rec, kInbreeding, "%.4f", coefficient);
        double total = 0;
        if (kept.size() == 2)
            for (size_t a : kept) total += hetSum[a] + homSum[a];
        else
            total = calledPloidy;
        // Starts at 1 because kept[0] is the reference. The "." below holds an undefined allele's
        // place, so later values stay with their own alternates.
        for (size_t k = 1; k < kept.size(); ++k) {
            const size_t a = kept[k];
            const double f = (hetSum[a] + homSum[a]) / total;
            const double coefficient = 1 - hetSum[a] / ((1 - f) * (2.0 * n * f));
            if (std::isfinite(coefficient))
                setInfo(rec, kASInbreeding, "%.4f", coefficient);
            else
                setInfo(rec, kASInbreeding, "%s", ".");
        }
    }
    const double pValue = hweExcessHetPValue(triple);
    // A p-value that underflows to 0 has no finite logarithm, so the largest 32-bit integer stands
    // for it.
    setInfo(rec, kExcessHet, "%.4f", pValue == 0 ? 2147483647.0 : -10 * std::log10(pValue));
}

// ---------------------------------------------------------------------------
// Tandem repeats

namespace {

// The length of the longest prefix of s[0, m) that follows the unit.
int32_t unitMatch(const char* s, int32_t m, const char* unit, int32_t u) {
    int32_t i = 0;
    while (i < m && s[i] == unit[i % u]) ++i;
    return i;
}

}  // namespace

// Fields are written only after the loop, so an early return leaves the record untouched: one kept
// alternate that fails a test rules out the whole site.
void TandemRepeatAnnotator::annotate(VCFRecord& rec, const AnnotationContext& ctx) const {
    const std::vector<Allele>& alts = *ctx.alts;
    const Allele& ref = *ctx.ref;
    // Reference bases from pos + 1 on that follow the unit from phase phi
    // on, up to the first that does not.
    auto refRun = [&](const std::string& unit, int32_t phi) {
        return int32_t(ctx.unitRun(int64_t(ctx.pos) + 1, unit, size_t(phi)));
    };

    std::string unit;
    std::vector<int32_t> counts;
    int32_t refCount = 0;
    bool examined = false;
    for (const Allele& alt : alts) {
        if (alt.length == 0) continue;
        if (alt.length == ref.length) return;
        const Allele& longer = alt.length > ref.length ? alt : ref;
        const int32_t len = longer.length - 1;
        const char* tail = longer.bases + 1;
        // The unit is the shortest period that divides the length: CACACA fails at 1 and settles
        // at 2, giving CA. Without one, the whole tail is the unit.
        int32_t u = len;
        for (int32_t d = 1; d <= len / 2; ++d) {
            if (len % d != 0) continue;
            bool periodic = true;
            for (int32_t i = d; i < len && periodic; ++i) periodic = tail[i] == tail[i - d];
            if (periodic) {
                u = d;
                break;
            }
        }
        const std::string thisUnit(tail, size_t(u));
        const int32_t tRef = ref.length > 0 ? unitMatch(ref.bases + 1, ref.length - 1, tail, u) : 0;
        if (tRef < ref.length - 1) return;
        // refRun starts at pos + 1 and so covers the reference allele's own tail again; base takes
        // those units off. For ref ACA and alt A, with CACACA from pos + 1 on, base is 1 and the
        // counts are (2 + 6) / 2 - 1 = 3 and (0 + 6) / 2 - 1 = 2.
        const int32_t base = tRef / u;
        const int32_t thisRefCount = (tRef + refRun(thisUnit, tRef % u)) / u - base;
        const int32_t altTail = alt.length - 1;
        const int32_t tAlt = unitMatch(alt.bases + 1, altTail, tail, u);
        // An alternate tail that follows the unit to its end runs on into the reference, so that
        // run is added; a broken one counts only the whole units before the break.
        const int32_t altCount =
            tAlt == altTail ? (altTail + refRun(thisUnit, altTail % u)) / u - base : tAlt / u - base;
        if (thisRefCount == 0 || altCount == 0) return;
        counts.push_back(altCount);
        unit = thisUnit;
        refCount = thisRefCount;
        examined = true;
    }
    // Also reached when every alternate was dropped; RU is then empty and RPA a single 0.
    setInfo(rec, kRU, "%s", unit.c_str());
    if (hasInfo(kSTR)) rec.setInfoFlag(kSTR, true);
    if (!examined) {
        setInfoInt(rec, kRPA, 0);
        return;
    }
    setInfoInt(rec, kRPA, refCount);
    for (int32_t c : counts) setInfoInt(rec, kRPA, c);
}
