#pragma once
// Small helpers of the local-assembly germline caller, without state of
// their own: mismatch-quality sums of a read against a haplotype, the debug
// level of a region, and a debug dump of read clips.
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

// A region of the caller's debug list, or a region asked about. The contig
// "*" in the list stands for every region.
struct DebugRegion {
    const char* contig = nullptr;  // not owned
    int begin = 0;
    int end = 0;
};

// `level` when the first entry of `list` that is "*" or overlaps `interval`
// on its contig exists, else 0.
int debugLevelForInterval(const std::vector<DebugRegion>& list, int level, const DebugRegion& interval);

// One line per clip i: "R<i>\t<read name>\t<1-based reference start>\t", the
// clip's bases, then a tab and its qualities (phred + 33) when the read has
// qualities.
void dumpReadClips(FILE* file, const std::vector<ReadClip>& clips);
