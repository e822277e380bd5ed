#pragma once
// Brent's method for the extremum of a function of one variable on an
// interval: golden-section steps with parabolic interpolation, stopping when
// the bracket is within relativeThreshold * |x| + absoluteThreshold of the
// current point. It keeps the best (point, value) pair seen and returns that
// one, also when maxIterations is reached: it never fails.
//
// Not synchronised; the objective is called on the caller's thread.
#include <cstdint>
#include <functional>
#include <utility>

class BrentOptimizer {
public:
    enum Goal { kMaximize = 0, kMinimize = 1 };

    BrentOptimizer(int32_t maxIterations, double relativeThreshold, double absoluteThreshold)
        : maxIterations(maxIterations), relativeThreshold(relativeThreshold), absoluteThreshold(absoluteThreshold) {}
    virtual ~BrentOptimizer() = default;

    // Searches [min(lower, upper), max(lower, upper)] from `start`; goal 0
    // maximises, any other value minimises. Returns the point and the
    // objective's own value there (never negated). Of equal values the one
    // found first wins. At most maxIterations + 1 evaluations.
    std::pair<double, double> optimize(const std::function<double(double)>& objective, int goal, double lower,
                                       double upper, double start) const;

    int32_t maxIterations;
    double relativeThreshold;
    double absoluteThreshold;
};
