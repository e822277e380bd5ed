#pragma once
// The RNA read splitter "Spliceclip": every read whose cigar holds N elements
// is replaced in the output by one read per aligned segment (ReadSplit.h),
// ends of pieces that overhang into introns seen in other reads of the window
// are hard-clipped when their bases disagree with the intron's reference
// (OverhangFixer.h), and one mapping quality can be reassigned (255 to 60).
//
//     olvex -r ref.fa -i rna.bam --algo Spliceclip [--reassign_mapq 255:60]
//           [--ignore_overhang] [--overhang_max_bases N]
//           [--overhang_max_mismatches N] [--reads_hist F] [--splices_hist F]
//           out.bam
//
// Windows: the engine processes [l, c), lagging `readahead` bases behind the
// traversal window, with the reads and reference of readahead bases around
// it, so every junction that can touch a piece is known before the piece is
// written. A read is cut again in every window whose read range it overlaps;
// each piece is written once, by the window whose range holds its start (the
// first window of a work interval also writes the pieces that start before
// the interval, Algo::Engine::lowestStart), so a shard's part is in
// coordinate order. Unmapped reads are copied unchanged by the BamsinkAlgo
// pass.
//
// Per window, the number of pieces and of distinct junctions go into two
// histograms, summed over the shards and written at close (--reads_hist,
// --splices_hist), with the largest keys on standard error.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/BamsinkAlgo.h"
#include "algo/preprocess/OverhangFixer.h"
#include "readdata/ReadList.h"

class Read;

class Spliceclip : public BamsinkAlgo {
public:
    class Engine;
    class Result;
    using Histogram = std::map<int, int>;

    // Parses the segment (argv[0] is the algo name); in help mode prints the
    // usage and options instead. Throws std::invalid_argument for bad
    // options, a missing or extra output, a run without reference or reads,
    // and a readbehind below readahead.
    Spliceclip(AlgoContext* ctx, int argc, char** argv);

    // BamsinkAlgo::close, then "max reads per step", "max splices per step"
    // and the histogram files.
    void close() override;
    // Adds the shard's histograms, then appends its part.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // BamsinkAlgo's lines and "pieces without aligned bases" (pieces of
    // spliced reads that hold no M, = or X element, left out of the output).
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    int readbehind = 600;
    int readahead = 300;
    int ignore_overhang = 0;
    int overhang_max_bases = 40;
    int overhang_max_mismatches = 1;
    int reassignFrom = -1;  // -1 matches no mapping quality
    int reassignTo = -1;
    std::string readsHistPath;
    std::string splicesHistPath;
    Histogram readsHist;    // pieces per window, over all shards
    Histogram splicesHist;  // distinct junctions per window
    int64_t piecesWithoutAlignedBases = 0;
};

class Spliceclip::Engine : public BamsinkAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Spliceclip* algo, std::unique_ptr<Bamsink> writer);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;
    // Cuts the reads of `reads` and fills `out` with the pieces overlapping
    // [l, c), in output order, with their owned flags; counts the window in
    // the histograms.
    virtual void splitReads(uint32_t l, uint32_t c, const ReadList& reads, std::vector<std::pair<Read*, int>>& out);
    // splitReads, then writes the pieces that start in [T, c) and reach l.
    void splitAndWrite(uint32_t l, uint32_t c, const ReadList& reads);

    Histogram readsHist;
    Histogram splicesHist;
    int64_t piecesWithoutAlignedBases = 0;

private:
    // Stable sort by bam_compare_records at level 4; fills recordOf_.
    void sortPieces(std::vector<std::pair<Read*, int>>& out);

    Spliceclip* owner_;
    std::vector<char> ref_;  // the window's reference bases
    uint32_t refStart_ = 0, refEnd_ = 0;
    OverhangFixer fixer_;
    PieceQueue plain_;
    std::vector<std::pair<Read*, int>> pieces_;
    std::vector<BamRecordPtr> tieRecords_;  // records of pieces that share a position
    std::vector<bam1_t*> recordOf_;         // per piece of pieces_: its record from the sort, or null
};

class Spliceclip::Result : public BamsinkAlgo::Result {
public:
    Result() = default;
    Result(const std::string& path, std::unique_ptr<WriterDataImpl> data)
        : BamsinkAlgo::Result(path, std::move(data)) {}
    Histogram readsHist;
    Histogram splicesHist;
    int64_t piecesWithoutAlignedBases = 0;
};

// Writes `hist` binned: the bin width w grows with the largest key m (1, 2 or
// 5 times a power of ten, from (m + 10) / 20; at least 1), one "%d %d\n" line
// per bin from 0 to m / w with the bin's first key and its summed counts.
// Nothing for an empty histogram. False when a write fails.
bool writeHistogram(FILE* fp, const std::map<int, int>& hist);
// The bin width writeHistogram uses for a largest key of m.
int histogramBinWidth(int m);
