/*
 * Turns base qualities and read counts into log10 likelihoods, and LOD thresholds into detection
 * power. The cached genotype model is filled by running the plain one over zeroed rows, so both
 * add the same terms. The power tables work alike: init stores one value per depth, and power
 * recomputes on the spot for depths past the table, so init has to come first and lookups change
 * no state. Each power starts from the least count that reaches the LOD threshold and sums a
 * binomial tail from there, plus a weighted share of the count just below. The median and rank-sum
 * helpers at the end stand apart from the rest.
 */
#include "algo/onco/pair/SomaticModels.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "algo/onco/pair/SomaticTables.h"
#include "base/Log10Math.h"

// `qual` indexes the tables directly and must lie in 0..256. A read error lands on each of the
// three other bases with probability e/3. With f = 0 and quality 20 (e = 0.01), the reference base
// gives log10(0.99) and the alternate log10(0.01/3); at quality 0 the reference base gives
// log10(0), minus infinity.
double baseLikelihood(int ref, int alt, int base, int qual, double f) {
    const SomaticTables& t = somaticTables();
    const double e = t.errorProb[qual];
    if (base == ref) return std::log10(f * e / 3 + (1 - f) * (1 - e));
    if (base == alt) return std::log10(f * (1 - e) + (1 - f) * e / 3);
    return t.otherBaseLog[qual];
}

// ---------------------------------------------------------------------------
// Genotype models

VarAlleleDiploidModel::VarAlleleDiploidModel(double f, double eps) : eps_(eps) {
    const SomaticTables& t = somaticTables();
    // With f at 0 or 1 one of these is minus infinity, which pow in add turns back into a weight
    // of 0.
    const double half = std::log10(0.5), alt = std::log10(f), ref = std::log10(1 - f);
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < 10; ++g) {
            const int a1 = t.baseIndex[uint8_t(t.genotypeBases[2 * g])];
            const int a2 = t.baseIndex[uint8_t(t.genotypeBases[2 * g + 1])];
            double& w1 = w1_[r][g];
            double& w2 = w2_[r][g];
            // Two halves of the same allele's likelihood add up to that likelihood, so a
            // homozygous genotype needs no case of its own in add.
            if (a1 == a2) {
                w1 = w2 = half;
            } else if (r == a1) {
                w1 = ref;
                w2 = alt;
            } else if (r == a2) {
                w1 = alt;
                w2 = ref;
            } else {
                w1 = w2 = half;
            }
        }
}

double VarAlleleDiploidModel::add(int ref, int base, uint8_t qual, double* gl) const {
    // At quality 0 every true base explains the observation equally
    // (L[t] = 0) and each genotype's weights sum to 1: nothing to add. Adding
    // log10(10^w1 + 10^w2) there would leave rounding residue.
    if (qual == 0) return gl[9];
    const SomaticTables& t = somaticTables();
    const double e = t.errorProb[qual];
    double L[4];
    for (int truth = 0; truth < 4; ++truth) {
        double sum = 0;
        for (int j = 0; j < 4; ++j) {
            // j is the base that was sequenced: the sample error turns truth into j, then the read
            // error turns j into the observed base. With eps 0 only j == truth contributes,
            // leaving 1 - e or e/3.
            const double fromTruth = j == truth ? 1 - eps_ : eps_ / 3;
            const double observed = base == j ? 1 - e : e / 3;
            sum += fromTruth * observed;
        }
        L[truth] = std::log10(sum);
    }
    double last = 0;
    for (int g = 0; g < 10; ++g) {
        const int a1 = t.baseIndex[uint8_t(t.genotypeBases[2 * g])];
        const int a2 = t.baseIndex[uint8_t(t.genotypeBases[2 * g + 1])];
        // The weights are mixed as plain probabilities, then logged. For reference A, genotype AC,
        // observed C, quality 20, f = 0.1 and eps 0 this is log10(0.9 * 0.01/3 + 0.1 * 0.99) =
        // log10(0.102).
        last = gl[g] += std::log10(std::pow(10.0, w1_[ref][g] + L[a1]) + std::pow(10.0, w2_[ref][g] + L[a2]));
    }
    return last;
}

void VarAlleleDiploidModelWithCache::init(double f, double eps) {
    // The rows must start at zero because the model's add accumulates into them; quality-0 rows
    // stay zero.
    cache_.assign(4 * 4 * 256 * 10, 0.0);
    const VarAlleleDiploidModel model(f, eps);
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b)
            for (int q = 0; q < 256; ++q) model.add(r, b, uint8_t(q), &cache_[((r * 4 + b) * 256 + q) * 10]);
}

double VarAlleleDiploidModelWithCache::add(int ref, int base, uint8_t qual, double* gl) const {
    // Reference 2, base 1, quality 30 starts at ((2 * 4 + 1) * 256 + 30) * 10 = 23340. Both
    // indexes must be 0..3: the table's 4 for other letters would reach another reference's rows
    // or run past the end.
    const double* row = &cache_[((ref * 4 + base) * 256 + qual) * 10];
    for (int g = 0; g < 10; ++g) gl[g] += row[g];
    return gl[9];
}

// ---------------------------------------------------------------------------
// Detection power

void findLodThresholdCount(uint64_t depth, double errorRate, double refFraction, double lodThreshold, int& minAltCount,
                           double& weight) {
    // `weight` is not written when no count reaches the threshold, so callers set it to 0
    // beforehand.
    minAltCount = -1;
    const double e = errorRate, n = double(depth);
    auto pRef = [e](double x) { return e * x + (1 - e) * (1 - x); };
    auto pAlt = [e](double x) { return (1 - e) * x + e * (1 - x); };
    double previous = 0;  // LOD(i - 1), 0 before the first count
    for (uint64_t i = 0; i <= depth; ++i) {
        const double alts = double(i), refs = n - alts;
        // At depth 0 the fraction is 0/0: NaN, which reaches no threshold.
        const double g = alts / n;
        // Up to the null fraction both hypotheses are the same and the LOD is 0, so a positive
        // threshold can only be met by an excess of alternate reads.
        const double x0 = g > refFraction ? refFraction : g;
        const double lod = refs * std::log10(pRef(g)) + alts * std::log10(pAlt(g)) -
                           (refs * std::log10(pRef(x0)) + alts * std::log10(pAlt(x0)));
        if (lod >= lodThreshold) {
            minAltCount = int(i);
            // With LOD(i - 1) = 4, LOD(i) = 8 and a threshold of 6.3 the weight is 1 - 2.3/4 =
            // 0.425. A threshold met exactly at i gives 0.
            weight = 1 - (lodThreshold - previous) / (lod - previous);
            return;
        }
        previous = lod;
    }
}

double binomialTailPower(uint64_t n, int64_t k, double e, double f, double w, double x) {
    // For f = 0.1 and e = 0.001, x = 0 gives 0.0999; x = 1 also counts reference reads misread as
    // the alternate and gives 0.1008.
    const double p = (1 - e) * f + x * (1 - f) * e;
    const double log10p = std::log10(p);
    const int depth = int(n);
    double sum = 0;
    for (int64_t i = std::max<int64_t>(k, 0); i <= int64_t(n); ++i)
        sum += std::pow(10.0, log10BinomialProb(depth, int(i), log10p));
    if (k > 0 && k - 1 <= int64_t(n)) sum += w * std::pow(10.0, log10BinomialProb(depth, int(k - 1), log10p));
    return sum;
}

void PowerCalculator::init(int maxDepth, double rate, double nullFraction, double threshold, double weightOfErrors) {
    errorRate = rate;
    refFraction = nullFraction;
    lodThreshold = threshold;
    errorWeight = weightOfErrors;
    // The thresholds do not depend on the allele fraction, so one table serves every fraction
    // passed to power. A negative maxDepth gives an empty table.
    minAltCount.assign(size_t(std::max(maxDepth, 0)), -1);
    weight.assign(minAltCount.size(), 0.0);
    for (size_t d = 0; d < minAltCount.size(); ++d)
        findLodThresholdCount(d, errorRate, refFraction, lodThreshold, minAltCount[d], weight[d]);
}

double PowerCalculator::tail(uint64_t depth, int k, double w, double alleleFraction) const {
    // This must be caught before the tail: binomialTailPower clamps a negative k to 0 and would
    // sum the whole distribution, giving about 1 instead of 0.
    if (k == -1) return 0;
    return binomialTailPower(depth, k, errorRate, alleleFraction, w, errorWeight);
}

double PowerCalculator::power(uint64_t depth, double alleleFraction) const {
    if (depth < minAltCount.size()) return tail(depth, minAltCount[depth], weight[depth], alleleFraction);
    int k;
    double w = 0;
    findLodThresholdCount(depth, errorRate, refFraction, lodThreshold, k, w);
    return tail(depth, k, w, alleleFraction);
}

void TumorPowerTable::init(int maxDepth, double rate, double nullFraction, double threshold, double fraction,
                           bool weightErrors) {
    errorRate = rate;
    refFraction = nullFraction;
    lodThreshold = threshold;
    alleleFraction = fraction;
    errorWeight = weightErrors;
    powers.assign(size_t(std::max(maxDepth, 0)), 0.0);
    // A calculator without a cache computes each depth on the spot.
    PowerCalculator calc;
    calc.init(0, errorRate, refFraction, lodThreshold, errorWeight ? 1 : 0);
    for (size_t d = 0; d < powers.size(); ++d) powers[d] = calc.power(d, alleleFraction);
}

double TumorPowerTable::power(uint64_t depth) const {
    if (depth < powers.size()) return powers[depth];
    PowerCalculator calc;
    calc.init(0, errorRate, refFraction, lodThreshold, errorWeight ? 1 : 0);
    return calc.power(depth, alleleFraction);
}

double normalPower(uint64_t depth, double errorRate, double lodThreshold) {
    const double n = double(depth), e = errorRate;
    const double logRef = std::log10(1 - e), logErr = std::log10(e), logHet = n * std::log10(0.5);
    // LOD of i reference reads and n - i errors against a heterozygote. Each further reference
    // read adds log10((1 - e)/e), so for e below 0.5 it rises with i and the first count to pass
    // is the least.
    auto lodAt = [&](uint64_t i) { return double(i) * logRef + (n - double(i)) * logErr - logHet; };
    uint64_t least = 0;
    double lod = 0;
    for (;; ++least) {
        if (least > depth) return 0;
        lod = lodAt(least);
        if (lod >= lodThreshold) break;
    }
    // j reference reads of n: n - j of them wrong.
    const int d = int(depth);
    double sum = 0;
    for (uint64_t j = least; j <= depth; ++j) sum += std::pow(10.0, log10BinomialProb(d, int(depth - j), logErr));
    // With depth 8, e = 0.001 and a threshold of 2.2, eight reference reads give about 2.405 and
    // seven about -0.595. So least is 8, and the chance of exactly one error is added with weight
    // 1 - 2.795/3.000, about 0.07.
    if (least > 0) {
        const double previous = lodAt(least - 1);
        sum += std::pow(10.0, log10BinomialProb(d, int(depth - least + 1), logErr)) *
               (1 - (lodThreshold - previous) / (lod - previous));
    }
    return sum;
}

void NormalPowerTable::init(int maxDepth, double rate, double threshold) {
    errorRate = rate;
    lodThreshold = threshold;
    powers.assign(size_t(std::max(maxDepth, 0)), 0.0);
    for (size_t d = 0; d < powers.size(); ++d) powers[d] = normalPower(d, errorRate, lodThreshold);
}

double NormalPowerTable::power(uint64_t depth) const {
    if (depth < powers.size()) return powers[depth];
    return normalPower(depth, errorRate, lodThreshold);
}

// ---------------------------------------------------------------------------
// Median and MAD

std::pair<double, double> calcMedianMad(std::vector<uint64_t>& values) {
    if (values.empty()) return {-1, -1};
    std::sort(values.begin(), values.end());
    const size_t n = values.size(), mid = n / 2;
    double median;
    if (n % 2)
        median = double(values[mid]);
    else
        median = double(float(values[mid - 1] + values[mid]) * 0.5f);
    // Deviations are taken from the median as rounded above. Values 1, 2, 4, 10 have median 3,
    // sorted deviations 1, 1, 2, 7 and so a MAD of 1.5.
    std::vector<double> deviations(n);
    for (size_t i = 0; i < n; ++i) deviations[i] = std::fabs(median - double(values[i]));
    std::sort(deviations.begin(), deviations.end());
    const double mad = n % 2 ? deviations[mid] : (deviations[mid - 1] + deviations[mid]) / 2;
    return {median, mad};
}

double rankSumTest(const int& direction, const std::vector<double>& x, const std::vector<double>& y) {
    // The map sorts the values, so the groups come out in rank order with the counts of x first
    // and of y second: x = {3, 5} and y = {3, 4} give (1,1), (0,1), (1,0). A NaN would break that
    // ordering.
    std::map<double, std::pair<int, int>> counts;
    for (double v : x) ++counts[v].first;
    for (double v : y) ++counts[v].second;
    std::vector<std::pair<int, int>> groups;
    groups.reserve(counts.size());
    for (const auto& [value, pair] : counts) groups.push_back(pair);
    return rankSumZ(direction, int(x.size()), int(y.size()), groups);
}
