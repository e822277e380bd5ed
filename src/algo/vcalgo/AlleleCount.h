#pragma once
// Allele-count models: from the samples' genotype likelihoods at one site to
// the probability that no sample carries an alternate allele (the site's
// QUAL), the most likely count of each alternate allele and the probability
// that each alternate allele is absent. Every value is a log10 value.
//
// Both models reduce a site with several alternate alleles to biallelic
// problems: one per alternate allele, then one with all alternate alleles
// merged. Each biallelic problem is solved exactly over the total alternate
// count, stopping once the likelihood falls 6 log10 units below the best.
//
// Threads: the models are static and re-entrant. Their working rows live in
// per-thread buffers that only grow, so once a thread has seen a site of a
// given size a call allocates nothing (the result's two vectors keep their
// capacity too when the caller reuses the result).
//
// Preconditions are fatal checks in every build: they print
// `Assertion "TEXT" failed` on standard error and abort.
#include <cstddef>
#include <vector>

// One sample's genotype likelihoods at a site, in genotype order (see
// GenotypeIndex). An empty vector means the sample has no data and is left
// out everywhere.
struct GenotypeLikelihoods {
    int ploidy = 0;
    std::vector<double> gl;
};

struct AlleleCountResult {
    // log10 likelihoods of a zero and of a non-zero total alternate count,
    // normalised as a pair (their powers sum to 1).
    double log10LikelihoodAC0 = 0;
    double log10LikelihoodACNonZero = 0;
    double log10PriorAC0 = 0;
    double log10PriorACNonZero = 0;
    // Normalised as a pair, like the likelihoods.
    double log10PosteriorAC0 = 0;
    double log10PosteriorACNonZero = 0;
    // Per alternate allele, in allele order: the alternate count of highest
    // likelihood (-1 when no count has a likelihood above -infinity), and the
    // log10 probability that the allele is absent.
    std::vector<int> mleCounts;
    std::vector<double> log10AbsentByAllele;
};

// The genotypes of one ploidy over a site's alleles, as per-allele copy
// counts, in the order every genotype-likelihood vector uses: a genotype
// written as sorted allele indexes a1 <= ... <= aP is ordered by aP, then
// aP-1, ..., a1; its index is the sum over m = 1..P of choose(am + m - 1, m).
// Diploid over three alleles: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
class GenotypeIndex {
public:
    // Position of the current genotype; -1 for none (ploidy 0, past the last
    // genotype, or counts changed by set() and not recomputed).
    int index = -1;
    int ploidy = 0;
    // Copies of each allele, entry 0 the reference; they sum to the ploidy.
    std::vector<int> counts;

    // The first genotype (every copy on the reference) over alts + 1 alleles.
    GenotypeIndex(size_t alts, int ploidy);
    // The first genotype of `ploidy` over the existing number of alleles.
    void reset(int ploidy);
    // Advances to the next genotype; index becomes -1 after the last one.
    void next();
    // counts[allele] = count; the index is unknown until recalc().
    void set(size_t allele, int count);
    // Ploidy and index from the counts.
    void recalc();

    // Number of genotypes of `ploidy` over alts + 1 alleles: choose(ploidy +
    // alts, alts); 0 for a negative ploidy.
    static long long numGenotypes(int ploidy, size_t alts);
};

// Every sample with likelihoods is diploid. alts >= 1 alternate alleles;
// log10Priors[k] is the log10 prior of k alternate copies among the included
// samples, at least numChr + 1 entries (further entries join the summed prior
// of a non-zero count).
struct BiAllelicDiploidACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// Samples of any ploidy.
struct BiAllelicACModel {
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// The exact recursion for one alternate allele over diploid samples (three
// likelihoods each: 0/0, 0/1, 1/1). With skipNonInformative, samples whose
// likelihoods sum to -0.1 or more are left out; otherwise they take part.
// Empties the result's vectors, appends one entry to each.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipNonInformative);
// The same over any ploidy (ploidy + 1 likelihoods each, index = alternate
// copies). Non-informative samples are always left out; the flag is unused.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, bool skipNonInformative);
