#include "algo/vcalgo/AlleleCount.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/Log10Math.h"
#include "base/Printer.h"

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
// A likelihood this far below the best ends the walk over counts: such a
// count adds at most 1e-6 of the best to the sum of the non-zero counts.
constexpr double kStopBelowBest = 6.0;
// Stands for the log10 likelihood of a non-zero count when only the zero
// count was computed.
constexpr double kNoNonZero = -1000000.0;
// Samples whose likelihoods sum to at least this are (nearly) flat.
constexpr double kNonInformativeSum = -0.1;

[[noreturn]] void assertionFailed(const char* text) {
    printMessage("Assertion \"%s\" failed\n", text);
    abort();
}

// The texts are spelled out, not taken from the expressions, so that
// formatting the code never changes a message.
#define AC_CHECK(cond, text) ((cond) ? (void)0 : assertionFailed(text))

long long choose(long long n, long long k) {
    if (k < 0 || n < k) return 0;
    k = std::min(k, n - k);
    long long c = 1;
    for (long long i = 1; i <= k; ++i) {
        // c * (n - k + i) / i is exact at every step; saturate instead of
        // overflowing for sizes no site has.
        long long f = n - k + i;
        if (c > LLONG_MAX / f) return LLONG_MAX;
        c = c * f / i;
    }
    return c;
}

bool informative(const std::vector<double>& gl) {
    double sum = 0;
    for (double v : gl) sum += v;
    // A NaN sum counts as informative.
    return !(sum >= kNonInformativeSum);
}

// One included sample of a recursion.
struct Included {
    const double* gl;
    int ploidy;
};

// Per-allele copy counts of every genotype of one ploidy over alts + 1
// alleles, row g the genotype of index g.
struct GenotypeTable {
    size_t alts = 0;
    long long size = -1;  // genotypes; -1 before the first build
    std::vector<int> counts;

    const int* row(long long g) const { return counts.data() + g * static_cast<long long>(alts + 1); }
};

// Everything a thread's computations reuse; vectors only grow.
struct Scratch {
    std::vector<Included> included;
    std::vector<int> depth;          // D_s: ploidies of the first s included samples
    std::vector<double> rows;        // diploid rows n, n-1, n-2, or the any-ploidy columns
    std::vector<double> likelihood;  // L(S, n) per count n
    std::vector<double> perSample;   // a constant of each included sample
    // log10 k and log10 k! for k below their sizes, the values of
    // log10Cached and log10Factorial, read here without a call per term.
    std::vector<double> log10Of, log10FactorialOf;

    // Several alternate alleles.
    std::vector<GenotypeLikelihoods> work;
    AlleleCountResult solution;
    std::vector<double> keptAC0, keptACNonZero;
    std::vector<int> order;
    std::vector<double> bins[3];        // diploid genotypes by alternate copies
    std::vector<GenotypeTable> tables;  // by ploidy
    GenotypeIndex walker{0, 0};
};

Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

template <class T>
void growTo(std::vector<T>& v, size_t n) {
    if (v.size() < n) v.resize(n);
}

// log10 k for k = 0..n.
const double* log10Table(Scratch& w, int n) {
    for (int k = static_cast<int>(w.log10Of.size()); k <= n; ++k) w.log10Of.push_back(log10Cached(k));
    return w.log10Of.data();
}

// log10 k! for k = 0..n.
const double* log10FactorialTable(Scratch& w, int n) {
    for (int k = static_cast<int>(w.log10FactorialOf.size()); k <= n; ++k)
        w.log10FactorialOf.push_back(log10Factorial(k));
    return w.log10FactorialOf.data();
}

// Tracks the best likelihood and posterior over the counts and decides the
// early stop.
struct CountWalk {
    double bestLikelihood = kNegInf;
    double bestPosterior = kNegInf;
    int mle = -1;
    int map = -1;

    // True when the walk stops after count n.
    bool add(int n, double likelihood, double prior) {
        if (likelihood > bestLikelihood) {
            bestLikelihood = likelihood;
            mle = n;
        }
        if (prior + likelihood > bestPosterior) {
            bestPosterior = prior + likelihood;
            map = n;
        }
        return likelihood < bestLikelihood - kStopBelowBest;
    }
};

void checkPriors(const std::vector<double>& log10Priors, int numChr) {
    AC_CHECK((int)log10Priors.size() >= numChr + 1, "(int)log10Priors.size() >= numChr+1");
}

void fillResult(const double* likelihood, int last, const CountWalk& walk, const std::vector<double>& log10Priors,
                AlleleCountResult& result) {
    double pair[2];
    result.log10LikelihoodAC0 = likelihood[0];
    result.log10LikelihoodACNonZero = last == 0 ? kNoNonZero : log10SumPow(likelihood + 1, likelihood + last + 1);
    result.log10PriorAC0 = log10Priors[0];
    result.log10PriorACNonZero = log10SumPow(log10Priors, 1);
    result.log10PosteriorAC0 = result.log10LikelihoodAC0 + result.log10PriorAC0;
    result.log10PosteriorACNonZero = result.log10LikelihoodACNonZero + result.log10PriorACNonZero;
    pair[0] = result.log10LikelihoodAC0;
    pair[1] = result.log10LikelihoodACNonZero;
    normalizeLog10(pair, pair + 2, true);
    result.log10LikelihoodAC0 = pair[0];
    result.log10LikelihoodACNonZero = pair[1];
    pair[0] = result.log10PosteriorAC0;
    pair[1] = result.log10PosteriorACNonZero;
    normalizeLog10(pair, pair + 2, true);
    result.log10PosteriorAC0 = pair[0];
    result.log10PosteriorACNonZero = pair[1];
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();
    result.mleCounts.push_back(walk.mle);
    result.log10AbsentByAllele.push_back(walk.map >= 1 ? kNoNonZero : 0.0);
}

// L(s, n) for diploid samples, rows over s for the counts n, n-1 and n-2.
void diploidRecursion(const GenotypeLikelihoods* gls, size_t count, const std::vector<double>& log10Priors,
                      AlleleCountResult& result, bool skipNonInformative) {
    Scratch& w = scratch();
    w.included.clear();
    for (size_t i = 0; i < count; ++i) {
        const GenotypeLikelihoods& g = gls[i];
        if (g.gl.empty() || (skipNonInformative && !informative(g.gl))) continue;
        AC_CHECK(g.gl.size() == 3, "gl.size() == 3");
        w.included.push_back({g.gl.data(), 2});
    }
    const int S = static_cast<int>(w.included.size());
    const int numChr = 2 * S;
    checkPriors(log10Priors, numChr);
    const size_t width = static_cast<size_t>(S) + 1;
    growTo(w.rows, 3 * width);
    growTo(w.likelihood, static_cast<size_t>(numChr) + 1);
    const Included* in = w.included.data();
    const double* lg = log10Table(w, numChr);
    // lg(2s - 1) + lg(2s): the sample's share of the pairs of chromosomes.
    growTo(w.perSample, width);
    double* norm = w.perSample.data();
    for (int s = 1; s <= S; ++s) norm[s] = lg[2 * s - 1] + lg[2 * s];

    CountWalk walk;
    int n = 0;
    for (;; ++n) {
        double* cur = w.rows.data() + static_cast<size_t>(n % 3) * width;
        cur[0] = 0;
        if (n == 0) {
            for (int s = 1; s <= S; ++s) cur[s] = cur[s - 1] + in[s - 1].gl[0];
        } else {
            const double* prev1 = w.rows.data() + static_cast<size_t>((n + 2) % 3) * width;
            const double* prev2 = w.rows.data() + static_cast<size_t>((n + 1) % 3) * width;
            const double lg2N = lg[2] + lg[n];
            const double lgNN1 = n >= 2 ? lg[n] + lg[n - 1] : 0;
            for (int s = 1; s <= S; ++s) {
                const double* g = in[s - 1].gl;
                const int twoS = 2 * s;
                double aa = n < twoS - 1 ? lg[twoS - n] + lg[twoS - n - 1] + cur[s - 1] + g[0] : kNegInf;
                double ab = n < twoS ? lg2N + lg[twoS - n] + prev1[s - 1] + g[1] : kNegInf;
                if (n == 1) {
                    cur[s] = log10AddApprox(aa, ab) - norm[s];
                } else {
                    double bb = lgNN1 + prev2[s - 1] + g[2];
                    cur[s] = log10AddApprox(aa, log10AddApprox(ab, bb)) - norm[s];
                }
            }
        }
        w.likelihood[n] = cur[S];
        if (walk.add(n, cur[S], log10Priors[n]) || n == numChr) break;
    }
    fillResult(w.likelihood.data(), n, walk, log10Priors, result);
}

// L(s, n) for any ploidy, columns over s for the counts n .. n - P.
void omniploidRecursion(const GenotypeLikelihoods* gls, size_t count, const std::vector<double>& log10Priors,
                        AlleleCountResult& result) {
    Scratch& w = scratch();
    w.included.clear();
    w.depth.clear();
    w.depth.push_back(0);
    int maxPloidy = 0;
    for (size_t i = 0; i < count; ++i) {
        const GenotypeLikelihoods& g = gls[i];
        if (g.gl.empty() || !informative(g.gl)) continue;
        const int ploidy = g.ploidy;
        const std::vector<double>& gl = g.gl;
        AC_CHECK((int)gl.size() == ploidy + 1, "(int)gl.size() == ploidy+1");
        w.included.push_back({gl.data(), ploidy});
        w.depth.push_back(w.depth.back() + ploidy);
        maxPloidy = std::max(maxPloidy, ploidy);
    }
    const int S = static_cast<int>(w.included.size());
    const int numChr = w.depth.back();
    checkPriors(log10Priors, numChr);
    const size_t width = static_cast<size_t>(S) + 1;
    const int ring = maxPloidy + 1;
    growTo(w.rows, static_cast<size_t>(ring) * width);
    growTo(w.likelihood, static_cast<size_t>(numChr) + 1);
    const Included* in = w.included.data();
    const int* D = w.depth.data();
    auto column = [&](int n) { return w.rows.data() + static_cast<size_t>(n % ring) * width; };
    // log10Choose from the factorials, in its own order of subtraction.
    const double* lf = log10FactorialTable(w, numChr);
    auto lc = [lf](int a, int b) { return lf[a] - lf[b] - lf[a - b]; };
    growTo(w.perSample, width);
    double* norm = w.perSample.data();
    for (int s = 1; s <= S; ++s) norm[s] = lc(D[s], in[s - 1].ploidy);

    CountWalk walk;
    int n = 0;
    for (;; ++n) {
        double* cur = column(n);
        cur[0] = 0;
        if (n == 0) {
            for (int s = 1; s <= S; ++s) cur[s] = cur[s - 1] + in[s - 1].gl[0];
        } else {
            for (int s = 1; s <= S; ++s) {
                const int p = in[s - 1].ploidy;
                const int lo = std::max(0, n - D[s - 1]);
                if (lo > n || lo > p) {
                    cur[s] = kNegInf;
                    continue;
                }
                double sum = kNegInf;
                for (int g = lo; g <= n && g <= p; ++g) {
                    double term = column(n - g)[s - 1] + in[s - 1].gl[g] + lc(n, g) + lc(D[s] - n, p - g);
                    sum = log10AddApprox(sum, term);
                }
                cur[s] = sum - norm[s];
            }
        }
        w.likelihood[n] = cur[S];
        if (walk.add(n, cur[S], log10Priors[n]) || n == numChr) break;
    }
    fillResult(w.likelihood.data(), n, walk, log10Priors, result);
}

// Integer Phred precision with the best value at 0: each value v becomes
// -0.1 times the integer nearest to -10 (v - max), halves away from zero.
void quantize(std::vector<double>& values) {
    double m = *std::max_element(values.begin(), values.end());
    // Nothing to scale against when every value is -infinity.
    if (!(m > kNegInf)) return;
    for (double& v : values) v = -0.1 * std::round(-10.0 * (v - m));
}

const GenotypeTable& genotypeTable(Scratch& w, int ploidy, size_t alts) {
    growTo(w.tables, static_cast<size_t>(ploidy) + 1);
    GenotypeTable& t = w.tables[static_cast<size_t>(ploidy)];
    if (t.size >= 0 && t.alts == alts) return t;
    t.alts = alts;
    t.size = GenotypeIndex::numGenotypes(ploidy, alts);
    // Ploidy 0 has one genotype, no copies, which the walk does not visit.
    t.counts.assign(static_cast<size_t>(t.size) * (alts + 1), 0);
    GenotypeIndex& idx = w.walker;
    idx.counts.assign(alts + 1, 0);
    idx.reset(ploidy);
    for (int* row = t.counts.data(); idx.index >= 0; idx.next(), row += alts + 1)
        std::copy(idx.counts.begin(), idx.counts.end(), row);
    return t;
}

// The table for a sample's likelihoods, after checking that the vector holds
// one value per genotype (so the walks below stay inside it).
const GenotypeTable& tableFor(Scratch& w, const GenotypeLikelihoods& g, int ploidy, size_t alts) {
    const long long size = GenotypeIndex::numGenotypes(ploidy, alts);
    AC_CHECK(size > 0 && static_cast<long long>(g.gl.size()) == size, "gl.size() == number of genotypes");
    return genotypeTable(w, ploidy, alts);
}

// One biallelic vector per sample: allele `a` against the rest, or (a = 0)
// every alternate allele merged against the reference.
void collapse(Scratch& w, bool diploid, const std::vector<GenotypeLikelihoods>& gls, size_t alts, size_t a) {
    const bool combined = a == 0;
    for (size_t i = 0; i < gls.size(); ++i) {
        const GenotypeLikelihoods& g = gls[i];
        GenotypeLikelihoods& out = w.work[i];
        out.gl.clear();
        out.ploidy = 0;
        if (g.gl.empty()) continue;
        const int ploidy = diploid ? 2 : g.ploidy;
        const GenotypeTable& t = tableFor(w, g, ploidy, alts);
        const bool isInformative = informative(g.gl);
        out.ploidy = ploidy;
        if (diploid) {
            if (!isInformative) {
                // Left out of the per-allele problems; flat in the combined one.
                if (combined) out.gl.assign(3, 0.0);
                continue;
            }
            // Three bins by alternate copies: of allele a, or of any
            // alternate allele in the combined problem. A bin of one
            // genotype (a/a, or 0/0 when combined) sums to its value.
            for (std::vector<double>& bin : w.bins) bin.clear();
            for (long long k = 0; k < t.size; ++k) {
                const int copies = combined ? 2 - t.row(k)[0] : t.row(k)[a];
                w.bins[static_cast<size_t>(copies)].push_back(g.gl[static_cast<size_t>(k)]);
            }
            for (const std::vector<double>& bin : w.bins)
                out.gl.push_back(log10SumPow(bin.data(), bin.data() + bin.size()));
        } else {
            out.gl.assign(static_cast<size_t>(ploidy) + 1, 0.0);
            if (!isInformative) continue;  // flat, so the recursion leaves it out
            std::fill(out.gl.begin(), out.gl.end(), kNegInf);
            for (long long k = 0; k < t.size; ++k) {
                const int copies = combined ? ploidy - t.row(k)[0] : t.row(k)[a];
                out.gl[static_cast<size_t>(copies)] =
                    log10AddApprox(out.gl[static_cast<size_t>(copies)], g.gl[static_cast<size_t>(k)]);
            }
        }
        quantize(out.gl);
    }
}

void solve(Scratch& w, bool diploid, size_t count, const std::vector<double>& log10Priors) {
    if (diploid)
        diploidRecursion(w.work.data(), count, log10Priors, w.solution, false);
    else
        omniploidRecursion(w.work.data(), count, log10Priors, w.solution);
}

void multiAllelic(bool diploid, int alts, const std::vector<GenotypeLikelihoods>& gls,
                  const std::vector<double>& log10Priors, AlleleCountResult& result) {
    Scratch& w = scratch();
    const size_t A = static_cast<size_t>(alts);
    growTo(w.work, gls.size());
    growTo(w.keptAC0, A);
    growTo(w.keptACNonZero, A);
    result.mleCounts.clear();
    result.log10AbsentByAllele.clear();

    for (size_t a = 1; a <= A; ++a) {
        collapse(w, diploid, gls, A, a);
        solve(w, diploid, gls.size(), log10Priors);
        result.mleCounts.push_back(w.solution.mleCounts[0]);
        // The sort key for now: the highest posterior of a non-zero count first.
        result.log10AbsentByAllele.push_back(-w.solution.log10PosteriorACNonZero);
        w.keptAC0[a - 1] = w.solution.log10LikelihoodAC0;
        w.keptACNonZero[a - 1] = w.solution.log10LikelihoodACNonZero;
    }

    // Alleles by key, ascending; a stable insertion sort keeps equal keys in
    // allele order for any number of alleles, and puts NaN keys last.
    const std::vector<double>& key = result.log10AbsentByAllele;
    auto before = [&](int x, int y) {
        if (std::isnan(key[static_cast<size_t>(y)])) return !std::isnan(key[static_cast<size_t>(x)]);
        return key[static_cast<size_t>(x)] < key[static_cast<size_t>(y)];
    };
    w.order.clear();
    for (int a = 0; a < alts; ++a) {
        w.order.push_back(a);
        for (size_t j = w.order.size() - 1; j > 0 && before(w.order[j], w.order[j - 1]); --j)
            std::swap(w.order[j], w.order[j - 1]);
    }

    // The allele of rank r gets the prior r times that of a non-zero count.
    const double nonZero = log10SumPow(log10Priors, 1);
    for (int r = 1; r <= alts; ++r) {
        const size_t a = static_cast<size_t>(w.order[static_cast<size_t>(r - 1)]);
        const double rE = r * nonZero;
        double prior[2] = {std::log10(1.0 - std::pow(10.0, rE)), rE};
        normalizeLog10(prior, prior + 2, true);
        double post[2] = {w.keptAC0[a] + prior[0], w.keptACNonZero[a] + prior[1]};
        normalizeLog10(post, post + 2, true);
        result.log10AbsentByAllele[a] = post[0];
    }

    collapse(w, diploid, gls, A, 0);
    solve(w, diploid, gls.size(), log10Priors);
    result.log10LikelihoodAC0 = w.solution.log10LikelihoodAC0;
    result.log10LikelihoodACNonZero = w.solution.log10LikelihoodACNonZero;
    result.log10PriorAC0 = w.solution.log10PriorAC0;
    result.log10PriorACNonZero = w.solution.log10PriorACNonZero;
    result.log10PosteriorAC0 = w.solution.log10PosteriorAC0;
    result.log10PosteriorACNonZero = w.solution.log10PosteriorACNonZero;
}

void checkAlts(int alts) { AC_CHECK(alts >= 1, "alts == 1"); }

}  // namespace

// ---------------------------------------------------------------------------
// GenotypeIndex

GenotypeIndex::GenotypeIndex(size_t alts, int ploidy) : counts(alts + 1, 0) { reset(ploidy); }

void GenotypeIndex::reset(int ploidy) {
    std::fill(counts.begin(), counts.end(), 0);
    if (!counts.empty()) counts[0] = ploidy;
    this->ploidy = ploidy;
    index = ploidy > 0 ? 0 : -1;
}

void GenotypeIndex::next() {
    if (counts.empty()) {
        index = -1;
        return;
    }
    const size_t A = counts.size() - 1;
    if (A >= 1 && counts[0] > 0) {
        --counts[0];
        ++counts[1];
        ++index;
        return;
    }
    for (size_t j = 1; j + 1 <= A; ++j) {
        if (counts[j] > 0) {
            counts[0] = counts[j] - 1;
            counts[j] = 0;
            ++counts[j + 1];
            ++index;
            return;
        }
    }
    counts[A] = 0;
    index = -1;
}

void GenotypeIndex::set(size_t allele, int count) {
    AC_CHECK(count >= 0, "c >= 0");
    AC_CHECK(allele < counts.size(), "allele < counts.size()");
    counts[allele] = count;
    index = -1;
}

void GenotypeIndex::recalc() {
    long long P = 0;
    for (int c : counts) P += c;
    ploidy = static_cast<int>(P);
    index = -1;
    if (P == 0 || counts.empty()) return;
    const long long A = static_cast<long long>(counts.size()) - 1;
    // Count back from the number of genotypes: each step removes the
    // genotypes that sort after the current one on the allele at hand.
    long long T = choose(P + A, A);
    long long e = P - counts[static_cast<size_t>(A)];
    long long m = A;
    while (e != 0 && m > 0) {
        const long long lo = std::min(e - 1, m), hi = std::max(e - 1, m);
        T -= choose(hi + lo, lo);
        e -= counts[static_cast<size_t>(m - 1)];
        --m;
    }
    const long long idx = T - 1;
    AC_CHECK(idx >= 0 && idx <= INT_MAX, "index >= 0");
    index = static_cast<int>(idx);
}

long long GenotypeIndex::numGenotypes(int ploidy, size_t alts) {
    if (ploidy < 0) return 0;
    return choose(static_cast<long long>(ploidy) + static_cast<long long>(alts), static_cast<long long>(alts));
}

// ---------------------------------------------------------------------------
// Models

void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipNonInformative) {
    diploidRecursion(gls.data(), gls.size(), log10Priors, result, skipNonInformative);
}

void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, bool) {
    omniploidRecursion(gls.data(), gls.size(), log10Priors, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& log10Priors, AlleleCountResult& result) {
    checkAlts(alts);
    if (alts == 1)
        biallelic_diploid_compute(gls, log10Priors, result, true);
    else
        multiAllelic(true, alts, gls, log10Priors, result);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                               const std::vector<double>& log10Priors, AlleleCountResult& result) {
    checkAlts(alts);
    if (alts == 1)
        biallelic_omniploid_compute(gls, log10Priors, result, false);
    else
        multiAllelic(false, alts, gls, log10Priors, result);
}
