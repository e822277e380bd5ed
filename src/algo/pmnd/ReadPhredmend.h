#pragma once
// ReadPhredmend: the applying form of the base-quality calibration model. It
// is built from a calibration table text (the one AlignQualBase writes): the
// table's rows are loaded per read group, condensed into one byte lookup
// table per read group and event, and used to rewrite read qualities.
//
// Lifecycle: constructed; configured by its read filter; loaded; lookup
// tables built (possibly later, on the task pool); then only read by every
// worker. In raw mode (plot data) the loaded rows are kept and nothing is
// built.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/pmnd/PmndTypes.h"

class thread_coop;

class ReadPhredmend {
public:
    // The event of a calibration cell; the table text names it "M", "I", "D".
    enum MUTATION { MISMATCH = 0, INSERTION = 1, DELETION = 2 };

    // Quality range of one event in one read group; "no data" is 255 > 0.
    struct DimensionIndex {
        uint8_t min = 255;
        uint8_t max = 0;
        bool operator==(const DimensionIndex&) const = default;
    };

    // Loaded rows. Inner maps are ordered: events ascending, stored qualities
    // ascending, covariate texts in byte order.
    using EventCells = std::map<MUTATION, PmndDataUnit>;
    using QualityCells = std::map<MUTATION, std::map<int, PmndDataUnit>>;
    using CovariateCells = std::map<MUTATION, std::map<int, std::map<std::string, PmndDataUnit>>>;

    // `raw` keeps the loaded rows and builds no lookup tables.
    ReadPhredmend(const std::string& tablePath, bool raw);
    ~ReadPhredmend();
    ReadPhredmend(const ReadPhredmend&) = delete;
    ReadPhredmend& operator=(const ReadPhredmend&) = delete;

    // Static quantization levels applied when the lookup tables are built.
    // An empty list warns (and changes nothing when applied).
    void setStaticQuantization(const std::vector<int>& levels);

    // Table index of a read group, -1 when the table has none. With a
    // platform, also records the platform index of that table index (-1 is
    // returned, silently, for a platform the platform table does not know).
    int mapReadGroup(const char* name, const char* platform);

    std::string tablePath;
    bool raw = false;
    PhredmendArguments args;

    // Rows keyed by the table's ReadGroup text. Stored qualities of insertion
    // and deletion rows are the table's QualityScore + 33.
    std::unordered_map<std::string, EventCells> readGroupRows;
    std::unordered_map<std::string, QualityCells> qualityRows;
    std::unordered_map<std::string, CovariateCells> contextRows;
    std::unordered_map<std::string, CovariateCells> cycleRows;
    // Read group -> bounds of its three events.
    std::unordered_map<std::string, std::vector<DimensionIndex>> bounds;

    // Cycle range of the cycle rows (the minimum starts at INT32_MAX, the
    // maximum at -INT32_MAX).
    int minCycleSeen = 2147483647;
    int maxCycleSeen = -2147483647;

    // Read-group name -> table index.
    std::map<std::string, int> readGroupIndex;

    // Quantization map: new stored value and count per value.
    std::vector<uint8_t> quantizationMap;
    std::vector<int64_t> quantizationCounts;

    std::vector<int> staticLevels;
    bool hasStaticLevels = false;
    bool rounding_down = false;

    // Per table index: three lookup tables (mismatch, insertion, deletion),
    // their three bounds, and the platform (-1 unknown).
    std::vector<std::unique_ptr<uint8_t[]>> lookupTables;
    std::vector<DimensionIndex> tableBounds;
    std::vector<int> tablePlatform;

    // Discrete cycle lookup: 4 runs of maximum_cycle_value entries over the
    // seen cycle range.
    std::vector<int32_t> cycleLookup;

    bool delayed = false;
    thread_coop* pool = nullptr;
};
