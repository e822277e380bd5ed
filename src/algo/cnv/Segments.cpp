/*
 * Cuts the log2 copy ratios of ordered targets into segments of equal level by circular binary
 * segmentation. Segments::prepare readies the values, the noise estimate and the stopping
 * boundary, and must run before segment, which calls findChangePoints per contig run. That
 * function recursively takes the strongest arc of a range and tests it by permutation, in part
 * through a tail formula. Calling, the segment file and the joint segments build on the resulting
 * pieces. The generator segmentsRandom and the table stopBoundary are shared by the whole process,
 * so the order of draws belongs to the result.
 */
#include "algo/cnv/Segments.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "algo/cnv/CnvDebug.h"
#include "algo/cnv/MTRandom.h"
#include "algo/cnv/OrderStatistics.h"
#include "algo/cnv/TableLine.h"
#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "base/coop/thread_coop.h"

// A triangular table: row i, counted from 1, has i entries and starts at index i (i - 1) / 2, so
// row 3 is at 3 .. 5. computeStopBoundary writes it and permutationTest reads it, across all
// Segments objects.
std::vector<int32_t> stopBoundary;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kBoundarySteps = 1000;

// Natural log of n!. lgamma_r, unlike lgamma, leaves the global signgam
// alone; the boundary takes its own terms rather than the shared log10
// tables, whose size depends on which algos grew them, so that one sample's
// segments are the same in every run.
double lnFactorial(int n) {
    int sign;
    return lgamma_r(n + 1.0, &sign);
}

double lnChoose(int a, int b) {
    // An impossible choice has zero ways; minus infinity lets it vanish once the exponential is
    // taken.
    if (a < b) return -kInf;
    return lnFactorial(a) - lnFactorial(b) - lnFactorial(a - b);
}

// One term of the row error: exp of the logarithms `logs` of binomials, of
// the plain `factors` and of the tail binomial, minus the log of the number
// of placements. A zero factor or an impossible binomial makes it 0.
double boundaryTerm(std::initializer_list<double> logs, std::initializer_list<double> factors, double tail,
                    double total) {
    double fromLogs = 0;
    for (double l : logs) fromLogs += l;
    double fromFactors = 0;
    for (double f : factors) {
        if (f <= 0) return 0;
        fromFactors += std::log(f);
    }
    const double s = fromLogs + fromFactors + tail;
    if (s == -kInf) return 0;
    return std::exp(s - total);
}

// The strength of an arc of `length` values whose partial sums differ by d,
// among n: d^2 n / (length (n - length)).
inline double strength(double d, int n, int length) { return d * d * n / (static_cast<double>(length) * (n - length)); }

// The block b (0-based) of nb over n indexes ends here: round(b n / nb) - 1,
// half away from zero.
inline int blockEndOf(int b, int n, int nb) {
    // For n = 10 and nb = 3 the ends are 2, 6 and 9, so the blocks are 0-2, 3-6 and 7-9. The last
    // block ends at n - 1 for every nb.
    return static_cast<int>(std::round(static_cast<double>(b + 1) * n / nb) - 1);
}

}  // namespace

// Counts the complete rows: a table of 6 entries has 1 + 2 + 3, so three rows.
int stopBoundaryRows() {
    int rows = 0;
    while (static_cast<size_t>(rows + 1) * (rows + 2) / 2 <= stopBoundary.size()) ++rows;
    return rows;
}

// The probability of at most x marked items among `drawn` taken without replacement from `total`.
// Just one term is computed from factorials; the others follow from it by the ratio of
// neighbouring terms.
double hypergeometricCdf(int x, int marked, int drawn, int total) {
    const int lowest = std::max(0, marked + drawn - total);
    const int highest = std::min(marked, drawn);
    if (x < lowest) return 0;
    if (x >= highest) return 1;
    const int other = total - marked;
    auto lnPmf = [&](int k) { return lnChoose(marked, k) + lnChoose(other, drawn - k) - lnChoose(total, drawn); };
    // Terms fall away from the mode: sum the side of x that does not hold
    // it, from x outwards, until they no longer change the sum.
    const double mode = (marked + 1.0) * (drawn + 1.0) / (total + 2.0);
    if (x < mode) {
        double term = std::exp(lnPmf(x));
        double sum = term;
        for (int k = x; k > lowest && term > sum * 1e-18; --k) {
            // The ratio of the term at k - 1 to the term at k. For 2 marked, 3 drawn of 5 and x =
            // 1 the first term is 0.6, the ratio 1 / 6, the next term 0.1 and the result 0.7.
            term *=
                static_cast<double>(k) * (other - drawn + k) / (static_cast<double>(marked - k + 1) * (drawn - k + 1));
            sum += term;
        }
        return std::min(sum, 1.0);
    }
    // At or above the mode the terms beyond x are the small ones: they are summed and taken from
    // 1, with the clamp at 0 against rounding.
    double term = std::exp(lnPmf(x + 1));
    double sum = term;
    for (int k = x + 1; k < highest && term > sum * 1e-18; ++k) {
        term *= static_cast<double>(marked - k) * (drawn - k) / (static_cast<double>(k + 1) * (other - drawn + k + 1));
        sum += term;
    }
    return std::max(0.0, 1.0 - sum);
}

// Bisects for the smallest number of permutations at which seeing no more than x of the `ones`
// exceedances has probability eta or less. The probability must fall as the number grows, and `hi`
// is taken to qualify without a test. With nperm = 100, ones = 1, x = 0 and eta = 0.055 the
// probability is 1 - mid / 100, so the answer is 95.
int boundarySearch(int lo, int hi, int ones, int nperm, int x, double eta) {
    while (hi - lo >= 2) {
        const int mid = (lo + hi) / 2;
        // Once fewer permutations remain than there are exceedances left to place, x or fewer
        // cannot happen, and the distribution need not be evaluated.
        const double c = x < ones + mid - nperm ? 0.0 : hypergeometricCdf(x, ones, mid, nperm);
        if (c <= eta)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

double boundaryExceedance(int nperm, int ones, int32_t* row, double eta) {
    // Entry k is the number of permutations after which k - 1 exceedances are few enough to stop.
    // It cannot lie before the entry for one exceedance fewer, so each search starts just past the
    // previous result.
    for (int k = 1; k <= ones; ++k)
        row[k - 1] = boundarySearch(k == 1 ? 1 : row[k - 2] + 1, nperm, ones, nperm, k - 1, eta);
    // b(k) is the k-th entry, 1-based. The placements of `ones` exceedances
    // that first fall behind the row at entry k: W_k ways to place the first
    // k - 1 (only the last three steps of the row followed) times the ways
    // to place the rest after b(k).
    auto b = [row](int k) { return static_cast<double>(row[k - 1]); };
    const double total = lnChoose(nperm, ones);
    const double ln2 = std::log(2.0);
    double p = 0;
    for (int k = 1; k <= ones; ++k) {
        const double tail = lnChoose(nperm - row[k - 1], ones - k + 1);
        // For the first three entries the ways to place the earlier exceedances are written out.
        // For k = 3 either both fall within b(1), which is b(1) (b(1) - 1) / 2 ways, or one does
        // and the other falls between b(1) and b(2).
        if (k == 1) {
            p += boundaryTerm({}, {}, tail, total);
        } else if (k == 2) {
            p += boundaryTerm({}, {b(1)}, tail, total);
        } else if (k == 3) {
            p += boundaryTerm({-ln2}, {b(1), b(1) - 1}, tail, total);
            p += boundaryTerm({}, {b(1), b(2) - b(1)}, tail, total);
        } else {
            // c3 is b(k - 3) and d the step from there to b(k - 2). The four terms place the k - 1
            // earlier exceedances: all within c3; all but one, with the last anywhere up to b(k -
            // 1); all but two, with one in each of the two later steps; or all but two, with both
            // in the step d.
            const int c3 = row[k - 4];
            const double d = b(k - 2) - c3;
            p += boundaryTerm({lnChoose(c3, k - 1)}, {}, tail, total);
            p += boundaryTerm({lnChoose(c3, k - 2)}, {b(k - 1) - c3}, tail, total);
            p += boundaryTerm({lnChoose(c3, k - 3)}, {d, b(k - 1) - b(k - 2)}, tail, total);
            p += boundaryTerm({lnChoose(c3, k - 3), -ln2}, {d, d - 1}, tail, total);
        }
    }
    return p;
}

// ---- Segments ----

Segments::Segments(std::vector<const Target*> targetList, const double* inputValues)
    : n(static_cast<int>(targetList.size())), targets(std::move(targetList)), input(inputValues) {
    // The working copy gets transformed and smoothed while `input` keeps pointing at the caller's
    // array, which must live as long as this object. Without input the values stay empty, and
    // whoever builds the object has to fill them before prepare.
    if (input) values.assign(input, input + n);
}

Segments::~Segments() = default;

void Segments::setParameters(int minTargets, int permutations, int longestShortArc, int hybridMinimum,
                             const std::string& undo, double significance, double boundaryError, double trimFraction,
                             double prune, double undoSD) {
    min_target_per_segment = minTargets;
    nperm = permutations;
    kmax = longestShortArc;
    nmin = hybridMinimum;
    undo_splits = undo;
    alpha = significance;
    boundary_error_rate = boundaryError;
    trim = trimFraction;
    undo_prune = prune;
    undo_SD = static_cast<int>(undoSD);
}

int Segments::boundaryRows() const { return static_cast<int>(boundaryRows(nperm, alpha)); }

// A test tolerates at most floor(nperm alpha) exceedances and reads the row one past that number:
// 1000 permutations at alpha 0.25 need 251 rows.
long long Segments::boundaryRows(int nperm, double alpha) {
    return static_cast<long long>(std::floor(nperm * alpha)) + 1;
}

// The steps depend on each other in this order: the transform may drop targets, so contig runs are
// counted after it; smoothing must not look across a contig edge and needs the runs; the noise
// estimate is taken from the smoothed values.
void Segments::prepare(bool smooth, bool logTransform) {
    if (static_cast<int>(values.size()) != n)
        throw std::logic_error(name + ": " + std::to_string(n) + " targets but " + std::to_string(values.size()) +
                               " values to segment");
    if (logTransform) toLog2();
    const size_t firstRun = contigRuns.size();
    // A run is a stretch of neighbouring targets on one contig. A contig that comes back later in
    // the list starts a new run.
    for (int i = 0; i < n; ++i) {
        if (contigRuns.size() > firstRun && contigRuns.back().first == targets[i]->contig)
            ++contigRuns.back().second;
        else
            contigRuns.emplace_back(targets[i]->contig, 1);
    }
    if (smooth && n > 0) smoothOutliers();
    trimmed_sd = trimmedSD(-1);
    // A later object whose tests tolerate more exceedances would read past
    // the rows the first one needed.
    if (n > 0 && stopBoundaryRows() < boundaryRows()) computeStopBoundary();
}

void Segments::toLog2() {
    if (std::all_of(values.begin(), values.end(), [](double v) { return v > 0.0; })) {
        for (double& v : values) v = std::log2(v);
        return;
    }
    // Values that are not above 0, NaN included, have no logarithm and are taken out together with
    // their targets, so both lists stay aligned. {2, 0, 8} becomes {1, 3} with the first and third
    // target, and n drops to 2.
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        if (!(values[i] > 0.0)) continue;
        values[kept] = std::log2(values[i]);
        targets[kept] = targets[i];
        ++kept;
    }
    n = kept;
    values.resize(n);
    targets.resize(n);
}

// Pulls a value that is far from each neighbour in its window, and on one side of them all,
// towards the window's median. Windows are cut off at the ends of the contig run.
void Segments::smoothOutliers() {
    const double s = trimmedSD(0.025);
    const double far = outlier_sd_multiple * s;
    const double pull = smoothing_sd_multiple * s;
    const int half = smoothing_half_window;
    // Results go to a copy, so that every window sees the original values and not neighbours that
    // were already pulled in.
    std::vector<double> smoothed(values);
    std::vector<double> window;
    int first = 0;
    for (const auto& run : contigRuns) {
        const int last = std::min(first + run.second, n) - 1;
        for (int i = first; i <= last; ++i) {
            const int from = std::max(first, i - half), to = std::min(last, i + half);
            const double x = values[i];
            double below = 100 * far, above = 100 * far;  // smallest x - neighbour, neighbour - x
            bool near = false;
            for (int j = from; j <= to && !near; ++j) {
                if (j == i) continue;
                if (std::fabs(x - values[j]) <= far) {
                    near = true;
                } else {
                    below = std::min(below, x - values[j]);
                    above = std::min(above, values[j] - x);
                }
            }
            // One neighbour within `far` clears the value. So do neighbours on both sides of it:
            // then x - neighbour and neighbour - x each have a negative minimum.
            if (near || (below <= 0 && above <= 0)) continue;
            window.assign(values.begin() + from, values.begin() + to + 1);
            std::sort(window.begin(), window.end());
            const size_t size = window.size();
            const double med = size % 2 ? window[size / 2] : (window[size / 2 - 1] + window[size / 2]) / 2;
            // A positive `above` means that all neighbours are higher, so the value is set below
            // the median, otherwise above it. With far = 1 and pull = 0.5 the 5 in the window 0.1,
            // 0.2, 5, 0.1, 0.2 becomes 0.2 + 0.5 = 0.7.
            smoothed[i] = above > 0 ? med - pull : med + pull;
        }
        first = last + 1;
    }
    values = std::move(smoothed);
}

// Estimates the noise from the differences of neighbouring values, which a change of level
// disturbs at one place alone. The largest 2t share of them is left out and the loss made good by
// a factor. A negative t stands for the configured `trim`; the share used must lie strictly
// between 0 and 0.5.
double Segments::trimmedSD(double t) const {
    if (t < 0) t = trim;
    const boost::math::normal_distribution<double> normal;
    const double q = boost::math::quantile(normal, 1 - t);
    // The variance of a standard normal cut off at -q and q, by the midpoint rule over 10000
    // strips. It is below 1, and its inverse scales the trimmed estimate back up.
    double c = 0;
    for (int k = 0; k < 10000; ++k) {
        const double z = -q + (2 * k + 1) * q / 10000;
        c += boost::math::pdf(normal, z) * z * z / (1 - 2 * t) * 2 * q / 10000;
    }
    const double factor = 1 / c;
    // For n = 101 and t = 0.025 the 95 smallest of the 100 differences are kept.
    const long keep = std::lround((n - 1) * (1 - 2 * t));
    std::vector<double> differences;
    for (int i = 0; i + 1 < n; ++i) differences.push_back(std::fabs(values[i + 1] - values[i]));
    std::sort(differences.begin(), differences.end());
    // The difference of two independent values has twice their variance, hence the factor 0.5.
    double v = 0;
    for (long k = 0; k < keep && k < static_cast<long>(differences.size()); ++k)
        v += differences[k] * differences[k] * 0.5 / keep;
    return std::sqrt(factor * v);
}

// Replaces the shared table, not a member, which is why it can be const. boundaryExceedance fills
// the row it is given while it computes the error, so a row is whatever its last evaluation left
// there.
void Segments::computeStopBoundary() const {
    const int permutations = nperm;
    const double eta = boundary_error_rate;
    const int rows = boundaryRows();
    stopBoundary.assign(static_cast<size_t>(rows) * (rows + 1) / 2, 0);
    // With one exceedance in 1000 permutations and an error rate of 0.25, stopping after 750 clean
    // permutations errs when the exceedance falls in the remaining 250.
    stopBoundary[0] = permutations - static_cast<int>(permutations * eta);
    // Carried from row to row: each search opens its bracket around the level found for the row
    // before, from 0.25 to 1.1 times that level.
    double eta0 = eta;
    for (int i = 2; i <= rows; ++i) {
        int32_t* row = stopBoundary.data() + static_cast<size_t>(i) * (i - 1) / 2;
        double high = 1.1 * eta0;
        double pHigh = boundaryExceedance(permutations, i, row, high);
        double low = 0.25 * eta0;
        double pLow = boundaryExceedance(permutations, i, row, low);
        // The error level whose row errs with probability eta, by false
        // position. Equal errors at both ends leave nothing to interpolate
        // (the rows between them are the same): the row at `low` stands. A
        // low end whose error lies within rounding of eta moves by a few
        // units in the last place per step and would never close the
        // bracket (100 permutations at an error rate of 0.2 do this): the
        // search then stops after kBoundarySteps evaluations, far more than
        // any converging row takes (at most a few dozen), with the row of
        // the last one.
        for (int step = 0; step < kBoundarySteps && (high - low) / low > 0.01 && pHigh != pLow; ++step) {
            // Linear interpolation between the ends: errors of 0.03 at level 0.02 and 0.07 at
            // level 0.04 with a target of 0.05 give 0.03 as the next level.
            eta0 = low + (high - low) * (eta - pLow) / (pHigh - pLow);
            const double p0 = boundaryExceedance(permutations, i, row, eta0);
            if (p0 > eta) {
                high = eta0;
                pHigh = p0;
            } else {
                low = eta0;
                pLow = p0;
            }
        }
    }
}

// ---- Segment ----

Segment::Segment(const Segment& other)
    : SegmentParameters(other),
      contig(other.contig),
      owner(other.owner),
      start(other.start),
      end(other.end),
      count(other.count),
      statistic(other.statistic),
      tss(other.tss),
      values(other.values),
      mean(other.mean),
      sum(other.sum),
      median(other.median),
      hybrid(other.hybrid),
      hybrid_delta(other.hybrid_delta),
      tail_grid_points(other.tail_grid_points),
      tail_tolerance(other.tail_tolerance),
      call(other.call) {}

// A new range with the parameters of `other` but with values read from the owner. Those of `other`
// may be centred around a different mean by now.
Segment::Segment(const Segment& other, int a, int b)
    : SegmentParameters(other), contig(other.contig), owner(other.owner), start(a), end(b), count(b - a) {
    copyOwnerRange();
}

Segment::Segment(std::string name, int a, int b, Segments* from)
    : contig(std::move(name)), owner(from), start(a), end(b), count(b - a) {
    adoptParameters(*owner);
    copyOwnerRange();
}

Segment::Segment(std::string name, int a, int b, Segments* from, std::vector<double> range)
    : contig(std::move(name)), owner(from), start(a), end(b), count(b - a), values(std::move(range)) {
    // A null owner is accepted on this path, as the values come with the call; the parameters then
    // keep their defaults until adoptParameters is called.
    if (owner) adoptParameters(*owner);
}

void Segment::adoptParameters(const SegmentParameters& from) { static_cast<SegmentParameters&>(*this) = from; }

void Segment::copyOwnerRange() {
    // An empty range (a joint segment without sites is [-1, -1)) copies
    // nothing.
    if (count <= 0 || owner->values.empty()) {
        values.clear();
        return;
    }
    values.assign(owner->values.begin() + start, owner->values.begin() + end);
}

// A range that just loses its right part keeps its values as a valid prefix, so `values` can be
// longer than `count` and readers must go by `count`. A moved start or a larger end needs a fresh
// copy from the owner. The kept prefix may still be centred around the old mean; center takes out
// what is left.
void Segment::setRange(int a, int b) {
    const bool replace = a != start || b > end;
    start = a;
    end = b;
    count = b - a;
    if (replace) copyOwnerRange();
}

// Must run before the arc statistics: they rely on partial sums that end at 0 and on tss, the sum
// of squares about the mean. A permutation changes neither, so the permuted copies are not centred
// again.
void Segment::center() {
    if (count > 0) {
        double total = 0;
        for (int i = 0; i < count; ++i) total += values[i];
        const double m = total / count;
        tss = 0;
        for (int i = 0; i < count; ++i) {
            values[i] -= m;
            tss += values[i] * values[i];
        }
    } else {
        tss = 0;
    }
    hybrid = pvalue_method == "hybrid" && nmin < count;
    // The share of the range that the short arcs cover: kmax = 25 and 260 values give 0.1. Arcs up
    // to kmax are tested by permutation, longer ones by hybridTailProbability.
    if (hybrid) hybrid_delta = (kmax + 1.0) / count;
}

// About sqrt(n) blocks balance the number of block pairs against the work within a pair: 100
// values make 10 blocks. Up to 49 values one block serves.
int Segment::maxArcBlockCount(int n) {
    if (n <= 49) return 1;
    return static_cast<int>(std::lround(std::sqrt(static_cast<float>(n))));
}

// The partial sums of the values and their partition into `blocks` blocks
// with each block's extremes (the first index of each on ties).
void Segment::partition(int blocks) {
    ArcScratch& w = scratch_;
    const int n = count;
    // sums[i] includes value i, so the difference sums[j] - sums[i] is the total of the values i +
    // 1 .. j. The scratch vectors keep their capacity between permutations. At least one value per
    // block is needed, or a block would be empty.
    w.sums.resize(n);
    double s = 0;
    for (int i = 0; i < n; ++i) {
        s += values[i];
        w.sums[i] = s;
    }
    w.blockStart.resize(blocks);
    w.blockEnd.resize(blocks);
    w.blockMin.resize(blocks);
    w.blockMax.resize(blocks);
    w.minAt.resize(blocks);
    w.maxAt.resize(blocks);
    int from = 0;
    for (int b = 0; b < blocks; ++b) {
        const int to = blockEndOf(b, n, blocks);
        w.blockStart[b] = from;
        w.blockEnd[b] = to;
        double lo = w.sums[from], hi = w.sums[from];
        int loAt = from, hiAt = from;
        for (int i = from + 1; i <= to; ++i) {
            if (w.sums[i] < lo) {
                lo = w.sums[i];
                loAt = i;
            }
            if (w.sums[i] > hi) {
                hi = w.sums[i];
                hiAt = i;
            }
        }
        w.blockMin[b] = lo;
        w.blockMax[b] = hi;
        w.minAt[b] = loAt;
        w.maxAt[b] = hiAt;
        from = to + 1;
    }
}

// Turns the sum of squares explained by the best arc into a squared two-sample t statistic. For
// best = 6, tss = 10 and n = 10 the residual variance is 4 / 8 and the result 12. When almost
// nothing is left over, the residual sum is taken as 1 to avoid dividing by about 0.
double Segment::arcStatistic(double best) const {
    const int n = count;
    if (tss <= best + 0.0001) return (n - 2) * best;
    return best / ((tss - best) / (n - 2));
}

// Finds the strongest arc without trying every pair of ends. Block pairs whose upper bound is
// below the best arc so far are dropped; the others are scanned length by length, most promising
// first. The arc found is returned through the pointers as partial-sum indexes, either of which
// may be null when just the statistic is wanted, as in the permutations.
double Segment::maxArcStatistic(int* arcFrom, int* arcTo) {
    ArcScratch& w = scratch_;
    const int n = count;
    const int mw = min_target_per_segment;
    const int nb = maxArcBlockCount(n);
    partition(nb);
    const std::vector<double>& sums = w.sums;

    // The sums of centred values end at 0, so 0 at index n - 1 is a genuine starting point for
    // both extremes.
    double lowest = 0, highest = 0;
    int lowestAt = n - 1, highestAt = n - 1;
    for (int b = 0; b < nb; ++b) {
        if (w.blockMin[b] < lowest) {
            lowest = w.blockMin[b];
            lowestAt = w.minAt[b];
        }
        if (w.blockMax[b] > highest) {
            highest = w.blockMax[b];
            highestAt = w.maxAt[b];
        }
    }
    int from = std::min(lowestAt, highestAt), to = std::max(lowestAt, highestAt);
    double best = 0;
    // Constant values leave no arc at all: best stays 0 and both ends stay at n - 1, which
    // findChangePoints recognises by the small statistic.
    if (highest - lowest > 0) {
        // The arc between the global extremes, whatever its length, is the
        // first candidate and the bar the block pairs must reach.
        best = strength(highest - lowest, n, to - from);
        w.pairs.clear();
        // Every pair at most; reserved whole so that a later permutation that
        // retains more pairs does not grow it.
        w.pairs.reserve(static_cast<size_t>(nb) * (nb + 1) / 2);
        int order = 0;
        for (int a = 0; a < nb; ++a) {
            for (int b = a; b < nb; ++b) {
                // The limits keep both the arc and its complement at min_target_per_segment values
                // or more.
                const int longest = std::min(w.blockEnd[b] - w.blockStart[a], n - mw);
                const int shortest = std::max(a == b ? 1 : w.blockStart[b] - w.blockEnd[a], mw);
                const double e = std::fabs(w.blockMax[a] - w.blockMin[b]);
                const double f = std::fabs(w.blockMax[b] - w.blockMin[a]);
                const double m = std::max(e, f);
                // No arc of the pair can beat its largest possible difference over the smallest
                // length (n - length). That product is least at one of the two extreme lengths:
                // for n = 100 and lengths 10 to 40 it is min(40 * 60, 10 * 90) = 900.
                const double bound = m * m * n /
                                     std::min(static_cast<double>(longest) * (n - longest),
                                              static_cast<double>(shortest) * (n - shortest));
                // Written as a negation so that a NaN bound drops the pair too.
                if (!(bound >= best)) continue;
                int length;
                double representative;
                if (f > e) {
                    length = std::abs(w.maxAt[b] - w.minAt[a]);
                    representative = strength(f, n, length);
                } else {
                    length = std::abs(w.minAt[b] - w.maxAt[a]);
                    representative = strength(e, n, length);
                }
                // A flat block has both extremes at one index, which gives 0 / 0. Minus infinity
                // puts such a pair last, where NaN would break the ordering of the sort.
                if (std::isnan(representative)) representative = -kInf;
                w.pairs.push_back({bound, representative, order++, a, b, shortest, longest, length});
            }
        }
        // Strong representatives come first so that `best` rises early and more pairs fall to
        // their bound. `order` settles ties, which makes the result independent of how std::sort
        // treats equals.
        std::sort(w.pairs.begin(), w.pairs.end(), [](const ArcScratch::BlockPair& x, const ArcScratch::BlockPair& y) {
            return x.representative > y.representative || (x.representative == y.representative && x.order < y.order);
        });
        for (const ArcScratch::BlockPair& pair : w.pairs) {
            // `best` may have grown since the pair was stored, so the bound is tested again.
            if (pair.bound < best) continue;
            const int sa = w.blockStart[pair.first], ea = w.blockEnd[pair.first];
            const int sb = w.blockStart[pair.second], eb = w.blockEnd[pair.second];
            auto scan = [&](int k) {
                // The starts i for which i lies in the first block and i + k in the second; an
                // empty range leaves `widest` at -1.
                const int lo = std::max(sa, sb - k), hi = std::min(ea, eb - k);
                double widest = -1;
                int widestAt = lo;
                for (int i = lo; i <= hi; ++i) {
                    const double d = std::fabs(sums[i + k] - sums[i]);
                    if (d > widest) {
                        widest = d;
                        widestAt = i;
                    }
                }
                if (widest < 0) return;
                const double s = strength(widest, n, k);
                // Among equally strong arcs the first one found stays.
                if (s > best) {
                    best = s;
                    from = widestAt;
                    to = widestAt + k;
                }
            };
            // Lengths strictly between the representative arc's and its
            // complement's are bounded by the representative arc itself.
            const int rep = std::min(pair.length, n - pair.length);
            // With n = 100 and a representative of length 70, rep is 30: lengths up to 30 are
            // scanned here and lengths from 70 upwards below, while 31 to 69 are skipped.
            if (2 * pair.shortest <= n && pair.shortest <= rep)
                for (int k = pair.shortest; k <= rep; ++k) scan(k);
            if (pair.longest >= n - rep && 2 * pair.longest >= n)
                for (int k = pair.longest; k >= n - rep; --k) scan(k);
        }
    }
    if (arcFrom) *arcFrom = from;
    if (arcTo) *arcTo = to;
    return arcStatistic(best);
}

// Wraps the strongest arc as a segment of its own, holding a part of the centred values.
// Partial-sum indexes 2 and 5 mean values 3, 4 and 5, so both ends move by one to give the
// half-open range start + 3 .. start + 6. The arc may reach the end of the parent but not its
// first value.
std::unique_ptr<Segment> Segment::findMaxArc() {
    int from = 0, to = 0;
    const double t = maxArcStatistic(&from, &to);
    auto arc = std::make_unique<Segment>(contig, start + from + 1, start + to + 1, owner,
                                         std::vector<double>(values.begin() + from + 1, values.begin() + to + 1));
    arc->adoptParameters(*this);
    arc->statistic = t;
    return arc;
}

// The strongest arc of at most K values, counting arcs that wrap around the end. Each block has at
// least K values, so such an arc lies within one block or crosses a single seam: 260 values with K
// = 25 make 10 blocks of 26.
double Segment::shortArcStatistic(int K) {
    ArcScratch& w = scratch_;
    const int n = count;
    const int mw = min_target_per_segment;
    const int nb = std::max(1, n / K);
    partition(nb);
    const std::vector<double>& sums = w.sums;
    double best = 0;
    // The largest strength of the arcs of `length` values that start at
    // partial-sum indexes from .. to.
    auto widest = [&](int from, int to, int length, int span) {
        // `span` is the distance between the two sums and `length` the size that enters the
        // strength; they differ for wrapped arcs alone.
        double d = 0;
        for (int t = from; t <= to; ++t) d = std::max(d, std::fabs(sums[t + span] - sums[t]));
        best = std::max(best, strength(d, n, length));
    };
    for (int b = 0; b < nb; ++b) {
        // The arc between a block's own extremes is a cheap first candidate. A high `best` at the
        // start lets the loops below end early.
        const int f = std::abs(w.maxAt[b] - w.minAt[b]);
        if (mw <= f && f <= K) best = std::max(best, strength(w.blockMax[b] - w.blockMin[b], n, f));
    }
    auto inside = [&](int b) {
        const double range = w.blockMax[b] - w.blockMin[b];
        for (int length = mw; length <= K; ++length) {
            // For a fixed difference the strength falls as the length grows towards n / 2, so once
            // the block's range cannot reach `best`, longer arcs cannot either.
            if (best > strength(range, n, length)) break;
            widest(w.blockStart[b], w.blockEnd[b] - length, length, length);
        }
    };
    inside(0);
    // Arcs that wrap around the end: complements of `length` values.
    {
        const double e =
            std::max(std::fabs(w.blockMax[nb - 1] - w.blockMin[0]), std::fabs(w.blockMax[0] - w.blockMin[nb - 1]));
        for (int length = mw; length <= K; ++length) {
            if (strength(e, n, length) < best) break;
            // For n = 10 and length 3 the pairs of sums are 0 and 7, 1 and 8, 2 and 9. Each
            // encloses 7 values, and the other 3 form the wrapped arc.
            widest(0, length - 1, length, n - length);
        }
    }
    for (int b = 1; b < nb; ++b) {
        inside(b);
        const double e =
            std::max(std::fabs(w.blockMax[b - 1] - w.blockMin[b]), std::fabs(w.blockMax[b] - w.blockMin[b - 1]));
        const int seam = w.blockEnd[b - 1];
        for (int length = mw; length <= K; ++length) {
            if (best > strength(e, n, length)) break;
            // Arcs that start at or before the seam and end after it: with the seam at 25 and
            // length 3 the starts are 23 to 25 and the ends 26 to 28.
            widest(seam + 1 - length, seam, length, length);
        }
    }
    return arcStatistic(best);
}

void Segment::shuffle(const double* source) { shuffle(source, segmentsRandom); }

void Segment::shuffle(const double* source, MTRandom& random) {
    if (static_cast<int>(values.size()) < count) values.resize(count);
    // A null source, or the segment's own array, means shuffling the values as they stand.
    if (source && source != values.data()) std::copy(source, source + count, values.begin());
    // Runs down to k = 0 although that step moves nothing: a shuffle then spends exactly `count`
    // draws, on which permutationTest relies when it moves its generators ahead.
    for (int k = count - 1; k >= 0; --k) {
        const int j = static_cast<int>(random.nextUniform() * (k + 1));
        if (j < k) std::swap(values[k], values[j]);
    }
}

// Tests a single change point between the first `left` and the next `right` values of x. The share
// of permutations whose smaller side deviates from the overall mean at least as much as observed
// is returned.
double Segment::permutationPValue(int left, int right, const double* x) {
    // A side of one value cannot support a change point; 1 rejects it without spending draws.
    if (left == 1 || right == 1) return 1.0;
    const int n = left + right;
    std::vector<double>& p = scratch_.permuted;
    p.assign(x, x + n);
    double firstSum = 0, secondSum = 0, squares = 0;
    for (int i = 0; i < left; ++i) firstSum += x[i];
    for (int i = left; i < n; ++i) secondSum += x[i];
    for (int i = 0; i < n; ++i) squares += x[i] * x[i];
    const double mean = (firstSum + secondSum) / n;
    const double q = squares - n * mean * mean;
    // The smaller side is enough, because the overall mean fixes the other one, and it needs fewer
    // draws per permutation.
    const int m = left <= right ? left : right;
    const double s = left <= right ? firstSum : secondSum;
    // Lowered a little so that a permutation equal to the observed split,
    // up to rounding, counts as at least as extreme.
    const double d = 0.99999 * std::fabs(s / m - mean);
    double t = d * d * m * n / (n - m);
    // The squared t statistic of the split. Above 25 with at least 10 values on the smaller side
    // the result is taken as 0, again without draws, which shifts what later tests draw.
    t = t / ((q - t) / (n - 2));
    if (t > 25 && m > 9) return 0.0;
    int extreme = 0;
    for (int permutation = 0; permutation < nperm; ++permutation) {
        double sigma = 0;
        // A partial shuffle: just the last m places are drawn, since their sum is all that counts.
        // The array is not restored between permutations; any starting order gives an equally
        // random choice.
        for (int k = n - 1; k >= n - m; --k) {
            const int j = static_cast<int>(segmentsRandom.nextUniform() * (k + 1));
            std::swap(p[k], p[j]);
            sigma += p[k];
        }
        if (std::fabs(sigma / m - mean) >= d) ++extreme;
    }
    return static_cast<double>(extreme) / nperm;
}

// ---- The change-point search ----

std::mutex& copyNumberLock() {
    static std::mutex lock;
    return lock;
}

// Puts back both pieces of process-wide state. With an empty table the next prepare on a non-empty
// object computes the boundary anew.
void resetSegmentationForTests() {
    segmentsRandom = MTRandom(25);
    stopBoundary.clear();
}

namespace {

// lambda(x) of the tail approximation: ln 2 - 2 ln x less the terms
// 2 Phi(-x sqrt(k) / 2) / k, added in batches of doubling length until a
// batch changes the sum by less than `tolerance` of it.
double tailLambda(double x, double tolerance) {
    // Near 0 the series converges ever more slowly, and this straight line stands in for it.
    if (x <= 0.01) return -0.583 * x;
    // In double precision: the series takes thousands of terms per grid
    // point for small x, and Boost's default promotion to long double made
    // them nine tenths of a whole-exome segmentation.
    using DoublePolicy = boost::math::policies::policy<boost::math::policies::promote_double<false>>;
    const boost::math::normal_distribution<double, DoublePolicy> normal;
    auto batch = [&](int from, int to) {
        double sum = 0;
        for (int k = from; k <= to; ++k)
            sum += 2 * boost::math::cdf(normal, -x * std::sqrt(static_cast<double>(k)) / 2) / k;
        return sum;
    };
    double before = std::log(2.0) - 2 * std::log(x);
    double lambda = before - batch(1, 2);
    // The batches run over k = 3-4, 5-8, 9-16 and so on. Each starts where the last one ended, so
    // no term is counted twice.
    for (int from = 3, to = 4; std::fabs((lambda - before) / lambda) > tolerance; from = to + 1, to *= 2) {
        before = lambda;
        lambda -= batch(from, to);
    }
    return lambda;
}

// An antiderivative of 1 / (w (1 - w))^2 for w strictly between 0 and 1, shifted so that it is 0
// at w = 0.5. Differences of it weight the grid cells exactly.
double tailIntegral(double w) {
    const double y = w - 0.5;
    return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y));
}

enum class Verdict { NotSignificant, Significant };

// The sequential permutation test of an arc with threshold `threshold`:
// each permutation of `s`'s centred values whose statistic reaches it is an
// exceedance; more than `tolerated` of them end the test as not significant,
// and the boundary row of `tolerated` + 1 ends it early as significant.
//
// With the owner's pool the permutations go in batches of one per thread:
// each takes a copy of the generator moved to where its draws begin (a
// shuffle draws exactly `count` words), so its statistic is the one the
// serial loop would compute; the batch is judged in order, and the
// generator is left just past the deciding permutation's draws, as the
// serial loop leaves it. Only the permutations after that one are wasted.
template <typename Statistic>
Verdict permutationTest(const Segment& s, double threshold, int tolerated, Statistic statistic, const char* mode) {
    // With 2 tolerated exceedances the row is the third one, at indexes 3 to 5. The check keeps a
    // test from reading rows that were not computed.
    const size_t rowStart = static_cast<size_t>(tolerated) * (tolerated + 1) / 2;
    if (rowStart + tolerated + 1 > stopBoundary.size())
        throw std::logic_error("the stopping boundary holds " + std::to_string(stopBoundaryRows()) +
                               " rows; a test tolerating " + std::to_string(tolerated) + " exceedances needs more");
    size_t k = rowStart;
    int exceedances = 0;
    Verdict verdict = Verdict::Significant;
    // True once permutation np's statistic decides the test.
    auto decides = [&](int np, double value) {
        // k moves with the count, so it always is the row's entry for the exceedances seen so far.
        if (value >= threshold) {
            ++exceedances;
            ++k;
        }
        // Must come before the boundary is read: with one exceedance too many k already points
        // past the end of the row.
        if (exceedances > tolerated) {
            if (cnvDebugLevel == 2) printMessage("nrej reached %d with np = %d in %s mode.\n", tolerated, np, mode);
            verdict = Verdict::NotSignificant;
            return true;
        }
        // So few exceedances after np + 1 permutations make it unlikely that the tolerated number
        // is still passed. With none tolerated and a first row of 750, the test ends after 750
        // clean permutations.
        if (np + 1 >= stopBoundary[k]) {
            if (cnvDebugLevel == 2)
                printMessage("seg bdry reached %d with np = %d in %s mode.\n", stopBoundary[k], np, mode);
            verdict = Verdict::Significant;
            return true;
        }
        return false;
    };

    thread_coop* coop = s.owner ? s.owner->coop : nullptr;
    // Short ranges stay serial. The calling thread is counted in on top of the pool's threads.
    const int batch = coop && !coop->threads.empty() && s.count >= s.owner->pooledPermutationValues
                          ? static_cast<int>(coop->threads.size()) + 1
                          : 1;
    if (batch == 1) {
        Segment w(s);
        for (int np = 0; np < s.nperm; ++np) {
            // Every permutation starts again from the order in `s` and not from the last shuffle.
            // This is what lets a pooled copy compute permutation np without the ones before it.
            w.shuffle(s.values.data());
            if (decides(np, statistic(w))) return verdict;
        }
        return Verdict::Significant;
    }
    std::vector<std::unique_ptr<Segment>> copies;
    // The copy constructor does not take scratch_ along, so each task works on its own block
    // arrays.
    for (int i = 0; i < batch; ++i) copies.push_back(std::make_unique<Segment>(s));
    std::vector<MTRandom> generators(static_cast<size_t>(batch), segmentsRandom);
    std::vector<double> statistics(static_cast<size_t>(batch));
    for (int first = 0; first < s.nperm; first += batch) {
        const int size = std::min(batch, s.nperm - first);
        // Starts from where the last batch left the shared generator. Each further copy is `count`
        // draws ahead of the one before.
        generators[0] = segmentsRandom;
        for (int i = 1; i < size; ++i) {
            generators[i] = generators[i - 1];
            generators[i].discard(static_cast<uint64_t>(s.count));
        }
        // Task i touches the copy, the generator and the statistic with its own index and
        // otherwise just reads `s`. The results may be read once wait_all has returned.
        std::vector<std::future<void>> tasks = coop->submit_all(static_cast<size_t>(size), [&](size_t i) {
            copies[i]->shuffle(s.values.data(), generators[i]);
            statistics[i] = statistic(*copies[i]);
        });
        coop->wait_all(tasks.data(), tasks.data() + tasks.size());
        // Each generator now stands past its own permutation's draws.
        for (int i = 0; i < size; ++i) {
            if (decides(first + i, statistics[i])) {
                segmentsRandom = generators[i];
                return verdict;
            }
        }
        segmentsRandom = generators[size - 1];
    }
    // All permutations are done and the tolerated number was never passed, which counts as
    // significant.
    return Verdict::Significant;
}

void identified(int from, int to) {
    if (cnvDebugLevel != 0) printMessage("Identified new segment: %d -> %d.\n", from, to);
}

void append(std::vector<std::unique_ptr<Segment>>& to, std::vector<std::unique_ptr<Segment>> from) {
    for (auto& piece : from) to.push_back(std::move(piece));
}

}  // namespace

// Approximates the probability that chance alone gives an arc statistic of t or more among arcs
// longer than the share delta of n values. The integral over arc shares runs from 0.5 to 1 - delta
// in gridPoints steps. Each term is the correction nu squared, taken at the midpoint, times the
// exact weight of its cell. The terms are added in one fixed order, so a thread pool does not
// change the result.
double hybridTailProbability(double t, int n, double delta, int gridPoints, double tolerance, thread_coop* coop) {
    // With delta = 0.1 and 100 points the step is 0.004 and the last cell ends at 0.9.
    const double d = (0.5 - delta) / gridPoints;
    const double b = t / std::sqrt(static_cast<double>(n));
    // The grid's lower edges and midpoints advance by repeated additions, in
    // grid order; a term needs its own two alone, so the terms may be
    // computed apart and then added in grid order as one loop adds them.
    const size_t points = gridPoints > 0 ? static_cast<size_t>(gridPoints) : 0;
    std::vector<double> lower(points), middle(points), terms(points);
    // v starts half a step low, so that its first addition lands on the midpoint of the first
    // cell.
    double u = 0.5, v = 0.5 - d / 2;
    for (size_t g = 0; g < points; ++g) {
        v += d;
        middle[g] = v;
        lower[g] = u;
        u += d;
    }
    auto term = [&](size_t g) {
        const double x = b / std::sqrt(middle[g] * (1 - middle[g]));
        const double nu = std::exp(tailLambda(x, tolerance));
        terms[g] = nu * nu * (tailIntegral(lower[g] + d) - tailIntegral(lower[g]));
    };
    // The series of lambda runs to about 256 / x^2 terms, and x is least
    // (near 2 b) at the first point: below kPooledTailB a grid takes
    // milliseconds, worth a few tasks. The points go round-robin to the
    // tasks, the long series of the first points spread among them.
    constexpr double kPooledTailB = 0.25;
    if (coop && !coop->threads.empty() && b < kPooledTailB) {
        const size_t tasks = std::min(points, coop->threads.size() + 1);
        std::vector<std::future<void>> futures = coop->submit_all(tasks, [&](size_t i) {
            // Every task writes its own entries of `terms`, so no lock is needed.
            for (size_t g = i; g < points; g += tasks) term(g);
        });
        coop->wait_all(futures.data(), futures.data() + futures.size());
    } else {
        for (size_t g = 0; g < points; ++g) term(g);
    }
    double sum = 0;
    for (double x : terms) sum += x;
    return 0.19947114 * t * t * t * std::exp(-t * t / 2) * sum;
}

// Takes over a range and returns its final pieces from left to right, calling itself on every part
// it splits off. Where a range is split, the right part is searched before the middle and the left
// one. That order fixes which random draws each test gets, so changing it would change the
// segments, although the pieces are put together left to right in the end.
std::vector<std::unique_ptr<Segment>> findChangePoints(std::unique_ptr<Segment> s) {
    std::vector<std::unique_ptr<Segment>> pieces;
    if (cnvDebugLevel != 0)
        printMessage("Performing segmentation on segment from %d to %d (%d probes).\n", s->start, s->end, s->count);
    // There must be room for an arc and a remainder of the minimal size each: with a minimum of 2,
    // ranges below 4 values stay whole.
    if (s->count < 2 * s->owner->min_target_per_segment) {
        pieces.push_back(std::move(s));
        return pieces;
    }
    s->center();
    std::unique_ptr<Segment> a = s->findMaxArc();
    const double t = std::sqrt(a->statistic);
    // Also catches constant values, for which no arc exists.
    if (t <= 0.1) {
        pieces.push_back(std::move(s));
        return pieces;
    }
    // Permuted statistics are compared with a slightly lowered observed one,
    // so that a permutation equal to it up to rounding counts.
    const double threshold = a->statistic * 0.99999;
    // An overwhelming statistic with at least 10 values on either side skips the test and its
    // draws.
    const bool obvious = t >= 7.0 && std::min(a->count, s->count - a->count) > 9;
    if (!obvious) {
        Verdict verdict;
        if (s->hybrid) {
            const double p = hybridTailProbability(t, s->count, s->hybrid_delta, s->tail_grid_points, s->tail_tolerance,
                                                   s->owner ? s->owner->coop : nullptr);
            if (p > s->alpha) {
                verdict = Verdict::NotSignificant;
            } else {
                // The long arcs' probability p is paid out of alpha first, and the short arcs get
                // the rest: alpha = 0.05, p = 0.0125 and 1000 permutations leave 37 tolerated
                // exceedances. This cannot exceed the number used in the brute-force test, so the
                // prepared rows suffice.
                const int tolerated = static_cast<int>((s->alpha - p) * s->nperm);
                const int K = s->kmax;
                verdict = permutationTest(
                    *s, threshold, tolerated, [K](Segment& w) { return w.shortArcStatistic(K); }, "Hybrid");
            }
        } else {
            const int tolerated = static_cast<int>(std::floor(s->nperm * s->alpha));
            verdict = permutationTest(
                *s, threshold, tolerated, [](Segment& w) { return w.maxArcStatistic(); }, "Brute-force");
        }
        if (verdict == Verdict::NotSignificant) {
            pieces.push_back(std::move(s));
            return pieces;
        }
    }

    // The arc reaches the right end, so there is one change point and the accepted test already
    // covers it. `s` shrinks to the part before the arc.
    if (a->end == s->end) {
        s->setRange(s->start, a->start);
        auto right = findChangePoints(std::move(a));
        pieces = findChangePoints(std::move(s));
        append(pieces, std::move(right));
        return pieces;
    }
    // An arc in the middle has two edges, and each is tested alone against its neighbour part.
    // Both calls read the centred values of the whole range and must come before setRange changes
    // it.
    const double p1 = s->permutationPValue(a->start - s->start, a->count, s->values.data());
    const double p2 = a->permutationPValue(a->count, s->end - a->end, s->values.data() + (a->start - s->start));
    if (p2 <= s->alpha) {
        // The part to the right of the arc; it takes its values from the owner, as the arc does
        // not hold them.
        auto c = std::make_unique<Segment>(*a, a->end, s->end);
        identified(a->end, s->end);
        auto right = findChangePoints(std::move(c));
        if (p1 <= s->alpha) {
            identified(s->start, a->start);
            identified(a->start, a->end);
            s->setRange(s->start, a->start);
            auto middle = findChangePoints(std::move(a));
            pieces = findChangePoints(std::move(s));
            append(pieces, std::move(middle));
        } else {
            // Just the right edge holds: the arc is given back to the part before it, and `s`
            // keeps a prefix of its values.
            identified(s->start, a->end);
            s->setRange(s->start, a->end);
            a.reset();
            pieces = findChangePoints(std::move(s));
        }
        append(pieces, std::move(right));
        return pieces;
    }
    if (p1 <= s->alpha) {
        identified(a->start, s->end);
        identified(s->start, a->start);
        // Just the left edge holds: the arc is extended to the end of the range, which makes
        // setRange fetch the values again from the owner.
        a->setRange(a->start, s->end);
        s->setRange(s->start, a->start);
        auto right = findChangePoints(std::move(a));
        pieces = findChangePoints(std::move(s));
        append(pieces, std::move(right));
        return pieces;
    }
    // The arc as a whole passed but neither of its edges did, so the range stays in one piece.
    pieces.push_back(std::move(s));
    return pieces;
}

void Segments::segment() {
    std::vector<int> offsets;
    int offset = 0;
    for (const auto& run : contigRuns) {
        offsets.push_back(offset);
        offset += run.second;
    }
    // Every sample starts from the same generator state, whatever was segmented before it in this
    // process.
    segmentsRandom.reseed(-1);
    std::vector<size_t> order(contigRuns.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Contigs are searched in the order of their names and stored by their place in the input. The
    // draws a contig gets therefore do not depend on how the input lists the contigs, while the
    // output keeps that listing.
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t x, size_t y) { return contigRuns[x].first < contigRuns[y].first; });
    std::vector<std::vector<std::unique_ptr<Segment>>> kept(contigRuns.size());
    for (size_t r : order) {
        const std::string& contig = contigRuns[r].first;
        if (cnvDebugLevel != 0) printMessage("Perform segmentation on contig %s.\n", contig.c_str());
        auto pieces =
            findChangePoints(std::make_unique<Segment>(contig, offsets[r], offsets[r] + contigRuns[r].second, this));
        // Any other setting leaves the splits as they are.
        if (undo_splits == "prune")
            pruneSplits(pieces);
        else if (undo_splits == "sdundo")
            undoSplitsBySD(pieces);
        if (cnvDebugLevel != 0)
            printMessage("Contig %s: number of segments: %lu.\n", contig.c_str(),
                         static_cast<unsigned long>(pieces.size()));
        kept[r] = std::move(pieces);
    }
    for (auto& pieces : kept) append(segments, std::move(pieces));
    for (auto& piece : segments) {
        double total = 0;
        for (int i = piece->start; i < piece->end; ++i) total += values[i];
        // The values are log2 ratios, so this is a geometric mean: logarithms 1 and 3 average to 2
        // and give a ratio of 4. It is taken from the owner's values because those of the piece
        // may be centred.
        piece->mean = std::pow(2.0, total / piece->count);
    }
    if (cnvDebugLevel != 0)
        printMessage("Total number of segments: %lu.\n", static_cast<unsigned long>(segments.size()));
}

void Segments::pruneSplits(std::vector<std::unique_ptr<Segment>>& pieces) {
    if (pieces.size() <= 1) return;
    // The total sum of squares. Less what the piece means explain, it gives the residual without
    // another pass over the values.
    double q = 0;
    for (int i = pieces.front()->start; i < pieces.back()->end; ++i) q += values[i] * values[i];
    for (auto& piece : pieces) {
        piece->sum = 0;
        for (int i = piece->start; i < piece->end; ++i) piece->sum += values[i];
    }
    const int m = static_cast<int>(pieces.size()) - 1;
    // The residual sum of squares with pieces i .. i + j joined (j = 0: the
    // list as it is).
    auto residual = [&](int i, int j) {
        double explained = 0;
        for (int p = 0; p <= m; ++p) {
            if (p < i || p > i + j) {
                explained += pieces[p]->sum * pieces[p]->sum / pieces[p]->count;
            } else if (p == i) {
                double sum = 0, count = 0;
                for (int k = i; k <= i + j; ++k) sum += pieces[k]->sum, count += pieces[k]->count;
                // Joining can just lower what is explained: sums 4 and 9 over 2 and 3 values
                // explain 8 + 27 = 35 apart and 169 / 5 = 33.8 together, so the residual grows by
                // 1.2.
                explained += sum * sum / count;
            }
        }
        return q - explained;
    };
    const double r = residual(0, 0);
    const double c = undo_prune;
    int joinAt = -1, joined = 0;
    bool stopped = false;
    for (int j = 1; j <= m && !stopped; ++j) {
        double e = (2 * c + 1) * r;
        for (int i = 0; i <= m - j; ++i) {
            const double joinedResidual = residual(i, j);
            if (joinedResidual < e) {
                e = joinedResidual;
                joinAt = i;
                joined = j;
            }
        }
        stopped = e / r > c + 1;
    }
    if (!stopped || joinAt < 0) return;
    if (cnvDebugLevel != 0) printMessage("Skip segments %d - %d.\n", joinAt + 1, joinAt + joined);
    pieces[joinAt]->setRange(pieces[joinAt]->start, pieces[joinAt + joined]->end);
    pieces.erase(pieces.begin() + joinAt + 1, pieces.begin() + joinAt + joined + 1);
}

// Joins the two neighbouring pieces with the closest medians, takes the median of the result anew
// and repeats until the smallest gap reaches undo_SD noise units. With 3 units of 0.2 the limit is
// 0.6, so of the medians 0, 0.5 and 2 the first two are joined.
void Segments::undoSplitsBySD(std::vector<std::unique_ptr<Segment>>& pieces) {
    if (pieces.size() <= 1) return;
    const double limit = undo_SD * trimmed_sd;
    // Read from the owner's values, on a common scale; a piece's own copy may be centred.
    auto setMedian = [this](Segment& piece) { piece.median = medianOfCopy(values.data() + piece.start, piece.count); };
    for (auto& piece : pieces) setMedian(*piece);
    while (pieces.size() > 1) {
        size_t closest = 0;
        double gap = std::fabs(pieces[0]->median - pieces[1]->median);
        for (size_t i = 1; i + 1 < pieces.size(); ++i) {
            const double d = std::fabs(pieces[i]->median - pieces[i + 1]->median);
            if (d < gap) {
                gap = d;
                closest = i;
            }
        }
        // The negated form also stops on a NaN gap or limit.
        if (!(gap < limit)) return;
        pieces[closest]->setRange(pieces[closest]->start, pieces[closest + 1]->end);
        setMedian(*pieces[closest]);
        pieces.erase(pieces.begin() + closest + 1);
    }
}

// ---- Calls, the segment file and joint segments ----

void Segments::callSegments(double outlierCutoff, double neutralThreshold) {
    const double* raw = input ? input : values.data();
    std::vector<double> pool;
    for (const auto& piece : segments)
        if (std::log2(piece->mean) < outlierCutoff) pool.insert(pool.end(), raw + piece->start, raw + piece->end);
    double total = 0;
    for (double v : pool) total += v;
    const double m = total / static_cast<double>(pool.size());
    const double s = standardDeviation(pool.data(), static_cast<int>(pool.size()));
    std::vector<double> kept;
    for (double v : pool)
        if (std::fabs(v - m) < neutralThreshold * s) kept.push_back(v);
    const double theta = standardDeviation(kept.data(), static_cast<int>(kept.size()));
    if (cnvDebugLevel == 2)
        printMessage("Neutral count %d with mean %g and variance %g.\n", static_cast<int>(pool.size()), m, s * s);
    if (cnvDebugLevel != 0) printMessage("Filtering threshold to call variant: %g.\n", theta);
    for (auto& piece : segments) {
        const double l = std::log2(piece->mean);
        // With theta = 0.2 a mean of 1.2 has log2 0.26 and is called 1, while 0.9 has -0.15 and is
        // called 0. A value equal to theta is neutral.
        piece->call = l < -theta ? -1 : (l > theta ? 1 : 0);
    }
}

void Segments::mergeNeutralSegments() {
    size_t i = 0;
    while (i + 1 < segments.size()) {
        Segment& first = *segments[i];
        const Segment& second = *segments[i + 1];
        if (first.contig != second.contig || first.call != 0 || second.call != 0) {
            ++i;
            continue;
        }
        // Goes by `count`, because after setRange the vector can be longer than the range.
        std::vector<double> joined(first.values.begin(), first.values.begin() + first.count);
        joined.insert(joined.end(), second.values.begin(), second.values.begin() + second.count);
        first.values = std::move(joined);
        first.end = second.end;
        first.count += second.count;
        // i stays where it is, so a run of neutral segments collapses into its first one.
        segments.erase(segments.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
}

void Segments::writeSegmentFile(const char* path, const char* sample,
                                const std::vector<std::string>& contigOrder) const {
    FILE* file = fopenCreated(path);
    if (file == nullptr)
        throw std::runtime_error(errorMessage("%s: Failed to open file %s: %s\n", "CNV", path, strerror(errno)));
    std::fputs("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n", file);
    auto contigOf = [this](const Segment& piece) -> const std::string& { return targets[piece.start]->contig; };
    // Where each contig's first block of segments starts; a later block of the same contig does
    // not replace it. The rows then follow contigOrder, and a contig absent from it gets none.
    std::map<std::string, size_t> firstOf;
    for (size_t i = 0; i < segments.size(); ++i)
        if (i == 0 || contigOf(*segments[i]) != contigOf(*segments[i - 1])) firstOf.emplace(contigOf(*segments[i]), i);
    for (const std::string& contig : contigOrder) {
        const auto at = firstOf.find(contig);
        if (at == firstOf.end()) continue;
        for (size_t i = at->second; i < segments.size() && contigOf(*segments[i]) == contig; ++i) {
            const Segment& piece = *segments[i];
            const char* call = piece.call > 0 ? "+" : (piece.call < 0 ? "-" : "0");
            // Targets count from 0 with an exclusive stop and the file counts from 1 with an
            // inclusive end: 99 to 200 becomes 100 to 200.
            std::fprintf(file, "%s\t%s\t%u\t%u\t%d\t%f\t%s\n", sample, contig.c_str(), targets[piece.start]->start + 1,
                         targets[piece.end - 1]->stop, piece.count, piece.mean, call);
        }
    }
    // A row lost to a failed write must not leave a shorter file that reads
    // as complete.
    const int writeError = std::ferror(file) ? (errno != 0 ? errno : EIO) : 0;
    // Closing writes out what is still buffered, so its failure means lost rows as well. The
    // stream's error flag has to be read before this call ends the stream.
    const bool closeFailed = std::fclose(file) != 0;
    if (writeError != 0 || closeFailed) {
        // Saved before the file is removed, since that may set errno anew.
        const int reason = closeFailed ? errno : writeError;
        removeCreatedFile(path);
        throw std::runtime_error(
            errorMessage("%s: Failed to close file %s: %s\n", name.c_str(), path, strerror(reason)));
    }
}

// Reads back what writeSegmentFile wrote. The rows must follow the order of `targets`: t is the
// first target not yet taken, and each row has to start and end exactly on the targets its
// Num_Probes claims.
std::unique_ptr<Segments> Segments::readSegmentFile(const std::string& sample, const char* path,
                                                    const std::vector<const Target*>& targets, const double* values) {
    // A segment file may come gzipped, whatever its name.
    DataLines lines(path, readkind::kSegmentTable);
    if (!lines.opened())
        throw std::invalid_argument(std::string("Failed to open file segment file. ") + path + ": " +
                                    strerror(lines.openError()));
    auto result = std::make_unique<Segments>(targets, values);
    const int n = static_cast<int>(targets.size());
    int t = 0;
    std::vector<std::string_view> fields;
    while (lines.next()) {
        const long lineNo = lines.number();
        const std::string& text = lines.line();
        if (text[0] == '#' || text.compare(0, 6, "Sample") == 0) continue;
        const std::string_view line = tableLineText(text.data(), text.size());
        if (line.empty()) continue;
        splitTableFields(line, fields);
        const TableLine at{path, lineNo};
        if (fields.size() != 7)
            at.fail("the CNV result file is ill-formed: " + std::to_string(fields.size()) +
                    (fields.size() == 1 ? " field" : " fields") + " where a row has 7.");
        if (fields[0] != sample) at.fail("Sample name of the CNV result file does not match.");
        const uint32_t start = at.position("Start", fields[2], 1);
        const uint32_t end = at.position("End", fields[3], 1);
        // The count is tested before any target is looked up: when all targets are taken, n - t is
        // 0 and a further row fails there without reading past the list.
        const int32_t probes = at.count("Num_Probes", fields[4]);
        // A row must name targets t .. t + probes - 1 that exist: a count
        // past the list is a mismatch like any other.
        if (probes < 1 || probes > n - t || fields[1] != targets[t]->contig || start - 1 != targets[t]->start ||
            end != targets[t + probes - 1]->stop)
            at.fail("Interval list contig/start/end locus does not match those in the CNV result file.");
        // The mean is a copy ratio, 2 to the power of a mean log2 value.
        const double mean = at.number("Segment_Mean", fields[5]);
        if (mean < 0) at.fail("Segment_Mean " + std::string(fields[5]) + " is below 0");
        if (fields[6] != "+" && fields[6] != "-" && fields[6] != "0")
            at.fail("Segment_Call \"" + std::string(fields[6]) + "\" is none of +, - and 0");
        // The range goes from t up to but not including t + probes, with the values copied from
        // the new object.
        auto piece = std::make_unique<Segment>(std::string(fields[1]), t, t + probes, result.get());
        piece->mean = mean;
        piece->call = fields[6] == "+" ? 1 : (fields[6] == "-" ? -1 : 0);
        result->segments.push_back(std::move(piece));
        t += probes;
    }
    // Without a segment every joint segment would lack its copy ratio.
    if (result->segments.empty())
        throw std::runtime_error(errorMessage("%s: the CNV result file has no segment\n", path));
    // The pieces point to the object itself, so handing on its owning pointer leaves them valid.
    return result;
}

// Makes one segment per joint segment, in the same order, over the joint segment's range of sites.
// A joint segment without sites becomes an empty segment, so indexes into both lists keep
// matching.
void Segments::rebuildFromJointSegments(const std::vector<JointSegment>& joint) {
    segments.clear();
    for (const JointSegment& j : joint)
        segments.push_back(std::make_unique<Segment>(j.contig, j.snpBegin, j.snpEnd, this));
}

JointSegment::JointSegment(const std::string& name, unsigned from, unsigned to, const Segment* cnvSegment,
                           const Segment* snpSegment)
    : contig(name),
      start(from),
      end(to),
      length(static_cast<int>(to - from)),
      cnvSegments(cnvSegment ? cnvSegment->owner : nullptr),
      snpSegments(snpSegment ? snpSegment->owner : nullptr) {
    if (snpSegment) {
        // The range is cut to the sites whose start lies in from .. to - 1. The targets must be
        // sorted by position, as the loop ends at the first one beyond.
        for (int i = snpSegment->start; i < snpSegment->end; ++i) {
            const uint32_t position = snpSegments->targets[i]->start;
            if (position >= end) break;
            if (position < start) continue;
            if (snpBegin < 0) snpBegin = i;
            snpEnd = i + 1;
        }
        if (snpBegin >= 0) snpCount = snpEnd - snpBegin;
    }
    if (cnvSegment) {
        for (int i = cnvSegment->start; i < cnvSegment->end; ++i) {
            const Target& target = *cnvSegments->targets[i];
            // Targets count by overlap and not by their start: one at 90-110 belongs to both
            // pieces when the cut is at 100.
            if (target.start >= end) break;
            if (!(target.stop > start && target.start < end)) continue;
            if (cnvBegin < 0) cnvBegin = i;
            cnvEnd = i + 1;
        }
        if (cnvBegin >= 0) cnvCount = cnvEnd - cnvBegin;
    }
}

// Joins two pieces of one contig, of which a must be the left one: the start is taken from a and
// the end from b without a comparison.
JointSegment JointSegment::merge(const JointSegment& a, const JointSegment& b) {
    if (a.contig != b.contig) throw std::runtime_error("Cannot merge two segements on two contigs.");
    JointSegment m;
    m.contig = a.contig;
    m.start = a.start;
    m.end = b.end;
    m.length = static_cast<int>(b.end - a.start);
    m.cnvSegments = a.cnvSegments ? a.cnvSegments : b.cnvSegments;
    m.snpSegments = a.snpSegments ? a.snpSegments : b.snpSegments;
    // One index range over both, or the one that has members, or b's.
    auto join = [](int aCount, int aBegin, int aEnd, int bCount, int bBegin, int bEnd, int& count, int& begin,
                   int& end) {
        if (aCount > 0 && bCount > 0) {
            // The count is the length of the joint range and not the sum of both counts. Ranges
            // 3-6 and 5-9, which share target 5, give 3-9 and 6 targets; ranges with a hole
            // between them take in what lies in the hole.
            begin = aBegin;
            end = bEnd;
            count = end - begin;
        } else if (aCount > 0) {
            begin = aBegin, end = aEnd, count = aCount;
        } else {
            begin = bBegin, end = bEnd, count = bCount;
        }
    };
    join(a.cnvCount, a.cnvBegin, a.cnvEnd, b.cnvCount, b.cnvBegin, b.cnvEnd, m.cnvCount, m.cnvBegin, m.cnvEnd);
    join(a.snpCount, a.snpBegin, a.snpEnd, b.snpCount, b.snpBegin, b.snpEnd, m.snpCount, m.snpBegin, m.snpEnd);
    return m;
}

// Fits the bounds to the data the piece holds. A piece without targets and sites keeps its bounds,
// as there is nothing to fit them to.
void JointSegment::updateBounds() {
    if (cnvCount == 0 && snpCount == 0) return;
    if (cnvCount == 0) {
        start = snpSegments->targets[snpBegin]->start;
        end = snpSegments->targets[snpEnd - 1]->stop;
        return;
    }
    // First narrowed to the targets, then widened again for sites outside them. With bounds from
    // 100, a first target at 150 and a first site at 120, the start goes to 150 and back to 120.
    start = std::max(start, cnvSegments->targets[cnvBegin]->start);
    end = std::min(end, cnvSegments->targets[cnvEnd - 1]->stop);
    if (snpCount > 0) {
        start = std::min(start, snpSegments->targets[snpBegin]->start);
        end = std::max(end, snpSegments->targets[snpEnd - 1]->stop);
    }
}
