/*
 * Makes the excluded mark from its bit pattern and tells the two NaN marks apart by sign bit
 * alone.
 */
#include "algo/vcalgo/ReadMarks.h"

#include <cmath>
#include <cstring>

bool isExcludedMark(double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof bits);
    return std::isnan(v) && (bits >> 63) != 0;
}

bool isPoorlyModelledMark(double v) { return std::isnan(v) && !std::signbit(v); }

double excludedMark() {
    const uint64_t bits = kExcludedReadBits;
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}
