#pragma once
// One run of the executable: start-up (the command line, the inputs, the
// algos, the temporary directory, the run header), the three timed phases
// "init", "execute" and "done", and the teardown that prints the run
// statistics and the timer profile.
//
// Every way the run ends early is an exit from inside these operations:
// status 1 for checks of the command line, the inputs and the contigs and
// for exceptions while opening inputs or creating algos; status 255
// (quick_exit, no other cleanup) for exceptions while parsing options, in a help
// printer and in pool tasks of the phases. Status 0 without arguments,
// for --version, --query_error_format and help. Once the algos exist, a run
// that ends early or is interrupted removes the files it created (outputs,
// their indexes, parts; base/RunFiles.h), so nothing half-written remains.
// A run that reaches the end of teardown keeps its outputs (keepOutputs)
// and ends with the first status an algo recorded (Algo::exitStatus: it
// found nothing to report), else 0.
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/AlgoOptions.h"
#include "algo/partial/PartialRecord.h"
#include "main/RunOptions.h"
#include "main/WorkList.h"
#include "readdata/Contig.h"

class AlgoBuilder;
class ReadPhredmend;
class thread_coop;

// The run statistics: key -> values, printed in key order at the end.
using RunStatistics = std::map<std::string, std::vector<std::string>>;

class Run {
public:
    Run();
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Everything up to the first phase; returns only when the phases are to
    // run.
    void startUp(int argc, char** argv);
    // Pool threads started (traversal modes), calibration tables and then
    // every algo opened, all awaited.
    void initPhase();
    // The traversal, timed as "execute"; not run in non-traversal mode.
    // When it begins, the pool threads run, every algo is open and
    // `workList` holds the items to cut (the "contig:" line is already in
    // `report`): the Sharder cuts the items into shards of
    // options.shardSize, one Walker per pool thread (options.threadCount,
    // submitted to `coop`) steps windows of options.windowSize with its own
    // reference copy and read-cache clone, and the Merger hands results to
    // `algos` in shard order.
    void executePhase();
    // Every algo closed; the pool stops and its threads are joined.
    void donePhase();
    // Reports, deletions in a fixed order, the temporary directory removed,
    // statistics and profile printed.
    void teardown();
    // The run's last step: its outputs are whole and stay. An interrupt
    // from here on leaves them and the run ends with exitStatus(); one whose
    // handler began taking the files back before ends the process by its
    // signal instead (this call does not return then). First, when
    // ZELKORIN_CREATED_LIST named a list at start-up, the files and folders
    // the run made are appended to it (base/RunFiles.h); a list that cannot
    // take them ends the run as failed (status 255), its files taken back.
    void keepOutputs();
    // A test hook, inert unless the environment variable ZELKORIN_HOLD_AT
    // is "POINT,MARKER" with POINT `point` ("init", "execute", "done",
    // "teardown": after that step; "exit": after keepOutputs): creates the
    // file MARKER (which must not exist, nor MARKER.draft, written first and
    // renamed) holding the point's name, then holds the run until an
    // interrupt lands. A test waits for the marker, signals,
    // and so reaches a known step: the handler takes the files back and ends
    // the process, or (at "exit") the run goes on after printing
    // "ZELKORIN_HOLD_AT: interrupted at exit". No interrupt within five
    // minutes ends the run as failed.
    void holdAt(const char* point);

    int mode() const { return options.mode; }
    // What the process ends with after teardown: the first exit status an
    // algo recorded (Algo::exitStatus), else 0.
    int exitStatus() const { return exitStatus_; }

    // What the traversal works on (read by the Sharder and the Walkers).
    RunOptions options;
    // The executable's options, each bound to its field of `options` or of
    // the run; declared by the constructor, in usage order.
    AlgoOptions optionTable;
    std::vector<Contig> contigs;             // the traversal's contig list
    std::map<std::string, int> contigIndex;  // name -> position in `contigs`
    AlgoContext context;                     // the run-wide algo context
    // Declared so that a Run destroyed without teardown releases them in
    // about its order: algos first, the pool last (the inputs and filters in
    // `options` after all of them).
    std::unique_ptr<thread_coop> coop;
    std::unique_ptr<FastaReference> reference;                      // what options.reference points at
    std::vector<std::unique_ptr<ReadPhredmend>> calibrationTables;  // one per --phred_mend, null entries allowed
    std::unique_ptr<ReadCache> cache;                               // what options.cache points at
    std::vector<std::unique_ptr<Algo>> algos;                       // in command-line order
    RunStatistics statistics;
    WorkList workList;  // built before "init" in the traversal modes
    // Sharded traversal: the run's share of its partial files' records (its
    // recorded options and the work list's regions), which context.partialRun
    // points at once the work list is built.
    PartialRecord partialRun;
    // Printed after the statistics: the "contig:" line and the profile.
    std::ostringstream report;

private:
    // The words of the command line: the executable's part and one segment
    // per "--algo" (the segment's argv[0] is the algo name).
    struct Segment {
        std::vector<char*> argv;  // null-terminated
        int argc() const { return static_cast<int>(argv.size()) - 1; }
    };

    // --traverse_param: false, leaving both sizes, for a bad text.
    bool readTraverseParam(const char* value);
    // Serves the help topic `words` names (status 0 or 1; 255 when its
    // printer throws).
    [[noreturn]] void serveHelp(std::vector<std::string> words);
    // The builder of a segment's algo; null after "Missing algo name" or
    // "Unknown algo NAME".
    static AlgoBuilder* builderOf(const Segment& segment);
    void loadIntervals(const char* value);
    void addShards(const char* text);
    bool haveShards() const { return !options.shardMap.empty(); }
    void addReadFilter(const char* text);
    void addPhredmendFilter(const char* table);
    void addReadGroupModifier(const char* text);
    void prepareIntervals();
    void checkModifierInputs();
    void deleteFilters();
    void openInputs();
    void buildContigList();
    void createAlgos();
    // Refuses (status 1) an algo output, or the list of created files, that
    // is one of the run's input files, an algo's input or an index of
    // either, or another output (checkRunFiles), before any output is
    // created.
    void checkOutputs();
    // From here on a run that ends early (quick_exit) or is interrupted
    // (interruptSignalSet of base/RunEndingSignals.h) removes the files it created.
    void watchForEarlyEnd();
    void prepareWorkList();
    // Refuses (status 1) read inputs that hold parts of a run but not the
    // whole of it over the work list, or parts mixed with another run's
    // reads (algo/partial/PartialInputs.h: checkPartialInputs).
    void checkPartialReads();
    void createTempDir();
    // The body of executePhase.
    void traverse();

    std::vector<Segment> segments;
    // Files the run reads besides those its option table names (interval
    // files), for checkOutputs.
    std::vector<std::string> otherInputs;
    // The list ZELKORIN_CREATED_LIST names (empty: none), opened at start-up
    // and written by keepOutputs; checkOutputs holds it apart from every
    // input and output.
    std::string createdList;
    int exitStatus_ = 0;
    bool helpRequested = false;
    bool passthru = false;
    // The run header, printed as one block at the end of start-up.
    std::string header;
};
