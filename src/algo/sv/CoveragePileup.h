#pragma once
// Read depth from pileup files, one per sample and contig: the file
// "<prefix>_<contig>.bpu" is a flat array of 32-bit little-endian counts,
// entry k the depth at 1-based position k + 1. The files are inputs made
// before the run (for instance from `samtools depth -aa`); nothing here
// writes them. Deletions lower the tumor's depth against the normal's
// between their breakpoints and duplications raise it, so candidate
// breakpoints are weighed by the tumor/normal ratio of window averages.
//
// A reader is used by one thread at a time (the resolution pass's).
#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/SvTables.h"
#include "base/Printer.h"

class CoverageReader {
public:
    // Files are "<prefix>_<contig>.bpu"; `warnings` receives the one line
    // about a contig whose name cannot be a file name.
    explicit CoverageReader(std::string prefix, FILE* warnings = messageFile());
    CoverageReader(CoverageReader&&) = default;

    // The number of positions in the contig's file (0 when it has none),
    // opening the file on the first request and keeping it open. A missing
    // file is no error, nor is a contig name with '/' (which would lead into
    // other directories: one warning, depth 0); a file that cannot be opened
    // or sought throws std::runtime_error.
    uint64_t positions(const std::string& contig);

    // The mean depth over positions from .. to - 1, divided by to - from;
    // positions at or beyond the file's count count as 0, and 0.0 when from
    // reaches the count or to. A window from 0 counts position 0 (which no
    // file holds) as 0. Throws std::runtime_error when the file was cut
    // short after it was opened.
    float windowAverage(int64_t from, int64_t to, const std::string& contig);

    size_t contigsOpened() const { return entries_.size(); }

private:
    // Read with pread on a plain descriptor: no stream buffer keeps entries
    // of a file that changes under the reader.
    struct Entry {
        uint64_t n = 0;
        int fd = -1;
        std::string path;
        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();
    };
    Entry& entry(const std::string& contig);

    std::string prefix_;
    FILE* warnings_;
    std::map<std::string, Entry> entries_;
    std::vector<unsigned char> block_;  // reused for every window
};

// One value per sample (in reader order): the window average over
// [min(a, b), max(a, b)) on `contig`, or all -1.0 without reading when
// contig2 is another contig ("=" means the same).
std::vector<float> coverageVector(std::vector<CoverageReader>& readers, int64_t a, int64_t b, const std::string& contig,
                                  const std::string& contig2);
// Tumor over normal for a vector of exactly two values (normal first), else
// -1.
float coverageRatio(const std::vector<float>& coverage);

// Per contig, the left-flank positions found on the reverse (index 0) and
// the forward strand (index 1).
using LeftFlankPositions = std::map<std::string, std::array<std::vector<int64_t>, 2>>;

// Moves the candidate to the pair (left position, W) closest together
// (forward; (W, left position) for reverse) that beats its current distance
// |pos2 - pos1| and whose depth ratio agrees with its order: a pair with
// p < q must not raise the tumor's depth, one with q < p must not lower it.
// Ties keep the earlier pair.
void chooseNearestFlank(ResolveCandidate& candidate, const LeftFlankPositions& leftPositions, int64_t W, bool forward,
                        std::vector<CoverageReader>& readers, const std::string& name);

// The best left-flank placement per contig and strand (index 0 reverse, 1
// forward), with its coverage vector.
struct LeftFlankSlot {
    static constexpr int64_t kUnset = 2147483647;
    int64_t pos = kUnset;
    std::vector<float> coverage;
};
using LeftFlankSlots = std::map<std::string, std::array<LeftFlankSlot, 2>>;

// Pairs this right-flank placement at W with the left slot of its strand
// when its ratio is below the candidate's ratio2, the slot lies before W
// (forward) or after it (reverse), and the two ratios together are below
// bestPairScore, which it then lowers.
void chooseRightFlank(ResolveCandidate& candidate, const LeftFlankSlots& leftSlots, double& bestPairScore,
                      const std::vector<float>& thisCoverage, int64_t W, bool forward, const std::string& name);
