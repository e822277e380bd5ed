// The allele-count models against a plain implementation of the same
// recursion without the early stop (sample by sample over every count, fresh
// vectors per call), on diploid cohorts of 1 to 10,000 samples with 1 to 6
// alternate alleles and on mixed-ploidy cohorts. Items are sites, so
// items_per_second is sites per second; allele_count_bench.sh prints the
// ratios.
//
// Every benchmark up to 1,000 samples, and every biallelic one, first checks
// that the model and the plain implementation agree on its site (same MLE
// counts and absence calls, the doubles within 1e-3); every benchmark counts
// heap allocations per call once warm (allocs_per_call, through the counting
// operator new below).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <vector>

#include "algo/vcalgo/AlleleCount.h"
#include "base/Log10Math.h"

#include "CountingNew.h"

namespace allele_count_bench {

using olvex::bench::gAllocations;

namespace {

// Log10 of zero: the start value of every running sum and maximum here, and the value of a state
// that cannot occur.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// The plain implementation

void plainSolve(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors, bool diploid,
                bool skipFlat, AlleleCountResult& out) {
    // The log10 values sum to about zero, so the sample favours no genotype. For example {0, 0, 0}
    // is flat and {0, -3, -6} is not.
    auto flat = [](const std::vector<double>& gl) {
        double s = 0;
        for (double v : gl) s += v;
        return s >= -0.1;
    };
    std::vector<const GenotypeLikelihoods*> in;
    for (const GenotypeLikelihoods& g : gls)
        if (!g.gl.empty() && !(skipFlat && flat(g.gl))) in.push_back(&g);
    int numChr = 0;
    for (const GenotypeLikelihoods* g : in) numChr += diploid ? 2 : g->ploidy;
    // L over every count, one sample at a time.
    std::vector<double> L(static_cast<size_t>(numChr) + 1, kNegInf), next(L.size());
    // Before any sample the count is 0 with probability 1, which is 0 in log10; all other counts
    // stay impossible.
    L[0] = 0;
    int depth = 0;
    for (const GenotypeLikelihoods* g : in) {
        const int p = diploid ? 2 : g->ploidy;
        const int d = depth + p;
        if (diploid) {
            // The diploid form of the step, over every count of s samples.
            const double* gl = g->gl.data();
            // The weights below, (d-n)(d-n-1), 2n(d-n) and n(n-1), add up to d(d-1), which this
            // divides out. With d = 2 and n = 1 only the middle one is left: 2 * 1 * 1 / 2 = 1, so
            // next[1] = L[0] + gl[1].
            const double norm = log10Cached(d - 1) + log10Cached(d);
            // At n = 0 the weight d(d-1) equals the norm, so both cancel.
            next[0] = L[0] + gl[0];
            for (int n = 1; n <= d; ++n) {
                const size_t m = static_cast<size_t>(n);
                // The bounds on n in these three terms leave out weights of zero, whose logarithm
                // must not be asked for, and keep each read of L within the counts the previous
                // samples could reach.
                double aa = n < d - 1 ? log10Cached(d - n) + log10Cached(d - n - 1) + L[m] + gl[0] : kNegInf;
                double ab = n < d ? log10Cached(2) + log10Cached(n) + log10Cached(d - n) + L[m - 1] + gl[1] : kNegInf;
                double bb = n >= 2 ? log10Cached(n) + log10Cached(n - 1) + L[m - 2] + gl[2] : kNegInf;
                next[m] = log10AddApprox(aa, log10AddApprox(ab, bb)) - norm;
            }
            // The step reads L at n-1 and n-2 while it writes n, so it needs a second vector. Only
            // the d + 1 counts reached so far are copied back.
            std::copy(next.begin(), next.begin() + d + 1, L.begin());
            depth = d;
            continue;
        }
        for (int n = 0; n <= d; ++n) {
            double sum = kNegInf;
            // k is how many of the n alternate copies this sample carries. The lower bound keeps n
            // - k within the chromosomes of the earlier samples, the upper one within n and the
            // sample's own ploidy.
            for (int k = std::max(0, n - depth); k <= std::min(n, p); ++k)
                sum = log10AddApprox(sum, L[static_cast<size_t>(n - k)] + g->gl[static_cast<size_t>(k)] +
                                              log10Choose(n, k) + log10Choose(d - n, p - k));
            next[static_cast<size_t>(n)] = sum - log10Choose(d, p);
        }
        std::copy(next.begin(), next.begin() + d + 1, L.begin());
        depth = d;
    }
    int mle = -1, map = -1;
    double best = kNegInf, bestPost = kNegInf;
    for (int n = 0; n <= numChr; ++n) {
        // The strict comparison keeps the lowest count on a tie. `mle` goes by likelihood alone,
        // `map` also by the prior of each count.
        if (L[static_cast<size_t>(n)] > best) best = L[static_cast<size_t>(n)], mle = n;
        if (priors[static_cast<size_t>(n)] + L[static_cast<size_t>(n)] > bestPost)
            bestPost = priors[static_cast<size_t>(n)] + L[static_cast<size_t>(n)], map = n;
    }
    // Without chromosomes L has no entry past index 0, so the non-zero side gets a fixed, hopeless
    // value instead of a sum over nothing.
    double lk[2] = {L[0], numChr == 0 ? -1000000.0 : log10SumPow(L, 1)};
    // The non-zero side adds the summed likelihood and the summed prior; it does not weigh count
    // by count, as the search for `map` does.
    double post[2] = {lk[0] + priors[0], lk[1] + log10SumPow(priors, 1)};
    normalizeLog10(lk, lk + 2, true);
    normalizeLog10(post, post + 2, true);
    out.log10LikelihoodAC0 = lk[0];
    out.log10LikelihoodACNonZero = lk[1];
    out.log10PriorAC0 = priors[0];
    out.log10PriorACNonZero = log10SumPow(priors, 1);
    out.log10PosteriorAC0 = post[0];
    out.log10PosteriorACNonZero = post[1];
    out.mleCounts = {mle};
    // A yes-or-no call in log10 form: 0 means absent, the huge negative value means present.
    // plainModel replaces it by a graded value when there are several alternate alleles.
    out.log10AbsentByAllele = {map >= 1 ? -1000000.0 : 0.0};
}

// A biallelic site goes straight to plainSolve. Otherwise each alternate allele is solved against
// all others, the alleles are ranked to get their absence values, and a last solve with all
// alternates merged gives the site's likelihoods and posteriors.
void plainModel(bool diploid, int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors,
                AlleleCountResult& out) {
    if (alts == 1) {
        plainSolve(gls, priors, diploid, true, out);
        return;
    }
    // The opposite of `flat` in plainSolve, with the same limit.
    auto informative = [](const std::vector<double>& gl) {
        double s = 0;
        for (double v : gl) s += v;
        return !(s >= -0.1);
    };
    // Shifts the best value to 0 and rounds the rest to whole tenths: 1.234 below the best becomes
    // -1.2. If all are minus infinity the vector is left alone, since the subtraction would give
    // NaN.
    auto quantize = [](std::vector<double>& v) {
        double m = *std::max_element(v.begin(), v.end());
        if (m > kNegInf)
            for (double& x : v) x = -0.1 * std::round(-10.0 * (x - m));
    };
    // allele a against the rest; a = 0 merges every alternate allele
    auto collapse = [&](int a) {
        std::vector<GenotypeLikelihoods> work(gls.size());
        for (size_t i = 0; i < gls.size(); ++i) {
            const GenotypeLikelihoods& g = gls[i];
            if (g.gl.empty()) continue;
            const int p = diploid ? 2 : g.ploidy;
            work[i].ploidy = p;
            if (!informative(g.gl)) {
                // Flat samples differ by mode. The diploid form leaves them empty for a single
                // allele, so they drop out, but keeps them in the merged solve, where their
                // chromosomes count. The other form writes zeros here and plainSolve then skips
                // them, as its callers pass `!diploid` for skipFlat.
                if (!diploid || a == 0) work[i].gl.assign(static_cast<size_t>(p) + 1, 0.0);
                continue;
            }
            std::vector<std::vector<double>> bins(static_cast<size_t>(p) + 1);
            GenotypeIndex idx(static_cast<size_t>(alts), p);
            for (; idx.index >= 0; idx.next()) {
                // With two alternates and ploidy 2, a = 1 puts 0/0, 0/2 and 2/2 in bin 0, 0/1 and
                // 1/2 in bin 1, and 1/1 in bin 2. For a = 0 bin 0 holds 0/0 alone.
                int copies = a == 0 ? p - idx.counts[0] : idx.counts[static_cast<size_t>(a)];
                bins[static_cast<size_t>(copies)].push_back(g.gl[static_cast<size_t>(idx.index)]);
            }
            for (const std::vector<double>& b : bins) {
                double v = kNegInf;
                if (diploid) {
                    v = log10SumPow(b);
                } else {
                    for (double x : b) v = log10AddApprox(v, x);
                }
                work[i].gl.push_back(v);
            }
            quantize(work[i].gl);
        }
        return work;
    };
    std::vector<AlleleCountResult> per(static_cast<size_t>(alts));
    for (int a = 1; a <= alts; ++a) plainSolve(collapse(a), priors, diploid, !diploid, per[static_cast<size_t>(a - 1)]);
    std::vector<int> order(static_cast<size_t>(alts));
    for (int a = 0; a < alts; ++a) order[static_cast<size_t>(a)] = a;
    // Most likely present first; the stable sort keeps allele order on ties, so the ranks are
    // reproducible.
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return per[static_cast<size_t>(x)].log10PosteriorACNonZero >
               per[static_cast<size_t>(y)].log10PosteriorACNonZero;
    });
    out.mleCounts.clear();
    out.log10AbsentByAllele.assign(static_cast<size_t>(alts), 0.0);
    for (int a = 0; a < alts; ++a) out.mleCounts.push_back(per[static_cast<size_t>(a)].mleCounts[0]);
    const double E = log10SumPow(priors, 1);
    for (int r = 1; r <= alts; ++r) {
        const AlleleCountResult& s = per[static_cast<size_t>(order[static_cast<size_t>(r - 1)])];
        // The allele of rank r gets the non-zero prior to the power r. With E = -2 the first rank
        // has 0.01, the second 0.0001, so each further allele needs stronger evidence.
        double prior[2] = {std::log10(1 - std::pow(10.0, r * E)), r * E};
        normalizeLog10(prior, prior + 2, true);
        double post[2] = {s.log10LikelihoodAC0 + prior[0], s.log10LikelihoodACNonZero + prior[1]};
        normalizeLog10(post, post + 2, true);
        // Results go back under the allele's own index, not its rank.
        out.log10AbsentByAllele[static_cast<size_t>(order[static_cast<size_t>(r - 1)])] = post[0];
    }
    AlleleCountResult combined;
    plainSolve(collapse(0), priors, diploid, !diploid, combined);
    // The merged solve knows only one allele, so its two vectors are replaced by the per-allele
    // ones before it becomes the result.
    combined.mleCounts = out.mleCounts;
    combined.log10AbsentByAllele = out.log10AbsentByAllele;
    out = combined;
}

// ---------------------------------------------------------------------------
// Cohorts

struct Site {
    // One entry per sample; an empty `gl` means no data.
    std::vector<GenotypeLikelihoods> gls;
    // Log10 prior of each alternate count, from 0 to the total ploidy of the samples with data,
    // flat ones included.
    std::vector<double> priors;
};

// A site of n samples: alternate allele a has frequency 0.05 / a; each
// sample's likelihoods put its true genotype at 0 and every other genotype
// k tenths per differing copy below (k from the sample's depth), at Phred
// precision; 5% of the samples have no data and 5% are flat.
Site makeSite(int n, int alts, bool mixed, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::uniform_int_distribution<int> perCopy(10, 60), ploidyOf(1, 4);
    Site site;
    int numChr = 0;
    for (int s = 0; s < n; ++s) {
        const int p = mixed ? ploidyOf(rng) : 2;
        GenotypeLikelihoods g{p, {}};
        const double kind = u(rng);
        if (kind < 0.05) {
            site.gls.push_back(g);
            continue;
        }
        numChr += p;
        std::vector<int> truth(static_cast<size_t>(alts) + 1, 0);
        for (int c = 0; c < p; ++c) {
            int allele = 0;
            double x = u(rng);
            for (int a = 1; a <= alts && allele == 0; ++a) {
                // Taking each share off x in turn gives the alleles adjoining intervals: allele 1
                // below 0.05, allele 2 from there to 0.075. What is left stays reference.
                if (x < 0.05 / a) allele = a;
                x -= 0.05 / a;
            }
            ++truth[static_cast<size_t>(allele)];
        }
        const int k = perCopy(rng);
        for (GenotypeIndex idx(static_cast<size_t>(alts), p); idx.index >= 0; idx.next()) {
            int diff = 0;
            for (size_t a = 0; a < truth.size(); ++a) diff += std::abs(idx.counts[a] - truth[a]);
            // One differing copy changes two allele counts, hence the half. With truth 0/0 and k =
            // 30, genotype 0/1 has diff 2 and gets -3.0, 1/1 has diff 4 and gets -6.0.
            g.gl.push_back(kind < 0.1 ? 0.0 : -0.1 * (diff / 2) * k);
        }
        site.gls.push_back(g);
    }
    // Heterozygosity priors over the total ploidy of the samples with data.
    const double h = 0.001;
    site.priors.assign(static_cast<size_t>(numChr) + 1, 0.0);
    double rest = 0;
    for (int c = 1; c <= numChr; ++c) {
        site.priors[static_cast<size_t>(c)] = std::log10(h / c);
        rest += h / c;
    }
    // Count 0 takes the remaining probability: with two chromosomes, 1 - 0.001 - 0.0005 = 0.9985.
    site.priors[0] = std::log10(1 - rest);
    return site;
}

bool agree(const AlleleCountResult& a, const AlleleCountResult& b) {
    const double x[] = {a.log10LikelihoodAC0,  a.log10LikelihoodACNonZero, a.log10PriorAC0,
                        a.log10PriorACNonZero, a.log10PosteriorAC0,        a.log10PosteriorACNonZero};
    const double y[] = {b.log10LikelihoodAC0,  b.log10LikelihoodACNonZero, b.log10PriorAC0,
                        b.log10PriorACNonZero, b.log10PosteriorAC0,        b.log10PosteriorACNonZero};
    for (int i = 0; i < 6; ++i)
        if (!(x[i] == y[i] || std::fabs(x[i] - y[i]) < 1e-3)) return false;
    if (a.mleCounts != b.mleCounts || a.log10AbsentByAllele.size() != b.log10AbsentByAllele.size()) return false;
    // Absence values are compared only by the side of -3 they fall on, because the biallelic plain
    // solve yields just the two extremes.
    for (size_t i = 0; i < a.log10AbsentByAllele.size(); ++i)
        if ((a.log10AbsentByAllele[i] < -3) != (b.log10AbsentByAllele[i] < -3)) return false;
    return true;
}

enum Which { kDiploidModel, kAnyPloidyModel, kPlainDiploid, kPlainAnyPloidy };

void run(benchmark::State& state, Which which, bool mixed) {
    const int n = static_cast<int>(state.range(0)), alts = static_cast<int>(state.range(1));
    // Must come before the solves, which read the cached logarithms. 4 * n is the largest
    // chromosome count makeSite can produce, as ploidy goes up to 4.
    growLog10Tables(2 * 4 * n + 1);
    // The seed depends only on the arguments, so a model and its plain counterpart are timed on
    // the same site.
    const Site site = makeSite(n, alts, mixed, 1000u * static_cast<unsigned>(n) + static_cast<unsigned>(alts));
    auto compute = [&](AlleleCountResult& r) {
        switch (which) {
            case kDiploidModel:
                BiAllelicDiploidACModel::compute(alts, site.gls, site.priors, r);
                break;
            case kAnyPloidyModel:
                BiAllelicACModel::compute(alts, site.gls, site.priors, r);
                break;
            case kPlainDiploid:
                plainModel(true, alts, site.gls, site.priors, r);
                break;
            case kPlainAnyPloidy:
                plainModel(false, alts, site.gls, site.priors, r);
                break;
        }
    };
    // The plain result of a multi-allelic site of 10,000 samples takes
    // minutes; those sites run unchecked (verified = 0).
    const bool verify = n <= 1000 || alts == 1;
    if (verify) {
        AlleleCountResult model, plain;
        // The check pairs the model and the plain form of the same kind, whichever of the two is
        // being timed.
        if (which == kDiploidModel || which == kPlainDiploid)
            BiAllelicDiploidACModel::compute(alts, site.gls, site.priors, model);
        else
            BiAllelicACModel::compute(alts, site.gls, site.priors, model);
        plainModel(which == kDiploidModel || which == kPlainDiploid, alts, site.gls, site.priors, plain);
        if (!agree(model, plain)) {
            state.SkipWithError("the model and the plain implementation disagree");
            return;
        }
    }
    AlleleCountResult r;
    compute(r);  // warm the thread's buffers and the result's vectors
    long long allocations = 0;
    for (auto _ : state) {
        // The difference is taken around the call alone, so allocations of the benchmark loop
        // itself stay out of the figure.
        const long long before = gAllocations.load(std::memory_order_relaxed);
        compute(r);
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(r.log10PosteriorAC0);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["verified"] = verify ? 1 : 0;
}

// The order of the arguments, samples and then alternates, is what `run` reads back through
// range(0) and range(1).
void diploidArgs(benchmark::internal::Benchmark* b) {
    for (int n : {1, 100, 1000, 10000})
        for (int alts = 1; alts <= 6; ++alts) b->Args({n, alts});
}

// The plain recursion is quadratic in the cohort: at 10,000 samples it only
// runs the biallelic site.
void plainDiploidArgs(benchmark::internal::Benchmark* b) {
    for (int n : {1, 100, 1000})
        for (int alts = 1; alts <= 6; ++alts) b->Args({n, alts});
    b->Args({10000, 1});
}

void mixedArgs(benchmark::internal::Benchmark* b) {
    for (int n : {100, 1000, 10000})
        for (int alts : {1, 3, 6}) b->Args({n, alts});
}

void plainMixedArgs(benchmark::internal::Benchmark* b) {
    for (int n : {100, 1000})
        for (int alts : {1, 3, 6}) b->Args({n, alts});
    b->Args({10000, 1});
}

void BM_DiploidModel(benchmark::State& s) { run(s, kDiploidModel, false); }
void BM_PlainDiploid(benchmark::State& s) { run(s, kPlainDiploid, false); }
// The general recursion on the same diploid sites as BM_DiploidModel, so the two rows show what
// the diploid form gains.
void BM_AnyPloidyModelOnDiploid(benchmark::State& s) { run(s, kAnyPloidyModel, false); }
void BM_PlainAnyPloidyOnDiploid(benchmark::State& s) { run(s, kPlainAnyPloidy, false); }
void BM_AnyPloidyModelMixed(benchmark::State& s) { run(s, kAnyPloidyModel, true); }
void BM_PlainAnyPloidyMixed(benchmark::State& s) { run(s, kPlainAnyPloidy, true); }

// The plain argument lists are subsets of the model's, so each plain row has a model row with the
// same arguments to form a ratio with.
BENCHMARK(BM_DiploidModel)->Apply(diploidArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainDiploid)->Apply(plainDiploidArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnyPloidyModelOnDiploid)->Apply(diploidArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainAnyPloidyOnDiploid)->Apply(plainDiploidArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnyPloidyModelMixed)->Apply(mixedArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainAnyPloidyMixed)->Apply(plainMixedArgs)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace allele_count_bench

BENCHMARK_MAIN();
