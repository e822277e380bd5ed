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
//
// Counting (one read at a time, into scratch buffers the model owns, so a
// model counts on one thread only): for each read collectReadEvents turns
// the cigar inside the counted window into an op list, maskKnownSites marks
// the bases aligned to known variant sites, countAlignedRead marks the
// read's mismatches, insertions and deletions, spreads them over the
// alignment-uncertain stretches the base alignment quality finds
// (computeBaq) and adds every usable base to the cells (addEventToCells).
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "algo/pmnd/PmndTypes.h"
#include "readdata/ReadList.h"

class Read;
class ReadPhredmend;

// Op codes of a read's op list (lengths in read bases for aligned bases,
// insertions and soft clips, in reference bases for deletions and gaps).
enum PmndOpCode : int32_t {
    kPmndOpGap = -1,  // reference skipped between two aligned pieces (cigar N)
    kPmndOpAligned = 1,
    kPmndOpInsertion = 2,
    kPmndOpDeletion = 4,
    kPmndOpSoftClip = 16,
};

// What collectReadEvents learns of one read.
struct PmndReadEvents {
    int opCount = 0;
    int32_t alignStart = 0, alignEnd = 0;    // reference span of the counted part, half-open
    int32_t windowStart = 0, windowEnd = 0;  // reference window of the base alignment quality
    int clippedLeading = 0;                  // leading read bases before the counted window
    int effectiveLength = 0;                 // len less the bases outside the counted window
    bool leadingClip = false;                // the counted part does not start at the first base
    bool trailingClip = false;               // ... does not end at the last base
    bool leadingSoftClipOp = false;          // the op list starts with a soft clip
    int leadingGapSkipped = 0;               // 1: a leading deletion or gap was folded into alignStart
    int alignedOpCount = 0;                  // pairs before a trailing soft clip
    bool referenceGap = false;               // the op list holds a gap
};

// Spreads the marks of an uncertain block [start, end] (end: the closing
// position) evenly over it and the position before it: for each of the
// three kinds the weights of max(0, start - 1)..end become the average of
// the marks there.
void spreadBlockErrors(int start, int end, const int32_t* const marks[3], double* const weights[3]);

// The error weights of a read from its marks and uncertainties: a certain
// base outside an uncertain run keeps its own marks; every uncertain run is
// closed by the certain base after it (or the last base) and spread with
// spreadBlockErrors.
void baqWeights(int n, const uint8_t* uncertain, const int32_t* const marks[3], double* const weights[3]);

// Whether a base is uncertain: its BAQ (4 when its best state is not a match
// at `expectedRef`, else the smaller of its quality and posterior quality)
// differs from its base quality.
bool baqUncertainty(uint8_t baseQual, uint8_t posteriorQual, int32_t state, int32_t expectedRef);

// The posterior quality of a decoded base from its best and summed
// posterior products.
int baqPosteriorQuality(double best, double sum);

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
    // `path` (nothing for an empty path). The partial file ends with
    // `record`, the text of its run's record (algo/partial/PartialRecord.h), after
    // the read-group names: a merge checks the files of one run's shards
    // against each other by it. Refreshes the empiricalQuality of the
    // printed cells; counts are unchanged. Throws on open or write failures.
    void writeTable(const std::string& path, bool partial, const std::string& record = {});

    // Opens an output of the run (a table, a partial file, plot data) for
    // writing: created through the run's file list, so that a run that fails
    // or is interrupted takes it back. Throws std::runtime_error
    // "Failed to open file P: REASON\n".
    static std::ofstream openOutputStream(const std::string& path, bool binary);
    // A text file openOutputStream wrote and closed, rewritten as BGZF when
    // its name ends in ".gz", as every text output named so is. Throws
    // std::runtime_error naming the file on a failure.
    static void compressNamedGz(const std::string& path);

    // Reads a partial file: replaces the arguments, slot keys and name lists
    // with the file's and returns a new[]-allocated array of one table
    // pointer per slot (null for slots without a table), for mergeTables.
    // The first file read becomes `firstPartial`; every later one must hold
    // its arguments, layout and read groups. The binary form counts every
    // field, so a file cut anywhere ends inside one. Messages begin with
    // `who` ("Phredmend: --merge"). `record` receives the file's record of
    // its run, none when the file ends after its read-group names (an older
    // olvex wrote it). The model is unchanged after a refusal:
    //   std::runtime_error  "WHO: Failed to open file P: REASON\n"
    //   std::invalid_argument "WHO: partial file P is empty",
    //     "... is cut: it ends after N bytes, inside its PART" (arguments,
    //     table layout, count tables, read-group names, run record),
    //     "... has N bytes after its end",
    //     "... is a calibration table, not the partial file of a --shard run",
    //     "... is damaged: its table layout is not the one its arguments
    //     describe", "... does not belong with F: its ARGUMENT is X, that of
    //     F Y" (or its read groups, or read-group slots), "... has a table
    //     layout different from the model's" (a model counted otherwise).
    PmndDataUnit** readPartialFile(const std::string& path, const std::string& who,
                                   std::optional<std::string>* record = nullptr);
    // The partial file whose arguments and read groups the model took; empty
    // before readPartialFile accepted one.
    std::string firstPartial;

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

    // ---- counting

    // Counts every read of `reads` into its read group's slot (see the
    // header comment). `readsStart` is the lowest alignment start of the
    // list: known-site spans are relative to it, and it lies at
    // `refOffset` in `ref`, the current contig's bases (either case)
    // covering every read's window. `rgSlots` maps a read group's index in
    // the input set to a slot, or -1. Reads without a read group, with an
    // unknown slot or an unsupported platform are passed over. Returns 1.
    // cycleKeys' exceptions (a read longer than the maximum cycle) pass.
    int countRead(int readsStart, uint32_t refEnd, int refOffset, const char* ref,
                  const std::pair<int32_t, int32_t>* knownSites, int knownSiteCount, const ReadList& reads,
                  int opCapacity, uint32_t contigLength, const std::vector<int>& rgSlots);

    // The counted window, op list and base-alignment window of a read (the
    // op list goes into the model's scratch, opCodes()/opLengths()). A
    // read paired on the opposite strand is counted only over its fragment:
    // a reverse read from its mate's start on, a forward one up to its start
    // plus the insert size; bases read past the fragment are adapter.
    void collectReadEvents(const Read& read, uint32_t contigLength, PmndReadEvents& ev);
    const int32_t* opCodes() const { return opCodes_.data(); }
    const int32_t* opLengths() const { return opLengths_.data(); }

    // Marks, in the known-site mask, the read bases (indexes after the
    // leading clip) aligned to a known span; spans relative to readsStart.
    void maskKnownSites(const Read& read, const PmndReadEvents& ev, int readsStart,
                        const std::pair<int32_t, int32_t>* knownSites, int knownSiteCount);
    const uint8_t* knownSiteMask() const { return knownMask_.data(); }

    // Counts one read whose op list (codes/lengths, n pairs) starts at its
    // first aligned or inserted base. `ref` holds the base-alignment window
    // [windowStart, windowStart + refLength); the read arrays start at the
    // first counted base and hold `length` entries. Returns false when the
    // read was not counted (unsupported platform, alignment model failure).
    bool countAlignedRead(const char* ref, int refLength, const int32_t* codes, const int32_t* lengths, int n,
                          bool leadingClip, bool trailingClip, int32_t alignStart, int32_t alignEnd,
                          int32_t windowStart, uint32_t contigLength, bool reverse, bool paired, bool second,
                          int length, const char* bases, const uint8_t* quals, const char* insQuals,
                          const char* delQuals, int slot, int platform);

    // Adds one event of one read to a block of cells: every base not
    // skipped to the read-group cell, and, unless its quality exceeds
    // `limit`, to its quality, context and cycle cells; `weights` (null:
    // none) are the bases' error weights.
    static void addEventToCells(const uint8_t* quals, int length, const uint8_t* skip, PmndDataUnit* rgCell,
                                PmndDataUnit* qualCells, PmndDataUnit* contextCells, PmndDataUnit* cycleCells,
                                int cycleWidth, int contextWidth, const int32_t* cycleKeys, const int32_t* contextKeys,
                                const double* weights, int limit);

    // The event marks of the last countAlignedRead (mismatch, insertion,
    // deletion; one entry per counted base).
    const int32_t* eventMarks(int event) const { return marks_[event].data(); }

    // ---- base alignment quality

    // Spreads the event marks of a read over its alignment-uncertain runs.
    // `n` bases (qualities and letters), the reference window `ref` of
    // `refLength` bases, the op list, `l` = offset of the alignment start
    // in the window, the query [queryStart, queryEnd). True on failure
    // (`fail` set, an empty or one-base query, an unknown op); otherwise
    // weights(kind) hold n weights each.
    bool computeBaq(int n, const uint8_t* quals, const char* bases, const char* ref, int refLength,
                    const int32_t* codes, const int32_t* lengths, int opCount, int l, int queryStart, int queryEnd,
                    bool fail);
    const double* weights(int event) const { return baqWeights_.data() + size_t(event) * size_t(baqCapacity_); }
    // The per-base states, posterior qualities and uncertainties (non-zero:
    // uncertain) of the last computeBaq that ran the model.
    const int32_t* baqStates() const { return states_.data(); }
    const uint8_t* baqQualities() const { return posterior_.data(); }
    const uint8_t* baqUncertainties() const { return uncertain_.data(); }

    // The banded pair HMM over the reference window and the query: per
    // query position its best state ((reference index << 2) | 0 match, 1
    // insertion; -1 none) and posterior quality.
    void baqHmm(const char* ref, int refLength, const char* query, int queryLength, const uint8_t* quals,
                int32_t* states, uint8_t* posteriorQuals);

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
    // Scratch of counting, grown on demand and never shrunk.
    void growReadScratch(int length);
    std::vector<int32_t> opCodes_, opLengths_;
    std::array<std::vector<int32_t>, 3> marks_;
    std::vector<uint8_t> skip_, knownMask_;
    std::vector<int32_t> mismatchCycleScratch_, indelCycleScratch_, contextScratch_;
    // The BAQ results: three weight arrays of baqCapacity_ doubles, and per
    // base its state, posterior quality and uncertainty; then the band
    // matrices of the model (match, insertion, deletion per cell).
    std::vector<double> baqWeights_;
    std::vector<int32_t> states_;
    std::vector<uint8_t> posterior_, uncertain_;
    int baqCapacity_ = 0;
    std::vector<double> fwd_, bwd_, scale_;
    std::vector<char> foldedRef_, foldedQuery_;
    std::vector<uint8_t> clampedQuals_;

    void computeLayout(int maxCycleValue);
    void adoptLayout(AlignQualBase& from);
    // Adds `from` into slot `slot`'s table, or makes it that table.
    void mergeTable(size_t slot, std::unique_ptr<PmndDataUnit[]> from);
    void writeTextTable(const std::string& path);
    void writePartialTable(const std::string& path, const std::string& record) const;
};
