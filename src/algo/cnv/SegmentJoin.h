#pragma once
// Joins the copy-ratio segmentation of the tumor (targets with their copy
// ratios) and the segmentation of its heterozygous sites into the one list
// of segments the segment modeller fits: CNV segments are cut at the SNP
// segments' boundaries, pieces without sites are absorbed by a neighbour,
// and segments with too few targets are merged away. Where a segment must
// go to one of two neighbours, the one whose data resemble it more wins:
// first by the sites' allele fractions, then by the targets' copy ratios,
// last by genomic distance. Ties draw copyNumberRandom.nextBoolean, so the
// callers hold copyNumberLock().
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/Segments.h"

class AllelicFraction;

// "contig:start:end".
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);

// The two-sample Kolmogorov-Smirnov distance, with each value's own
// cumulative share found by a binary search of the other sorted list: with
// repeated values the index the search happens to meet counts, so the result
// can differ from the exact distance of the empirical distributions.
double ksStatistic(const std::vector<double>& a, const std::vector<double>& b);

// The median of all differences a_i - b_j (the mean of the two middle ones
// for an even count). Quadratic in time and memory.
double hodgesLehmannShift(const std::vector<double>& a, const std::vector<double>& b);

// (weight of a, weight of c) for joining b to a or to c, from the
// Hodges-Lehmann shifts a - b and b - c: the smaller shift wins.
std::pair<double, double> shiftWeights(const std::vector<double>& a, const std::vector<double>& b,
                                       const std::vector<double>& c);

// The joined list, over the segments of `af.snpSegments` and of `cnv`
// (which must outlive it).
std::vector<JointSegment> mergeCnvAndSnpSegments(const AllelicFraction& af, const Segments& cnv);

// Joins every segment with fewer than minWidth targets to a neighbour on its
// contig.
std::vector<JointSegment> mergeSmallSegments(const AllelicFraction& af, std::vector<JointSegment> segments,
                                             int minWidth);

// The copy-ratio value of target i of a CNV segmentation: its input values,
// or its working values when it was built without.
inline double copyRatioValue(const Segments& cnv, int i) { return cnv.input ? cnv.input[i] : cnv.values[i]; }
