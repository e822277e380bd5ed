#pragma once
// Somapile: somatic single-nucleotide variants of a tumor sample against an
// optional matched normal, called from per-locus pileup statistics. Writes a
// VCF of calls and, when named, a call-statistics table and five coverage
// tracks in wiggle text.
//
// Construction parses the segment, checks the inputs, builds the detection
// models and power tables (read-only afterwards: engines on every thread
// read them unlocked), loads the debug loci and resolves the tumor and
// normal samples from the input read groups. With --merge it puts the
// partial outputs of earlier runs in genome order, and open joins them and
// does nothing else.
//
// The process-wide base-quality pass mark and the detailed-VCF flag
// (SomaticTables.h) follow the last Somapile constructed.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/onco/pair/SomaticModels.h"
#include "algo/onco/somapile/SomapileOutput.h"
#include "algo/onco/somapile/SomapilePileup.h"
#include "algo/partial/ShardPart.h"
#include "algo/vcalgo/DebugLocations.h"
#include "readdata/ReadList.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"
#include "readdata/vcf/VCFWriter.h"

class Read;

class Somapile : public Algo {
public:
    class Engine;
    class Result;

    // The outputs by index.
    enum Output : int {
        CALL_STATS = 0,  // call statistics table
        VCF = 1,         // the positional output
        STDCOV = 2,      // wiggle tracks, 2 to 6
        Q20COV = 3,
        POWER = 4,
        TUMOR_DEPTH = 5,
        NORMAL_DEPTH = 6,
        OUTPUT_COUNT = 7,
    };

    // The values the engines read. Fields named after options are set by
    // them; the others are fixed or derived.
    struct Param {
        bool detect_pon = false;  // every input sample is the tumor (panel-of-normals generation)
        bool out_only_pass = false;
        // Quality-filtered normal elements of mapping quality 0 enter the
        // normal per-allele counts and sums.
        bool normal_counts_mapq0 = true;
        bool out_all_locus = false;
        bool out_all_allele = false;
        bool verbose_wiggle_file = false;
        uint8_t max_alt_mapq = 20;
        int min_base_qual = 5;
        // Only tumor elements of base quality above it (and mapping quality
        // above 0) enter the tumor per-allele counts and sums.
        int tumor_count_min_qual = 13;
        float min_tumor_allele_frac = 0.005f;
        float min_init_tumor_lod = 4.0f;
        float contamination_frac = 0.02f;
        float min_cell_mutation_frac = 0;
        // A read whose mismatching bases have a larger quality sum is not
        // used.
        int max_mismatch_qual_sum = 100;
        int max_indel = 3;
        float min_tumor_lod = 6.3f;
        float min_normal_allele_frac = 0;
        float min_dbsnp_normal_lod = 5.5f;
        double min_normal_lod = 2.2f;  // the float widened, unless given
        double min_pir_median = 10;
        double min_pir_mad = 3;
        float max_read_clip_frac = 0.3f;
        float max_mapq0_frac = 0.5f;
        float min_strand_bias_lod = 2.0f;
        float min_strand_bias_power = 0.9f;
        double error_rate = 0.001f;       // of every power computation, the float widened
        double power_allele_frac = 0.3f;  // the float widened, unless given
        int max_normal_alt_cnt = 2;
        double max_normal_alt_frac = 0.03;
        int max_normal_alt_qsum = 20;
        int max_power_depth = 1024;  // depths below it are cached
        uint32_t read_flag_mask = 0x40704;
        // max(min_cell_mutation_frac, contamination_frac), after parsing.
        double effective_contamination = 0;
    };

    Somapile(AlgoContext* ctx, int argc, char** argv);
    ~Somapile() override;

    // The known-site caches, the outputs and their headers; in merge mode
    // the join of the partial files, nothing in help mode.
    void open() override;
    // Closes the VCF writer (saving its index), then the text outputs in
    // index order.
    void close() override;
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;
    // "output file size" of the VCF output.
    void report(std::map<std::string, std::vector<std::string>>& stats) override;

    Param param;
    std::string tumorSample, normalSample;
    int tumorIndex = -1, normalIndex = -1;  // input sample indexes, -1 until resolved
    std::string dbsnpPath;
    std::vector<std::string> cosmicPaths, ponPaths;
    std::string outputNames[OUTPUT_COUNT];  // empty: not written
    bool mergeText = false;                 // merge mode joins call statistics, not VCF parts
    std::vector<std::string> mergeInputs;   // merge mode: the partial files in genome order

    // The detection models (built by the constructor outside merge and help
    // mode, read-only afterwards).
    struct Models {
        TumorPowerTable tumorPower;
        PowerCalculator strandPower;
        NormalPowerTable normalPower;                         // threshold min_normal_lod
        NormalPowerTable dbsnpNormalPower;                    // threshold min_dbsnp_normal_lod
        VarAlleleDiploidModelWithCache normalGenotypes;       // fraction 0.5
        VarAlleleDiploidModelWithCache contaminantGenotypes;  // the effective contamination

        // Builds every table and model from the parameters, under the timer
        // "algo_cache_init"; also sets the base-quality pass mark.
        void build(const Param& p);
    };
    Models models;

    // The loci of `dbgloc` and their level.
    DebugLocations debugLocations;

    VCFHeader header;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmic, pon;
    std::unique_ptr<VCFWriter> writer;  // output 1, from open to close
    FILE* outputs[OUTPUT_COUNT] = {};   // the text outputs, from open to close

    // Where the coverage rows joined so far ended: a shard whose rows go on
    // from there needs no new section header.
    bool noRowsJoined = true;
    std::string rowsContig;
    uint32_t rowsPosition = 0;
    // Call statistics rows joined so far: a sharded run's table ends by
    // counting them.
    uint64_t callStatsRows = 0;

private:
    void openOutputs();
    // Merge mode: the partial files after the output, joined into it.
    void mergePartials(const std::vector<std::string>& partials);
    void mergeTextPartials(const std::vector<std::string>& partials);
};

// One shard's parts and where its coverage rows began and ended, which
// accumulate needs to keep the tracks' sections continuous across shards.
class Somapile::Result : public Algo::Result, public VCFWriter::Result {
public:
    ShardPart parts[OUTPUT_COUNT];  // empty where the output is not written
    bool noRows = true;             // no coverage row was written in the shard
    uint64_t callStatsRows = 0;     // rows of the call statistics part
    std::string firstRowContig;
    uint32_t firstRowPosition = 0;  // 0-based
    std::string endContig;
    uint32_t endPosition = 0;  // the position after the last row
};

// The per-thread worker. Per window: reads, reference bases and known sites
// are fetched; stage 1 counts every read base per locus, screens the loci's
// coverage and writes the coverage rows; stage 2 sums a tumor LOD per
// candidate allele and selects the loci worth a pileup; stage 3 builds the
// pileups of the selected loci and calls each of them, writing the call
// statistics rows and the VCF records.
class Somapile::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Somapile* algo);
    ~Engine() override;

    // Opens the shard's parts; reads are needed no further than the
    // contig's end.
    void start() override;
    // The window's reads and the reference kRefMargin bases on each side;
    // stage 1 counts every locus and screens coverage (the tracks), stage 2
    // selects candidates by their LODs, stage 3 builds their pileups and
    // calls them.
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

    // The selection of stage 2 over the window last stepped: candidate loci
    // not at `positions` become not selected; the selected-candidate prefix
    // counts follow.
    void keepCandidates(const std::vector<uint32_t>& positions);
    // Stage 3: one tumor and one normal pileup per selected candidate, in
    // window order, from every read of `reads` (the window's) that covers
    // one.
    void buildPileups(const ReadList& reads);

    // The window last stepped (tests and the calling read it).
    uint32_t windowStart() const { return from_; }
    const std::vector<LocusRecord>& loci() const { return loci_; }
    const std::vector<uint8_t>& locusStates() const { return locusState_; }
    // Entry i: candidate loci before window index i.
    const std::vector<uint32_t>& candidatePrefix() const { return candidatePrefix_; }
    const std::vector<uint32_t>& selectedPrefix() const { return selectedPrefix_; }
    // Candidate positions in window order, then the window end.
    const std::vector<uint32_t>& candidates() const { return candidates_; }
    const std::vector<Pileup>& tumorPileups() const { return tumorPileups_; }
    const std::vector<Pileup>& normalPileups() const { return normalPileups_; }
    // The read test against the window's reference buffer.
    bool isUnusableRead(const Read& read) const;

    // Stage 2 over the window last stepped: the candidate LODs of the tumor
    // reads, single and paired, then the selection.
    void sumCandidateLods(const ReadList& singles, const ReadList& pairs);
    void selectCandidates();
    // The calling of every selected locus over the pileups of buildPileups.
    void callLoci();

private:
    bool isTumor(const Read& read) const;
    void fetchKnownSites(uint32_t from, uint32_t to);
    void setUpLoci(uint32_t from, uint32_t to);
    // Stage 1.
    void countSingleReads(const ReadList& reads);
    void countOverlappingPairs(const ReadList& pairs);
    // Calls use(window index, tumor, base, quality, mate read) for the one
    // base the mate rule picks at each position of every pair (of the tumor
    // only with `tumorOnly`) where one is picked.
    template <class Use>
    void forEachPairBase(const ReadList& pairs, bool tumorOnly, Use&& use);
    // Adds one tumor base of a candidate locus to its alleles' LODs.
    void addCandidateBase(LocusRecord& locus, uint8_t base, uint8_t qual) const;
    // Empties the pileups, `count` of each kind, each with room for a
    // thousand elements; larger ones give their memory back.
    void resetPileups(size_t count);
    void callLocus(uint32_t index);
    // Tests alternate base `a` of the locus at `index` (reference base r);
    // fills `allele` and returns whether it stays active.
    bool testAllele(uint32_t index, int r, int a, const LocusResults& lr, const uint64_t tumorCount[4],
                    const uint64_t tumorSum[4], const uint64_t normalCount[4], const uint64_t normalSum[4],
                    CandidateAllele& allele);
    void locusPowers(LocusRecord& locus, LocusResults& lr, bool setCovered) const;
    void judge(const LocusRecord& locus, const LocusResults& lr, const CandidateAllele& allele);
    void writeStatsRow(FILE* out, const LocusRecord& locus, const LocusResults& lr, const CandidateAllele& allele);
    void countBase(LocusRecord& locus, bool tumor, uint8_t base, uint8_t qual);
    // The clipped window [begin, end) of `read`, empty when it does not
    // meet the window.
    bool clippedWindow(const Read& read, int32_t& begin, int32_t& end) const;
    // Marks the read's bases and deletions in the window touched; with
    // `mate` (0 or 1) records them for the mate rule, else counts them.
    void walkRead(const Read& read, int mate);
    void screenCoverage();
    void writeCoverageRows(const LocusRecord& locus);
    void writeTrackText(int output, const char* text, size_t length);
    void printDebugReads(const ReadList& reads) const;

    Somapile* owner_;
    std::unique_ptr<VCFWriter> writer_;  // clone of the algo's, when it has one
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<VCFCache>> cosmic_, pon_;
    std::vector<const VCFCache::Event*> dbsnpEvents_, cosmicEvents_, ponEvents_;
    ShardPart parts_[OUTPUT_COUNT];
    FILE* streams_[OUTPUT_COUNT] = {};  // the text parts (not the VCF's)

    uint32_t from_ = 0, to_ = 0;
    int windowDebugLevel_ = 0;  // the dbgloc level of the window as a whole
    std::vector<char> ref_;     // the reference around the window, 'N' past the contig
    uint32_t refStart_ = 0;
    std::vector<LocusRecord> loci_;
    std::vector<uint8_t> locusState_;
    std::vector<uint32_t> candidatePrefix_, selectedPrefix_;
    std::vector<uint32_t> candidates_;
    std::vector<Pileup> tumorPileups_, normalPileups_;
    std::vector<uint32_t> selected_;  // selected candidate positions, then the window end
    const bool* passQual_ = nullptr;

    // Coverage rows of the shard, and its call statistics rows.
    bool noRows_ = true;
    uint64_t callStatsRows_ = 0;
    uint32_t firstRowPosition_ = 0, endPosition_ = 0;

    // Per-window scratch.
    ReadList reads_, singles_, pairs_;
    std::vector<uint8_t> mateBase_[2], mateQual_[2];
    std::vector<uint8_t> marks_;
    std::vector<std::pair<std::string_view, int>> overlapOrder_;
    std::vector<uint64_t> forwardOffsets_, reverseOffsets_;
    // Per sample (tumor, normal) of the locus being called: base elements
    // kept by the mate overlap filter, quality-filtered elements, those of
    // mapping quality 0, final elements and those of unusable reads.
    struct SampleTally {
        uint64_t keptBases = 0, filtered = 0, filteredMapq0 = 0, final = 0, finalBadRead = 0;
    };
    SampleTally tally_[2];
    CallStatsNames statsNames_;
    std::vector<std::string> sampleNames_;  // of the VCF records
    VCFRecord record_;
    char fixedStep_[512];
};
