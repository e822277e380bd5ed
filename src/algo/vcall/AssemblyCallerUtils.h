#pragma once
// Small helpers of the local-assembly germline caller, without state of
// their own: mismatch-quality sums of a read against a haplotype and a debug
// dump of read clips.
#include <cstdint>
#include <cstdio>
#include <vector>

struct ReadClip;

// out[j], j < n, is the sum of readQuals[readOffset + i] over the positions
// i >= j (up to the shorter of the two ranges) where the read's base differs
// from the haplotype's hapBases[hapOffset + i]. Entries past the comparable
// length are 0.
void sumMismatchQuals(const char* readBases, const uint8_t* readQuals, int readOffset, int readEnd,
                      const char* hapBases, int hapOffset, int hapEnd, int n, int* out);

// One line per clip i: "R<i>\t<read name>\t<1-based reference start>\t", the
// clip's bases, then a tab and its qualities (phred + 33) when the read has
// qualities.
void dumpReadClips(FILE* file, const std::vector<ReadClip>& clips);
