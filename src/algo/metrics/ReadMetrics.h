#pragma once
// The read-metrics family: algos that turn every read of a run into
// tab-separated tables.
//
// Each metric implements ReadMetrics, an accumulator that counts reads,
// merges with another of its class and prints its tables, and
// ReadMetricsFactory, which makes empty accumulators with shared settings.
// A ReadMetricsAlgo names one output file and one factory per accumulator:
//
//     construction   parses the segment, opens the file, writes the
//                    command-line line, makes the factories and the run's
//                    accumulators (one per factory)
//     per shard      every engine makes fresh accumulators (start), hands
//                    each read once, in the window it begins in, with the
//                    reference bases under it (step, stepNoCoor), and
//                    returns them as the shard's result (stop)
//     accumulate     merges the result into the run's accumulators, on the
//                    merging thread, in shard order
//     close          finalizes, writes every table, closes the file
//
// The metrics file: "#ZelkorinCommandLine: " with the command line, then per
// accumulator and table its header line, its data lines and an empty line.
//
// Threads: factories are shared by every engine and only read; an engine's
// accumulators belong to its thread; the run's accumulators are written by
// accumulate and close alone. Nothing here takes a lock.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/Algo.h"
#include "readdata/Locus.h"
#include "readdata/ReadList.h"

class AlgoOptions;
class BAMRead;
class Read;

class ReadMetrics {
public:
    virtual ~ReadMetrics() = default;

    // Accounts one read. `ref` holds reference bases, upper case, its first
    // byte at `refStart`: the byte under position p is ref[p - refStart]. It
    // covers at least the read's aligned span; bytes the reference does not
    // have (past a contig's end, reads without coordinates) are 0.
    virtual void handleRead(const BAMRead& read, std::string_view ref, Locus refStart) = 0;
    // The same with the read's mate when both are in the window and overlap,
    // else null. The default ignores the mate.
    virtual void handleReadWithMate(const BAMRead& read, const BAMRead* mate, std::string_view ref, Locus refStart) {
        (void)mate;
        handleRead(read, ref, refStart);
    }
    // Adds an accumulator of the same class (std::bad_cast for another).
    virtual void merge(const ReadMetrics& other) = 0;
    // Clears the counters, keeps the factory's settings.
    virtual void reset() = 0;
    // Derived values from the counters; once, before the tables are asked for.
    virtual void finalize() = 0;
    virtual int tableCount() const = 0;
    // One header line per table (tab-separated, no line break) into `out`,
    // which the caller passes empty.
    virtual void titles(std::vector<std::string>& out) const = 0;
    // One list of data lines per table into `out`, passed empty.
    virtual void lines(std::vector<std::vector<std::string>>& out) const = 0;
    virtual int64_t readCount() const = 0;
};

class ReadMetricsFactory {
public:
    virtual ~ReadMetricsFactory() = default;
    // A new, empty accumulator. Called by several worker threads at once:
    // it must not change the factory.
    virtual std::unique_ptr<ReadMetrics> create() const = 0;
};

// A value for a table cell printed with "%f"-like formats: NaN comes out as
// "nan" whatever its sign bit (0.0 / 0.0 has it set and would print "-nan").
double printableMetric(double value);
// snprintf into a text (the data lines of the tables).
std::string formatLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The construction steps that every metrics algo shares, for those built
// directly on Algo as well.
struct MetricsFileCloser {
    void operator()(FILE* f) const;
};
using MetricsFile = std::unique_ptr<FILE, MetricsFileCloser>;

// The help synopsis (a format with the algo name for both %s) of a metrics
// algo with or without options of its own.
const char* metricsUsage(bool withOptions);
// "#ZelkorinCommandLine: ", the run's command line, " --algo" and each word
// of the segment (argv[0] is the algo name) after one blank, an empty word
// as `emptyWord`; URL credentials are taken out of the whole text.
std::string metricsCommandLine(const Algo& algo, int argc, char** argv, const char* emptyWord = "");
// Creates or truncates `path` for writing (noted as a file of the run);
// std::invalid_argument "cannot open file PATH, REASON" on failure.
MetricsFile openMetricsFile(const std::string& path);
// The same failure found at construction, without touching the file (the
// run creates files only after it checked that no output is an input): the
// text after "cannot open file PATH, " when `path` could not be created,
// else empty.
std::string metricsPathProblem(const std::string& path);
// Declares --NAME taking exactly "true" or "false" into `target`; any other
// value fails with "ALGO: set true or false for argument NAME".
void booleanOption(AlgoOptions& options, const Algo& algo, const char* name, bool& target, const char* help);
// Declares --NAME N, a 32-bit integer of `kind`, read and refused as every
// number option is (AlgoOptions::kind).
AlgoOptions& int32Option(AlgoOptions& options, const char* name, const char* help, int32_t& target,
                         const NumberKind& kind);
// Flushes and closes `file`; std::runtime_error "NAME: Failed to close file
// PATH: REASON" when any byte written to it was lost.
void closeMetricsFile(const std::string& algoName, const std::string& path, MetricsFile& file);

// Drops the reads of `batch` without a position or beginning before
// `lowest` (an earlier window's); widens [start, end) over the starts and
// ends of those kept.
void keepReadsFrom(ReadList& batch, uint32_t lowest, uint32_t& start, uint32_t& end);

class ReadMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    // Traversal mode only; no file, factories or accumulators yet.
    ReadMetricsAlgo(AlgoContext* ctx, const std::string& name);
    // Releases what close did not (help mode, a failed run): the file is
    // closed as it stands, without checks.
    ~ReadMetricsAlgo() override;

    // Creates the output and writes its command-line line.
    void open() override;
    // Writes every accumulator's tables, in factory order, and closes the
    // file; std::runtime_error "titles.size() != nType" or "lines.size() !=
    // nType" when an accumulator's lists disagree with its table count.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // False: unmapped reads are counted too.
    bool skipNoCoor() override;
    // Merges a shard's accumulators into the run's and deletes the result;
    // null is ignored.
    virtual void mergeResult(Algo::Result* result);

    std::string path;       // the output file
    std::string firstLine;  // its command-line line, written by open()
    MetricsFile stream;
    std::vector<std::unique_ptr<ReadMetrics>> metrics;           // the run's totals, one per factory
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories;  // in table order
    // status << 16 | flag bits of reads the engines do not take; 0 for every
    // algo of the family.
    int readMask = 0;

protected:
    // Construction of a derived algo, after its options were declared: the
    // help (returns false; nothing else happens), else the options, one
    // output argument, reference and reads present, then the output checked
    // by nameOutput. The failures are std::invalid_argument texts beginning
    // with the algo name ("cannot open file ..." for the output) and leave
    // no file behind. The help synopsis
    // shows "[algo_options]" when the algo has options, unless `usage` (a
    // metricsUsage format) is given.
    bool parseSegment(AlgoOptions& options, int argc, char** argv, const char* emptyWord = "",
                      const char* usage = nullptr);
    // Sets `path` and `firstLine` for open() once the output could be
    // created there: else std::invalid_argument `prefix` + "cannot open file
    // PATH, REASON".
    void nameOutput(const std::string& output, const std::string& commandLine, const std::string& prefix = "");
    // Appends a factory and the run's accumulator it makes.
    void addFactory(std::unique_ptr<ReadMetricsFactory> factory);
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, ReadMetricsAlgo* algo);
    ~Engine() override;

    // One new accumulator per factory (nothing in help mode).
    void start() override;
    // The reads of the window that begin at or after lowestStart(from), with
    // their overlapping mates, to processReads.
    void step(uint32_t from, uint32_t to) override;
    // One batch of reads without coordinates: a single 0 byte at 0 as their
    // reference, no mates.
    void stepNoCoor() override;
    // The shard's accumulators in a result (never null).
    Algo::Result* stop() override;
    // Hands every read of `batch` to every accumulator, in order, with the
    // reference of [start, end) of the shard's contig (`to` is the window's
    // end). Nothing happens for an empty batch or an empty span.
    // std::runtime_error "cannot fetch ref in contig NAME" when the reference
    // has the contig but cannot deliver its bases.
    virtual void processReads(const ReadList& batch, uint32_t start, uint32_t to, uint32_t end);

    std::vector<std::unique_ptr<ReadMetrics>> metrics;   // the current shard's; empty between shards
    std::unordered_map<const Read*, const Read*> mates;  // the current window's overlapping mates
    const std::vector<std::unique_ptr<ReadMetricsFactory>>& factories;

private:
    ReadMetricsAlgo* owner;
    // Reused from window to window.
    ReadList batch_, unpaired_, pairs_;
    std::string ref_;
};

class ReadMetricsAlgo::Result : public Algo::Result {
public:
    explicit Result(std::vector<std::unique_ptr<ReadMetrics>> metrics) : metrics(std::move(metrics)) {}
    std::vector<std::unique_ptr<ReadMetrics>> metrics;  // one per factory, in factory order
};
