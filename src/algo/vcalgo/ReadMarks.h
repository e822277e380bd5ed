#pragma once
#include <cstdint>

// Cell 0 of a likelihood row also tells the read's state: a quiet NaN with
// the sign bit set marks a read excluded before scoring, one with the sign
// bit clear a read the pair-HMM model found poorly modelled.
constexpr uint64_t kExcludedReadBits = 0xfff8000000000000ull;
double excludedMark();
bool isExcludedMark(double v);
bool isPoorlyModelledMark(double v);
