/*
 * Finds an extremum by shrinking a bracket [a, b] around the best point x, taking a parabolic step
 * where one is acceptable and a golden-section step otherwise. The search itself minimises, so a
 * maximum is sought on negated values, while the pair returned keeps the objective's own sign.
 * Alongside x it carries w and v, earlier points that shape the next parabola.
 */
#include "algo/cnv/BrentOptimizer.h"

#include <algorithm>
#include <bit>
#include <cmath>

// Modellers repeat their draws bit for bit from a seed only under strict IEEE
// arithmetic.
#ifdef __FAST_MATH__
#error "the copy-number numeric kit must not be built with -ffast-math"
#endif

namespace {

constexpr double kGoldenSection = 0.3819659948348999;

// Equal within one unit in the last place; NaN equals nothing.
bool equalWithinUlp(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return false;
    // Map the doubles onto a line of integers that is monotone in their value
    // (-0 and +0 meet at 0), so neighbours differ by one.
    auto line = [](double v) {
        const int64_t bits = std::bit_cast<int64_t>(v);
        return bits < 0 ? -(bits & INT64_MAX) : bits;
    };
    const int64_t la = line(a);
    const int64_t lb = line(b);
    return (la > lb ? la - lb : lb - la) <= 1;
}

struct PointValue {
    double point;
    double value;
};

// Of two pairs the better one; `first` wins a tie.
const PointValue& better(const PointValue& first, const PointValue& second, bool minimize) {
    if (minimize) return first.value <= second.value ? first : second;
    return first.value >= second.value ? first : second;
}

}  // namespace

std::pair<double, double> BrentOptimizer::optimize(const std::function<double(double)>& objective, int goal,
                                                   double lower, double upper, double start) const {
    const bool minimize = goal != kMaximize;
    auto searched = [&](double value) { return minimize ? value : -value; };

    double a = std::min(lower, upper);
    double b = std::max(lower, upper);
    double x = start, v = start, w = start;
    // d is the latest step and e the one before it; at 0 they make the first step a golden one.
    double d = 0, e = 0;
    PointValue current{x, objective(x)};
    double fx = searched(current.value);
    double fv = fx, fw = fx;
    PointValue best = current;

    for (int32_t iteration = 0; iteration < maxIterations; ++iteration) {
        const double m = 0.5 * (a + b);
        const double tol1 = relativeThreshold * std::abs(x) + absoluteThreshold;
        const double tol2 = 2 * tol1;
        // With x = 0.5 and both thresholds 0.001, tol2 is 0.003: a bracket 0.004 wide centred on x
        // stops the search, as 0 <= 0.003 - 0.002.
        if (std::abs(x - m) <= tol2 - 0.5 * (b - a)) break;

        bool golden = true;
        if (std::abs(e) > tol1) {
            double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0)
                p = -p;
            else
                q = -q;
            r = e;
            e = d;
            // The parabola's step p / q must stay inside the bracket and be under half the step
            // before last. With q = 0 the first two tests cannot both hold, so the division is not
            // reached.
            if (p > q * (a - x) && p < q * (b - x) && std::abs(p) < std::abs(0.5 * q * r)) {
                golden = false;
                d = p / q;
                const double u = x + d;
                if (u - a < tol2 || b - u < tol2) d = x <= m ? tol1 : -tol1;
            }
        }
        if (golden) {
            e = x < m ? b - x : a - x;
            d = kGoldenSection * e;
        }

        // A point closer to x than tol1 would tell nothing new, so short steps are stretched to
        // tol1.
        const double u = std::abs(d) < tol1 ? (d >= 0 ? x + tol1 : x - tol1) : x + d;
        const PointValue previous = current;
        current = PointValue{u, objective(u)};
        const double fu = searched(current.value);
        best = better(best, better(previous, current, minimize), minimize);

        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || equalWithinUlp(w, x)) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || equalWithinUlp(v, x) || equalWithinUlp(v, w)) {
                v = u;
                fv = fu;
            }
        }
    }
    return {best.point, best.value};
}
