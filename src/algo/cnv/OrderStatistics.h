#pragma once
// Order statistics of the copy-number code: selection by quickselect, the
// median, the percentile and the sample standard deviation, on arrays of
// doubles with signed 32-bit counts.
//
// Selection reorders the range it works on. The pivots are drawn from the C
// library's `rand`, a process-wide generator that nothing here seeds: the
// value selected never depends on the draws, only the order in which the
// range is left does. Selection is expected linear also when most values are
// equal. An empty range throws std::invalid_argument "Failed to perform array
// partition.". A NaN anywhere in the range makes the selected value NaN (it
// propagates, as in numpy's median; no scan can order it).

// Partitions values[lo .. hi] around the value at pivotIndex (lo <= pivotIndex
// <= hi, else std::invalid_argument) and returns the index j where that value
// ends: every value left of j is <= it and every value right of j is >= it. A
// NaN pivot returns pivotIndex without moving anything; lo >= hi returns hi;
// any other NaN of the range ends the partition at that NaN's index.
int partitionArray(double* values, int lo, int hi, int pivotIndex);

// The value that would stand at index k (lo <= k < end) if values[lo .. end-1]
// were sorted ascending; the range is reordered.
double quickSelect(double* values, int lo, int end, int k);

// Median of n values: the middle value, or the mean of the two middle ones.
// With inPlace the caller's array is reordered, otherwise a copy is.
double median(double* values, int n, bool inPlace);
double medianInPlace(double* values, int n);
double medianOfCopy(const double* values, int n);

// The p-th percentile (p in percent) by the p(n+1)/100 rule: position
// p(n+1)/100 (n at p >= 100), interpolated between the values of rank
// floor(position) - 1 and floor(position); the minimum at a position below 1
// and the maximum at a position of n or more. inPlace as for `median`; a NaN p
// gives NaN.
double percentile(double* values, int n, bool inPlace, double p);

// Sample standard deviation: the square root of the sum of squared deviations
// from the mean divided by n - 1 (NaN for fewer than two values).
double standardDeviation(const double* values, int n);
