/*
 * Does arithmetic on log10 values (sums, normalisation, factorials, binomials) and computes a
 * rank-sum z with the inverse error functions behind it. The static gTables fills the quality
 * tables and the first integer entries before ordinary initialisers run; the correction table for
 * approximate addition waits for its first use. Integer lookups take no lock and compute directly
 * past the table's end, so growth has to finish before other threads read. rankSumZ counts
 * arrangements exactly for small samples and goes through erfcinv, and uses a normal approximation
 * otherwise. The inverse error functions pick a Chebyshev series by range and share one evaluator.
 */
#include "base/Log10Math.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace {

constexpr double kLog10E = 0.4342944819032518;
constexpr int kInitialLog10TableSize = 201;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr float kNegInfFloat = -std::numeric_limits<float>::infinity();

// These four arrays hold zeros until the constructor of gTables fills them; after that they are
// only read, through the const references below.
alignas(64) double gQualToErrorProb[kQualToErrorProbSize];
alignas(64) float gQualToErrorProbFloat[kQualToErrorProbSize];
alignas(64) double gMatchToMatchProb[kMatchToMatchProbSize];
alignas(64) float gMatchToMatchProbFloat[kMatchToMatchProbSize];

// The correction of log10AddApprox, built at its first use: its 80,001 pow
// and log10 calls would be most of the start-up of every run, and most runs
// never add two log10 values.
struct Log10AddTables {
    alignas(64) double values[kLog10AddTableSize];
    alignas(64) float valuesFloat[kLog10AddTableSize];
    Log10AddTables() {
        for (int i = 0; i < kLog10AddTableSize; ++i) {
            // Entry i is what the larger value gains when the smaller lies i / kLog10AddStep below
            // it. Entry 0 is log10(2) = 0.30103, the gain from adding two equal values.
            double v = std::log10(1.0 + std::pow(10.0, -i / kLog10AddStep));
            values[i] = v;
            valuesFloat[i] = static_cast<float>(v);
        }
    }
};

const Log10AddTables& log10AddTables() {
    static const Log10AddTables tables;
    return tables;
}

// log10(i) and log10(i!) for i below the table size; grown only during
// start-up (growLog10Tables, under log10TablesMutex), so the readers of the
// traversal need no lock.
struct IntegerTables {
    std::vector<double> log10;
    std::vector<double> log10Factorial;
    std::vector<float> log10Float;
    std::vector<float> log10FactorialFloat;
};

// Extends both double tables to `size` entries and keeps those already there; a smaller size
// changes nothing. Resizing may move the storage, which is why no reader may run at the same time.
void growDouble(IntegerTables& t, size_t size) {
    if (t.log10.size() >= size && t.log10Factorial.size() >= size) return;
    if (t.log10.empty() || t.log10Factorial.empty()) {
        // Index 0 is seeded by hand: log10(0) is minus infinity and 0! = 1 has log10 0. The
        // factorial sum therefore never includes the infinite entry, and the loop below can always
        // read index i - 1.
        t.log10.assign(1, kNegInf);
        t.log10Factorial.assign(1, 0.0);
    }
    size_t from = std::min(t.log10.size(), t.log10Factorial.size());
    t.log10.resize(size);
    t.log10Factorial.resize(size);
    for (size_t i = from; i < size; ++i) {
        t.log10[i] = std::log10(static_cast<double>(i));
        t.log10Factorial[i] = t.log10Factorial[i - 1] + t.log10[i];
    }
}

void growFloat(IntegerTables& t, size_t size) {
    if (t.log10Float.size() >= size && t.log10FactorialFloat.size() >= size) return;
    if (t.log10Float.empty() || t.log10FactorialFloat.empty()) {
        t.log10Float.assign(1, kNegInfFloat);
        t.log10FactorialFloat.assign(1, 0.0f);
    }
    size_t from = std::min(t.log10Float.size(), t.log10FactorialFloat.size());
    t.log10Float.resize(size);
    t.log10FactorialFloat.resize(size);
    // The float entries are the double sums rounded once, not float sums.
    double sum = 0;
    // Starts at 1 even when the table already has entries, because the double sum of an earlier
    // growth is not kept and the stored floats are too coarse to resume from. Growing from 201 to
    // 300 adds up all 299 logs but writes only entries 201 to 299.
    for (size_t i = 1; i < size; ++i) {
        sum += std::log10(static_cast<double>(i));
        if (i >= from) {
            t.log10Float[i] = static_cast<float>(std::log10(static_cast<double>(i)));
            t.log10FactorialFloat[i] = static_cast<float>(sum);
        }
    }
}

// 1 - 10^(-high/10) - 10^(-low/10) for low <= high, from `err` (10^(-q/10)
// by quality). The smaller error probability (the higher quality's) is
// dropped when the qualities differ by more than 80, and the entry is 0 once
// the two probabilities reach 1.
double matchToMatch(const double* err, int high, int low) {
    double lowErr = err[low];
    double p = high - low > 80 ? 1.0 - lowErr : 1.0 - err[high] - lowErr;
    // Qualities 30 and 20 give 1 - 0.001 - 0.01 = 0.989; two qualities of 0 give 1 - 1 - 1 = -1,
    // which is stored as 0.
    return p > 0 ? p : 0.0;
}

struct TableBuilder {
    IntegerTables ints;
    TableBuilder() {
        for (int q = 0; q < kQualToErrorProbSize; ++q) {
            gQualToErrorProb[q] = std::pow(10.0, -q / 10.0);
            // Computed in single precision on its own, so an entry need not equal the double entry
            // rounded; the float match table below is rounded from the double one.
            gQualToErrorProbFloat[q] = powf(10.0f, -q / 10.0f);
        }
        // One pow per quality, not two per pair: the table is built at start-up.
        double err[kMatchToMatchMaxQual + 1];
        for (int q = 0; q <= kMatchToMatchMaxQual; ++q) err[q] = std::pow(10.0, -q / 10.0);
        for (int h = 0; h <= kMatchToMatchMaxQual; ++h) {
            // Only pairs with the higher quality first are stored, the argument order that
            // matchToMatch also expects.
            for (int l = 0; l <= h; ++l) {
                double p = matchToMatch(err, h, l);
                gMatchToMatchProb[matchToMatchIndex(h, l)] = p;
                gMatchToMatchProbFloat[matchToMatchIndex(h, l)] = static_cast<float>(p);
            }
        }
        growDouble(ints, kInitialLog10TableSize);
        growFloat(ints, kInitialLog10TableSize);
    }
};

// Built before every default-priority static initialiser (other
// translation units' registries may use the tables) and destroyed after
// them.
__attribute__((init_priority(200))) TableBuilder gTables;

}  // namespace

// Binding these references needs no run-time code, so they are usable in any static initialiser;
// the values behind them arrive with gTables.
const double (&qualToErrorProb)[kQualToErrorProbSize] = gQualToErrorProb;
const float (&qualToErrorProbFloat)[kQualToErrorProbSize] = gQualToErrorProbFloat;
const double (&matchToMatchProb)[kMatchToMatchProbSize] = gMatchToMatchProb;
const float (&matchToMatchProbFloat)[kMatchToMatchProbSize] = gMatchToMatchProbFloat;

// ---------------------------------------------------------------------------
// Sums and normalisation

namespace {

// Log10 of the sum of 10^v. The maximum m is taken out first, so the largest term is 10^0 = 1 and
// the sum cannot underflow to 0: for -400 and -400 each power alone would be 0 in a double, but
// -400 + log10(1 + 1) gives -399.699. An empty range is a sum of 0, hence minus infinity.
template <class T>
T sumPow(const T* first, const T* last) {
    if (first == last) return -std::numeric_limits<T>::infinity();
    T m = *std::max_element(first, last);
    // When all values are minus infinity, the subtraction below would be infinity minus infinity
    // and turn the result into NaN.
    if (m < -std::numeric_limits<T>::max()) return m;
    T sum = 0;
    if constexpr (std::is_same_v<T, float>) {
        for (const T* p = first; p != last; ++p) sum += powf(10.0f, *p - m);
        return m + log10f(sum);
    } else {
        for (const T* p = first; p != last; ++p) sum += std::pow(10.0, *p - m);
        return m + std::log10(sum);
    }
}

// Rescales the range in place so that its powers of ten add up to 1, using the same shift by the
// maximum as sumPow. For {-1, -1} the total is -1 + log10(2) = -0.699, so each entry becomes 0.5,
// or -0.301 with keepLog.
template <class T>
void normalize(T* first, T* last, bool keepLog, bool maxOnly) {
    if (first == last) return;
    T m = *std::max_element(first, last);
    // Takes precedence over keepLog: the values stay in log10 and the largest becomes 0, with no
    // power computed.
    if (maxOnly) {
        for (T* p = first; p != last; ++p) *p -= m;
        return;
    }
    T sum = 0;
    if constexpr (std::is_same_v<T, float>) {
        for (T* p = first; p != last; ++p) sum += powf(10.0f, *p - m);
        T total = m + log10f(sum);
        for (T* p = first; p != last; ++p) *p = keepLog ? *p - total : powf(10.0f, *p - total);
    } else {
        for (T* p = first; p != last; ++p) sum += std::pow(10.0, *p - m);
        T total = m + std::log10(sum);
        for (T* p = first; p != last; ++p) *p = keepLog ? *p - total : std::pow(10.0, *p - total);
    }
}

}  // namespace

double log10SumPow(const double* first, const double* last) { return sumPow(first, last); }

// Sums the half-open range [start, end); the caller keeps start <= end <= values.size(), as
// nothing here tests it.
double log10SumPow(const std::vector<double>& values, size_t start, size_t end) {
    return sumPow(values.data() + start, values.data() + end);
}

double log10SumPow(const std::vector<double>& values, size_t start) {
    return sumPow(values.data() + start, values.data() + values.size());
}

float log10SumPowFloat(const float* first, const float* last) { return sumPow(first, last); }

float log10SumPowFloat(const std::vector<float>& values, size_t start, size_t end) {
    return sumPow(values.data() + start, values.data() + end);
}

float log10SumPowFloat(const std::vector<float>& values, size_t start) {
    return sumPow(values.data() + start, values.data() + values.size());
}

double log10AddApprox(double a, double b) {
    double high = a > b ? a : b;
    double low = a > b ? b : a;
    // Adding a probability of 0 leaves the other value unchanged. Returning here also keeps two
    // minus infinities from being subtracted from each other.
    if (low < -DBL_MAX) return high;
    double diff = high - low;
    // Written so that a NaN difference also returns here instead of
    // indexing the table with an undefined value.
    if (!(diff < 8.0)) return high;
    // Adding 0.5 before the cast rounds to the nearest entry. For a = b = -1 the difference is 0,
    // entry 0 is 0.30103 and the result is -0.69897, the log10 of 0.2. From a difference of 8 on,
    // the gain left out is at most log10(1 + 1e-8), about 4.3e-9.
    return high + log10AddTables().values[static_cast<int>(diff * kLog10AddStep + 0.5)];
}

// b and c are added first and a last; each step rounds to a table entry, so another argument order
// can give slightly different digits.
double log10AddApprox(double a, double b, double c) { return log10AddApprox(a, log10AddApprox(b, c)); }

float log10AddApproxFloat(float a, float b) {
    float high = a > b ? a : b;
    float low = a > b ? b : a;
    if (low < -FLT_MAX) return high;
    float diff = high - low;
    if (!(diff < 8.0f)) return high;
    return high + log10AddTables().valuesFloat[static_cast<int>(static_cast<double>(diff) * kLog10AddStep + 0.5)];
}

float log10AddApproxFloat(float a, float b, float c) { return log10AddApproxFloat(a, log10AddApproxFloat(b, c)); }

void normalizeLog10(double* first, double* last, bool keepLog, bool maxOnly) {
    normalize(first, last, keepLog, maxOnly);
}

void normalizeLog10(std::vector<double>& values, bool keepLog, bool maxOnly) {
    normalize(values.data(), values.data() + values.size(), keepLog, maxOnly);
}

void normalizeLog10Float(float* first, float* last, bool keepLog, bool maxOnly) {
    normalize(first, last, keepLog, maxOnly);
}

void normalizeLog10Float(std::vector<float>& values, bool keepLog, bool maxOnly) {
    normalize(values.data(), values.data() + values.size(), keepLog, maxOnly);
}

// ---------------------------------------------------------------------------
// Integers, factorials, binomials

namespace {

// lgamma_r leaves the global signgam alone, so it is safe on any thread.
double log10Gamma(double x) {
    int sign = 0;
    // lgamma_r returns a natural logarithm, which the factor log10(e) converts. The sign can be
    // ignored because the callers pass n + 1 >= 1, where gamma is positive.
    return lgamma_r(x, &sign) * kLog10E;
}

}  // namespace

// The fallback evaluates the same expression that filled the table, so the table size affects
// speed and not the result.
double log10Cached(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    const auto& t = gTables.ints.log10;
    if (static_cast<size_t>(n) < t.size()) return t[n];
    return std::log10(static_cast<double>(n));
}

float log10CachedFloat(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const auto& t = gTables.ints.log10Float;
    if (static_cast<size_t>(n) < t.size()) return t[n];
    return static_cast<float>(std::log10(static_cast<double>(n)));
}

double log10Factorial(int n) {
    if (n < 0) return std::numeric_limits<double>::quiet_NaN();
    const auto& t = gTables.ints.log10Factorial;
    if (static_cast<size_t>(n) < t.size()) return t[n];
    // Uses n! = gamma(n + 1). The table holds a running sum of logs instead, so the last digits
    // for a given n may change once growth brings it into the table.
    return log10Gamma(n + 1.0);
}

float log10FactorialFloat(int n) {
    if (n < 0) return std::numeric_limits<float>::quiet_NaN();
    const auto& t = gTables.ints.log10FactorialFloat;
    if (static_cast<size_t>(n) < t.size()) return t[n];
    return static_cast<float>(log10Gamma(n + 1.0));
}

// log10 of n! / (k! (n - k)!). For n = 4 and k = 2 this is 1.3802 - 0.3010 - 0.3010 = 0.7782, the
// log10 of 6. The test for k > n keeps n - k from going negative.
double log10Choose(int n, int k) {
    if (k > n || n < 0 || k < 0) return std::numeric_limits<double>::quiet_NaN();
    return log10Factorial(n) - log10Factorial(k) - log10Factorial(n - k);
}

float log10ChooseFloat(int n, int k) {
    if (k > n || n < 0 || k < 0) return std::numeric_limits<float>::quiet_NaN();
    return log10FactorialFloat(n) - log10FactorialFloat(k) - log10FactorialFloat(n - k);
}

// Log10 probability of k successes in n trials, where `fail` is the log10 chance of one failure.
// With n = 2, k = 1 and log10p = -0.30103 the terms are 0.30103 - 0.30103 - 0.30103, giving
// -0.30103, or probability 0.5.
double log10BinomialProb(int n, int k, double log10p) {
    if (log10p > 1e-18) return std::numeric_limits<double>::quiet_NaN();
    // A log10 probability rounded just above 0 means certainty: no failures.
    double fail = log10p > 0 ? 0.0 : std::log10(1.0 - std::pow(10.0, log10p));
    return log10Choose(n, k) + k * log10p + (n - k) * fail;
}

float log10BinomialProbFloat(int n, int k, float log10p) {
    if (log10p > 1e-18f) return std::numeric_limits<float>::quiet_NaN();
    float fail = log10p > 0 ? 0.0f : log10f(1.0f - powf(10.0f, log10p));
    return log10ChooseFloat(n, k) + k * log10p + (n - k) * fail;
}

// The two growth functions below lock this mutex themselves and it is not recursive, so code
// already holding it must not call them.
std::mutex& log10TablesMutex() {
    static std::mutex m;
    return m;
}

// `size` counts entries, so covering n up to 1000 takes 1001. Only the double tables grow here;
// the float ones have their own call. Non-positive sizes leave before the cast, which would turn a
// negative one into a huge count.
void growLog10Tables(int size) {
    if (size <= 0) return;
    std::lock_guard<std::mutex> lock(log10TablesMutex());
    growDouble(gTables.ints, static_cast<size_t>(size));
}

void growLog10TablesFloat(int size) {
    if (size <= 0) return;
    std::lock_guard<std::mutex> lock(log10TablesMutex());
    growFloat(gTables.ints, static_cast<size_t>(size));
}

// ---------------------------------------------------------------------------
// Rank-sum z

namespace {

// Largest size of either sample for the exact count; it also fixes the dimensions of the arrays in
// rankSumExact.
constexpr int kExactMaxSize = 9;

// Mid-p normal quantile of the observed rank sum among every arrangement of
// the pooled positions' labels. The arrangements are counted by the sum of
// the doubled ranks of sample 1 (a subset-sum count), which gives the same
// histogram as enumerating the label permutations.
double rankSumExact(int size1, int size2, const std::vector<std::pair<int, int>>& groups) {
    constexpr int kMaxN = 2 * kExactMaxSize;
    constexpr int kMaxSum = kMaxN * (kMaxN + 1);  // all doubled ranks of 18 positions
    const int n = size1 + size2;
    std::array<int, kMaxN> rank{};
    int pos = 0, count1 = 0, count2 = 0, observed = 0;
    for (const auto& g : groups) {
        if (g.first < 0 || g.second < 0) return std::numeric_limits<double>::quiet_NaN();
        count1 += g.first;
        count2 += g.second;
        // Tested before any rank of the group is written, so pos cannot run past the n positions
        // that rank has room for.
        if (count1 > size1 || count2 > size2) return std::numeric_limits<double>::quiet_NaN();
        int size = g.first + g.second;
        // A group of G tied values after P earlier ones has average rank P + (G + 1) / 2; doubling
        // keeps it an integer. With groups {1,1} and {1,0} the doubled ranks are 3, 3 and 6, and
        // sample 1 observes 3 + 6 = 9.
        int doubledRank = size + 2 * pos + 1;
        for (int i = 0; i < size; ++i) rank[pos++] = doubledRank;
        observed += g.first * doubledRank;
    }
    if (count1 != size1 || count2 != size2) return std::numeric_limits<double>::quiet_NaN();

    // ways[j][s]: label choices putting j sample-1 labels on the positions seen
    // so far with doubled-rank sum s. At most C(18, 9) = 48,620 in total.
    std::array<std::array<uint32_t, kMaxSum + 1>, kExactMaxSize + 1> ways{};
    ways[0][0] = 1;
    int reach = 0;
    for (int p = 0; p < n; ++p) {
        reach += rank[p];
        // j runs downwards so that row j - 1 still describes the positions before p; going upwards
        // would let one position be counted several times.
        for (int j = std::min(p + 1, size1); j >= 1; --j)
            for (int s = reach; s >= rank[p]; --s) ways[j][s] += ways[j - 1][s - rank[p]];
    }
    uint64_t below = 0, total = 0;
    for (int s = 0; s <= reach; ++s) {
        total += ways[size1][s];
        if (s < observed) below += ways[size1][s];
    }
    // The observed arrangement is itself among those counted, so `equal` is at least 1 and q stays
    // strictly between 0 and 2, as erfcinv needs.
    uint64_t equal = ways[size1][observed];
    // q is twice the mid-p, with ties to the observed sum counted half. Doubled ranks 3, 3, 6 and
    // two labels give the sums 6 once and 9 twice; for an observed 9, q = (2 * 1 + 2) / 3 = 4/3, a
    // mid-p of 2/3 and a z of about 0.43.
    double q = static_cast<double>(2 * below + equal) / static_cast<double>(total);
    return -std::sqrt(2.0) * erfcinv(q);
}

}  // namespace

// A positive z means sample 1, the first count of each pair, tends to the later groups, so groups
// must come in ascending order of value. `direction` matters only in the approximation, where the
// groups must add up to size1 and size2; only the exact path tests that.
double rankSumZ(const int& direction, int size1, int size2, const std::vector<std::pair<int, int>>& groups) {
    if (size1 <= 0 || size2 <= 0) return std::numeric_limits<double>::quiet_NaN();
    if (size1 <= kExactMaxSize && size2 <= kExactMaxSize) return rankSumExact(size1, size2, groups);

    // S is twice the Mann-Whitney U of sample 1: each group adds its sample-1
    // count times twice its average rank (G + 2P + 1).
    double n1 = size1, n2 = size2;
    double s = -n1 * (n1 + 1);
    double ties = 0;
    double before = 0;
    for (const auto& g : groups) {
        double size = static_cast<double>(g.first) + g.second;
        s += g.first * (size + 2 * before + 1);
        ties += size * (size * size - 1);
        before += size;
    }
    double n = n1 + n2;
    double f = n * (n * n - 1);
    // Equality means a single group holds all values: the tie correction would make the variance
    // 0, and no ordering is left to measure.
    if (f == ties) return 0;
    double centred = s - n1 * n2;
    // Continuity correction of one unit, half a step of U on this doubled scale. Its sign follows
    // `direction`, or with direction 0 the deviation itself, pulling z towards 0.
    double k = direction != 0 ? (direction > 0 ? 1 : -1) : (centred > 0 ? 1 : (centred < 0 ? -1 : 0));
    // Variance of twice U, reduced for ties. Ten untied sample-1 values before ten of sample 2
    // give s = 0 and centred = -100; with direction 0, k = -1 and the variance is 100 * 21 / 3 =
    // 700, so z = -99 / 26.46 = -3.74.
    double variance = n1 * n2 * (n + 1) * (1 - ties / f) / 3;
    return (centred - k) / std::sqrt(variance);
}

// ---------------------------------------------------------------------------
// Inverse error functions

namespace {

// Chebyshev coefficients (sum c0 + sum_k c_k T_k(t), c0 not halved) of
//   S1: erfinv(x) / x over |x| <= 0.8,        t = 3.125 x^2 - 1
//   S2: erfinv(x) / W for W up to 2.3021,      t = -1.5488130423732616 W + 2.565490123147816
//   S3: erfinv(x) / W for W up to 5.8770,      t = -0.5594576313298323 W + 2.2879157162633574
//   S4: erfinv(x) / W for W up to 26.27,       t = -9.199992358830151 / sqrt(W) + 2.7949908201245997
// with W = sqrt(-ln(1 - x^2)). Generated at 50 digits by
// scripts/gen_erfinv_series.py.
constexpr double kSeriesCoeffs[] = {
    // S1: 39 coefficients
    9.9288537661894082e-1,
    1.2046751614310449e-1,
    1.6078199342099945e-2,
    2.6867044371623158e-3,
    4.9963473023572629e-4,
    9.8898218599120441e-5,
    2.0391812763994434e-5,
    4.3272716177354219e-6,
    9.3808141285934068e-7,
    2.0673472086834274e-7,
    4.6159699105430008e-8,
    1.0416679702714622e-8,
    2.3715009995921222e-9,
    5.4392840684713897e-10,
    1.2554898640979872e-10,
    2.9138180366320149e-11,
    6.7949421808797185e-12,
    1.5912343331469282e-12,
    3.7402505852454032e-13,
    8.8208776242087008e-14,
    2.0865089772451069e-14,
    4.9488041038658226e-15,
    1.1766394739746984e-15,
    2.8038557245651505e-16,
    6.6950663841815171e-17,
    1.6016549539167282e-17,
    3.8382582730506208e-18,
    9.2128514924602496e-19,
    2.2146148490767168e-19,
    5.3309118790756997e-20,
    1.2848825299098699e-20,
    3.1006118769508785e-21,
    7.4906646817455903e-22,
    1.8115579267342975e-22,
    4.385464985068403e-23,
    1.0626387023165315e-23,
    2.5771475441033722e-24,
    6.255407384450542e-25,
    1.5195508643948853e-25,
    // S2: 27 coefficients
    9.1215880341755377e-1,
    -1.6266281867663696e-2,
    4.3355647294944547e-4,
    2.1443857007445923e-4,
    2.6257510757648118e-6,
    -3.0210910501037975e-6,
    -1.2406061836757172e-8,
    6.2406609299991753e-8,
    -5.4012479009578627e-10,
    -1.423207897531591e-9,
    3.4384028195530239e-11,
    3.3584870390015057e-11,
    -1.4584288516514105e-12,
    -8.1021742588294907e-13,
    5.2532408588006017e-14,
    1.9711540860766887e-14,
    -1.7494333820859991e-15,
    -4.8005966196093843e-16,
    5.5730300050378978e-17,
    1.1632606468006643e-17,
    -1.7262497125779907e-18,
    -2.7849697066635845e-19,
    5.2449277403257949e-20,
    6.5273365340749926e-21,
    -1.570655398446113e-21,
    -1.4772163422369696e-22,
    4.6481048533806844e-23,
    // S3: 38 coefficients
    9.5667970902049252e-1,
    -2.3107004309064907e-2,
    -4.3742360975084085e-3,
    -5.7650342265118553e-4,
    -1.0961022307092347e-5,
    2.5108547024644305e-5,
    1.056233606794776e-5,
    2.7544123300306408e-6,
    4.3248449832833806e-7,
    -2.0530336655208856e-8,
    -4.3891536665431756e-8,
    -1.76840095080882e-8,
    -3.9912890280463432e-9,
    -1.8693241245591961e-10,
    2.7292273967460917e-10,
    1.328172131565504e-10,
    3.183424844822914e-11,
    1.6700607751930079e-12,
    -2.0364649611530725e-12,
    -9.6484681279596828e-13,
    -2.1956727781227542e-13,
    -9.5689813009938791e-15,
    1.3703257223564549e-14,
    6.2538505420972706e-15,
    1.4584615270645891e-15,
    1.0781239974315074e-16,
    -7.0922997942681775e-17,
    -3.9141177057482598e-17,
    -1.116592042109243e-17,
    -1.577036143502583e-18,
    2.8531532995684877e-19,
    2.7166667980110139e-19,
    9.5777483020982302e-20,
    1.7683942192748847e-20,
    -9.821328118244888e-22,
    -2.0459941738506343e-21,
    -8.0162039811598839e-22,
    -1.6312104445498035e-22,
    // S4: 26 coefficients
    9.8857506406618931e-1,
    1.0857705184599479e-2,
    -1.7511651027627953e-3,
    2.1196993206563317e-5,
    1.566487140424351e-5,
    -5.1904168691031234e-7,
    -3.7135789742671781e-8,
    1.2174308662357452e-9,
    -1.7681155266134248e-10,
    -1.1937218255614455e-11,
    3.802505358315081e-13,
    -6.60188322347682e-14,
    -8.7917055154277696e-15,
    -3.5068693154460236e-16,
    -6.9722148309139779e-17,
    -1.0956792785959172e-17,
    -1.1536377704878642e-18,
    -1.3262233450588094e-19,
    -2.6392726012013854e-20,
    5.3506111936509105e-22,
    -2.2599778169959018e-21,
    9.5610705389248264e-22,
    -5.2410740417010374e-22,
    2.4970930444907847e-22,
    -1.1501507329743424e-22,
    4.9053182647979858e-23,
};

struct SeriesRange {
    int first;
    int last;
};

// Both bounds are inclusive indices into kSeriesCoeffs, so a change in the length of one series
// shifts all ranges after it; the assertion below checks only the total.
constexpr std::array<SeriesRange, 4> kSeriesFull = {{{0, 38}, {39, 65}, {66, 103}, {104, 129}}};
static_assert(sizeof(kSeriesCoeffs) / sizeof(double) == 130);

// Each series ends at its first coefficient below 2^-54 in magnitude; the
// terms after it are beneath double precision. Cut at compile time so that
// no thread ever writes the ranges.
constexpr std::array<SeriesRange, 4> trimSeries() {
    std::array<SeriesRange, 4> out = kSeriesFull;
    for (auto& r : out) {
        for (int i = r.first; i <= r.last; ++i) {
            double c = kSeriesCoeffs[i] < 0 ? -kSeriesCoeffs[i] : kSeriesCoeffs[i];
            if (c < 5.551115123125783e-17) {
                // The first small coefficient is itself kept. S1 stops at index 25 (1.6e-17), so
                // 26 of its 39 terms are evaluated.
                r.last = i;
                break;
            }
        }
    }
    return out;
}

constexpr std::array<SeriesRange, 4> kSeries = trimSeries();

// Clenshaw recurrence for c0 + sum c_k T_k(t).
double evalSeries(const SeriesRange& r, double t) {
    double b1 = 0, b2 = 0;
    // Runs from the highest term down and leaves c0 to the return line, since it is not halved.
    // With only c0 and c1 the loop sets b1 = c1 and the result is t * c1 + c0.
    for (int i = r.last; i > r.first; --i) {
        double b = 2 * t * b1 - b2 + kSeriesCoeffs[i];
        b2 = b1;
        b1 = b;
    }
    return t * b1 - b2 + kSeriesCoeffs[r.first];
}

// Each pair maps the W range of its series onto [-1, 1], where the Chebyshev sum holds, and
// belongs to the coefficients above. For S2, |x| = 0.8 gives W = 1.0108 and t = 1, while W =
// 2.3021 gives t = -1.
constexpr double kS2Slope = -1.5488130423732616, kS2Offset = 2.565490123147816;
constexpr double kS3Slope = -0.5594576313298323, kS3Offset = 2.2879157162633574;
constexpr double kS4Slope = -9.199992358830151, kS4Offset = 2.7949908201245997;

// t depends only on the square of a and the factor a restores the sign, so negative arguments need
// no special case; |a| = 0.8 gives t = 3.125 * 0.64 - 1 = 1.
double centralSeries(double a) { return a * evalSeries(kSeries[0], 3.125 * a * a - 1); }

}  // namespace

// Evaluates one series at a given t without choosing a range. The result is still a ratio: the
// caller multiplies by x for series 0 and by W for the others.
double erfinvSeries(int series, double t) {
    if (series < 0 || series >= static_cast<int>(kSeries.size())) return std::numeric_limits<double>::quiet_NaN();
    return evalSeries(kSeries[series], t);
}

double erfinv(double x) {
    double ax = std::fabs(x);
    if (ax >= 1 || x == 0) return 0;
    if (ax <= 0.8) return centralSeries(x);
    // The product form keeps the digits that 1 - x * x would lose near 1. At 0.9975 W is 2.3021,
    // the end of the S2 range, which is why the choice below switches there.
    double w = std::sqrt(-std::log((1 - ax) * (1 + ax)));
    double r = ax <= 0.9975 ? w * evalSeries(kSeries[1], kS2Slope * w + kS2Offset)
                            : w * evalSeries(kSeries[2], kS3Slope * w + kS3Offset);
    return std::copysign(r, x);
}

double erfcinv(double x) {
    if (x == 1) return 0;
    double a = 1 - x;
    if (std::fabs(a) <= 0.8) return centralSeries(a);
    // x * (2 - x) equals 1 - (1 - x)^2 without going through a, which rounds to 1 for an x such as
    // 1e-20 and would lose it entirely.
    double w = std::sqrt(-std::log(x * (2 - x)));
    // Distance to the nearer end of (0, 2). The limits below are the ends of the series ranges: y
    // = 0.0025 corresponds to W = 2.3021 and y = 5e-16 to W = 5.877.
    double y = std::min(x, 2 - x);
    double r;
    if (y >= 0.0025)
        r = w * evalSeries(kSeries[1], kS2Slope * w + kS2Offset);
    else if (y >= 5e-16)
        r = w * evalSeries(kSeries[2], kS3Slope * w + kS3Offset);
    else
        r = w * evalSeries(kSeries[3], kS4Slope / std::sqrt(w) + kS4Offset);
    // The function is odd around x = 1, so the magnitude comes from y and W and the sign from a:
    // positive below 1, negative above.
    return std::copysign(r, a);
}
