#pragma once
// The interfaces every analysis module implements. An algo parses its own
// `--algo` segment, opens its outputs once, hands out one Engine per worker
// thread, receives the engines' per-shard Results in genome order and closes
// its outputs at the end.
//
// Calling order in a traversal run: construction (main thread) -> open (a
// pool task) -> per worker thread newEngine -> per shard on that thread
// start, step... or stepNoCoor..., stop -> accumulate of each non-null result
// on the merging thread, strictly in shard order -> releaseEngine on the
// worker thread -> close (a pool task) -> report and deletion (main thread).
// In non-traversal mode only construction, open, close, report and deletion
// happen, all on the main thread. In help mode an algo is only constructed
// (its constructor prints its options) and deleted.
//
// Threads: open and close of different algos run concurrently; an engine
// belongs to one worker thread and needs no locking of its own state;
// accumulate calls of one algo never overlap, but run while that algo's
// engines still work on later shards.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/AlgoOptions.h"

struct Contig;
struct Interval;
struct PartialRecord;
class FastaReference;
class IntervalList;
class ReadCache;
class thread_coop;
class EnvNumber;

// The environment variable dbglevel: the developer's debug and trace bits
// of the algos that print them (Taintrate, Indelshift), declared once for
// all of them. Read with base/EnvNumber.h.
extern const EnvNumber kDebugLevel;

// Run modes, held as a plain int in AlgoContext::mode. An algo accepts mode n
// when bit n of its modeMask is set; help mode is never checked.
enum RunMode : int {
    TRAVERSAL_MODE = 0,          // reads or a reference, no --shard
    SHARDED_TRAVERSAL_MODE = 1,  // --shard regions given
    NON_TRAVERSAL_MODE = 2,      // --passthru, or neither reads nor a reference
    HELP_MODE = 31,              // the algo only prints its options
};

// The bit of `mode` in a modeMask.
constexpr int modeBit(int mode) { return static_cast<int>(1u << mode); }

// The name used in messages ("traversal", "sharded traversal",
// "non-traversal"); null for any other mode.
const char* runModeName(int mode);

// One unit of traversal work: [start, end) of a contig.
struct Shard {
    const char* contig = nullptr;    // "NO_COOR" names the pass over reads without coordinates
    uint32_t start = 0;              // 0-based
    uint32_t end = 0;                // exclusive
    int32_t interval = 0;            // number of the interval entry it was cut from
    int32_t seq = 0;                 // sequence number in cutting order, from 0 (0 in work items)
    const Interval* item = nullptr;  // the interval entry of the work item
};

// The interval entry `shard` was cut from, and its number in `index`; a
// shard handed over without its work list gets its own range, kept in `own`,
// as its only work interval (index 0).
const Interval* shardWorkInterval(const Shard& shard, Interval& own, int& index);

// What the framework hands to algos (the run-wide context) and to engines
// (one copy per worker thread, with the thread's own reference copy and
// read-cache clone). Pointers are not owned.
struct AlgoContext {
    int mode = TRAVERSAL_MODE;
    Shard shard;                          // engine contexts only: the shard being processed
    const Contig* contig = nullptr;       // the current shard's contig entry, or null
    FastaReference* reference = nullptr;  // null without --reference
    ReadCache* cache = nullptr;           // null without inputs
    IntervalList* intervals = nullptr;    // --interval, null when none
    std::string commandLine;              // argv[0] and every further argument, blank-separated, as
                                          // base/RedactUrl.h shownCommandLine shows it
    std::string tempDir;                  // the run's temporary directory, empty when none
    thread_coop* coop = nullptr;          // the run's task pool
    // Sharded traversal: the run's share of what its partial files record
    // (the executable's recorded options and the regions traversed); null
    // otherwise. PartialRecord.h.
    const PartialRecord* partialRun = nullptr;
    uint32_t window = 1000;  // engine contexts: the bases per step (--traverse_param)
};

class Algo {
public:
    class Engine;
    class Result;

    // Derived constructors take (AlgoContext*, int argc, char** argv) with
    // argv[0] the algo name, pass argv[0] on here, set modeMask and parse the
    // remaining options with AlgoOptions (in help mode: print them instead).
    Algo(AlgoContext* ctx, const std::string& name);
    virtual ~Algo();
    Algo(const Algo&) = delete;
    Algo& operator=(const Algo&) = delete;

    // Checks the run mode against modeMask and throws std::runtime_error when
    // the algo does not accept it. Overrides call this first, then open their
    // inputs and outputs.
    virtual void open();
    virtual void close();
    // One shard's result, in shard order, for every shard whose engine
    // returned non-null; the algo takes ownership of the result.
    virtual void accumulate(const Shard* shard, Result* result) = 0;
    // A new engine for one worker thread; `index` is the algo's position in
    // the run's algo list.
    virtual Engine* newEngine(AlgoContext* ctx, int index) = 0;
    // Deletes the engine (nothing for null).
    virtual void releaseEngine(Engine* engine);
    // True when the algo does not need the pass over reads without
    // coordinates.
    virtual bool skipNoCoor();
    // Adds the algo's lines to the run statistics (key, then its values).
    virtual void report(std::map<std::string, std::vector<std::string>>& stats);
    // The fewest bases an automatic shard may have for this algo's outputs
    // (asked after open); 0 leaves the run's own floor.
    virtual uint32_t minAutoShardSize() const { return 0; }

    // A unique temporary path for a part of output `name`: the last path
    // component of `name` moved into `tempDir`, with "_XXXXXX" made unique
    // inserted before its last `slen` characters (the suffix that must stay
    // last, e.g. 7 for ".vcf.gz"). The file is created empty, exclusively and
    // with mode 0600, for the caller to reopen. With an empty `tempDir` the
    // name is returned unchanged. Throws std::invalid_argument when the last
    // path component is not longer than `slen` and std::runtime_error when the
    // file cannot be created.
    static std::string tempfile(const std::string& tempDir, const std::string& name, int slen);

    // The checks of the run's inputs that algos share, after their options:
    // without a reference "NAME: Missing reference" (reads given) or "NAME:
    // Missing reference and bam input"; with a reference (or none needed)
    // but no reads "NAME: Missing bam input". std::invalid_argument.
    void checkInputs(bool needReference, bool needReads) const;
    // Whether `path` could be created or truncated for writing, found
    // without touching it (construction may not create files): 0, or the
    // errno a creation would fail with (EISDIR for a directory).
    static int outputCreatable(const std::string& path);
    // The command line an output records: the run's command line, " --algo"
    // and each word of the segment after one blank (an empty word as
    // `emptyWord`), with the credentials of URLs taken out and control
    // characters escaped (shownCommandLine).
    std::string segmentCommandLine(int argc, char** argv, const char* emptyWord = "") const;
    // A positional word that stands for a list of input files (the "-" of a
    // list read from standard input): the last such item of recordedOptions
    // becomes the files listed, one positional item each, so that a
    // partial's record names them by their identity and not the word. The
    // one door for inputs listed outside the command line (the PartialDoors
    // test names any other read of standard input).
    void recordListedInputs(const std::string& word, const std::vector<std::string>& listed);

    AlgoContext* ctx;  // the run-wide context
    std::string name;  // the first word of the algo's --algo segment
    int modeMask = 0;  // accepted run modes, bit n for mode n
    // The options the constructor declared (filled by AlgoOptions::parse).
    std::vector<AlgoOptionInfo> declaredOptions;
    // The files the algo writes and those it reads besides the run's inputs,
    // as named on its command line: filled by AlgoOptions::parse from the
    // positional arguments and the options declared with writesFile() and
    // readsFile(); an algo adds the files an option names inside a longer
    // text. Construction only names them: the run refuses to start when an
    // output, or an index written beside it, is an input, an index of one or
    // another output (checkRunFiles), and only then do algos create files.
    std::vector<std::string> outputPaths;
    std::vector<std::string> inputPaths;
    // What the algo's partial files record of its segment
    // (AlgoOptions::recordedOptions, filled by AlgoOptions::parse); an algo
    // run inside another takes its owner's.
    std::vector<std::string> recordedOptions;
    // The key set of each option whose text is key=value items, by the
    // option's name (AlgoOptions::keys, filled by AlgoOptions::parse): a
    // partial's record names the files such a text reads by their identity.
    std::map<std::string, const OptionKeySet*> recordedKeys;
    // The status the process ends with, when not 0: an algo that finds
    // nothing to report records it (in close) rather than ending the
    // process, so that every algo still closes and reports and the run's
    // temporary directory goes. The first algo in command-line order with a
    // status other than 0 sets the run's.
    int exitStatus = 0;
};

class Algo::Engine {
public:
    Engine(AlgoContext* ctx, Algo* algo);
    virtual ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Beginning of a shard: needFrom/needTo = the context's shard start/end.
    // Overrides call this, then may lower needFrom or raise needTo for
    // look-behind and look-ahead margins.
    virtual void start();
    // Processes the window [from, to) of the current shard once the read
    // cache holds its reads; may raise needFrom so older reads can go.
    virtual void step(uint32_t from, uint32_t to) = 0;
    // One batch of reads without coordinates, during the "NO_COOR" shard.
    virtual void stepNoCoor();
    // Ends the shard; its result, or null when there is nothing to merge.
    virtual Result* stop() = 0;

    // The part path of output `name` for the current shard: "_" and the
    // shard's sequence number inserted before the last `slen` characters,
    // then made unique like Algo::tempfile, in the run's temporary directory
    // or, without one, beside the output: out.vcf.gz of shard 12 with `slen`
    // 7 becomes out_12_XXXXXX.vcf.gz. No name is derived from the output
    // alone, so a file of the user's that looks like a part is never met.
    // The file is created empty, exclusively and with mode 0600; throws like
    // Algo::tempfile. Parts of side outputs go through ShardPart.
    std::string tempfile(const std::string& name, int slen) const;
    // tempfile with the file left open for writing: its descriptor, for the
    // caller to close, or -1 with errno, and `path` then holds the name
    // tried with "XXXXXX" for its unique characters. Throws
    // std::invalid_argument for a name not longer than its suffix.
    int createTempfile(const std::string& name, int slen, std::string& path) const;

    // The lowest read start that step(from, to) takes a read from, so that
    // every read is handled once, by the window it begins in: `from`, except
    // in the first window of a work interval, which also takes the reads that
    // began before the interval unless an earlier interval of the same contig
    // already took them (then: that interval's end; else 0).
    uint32_t lowestStart(uint32_t from) const;

    AlgoContext* ctx;  // the thread's context
    Algo* algo;
    uint32_t needFrom = 0;  // lowest position whose reads the engine still needs
    uint32_t needTo = 0;    // highest position the engine needs reads up to in this shard
};

class Algo::Result {
public:
    virtual ~Result();
    // Bytes held while the result waits to be merged; counted against the
    // scheduler's memory capacity.
    virtual size_t memoryUsage() const;
};
