#pragma once
// Indel realignment "Indelshift": every read of the run is copied into one
// BAM (or CRAM) output; reads around an indel are to agree on one alignment
// of it.
//
//     olvex -r ref.fa -i in.bam --algo Indelshift [-k known.vcf.gz ...]
//           [--interval_list targets.bed] [--max_isize_for_matefix N] out.bam
//
// Each engine streams its shard, extended by maxIsize + 500 bases on both
// sides: per window it marks the positions that indels (known sites and the
// reads' own alignments) or point events touch, turns them into pending
// RealignTargets, holds back the reads a pending target may claim, cleans a
// due target's reads (consensus search and read update, RealignConsensus.h)
// and hands them over as one batch, and passes every read in coordinate
// order to its RealignMateFixer, which writes the reads inside the shard into
// the shard's part. BamsinkAlgo joins the parts in shard order.
//
// The trace word, set from the environment variable dbglevel at
// construction, switches traces on standard error: 0x1 emitted reads, 0x2
// the cleaning of targets (consensuses, scores, updated reads), 0x4
// due targets, 0x8 created targets, 0x10 position marks, 0x20 the mate
// fixer, 0x40 step bounds, 0x80 the per-step memory line.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/BamsinkAlgo.h"
#include "algo/preprocess/RealignConsensus.h"
#include "algo/preprocess/RealignMateFixer.h"
#include "algo/preprocess/RealignTarget.h"
#include "readdata/IntervalList.h"
#include "readdata/ReadList.h"

class Read;
class VCFCache;

class Indelshift : public BamsinkAlgo {
public:
    class Engine;

    // Parses the segment (argv[0] is the algo name); in help mode prints
    // the usage and options instead. Throws std::invalid_argument for bad
    // options, a missing or extra output, a missing reference or input,
    // known sites whose contigs do not fit the reference and a run with
    // --interval (without dbglevel); std::runtime_error for an interval list
    // that cannot be loaded or does not fit the reference.
    Indelshift(AlgoContext* ctx, int argc, char** argv);
    ~Indelshift() override;

    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    void releaseEngine(Algo::Engine* engine) override;
    // BamsinkAlgo's lines, and the number of reads written with their
    // original alignment to keep the output in order.
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    std::vector<std::string> knownSitePaths;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    int chunkSize = 10000;
    bool hasTargetIntervals = false;
    uint32_t targetReadMask = 0xD0704;
    IntervalMap targetIntervals;
    bool allReadGroups454 = true;
    bool anyReadGroup454 = false;
    int maxIsizeForMatefix = 3000;
    std::atomic<int64_t> keptOriginal{0};
};

class Indelshift::Engine : public BamsinkAlgo::Engine {
public:
    Engine(AlgoContext* ctx, Indelshift* algo, std::unique_ptr<Bamsink> writer);
    ~Engine() override;

    void start() override;
    void step(uint32_t from, uint32_t to) override;

    // Marks the positions of [from, to) and appends new targets to
    // pendingTargets or merges them into the last one.
    void execCreateTarget(uint32_t from, uint32_t to);
    // `reads` begins after lastEmitted (the step drops what was handed over
    // before). Hands the reads of `reads` that end at or before
    // `limit` to the mate fixer, in list order, stopping at the first that
    // ends after it.
    void emitReads(uint32_t limit, ReadList& reads);
    // Realigned reads of one target, owned.
    using RealignedMap = std::unordered_map<const Read*, std::unique_ptr<AlignedRead>>;

    // Takes the reads of a due target with a cleanable span (those from the
    // front of `reads` starting at or before its eventStop), sorts them into
    // reads to clean and reads kept, cleans the former and hands all of them
    // to the mate fixer as one batch in entry order.
    void separateReadsToClean(const RealignTarget& target, ReadList& reads);
    // Searches the best consensus of the target's window for `reads` and,
    // when it improves them enough, moves them onto it: the reads realigned
    // enter `realigned`. Throws std::runtime_error when the reference cannot
    // be read.
    void cleanReads(const RealignTarget& target, const std::vector<Read*>& reads, RealignedMap& realigned);
    // Hands the kept reads and the reads to clean (realigned ones with their
    // new records) to the mate fixer, sorted by the entry order.
    void outputCleanedReads(const std::vector<Read*>& toClean, const std::vector<Read*>& kept, RealignedMap& realigned);

    RealignMateFixer mateFixer;
    std::vector<PositionMark> positionMarks;
    // Scratch of markReads: the read steps over the window (offsets from its
    // start) and the offsets of marked positions.
    struct CoveringStep {
        uint32_t lo, hi;
        int32_t readEnd;
    };
    std::vector<CoveringStep> coveringSteps;
    std::vector<uint32_t> markedOffsets;
    uint32_t createdTo = 0;
    std::list<RealignTarget> pendingTargets;
    std::vector<std::unique_ptr<VCFCache>> knownSiteCaches;
    int chunkSize;
    bool allReadGroups454, anyReadGroup454;
    int maxIsize;
    bool hasTargetIntervals;
    const IntervalMap& targetIntervals;
    int intervalCursor = 0;
    const std::vector<Interval>* contigIntervals = nullptr;
    const Read* lastEmitted = nullptr;

private:
    // Drops the list entries up to and including lastEmitted.
    void skipEmitted(ReadList& reads);
    void markKnownSites(uint32_t from, uint32_t to);
    void markReads(uint32_t from, uint32_t to);
    void makeTargets(uint32_t from, uint32_t to);
    bool inShard(uint32_t pos) const;
    // A read that stays as it is whatever the consensus.
    bool keepsAlignment(const Read& r) const;
    void noteEmitted(const Read* r);

    Indelshift* shift_;
    int32_t lastEmittedPos_ = -1;
    uint16_t lastEmittedFlag_ = 0;
    std::string lastEmittedName_;
    bool isNoCoorShard_ = false;
};
