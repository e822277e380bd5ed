/*
 * Adds up capped evidence terms into one score for a breakend pair or an insertion, with no state
 * beyond the given terms.
 */
#include "algo/sv/QualScore.h"

#include <algorithm>

double breakendScore(const QualScore& q, bool fullWeight, double x1, double x2, double x3, double x4, double x5,
                     double x6, double x7, double x8, double x9) {
    // An offset of 10 costs 15 at full weight and 1.5 otherwise; a negative offset costs nothing,
    // as t9 is 0 there.
    double w = fullWeight ? 1 : 10;
    // Added in this order: the sum's rounding is part of the QUAL written.
    double s = q.t1(x1) + q.t2(x2) + q.t3(x3) + q.t4(x4) + q.t5(x5) + q.t6(-x6) + q.t7(-x7) + q.t8(x8) + q.t9(x9) / w;
    return std::max(0.0, s);
}

double insertionScore(const QualScore& q, const uint64_t u[2], const uint64_t n[2], const int64_t d[2], double x1,
                      double x2, double x3, double x8, double x9) {
    double side[2];
    // A read count of 29 becomes 2 and scores 6.4, which beats a distance of 300, worth 5.
    for (int k = 0; k < 2; ++k)
        side[k] = std::max(q.t6(-static_cast<double>(d[k])), q.t5(static_cast<double>(n[k] / 10)));
    double s = q.t1(x1) + q.t2(x2) + q.t10(x3) + q.t4(static_cast<double>(u[0])) + q.t4(static_cast<double>(u[1])) +
               std::min(side[0], side[1]) + q.t8(x8) + q.t9(x9) / 10;
    return std::max(0.0, s);
}
