#pragma once
// The quality of a written breakend pair or insertion: a sum of capped
// linear terms over its evidence features, floored at 0. The writers turn
// it into QUAL with (int)(score + 0.5).
#include <cstdint>

struct QualScore {
    // 0 up to lo, slope * (x - lo) between lo and hi, slope * (hi - lo) from
    // hi on.
    struct Term {
        double lo, hi, slope;
        double operator()(double x) const {
            if (x <= lo) return 0;
            if (x >= hi) return slope * (hi - lo);
            return slope * (x - lo);
        }
    };
    // Mapping quality, anchor length, exact run, normal-sample evidence
    // (negative), read counts, distance to the nearest written breakend and
    // between the two breakpoints (both given negated, so that they weigh
    // most when near), support, offset or point distance (negative), clip
    // length.
    Term t1{6, 40, 11.0 / 34};
    Term t2{20, 40, 0.1};
    Term t3{10, 20, 1.4};
    Term t4{0, 2, -15};
    Term t5{0, 10, 3.2};
    Term t6{-600, 0, 1.0 / 60};
    Term t7{-1000, -500, 0.02};
    Term t8{5, 10, 0.2};
    Term t9{0, 20, -1.5};
    Term t10{20, 50, 1.0 / 3};
};

// x6 and x7 are distances (nearest written breakend, between the two
// breakpoints); the offset term x9 weighs a tenth unless fullWeight.
double breakendScore(const QualScore& q, bool fullWeight, double x1, double x2, double x3, double x4, double x5,
                     double x6, double x7, double x8, double x9);
// Each side k scores the better of its distance to the nearest written
// breakend d[k] and its read count n[k] / 10 (integer division); the weaker
// side counts. The offset term x9 always weighs a tenth.
double insertionScore(const QualScore& q, const uint64_t u[2], const uint64_t n[2], const int64_t d[2], double x1,
                      double x2, double x3, double x8, double x9);
