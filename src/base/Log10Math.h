#pragma once
// Arithmetic on base-10 logarithms, cached log10 of integers and factorials,
// binomial terms, the Mann-Whitney rank-sum z statistic and the inverse
// error functions.
//
// Every likelihood in the system is a log10 value; -infinity stands for a
// probability of 0. The tables below (but the correction of log10AddApprox)
// are built before main() by a static initialiser and are read-only
// afterwards, except that growLog10Tables (and its float twin) may extend
// the integer tables during start-up. The
// opens of several algos run at once in the "init" phase: growing takes
// log10TablesMutex(), and code that reads the integer tables during "init"
// takes it too. Once the traversal runs the tables no longer change and
// readers take no lock.
//
// Each function taking doubles has a single-precision twin (suffix Float)
// with its own float tables, where listed.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

// 10^(-q/10): the error probability of Phred quality q, for q = 0..127.
// The float table is computed with single-precision powf.
inline constexpr int kQualToErrorProbSize = 128;
extern const double (&qualToErrorProb)[kQualToErrorProbSize];
extern const float (&qualToErrorProbFloat)[kQualToErrorProbSize];

// Probability that neither of two independent events with Phred-scaled
// probabilities H >= L happens: 1 - 10^(-H/10) - 10^(-L/10), for
// 0 <= L <= H <= 254, at index matchToMatchIndex(H, L). The smaller term is
// dropped when H - L exceeds 80; entries are 0 where the two terms reach 1.
inline constexpr int kMatchToMatchMaxQual = 254;
inline constexpr int kMatchToMatchProbSize = (kMatchToMatchMaxQual + 1) * (kMatchToMatchMaxQual + 2) / 2;
extern const double (&matchToMatchProb)[kMatchToMatchProbSize];
extern const float (&matchToMatchProbFloat)[kMatchToMatchProbSize];
constexpr int matchToMatchIndex(int high, int low) { return low + high * (high + 1) / 2; }

// log10(2): taking it from the log10 of a sum of two likelihoods gives that
// of their mean (a diploid genotype drawing either allele).
inline constexpr double kLog10Two = 0.3010299956639812;

// log10(1 + 10^(-i/10000)) for i = 0..80000: the correction log10AddApprox
// adds to the larger argument for a difference of i/10000; built, once and
// under a lock, by the first call that needs it.
inline constexpr int kLog10AddTableSize = 80001;
inline constexpr double kLog10AddStep = 10000.0;

// log10 of the sum of 10^x over [first, last); -infinity for an empty range
// or when every element is -infinity.
double log10SumPow(const double* first, const double* last);
// Elements [start, end) of `values`.
double log10SumPow(const std::vector<double>& values, size_t start, size_t end);
// Elements from `start` to the end of `values`.
double log10SumPow(const std::vector<double>& values, size_t start = 0);
float log10SumPowFloat(const float* first, const float* last);
float log10SumPowFloat(const std::vector<float>& values, size_t start, size_t end);
float log10SumPowFloat(const std::vector<float>& values, size_t start = 0);

// log10(10^a + 10^b) by table lookup, within about 1e-4 of the exact value
// (in fact 2.5e-5: half a table step times the correction's largest slope,
// 0.5; a difference of 8 or more returns the larger argument, off by at most
// 4.4e-9). Arguments are finite or -infinity; a NaN argument gives NaN or
// the other argument, never a read outside the table.
double log10AddApprox(double a, double b);
// log10AddApprox(a, log10AddApprox(b, c)).
double log10AddApprox(double a, double b, double c);
float log10AddApproxFloat(float a, float b);
float log10AddApproxFloat(float a, float b, float c);

// Normalises log10 values so that their powers sum to 1. With `maxOnly` only
// the largest value is subtracted from each. Otherwise with `keepLog` the
// results stay log10 values, without it they become linear probabilities.
void normalizeLog10(double* first, double* last, bool keepLog = false, bool maxOnly = false);
void normalizeLog10(std::vector<double>& values, bool keepLog = false, bool maxOnly = false);
void normalizeLog10Float(float* first, float* last, bool keepLog = false, bool maxOnly = false);
void normalizeLog10Float(std::vector<float>& values, bool keepLog = false, bool maxOnly = false);

// log10(n); -infinity for 0, NaN for a negative n.
double log10Cached(int n);
float log10CachedFloat(int n);
// log10(n!); NaN for a negative n.
double log10Factorial(int n);
float log10FactorialFloat(int n);
// log10 of n choose k; NaN when k > n or either is negative.
double log10Choose(int n, int k);
float log10ChooseFloat(int n, int k);
// log10 of the probability of k successes in n trials of success
// probability 10^log10p. NaN when log10p exceeds 1e-18. A log10p of exactly
// 0 makes the failure term -infinity: -infinity for k < n, NaN for k == n.
double log10BinomialProb(int n, int k, double log10p);
float log10BinomialProbFloat(int n, int k, float log10p);

// Extends the log10 and log10-factorial tables to at least `size` entries,
// under log10TablesMutex(). Call during start-up with the largest argument
// that will be queried, before the traversal reads the tables (growing
// moves them).
void growLog10Tables(int size);
void growLog10TablesFloat(int size);
// The one lock of the growing tables (see above).
std::mutex& log10TablesMutex();

// The Mann-Whitney rank-sum z statistic of sample 1 against sample 2.
// `groups` holds, for each distinct value in ascending order, the number of
// observations of sample 1 (first) and sample 2 (second) with that value;
// `size1` and `size2` are the sample sizes. NaN when either size is 0; 0
// when every value is tied. When both sizes are at most 9 the result is the
// normal quantile of the exact mid-p value (`direction` unused); otherwise
// the tie-corrected normal approximation with a continuity correction of
// half a rank toward `direction`'s sign (or toward the mean when it is 0).
// On the exact path, groups whose counts do not add up to the sizes give NaN.
double rankSumZ(const int& direction, int size1, int size2, const std::vector<std::pair<int, int>>& groups);

// Inverse error function; 0 for |x| >= 1 (and for 0).
double erfinv(double x);
// Inverse complementary error function for 0 < x < 2; 0 for 1, +infinity
// for 0, -infinity for 2.
double erfcinv(double x);
// Evaluates stored Chebyshev series `series` (0 to 3) of the inverse error
// functions at t in [-1, 1].
double erfinvSeries(int series, double t);
