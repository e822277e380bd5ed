#pragma once
// The executable's own part of the command line (everything before the first
// "--algo") and what start-up opens from it. One instance lives on main's
// stack for the whole run; the traversal reads it through a pointer.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/IntervalList.h"

class BAMHandle;
class BamInputSet;
class FastaReference;
class ReadCache;
class ReadFilter;

// Steal policies of the shard scheduler.
enum BetweenGroupPolicy : int { STEAL_LEAST = 0, STEAL_MOST = 1, STEAL_RANDOM_GROUP = 2 };
enum WithinGroupPolicy : int { STEAL_FIRST = 0, STEAL_LAST = 1, STEAL_RANDOM_SHARD = 2 };

struct RunOptions {
    RunOptions();
    ~RunOptions();
    RunOptions(const RunOptions&) = delete;
    RunOptions& operator=(const RunOptions&) = delete;

    std::string referencePath;                           // --reference
    std::vector<std::string> inputPaths;                 // --input, in command-line order
    int mode = -1;                                       // RunMode; -1 until decided after parsing
    uint32_t shardSize = 1000000;                        // --traverse_param, first number
    uint32_t minAutoShardSize = 0;                       // the largest floor the run's algos ask for
    bool shardSizeGiven = false;                         // --traverse_param named the shard size
    uint32_t windowSize = 1000;                          // --traverse_param, second number
    int groupLengthLimit = 1000000;                      // --traverse_group_ref_len, at least 1 once decided
    int groupContigLimit = 10;                           // --traverse_group_chr_num
    int withinGroupPolicy = STEAL_LAST;                  // --intra_traverse_group_steal_policy
    int betweenGroupPolicy = STEAL_RANDOM_GROUP;         // --inter_traverse_group_steal_policy
    std::unique_ptr<IntervalList> intervals;             // the last --interval, null when none
    int intervalPadding = 0;                             // --interval_padding
    IntervalMap intervalMap;                             // the interval list padded, merged and mapped
    IntervalMap shardMap;                                // --shard regions
    int threadCount;                                     // --thread_count; the online processors by default
    uint32_t schedulerCapacity = 1000000;                // results waiting to be merged
    int64_t schedulerMemoryCapacity = 6442450944;        // bytes held by results waiting to be merged
    bool readCountsKnown = true;                         // cleared when an input's index records no read counts
    bool skipNoCoor = false;                             // --skip_no_coor
    std::map<std::string, std::string> cramReadOptions;  // --cram_read_options
    // ZELKORIN_TMPDIR or --temp_dir; "/job<pid>" is appended once parsing
    // is over. Empty: parts go next to their outputs.
    std::string tempDir;
    // argv[0] and every further argument, each after one blank, as given
    // (log lines and output headers redact it first).
    std::string commandLine;

    // Opened by start-up, released by the teardown in a fixed order.
    FastaReference* reference = nullptr;             // owned by the Run
    std::vector<std::unique_ptr<BAMHandle>> inputs;  // in input order
    // Reads of all inputs, merged and filtered; null without inputs. Owned
    // by the Run.
    ReadCache* cache = nullptr;
    // The inputs' merged headers (contigs, read groups, samples), owned by
    // the cache.
    BamInputSet* inputSet = nullptr;
    // --read_filter, --phred_mend and --replace_rg in command-line order.
    std::vector<std::unique_ptr<ReadFilter>> filters;
};

// Progress level of the traversal (--progress): 0 none, 1 every 5 %, 2 also
// one line per shard.
extern int progressLevel;

// --thread_count takes at most this many threads per online processor:
// more only add switching, and a mistyped count must not start thousands.
constexpr int kThreadsPerCore = 4;
// The largest --thread_count: kThreadsPerCore times the online processors.
int maxThreadCount();

// Parses a --scheduler_memory_capacity value: a decimal count of bytes as
// every option reads a number (readDecimalInteger), with an optional suffix
// K, M or G (either case) for 1024, 1048576 and 1073741824. False for a
// negative number, one past 64 bits and anything else.
bool parseMemorySize(const char* text, int64_t& out);
