/*
 * Fits a Dirichlet posterior over allele fractions to a matrix of log10 read likelihoods, and
 * derives from it the evidence and a log-odds per allele. The matrix is row-major, one row per
 * read. perAlleleLods asks log10Evidence for the full allele set and for each set with one later
 * allele left out; log10Evidence first lets getAlleleFractionsPosterior iterate effectiveCounts
 * until the pseudocounts settle. Results are in log10, while lgamma and digamma work in natural
 * logs, hence the factor kLog10E.
 */
#include "algo/onco/SomaticLikelihoodModel.h"

#include <cassert>
#include <cmath>
#include <numeric>

#include "base/Log10Math.h"

namespace SomaticLikelihoodModel {

namespace {

constexpr double kLog10E = 0.4342944819032518;

// The reads' weights under the expected fractions into `w` (nAllele values
// per call), one read at a time.
void readWeights(const double* row, const std::vector<double>& expected, std::vector<double>& w) {
    for (size_t a = 0; a < w.size(); ++a) w[a] = expected[a] + row[a];
    normalizeLog10(w);
}

// The log10 of Gamma(sum) over the product of Gamma(a). For {1, 1, 1} it is log10(Gamma(3)) =
// log10(2), about 0.301.
double dirichletNormalizer(const std::vector<double>& alpha) {
    double logSum = 0;
    for (double a : alpha) logSum += std::lgamma(a);
    return (std::lgamma(std::accumulate(alpha.begin(), alpha.end(), 0.0)) - logSum) * kLog10E;
}

}  // namespace

double digamma(double x) {
    assert(x > 0 && "x > 0.");
    if (x <= 0.00001) return -0.5772156649015329 - 1 / x;
    // digamma(x) = digamma(x + 1) - 1/x up to 49, subtracted innermost
    // first as the recursion would, so that the bits agree with it.
    double steps[49];
    // A start below 1 fills the buffer exactly: 0.5 stores 0.5 to 48.5, which is 49 steps.
    int n = 0;
    for (; x < 49; x += 1) steps[n++] = x;
    const double d = 1 / (x * x);
    // This asymptotic series is accurate just for large x, which is why x was first raised to 49.
    double value = std::log(x) - 0.5 / x - d * (1.0 / 12 - d * (1.0 / 120 - d / 252));
    while (n > 0) value -= 1 / steps[--n];
    return value;
}

std::vector<double> expectedLog10Fractions(const std::vector<double>& alpha) {
    const double total = digamma(std::accumulate(alpha.begin(), alpha.end(), 0.0));
    std::vector<double> e(alpha.size());
    // The mean log fraction under the Dirichlet: for {1, 1} it is digamma(1) - digamma(2) = -1, or
    // about -0.434 in log10.
    for (size_t a = 0; a < alpha.size(); ++a) e[a] = (digamma(alpha[a]) - total) * kLog10E;
    return e;
}

std::vector<double> effectiveCounts(int nRead, int nAllele, const std::vector<double>& log10Likelihoods,
                                    const std::vector<double>& alpha) {
    const std::vector<double> e = expectedLog10Fractions(alpha);
    std::vector<double> counts(size_t(nAllele), 0.0), w(static_cast<size_t>(nAllele));
    for (int r = 0; r < nRead; ++r) {
        readWeights(log10Likelihoods.data() + size_t(r) * size_t(nAllele), e, w);
        for (size_t a = 0; a < w.size(); ++a) counts[a] += w[a];
    }
    return counts;
}

int getAlleleFractionsPosterior(int nRead, int nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& priorPseudocounts, std::vector<double>& alpha) {
    assert(log10Likelihoods.size() == size_t(nRead) * size_t(nAllele) && "log10Likelihoods.size() == nRead * nAllele");
    assert(priorPseudocounts.size() == size_t(nAllele) && "priorPseudocounts.size() == nAllele");
    alpha.assign(size_t(nAllele), 1.0);
    int rounds = 0;
    // Starting change at 1 forces at least one round. With no reads the counts are 0, so alpha
    // becomes the prior itself.
    for (double change = 1; change >= 0.001; ++rounds) {
        const std::vector<double> counts = effectiveCounts(nRead, nAllele, log10Likelihoods, alpha);
        change = 0;
        for (size_t a = 0; a < alpha.size(); ++a) {
            const double next = counts[a] + priorPseudocounts[a];
            change += std::fabs(next - alpha[a]);
            alpha[a] = next;
        }
    }
    return rounds;
}

double log10Evidence(int nRead, int nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& priorPseudocounts, int* rounds) {
    assert(log10Likelihoods.size() == size_t(nRead) * size_t(nAllele) && "log10Likelihoods.size() == nRead*nAllele");
    assert(priorPseudocounts.size() == size_t(nAllele) && "priorPseudocounts.size() == nAllele");
    std::vector<double> alpha;
    const int taken = getAlleleFractionsPosterior(nRead, nAllele, log10Likelihoods, priorPseudocounts, alpha);
    // Added to, not set, so that perAlleleLods can total the rounds over its calls.
    if (rounds) *rounds += taken;
    const std::vector<double> e = expectedLog10Fractions(alpha);
    double reads = 0;
    std::vector<double> w(static_cast<size_t>(nAllele));
    for (int r = 0; r < nRead; ++r) {
        const double* row = log10Likelihoods.data() + size_t(r) * size_t(nAllele);
        readWeights(row, e, w);
        for (size_t a = 0; a < w.size(); ++a) {
            reads += w[a] * row[a];
            // w log w tends to 0 with w, but computing it at w = 0 would give NaN, so tiny weights
            // are skipped.
            if (w[a] >= 1e-8) reads -= w[a] * std::log10(w[a]);
        }
    }
    return dirichletNormalizer(priorPseudocounts) - dirichletNormalizer(alpha) + reads;
}

// lods[j - 1] belongs to allele j and is positive when keeping that allele explains the reads
// better. Allele 0 is never left out and has no entry.
int perAlleleLods(int nRead, int nAllele, const std::vector<double>& log10Likelihoods, std::vector<double>& lods) {
    int rounds = 0;
    const double full =
        log10Evidence(nRead, nAllele, log10Likelihoods, std::vector<double>(size_t(nAllele), 1.0), &rounds);
    lods.assign(size_t(nAllele - 1), 0.0);
    std::vector<double> without(size_t(nRead) * size_t(nAllele - 1));
    const std::vector<double> ones(size_t(nAllele - 1), 1.0);
    for (int j = 1; j < nAllele; ++j) {
        // The buffer is reused: each allele left out rewrites all nRead * (nAllele - 1) cells from
        // the start.
        double* out = without.data();
        for (int r = 0; r < nRead; ++r)
            for (int a = 0; a < nAllele; ++a)
                if (a != j) *out++ = log10Likelihoods[size_t(r) * size_t(nAllele) + size_t(a)];
        lods[size_t(j - 1)] = full - log10Evidence(nRead, nAllele - 1, without, ones, &rounds);
    }
    return rounds;
}

}  // namespace SomaticLikelihoodModel
