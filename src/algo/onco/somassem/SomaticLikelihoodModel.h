#pragma once
// The Dirichlet model of allele fractions over a site's reads: R reads, A
// alleles (allele 0 the reference), a row-major R x A matrix of log10
// read-allele likelihoods and A prior pseudocounts. The posterior of the
// fractions is found by a mean-field iteration; the evidence of the reads
// under it compares models with and without an allele.
//
// Every function takes a Workspace whose buffers it reuses, so that a
// caller scoring site after site allocates only while its sites grow.
#include <vector>

namespace SomaticLikelihoodModel {

struct Workspace {
    std::vector<double> alpha, expected, counts, weights, prior;
};

// The digamma function for x > 0: -gamma - 1/x below 1e-5, the
// asymptotic series from 49 up, the recurrence in between.
double digamma(double x);
// E[log10 f_a] under Dirichlet(alpha), into `expected`.
void expectedLog10Fractions(const std::vector<double>& alpha, std::vector<double>& expected);
// Iterates alpha = counts + prior from all ones until the summed change is
// below 0.001; the number of rounds taken. Rows must be finite, else the
// iteration need not end.
int getAlleleFractionsPosterior(int nRead, int nAllele, const std::vector<double>& log10Likelihoods,
                                const std::vector<double>& priorPseudocounts, std::vector<double>& alpha,
                                Workspace& ws);
// log10 of the variational lower bound of the reads' evidence; the rounds
// of the posterior iteration are added to `rounds` when it is not null.
double log10Evidence(int nRead, int nAllele, const std::vector<double>& log10Likelihoods,
                     const std::vector<double>& priorPseudocounts, Workspace& ws, int* rounds = nullptr);
// Per alternate j (nAllele - 1 values): the evidence with every allele
// minus the evidence with allele j's column removed, unit priors. Returns
// the posterior rounds of all nAllele evidence computations.
int perAlleleLods(int nRead, int nAllele, const std::vector<double>& log10Likelihoods, std::vector<double>& lods,
                  Workspace& ws);

}  // namespace SomaticLikelihoodModel
