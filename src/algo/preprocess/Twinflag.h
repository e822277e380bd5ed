#pragma once
// The second duplicate-marking pass "Twinflag": every input read written
// once, with 0x400 on the duplicates its engines find, and per-library
// duplication metrics.
//
//     olvex -i in.bam --algo Twinflag --score_info score.txt[.gz] ...
//           [--metrics m.txt] [--rmdup] [--fixmate [--fixisize]]
//           [--fun twinflag|fixmate] [--output_dup_read_name] out.bam
//     olvex -i in.bam --algo Twinflag --dup_read_name names.txt ... out.bam
//     olvex --algo Twinflag --merge m.txt part1.txt part2.txt ...
//
// Functions: 0 marks duplicates against the mates recorded in the score
// files of the first pass (Pairtally), with mate fixing on --fixmate; 1
// (--fun fixmate) only repairs mate fields; 2 (any --dup_read_name) flags, or
// with --rmdup drops, the reads named in the name files. With
// --output_dup_read_name the duplicate names go to the positional output
// (".db": an LMDB name set, ".gz": BGZF text, else text) and no reads are
// written.
//
// Libraries are the LB values of the merged input header's read groups,
// numbered in the order of their first read group ("" for groups without
// LB). Engines count per library; accumulate adds the shards' counters and
// histograms up in shard order, and close reports them and writes the
// metrics file: the final table, or in a --shard run the partial counters
// (ended by a line counting them), which a later --merge run (no inputs)
// sums by library name into the final table.
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/BamsinkAlgo.h"
#include "algo/partial/PartialRecord.h"
#include "algo/preprocess/Histogram.h"
#include "algo/preprocess/IntervalWindows.h"
#include "algo/preprocess/MateInfoByVcf.h"
#include "readdata/ReadList.h"

class IOHandle;
class Read;

// The replacement flag word and insert size of one read, from mate fixing.
struct MateFix {
    int flag = 0;
    int isize = 0;
};
using MateFixes = std::map<Read*, MateFix>;

class ReadNameFilter;
class StringMdbSet;
class VCFCache;

class Twinflag : public BamsinkAlgo {
public:
    class Engine;
    class Result;

    enum Function : int32_t { MARK_DUPLICATES = 0, FIX_MATES = 1, MARK_BY_NAME = 2 };

    // What the engines read of the options, copied once per run.
    struct Param {
        int32_t pair_start_dist_thr = 600;
        int32_t readbehind = 0;  // < 1: twice readahead (score files only)
        int32_t readahead = 0;   // < 1: 600 (score files only)
        int32_t clip = 1;
        int32_t output_dup_read_name = 0;
    };

    // Counter name -> count, one map per library.
    using Counters = std::map<std::string, uint64_t>;

    // Parses the segment (argv[0] is the algo name); in help mode prints the
    // usage and options instead. A --merge run without inputs reads the
    // partial metrics files here. Throws std::invalid_argument for bad
    // options and arguments, a missing or unreadable score or name file, a
    // readbehind below the readahead and the refusals of merge mode.
    Twinflag(AlgoContext* ctx, int argc, char** argv);
    ~Twinflag() override;

    // The read output (BamsinkAlgo::open), then the duplicate-name output.
    // A run without inputs that is no merge fails: there is nothing to mark.
    void open() override;
    // Finishes the read output, reports the counters on standard error,
    // writes the metrics file and closes the name output.
    void close() override;
    // Adds a shard's counters, histograms and duplicate names, then joins
    // its read part (takes ownership of `result`).
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // Sets `counters` and `libraryNames` to the sums of the partial metrics
    // files at `paths`, joined by library name in the first file's library
    // order. Every file is read whole and compared before anything is
    // summed; std::invalid_argument "Twinflag: --merge: partial file P ..."
    // refuses one file named twice, an empty file, a file cut before its
    // end line (or whose end line counts other counter lines), a line that
    // is no library, counter or end line, a final table, a file naming
    // other libraries than the first, and files that are no partials of one
    // run by their records (checkPartialRecords of PartialRecord.h).
    virtual void mergeMetrics(const std::vector<std::string>& paths);
    // The read when every read-name filter keeps it, else null.
    virtual Read* filterRead(Read* read);

    // Writes the metrics file at `path`: the partial form in a sharded
    // traversal (`mode`), ending with `record`, else the final table.
    // `commandLine` follows "#ZelkorinCommandLine: ". Library size estimates
    // that cannot bracket a root are reported on standard error.
    static void writeMetrics(const std::vector<Counters>& counters, const std::vector<std::string>& names,
                             const std::string& path, int mode, const std::string& commandLine,
                             const PartialRecord& record = {});
    // The estimated number of distinct pairs in a library from its read
    // pairs (less optical duplicates) and its pairs that are no duplicate:
    // 0 when not computable, -1 when the search interval holds no root.
    static int64_t estimateLibrarySize(int64_t readPairs, int64_t uniquePairs);

    Param param;
    std::unique_ptr<Param> paramCopy;  // what the engines read; from construction (score files) to close
    uint32_t skipMask = 0x904;         // 0x900 with mate fixing
    int32_t function = MARK_DUPLICATES;
    int32_t rmdup = 0;
    int32_t fixmate = 0;  // 1 with --fixmate, + 2 with --fun fixmate
    int32_t fixisize = 0;
    int32_t optical_dup_pix_dist = 100;  // -1: no optical-duplicate search
    int32_t optical_dup_histogram = 0;
    bool merge = false;
    std::vector<Counters> counters;  // the run's totals, per library
    std::vector<Histogram> histograms;
    std::string metricsPath;  // empty: no metrics file
    std::vector<std::string> scoreInfoPaths;
    std::vector<std::unique_ptr<VCFCache>> scoreCaches;  // one per score file, in option order
    std::vector<int32_t> readGroupLibrary;               // read group index -> library index
    std::map<std::string, int32_t> libraryIndex;
    std::vector<std::string> libraryNames;
    std::string dupNameOutput;  // the duplicate-name output path
    bool outputDupNames = false;
    std::unique_ptr<IOHandle> dupNameText;
    uint64_t dupNamesWritten = 0;  // lines of dupNameText, counted by the end line of a --shard run's list
    std::unique_ptr<StringMdbSet> dupNameSet;
    std::vector<std::string> dupReadNameFiles;  // --dup_read_name, in option order
    std::vector<std::unique_ptr<ReadNameFilter>> nameFilters;

    // The library of a read: its read group's entry, 0 without one.
    int32_t libraryOf(const Read& read) const;

private:
    void buildLibraries();
    void buildNameFilter();
    void openDupNameOutput();
    void writeNames(const std::set<std::string>& names);
    void closeDupNameOutputs();
    void reportCounters() const;
};

// A shard's counters, histograms and duplicate names, beside its read part.
class Twinflag::Result : public BamsinkAlgo::Result {
public:
    Result() = default;
    Result(const std::string& path, std::unique_ptr<WriterDataImpl> data)
        : BamsinkAlgo::Result(path, std::move(data)) {}

    std::vector<Counters> counters;
    std::vector<Histogram> histograms;
    std::set<std::string> duplicateNames;
};

// The per-thread engine. Each window fetches its reads from readbehind
// bases before it (and readahead bases past the work interval's last
// window), loads the mate records of the score files over that span, and
// handles the reads of a processing range that lags the window by readahead:
// the ranges tile the shard, so every read is written once (TwinflagMark.h:
// write range). The windows are the work interval's, not the shard's
// (IntervalWindows.h), so ties between reads fall the same way for any
// thread count and shard layout.
class Twinflag::Engine : public BamsinkAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Twinflag* algo, std::unique_ptr<Bamsink> writer);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;
    void stepNoCoor() override;
    Algo::Result* stop() override;
    // Handles the reads of the processing range [from, to) given the
    // window's list: marks (function 0), fixes (1) or filters by name (2),
    // then writes. A range whose end does not exceed its start handles none.
    virtual void processWindow(uint32_t from, uint32_t to, const ReadList& reads);

    std::vector<Counters> counters;  // the current shard's, per library
    std::vector<Histogram> histograms;
    ReadList windowReads;        // the last fetch, owned by the read cache
    std::set<Read*> duplicates;  // found by the last duplicate search
    std::set<std::string> duplicateNames;
    MateFixes mateFixes;                                 // filled per range by mate fixing
    MateInfoByVcf mateInfo;                              // the mate records of the last fetch span
    std::vector<std::unique_ptr<VCFCache>> scoreCaches;  // per-thread copies, in option order
    IntervalWindows windows;                             // the current shard's windows

protected:
    Twinflag* twin;  // the algo, with its own type

private:
    // Fetches the reads and mate records of one window and handles its range.
    void stepWindow(const HandledWindow& w);
    // Converts `read`, applies its entry of mateFixes when `applyFixes`
    // (counting the changes), or-s in 0x400 when `duplicate`, and writes it.
    void writeRead(Read* read, bool duplicate, bool applyFixes);
};
