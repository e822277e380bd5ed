#pragma once
// ReadPhredmend: the applying form of the base-quality calibration model. It
// is built from a calibration table text (the one AlignQualBase writes): the
// table's rows are loaded per read group, condensed into one byte lookup
// table per read group and event, and used to rewrite read qualities.
//
// Lifecycle: constructed; configured by its read filter; loaded (init);
// lookup tables built (at once, or later on the task pool with
// delayed_init); then only read by every worker. In raw mode (plot data) the
// loaded rows are kept and nothing is built.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/pmnd/PmndTypes.h"

class thread_coop;
class IOHandle;
class Read;
struct bam1_t;

// The next line of a calibration table without its newline; false at end of
// file. Lines are at most 4093 characters before their newline: a longer one
// throws std::runtime_error "Recal table line is too long".
bool readTableLine(IOHandle* in, std::string& line);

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

    // Loads the table file. Every problem is printed on standard error; the
    // load then fails with std::invalid_argument "Error: Phredmend failed to
    // load table file PATH" (an over-long line throws std::runtime_error).
    // A value that is no number, not finite, a negative count or outside its
    // range (qualities 0..93, error masses from 0 up to the row's
    // observations, arguments within their type) is such a problem, named by
    // the data reader (algo/DataReader.h): "Error: PATH line N: COLUMN "TEXT"
    // is not a whole number from LO to HI" and the like. The file may be
    // gzipped or bgzipped whatever its name.
    // Unless raw, read groups get table indexes, and unless `delayed` the
    // lookup tables are built at once (without a pool).
    bool init(bool delayed);
    // Builds the lookup tables of a delayed init, one pool task per read
    // group (`pool` may be null: built on the calling thread). Does nothing
    // for a raw model or when already built. A build task's exception
    // passes through.
    void delayed_init(thread_coop* pool);

    // Static quantization levels applied when the lookup tables are built.
    // An empty list warns (and changes nothing when applied).
    void setStaticQuantization(const std::vector<int>& levels);
    // Translates the quantization map by the levels (sorted in place); see
    // the build. Values 254 and 255 are left as they are.
    void applyStaticQuantization(std::vector<int>& levels, bool roundDown);

    // Table index of a read group, -1 when the table has none. With a
    // platform, also records the platform index of that table index (-1 is
    // returned, silently, for a platform the platform table does not know).
    int mapReadGroup(const char* name, const char* platform);

    // Builds the three lookup tables of one read group from its rows into
    // tables[0..2] / outBounds[0..2], and stores every computed empirical
    // quality into the cells used. Events without a read-group row get no
    // table (null).
    void clearEPSVecOne(const std::string& name, EventCells& rows, const std::vector<DimensionIndex>& rgBounds,
                        DimensionIndex* outBounds, std::unique_ptr<uint8_t[]>* tables, size_t* sizes);

    // Rewrites the base qualities (values) and the "BI" / "BD" texts (tag
    // characters; null leaves that event alone) of `read` in place with the
    // lookup tables of `tableIndex`. False, touching nothing, when the read
    // has no read group or bases, the index is negative or unknown, or its
    // platform is unknown. A read longer than maximum_cycle_value on a
    // discrete-cycle platform, or an unsupported platform index, throws
    // std::invalid_argument.
    bool recalibrate(const Read& read, uint8_t* quals, char* insQuals, char* delQuals, int tableIndex) const;
    // The same on a record: its bases, base qualities and (unless
    // `indels` is false) its "BI" / "BD" texts when present as type Z with at
    // least one character per base.
    bool recalibrate(bam1_t* record, int tableIndex, bool indels) const;
    // The core: `bases` are `length` letters, `flag` the SAM flag.
    bool recalibrate(const char* bases, int length, uint16_t flag, uint8_t* quals, char* insQuals, char* delQuals,
                     int tableIndex) const;

    // The new stored value of quality x (rounded half away from zero,
    // clamped to 1..maxQual) through the quantization map.
    uint8_t quantize(double x) const;
    // Whether the cycle rows gave a cycle range.
    bool hasCycleRange() const { return minCycleSeen <= maxCycleSeen; }
    // Cycle-key span of a lookup table: seen range + 1 (the missing key),
    // 1 without a cycle range.
    int cycleSpan() const { return hasCycleRange() ? maxCycleSeen - minCycleSeen + 2 : 1; }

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

    // Per table index j: lookup tables 3j..3j+2 (mismatch, insertion,
    // deletion; null when the read group has no row for the event), their
    // sizes in bytes and bounds, and the platform (-1 unknown).
    std::vector<std::unique_ptr<uint8_t[]>> lookupTables;
    std::vector<size_t> lookupSizes;
    std::vector<DimensionIndex> tableBounds;
    std::vector<int> tablePlatform;

    // Discrete cycle lookup: 4 runs of maximum_cycle_value entries over the
    // seen cycle range.
    std::vector<int32_t> cycleLookup;

    bool delayed = false;
    thread_coop* pool = nullptr;

private:
    long lineNumber_ = 0;  // of the line being loaded, 1-based
    bool load();
    bool parseArguments(const std::string& line);
    bool parseQuantized(const std::string& line);
    bool parseRecalTable0(const std::string& line);
    bool parseRecalTable1(const std::string& line);
    bool parseRecalTable2(const std::string& line);
    void assignIndexes();
    void buildTables();
};
