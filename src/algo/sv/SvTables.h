#pragma once
// The records and tables one structural-variant resolution pass keeps
// between its steps: candidates for realignment, the texts of junctions
// already used, breakend pairs and insertions with the windows the read-pair
// stage searches, the breakends already written, and where realigned clip
// sequences landed. All of them belong to one pass and die with it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/sv/PairMatch.h"

// A candidate whose breakpoints the contig realignment (or the coverage
// ratio) still has to confirm. Single-contig candidates carry one assembled
// text in `seq`; flank-pair candidates the left text in `seq` and the right
// one in `seq2`.
struct ResolveCandidate {
    std::string seq;
    std::string contig;
    std::string seq2;
    uint32_t pos1 = 0, pos2 = 0;
    // Where the breakpoint lies in seq (and seq2). A junction pairing stores
    // its shift here, a small negative number in two's complement.
    uint32_t offset1 = 0, offset2 = 0;
    int32_t orientation = 0;  // 1 or -1 (0: reverse placement of a flank)
    float ratio1 = 0, ratio2 = 0;
    std::vector<float> coverage1, coverage2;
    char refBase = 'N';
};

// The four candidate lists in the order their FASTQ tags are written.
struct ResolveCandidateLists {
    std::vector<ResolveCandidate> inversionSingle;  // "IS"
    std::vector<ResolveCandidate> inversionPair;    // "ID"
    std::vector<ResolveCandidate> delDupSingle;     // "DS"
    std::vector<ResolveCandidate> delDupPair;       // "DD"
};

// A junction or clip-point text already used, with the breakpoint inside it.
struct JoinedSeq {
    std::string text;
    unsigned split = 0;
};
using JoinedSeqs = std::vector<JoinedSeq>;

// Contig name -> point index -> the breakend pairs found from that point.
// The pairs are owned here; the read-pair ranges only point at them.
using BndPairsMap = std::map<std::string, std::map<unsigned, std::vector<std::unique_ptr<BNDIndex>>>>;
// Contig name -> index of the first point -> insertion candidates.
using InsertionTable = std::map<std::string, std::map<unsigned, std::vector<BNDIndex>>>;

// Breakends and insertions written with a QUAL of at least 30, counted per
// position: table 0 for side-'L' points, table 1 for every other side.
class WrittenBreakends {
public:
    void add(char side, const std::string& contig, uint32_t pos) { ++tables_[side == 'L' ? 0 : 1][contig][pos]; }
    const std::map<uint32_t, unsigned>* positions(char side, const std::string& contig) const;

private:
    std::map<std::string, std::map<uint32_t, unsigned>> tables_[2];
};

// A window of the read-pair stage: the window of the point it is filed
// under ends at UpBound1 (its start is the map key), the partner's window
// spans LoBound2 .. UpBound2.
struct RPRangeStruct {
    uint32_t UpBound1 = 0;
    uint32_t LoBound2 = 0;
    uint32_t UpBound2 = 0;
    BNDIndex* bnd = nullptr;  // not owned
};

// Rows 0 and 1: breakend windows, row = (A's side is 'L') XOR (B's side is
// 'R'); row 2: insertion windows. Column 0 for a window of a side-'L' point,
// 1 otherwise. Each cell: contig id -> window start -> entries.
class ReadPairRanges {
public:
    using Cell = std::map<uint32_t, std::map<uint32_t, std::vector<RPRangeStruct>>>;
    static constexpr unsigned kInsertionRow = 2;

    static unsigned breakendRow(char sideA, char sideB) { return (sideA == 'L') != (sideB == 'R') ? 1 : 0; }
    static unsigned column(char side) { return side == 'L' ? 0 : 1; }

    void add(unsigned row, unsigned column, uint32_t contigId, uint32_t LoBound1, const RPRangeStruct& r);
    const Cell& cell(unsigned row, unsigned column) const { return cells_[row][column]; }
    void clear();
    // The widest window (and, in the insertion row, partner window) of any
    // entry; 0 when there is none.
    uint32_t span() const { return span_; }

private:
    Cell cells_[3][2];
    uint32_t span_ = 0;
};

// Where the clip sequence of a point aligned when its contig was realigned.
struct ClipContigHit {
    static constexpr int32_t kUnset = 2147483647;
    std::string contig;
    int32_t pos = kUnset;
    int32_t mapq = 0;
};
// Contig name -> one hit per clip point of that contig, parallel to its
// point vector.
using ClipContigHits = std::map<std::string, std::vector<ClipContigHit>>;
