#pragma once
// The germline local-assembly callers: Assemcall, and its model-assisted
// twin Germscan (breakend alleles, a choice of variant types, chimeric-read
// filtering, adaptor trimming and clipping at homopolymer errors). Both are
// one implementation, AssemblyCaller, told apart by their AssemblyCallerKind:
// the extra options, a few defaults and the phasing rule.
//
//     olvex -i in.bam -r ref.fa --algo Assemcall [options] out.vcf[.gz]
//     olvex --algo Assemcall --merge out.vcf[.gz] PARTIAL...   (no reads, no reference)
//
// Construction parses and checks every option and builds what the engines
// share read-only: the parameter block (each engine holds a copy), the
// PairHMM with the haplotype model, the RefMatchTable and, with
// --bam_output, the writer of realigned reads. In merge mode construction
// itself joins the partial files and nothing else runs but close.
//
// Threads: after construction the algo is only read by the engines;
// accumulate, on the merging thread, alone changes asmMetrics and feeds the
// writers. The debug regions of `dbgloc` are written by constructors only.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/FeatureTables.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/vcall/AssemblyCallerUtils.h"
#include "algo/vcbase/VariantCallAlgo.h"
#include "base/Logger.h"

class HapBamWriter;
class PairHMM;

enum class AssemblyCallerKind { Assemcall, Germscan };

// The parameter block of both callers (defaults of Assemcall; Germscan's
// differing defaults are set by its constructor). Field names follow the
// options that set them.
struct AssemblyCallerParam {
    int prune_factor = 2;
    int min_base_qual = 10;
    int min_map_qual = 20;
    int max_alt_alleles = 0;  // 0: computed from the ploidy
    int ploidy = 2;
    int phasing = -1;  // -1: decided at construction; 0 off afterwards
    int phmm_chunk_size = 12800;
    int pcr_indel_model = 3;  // 0 NONE, 1 HOSTILE, 2 AGGRESSIVE, 3 CONSERVATIVE
    std::string phmm_param;
    int genotype_read_mask = 0x10000;  // reads of chimeric pairs take no part in genotyping
    int trim_flags = 2;                // bit 0 soft clips, bit 1 adaptor read-through
    int trim_str_errors = 0;           // Germscan
    int read_flag_mask = 0x40704;
    int read_flag_fixed = 0x40204;  // bits --read_flag_mask cannot change
    int assemble_qlen = -1;         // below 0: twice the pool's worker count
    int refconf_margin = 20;
    std::vector<int> kmer_sizes = {10, 25};
    double kmer_missing_rate = 1e-9;
    int assemble_mode = 1;
    int resample_depth = 10000;
    int resample_read_len = 100;
    int max_region_size = 300;
    bool output_assemble_metric = false;
    bool clean_nocall_base = false;
    bool coalign_hap = false;
    int expect_dcov_MK = 1000;
    int min_base_qual_asm = 10;
    FeatureGraphParam featureGraphParam;
    MultiKmerParam multiKmerParam;
};

// Per base quality, the log10 likelihood of a read base given 0..P
// alternate copies among P. Row r (0..255) is quality r at P = ploidy: entry
// j = log10(((P - j)(1 - e) + j e / 3) / P), e = 10^(-q/10), read from the
// start for a base that matches the reference and from the end for one that
// differs. Row 256 is the same at P = ploidy with a fixed e = 10^-4.5 and no
// division by 3 (entry P is -4.5). Rows 257 + q are quality q at P =
// max(ploidy, 2): the rows 0..255 themselves from ploidy 2 on.
class RefMatchTable {
public:
    static constexpr int kFixedErrorRow = 256;
    static constexpr int kActivityRow = 257;  // + base quality
    static constexpr int kRows = 513;

    explicit RefMatchTable(int ploidy);
    RefMatchTable(const RefMatchTable&) = delete;
    RefMatchTable& operator=(const RefMatchTable&) = delete;

    const double* row(int r) const { return rows_[r]; }
    // Entries of row r: P + 1, with P of that row.
    int rowLength(int r) const { return r >= kActivityRow ? activityPloidy_ + 1 : ploidy_ + 1; }

private:
    int ploidy_;
    int activityPloidy_;
    std::vector<double> values_;
    const double* rows_[kRows];
};

// Histograms of what the assembly and genotyping of active regions saw,
// filled only with --output_assemble_metric.
struct AssemblyMetrics {
    std::vector<int64_t> hist_org_hcnt = std::vector<int64_t>(129);              // haplotypes assembled (128 up: last)
    std::vector<int64_t> hist_unmatched_read_ratio = std::vector<int64_t>(101);  // % reads in no haplotype
    std::vector<int64_t> hist_hcnt = std::vector<int64_t>(129);                  // haplotypes genotyped
    std::vector<int64_t> hist_poor_read_ratio = std::vector<int64_t>(101);       // % poorly modelled reads

    // Adds every bin of `other`.
    AssemblyMetrics& operator+=(const AssemblyMetrics& other);
    // The report of close: each histogram's name, every bin, its total.
    // Throws std::runtime_error when the stream refuses the text.
    void print(FILE* out) const;
};

// The process-wide debug regions of one caller class, from the environment
// variable `dbgloc`: "REGION,REGION...[#LEVEL]"; "*" names every region.
struct AssemblyDebugLocations {
    int level = 0;
    std::vector<DebugRegion> regions;
    std::deque<std::string> texts;  // the region texts the entries point into

    // Replaces the list with the regions of `text` (null: left alone); an
    // item that is no region is skipped.
    void load(const char* text);
    int levelFor(const DebugRegion& region) const { return debugLevelForInterval(regions, level, region); }
};

class AssemblyCaller : public VariantCallAlgo {
public:
    using Param = AssemblyCallerParam;
    class Engine;
    class Result;

    AssemblyCaller(AlgoContext* ctx, int argc, char** argv, AssemblyCallerKind kind);
    ~AssemblyCaller() override;

    // The base's open, then the realigned-read BAM.
    void open() override;
    // The base's close, the realigned-read BAM's, then the metrics report on
    // standard output when asked for.
    void close() override;
    // The shard's VCF part, its realigned-read part, its metrics.
    void accumulate(const Shard* shard, Algo::Result* result) override;
    Algo::Engine* newEngine(AlgoContext* ctx, int index) override;

    // The debug regions of a caller class.
    static AssemblyDebugLocations& debugLocations(AssemblyCallerKind kind);
    // The largest n whose genotype count over n + 1 alleles at `ploidy`,
    // C(ploidy + n, n), stays at or below 1,000,000 (at least 1).
    static int defaultMaxAltAlleles(int ploidy);

    AssemblyCallerKind kind;
    Param param;
    std::unique_ptr<PairHMM> hmm;  // null in merge and help mode
    std::unique_ptr<RefMatchTable> refMatchTable;
    std::string hapBamPath;
    std::unique_ptr<HapBamWriter> hapBamWriter;
    AssemblyMetrics asmMetrics;
    std::string programCommandLine;  // the @PG CL of the realigned-read BAM

private:
    void parsePhmmParams();
};

// One shard: its VCF part (the base), the part of the realigned-read BAM
// (empty without one) and the shard's metrics.
class AssemblyCaller::Result : public VariantCallAlgo::Result {
public:
    std::string hapBamPart;
    AssemblyMetrics metrics;
};

// The per-worker engine: a copy of the parameter block as its second base.
// Until active regions are assembled it walks its shards and writes no
// record (a gvcf output then holds no blocks).
class AssemblyCaller::Engine : public VariantCallAlgo::Engine, public AssemblyCaller::Param {
public:
    Engine(AlgoContext* ctx, AssemblyCaller* algo);
    ~Engine() override;

    void step(uint32_t from, uint32_t to) override;
    // An AssemblyCaller::Result.
    VariantCallAlgo::Result* stop() override;

    const PairHMM* hmm;
    const RefMatchTable* refMatchTable;
    AssemblyMetrics metrics;
};

class Assemcall : public AssemblyCaller {
public:
    Assemcall(AlgoContext* ctx, int argc, char** argv);
    static Logger log;
};

class Germscan : public AssemblyCaller {
public:
    Germscan(AlgoContext* ctx, int argc, char** argv);
    static Logger log;
};
