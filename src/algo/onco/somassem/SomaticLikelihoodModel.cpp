/*
 * Scores how well a mixture of alleles explains a table of log10 read likelihoods, with a
 * Dirichlet prior on the allele fractions. posterior shares each read among the alleles and
 * updates the pseudocounts in turn until they settle, and evidence turns the result into one log10
 * score. perAlleleLods compares that score with and without each alternate. The public entry
 * points wrap the caller's vector in a Matrix view, so the table is not copied. Scratch vectors
 * live in the caller's Workspace, whose contents the calls overwrite, so it cannot be shared
 * between simultaneous calls.
 */
#include "algo/onco/somassem/SomaticLikelihoodModel.h"

#include <cassert>
#include <cmath>
#include <numeric>

#include "base/Log10Math.h"

namespace SomaticLikelihoodModel {

namespace {

// Turns natural logs, as lgamma and digamma give them, into log10 units.
constexpr double kLog10E = 0.4342944819032518;

// A read x allele matrix of `stride` columns, seen without column `skip`
// when skip >= 0: the per-allele LODs score every alternate's removal
// without copying the matrix.
struct Matrix {
    const double* data;
    int reads, stride, skip;

    int alleles() const { return skip < 0 ? stride : stride - 1; }
    const double* row(int r) const { return data + size_t(r) * size_t(stride); }
    // Maps an allele number in the reduced view to its stored column. With stride 3 and skip 1,
    // alleles 0 and 1 map to columns 0 and 2.
    int column(int a) const { return skip >= 0 && a >= skip ? a + 1 : a; }
};

// Read r's weights under the expected fractions into `w`.
void readWeights(const Matrix& m, int r, const std::vector<double>& expected, std::vector<double>& w) {
    // w must already have one slot for each allele in the view. After normalizing, the weights are
    // plain fractions, which counts can add up as shares of a read.
    const double* row = m.row(r);
    for (int a = 0; a < m.alleles(); ++a) w[size_t(a)] = expected[size_t(a)] + row[m.column(a)];
    normalizeLog10(w);
}

// The log10 normalizing constant of a Dirichlet density. For pseudocounts 1 and 1 it is 0, for 2
// and 1 it is log10(2), about 0.301.
double dirichletNormalizer(const double* alpha, int n) {
    double logSum = 0, total = 0;
    for (int a = 0; a < n; ++a) logSum += std::lgamma(alpha[a]);
    for (int a = 0; a < n; ++a) total += alpha[a];
    return (std::lgamma(total) - logSum) * kLog10E;
}

// out must not be ws.expected or ws.weights, since both are overwritten here while out is being
// filled.
void counts(const Matrix& m, const std::vector<double>& alpha, std::vector<double>& out, Workspace& ws) {
    expectedLog10Fractions(alpha, ws.expected);
    out.assign(size_t(m.alleles()), 0.0);
    ws.weights.resize(size_t(m.alleles()));
    for (int r = 0; r < m.reads; ++r) {
        readWeights(m, r, ws.expected, ws.weights);
        for (size_t a = 0; a < out.size(); ++a) out[a] += ws.weights[a];
    }
}

int posterior(const Matrix& m, const double* prior, std::vector<double>& alpha, Workspace& ws) {
    alpha.assign(size_t(m.alleles()), 1.0);
    int rounds = 0;
    // Starts from flat pseudocounts and stops once their summed absolute change falls below 0.001.
    // The initial 1 forces a first round. Without reads and with a prior of ones, that round
    // changes nothing and the loop ends.
    for (double change = 1; change >= 0.001; ++rounds) {
        counts(m, alpha, ws.counts, ws);
        change = 0;
        for (size_t a = 0; a < alpha.size(); ++a) {
            const double next = ws.counts[a] + prior[a];
            change += std::fabs(next - alpha[a]);
            alpha[a] = next;
        }
    }
    return rounds;
}

double evidence(const Matrix& m, const double* prior, Workspace& ws, int* rounds) {
    const int taken = posterior(m, prior, ws.alpha, ws);
    if (rounds) *rounds += taken;
    // Computed again because the last round changed alpha after its expected fractions were taken.
    expectedLog10Fractions(ws.alpha, ws.expected);
    ws.weights.resize(size_t(m.alleles()));
    double reads = 0;
    for (int r = 0; r < m.reads; ++r) {
        const double* row = m.row(r);
        readWeights(m, r, ws.expected, ws.weights);
        for (int a = 0; a < m.alleles(); ++a) {
            const double w = ws.weights[size_t(a)];
            reads += w * row[m.column(a)];
            // Tiny weights are skipped because log10(0) is minus infinity, and multiplying it by a
            // zero weight would make the sum NaN.
            if (w >= 1e-8) reads -= w * std::log10(w);
        }
    }
    // Without reads the posterior equals the prior, so the two normalizers cancel and the score is
    // 0.
    return dirichletNormalizer(prior, m.alleles()) - dirichletNormalizer(ws.alpha.data(), m.alleles()) + reads;
}

Matrix whole(int nRead, int nAllele, const std::vector<double>& log10Likelihoods) {
    assert(log10Likelihoods.size() == size_t(nRead) * size_t(nAllele) && "log10Likelihoods.size() == nRead * nAllele");
    return Matrix{log10Likelihoods.data(), nRead, nAllele, -1};
}

}  // namespace

double digamma(double x) {
    assert(x > 0 && "x > 0.");
    // Near zero the 1/x term dominates, so Euler's constant and that term are enough.
    if (x <= 0.00001) return -0.5772156649015329 - 1 / x;
    // digamma(x) = digamma(x + 1) - 1/x up to 49, subtracted innermost
    // first as the recursion would, so that the bits agree with it.
    double steps[49];
    int n = 0;
    // x is above 0.00001 here, so at most 49 steps are stored before x reaches 49, which is the
    // size of the array. Raising the limit means enlarging the array.
    for (; x < 49; x += 1) steps[n++] = x;
    const double d = 1 / (x * x);
    // An asymptotic series that is accurate for large x, which is why x was first raised to at
    // least 49.
    double value = std::log(x) - 0.5 / x - d * (1.0 / 12 - d * (1.0 / 120 - d / 252));
    while (n > 0) value -= 1 / steps[--n];
    return value;
}

// The mean log10 fraction under the Dirichlet. Pseudocounts 1 and 1 give (digamma(1) - digamma(2))
// * log10(e), about -0.434 for both.
void expectedLog10Fractions(const std::vector<double>& alpha, std::vector<double>& expected) {
    const double total = digamma(std::accumulate(alpha.begin(), alpha.end(), 0.0));
    expected.resize(alpha.size());
    for (size_t a = 0; a < alpha.size(); ++a) expected[a] = (digamma(alpha[a]) - total) * kLog10E;
}

int getAlleleFractionsPosterior(int nRead, int nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& priorPseudocounts, std::vector<double>& alpha,
                                Workspace& ws) {
    assert(priorPseudocounts.size() == size_t(nAllele) && "priorPseudocounts.size() == nAllele");
    return posterior(whole(nRead, nAllele, log10Likelihoods), priorPseudocounts.data(), alpha, ws);
}

double log10Evidence(int nRead, int nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& priorPseudocounts, Workspace& ws, int* rounds) {
    assert(priorPseudocounts.size() == size_t(nAllele) && "priorPseudocounts.size() == nAllele");
    return evidence(whole(nRead, nAllele, log10Likelihoods), priorPseudocounts.data(), ws, rounds);
}

// A positive LOD means the reads are explained better with the alternate than without it. Column 0
// is never removed, so lods[j - 1] belongs to column j, and nAllele must be at least 1. The return
// value adds up the rounds of all the evidence runs.
int perAlleleLods(int nRead, int nAllele, const std::vector<double>& log10Likelihoods, std::vector<double>& lods,
                  Workspace& ws) {
    Matrix m = whole(nRead, nAllele, log10Likelihoods);
    ws.prior.assign(size_t(nAllele), 1.0);
    int rounds = 0;
    const double full = evidence(m, ws.prior.data(), ws, &rounds);
    lods.assign(size_t(nAllele - 1), 0.0);
    for (int j = 1; j < nAllele; ++j) {
        m.skip = j;
        lods[size_t(j - 1)] = full - evidence(m, ws.prior.data(), ws, &rounds);
    }
    return rounds;
}

}  // namespace SomaticLikelihoodModel
