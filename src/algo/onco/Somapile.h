#pragma once
// Somapile: somatic single-nucleotide variants of a tumor sample against an
// optional matched normal, called from per-locus pileup statistics. Writes a
// VCF of calls and, when named, a call-statistics table and five coverage
// tracks in wiggle text.
//
// Construction parses the segment, checks the inputs, builds the detection
// models and power tables (read-only afterwards: engines on every thread
// read them unlocked), loads the debug loci and resolves the tumor and
// normal samples from the input read groups. With --merge it joins partial
// outputs of earlier runs at once and does nothing else.
//
// The process-wide base-quality pass mark and the detailed-VCF flag
// (SomaticTables.h) follow the last Somapile constructed.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/Algo.h"
#include "algo/ShardPart.h"
#include "algo/onco/SomaticModels.h"
#include "algo/vcalgo/DebugLocations.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

class VCFCache;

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

    // The known-site caches, the outputs and their headers; nothing in
    // non-traversal (merge) and help mode.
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

private:
    void openOutputs();
    // Merge mode: the partial files after the output, joined into it.
    void mergePartials(const std::vector<std::string>& partials);
    void mergeTextPartials(const std::vector<std::string>& partials);
};

class Somapile::Result : public Algo::Result, public VCFWriter::Result {
public:
    ShardPart vcfPart;  // the shard's records, when the VCF is written
};

class Somapile::Engine : public Algo::Engine {
public:
    Engine(AlgoContext* ctx, Somapile* algo);
    ~Engine() override;

    // Opens the shard's VCF part; reads are needed no further than the
    // contig's end.
    void start() override;
    void step(uint32_t from, uint32_t to) override;
    Algo::Result* stop() override;

private:
    Somapile* owner_;
    std::unique_ptr<VCFWriter> writer_;  // clone of the algo's, when it has one
    ShardPart vcfPart_;
};
