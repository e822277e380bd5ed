#pragma once
// Exponential variates and the univariate slice sampler of the copy-number
// modellers. Every draw comes from the caller's JavaUtil::Random, in a fixed
// order, so a seed gives the same values on every machine.
//
// Not synchronised: a generator belongs to one thread; `exponentialTable` is
// filled once (thread-safe) and only read afterwards. After that first fill
// nothing here allocates.
#include <functional>
#include <vector>

#include "base/JavaUtilRandom.h"

// A natural-log density up to a constant.
using LogDensity = std::function<double(double)>;

// The partial sums q_i = sum_{j <= i} ln2^j / j! of the exponential sampler,
// up to the first that reaches 1 (16 entries, the last exactly 1.0).
const std::vector<double>& exponentialTable();

// An exponential variate with the given mean, by Ahrens and Dieter's
// algorithm SA; one or more nextDouble draws.
double sampleExponential(double mean, JavaUtil::Random& random);

// One slice-sampling update of a parameter bounded by (lower, upper), from
// `start` with initial bracket width `width`. The start and the result are
// clamped 1e-10 inside the bounds; f is never evaluated outside them. The
// bracket steps out at most 16 times (doubling on a random side) and shrinks
// at most 100 times; the proposal after 100 rejections is taken unchecked.
double sliceSample(JavaUtil::Random& random, const LogDensity& f, double lower, double upper, double start,
                   double width);

// A bracket width for sliceSample from the curvature of f at x: 1/sqrt(-f'')
// where f is concave, else |x| / 10 (0 at x = 0).
double estimateSliceWidth(const LogDensity& f, double x);
