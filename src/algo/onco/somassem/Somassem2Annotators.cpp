// The annotations Somassem2 computes itself from the read-allele likelihoods
// of a site: INFO DP, FORMAT AD, F1R2 and F2R1, SA_POST_PROB and SA_MAP_AF.
// Their builders serve Somassem2 only, where they beat the general
// annotators of the same keys.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/onco/pair/BestTwoAlleles.h"
#include "algo/onco/somassem/GaussLegendre.h"
#include "algo/onco/somassem/Somassem2.h"
#include "base/Log10Math.h"
#include "base/StringUtils.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFRecord.h"

namespace {

// 10 to a power below this is 0 in double precision (the smallest
// subnormal is about 10^-323.3).
constexpr double kUnderflowLog10 = -400;

// A later allele beats the best one of a read only by more than this.
constexpr double kAlleleTolerance = 0.0001;

// Likelihood rows of the site: one per clip, the reference first.
size_t rowStride(const AnnotationContext& ctx) { return ctx.alts->size() + 1; }

// The output column of an input sample id, or -1.
int columnOf(const AnnotationContext& ctx, int32_t sampleId) {
    if (sampleId < 0 || size_t(sampleId) >= ctx.sampleIndex->size()) return -1;
    return (*ctx.sampleIndex)[size_t(sampleId)];
}

// Calls f(clip, best allele) for every clip of the sample that is
// informative: counted at the site, of mapping quality 1 to 254, and whose
// best allele beats its second by more than the margin.
template <class F>
void forInformativeClips(const AnnotationContext& ctx, int32_t sampleId, F&& f) {
    if (!ctx.clips || !ctx.readLikelihoods) return;
    const size_t stride = rowStride(ctx);
    const double* row = ctx.readLikelihoods;
    for (const ReadClip& clip : *ctx.clips) {
        const double* r = row;
        row += stride;
        if (std::isnan(r[0])) continue;
        const Read& read = *clip.read;
        if (readSampleId(read) != sampleId || read.mapq < 1 || read.mapq > 254) continue;
        int best, second;
        bestTwoIndices(r, int(stride), kAlleleTolerance, best, second, ctx.alts);
        if (second >= 0 && r[best] - r[second] > kInformativeMargin) f(read, best);
    }
}

bool isReverse(const Read& read) { return read.flag & 0x10; }

// A read of the F1R2 orientation: forward and first of its pair, or reversed
// and not first (an unpaired read counts as not first).
bool isF1R2(const Read& read) {
    const bool first = (read.flag & 0x1) && (read.flag & 0x40);
    return isReverse(read) != first;
}

// ---------------------------------------------------------------------------

const AnnotationRow kCoverageRows[] = {
    {ANNOTATION_INFO, "DP", "1", "Integer",
     "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// INFO DP: the clips counted at the site, tumor and normal together.
class CoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override {
        if (!ctx.clips || ctx.clips->empty() || !ctx.readLikelihoods) return;
        const size_t stride = rowStride(ctx);
        int depth = 0;
        for (size_t i = 0; i < ctx.clips->size(); ++i)
            if (!std::isnan(ctx.readLikelihoods[i * stride])) ++depth;
        setInfo(rec, "DP", "%d", depth);
    }
};

const AnnotationRow kAlleleDepthRows[] = {
    {ANNOTATION_FORMAT, "AD", ".", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// FORMAT AD: informative clips per allele, reference first, then every
// alternate kept.
class AlleleDepthAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override {
        if (!hasFormat("AD")) return;
        thread_local std::vector<int> counts;
        const size_t stride = rowStride(ctx);
        for (size_t column = 0; column < ctx.samples->size(); ++column) {
            counts.assign(stride, 0);
            forInformativeClips(ctx, (*ctx.sampleIds)[column], [&](const Read&, int best) { ++counts[size_t(best)]; });
            const std::string& sample = (*ctx.samples)[column];
            for (size_t a = 0; a < stride; ++a)
                if (a == 0 || (*ctx.alts)[a - 1].length > 0) rec.setFormat(sample, "AD", "%d", counts[a]);
        }
    }
};

const AnnotationRow kOrientationRows[] = {
    {ANNOTATION_FORMAT, "F1R2", "R", "Integer", "\"Count of reads in F1R2 pair orientation supporting each allele\""},
    {ANNOTATION_FORMAT, "F2R1", "R", "Integer", "\"Count of reads in F2R1 pair orientation supporting each allele\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// FORMAT F1R2 and F2R1: informative clips per allele and pair orientation.
class OxoGReadCountsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override {
        const bool f1r2 = hasFormat("F1R2"), f2r1 = hasFormat("F2R1");
        if (!f1r2 && !f2r1) return;
        thread_local std::vector<int> counts;  // per allele: F1R2, F2R1
        const size_t stride = rowStride(ctx);
        for (size_t column = 0; column < ctx.samples->size(); ++column) {
            counts.assign(2 * stride, 0);
            forInformativeClips(ctx, (*ctx.sampleIds)[column], [&](const Read& read, int best) {
                ++counts[2 * size_t(best) + (isF1R2(read) ? 0 : 1)];
            });
            const std::string& sample = (*ctx.samples)[column];
            for (size_t a = 0; a < stride; ++a) {
                if (a > 0 && (*ctx.alts)[a - 1].length <= 0) continue;
                if (f1r2) rec.setFormat(sample, "F1R2", "%d", counts[2 * a]);
                if (f2r1) rec.setFormat(sample, "F2R1", "%d", counts[2 * a + 1]);
            }
        }
    }
};

const AnnotationRow kStrandArtifactRows[] = {
    {ANNOTATION_FORMAT, "SA_POST_PROB", "3", "Float", "\"posterior probabilities of the presence of strand artifact\""},
    {ANNOTATION_FORMAT, "SA_MAP_AF", "3", "Float", "\"MAP estimates of allele fraction given z\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// log10 of a binomial probability, C + x log10 p + (n - x) log10(1 - p),
// from the precomputed log10 C(n, x); a term whose count is 0 is left out
// (its limit, 0), so p = 0 and p = 1 give finite values where the count
// allows.
struct Binomial {
    int n = 0, x = 0;
    double log10Choose = 0;

    Binomial(int n, int x) : n(n), x(x), log10Choose(::log10Choose(n, x)) {}
    double operator()(double log10p, double log10q) const {
        double v = log10Choose;
        if (x) v += x * log10p;
        if (n - x) v += (n - x) * log10q;
        return v;
    }
};

// log10 p and log10(1 - p) of a probability p, as log10BinomialProb takes
// them apart.
struct Log10Pair {
    double p, q;
    explicit Log10Pair(double prob) : p(std::log10(prob)), q(p > 0 ? 0.0 : std::log10(1.0 - std::pow(10.0, p))) {}
};

// FORMAT SA_POST_PROB and SA_MAP_AF of the tumor column: the posteriors of
// an artifact on the forward strand, on the reverse strand and of none, and
// the allele fractions most likely under each artifact, from the informative
// tumor reads of the target allele by strand. The artifact fraction has a
// Beta(1, 6) prior; both fractions are integrated by Gauss-Legendre rules.
class StrandArtifactAnnotator : public Annotator {
public:
    using Gauss_Legendre = GaussLegendre;
    using Annotator::Annotator;

    void annotate(VCFRecord& rec, const AnnotationContext& base) const override {
        const bool post = hasFormat("SA_POST_PROB"), map = hasFormat("SA_MAP_AF");
        if (!post && !map) return;
        const auto& ctx = dynamic_cast<const AnnotationContextSomassem2&>(base);
        const int column = columnOf(ctx, ctx.tumorSampleId);
        if (column < 0) return;
        const int target = targetAllele(rec, *ctx.alts);

        int nF = 0, nR = 0, xF = 0, xR = 0;
        forInformativeClips(ctx, ctx.tumorSampleId, [&](const Read& read, int best) {
            if (isReverse(read)) {
                ++nR;
                xR += best == target;
            } else {
                ++nF;
                xF += best == target;
            }
        });
        const int n = nF + nR;
        const int orderK = std::min((n + 5) / 2 + 1, GaussLegendre::kMaxPoints);
        const int orderJ = std::min(n / 2 + 1, GaussLegendre::kMaxPoints);
        GaussLegendre& rules = Gauss_Legendre::table();
        const std::vector<double>& ak = rules.get_abscissa(orderK);
        const std::vector<double>& wk = rules.get_weight(orderK);
        const std::vector<double>& aj = rules.get_abscissa(orderJ);
        const std::vector<double>& wj = rules.get_weight(orderJ);

        thread_local Scratch s;
        s.e.resize(size_t(orderK));
        s.beta.resize(size_t(orderK));
        const double betaNorm = std::log10(std::tgamma(1.0) * std::tgamma(6.0) / std::tgamma(7.0));
        for (int k = 0; k < orderK; ++k) {
            s.e[size_t(k)] = 0.5 * ak[size_t(k)] + 0.5;
            s.beta[size_t(k)] = 5 * std::log10(1 - s.e[size_t(k)]) - betaNorm;
        }
        const double maxBeta = *std::max_element(s.beta.begin(), s.beta.end());
        const Binomial bF(nF, xF), bR(nR, xR);
        const std::string& sample = (*ctx.samples)[size_t(column)];

        if (post) {
            double z = 0, fw = 0, rv = 0;
            for (int j = 0; j < orderJ; ++j) {
                const double f = 0.5 * aj[size_t(j)] + 0.5;
                const Log10Pair lf(f);
                const double fF = bF(lf.p, lf.q), fR = bR(lf.p, lf.q);
                z += 0.5 * wj[size_t(j)] * std::pow(10.0, fF + fR);
                for (int k = 0; k < orderK; ++k) {
                    const double v = 0.25 * wj[size_t(j)] * wk[size_t(k)];
                    const Log10Pair lg(f + (1 - f) * s.e[size_t(k)]);
                    fw += v * std::pow(10.0, bF(lg.p, lg.q) + fR + s.beta[size_t(k)]);
                    rv += v * std::pow(10.0, fF + bR(lg.p, lg.q) + s.beta[size_t(k)]);
                }
            }
            fw *= 0.025;
            rv *= 0.025;
            z *= 0.95;
            const double total = fw + rv + z;
            if (total > 0)
                for (double v : {fw, rv, z}) rec.setFormat(sample, "SA_POST_PROB", "%.3f", v / total);
        }
        if (map) {
            // Of equal maxima the smallest fraction: only a strictly greater
            // value moves the estimate.
            double bestF = 0, bestR = 0;
            int atF = 0, atR = 0;
            for (int i = 0; i <= 1000; ++i) {
                const double f = i / 1000.0;
                const Log10Pair lf(f);
                const double fF = bF(lf.p, lf.q), fR = bR(lf.p, lf.q);
                // A binomial term is at most 1: past the underflow bound every
                // term of a curve adds exactly 0, so it is left out.
                const bool forwardLive = fR + maxBeta > kUnderflowLog10;
                const bool reverseLive = fF + maxBeta > kUnderflowLog10;
                double forward = 0, reverse = 0;
                for (int k = 0; k < orderK && (forwardLive || reverseLive); ++k) {
                    const double w = 0.5 * wk[size_t(k)];
                    const Log10Pair lg(f + (1 - f) * s.e[size_t(k)]);
                    if (forwardLive) forward += w * std::pow(10.0, bF(lg.p, lg.q) + fR + s.beta[size_t(k)]);
                    if (reverseLive) reverse += w * std::pow(10.0, fF + bR(lg.p, lg.q) + s.beta[size_t(k)]);
                }
                if (i == 0 || forward > bestF) {
                    atF = i;
                    bestF = forward;
                }
                if (i == 0 || reverse > bestR) {
                    atR = i;
                    bestR = reverse;
                }
            }
            rec.setFormat(sample, "SA_MAP_AF", "%.3f", atF / 1000.0);
            rec.setFormat(sample, "SA_MAP_AF", "%.3f", atR / 1000.0);
            // Without an informative read the observed fraction is unknown.
            if (n > 0)
                rec.setFormat(sample, "SA_MAP_AF", "%.3f", double(xF + xR) / n);
            else
                rec.setFormatString(sample, "SA_MAP_AF", ".");
        }
    }

private:
    struct Scratch {
        std::vector<double> e;     // artifact-fraction nodes on [0, 1]
        std::vector<double> beta;  // log10 of the Beta(1, 6) density there
    };

    // The row index of the allele whose strands are weighed: the kept
    // alternate at the first largest TLOD (when above -1; TLOD values follow
    // the kept alternates), else the first kept one; the site's first
    // alternate when there are fewer kept ones.
    static int targetAllele(const VCFRecord& rec, const std::vector<Allele>& alts) {
        int index = 0;
        auto tlod = rec.info.find("TLOD");
        if (tlod != rec.info.end() && !tlod->second.empty()) {
            double best = 0;
            for (size_t i = 0; i < tlod->second.size(); ++i) {
                // The record's own TLOD values: a text that is none weighs 0.
                double v = 0;
                if (readDecimalReal(tlod->second[i].c_str(), v) == EINVAL) v = 0;
                if (i == 0 || v > best) {
                    best = v;
                    index = int(i);
                }
            }
            if (!(best > -1)) index = 0;
        }
        int kept = 0;
        for (size_t a = 0; a < alts.size(); ++a)
            if (alts[a].length > 0 && kept++ == index) return int(a) + 1;
        return 1;
    }
};

// Somassem derives from Somassem2 but annotates with its own classes: these
// serve Somassem2 itself only.
template <class X>
class Somassem2Builder : public AlgoSpecificAnnotatorBuilder<X, Somassem2> {
public:
    using AlgoSpecificAnnotatorBuilder<X, Somassem2>::AlgoSpecificAnnotatorBuilder;
    int priority(const Algo* algo) const override { return algo && typeid(*algo) == typeid(Somassem2) ? 10 : 0; }
};

Somassem2Builder<CoverageAnnotator> coverageBuilder(kCoverageRows);
Somassem2Builder<AlleleDepthAnnotator> alleleDepthBuilder(kAlleleDepthRows);
Somassem2Builder<OxoGReadCountsAnnotator> orientationBuilder(kOrientationRows);
Somassem2Builder<StrandArtifactAnnotator> strandArtifactBuilder(kStrandArtifactRows);

}  // namespace
