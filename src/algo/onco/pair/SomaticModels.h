#pragma once
// The numeric core of the tumor/normal callers: the log10 likelihood of one
// observed base under an alternate-allele fraction, the diploid genotype
// models, the least alternate-read count that reaches a LOD threshold, the
// binomial-tail detection power built on it with its per-depth tables, and
// the median and median absolute deviation of read offsets.
//
// Every likelihood is a log10 value. Bases are indexes 0..3 (A, C, G, T as
// SomaticTables::baseIndex); genotypes are the ten of
// SomaticTables::genotypeBases in their order. Each caller builds its tables
// and models once, in its constructor, and only reads them afterwards: every
// const operation here is safe for concurrent readers, and lookups past a
// table's depth compute into locals.
//
// The pileup caller, the assembly caller and the novo engine rely on the
// exact values of PowerCalculator and calcMedianMad, edge values included.
#include <cstdint>
#include <utility>
#include <vector>

// log10 of observing `base` with quality `qual` at a site whose reads carry
// allele `alt` with fraction f (and `ref` with 1 - f): a base that is
// neither allele gives log10(2e/3).
double baseLikelihood(int ref, int alt, int base, int qual, double f);

class DiploidLikelihoodModel {
public:
    virtual ~DiploidLikelihoodModel() = default;
    // Adds to each of the ten entries of `gl` the log10 likelihood of the
    // observed base under that genotype at a site of reference base `ref`;
    // returns the last sum. A quality-0 base carries no information and
    // leaves `gl` unchanged.
    virtual double add(int ref, int base, uint8_t qual, double* gl) const = 0;
};

// A genotype that carries the reference allele and one other shows the
// other in fraction f of its reads; other genotypes show each allele in
// half of them. `eps` is a per-read sample error rate (0 in every use).
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    VarAlleleDiploidModel(double f, double eps);
    double add(int ref, int base, uint8_t qual, double* gl) const override;

private:
    double w1_[4][10];  // log10 weight of the genotype's first allele, per reference base
    double w2_[4][10];  // of its second allele
    double eps_;
};

// VarAlleleDiploidModel with every (ref, base, quality) row computed ahead:
// add is ten additions.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    // Fills the cache from VarAlleleDiploidModel(f, eps).
    void init(double f, double eps);
    double add(int ref, int base, uint8_t qual, double* gl) const override;

private:
    std::vector<double> cache_;  // [ref 4][base 4][quality 256][genotype 10]
};

// The least alternate count i of `depth` reads whose LOD of fraction i/depth
// against the null fraction `refFraction` (or i/depth itself when not above
// it) reaches `lodThreshold`, for reads of error rate `errorRate`.
// minAltCount is -1 when no count reaches it (always at depth 0); else
// weight is the share of the last step the threshold lies in: 1 - (T -
// LOD(i-1)) / (LOD(i) - LOD(i-1)), with LOD(-1) taken as 0.
void findLodThresholdCount(uint64_t depth, double errorRate, double refFraction, double lodThreshold, int& minAltCount,
                           double& weight);

// The probability that at least k of n reads show the alternate allele,
// each with probability (1-e) f + x (1-f) e (x the error weight, 1 or 0),
// plus w times the probability of exactly k - 1 when k > 0.
double binomialTailPower(uint64_t n, int64_t k, double e, double f, double w, double x);

// The power of a LOD test to detect an allele of a given fraction, per read
// depth: the binomial tail at the least count that reaches the threshold,
// cached for depths below maxDepth.
class PowerCalculator {
public:
    void init(int maxDepth, double errorRate, double refFraction, double lodThreshold, double errorWeight);
    // In [0, 1]; 0 where no count reaches the threshold.
    double power(uint64_t depth, double alleleFraction) const;

    double errorRate = 0, refFraction = 0, lodThreshold = 0, errorWeight = 0;
    std::vector<int> minAltCount;  // per depth; -1 where none
    std::vector<double> weight;    // per depth; 0 where none

private:
    double tail(uint64_t depth, int k, double w, double alleleFraction) const;
};

// PowerCalculator::power at one allele fraction, for every depth below
// maxDepth.
class TumorPowerTable {
public:
    void init(int maxDepth, double errorRate, double refFraction, double lodThreshold, double alleleFraction,
              bool errorWeight);
    double power(uint64_t depth) const;

    double errorRate = 0, refFraction = 0, lodThreshold = 0, alleleFraction = 0;
    bool errorWeight = false;
    std::vector<double> powers;  // per depth
};

// The power to show that a normal of `depth` reads is homozygous reference
// (against a heterozygote at fraction 0.5) when each read is wrong with
// probability `errorRate`; 0 when no count of reference reads reaches the
// threshold.
double normalPower(uint64_t depth, double errorRate, double lodThreshold);

class NormalPowerTable {
public:
    void init(int maxDepth, double errorRate, double lodThreshold);
    double power(uint64_t depth) const;

    std::vector<double> powers;  // per depth
    double errorRate = 0, lodThreshold = 0;
};

// The median and the median absolute deviation of `values`, which are
// sorted in place; (-1, -1) for none. The median of an even count is the
// 64-bit sum of the middle two rounded to float and halved in float (exact
// below 2^24, as the callers' earlier results were computed).
std::pair<double, double> calcMedianMad(std::vector<uint64_t>& values);

// The Mann-Whitney rank-sum z of `x` against `y` (positive when `x` tends to
// hold the larger values): NaN when either list is empty, the exact mid-p
// quantile when both hold at most 9 values, otherwise the tie-corrected
// normal form whose continuity correction follows `direction` (see
// rankSumZ). Equal doubles form one tie group.
double rankSumTest(const int& direction, const std::vector<double>& x, const std::vector<double>& y);
