#pragma once
// The traversal's workers. A Walker runs as one pool task per thread: it owns
// the thread's reference copy, read-cache clone, algo context and one engine
// per algo, and processes shard after shard from the Sharder, stepping the
// engines over the shard in windows while the cache follows them. The Merger
// runs on a thread of its own and hands the filed results to the algos in
// shard order.
#include <map>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "readdata/Contig.h"

class Sharder;
struct RunOptions;
class thread_coop;

class Walker {
public:
    // `context` is the run-wide algo context the thread's context copies
    // (mode, intervals, command line, temp dir); `options` gives the
    // reference, the read cache and the window size.
    Walker(Sharder* sharder, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigIndex,
           const RunOptions* options, const AlgoContext* context, std::vector<Algo*> algos, thread_coop* pool,
           int index);

    // Runs the walk. Any exception is printed and ends the process with
    // status 255: other threads hold half-written outputs.
    void operator()();

private:
    void walk();

    Sharder* sharder;
    const std::vector<Contig>* contigs;
    const std::map<std::string, int>* contigIndex;
    const RunOptions* options;
    const AlgoContext* runContext;
    std::vector<Algo*> algos;
    thread_coop* pool;
    int index;
};

class Merger {
public:
    Merger(Sharder* sharder, std::vector<Algo*> algos) : sharder(sharder), algos(std::move(algos)) {}

    // The merge loop; exceptions end the process as in Walker.
    void operator()();

private:
    Sharder* sharder;
    std::vector<Algo*> algos;
};

// Writes one progress line on standard error through the printer
// (base/Printer.h): whole, never interleaved with another thread's text.
void writeProgressLine(const char* line, size_t len);

// The whole traversal of `work`: a Sharder over it, the Merger on its own
// thread and one Walker per thread (options.threadCount) submitted to `pool`,
// whose workers must be running. Returns once every result is merged.
struct WorkList;
void runTraversal(const WorkList& work, const RunOptions& options, const std::vector<Contig>& contigs,
                  const std::map<std::string, int>& contigIndex, const AlgoContext& context,
                  const std::vector<Algo*>& algos, thread_coop* pool);
