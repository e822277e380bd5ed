#pragma once
// The first duplicate-marking pass "Pairtally": for every paired read whose
// mate starts too far away to share a window with it in the second pass (or
// lies on another contig), one line of the read's facts recorded at the
// mate's locus, into the score info file (format: MateInfoByVcf.h).
//
//     olvex -i in.bam --algo Pairtally [--fun score_info|fixmate] [--fixmate]
//           [--readahead N] [--readbehind N] [--pair_start_dist_thr N]
//           [--score_info_reduce N] [--block_size N] score.txt[.gz]
//
// Each engine writes the lines of its shard into a part file, unsorted;
// accumulate feeds the parts in shard order to a VcfSorter, and close sorts
// them into the output with its header and index (.tbi for ".gz", else
// .idx).
//
// Windows: a read is considered once, in the window that ends at least
// `readahead` bases after its start (or the contig's last window), while the
// window's read list reaches `readbehind` bases back, so that the reads
// sharing its 5' key are all in the list when the reduction looks for them.
// The windows are the contig's, not the shard's (IntervalWindows.h): a
// read's `order` is the same for any thread count and shard layout.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/partial/ShardPart.h"
#include "algo/preprocess/IntervalWindows.h"
#include "readdata/ReadList.h"

class Read;
class VcfSorter;

class Pairtally : public Algo {
public:
    class Engine;
    class Result;

    enum Function : int32_t { SCORE_INFO = 0, FIXMATE = 1 };

    // Parses the segment (argv[0] is the algo name); in help mode prints the
    // usage and options instead. Throws std::invalid_argument for a run with
    // intervals, bad options, a missing or extra output, a run without reads,
    // an output that cannot be created, and readbehind below readahead.
    Pairtally(AlgoContext* ctx, int argc, char** argv);
    // Discards what close did not write.
    ~Pairtally() override;

    // The mode check, then the run's pool and temporary directory for the
    // sorter.
    void open() override;
    // Sorts the parts into the output and writes its index.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    int32_t pair_start_dist_thr = 600;
    int32_t readbehind = 0;  // < 1: twice readahead
    int32_t readahead = 0;   // < 1: 600
    int32_t score_info_reduce = 1;
    int32_t function = SCORE_INFO;
    int32_t fixmate = 0;  // 1 with --fixmate, + 2 with the fixmate function
    int32_t block_size = 1000000;
    std::string output;
    // Tested against status << 16 | flag: secondary and supplementary reads
    // always, unmapped reads and reads with an unmapped mate unless fixmate.
    uint32_t readFlagMask = 0x90C;
    std::unique_ptr<VcfSorter> sorter;
};

class Pairtally::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Pairtally* algo);
    // Closes the stream a failed shard left open; its part goes with
    // shardPart.
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;
    // Writes the lines of the reads of `reads` that start in [lo, hi) and
    // pass the selection, in (fivePrime, orientation, mate contig, order)
    // order.
    virtual void writeScoreInfo(uint32_t lo, uint32_t hi, const ReadList& reads);

    std::string output;       // the algo's output path
    ShardPart shardPart;      // the current shard's part
    FILE* part = nullptr;     // writes into shardPart
    ReadList reads;           // the current window's list, owned by the read cache
    IntervalWindows windows;  // the current shard's windows

protected:
    Pairtally* owner;
    int writeErrno = 0;  // first failed write to the part, 0 when none

private:
    struct SortEntry {
        Read* read;
        int32_t fivePrime;
        int32_t mateContig;
        int32_t orientation;
        int32_t order;
    };
    std::vector<SortEntry> entries_;  // reused across windows

    // The read passes every selection test of a line except the reduction.
    bool selected(const Read& r, uint32_t lo, uint32_t hi) const;
};

class Pairtally::Result : public Algo::Result {
public:
    explicit Result(ShardPart part) : part(std::move(part)) {}
    ShardPart part;
};

// The unclipped 5' position of a read: start less the leading soft clip, or
// for a reverse read the last aligned base plus the trailing soft clip.
int32_t readFivePrime(const Read& read);
// The sum of the read's base qualities of at least 15.
int32_t readDuplicateScore(const Read& read);
