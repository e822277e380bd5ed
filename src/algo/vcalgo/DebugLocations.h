#pragma once
// The loci a caller prints debug lines for, from the environment variable
// `dbgloc`: "REGION,REGION...[#LEVEL]", each REGION a region string
// ("chr1", "chr1:100", "chr1:100-200", "chr1:100+50") or "*" for every
// locus. The germline assembly callers and the tumor/normal callers each
// keep one list per caller class, loaded when the algo is constructed and
// read-only during the traversal.
#include <deque>
#include <string>
#include <vector>

// A region of a debug list, or a region asked about. The contig "*" in the
// list stands for every region.
struct DebugRegion {
    const char* contig = nullptr;  // not owned
    int begin = 0;                 // 0-based
    int end = 0;                   // exclusive
};

// `level` when the first entry of `list` that is "*" or overlaps `interval`
// on its contig exists, else 0.
int debugLevelForInterval(const std::vector<DebugRegion>& list, int level, const DebugRegion& interval);

struct DebugLocations {
    int level = 0;
    std::vector<DebugRegion> regions;
    std::deque<std::string> texts;  // the region texts the entries point into

    // Replaces the list with the regions of `text` and sets the level: 1, or
    // the decimal number after a '#', which also ends the list (null: all
    // left alone). An item that is no region is skipped; a level that is not
    // wholly a number from 0 to 2147483647 throws std::invalid_argument
    // naming the variable.
    void load(const char* text);
    int levelFor(const DebugRegion& region) const { return debugLevelForInterval(regions, level, region); }
};
