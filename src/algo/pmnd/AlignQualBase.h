#pragma once
// AlignQualBase: the counting form of the base-quality calibration model.
//
// Per read-group slot the model holds one count table of `tableSize` cells,
// three event blocks (mismatch, insertion, deletion). A block of event e is
//   [0]                       the read-group cell of the event
//   [1 + s]                   quality cell of stored quality s (0..93)
//   [1 + 94 + s*Nc + ctx]     context cells, Nc = 4^k + 1 (ctx 4^k: no context)
//   [1 + 94 + 94*Nc + s*Y + cyc]
//                             cycle cells, Y = 2*maximum_cycle_value + 2,
//                             cyc = cycle + maximum_cycle_value (Y-1: no cycle)
// Stored qualities of insertions and deletions are tag characters (q + 33).
//
// The calibration algo registers every read group (getRGId), counts into
// per-engine copies (cloneLayout), merges them (mergeTableVector) and writes
// the text table or the binary partial file (writeTable); merge runs read
// partial files back (readPartialFile + mergeTables).
#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/pmnd/PmndTypes.h"

class ReadPhredmend;

class AlignQualBase {
public:
    // Defaults of PhredmendArguments, no read groups, no tables.
    AlignQualBase();
    ~AlignQualBase();
    AlignQualBase(const AlignQualBase&) = delete;
    AlignQualBase& operator=(const AlignQualBase&) = delete;

    // An empty model with the table layout (maximum cycle and context
    // lengths), slots and slot names of `other`, and default arguments
    // otherwise; every slot's table is null. The slot-key and platform maps of
    // the clone stay empty.
    static std::unique_ptr<AlignQualBase> cloneLayout(const AlignQualBase& other);

    // Sets maximum_cycle_value to M (0 to 536870911), rebuilds the discrete
    // cycle lookup and the size members. Nothing happens when M is current.
    // Sizes that do not fit the table layout throw std::bad_array_new_length.
    void setMaxCycle(int maxCycle);

    // Registers a read group (name required; platform unit and platform may
    // be null). PACBIO read groups get a slot keyed by the bare ID; others are
    // keyed "PU" + platform unit, or "RG" + ID without one, so read groups of
    // one platform unit share a slot. Unsupported platforms warn and get
    // platform -1 (never counted).
    void getRGId(const char* name, const char* platformUnit, const char* platform);
    // Slot index of a registered read group, -1 when never registered.
    int getRGId(const char* name, const char* platformUnit, const char* platform) const;

    // Adds src[i] into slot i's table for every slot (adopting src[i] when
    // the slot has none, freeing it otherwise) and nulls src[i]. `src` holds
    // at least one entry per slot; with `release` the array itself (allocated
    // with new[]) is freed. A null `src` throws std::invalid_argument.
    void mergeTables(PmndDataUnit** src, bool release);
    // The same for a vector (an engine copy's table list); entries beyond the
    // model's slots are left to the vector's owner.
    void mergeTableVector(std::vector<std::unique_ptr<PmndDataUnit[]>>& src);

    // Bayesian estimate of a cell's quality: an integer in 0..min(60, maxQual).
    // `errors` is the error mass (the cell's fixed-point errors x 2^-24).
    static double empiricalQuality(uint64_t observations, int maxQual, double priorQuality, double errors);

    // Writes the text table, or with `partial` the binary partial file, to
    // `path` (nothing for an empty path). Refreshes the empiricalQuality of
    // the printed cells; counts are unchanged. Throws on open or write
    // failures.
    void writeTable(const std::string& path, bool partial);

    // Reads a partial file: replaces the arguments, slot keys and name lists
    // with the file's and returns a new[]-allocated array of one table
    // pointer per slot (null for slots without a table), for mergeTables.
    // Returns null after printing a message when the file cannot be opened,
    // is truncated, or does not fit the model (a table layout other than the
    // model's once it holds tables, or other read-group slots); the model is
    // then unchanged.
    PmndDataUnit** readPartialFile(const std::string& path);

    // Appends the plot rows of a table loaded in raw mode, labelled `label`:
    // its quality, context and cycle rows aggregated per read group,
    // covariate and event, in name / covariate / value / event order. Writes
    // no header and leaves checking the stream to the caller.
    static void writePlotData(const ReadPhredmend& table, std::ostream& out, const std::string& label);

    // Quantized score of every quality 0..histogram.size()-1: neighbouring
    // bins are merged, least penalty first (leftmost on ties), until at most
    // `levels` remain. Qualities up to `minInterestingQual` add no penalty.
    static std::vector<int> quantizeQualities(const std::vector<int64_t>& histogram, int levels,
                                              int minInterestingQual);

    // A table of `tableSize` fresh cells (0.0, -1.0, 0, 0).
    std::unique_ptr<PmndDataUnit[]> newTable() const;

    // Layout helpers (see the block layout above).
    int contextSize(int event) const { return event == 0 ? args.mismatches_context_size : args.indels_context_size; }
    int contextWidth(int event) const { return (1 << (2 * contextSize(event))) + 1; }
    int cycleWidth() const { return 2 * args.maximum_cycle_value + 2; }
    int blockOffset(int event) const {
        int off = 0;
        for (int e = 0; e < event; ++e) off += blockSize[e];
        return off;
    }
    int contextCellsOffset() const { return 1 + nQual; }
    int cycleCellsOffset(int event) const {
        return 1 + nQual + (event == 0 ? mismatchContextBlockSize : indelContextBlockSize);
    }

    PhredmendArguments args;

    // Layout members, recomputed whenever the maximum cycle changes.
    int nQual = kPmndQualCount;
    int minCycle = 0;
    int maxCycle = 0;
    int mismatchContextBlockSize = 0;
    int indelContextBlockSize = 0;
    int cycleBlockSize = 0;
    std::array<int, 3> blockSize{};
    int tableSize = 0;
    int minInterestingQual = 6;

    // Discrete cycle lookup: 4 runs of maximum_cycle_value cycle indexes
    // (cycles 1..M, M..1, -1..-M, -M..-1).
    std::unique_ptr<int32_t[]> cycleLookup;

    // Constants of the base-alignment model.
    double baqGapOpen = 1e-4;
    double baqGapExtension = 0.1;
    int baqBandWidth = 7;
    int baqMinBaseQual = 4;
    // Per quality 0..93: (mismatch emission, match emission) of the error
    // probability 10^(-max(q,4)/10).
    std::array<std::pair<double, double>, kPmndQualCount> baqEmission{};

    // Read-group registry.
    std::map<std::string, int> slotIndex;                       // slot key -> slot
    std::vector<std::pair<int, std::string>> slots;             // slot -> (platform, key)
    std::map<std::string, std::vector<std::string>> slotNames;  // slot key -> read-group names
    std::map<std::string, int> platforms;                       // platform text -> index

    // Count tables, one per slot, null until the slot is counted.
    std::vector<std::unique_ptr<PmndDataUnit[]>> tables;

private:
    void computeLayout(int maxCycleValue);
    void adoptLayout(AlignQualBase& from);
    // Adds `from` into slot `slot`'s table, or makes it that table.
    void mergeTable(size_t slot, std::unique_ptr<PmndDataUnit[]> from);
    void writeTextTable(const std::string& path);
    void writePartialTable(const std::string& path) const;
};
