/*
 * Draws exponential variates and uses them to update one bounded parameter by slice sampling. An
 * update turns the log density at the current point into a random slice level, widens a bracket
 * around that point, then narrows it until a proposal lands above the level. The only state kept
 * between calls is the constant table, so results depend on the arguments and the order of draws.
 */
#include "algo/cnv/SliceSampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

// Modellers repeat their draws bit for bit from a seed only under strict IEEE
// arithmetic.
#ifdef __FAST_MATH__
#error "the copy-number numeric kit must not be built with -ffast-math"
#endif

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr int kMaxTableEntries = 19;
constexpr double kBoundMargin = 1e-10;
constexpr int kMaxStepOuts = 16;
constexpr int kMaxRejections = 100;

std::vector<double> fillExponentialTable() {
    std::vector<double> q;
    double sum = 0;
    double factorial = 1;
    // In exact arithmetic the sums approach e^ln2 - 1 = 1 from below; rounding lets them reach it.
    for (int i = 1; i <= kMaxTableEntries; ++i) {
        factorial *= i;
        sum += std::pow(kLn2, i) / factorial;
        q.push_back(sum);
        if (sum >= 1) break;
    }
    return q;
}

double clampInside(double x, double lower, double upper) {
    return std::min(upper - kBoundMargin, std::max(lower + kBoundMargin, x));
}

}  // namespace

const std::vector<double>& exponentialTable() {
    static const std::vector<double> table = fillExponentialTable();
    return table;
}

double sampleExponential(double mean, JavaUtil::Random& random) {
    const std::vector<double>& q = exponentialTable();
    double a = 0;
    double u = random.nextDouble();
    // Each doubling adds ln 2: u = 0.2 becomes 0.8 with a = 2 ln 2, and the next line maps 0.8 to
    // 0.6.
    while (u < 0.5) {
        u *= 2;
        a += q[0];
    }
    u = 2 * u - 1;
    if (u <= q[0]) return mean * (a + u);
    double umin = random.nextDouble();
    // u < 1 and the last entry is 1, so the loop ends inside the table; the
    // bound only guards a table that stopped short of 1.
    size_t i = 0;
    // Takes the minimum of i + 1 uniforms, where q[i] is the first entry not below u: u = 0.95
    // lies between q[1] and q[2], so three.
    do {
        ++i;
        umin = std::min(umin, random.nextDouble());
    } while (i + 1 < q.size() && u > q[i]);
    return mean * (a + umin * q[0]);
}

double sliceSample(JavaUtil::Random& random, const LogDensity& f, double lower, double upper, double start,
                   double width) {
    constexpr double kNoDensity = -std::numeric_limits<double>::infinity();
    const double x = clampInside(start, lower, upper);
    // The log of a uniform variate is a negated unit exponential, so this is a uniform height
    // under the density, in logs.
    const double height = f(x) - sampleExponential(1.0, random);

    double left = x - random.nextDouble() * width;
    double right = left + width;
    // An end outside the bounds counts as below the slice, which spares f the call.
    double fLeft = left > lower ? f(left) : kNoDensity;
    double fRight = right < upper ? f(right) : kNoDensity;
    for (int step = 0; step < kMaxStepOuts && (fLeft > height || fRight > height); ++step) {
        const double span = right - left;
        if (random.nextBoolean()) {
            left -= span;
            fLeft = left > lower ? f(left) : kNoDensity;
        } else {
            right += span;
            fRight = right < upper ? f(right) : kNoDensity;
        }
    }

    double proposal;
    for (int rejected = 0;; ++rejected) {
        proposal = left + random.nextDouble() * (right - left);
        if (rejected == kMaxRejections) break;
        if (proposal > lower && proposal < upper && f(proposal) > height) break;
        // Moving the end on the proposal's side keeps x inside the bracket.
        if (x > proposal)
            left = proposal;
        else
            right = proposal;
    }
    return clampInside(proposal, lower, upper);
}

double estimateSliceWidth(const LogDensity& f, double x) {
    const double fallback = std::abs(x) / 10;
    const double step = std::min(0.5 * std::abs(x), 1e-6);
    const double above = f(x + step);
    const double here = f(x);
    const double below = f(x - step);
    const double curvature = (above - 2 * here + below) / (step * step);
    // At x = 0 the step is 0 and the curvature NaN, so the comparison fails and the fallback is
    // returned.
    return curvature < 0 ? std::sqrt(-1 / curvature) : fallback;
}
