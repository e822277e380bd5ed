#pragma once
// "Genomegauge": how evenly and how deeply the reads cover the reference.
//
//     olvex -i in.bam -r ref.fa --algo Genomegauge [--min_map_qual 20]
//           [--min_base_qual 20] [--coverage_cap 250] [--include_unpaired true]
//           [--base_qual_histogram true] [--sample_size 10000] metrics.txt
//
// Every position of the traversal whose reference base is known (not 'N'
// or '.') gets a depth of usable bases: reads of low mapping quality,
// duplicates and (by default) reads without a mapped mate are left out
// whole; bases of low quality, the second copy of a position two reads of
// one name both cover, and depth above the cap are left out base by base.
// Each exclusion is counted; the depths, the depths before the base
// filters and the base qualities go into histograms. At close the totals
// become coverage statistics, exclusion shares, depth fractions and a
// theoretical het SNP sensitivity, written with the depth histogram.
//
// Threads: the Param is shared and only read; an engine owns its Metrics;
// the algo's Metrics are written by accumulate (merging thread) and close.
#include <cstdint>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/metrics/ReadMetrics.h"
#include "readdata/ReadList.h"

class Read;
class thread_coop;

class Genomegauge : public Algo {
public:
    struct Param {
        int32_t minMapQual = 20;
        int32_t minBaseQual = 20;
        int32_t coverageCap = 250;
        bool includeUnpaired = false;
        bool baseQualHistogram = false;  // print the base-quality column
        int32_t sampleSize = 10000;      // quality sums drawn for the het SNP sensitivity
    };

    // The 28 slots, in column order. While counting, the exclusion slots hold
    // base counts and the depth-fraction slots position counts; finalize
    // turns them into shares.
    struct Metrics {
        enum Slot {
            GENOME_TERRITORY,
            MEAN_COVERAGE,
            SD_COVERAGE,
            MEDIAN_COVERAGE,
            MAD_COVERAGE,
            PCT_EXC_MAPQ,
            PCT_EXC_DUPE,
            PCT_EXC_UNPAIRED,
            PCT_EXC_BASEQ,
            PCT_EXC_OVERLAP,
            PCT_EXC_CAPPED,
            PCT_EXC_TOTAL,
            PCT_1X,  // then 5X, 10X, 15X, ... 30X, 40X, ... 100X
            PCT_100X = PCT_1X + 13,
            HET_SNP_SENSITIVITY,
            HET_SNP_Q,
            kSlots
        };
        // The depth each of PCT_1X .. PCT_100X asks for.
        static constexpr int kDepths[14] = {1, 5, 10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100};

        int64_t territory = 0;             // slot 0
        double slots[kSlots] = {};         // slots 1 to 27 (slots[0] unused)
        std::vector<int64_t> baseQuals;    // index: base quality
        std::vector<int64_t> unfiltered;   // index: depth of quality > 2 bases of kept reads, at most the cap
        std::vector<int64_t> highQuality;  // index: depth after every exclusion, at most the cap

        // Adds the run totals of `other`: the territory, the counted slots
        // (not the derived ones) and the histograms, each grown as needed.
        void merge(const Metrics& other);
        // Replaces the totals by the derived values (nothing when the
        // territory is 0); the het SNP sensitivity's sampling runs on `pool`
        // when one is given.
        void finalize(const Param& param, thread_coop* pool = nullptr);
        // The metrics header, data line, empty line, histogram header and
        // histogram lines (coverage 0 to the end of the depth histogram).
        std::string text(const Param& param) const;
    };

    class Engine;
    class Result;

    // Parses the segment, checks it and that the output can be created.
    // Failures are std::invalid_argument texts beginning with the algo name.
    Genomegauge(AlgoContext* ctx, int argc, char** argv);
    ~Genomegauge() override;

    // Creates the output and writes its command-line line.
    void open() override;

    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    // Finalizes, writes both tables, closes the file; std::runtime_error
    // "NAME: Failed to close file PATH: REASON" when a byte was lost.
    void close() override;
    bool skipNoCoor() override { return true; }

    std::string path;
    std::string firstLine;  // the command-line line open() writes
    MetricsFile stream;
    Metrics metrics;
    Param param;
};

class Genomegauge::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Genomegauge* algo);
    ~Engine() override;

    void start() override;
    // Counts the window's positions and the reads over them. A read whose
    // exclusion is counted by aligned length counts in the first window it
    // reaches (its start at or after lowestStart(from)). std::runtime_error
    // "cannot fetch ref in contig NAME" when the reference has the contig but
    // cannot deliver its bases.
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

    const Param& param;
    Metrics metrics;  // the current shard's

private:
    // Adds to `depth` (indexed from `from`) or to `bad` every base of `read`
    // inside the window over a known reference base.
    void countBases(const Read& read, uint32_t from, uint32_t* depth, int64_t& bad) const;
    // A kept read, in window order: its bases of quality above 2 into the
    // base-quality counts and the depth before the base filters (up to the
    // cap), and, unless `depth` is null, as countBases.
    void countKept(const Read& read, uint32_t from, uint32_t* depth, int64_t& bad);
    // countKept over one match block of `n` bases in a plain window:
    // qualities `q`, bases `b` (null for a read without N), the depths from
    // the block's first position;
    // without `depth` only the quality counts and the depth before the
    // filters. Returns the bases dropped from `depth`.
    int32_t countPlain(const uint8_t* q, const char* b, int32_t n, uint32_t* unfiltered, uint32_t* depth,
                       int64_t (*counts)[256]) const;
    // The index in kept_ of the first kept read of `read`'s name, `index`
    // when it is the first.
    int32_t firstOfName(const Read* read, int32_t index);

    // Reused from window to window.
    std::string ref_;
    std::vector<uint8_t> known_;  // per window position: 1 when its base is known
    ReadList batch_;
    std::vector<Read*> kept_;
    std::vector<int32_t> groupOf_;  // per kept read: its group, or -1
    struct Group {
        std::vector<const Read*> reads;
        int32_t reach = 0;   // the farthest end of its reads
        bool meets = false;  // a read starts before an earlier one ends
    };
    std::vector<Group> groups_;
    size_t groupCount_ = 0;
    // Open addressing by the name hash (h = h x 131 + byte): a kept_ index
    // or -1; at least twice as many slots as kept reads.
    std::vector<int32_t> nameSlots_;
    std::vector<uint32_t> unfilteredDepth_, depth_, groupDepth_;
    // The window's bases are all known and it has too few kept reads to
    // reach the cap: the per-base loops need not look at either.
    bool plainWindow_ = false;
    // The shard's base-quality counts, by quality, in four rows by position
    // (runs of equal qualities then do not wait on one counter); the
    // histogram of the metrics takes their sums at stop, but for the
    // qualities never usable, which plain windows count too.
    int64_t baseQualCounts_[4][256] = {};
};

class Genomegauge::Result : public Algo::Result {
public:
    explicit Result(const Metrics& metrics) : metrics(metrics) {}
    Metrics metrics;
};

// The probability that a het SNP is seen given the distributions of base
// quality (entry q: the share of bases of quality q) and of depth (entry n:
// the share of positions of depth n, the first 1001 entries used): the
// alternate reads of a depth-n site follow Binomial(n, 1/2) and the site
// counts when their quality sum reaches (n log10 2 + logOddsThreshold) x 10.
// Quality sums are drawn from a generator of fixed seed, so the result is
// the same on every run, with or without `pool` (which shares out the
// sampling); 0 when sampleSize is not above 0. std::invalid_argument for
// more than 1024 qualities (base qualities have 256). `widest` caps the
// vector instructions the sampling may use (the processor caps them too);
// every choice gives the same result, which the tests hold them to.
enum class SensitivityScan { Plain, Avx2, Avx512 };
double hetSnpSensitivity(const std::vector<double>& qualityDistribution, const std::vector<double>& depthDistribution,
                         int32_t sampleSize, double logOddsThreshold, thread_coop* pool = nullptr,
                         SensitivityScan widest = SensitivityScan::Avx512);
